#pragma once
// The desktop renderer's screenshot channel: the renderer keeps a WebSocket open on
// /screenshot/ws, the daemon sends it capture requests as text frames and matches the
// answers to the waiting requests by id.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "daemon/state.hpp"

namespace corvel_core::server {
class WsSocket;
}

namespace corvel_core::daemon {

/// PNG bytes from the renderer, or the text of why there are none.
using CaptureReply = boost::system::result<std::vector<std::uint8_t>, std::string>;

/// How long a request waits for the renderer's answer, counted once its frame is sent.
inline constexpr std::chrono::milliseconds kRendererReplyTimeout = std::chrono::seconds(2);
/// Period of the keep-alive ping; the first goes out one period after the connection.
inline constexpr std::chrono::milliseconds kRendererPingPeriod = std::chrono::seconds(10);
/// A write to the renderer that has not completed in this long drops the connection.
inline constexpr std::chrono::milliseconds kRendererWriteStall = std::chrono::seconds(5);

/// Runs one renderer connection until it ends: makes it the current renderer, reads
/// its answers, pings it, and gives up the current slot only if it still holds it.
boost::asio::awaitable<void> handle_screenshot_ws(std::shared_ptr<server::WsSocket> socket,
                                                  SharedState state);

/// Asks the current renderer for a screenshot of sandbox_id and waits for the answer
/// (at most kRendererReplyTimeout after sending). The error texts say why there is none.
boost::asio::awaitable<CaptureReply> request_renderer_screenshot(SharedState state,
                                                                 std::string sandbox_id);

/// Handles one text frame from the renderer: an answer is handed to the request waiting
/// for it; anything else is logged and dropped.
void handle_renderer_text(const SharedState& state, std::string_view text);

}  // namespace corvel_core::daemon
