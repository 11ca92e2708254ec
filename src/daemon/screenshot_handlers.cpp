#include <boost/json.hpp>

#include "capture/screen_capture.hpp"
#include "daemon/handlers.hpp"
#include "runtime/blocking_pool.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;

Awaitable windows_handler(SharedState state, Request& req) {
  const std::string_view id = req.param("id");
  if (!sandbox_exists(state, id)) {
    co_return Response::from_error(sandbox_not_found(id));
  }
  auto list = [] { return capture::ScreenCapture::list_windows(); };
  auto windows = co_await runtime::spawn_blocking_result("list_windows", std::move(list));
  if (!windows) co_return Response::from_error(windows.error());
  json::array body;
  for (const auto& w : *windows) body.push_back(json::array{w.id, json::string(w.title)});
  co_return Response::json(200, json::serialize(body));
}

}  // namespace corvel_core::daemon
