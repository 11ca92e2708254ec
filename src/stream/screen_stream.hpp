#pragma once
// The live view of a sandbox's screen over a WebSocket: the whole picture first, then
// only the rectangles that changed, at most fps updates a second, the newest picture
// rather than a backlog for a client that reads slowly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "capture/screen_capture.hpp"
#include "desktop/desktop.hpp"

namespace corvel_core::server {
class WsSocket;
}

namespace corvel_core::stream {

/// What one view shows.
struct ViewTarget {
  std::shared_ptr<const desktop::Desktop> desktop;
  /// The window followed; none: the whole first screen.
  std::optional<std::uint32_t> window;
  /// The window the sandbox has now (asked about once a second), so a view follows a
  /// replaced window; none: keep window.
  std::function<std::optional<std::uint32_t>()> current_window;
  int fps = 15;
};

/// The header text frame of one update: {"x","y","width","height","format",
/// "full_width","full_height","screen_x","screen_y"}.
std::string update_header(const capture::Rect& rect, std::string_view format,
                          std::uint32_t full_width, std::uint32_t full_height,
                          std::int32_t screen_x, std::int32_t screen_y);

/// rect clipped to a width x height picture (empty when nothing of it is inside).
capture::Rect clip(const capture::Rect& rect, std::uint32_t width, std::uint32_t height);

/// The pixels of rect (which lies inside image).
capture::RgbaImage crop(const capture::RgbaImage& image, const capture::Rect& rect);

/// Runs one view until the client leaves, the window goes or the client stops reading
/// for 30 s with an update pending.
boost::asio::awaitable<void> handle_screen_ws(std::shared_ptr<server::WsSocket> socket,
                                              ViewTarget target);

}  // namespace corvel_core::stream
