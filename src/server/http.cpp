#include "server/http.hpp"

namespace corvel_core::server {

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

Response Response::websocket(UpgradeFn fn) {
  Response r;
  r.status = 101;
  r.upgrade = std::move(fn);
  return r;
}

}  // namespace corvel_core::server
