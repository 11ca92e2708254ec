#pragma once
// One application's turn on the bus. The requests about an application talk to it one
// at a time, each waiting for its turn no longer than its own deadline; once a call to
// the application has timed out, the requests already waiting for it give up at once
// instead of each waiting out a timeout of its own, until the application answers a
// call again. A request that arrives after the timeout tries the application again.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvel_core::accessibility::atspi {

/// The clock of every deadline of the backend.
using Clock = std::chrono::steady_clock;

/// The turn and the stuck mark of one application.
class AppGate {
 public:
  /// How waiting for a turn ended.
  enum class Entry {
    entered,  ///< the caller has the turn until it calls leave()
    stuck,    ///< a call to the application timed out after the caller arrived
    late,     ///< the caller's deadline passed first
  };

  /// Waits for the turn of a request that arrived at arrival, until deadline.
  Entry enter(Clock::time_point arrival, Clock::time_point deadline);
  /// Ends the turn of the request that entered.
  void leave();
  /// A call to the application went unanswered until its timeout.
  void timed_out();
  /// The application answered a call.
  void answered();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
  // When a call last timed out, unless the application has answered since.
  std::optional<Clock::time_point> stuck_at_;
};

/// The turn of one request: leaves the gate when it goes.
class AppTurn {
 public:
  explicit AppTurn(AppGate& gate) : gate_(gate) {}
  ~AppTurn() { gate_.leave(); }
  AppTurn(const AppTurn&) = delete;
  AppTurn& operator=(const AppTurn&) = delete;

 private:
  AppGate& gate_;
};

}  // namespace corvel_core::accessibility::atspi
