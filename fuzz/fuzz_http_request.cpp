// Untrusted bytes as an HTTP request: Beast's parser with the listener's limits, then
// the router (matching, guard, 404/405) and every extractor a handler uses: path
// numbers, the query string, the JSON body and its typed fields.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include "server/extract.hpp"
#include "server/router.hpp"
#include "server/wire.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace corvel_core::server;

namespace {

// Every handler ends with this same empty object, so only the extraction steps before it depend on
// the input.
Response ok() { return Response::json(200, "{}"); }

asio::awaitable<Response> path_number(Request& req) {
  CORVEL_EXTRACT(n, extract::path_u32(req, "n"));
  (void)n;
  co_return ok();
}

// Optional and required readers are mixed so that both the missing-field path and the bad-number
// path of the query parser can be reached.
asio::awaitable<Response> query(Request& req) {
  CORVEL_EXTRACT(q, extract::QueryFields::parse(req));
  CORVEL_EXTRACT(a, q.optional_u32("a"));
  CORVEL_EXTRACT(b, q.required_i32("b"));
  CORVEL_EXTRACT(c, q.optional_string("c"));
  (void)a, (void)b, (void)c;
  co_return ok();
}

// Runs every typed JSON field reader on one body; it also serves /box/create, a route with no
// placeholder.
asio::awaitable<Response> body(Request& req) {
  CORVEL_EXTRACT(b, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(b));
  CORVEL_EXTRACT(s, fields.required_string("s"));
  CORVEL_EXTRACT(o, fields.optional_string("o"));
  CORVEL_EXTRACT(x, fields.required_f64("x"));
  CORVEL_EXTRACT(i, fields.required_i32("i"));
  CORVEL_EXTRACT(l, fields.string_list("l"));
  (void)s, (void)o, (void)x, (void)i, (void)l;
  co_return ok();
}

// Built once, on first use as a static local, and shared by every input the fuzzer runs.
const Router& router() {
  static const Router r = [] {
    Router out;
    out.add("GET", "/box/{id}/n/{n}", path_number);
    out.add("GET", "/box/{id}/query", query);
    out.add("POST", "/box/{id}/body", body);
    out.add("POST", "/box/create", body);
    return out;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // eager(true) lets one put call parse the body along with the header; the header limit is 16 KiB
  // and the body limit is extract::kBodyLimit.
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(extract::kBodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // Malformed or truncated input stops here, so only a complete message reaches to_request and the
  // router.
  if (ec || !parser.is_done()) return 0;
  auto raw = parser.release();
  Request req = to_request(raw);
  // Each input gets a fresh io_context, and run() drives the detached handler on this thread until
  // it finishes, so the lambda's reference to req stays valid; the response is discarded.
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await router().handle(req); }, asio::detached);
  io.run();
  return 0;
}
