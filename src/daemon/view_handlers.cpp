// The live view: the screen stream of a sandbox.

#include <fmt/format.h>

#include "daemon/handlers.hpp"
#include "server/extract.hpp"
#include "stream/screen_stream.hpp"

namespace corvel_core::daemon {

using error::AppError;
namespace extract = server::extract;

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
