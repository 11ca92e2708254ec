#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "daemon/handlers.hpp"
#include "desktop/app_window.hpp"
#include "instance/registry.hpp"
#include "log/log.hpp"
#include "process/process_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;
using error::AppError;
using process::ProcessManager;
namespace extract = server::extract;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::daemon");
  return log;
}

Response not_found(std::string_view id) { return Response::from_error(sandbox_not_found(id)); }

// The desktop app's window, when it is open; any failure means "no window".
boost::asio::awaitable<std::optional<std::uint32_t>> find_desktop_window(const SharedState& state) {
  try {
    auto lookup = [desktop = state->desktop] {
      return desktop->capture().find_window_by_title("Corvel");
    };
    auto found = co_await runtime::spawn_blocking(std::move(lookup));
    if (found) co_return *found;
  } catch (const std::exception& e) {
    logger()->debug("window lookup failed: {}", e.what());
  }
  co_return std::nullopt;
}

// Launches path on the blocking pool and waits there for the app's window.
boost::asio::awaitable<error::Result<desktop::AppLaunch>> launch_app(const SharedState& state,
                                                                     std::string path) {
  auto launch = [desktop = state->desktop, path] {
    return desktop::launch_app_with_window(*desktop, path);
  };
  co_return co_await runtime::spawn_blocking_result("spawn_app", std::move(launch));
}

json::value optional_json(const std::optional<std::uint32_t>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

std::string debug_optional(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Writes the new sandbox's instance file, then puts it in the table; the answer of
// POST /box/create. tracked is the session's (CLI) or the launch's (APP) tracked id.
error::Result<std::string> add_sandbox(const SharedState& state, ManagedSandbox record,
                                       std::uint32_t tracked) {
  auto registry = instance::InstanceRegistry::default_registry();
  auto registered = registry.register_instance(
      instance::SandboxInstance::create(record.id, 0, tracked, record.kind));
  if (!registered) return registered.error();
  if (record.window_id) (void)registry.update_window_id(record.id, *record.window_id);

  json::object answer;
  answer["sandbox_id"] = record.id;
  answer["pty_pid"] = tracked;
  answer["window_id"] = optional_json(record.window_id);
  state->sandboxes.insert(std::move(record));
  return json::serialize(answer);
}

Awaitable create_app_sandbox(SharedState state, std::string id, std::string path) {
  auto launched = co_await launch_app(state, path);
  if (!launched) co_return Response::from_error(launched.error());
  const std::uint32_t tracked = launched->info.pid;
  const std::optional<std::uint32_t> window_id = launched->window_id;

  ManagedSandbox record;
  record.id = id;
  record.kind = instance::AppKind{path};
  record.window_id = window_id;
  // The app runs on regardless: launched apps are never stopped by the daemon.
  auto answer = add_sandbox(state, std::move(record), tracked);
  if (!answer) co_return Response::from_error(answer.error());
  logger()->info("Created APP sandbox: id={}, pid={}, window_id={}", id, tracked,
                 debug_optional(window_id));
  co_return Response::json(200, std::move(*answer));
}

}  // namespace

std::string new_sandbox_id() {
  static thread_local boost::uuids::random_generator generator;
  boost::uuids::uuid u = generator();
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", u.data[0], u.data[1], u.data[2], u.data[3]);
}

Awaitable create_sandbox_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(mode, fields.required_string("mode"));
  CORVEL_EXTRACT(command, fields.optional_string("command"));
  CORVEL_EXTRACT(args, fields.string_list("args"));
  CORVEL_EXTRACT(cols, fields.optional_u16("cols"));
  CORVEL_EXTRACT(rows, fields.optional_u16("rows"));

  const std::string id = new_sandbox_id();
  if (mode == "app") {
    if (!command) {
      co_return Response::from_error(
          AppError::bad_request("app mode requires 'command' (app path)"));
    }
    co_return co_await create_app_sandbox(std::move(state), id, *command);
  }
  if (mode != "cli") {
    co_return Response::from_error(
        AppError::bad_request(fmt::format("Unknown mode '{}'. Use 'cli' or 'app'.", mode)));
  }

  const std::string program = command.value_or("zsh");
  const std::uint16_t width = cols.value_or(80);
  const std::uint16_t height = rows.value_or(24);
  auto spawn = [program, args, width, height] {
    return ProcessManager::spawn_cli_with_size(program, args, width, height);
  };
  auto spawned = co_await runtime::spawn_blocking_result("spawn_cli", std::move(spawn));
  if (!spawned) co_return Response::from_error(spawned.error());
  const std::uint32_t tracked = spawned->pid;

  auto window_id = co_await find_desktop_window(state);

  ManagedSandbox record;
  record.id = id;
  record.kind = instance::CliKind{program, args};
  record.pty_pid = tracked;
  record.window_id = window_id;
  auto answer = add_sandbox(state, std::move(record), tracked);
  if (!answer) {
    // Without a record nobody could ever close this session: stop it instead of
    // leaving an orphan behind.
    auto kill = [tracked] { (void)ProcessManager::kill_process(tracked); };
    co_await runtime::spawn_blocking(std::move(kill));
    co_return Response::from_error(answer.error());
  }
  logger()->info("Created CLI sandbox: id={}, pid={}", id, tracked);
  co_return Response::json(200, std::move(*answer));
}

