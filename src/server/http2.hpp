#pragma once
// HTTP/2 without TLS (prior knowledge) on the daemon's port. The listener sniffs the
// connection preface and hands the connection over; every stream is one request for
// the same router HTTP/1.1 connections use, served concurrently on the connection's strand.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/listener.hpp"
#include "server/router.hpp"

namespace corvel_core::server {

/// The bytes an HTTP/2 client with prior knowledge sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// Most streams a client may have open at once on one connection.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 100;

/// Serves an HTTP/2 connection to its end; received holds the bytes already read
/// (the preface and whatever followed it).
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         std::shared_ptr<const Router> router, Limits limits);

/// Feeds bytes (preface included) to a server session without a socket, runs the
/// handlers they start on io, and returns everything the server would have written.
std::string http2_exchange(boost::asio::io_context& io, std::shared_ptr<const Router> router,
                           std::string_view bytes);

}  // namespace corvel_core::server
