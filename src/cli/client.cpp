/*
 * Talks to the daemon over HTTP/1.1 on the loopback address, one short connection per request.
 * find_daemon_port supplies the port a Client is built with, either given or read from daemon.json
 * in the state directory. request() drives connect, write and read one after another on a private
 * io_context under a single deadline, turning unreachable or silent daemons into CliError;
 * checked() also throws for non-2xx answers, taking its message from Reply::error_text.
 */
#include "cli/client.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include "common/common.hpp"

namespace corvel_cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {

// 1 GiB; a larger body fails the read and is reported as a closed connection.
constexpr std::uint64_t kBodyLimit = 1ULL << 30;

std::string hint() {
  return "start it with `corvel-daemon` or `systemctl --user start corvel-daemon`";
}

// Runs one asynchronous step to completion; the stream's deadline bounds it.
template <class Start>
beast::error_code run_step(asio::io_context& ioc, Start start) {
  beast::error_code result;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

std::uint16_t find_daemon_port(std::optional<std::uint16_t> explicit_port) {
  if (explicit_port) return *explicit_port;
  const auto path = corvel_core::common::state_dir() / "daemon.json";
  std::ifstream in(path);
  if (!in) {
    throw CliError(fmt::format("no daemon is running (no {}); {}", path.string(), hint()));
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const json::value info = json::parse(text.str(), ec);
  const json::object* obj = ec ? nullptr : info.if_object();
  const json::value* port = obj ? obj->if_contains("port") : nullptr;
  // The port must be an integer from 1 to 65535; unparsable JSON, a non-object, or a missing or
  // out-of-range port all get the same error.
  if (!port || !port->is_int64() || port->as_int64() <= 0 || port->as_int64() > 65535) {
    throw CliError(fmt::format("{} names no port; {}", path.string(), hint()));
  }
  return static_cast<std::uint16_t>(port->as_int64());
}

json::value Reply::json() const {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) throw CliError(fmt::format("the daemon's answer is not JSON: {}", ec.message()));
  return v;
}

std::string Reply::error_text() const {
  boost::system::error_code ec;
  const json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (const auto* e = v.as_object().if_contains("error"); e && e->is_string()) {
      return std::string(e->as_string());
    }
  }
  // Examples: body "busy\n" with status 409 gives "busy (HTTP 409)"; an empty body with 404 gives
  // "HTTP 404 Not Found".
  std::string text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty()) return fmt::format("{} (HTTP {})", text, status);
  return fmt::format("HTTP {} {}", status,
                     std::string(http::obsolete_reason(static_cast<http::status>(status))));
}

std::string with_query(std::string target, const std::string& name, const std::string& value) {
  // Example: ("/logs", "q", "a b/c") gives "/logs?q=a%20b%2Fc"; a target that already has '?' gets
  // '&'. Bytes are read unsigned, so UTF-8 bytes above 0x7F become %XX.
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += name;
  target += '=';
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      target += static_cast<char>(c);
    } else {
      target += fmt::format("%{:02X}", c);
    }
  }
  return target;
}

Reply Client::request(const std::string& method, const std::string& target,
                      const std::string& json_body, std::chrono::seconds timeout) const {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // One deadline, set before connecting, covers connect, write and read together, so timeout
  // bounds the whole request.
  stream.expires_after(timeout);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
  if (auto ec = run_step(ioc, [&](auto done) { stream.async_connect(endpoint, done); })) {
    throw CliError(
        fmt::format("no daemon is running on port {} ({}); {}", port_, ec.message(), hint()));
  }

  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
  req.set(http::field::user_agent, "corvel/" CORVEL_VERSION);
  if (!json_body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = json_body;
  }
  // Sets Content-Length from the body, 0 when there is none.
  req.prepare_payload();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto ec = run_step(ioc, [&](auto done) { http::async_write(stream, req, done); });
  if (!ec) ec = run_step(ioc, [&](auto done) { http::async_read(stream, buffer, parser, done); });
  // A timeout gets its own message naming the request; any other failure, including an oversized
  // body, is reported as a closed connection.
  if (ec == beast::error::timeout) {
    throw CliError(fmt::format("the daemon on port {} did not answer {} {} within {} s", port_,
                               method, target, timeout.count()));
  }
  if (ec) {
    throw CliError(
        fmt::format("the daemon on port {} closed the connection ({})", port_, ec.message()));
  }
  beast::error_code ignored;
  // The answer is already read, so a failed shutdown does not matter.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);

  auto res = parser.release();
  Reply reply;
  reply.status = static_cast<int>(res.result_int());
  reply.content_type = std::string(res[http::field::content_type]);
  reply.body = std::move(res.body());
  return reply;
}

Reply Client::checked(const std::string& method, const std::string& target,
                      const std::string& json_body) const {
  // Uses request()'s default 60-second timeout.
  Reply reply = request(method, target, json_body);
  if (!reply.ok()) throw CliError(reply.error_text());
  return reply;
}

}  // namespace corvel_cli
