#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "daemon/handlers.hpp"
#include "daemon/renderer_channel.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;
using error::AppError;
namespace extract = server::extract;

namespace {

// The desktop application's window, which re-discovery looks for whatever the sandbox.
constexpr std::string_view kDesktopTitle = "Corvel";

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::daemon");
  return log;
}

// Runs a capture-layer call on the blocking pool; a call that throws becomes the
// Screenshot error "<failure_prefix><description>".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> capture_blocking(std::string_view failure_prefix,
                                                                 F job) {
  return runtime::run_blocking(&AppError::screenshot, failure_prefix, "", std::move(job));
}

/// 200 with the PNG bytes as they are and the headers that say where they came from.
Response screenshot_response(const std::vector<std::uint8_t>& png, std::string_view source,
                             std::optional<std::string_view> reason) {
  Response r;
  r.status = 200;
  r.content_type = "image/png";
  r.headers.emplace_back("x-screenshot-source", source);
  if (reason) r.headers.emplace_back("x-screenshot-fallback-reason", *reason);
  r.body.assign(png.begin(), png.end());
  return r;
}

Response fallback_response(const std::vector<std::uint8_t>& png) {
  return screenshot_response(png, "x11", "renderer_unavailable");
}

// Captures the sandbox's whole window with X11: the stored window, or the desktop
// application's window found anew when none is stored or the stored one has gone.
Awaitable screenshot_fallback(SharedState state, std::string id) {
  logger()->info("[screenshot] using X11 fallback for sandbox {} (captures entire window)", id);
  const auto& desktop = state->desktop;
  std::optional<std::uint32_t> stored;
  if (auto window = state->sandboxes.window_of(id)) stored = *window;
  if (stored) {
    auto capture = [desktop, w = *stored] { return desktop->capture().capture_window(w); };
    auto png = co_await capture_blocking("screenshot task failed: ", std::move(capture));
    if (png) co_return fallback_response(*png);
    if (png.error().kind() != AppError::Kind::WindowNotFound) {
      co_return Response::from_error(png.error());
    }
    logger()->warn("Stored window_id={} for sandbox {} is stale, re-discovering", *stored, id);
  }

  auto find = [desktop] { return desktop->capture().find_window_by_title(kDesktopTitle); };
  auto found = co_await capture_blocking("window discovery task failed: ", std::move(find));
  if (!found) co_return Response::from_error(found.error());
  const std::uint32_t w2 = *found;
  state->sandboxes.set_window(id, w2, InstanceFile::Update);
  logger()->info("Re-discovered window_id={} for sandbox {}", w2, id);

  auto capture = [desktop, w2] { return desktop->capture().capture_window(w2); };
  auto png = co_await capture_blocking("screenshot task failed: ", std::move(capture));
  if (!png) co_return Response::from_error(png.error());
  co_return fallback_response(*png);
}

}  // namespace

Awaitable screenshot_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  if (!state->sandboxes.contains(id)) co_return Response::from_error(sandbox_not_found(id));
  auto reply = co_await request_renderer_screenshot(state, id);
  if (reply) {
    logger()->info("[screenshot] sandbox {} captured via renderer ({} bytes)", id, reply->size());
    co_return screenshot_response(*reply, "renderer", std::nullopt);
  }
  logger()->warn("[screenshot] renderer capture failed for sandbox {}: {}; falling back to X11", id,
                 reply.error());
  co_return co_await screenshot_fallback(std::move(state), std::move(id));
}

Awaitable screenshot_region_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(query, extract::QueryFields::parse(req));
  CORVEL_EXTRACT(x, query.required_i32("x"));
  CORVEL_EXTRACT(y, query.required_i32("y"));
  CORVEL_EXTRACT(width, query.required_u32("width"));
  CORVEL_EXTRACT(height, query.required_u32("height"));
  const std::string id(req.param("id"));

  const auto& desktop = state->desktop;
  auto stored = state->sandboxes.window_of(id);
  if (!stored) co_return Response::from_error(stored.error());
  std::optional<std::uint32_t> window = *stored;
  if (!window) {
    auto find = [desktop] { return desktop->capture().find_window_by_title(kDesktopTitle); };
    auto found = co_await capture_blocking("window discovery task failed: ", std::move(find));
    if (!found) co_return Response::from_error(found.error());
    window = *found;
    state->sandboxes.set_window(id, *window, InstanceFile::Update);
  }

  // The rectangle is screen-relative; the sandbox's window only has to exist.
  auto list = [desktop] { return desktop->capture().list_windows(); };
  auto windows = co_await capture_blocking("list_windows panicked: ", std::move(list));
  if (!windows) co_return Response::from_error(windows.error());
  const bool listed = std::any_of(windows->begin(), windows->end(),
                                  [w = *window](const auto& entry) { return entry.id == w; });
  if (!listed) {
    co_return Response::from_error(
        AppError::window_not_found(fmt::format("Window {} not found", *window)));
  }

  auto capture = [desktop, x, y, width, height] {
    return desktop->capture().capture_region(x, y, width, height);
  };
  auto png = co_await capture_blocking("capture_region task failed: ", std::move(capture));
  if (!png) co_return Response::from_error(png.error());
  Response r;
  r.status = 200;
  r.content_type = "image/png";
  r.body.assign(png->begin(), png->end());
  co_return r;
}

Awaitable windows_handler(SharedState state, Request& req) {
  const std::string_view id = req.param("id");
  if (!state->sandboxes.contains(id)) co_return Response::from_error(sandbox_not_found(id));
  auto list = [desktop = state->desktop] { return desktop->capture().list_windows(); };
  auto windows = co_await runtime::spawn_blocking_result("list_windows", std::move(list));
  if (!windows) co_return Response::from_error(windows.error());
  json::array body;
  for (const auto& w : *windows) body.push_back(json::array{w.id, json::string(w.title)});
  co_return Response::json(200, json::serialize(body));
}

Awaitable screenshot_ws_handler(SharedState state, Request&) {
  co_return Response::websocket([state](std::shared_ptr<server::WsSocket> socket) {
    return handle_screenshot_ws(std::move(socket), state);
  });
}

}  // namespace corvel_core::daemon
