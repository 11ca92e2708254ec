#pragma once
// One XCB connection with bounded waits, shared by the capture and input backends:
// every reply is awaited for a limited time, a lost or stalled server marks the
// connection unusable (the owner then drops it and connects afresh), and nothing in
// here can end the process the way Xlib's default error handlers do.

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace corvel_core::x11 {

using Clock = std::chrono::steady_clock;

/// Longest wait for one reply; a server slower than this counts as stuck.
inline constexpr auto kReplyTimeout = std::chrono::seconds(5);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
/// A reply, event or error that XCB allocated.
template <class T>
using XPtr = std::unique_ptr<T, FreeDeleter>;

/// xcb_connect (screen: the display's default screen number), given up after
/// kReplyTimeout (a stopped server accepts the connection and never greets). Null on
/// time-out; otherwise check xcb_connection_has_error. A display with a cookie set by
/// set_display_cookie is connected with it; others with what XAUTHORITY names.
xcb_connection_t* connect_bounded(const std::string& display, int* screen = nullptr);

/// The MIT-MAGIC-COOKIE-1 of a display the daemon started itself, for its own
/// connections (the daemon's XAUTHORITY names the user's displays, not these).
void set_display_cookie(const std::string& display, std::string cookie);
/// Forgets display's cookie once the display has stopped.
void forget_display_cookie(const std::string& display);

/// A live connection, used by one thread at a time (its owner's lock).
class Connection {
 public:
  /// Takes ownership of c.
  explicit Connection(xcb_connection_t* c) : c_(c) {}
  ~Connection() { xcb_disconnect(c_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  /// Why the connection can no longer be used; empty while it can.
  const std::string& lost() const { return lost_; }
  /// Whether it can still be used.
  bool usable() const { return lost_.empty() && !xcb_connection_has_error(c_); }

  /// The reply to request seq, or null when the request failed (error set, when asked
  /// for) or the connection was lost or timed out (lost() says why).
  template <class R>
  XPtr<R> reply(unsigned seq, XPtr<xcb_generic_error_t>* error = nullptr) {
    xcb_generic_error_t* err = nullptr;
    void* r = wait(seq, &err);
    XPtr<xcb_generic_error_t> owned(err);
    if (error) *error = std::move(owned);
    return XPtr<R>(static_cast<R*>(r));
  }

  /// Waits until the server has handled every request sent so far; false when lost.
  bool sync();

  /// Drops queued events (errors of unchecked requests among them); the code of the
  /// first such error, if any.
  std::optional<std::uint8_t> drain();

  /// Waits up to timeout for an event that satisfies match; others are dropped.
  template <class Match>
  bool wait_event(Match match, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        const bool hit = match(*e);
        std::free(e);
        if (hit) return true;
      }
      if (!poll_until(deadline)) return false;
    }
  }

 private:
  void* wait(unsigned seq, xcb_generic_error_t** err);
  // Waits for input until deadline; false once the connection broke or time is up
  // (only a broken connection sets lost_).
  bool poll_until(Clock::time_point deadline);

  xcb_connection_t* c_;
  std::string lost_;
};

}  // namespace corvel_core::x11
