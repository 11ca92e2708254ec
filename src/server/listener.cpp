#include "server/listener.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/text.hpp"
#include "log/log.hpp"
#include "server/extract.hpp"
#include "server/http2.hpp"
#include "server/websocket.hpp"
#include "server/wire.hpp"

namespace corvel_core::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::server");
  return log;
}

}  // namespace

Request to_request(http::request<http::string_body>& raw) {
  Request req;
  req.method = std::string(raw.method_string());
  req.set_target(std::string(raw.target()));
  for (const auto& field : raw) {
    req.headers.emplace_back(common::ascii_lower(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(raw.body());
  req.websocket_upgrade = beast::websocket::is_upgrade(raw);
  return req;
}

namespace {

// Takes the answer's body over: a screenshot or a scrollback page is not copied again.
http::response<http::string_body> to_wire(Response&& res, unsigned version, bool keep_alive,
                                          bool head) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  for (const auto& [k, v] : res.headers) out.insert(k, v);
  out.keep_alive(keep_alive);
  out.body() = std::move(res.body);
  out.prepare_payload();
  // HEAD answers carry the GET's headers, Content-Length included, and no body.
  if (head) out.body().clear();
  return out;
}

// Reads and discards what the peer still sends, briefly, so that closing the socket
// after an early answer does not reset the connection before the answer is read.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  for (std::size_t total = 0; total < 64 * 1024 * 1024;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
    if (rec) break;
    total += n;
  }
  stream.socket().close(ec);
}

// True when the peer's socket belongs to a user the policy allows; logs a refusal.
bool peer_allowed(const tcp::socket& socket, const PeerPolicy& policy) {
  beast::error_code ec, rec;
  const auto local = socket.local_endpoint(ec);
  const auto remote = socket.remote_endpoint(rec);
  if (ec || rec || !local.address().is_v4() || !remote.address().is_v4()) {
    logger()->warn("Refused a connection: its peer address cannot be read");
    return false;
  }
  sockaddr_in l{}, r{};
  std::memcpy(&l, local.data(), sizeof l);
  std::memcpy(&r, remote.data(), sizeof r);
  const auto uid = tcp_peer_uid(l, r);
  if (!uid) {
    logger()->warn("Refused a connection from port {}: its owner cannot be found", remote.port());
    return false;
  }
  if (!policy.allows(*uid)) {
    logger()->warn("Refused a connection from uid {} (port {}): not this daemon's user", *uid,
                   remote.port());
    return false;
  }
  return true;
}

// True while what the buffer holds is the HTTP/2 preface or the start of it.
bool preface_so_far(const beast::flat_buffer& buffer) {
  const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
  return kHttp2Preface.starts_with(got.substr(0, kHttp2Preface.size())) && !got.empty();
}

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const Router> router,
                                  Limits limits) {
  // Before a byte of the request is read: whose connection is it?
  if (limits.peers && !peer_allowed(socket, *limits.peers)) {
    beast::error_code ec;
    socket.close(ec);
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // A client that speaks HTTP/2 with prior knowledge opens with the preface; anything
  // else that comes first is HTTP/1.1. Once the first byte is in, the rest of the
  // preface must come within the request deadline.
  stream.expires_after(limits.idle_timeout);
  while (buffer.size() < kHttp2Preface.size()) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_nothrow);
    if (ec) co_return;
    buffer.commit(n);
    if (!preface_so_far(buffer)) break;
    stream.expires_after(limits.request_deadline);
  }
  if (preface_so_far(buffer)) {
    stream.expires_never();
    std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_await serve_http2(stream.release_socket(), std::move(received), std::move(router),
                         std::move(limits));
    co_return;
  }
  for (;;) {
    // Idle keep-alive wait for the first byte of the next request.
    if (buffer.size() == 0) {
      stream.expires_after(limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_nothrow);
      if (ec) break;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(extract::kBodyLimit);
    stream.expires_after(limits.request_deadline);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    // End of stream, or the deadline passed (the stream has closed the socket already).
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout) {
      break;
    }
    if (ec) {
      Response early;
      if (ec == http::error::body_limit) {
        early = Response::body_too_large();
      } else if (ec == http::error::header_limit) {
        early = Response::headers_too_large();
      } else {
        early = Response::text(400, "Bad request: " + ec.message());
      }
      logger()->debug("rejecting request: {}", ec.message());
      stream.expires_after(std::chrono::seconds(5));
      auto wire = to_wire(std::move(early), 11, false, false);
      co_await http::async_write(stream, wire, use_nothrow);
      co_await linger_close(stream);
      co_return;
    }
    auto raw = parser.release();
    Request req = to_request(raw);
    stream.expires_never();
    Response res = co_await router->handle(req);

    if (res.upgrade) {
      beast::websocket::stream<beast::tcp_stream> ws(std::move(stream));
      ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws.read_message_max(kWebSocketMessageLimit);
      // Each message goes out as one frame in one write, not cut into 4 KiB frames, and
      // at once: a frame's last segment must not wait for the peer's delayed ACK.
      ws.auto_fragment(false);
      beast::error_code nodelay_ec;
      beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
      ws.set_option(beast::websocket::stream_base::decorator(
          [](beast::websocket::response_type& r) { r.set(http::field::server, "corvel-daemon"); }));
      auto [aec] = co_await ws.async_accept(raw, use_nothrow);
      if (aec) {
        logger()->debug("WebSocket accept failed: {}", aec.message());
        co_return;
      }
      auto socket = std::make_shared<WsSocket>(std::move(ws));
      co_await res.upgrade(std::move(socket));
      co_return;
    }

    const bool keep_alive = raw.keep_alive();
    auto wire = to_wire(std::move(res), raw.version(), keep_alive, req.method == "HEAD");
    stream.expires_after(limits.request_deadline);
    auto [wec, wn] = co_await http::async_write(stream, wire, use_nothrow);
    if (wec || !keep_alive) break;
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            Limits limits) {
  for (;;) {
    // Each connection gets its own strand: a WebSocket reads and writes concurrently.
    // Named, not a temporary: GCC 12 may destroy temporaries of a co_await twice.
    asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_nothrow);
    if (ec) {
      logger()->warn("accept failed: {}", ec.message());
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_session(std::move(socket), router, limits),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       logger()->error("connection failed: {}", ex.what());
                     }
                   });
  }
}

}  // namespace corvel_core::server
