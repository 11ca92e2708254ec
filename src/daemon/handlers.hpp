#pragma once
// Endpoint handlers. Each looks up what it needs under the state lock, releases it,
// runs blocking work on the blocking pool and maps the result to a response.

#include <boost/asio/awaitable.hpp>

#include "daemon/state.hpp"
#include "server/http.hpp"

namespace corvel_core::daemon {

using server::Request;
using server::Response;
using Awaitable = boost::asio::awaitable<Response>;

// The daemon's own endpoints.
Awaitable health_handler(SharedState state, Request& req);
Awaitable list_handler(SharedState state, Request& req);
Awaitable shutdown_handler(SharedState state, Request& req);

}  // namespace corvel_core::daemon

namespace corvel_core::daemon {

// Sandbox endpoints.
Awaitable create_sandbox_handler(SharedState state, Request& req);
Awaitable close_sandbox_handler(SharedState state, Request& req);
Awaitable processes_handler(SharedState state, Request& req);
Awaitable spawn_app_handler(SharedState state, Request& req);
Awaitable set_window_id_handler(SharedState state, Request& req);

// Screenshot and window endpoints.
Awaitable screenshot_handler(SharedState state, Request& req);
Awaitable screenshot_region_handler(SharedState state, Request& req);
Awaitable windows_handler(SharedState state, Request& req);
/// Upgrades GET /screenshot/ws to the renderer's WebSocket.
Awaitable screenshot_ws_handler(SharedState state, Request& req);

// Input endpoints.
Awaitable move_handler(SharedState state, Request& req);
Awaitable click_handler(SharedState state, Request& req);
Awaitable drag_handler(SharedState state, Request& req);
Awaitable type_handler(SharedState state, Request& req);
Awaitable key_handler(SharedState state, Request& req);
Awaitable scroll_handler(SharedState state, Request& req);
/// GET /box/{id}/input/cursor: where the pointer is.
Awaitable cursor_handler(SharedState state, Request& req);
/// POST /box/{id}/input/actions: a batch of pointer and keyboard actions.
Awaitable actions_handler(SharedState state, Request& req);
/// POST /box/{id}/window/activate: raises the sandbox's window and focuses it.
Awaitable window_activate_handler(SharedState state, Request& req);
/// Releases the keys and buttons sandbox id holds down (on the blocking pool); for a
/// sandbox about to close.
boost::asio::awaitable<void> release_held_input(const SharedState& state, std::string_view id);

// UI (accessibility) endpoints.
Awaitable ui_inspect_handler(SharedState state, Request& req);
Awaitable ui_inspect_by_id_handler(SharedState state, Request& req);
Awaitable ui_find_handler(SharedState state, Request& req);
Awaitable ui_value_handler(SharedState state, Request& req);
Awaitable ui_element_handler(SharedState state, Request& req);
Awaitable ui_action_handler(SharedState state, Request& req);
Awaitable ui_wait_handler(SharedState state, Request& req);
Awaitable windows_wait_handler(SharedState state, Request& req);

// Live view endpoints.
/// GET /: the index page of sandboxes.
Awaitable index_page_handler(SharedState state, Request& req);
/// GET /box/{id}/view: the live view page.
Awaitable view_page_handler(SharedState state, Request& req);
/// GET /assets/{name}: a file the pages load.
Awaitable asset_handler(SharedState state, Request& req);
/// Upgrades GET /box/{id}/screen/ws to the live screen stream.
Awaitable screen_ws_handler(SharedState state, Request& req);

// Terminal endpoints.
Awaitable pty_ws_upgrade_handler(SharedState state, Request& req);
Awaitable pty_write_handler(SharedState state, Request& req);
/// POST /box/{id}/pty/wait: waits for a pattern in the terminal's output.
Awaitable pty_wait_handler(SharedState state, Request& req);
/// GET /box/{id}/pty/cast: the retained output as an asciicast v2 recording.
Awaitable pty_cast_handler(SharedState state, Request& req);

/// Eight lower-case hex digits from the first four bytes of a random UUID.
std::string new_sandbox_id();

}  // namespace corvel_core::daemon
