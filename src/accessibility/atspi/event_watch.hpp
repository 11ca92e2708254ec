#pragma once
// Listening to the applications on an accessibility bus for changes of their trees:
// children added or removed, names, values, states and text. A connection of its own,
// read by a thread of its own, tells the subscribers of an application (by its unique
// bus name) that something changed; what changed is for them to read.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "accessibility/atspi/dbus.hpp"
#include "common/change_feed.hpp"

namespace corvel_core::accessibility::atspi {

class EventWatch {
 public:
  /// Connects to the bus at address and asks the applications for their change events;
  /// null, with why filled, when the bus cannot be reached.
  static std::unique_ptr<EventWatch> start(const std::string& address, std::string& why);
  ~EventWatch();
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;

  /// False once the connection broke (every subscriber was told).
  bool alive() const { return alive_.load(); }
  /// Calls on_change, from the watch's thread, at each change event of the application
  /// on bus_name, for as long as the handle is held.
  std::shared_ptr<void> subscribe(const std::string& bus_name, std::function<void()> on_change) {
    return feed_->subscribe(bus_name, std::move(on_change));
  }

 private:
  explicit EventWatch(std::unique_ptr<BusConnection> conn);
  void run();
  static DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void* self);

  std::unique_ptr<BusConnection> conn_;
  std::shared_ptr<common::ChangeFeed> feed_ = std::make_shared<common::ChangeFeed>();
  std::atomic<bool> stop_{false};
  std::atomic<bool> alive_{true};
  std::thread thread_;
};

}  // namespace corvel_core::accessibility::atspi
