#pragma once
// The request and response values handlers see. Handlers never touch sockets or
// Beast types; the listener converts to and from the wire.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"

namespace corvel_core::server {

class WsSocket;

/// Runs an accepted WebSocket connection to its end.
using UpgradeFn = std::function<boost::asio::awaitable<void>(std::shared_ptr<WsSocket>)>;

/// One HTTP request as a handler sees it.
struct Request {
  std::string method;  ///< upper case, e.g. "GET"
  std::string target;  ///< the raw request target
  std::string path;    ///< target before '?', still percent-encoded
  std::string query;   ///< target after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;  ///< names in lower case
  std::string body;
  bool websocket_upgrade = false;  ///< a well-formed WebSocket upgrade request
  bool http2 = false;              ///< came as an HTTP/2 stream, where nothing is upgraded
  std::map<std::string, std::string, std::less<>> params;  ///< decoded path parameters

  /// Sets target and splits it into path and query.
  void set_target(std::string raw_target);
  /// First header with this (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
  /// A path parameter by name (empty when absent).
  std::string_view param(std::string_view name) const;
};

/// One HTTP response (or a WebSocket hand-over when upgrade is set).
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  UpgradeFn upgrade;

  /// Compact JSON with content type application/json.
  static Response json(int status, std::string body);
  /// Plain text with content type "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  /// The one conversion of AppError into an answer.
  static Response from_error(const error::AppError& e);
  /// Hands the connection over to fn after the 101 answer.
  static Response websocket(UpgradeFn fn);
  /// The answer to a body over the limit, whichever protocol carried it.
  static Response body_too_large();
  /// The answer to header fields over the limit, whichever protocol carried them.
  static Response headers_too_large();
};

/// A router-side rejection: plain text with a fixed leading phrase.
struct Rejection {
  Rejection() = default;
  Rejection(int status, std::string text) : status(status), text(std::move(text)) {}
  int status = 400;
  std::string text;
  Response response() const { return Response::text(status, text); }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

}  // namespace corvel_core::server
