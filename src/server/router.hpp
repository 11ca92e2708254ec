#pragma once
// The route table: {method, pattern, handler}, the one place that tells 404 from
// 405, HEAD on GET routes, the cross-origin layer and the local-origin guard.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http.hpp"

namespace corvel_core::server {

/// Refuses requests a web page could make: a Host that is not a loopback name
/// (DNS rebinding) and an Origin of a web page that is not local.
class OriginGuard {
 public:
  /// extra_origins: exact origins allowed besides the loopback ones.
  explicit OriginGuard(std::vector<std::string> extra_origins = {});
  /// Reads the comma-separated CORVEL_ALLOWED_ORIGINS.
  static OriginGuard from_env();
  /// The refusal text, or empty when the request may proceed.
  std::string check(const Request& req) const;

 private:
  std::vector<std::string> extra_origins_;
};

class Router {
 public:
  explicit Router(OriginGuard guard = OriginGuard()) : guard_(std::move(guard)) {}

  /// Registers a route; pattern segments written {name} match any one segment.
  void add(std::string method, std::string pattern, Handler handler);
  /// Registers a GET route that must be a WebSocket upgrade.
  void add_websocket(std::string pattern, Handler handler);

  /// Answers one request: preflight, guard, routing, handler, cross-origin headers.
  boost::asio::awaitable<Response> handle(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    bool websocket = false;
  };
  static bool match(const Route& route, const std::vector<std::string>& segments, Request& req);
  boost::asio::awaitable<Response> dispatch(Request& req) const;

  OriginGuard guard_;
  std::vector<Route> routes_;
};

}  // namespace corvel_core::server