Awaitable close_sandbox_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  co_await release_held_input(state, id);
  std::optional<ManagedSandbox> removed = state->sandboxes.remove(id);
  if (!removed) co_return not_found(id);
  if (removed->pty_pid) {
    const std::uint32_t tracked = *removed->pty_pid;
    try {
      auto kill = [tracked] { (void)ProcessManager::kill_process(tracked); };
      co_await runtime::spawn_blocking(std::move(kill));
    } catch (const std::exception& e) {
      logger()->warn("kill of session {} failed: {}", tracked, e.what());
    }
  }
  if (auto gone = instance::InstanceRegistry::default_registry().unregister(id); !gone) {
    co_return Response::from_error(gone.error());
  }
  logger()->info("Closed sandbox: id={}", id);
  json::object answer;
  answer["closed"] = id;
  co_return Response::json(200, json::serialize(answer));
}

Awaitable processes_handler(SharedState state, Request& req) {
  const std::string_view id = req.param("id");
  if (!state->sandboxes.contains(id)) co_return not_found(id);
  auto list = ProcessManager::list_processes();
  if (!list) co_return Response::from_error(list.error());
  logger()->debug("processes_handler: {} running", list->size());
  json::array arr;
  for (const auto& info : *list) arr.push_back(process::to_json(info));
  co_return Response::json(200, json::serialize(arr));
}

Awaitable spawn_app_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(path, fields.required_string("path"));
  if (!state->sandboxes.contains(id)) co_return not_found(id);

  auto launched = co_await launch_app(state, path);
  if (!launched) co_return Response::from_error(launched.error());
  const std::optional<std::uint32_t> window_id = launched->window_id;
  // The sandbox's record takes the window; its instance file keeps the one it was
  // created with.
  if (window_id) state->sandboxes.set_window(id, *window_id, InstanceFile::Keep);
  logger()->info("Spawned app in sandbox {}: {} (window_id={})", id, path,
                 debug_optional(window_id));

  json::object answer;
  answer["name"] = launched->info.name;
  answer["pid"] = launched->info.pid;
  answer["window_id"] = optional_json(window_id);
  co_return Response::json(200, json::serialize(answer));
}

Awaitable set_window_id_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(window_id, fields.required_u32("window_id"));
  if (!state->sandboxes.set_window(id, window_id, InstanceFile::Update)) co_return not_found(id);
  logger()->info("Set window_id={} for sandbox {}", window_id, id);
  co_return Response{};
}

}  // namespace corvel_core::daemon
