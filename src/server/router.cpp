/*
 * Answers each request by matching it against a table of routes kept in registration order, where
 * the first route whose path and method both fit wins. handle sends CORS preflights back straight
 * away. Any other request goes through OriginGuard::check and then dispatch, and the cross-origin
 * headers are added to whatever response comes back. dispatch binds {name} segments into
 * req.params after percent-decoding them. It tells 404 from 405 apart, lets GET routes also serve
 * HEAD, and sends back 400 for a WebSocket route reached over HTTP/2 or without an upgrade. It
 * also turns handler exceptions into error responses.
 */
#include "server/router.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/text.hpp"
#include "log/log.hpp"

namespace corvel_core::server {

namespace {

// "/a/b" gives {"a","b"}, "/" gives {""} and "/a/" gives {"a",""}, so a trailing slash adds a
// segment and "/a/" does not match the pattern "/a". A path that does not start with '/' gives no
// segments at all.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Strips an optional port from a Host value or an origin's authority.
std::string host_only(std::string_view authority) {
  // A bracketed IPv6 literal keeps its brackets: "[::1]:8080" gives "[::1]". Cutting at the first
  // ':' would leave only "[". Without a closing bracket the whole value is kept.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return common::ascii_lower(
        authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
  }
  // "LocalHost:3000" gives "localhost".
  return common::ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

void add_cors_headers(Response& res) {
  res.headers.emplace_back("access-control-allow-origin", "*");
  res.headers.emplace_back("vary",
                           "origin, access-control-request-method, access-control-request-headers");
}

Response forbidden(const std::string& why) {
  boost::json::object body;
  body["error"] = why;
  return Response::json(403, boost::json::serialize(body));
}

}  // namespace

OriginGuard::OriginGuard(std::vector<std::string> extra_origins)
    : extra_origins_(std::move(extra_origins)) {}

OriginGuard OriginGuard::from_env() {
  std::vector<std::string> extra;
  if (const char* env = std::getenv("CORVEL_ALLOWED_ORIGINS")) {
    std::string_view rest = env;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      // Entries are kept as typed, and check compares them to the whole Origin value exactly,
      // including case.
      if (!item.empty()) extra.emplace_back(item);
    }
  }
  return OriginGuard(std::move(extra));
}

std::string OriginGuard::check(const Request& req) const {
  // A request with no Host header skips this test.
  if (auto host = req.header("host")) {
    if (!is_loopback_name(host_only(*host))) {
      return fmt::format("Forbidden: Host '{}' is not a loopback name", *host);
    }
  }
  auto origin = req.header("origin");
  if (!origin) return {};
  // Listed origins are tested before every other rule, so even "null" passes when it is listed.
  if (std::find(extra_origins_.begin(), extra_origins_.end(), *origin) != extra_origins_.end()) {
    return {};
  }
  if (*origin == "null") return "Forbidden: requests from an opaque (null) origin are refused";
  auto sep = origin->find("://");
  // Origins without "://" or with a scheme other than http or https are let through.
  if (sep == std::string_view::npos) return {};
  std::string scheme = common::ascii_lower(origin->substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view authority = origin->substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (is_loopback_name(host_only(authority))) return {};
  return fmt::format("Forbidden: origin '{}' is not allowed", *origin);
}

void Router::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back({std::move(method), split_path(pattern), std::move(handler), false});
}

void Router::add_websocket(std::string pattern, Handler handler) {
  routes_.push_back({"GET", split_path(pattern), std::move(handler), true});
}

// A path that matches binds its parameters even when the method does not, so a route tried earlier
// can leave values in req.params.
bool Router::match(const Route& route, const std::vector<std::string>& segments, Request& req) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& p = route.segments[i];
    // A {name} segment needs a non-empty path segment, so "/items/" does not match "/items/{id}".
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (segments[i].empty()) return false;
      continue;
    }
    if (p != segments[i]) return false;
  }
  // Bind parameters only once the whole pattern matched.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& p = route.segments[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string value = segments[i];
      // Valid percent-encoding is decoded ("a%20b" becomes "a b"). A malformed segment is stored
      // as it arrived.
      if (auto checked = boost::urls::make_pct_string_view(segments[i])) {
        value.clear();
        checked->decode({}, boost::urls::string_token::assign_to(value));
      }
      req.params[p.substr(1, p.size() - 2)] = std::move(value);
    }
  }
  return true;
}

boost::asio::awaitable<Response> Router::handle(Request& req) const {
  // A preflight is answered here for any path; it never reaches a handler.
  if (req.method == "OPTIONS" && req.header("access-control-request-method")) {
    Response res = Response::text(200, "");
    res.content_type.clear();
    res.headers.emplace_back("access-control-allow-origin", "*");
    res.headers.emplace_back("access-control-allow-methods", "*");
    res.headers.emplace_back("access-control-allow-headers", "*");
    res.headers.emplace_back(
        "vary", "origin, access-control-request-method, access-control-request-headers");
    co_return res;
  }
  Response res;
  if (std::string refusal = guard_.check(req); !refusal.empty()) {
    static auto log = log::get("corvel_core::server");
    log->warn("Refused {} {}: {}", req.method, req.path, refusal);
    // The body is JSON of the form {"error": why} with status 403.
    res = forbidden(refusal);
  } else {
    res = co_await dispatch(req);
  }
  // Refusals, 404, 405 and handler responses all get these headers.
  add_cors_headers(res);
  co_return res;
}

boost::asio::awaitable<Response> Router::dispatch(Request& req) const {
  const auto segments = split_path(req.path);
  const Route* found = nullptr;
  std::vector<std::string> allowed;
  for (const auto& route : routes_) {
    if (!match(route, segments, req)) continue;
    const bool head_on_get = req.method == "HEAD" && route.method == "GET";
    if (route.method == req.method || head_on_get) {
      found = &route;
      break;
    }
    // Each route whose path matched adds its method, with duplicates kept. With GET /x and POST
    // /x, a DELETE /x answers 405 with allow "GET,HEAD,POST".
    allowed.push_back(route.method == "GET" ? "GET,HEAD" : route.method);
  }
  if (!found) {
    if (allowed.empty()) co_return Response::text(404, "");
    Response res = Response::text(405, "");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ",") + m;
    res.headers.emplace_back("allow", allow);
    co_return res;
  }
  // The WebSocket checks come only after the method matched. They are what set a WebSocket route
  // apart from a plain GET.
  if (found->websocket && req.http2) {
    co_return Response::text(400,
                             "WebSocket routes are served over HTTP/1.1 only: open this path with "
                             "an HTTP/1.1 upgrade request (WebSocket over HTTP/2 is not offered)");
  }
  if (found->websocket && !req.websocket_upgrade) {
    co_return Response::text(
        400,
        "WebSocket upgrade expected: the request must be a GET with `Connection: upgrade`, "
        "`Upgrade: websocket`, `Sec-WebSocket-Version: 13` and a `Sec-WebSocket-Key`");
  }
  // Exceptions thrown by a handler are logged and sent back as an AppError::process response that
  // names the method and path.
  try {
    co_return co_await found->handler(req);
  } catch (const std::exception& e) {
    static auto log = log::get("corvel_core::server");
    log->error("handler for {} {} failed: {}", req.method, req.path, e.what());
    co_return Response::from_error(
        error::AppError::process(fmt::format("{} {} failed: {}", req.method, req.path, e.what())));
  }
}

}  // namespace corvel_core::server
