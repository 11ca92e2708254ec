#pragma once
// The terminal WebSocket: scrollback replay, then live output as it comes; what the
// client sends is typed into the terminal, except a JSON resize message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvel_core::server {
class WsSocket;
}

namespace corvel_core::terminal {

/// Runs one terminal connection for session pid until it ends.
boost::asio::awaitable<void> handle_pty_ws(std::shared_ptr<server::WsSocket> socket,
                                           std::uint32_t pid);

/// A client text frame that asks for a resize: {"type":"resize","cols":C,"rows":R}.
struct ResizeRequest {
  std::uint16_t cols;
  std::uint16_t rows;
};

/// The resize a text frame asks for, or nullopt when it is input to type.
std::optional<ResizeRequest> parse_resize(std::string_view text);

}  // namespace corvel_core::terminal
