// Untrusted bytes as an HTTP/2 connection after the preface: nghttp2's framing and
// HPACK with the daemon's session options, the stream bookkeeping (header and body
// limits, early answers, resets) and the router behind it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "server/extract.hpp"
#include "server/http2.hpp"
#include "server/router.hpp"

namespace asio = boost::asio;
using namespace corvel_core::server;

namespace {

asio::awaitable<Response> echo_body(Request& req) {
  CORVEL_EXTRACT(b, extract::json_body(req));
  co_return Response::json(200, boost::json::serialize(b.value));
}

asio::awaitable<Response> path_number(Request& req) {
  CORVEL_EXTRACT(n, extract::path_u32(req, "n"));
  co_return Response::text(200, std::string(n % 70000, 'x'));
}

std::shared_ptr<const Router> router() {
  static const auto r = [] {
    auto out = std::make_shared<Router>();
    out->add("GET", "/n/{n}", path_number);
    out->add("POST", "/body", echo_body);
    out->add_websocket("/ws", echo_body);
    return out;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(kHttp2Preface);
  bytes.append(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  (void)http2_exchange(io, router(), bytes);
  return 0;
}
