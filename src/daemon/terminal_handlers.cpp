#include <fmt/format.h>
#include <boost/json.hpp>

#include "daemon/handlers.hpp"
#include "process/process_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"
#include "server/terminal_ws.hpp"

namespace corvel_core::daemon {

using error::AppError;
using process::ProcessManager;
namespace extract = server::extract;

Awaitable pty_ws_upgrade_handler(SharedState, Request& req) {
  CORVEL_EXTRACT(pid, extract::path_u32(req, "pid"));
  // Refuse the upgrade for an unknown session; the subscription itself is dropped.
  if (auto probe = ProcessManager::subscribe_output(pid); !probe) {
    co_return Response::from_error(AppError::process(
        fmt::format("PTY session {} not found: {}", pid, probe.error().display())));
  }
  co_return Response::websocket([pid](std::shared_ptr<server::WsSocket> socket) {
    return server::handle_pty_ws(std::move(socket), pid);
  });
}

Awaitable pty_write_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(data, fields.required_string("data"));
  const std::string id(req.param("id"));
  std::optional<std::uint32_t> pty_pid;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->state.sandboxes.find(id);
    if (it == state->state.sandboxes.end()) {
      co_return Response::from_error(AppError::process(fmt::format("Sandbox {} not found", id)));
    }
    pty_pid = it->second.pty_pid;
  }
  if (!pty_pid) {
    co_return Response::from_error(AppError::process(fmt::format("Sandbox {} has no PTY", id)));
  }
  const std::size_t bytes = data.size();
  auto job = [pid = *pty_pid, data = std::move(data)] {
    return ProcessManager::send_input(pid, data);
  };
  auto written = co_await runtime::spawn_blocking_result("pty_write", std::move(job));
  if (!written) co_return Response::from_error(written.error());
  boost::json::object answer;
  answer["bytes"] = bytes;
  answer["written"] = true;
  co_return Response::json(200, boost::json::serialize(answer));
}

}  // namespace corvel_core::daemon
