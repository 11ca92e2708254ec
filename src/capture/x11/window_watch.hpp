#pragma once
// Telling when the list of top-level windows of an X display may have changed, from the
// X server's own events, on a connection and a thread of its own: a child of the root
// created, mapped, unmapped, reparented or destroyed, a window renamed, or the window
// manager's client list changed. What changed is for the subscribers to read.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/change_feed.hpp"

namespace corvel_core::capture::x11 {

class WindowWatch {
 public:
  /// Connects to display and asks for the events; null, with why filled, when it cannot.
  /// Returns once the server sends them, so no change after it goes unreported.
  static std::unique_ptr<WindowWatch> start(const std::string& display, std::string& why);
  ~WindowWatch();
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  /// False once the connection broke (every subscriber was told).
  bool alive() const { return alive_.load(); }
  /// Calls on_change, from the watch's thread, at each change, while the handle is held.
  std::shared_ptr<void> subscribe(std::function<void()> on_change) {
    return feed_->subscribe({}, std::move(on_change));
  }

 private:
  struct State;
  explicit WindowWatch(std::unique_ptr<State> state);
  void run();

  std::unique_ptr<State> state_;
  std::shared_ptr<common::ChangeFeed> feed_ = std::make_shared<common::ChangeFeed>();
  std::atomic<bool> alive_{true};
  std::thread thread_;
};

}  // namespace corvel_core::capture::x11
