/*
 * Stores per-display X authorization cookies in a mutex-guarded map and connects with them,
 * bounding connects and reply waits by kReplyTimeout. connect_bounded runs the blocking connect on
 * a detached thread and waits on a condition variable. wait flushes, then alternates
 * xcb_poll_for_reply with poll on the connection's descriptor until the deadline, recording in
 * lost_ why the connection became unusable.
 */
#include "x11/connection.hpp"

#include <xcb/xcbext.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace corvel_core::x11 {

namespace {

std::mutex cookies_mutex;
std::map<std::string, std::string>& cookies() {
  // Allocated once and never freed, so the map stays valid during static destruction.
  static auto* map = new std::map<std::string, std::string>;
  return *map;
}

std::optional<std::string> cookie_of(const std::string& display) {
  std::lock_guard lock(cookies_mutex);
  auto it = cookies().find(display);
  if (it == cookies().end()) return std::nullopt;
  // Returns a copy, so the caller uses the cookie outside the lock.
  return it->second;
}

// xcb_connect, with the display's own cookie when the daemon holds one.
xcb_connection_t* connect_with_cookie(const std::string& display, int* screen) {
  auto cookie = cookie_of(display);
  if (!cookie) return xcb_connect(display.c_str(), screen);
  // The auth name field is a non-const char*; namelen excludes the terminating NUL.
  static char kName[] = "MIT-MAGIC-COOKIE-1";
  xcb_auth_info_t auth{};
  auth.name = kName;
  auth.namelen = sizeof kName - 1;
  auth.data = cookie->data();
  auth.datalen = static_cast<int>(cookie->size());
  return xcb_connect_to_display_with_auth_info(display.c_str(), &auth, screen);
}

}  // namespace

void set_display_cookie(const std::string& display, std::string cookie) {
  std::lock_guard lock(cookies_mutex);
  cookies()[display] = std::move(cookie);
}

void forget_display_cookie(const std::string& display) {
  std::lock_guard lock(cookies_mutex);
  cookies().erase(display);
}

xcb_connection_t* connect_bounded(const std::string& display, int* screen) {
  // Shared by caller and thread, so whichever finishes last frees it.
  struct Attempt {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    xcb_connection_t* conn = nullptr;
    int screen = 0;
  };
  auto attempt = std::make_shared<Attempt>();
  // Creating the thread can throw system_error; the connect then runs unbounded on the caller's
  // thread.
  try {
    // A connection that completes after the caller gave up is closed by its thread.
    std::thread([attempt, display] {
      int number = 0;
      xcb_connection_t* c = connect_with_cookie(display, &number);
      // Taken after the connect returns: under this mutex, either the caller sees done or the
      // thread sees abandoned and closes the connection itself.
      std::lock_guard lock(attempt->mutex);
      if (attempt->abandoned) {
        xcb_disconnect(c);
        return;
      }
      attempt->conn = c;
      attempt->screen = number;
      attempt->done = true;
      attempt->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return connect_with_cookie(display, screen);
  }
  std::unique_lock lock(attempt->mutex);
  // The predicate absorbs spurious wakeups; abandoned is set while the lock is held.
  if (!attempt->done_cv.wait_for(lock, kReplyTimeout, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    return nullptr;
  }
  if (screen) *screen = attempt->screen;
  return attempt->conn;
}

bool Connection::sync() {
  // The server handles requests in order, so this reply arrives only after every earlier request.
  return reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence) != nullptr;
}

std::optional<std::uint8_t> Connection::drain() {
  std::optional<std::uint8_t> first;
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) {
    // XCB marks an error with response_type 0; only the first code is kept, and every event is
    // freed. Only events already queued are read; the socket is not.
    if (e->response_type == 0 && !first) {
      first = reinterpret_cast<xcb_generic_error_t*>(e)->error_code;
    }
    std::free(e);
  }
  return first;
}

bool Connection::poll_until(Clock::time_point deadline) {
  if (xcb_connection_has_error(c_)) {
    lost_ = "lost the connection to the X server";
    return false;
  }
  // Rounds up, so 0.4 ms left waits 1 ms rather than 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(left));
  return true;
}

void* Connection::wait(unsigned seq, xcb_generic_error_t** err) {
  // Once lost, the reply is discarded so XCB does not keep it, and nothing waits.
  if (!lost_.empty()) {
    xcb_discard_reply(c_, seq);
    return nullptr;
  }
  // Sends buffered requests, or their replies would never come.
  xcb_flush(c_);
  const auto deadline = Clock::now() + kReplyTimeout;
  for (;;) {
    void* r = nullptr;
    if (xcb_poll_for_reply(c_, seq, &r, err)) return r;
    if (!poll_until(deadline)) {
      // Keeps the first reason, such as the broken connection that poll_until recorded.
      if (lost_.empty()) {
        lost_ = fmt::format("the X server did not answer within {} s", kReplyTimeout.count());
      }
      return nullptr;
    }
  }
}

}  // namespace corvel_core::x11
