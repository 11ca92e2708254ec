#pragma once
// An accepted server-side WebSocket. Only the terminal and renderer connection
// handlers include this header.

#include <cstddef>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvel_core::server {

/// Largest message a client may send: whatever it may legitimately type or paste.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024 * 1024;

class WsSocket {
 public:
  explicit WsSocket(boost::beast::websocket::stream<boost::beast::tcp_stream> ws)
      : ws_(std::move(ws)) {}
  boost::beast::websocket::stream<boost::beast::tcp_stream>& stream() { return ws_; }

 private:
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
};

}  // namespace corvel_core::server
