/*
 * Implements the Request lookups and the Response factories; each factory fixes the status and
 * content type for one kind of answer.
 */
#include "server/http.hpp"

namespace corvel_core::server {

// Only the first '?' splits: "/a?x=1?y" gives path /a and query x=1?y. Without a '?' the query is
// empty.
void Request::set_target(std::string raw_target) {
  target = std::move(raw_target);
  auto q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Names compare exactly, so callers must pass lower case; the first match wins.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Response Response::from_error(const error::AppError& e) {
  return json(e.http_status(), e.body_json());
}

// No body or content type is set; the upgrade function takes over the connection after the 101.
Response Response::websocket(UpgradeFn fn) {
  Response r;
  r.status = 101;
  r.upgrade = std::move(fn);
  return r;
}

Response Response::body_too_large() {
  return text(413, "Failed to buffer the request body: length limit exceeded");
}

Response Response::headers_too_large() { return text(431, "Request header fields too large"); }

}  // namespace corvel_core::server
