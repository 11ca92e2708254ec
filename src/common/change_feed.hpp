#pragma once
// Callbacks waiting for something to change, each under a key that names what it waits
// on (an application's bus name, say). A source calls notify from its own thread; a
// subscription lasts as long as its handle, and once the handle is gone its callback is
// not called again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvel_core::common {

class ChangeFeed : public std::enable_shared_from_this<ChangeFeed> {
 public:
  /// Calls on_change (keep it short: it runs under the feed's lock) at every notify of
  /// key and every notify_all, until the returned handle is dropped.
  std::shared_ptr<void> subscribe(std::string key, std::function<void()> on_change);
  /// Calls the callbacks subscribed under key.
  void notify(std::string_view key);
  /// Calls every callback.
  void notify_all();
  /// Whether anyone waits under key.
  bool wanted(std::string_view key) const;

 private:
  struct Entry {
    std::string key;
    std::function<void()> call;
  };
  // Ends one subscription when the last copy of its handle goes.
  struct Handle {
    std::weak_ptr<ChangeFeed> feed;
    std::uint64_t id = 0;
    ~Handle();
  };

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
};

}  // namespace corvel_core::common
