/*
 * Serves a sandbox's terminal sessions over HTTP: a WebSocket of a session's output, writing input
 * to the sandbox's terminal, waiting until output matches a pattern, and exporting a session's
 * recording as an asciicast. A session is named by a pid. session_of takes the pid from the
 * request or else from the sandbox's pty_pid, after checking that the sandbox exists.
 * ProcessManager calls for writing and for reading the recording run on the blocking pool. The
 * pattern wait is left to terminal::wait_for_output.
 */
#include <fmt/format.h>
#include <boost/json.hpp>

#include "daemon/handlers.hpp"
#include "process/process_manager.hpp"
#include "pty_store/asciicast.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"
#include "terminal/terminal_ws.hpp"
#include "terminal/waiter.hpp"

namespace corvel_core::daemon {

using error::AppError;
using process::ProcessManager;
namespace extract = server::extract;

namespace {

// The terminal session a request names: its own pid, else the sandbox's terminal.
error::Result<std::uint32_t> session_of(const SharedState& state, const std::string& id,
                                        std::optional<std::uint32_t> pid) {
  // The sandbox is looked up first, so an unknown id fails even when a pid is given; a given pid
  // is then used as it is.
  auto sandbox = state->sandboxes.get(id);
  if (!sandbox) return sandbox_not_found(id);
  if (pid) return *pid;
  if (!sandbox->pty_pid) {
    return AppError::bad_request(fmt::format("Sandbox {} has no PTY; give a pid", id));
  }
  return *sandbox->pty_pid;
}

}  // namespace

Awaitable pty_ws_upgrade_handler(SharedState, Request& req) {
  CORVEL_EXTRACT(pid, extract::path_u32(req, "pid"));
  // Refuse the upgrade for an unknown session; the subscription itself is dropped.
  if (auto probe = ProcessManager::subscribe_output(pid); !probe) {
    co_return Response::from_error(AppError::process(
        fmt::format("PTY session {} not found: {}", pid, probe.error().display())));
  }
  // Only pid is captured, so the socket handler keeps neither the request nor the shared state.
  co_return Response::websocket([pid](std::shared_ptr<server::WsSocket> socket) {
    return terminal::handle_pty_ws(std::move(socket), pid);
  });
}

Awaitable pty_write_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(data, fields.required_string("data"));
  const std::string id(req.param("id"));
  auto sandbox = state->sandboxes.get(id);
  // This endpoint reports an unknown sandbox as a Process error, not with sandbox_not_found, and
  // it takes no pid override.
  if (!sandbox) {
    co_return Response::from_error(AppError::process(fmt::format("Sandbox {} not found", id)));
  }
  const std::optional<std::uint32_t> pty_pid = sandbox->pty_pid;
  if (!pty_pid) {
    co_return Response::from_error(AppError::process(fmt::format("Sandbox {} has no PTY", id)));
  }
  // The size is read before data is moved into the job, because the moved-from string cannot be
  // relied on.
  const std::size_t bytes = data.size();
  auto job = [pid = *pty_pid, data = std::move(data)] {
    return ProcessManager::send_input(pid, data);
  };
  auto written = co_await runtime::spawn_blocking_result("pty_write", std::move(job));
  if (!written) co_return Response::from_error(written.error());
  boost::json::object answer;
  // bytes is the length of the request's data, not a count returned by send_input.
  answer["bytes"] = bytes;
  answer["written"] = true;
  co_return Response::json(200, boost::json::serialize(answer));
}

Awaitable pty_wait_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(pattern, fields.required_string("pattern"));
  CORVEL_EXTRACT(pid, fields.optional_u32("pid"));
  CORVEL_EXTRACT(from, fields.optional_u64("from"));
  CORVEL_EXTRACT(timeout_ms, fields.optional_u64("timeout_ms"));
  CORVEL_EXTRACT(strip_ansi, fields.optional_bool("strip_ansi"));
  // The session is resolved before the timeout and the pattern are checked, so a sandbox error
  // wins over a bad timeout or pattern.
  auto session = session_of(state, std::string(req.param("id")), pid);
  if (!session) co_return Response::from_error(session.error());
  // The limit is kMaxTimeout's tick count, compared directly with timeout_ms; an omitted timeout
  // skips this check and defaults to 10000 below.
  const std::uint64_t limit = terminal::kMaxTimeout.count();
  if (timeout_ms && *timeout_ms > limit) {
    co_return Response::from_error(
        AppError::bad_request(fmt::format("timeout_ms must be at most {}", limit)));
  }
  // ANSI stripping is off unless asked for; a compile failure returns a message that is prefixed
  // into a bad request.
  auto matcher = terminal::OutputMatcher::compile(pattern, strip_ansi.value_or(false));
  if (!matcher) {
    co_return Response::from_error(AppError::bad_request("Invalid pattern: " + matcher.error()));
  }
  const std::chrono::milliseconds timeout(timeout_ms.value_or(10000));
  // from is passed on as given, possibly empty; the session, matcher and timeout are all validated
  // by now.
  auto outcome = co_await terminal::wait_for_output(*session, std::move(*matcher), from, timeout);
  if (!outcome) co_return Response::from_error(outcome.error());
  co_return Response::json(200, boost::json::serialize(terminal::to_json(*outcome)));
}

Awaitable pty_cast_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(query, extract::QueryFields::parse(req));
  CORVEL_EXTRACT(pid, query.optional_u32("pid"));
  auto session = session_of(state, std::string(req.param("id")), pid);
  if (!session) co_return Response::from_error(session.error());
  auto job = [pid = *session]() -> error::Result<std::string> {
    auto store = ProcessManager::get_store(pid);
    // A missing store is an Instance error here, while the other endpoints report missing sessions
    // as Process errors.
    if (!store) return AppError::instance(fmt::format("PTY session {} not found", pid));
    auto recording = (*store)->read_recording();
    if (!recording) return recording.error();
    std::string title;
    // A failed listing leaves the title empty instead of failing the export; if several entries
    // share the pid, the last one wins.
    if (auto sessions = ProcessManager::list_processes()) {
      for (const auto& info : *sessions) {
        if (info.pid == pid) title = info.name;
      }
    }
    return pty_store::to_asciicast(*recording, title);
  };
  auto cast = co_await runtime::spawn_blocking_result("pty_cast", std::move(job));
  if (!cast) co_return Response::from_error(cast.error());
  Response res;
  res.status = 200;
  // The body is the asciicast text as built; only the content type marks it.
  res.content_type = std::string(pty_store::kAsciicastType);
  res.body = std::move(*cast);
  co_return res;
}

}  // namespace corvel_core::daemon
