// The live view: the screen stream of a sandbox, the page that shows it with the
// sandbox's terminal, the index of sandboxes, and the files those pages load.

#include <fmt/format.h>

#include "daemon/handlers.hpp"
#include "server/extract.hpp"
#include "stream/screen_stream.hpp"
#include "web/assets.hpp"

namespace corvel_core::daemon {

using error::AppError;
namespace extract = server::extract;

namespace {

// The pages load nothing but the daemon's own files and talk to nothing but the daemon.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; frame-ancestors 'none'";

Response asset_response(std::string_view name) {
  auto asset = web::find_asset(name);
  if (!asset)
    return Response::from_error(AppError::window_not_found(fmt::format("No such file: {}", name)));
  Response r;
  r.status = 200;
  r.content_type = std::string(asset->content_type);
  r.body.assign(asset->bytes.begin(), asset->bytes.end());
  r.headers.emplace_back("content-security-policy", kPagePolicy);
  r.headers.emplace_back("cache-control", "no-cache");
  r.headers.emplace_back("x-content-type-options", "nosniff");
  return r;
}

}  // namespace

Awaitable index_page_handler(SharedState, Request&) { co_return asset_response("index.html"); }

Awaitable view_page_handler(SharedState state, Request& req) {
  const std::string_view id = req.param("id");
  if (!state->sandboxes.contains(id)) co_return Response::from_error(sandbox_not_found(id));
  co_return asset_response("view.html");
}

Awaitable asset_handler(SharedState, Request& req) {
  const std::string_view name = req.param("name");
  // Pages are served at their own addresses, not as files.
  if (name.ends_with(".html")) {
    co_return Response::from_error(
        AppError::window_not_found(fmt::format("No such file: {}", name)));
  }
  co_return asset_response(name);
}

Awaitable screen_ws_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(query, extract::QueryFields::parse(req));
  int fps = 15;
  if (auto text = query.get("fps")) {
    auto n = extract::parse_unsigned(*text, 60);
    if (!n || *n < 1) {
      co_return Response::from_error(AppError::bad_request(
          fmt::format("fps: expected a number from 1 to 60, got '{}'", *text)));
    }
    fps = static_cast<int>(*n);
  }
  const std::string id(req.param("id"));
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());
  // A private display is the sandbox's own: its whole screen is shown.
  stream::ViewTarget view{target->desktop, std::nullopt, {}, fps};
  if (!target->display) {
    if (!target->window) {
      co_return Response::from_error(
          AppError::bad_request(fmt::format("Sandbox {} has no window", id)));
    }
    view.window = target->window;
    view.current_window = [state, id] {
      auto record = state->sandboxes.get(id);
      return record ? record->window_id : std::nullopt;
    };
  }
  co_return Response::websocket([view = std::move(view)](std::shared_ptr<server::WsSocket> socket) {
    return stream::handle_screen_ws(std::move(socket), view);
  });
}

}  // namespace corvel_core::daemon
