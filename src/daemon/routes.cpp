// The route table: every endpoint of the API, in the order of the README's API table.

#include "daemon/daemon.hpp"
#include "daemon/handlers.hpp"

namespace corvel_core::daemon {

// Each call builds a new router whose OriginGuard comes from from_env. Routes are registered by
// method and path pattern, and handlers read {name} segments back through req.param.
std::shared_ptr<server::Router> build_daemon_router(SharedState state) {
  auto router = std::make_shared<server::Router>(server::OriginGuard::from_env());
  // bind turns a handler of (SharedState, Request&) into a callable of Request& alone. It captures
  // a copy of state and the function pointer, so every route works on the same daemon state.
  auto bind = [state](Awaitable (*fn)(SharedState, Request&)) {
    return [state, fn](Request& req) { return fn(state, req); };
  };
  auto& r = *router;
  r.add("GET", "/health", bind(health_handler));
  r.add("GET", "/box/list", bind(list_handler));
  r.add("POST", "/box/create", bind(create_sandbox_handler));
  r.add("POST", "/box/{id}/close", bind(close_sandbox_handler));
  r.add("GET", "/box/{id}/processes", bind(processes_handler));
  r.add("POST", "/box/{id}/app/spawn", bind(spawn_app_handler));
  r.add("POST", "/box/{id}/window", bind(set_window_id_handler));
  r.add("POST", "/box/{id}/window/activate", bind(window_activate_handler));
  r.add("GET", "/box/{id}/windows", bind(windows_handler));
  r.add("POST", "/box/{id}/windows/wait", bind(windows_wait_handler));
  r.add("GET", "/box/{id}/screenshot", bind(screenshot_handler));
  r.add("GET", "/box/{id}/screenshot/region", bind(screenshot_region_handler));
  // The renderer channel's route has no {id}: one renderer connection answers captures for every
  // sandbox, and replies are matched to requests by request id.
  r.add_websocket("/screenshot/ws", bind(screenshot_ws_handler));
  r.add("POST", "/box/{id}/input/move", bind(move_handler));
  r.add("POST", "/box/{id}/input/click", bind(click_handler));
  r.add("POST", "/box/{id}/input/drag", bind(drag_handler));
  r.add("POST", "/box/{id}/input/type", bind(type_handler));
  r.add("POST", "/box/{id}/input/key", bind(key_handler));
  r.add("POST", "/box/{id}/input/scroll", bind(scroll_handler));
  r.add("GET", "/box/{id}/input/cursor", bind(cursor_handler));
  r.add("POST", "/box/{id}/input/actions", bind(actions_handler));
  // There are two inspect routes. This one names the window as a path segment; the next takes no
  // window segment and reads its target another way.
  r.add("GET", "/box/{id}/ui/inspect/{window_id}", bind(ui_inspect_handler));
  r.add("GET", "/box/{id}/ui/inspect", bind(ui_inspect_by_id_handler));
  r.add("POST", "/box/{id}/ui/find", bind(ui_find_handler));
  r.add("GET", "/box/{id}/ui/value", bind(ui_value_handler));
  r.add("GET", "/box/{id}/ui/element", bind(ui_element_handler));
  r.add("POST", "/box/{id}/ui/action", bind(ui_action_handler));
  r.add("POST", "/box/{id}/ui/wait", bind(ui_wait_handler));
  r.add("POST", "/box/{id}/pty/write", bind(pty_write_handler));
  r.add("POST", "/box/{id}/pty/wait", bind(pty_wait_handler));
  r.add("GET", "/box/{id}/pty/cast", bind(pty_cast_handler));
  // The PTY stream takes two path parameters, the sandbox {id} and a {pid}, and is upgraded to a
  // WebSocket like the screen stream below it.
  r.add_websocket("/box/{id}/pty/ws/{pid}", bind(pty_ws_upgrade_handler));
  r.add_websocket("/box/{id}/screen/ws", bind(screen_ws_handler));
  r.add("GET", "/", bind(index_page_handler));
  r.add("GET", "/box/{id}/view", bind(view_page_handler));
  r.add("GET", "/assets/{name}", bind(asset_handler));
  // Shutdown is only routed for POST, so a GET to /shutdown does not reach shutdown_handler.
  r.add("POST", "/shutdown", bind(shutdown_handler));
  return router;
}

}  // namespace corvel_core::daemon
