#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "capture/screen_capture.hpp"
#include "daemon/handlers.hpp"
#include "instance/registry.hpp"
#include "log/log.hpp"
#include "process/app_launcher.hpp"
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
boost::asio::awaitable<std::optional<std::uint32_t>> find_desktop_window() {
  try {
    auto lookup = [] { return capture::ScreenCapture::find_window_by_title("Corvel"); };
    auto found = co_await runtime::spawn_blocking(std::move(lookup));
    if (found) co_return *found;
  } catch (const std::exception& e) {
    logger()->debug("window lookup failed: {}", e.what());
  }
  co_return std::nullopt;
}

// Launches path on the blocking pool; the launcher itself waits for the app's window.
boost::asio::awaitable<error::Result<process::AppLaunch>> launch_app(std::string path) {
  auto launch = [path] { return ProcessManager::spawn_app_with_window(path); };
  co_return co_await runtime::spawn_blocking_result("spawn_app", std::move(launch));
}

json::value optional_json(const std::optional<std::uint32_t>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

std::string debug_optional(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

Awaitable create_app_sandbox(SharedState state, std::string id, std::string path) {
  auto launched = co_await launch_app(path);
  if (!launched) co_return Response::from_error(launched.error());
  const std::uint32_t tracked = launched->info.pid;
  const std::optional<std::uint32_t> window_id = launched->window_id;

  ManagedSandbox record;
  record.id = id;
  record.kind = instance::AppKind{path};
  record.window_id = window_id;

  auto registry = instance::InstanceRegistry::default_registry();
  auto registered =
      registry.register_instance(instance::SandboxInstance::create(id, 0, tracked, record.kind));
  // The app runs on regardless: launched apps are never stopped by the daemon.
  if (!registered) co_return Response::from_error(registered.error());
  if (window_id) (void)registry.update_window_id(id, *window_id);

  {
    std::lock_guard lock(state->mutex);
    state->state.sandboxes[id] = record;
  }
  logger()->info("Created APP sandbox: id={}, pid={}, window_id={}", id, tracked,
                 debug_optional(window_id));

  json::object answer;
  answer["sandbox_id"] = id;
  answer["pty_pid"] = tracked;
  answer["window_id"] = optional_json(window_id);
  co_return Response::json(200, json::serialize(answer));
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

  auto window_id = co_await find_desktop_window();

  ManagedSandbox record;
  record.id = id;
  record.kind = instance::CliKind{program, args};
  record.pty_pid = tracked;
  record.window_id = window_id;

  auto registry = instance::InstanceRegistry::default_registry();
  auto registered =
      registry.register_instance(instance::SandboxInstance::create(id, 0, tracked, record.kind));
  if (!registered) {
    // Without a record nobody could ever close this session: stop it instead of
    // leaving an orphan behind.
    auto kill = [tracked] { (void)ProcessManager::kill_process(tracked); };
    co_await runtime::spawn_blocking(std::move(kill));
    co_return Response::from_error(registered.error());
  }
  if (window_id) (void)registry.update_window_id(id, *window_id);

  {
    std::lock_guard lock(state->mutex);
    state->state.sandboxes[id] = record;
  }
  logger()->info("Created CLI sandbox: id={}, pid={}", id, tracked);

  json::object answer;
  answer["sandbox_id"] = id;
  answer["pty_pid"] = tracked;
  answer["window_id"] = optional_json(window_id);
  co_return Response::json(200, json::serialize(answer));
}

Awaitable close_sandbox_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  std::optional<ManagedSandbox> removed;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->state.sandboxes.find(id);
    if (it != state->state.sandboxes.end()) {
      removed = std::move(it->second);
      state->state.sandboxes.erase(it);
    }
  }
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
  if (!sandbox_exists(state, id)) co_return not_found(id);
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
  if (!sandbox_exists(state, id)) co_return not_found(id);

  auto launched = co_await launch_app(path);
  if (!launched) co_return Response::from_error(launched.error());
  const std::optional<std::uint32_t> window_id = launched->window_id;
  if (window_id) {
    std::lock_guard lock(state->mutex);
    auto it = state->state.sandboxes.find(id);
    if (it != state->state.sandboxes.end()) it->second.window_id = window_id;
  }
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
  {
    std::lock_guard lock(state->mutex);
    auto it = state->state.sandboxes.find(id);
    if (it == state->state.sandboxes.end()) co_return not_found(id);
    it->second.window_id = window_id;
    logger()->info("Set window_id={} for sandbox {}", window_id, id);
    // The instance file follows the record; a missing or unreadable file is left alone.
    auto registry = instance::InstanceRegistry::default_registry();
    if (auto instance = registry.get(id)) {
      instance->window_id = window_id;
      (void)registry.register_instance(*instance);
    }
  }
  co_return Response{};
}

}  // namespace corvel_core::daemon
