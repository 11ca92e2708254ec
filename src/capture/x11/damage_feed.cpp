/*
 * Watches one X window, or a screen's root window, for changed areas through the DAMAGE extension.
 * open_feed opens a connection of its own, checks the extension and the window, selects structure
 * events and creates a raw-rectangle damage object. It then hands the connection and an eventfd to
 * X11DamageFeed, which closes both when destroyed. wait drains queued events into a Changes value
 * and blocks on the connection and the eventfd until something arrives or the timeout ends.
 * interrupt, called from another thread, ends that wait early.
 */
#include "capture/x11/damage_feed.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include <fmt/format.h>

#include "x11/connection.hpp"

namespace corvel_core::capture::x11 {

namespace {

using corvel_core::x11::XPtr;
using error::AppError;

class X11DamageFeed final : public DamageFeed {
 public:
  X11DamageFeed(xcb_connection_t* c, xcb_window_t target, int wake, std::uint8_t damage_base)
      : c_(c), target_(target), wake_(wake), damage_base_(damage_base) {}
  ~X11DamageFeed() override {
    xcb_disconnect(c_);
    ::close(wake_);
  }
  X11DamageFeed(const X11DamageFeed&) = delete;
  X11DamageFeed& operator=(const X11DamageFeed&) = delete;

  Changes wait(std::chrono::milliseconds timeout) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    Changes out;
    for (;;) {
      while (XPtr<xcb_generic_event_t> e{xcb_poll_for_event(c_)}) take(*e, out);
      if (xcb_connection_has_error(c_)) out.gone = true;
      // Returns as soon as there is anything to report; only an empty result goes on to wait.
      if (out.gone || out.reset || !out.rects.empty()) return out;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A spent timeout, a zero one included, returns an empty Changes after one drain.
      if (left.count() <= 0) return out;
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
      // When poll reports X data, times out or fails, the loop goes round to drain again and
      // recheck the deadline. Only a readable eventfd ends the wait here.
      if (::poll(fds, 2, static_cast<int>(left.count())) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t n = 0;
        // The read resets the eventfd counter, so several interrupts before it end one wait, not
        // several.
        [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
        return out;
      }
    }
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter without blocking, which wakes a poll in wait on any thread.
    [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
  }

 private:
  void take(const xcb_generic_event_t& e, Changes& out) {
    // The top bit marks events sent with SendEvent; masking it lets those count too.
    const std::uint8_t type = e.response_type & 0x7f;
    // DAMAGE event codes are offsets from the extension's first event number, which the server
    // assigns.
    if (type == damage_base_ + XCB_DAMAGE_NOTIFY) {
      const auto& d = reinterpret_cast<const xcb_damage_notify_event_t&>(e);
      out.rects.push_back(Rect{d.area.x, d.area.y, d.area.width, d.area.height});
    } else if (type == XCB_CONFIGURE_NOTIFY) {
      const auto& c = reinterpret_cast<const xcb_configure_notify_event_t&>(e);
      if (c.window == target_) out.reset = true;
    } else if (type == XCB_MAP_NOTIFY) {
      // Any MapNotify resets, without checking which window it names.
      out.reset = true;
    } else if (type == XCB_DESTROY_NOTIFY) {
      const auto& d = reinterpret_cast<const xcb_destroy_notify_event_t&>(e);
      if (d.window == target_) out.gone = true;
    }
  }

  xcb_connection_t* c_;
  xcb_window_t target_;
  int wake_;
  std::uint8_t damage_base_;
};

error::Result<std::unique_ptr<DamageFeed>> open_feed(const std::string& display,
                                                     std::optional<std::uint32_t> window) {
  int screen_number = 0;
  xcb_connection_t* c = corvel_core::x11::connect_bounded(display, &screen_number);
  if (!c) return AppError::screenshot(fmt::format("cannot open display {}: no answer", display));
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return AppError::screenshot(fmt::format("cannot open display {}", display));
  }
  // Every failure after connecting goes through fail, so the connection is closed on each error
  // path.
  auto fail = [&](AppError e) -> error::Result<std::unique_ptr<DamageFeed>> {
    xcb_disconnect(c);
    return e;
  };
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (!damage || !damage->present) {
    return fail(AppError::screenshot(fmt::format("display {} has no DAMAGE extension", display)));
  }
  XPtr<xcb_damage_query_version_reply_t> version{
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr)};
  if (!version) return fail(AppError::screenshot("DAMAGE version query failed"));

  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Walks to the screen connect_bounded reported; the loop stops early if fewer screens are
  // listed.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  const xcb_window_t target = window.value_or(it.data->root);
  XPtr<xcb_get_geometry_reply_t> geometry{
      xcb_get_geometry_reply(c, xcb_get_geometry(c, target), nullptr)};
  // The geometry reply serves only to prove that the target exists.
  if (!geometry) {
    return fail(AppError::window_not_found(fmt::format("Window {} not found", target)));
  }
  // Moves, resizes and the window's end; our own selection, which no other client sees.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, target, XCB_CW_EVENT_MASK, &mask);
  // Raw rectangles report each damaged area as its own event, without merging by the server.
  xcb_damage_create(c, xcb_generate_id(c), target, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
  // A round trip, so a window that went away in between is an error now.
  XPtr<xcb_generic_error_t> error{xcb_request_check(
      c, xcb_change_window_attributes_checked(c, target, XCB_CW_EVENT_MASK, &mask))};
  if (error) return fail(AppError::window_not_found(fmt::format("Window {} not found", target)));
  // Non-blocking, so neither interrupt's write nor wait's read can block.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(AppError::screenshot("eventfd failed"));
  return std::unique_ptr<DamageFeed>(
      std::make_unique<X11DamageFeed>(c, target, wake, damage->first_event));
}

}  // namespace

DamageFeedOpener damage_feed_opener(std::string display_name) {
  // The display name is captured by value, and each call opens a fresh connection and feed.
  return [display = std::move(display_name)](std::optional<std::uint32_t> window) {
    return open_feed(display, window);
  };
}

}  // namespace corvel_core::capture::x11
