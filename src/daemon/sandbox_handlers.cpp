#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include "daemon/handlers.hpp"

#include "desktop/app_window.hpp"
#include "instance/registry.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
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

// Where a sandbox's processes run: the daemon's display, or a private one with the
// desktop the daemon drives it through and the variables its processes get.
struct Placement {
  std::shared_ptr<display::PrivateDisplay> display;
  std::shared_ptr<const desktop::Desktop> desktop;
};

process::EnvChanges environment_of(const Placement& p) {
  return p.display ? p.display->environment() : process::EnvChanges{};
}

// Stops a private display off the async workers (it waits for its processes).
boost::asio::awaitable<void> stop_display(std::shared_ptr<display::PrivateDisplay> display) {
  if (!display) co_return;
  try {
    // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
    auto stop = [display] { display->stop(); };
    co_await runtime::spawn_blocking(std::move(stop));
  } catch (const std::exception& e) {
    logger()->warn("stopping display {} failed: {}", display->name(), e.what());
  }
}

// The display a create asked for: none (the shared one) or the screen of a private one.
error::Result<std::optional<display::ScreenSize>> requested_display(
    const json::object& body, const std::optional<std::string>& mode) {
  const std::string chosen = mode.value_or("shared");
  if (chosen != "shared" && chosen != "private") {
    return AppError::bad_request(
        fmt::format("Unknown display '{}'. Use 'shared' or 'private'.", chosen));
  }
  if (chosen == "shared") return std::optional<display::ScreenSize>{};
  display::ScreenSize size;
  const auto* screen = body.if_contains("screen");
  if (!screen || screen->is_null()) return std::optional(size);
  const auto* o = screen->if_object();
  if (!o) {
    return AppError::bad_request(
        "screen: expected {\"width\": W, \"height\": H}, each from 64 to 8192");
  }
  for (auto [key, side] : {std::pair{"width", &size.width}, {"height", &size.height}}) {
    const auto* v = o->if_contains(key);
    if (!v) continue;
    const bool in_range = v->is_int64() && v->get_int64() >= display::kMinScreenSide &&
                          v->get_int64() <= display::kMaxScreenSide;
    if (!in_range) {
      return AppError::bad_request(
          fmt::format("screen.{}: expected a number of pixels from {} to {}, got {}", key,
                      display::kMinScreenSide, display::kMaxScreenSide, json::serialize(*v)));
    }
    *side = static_cast<std::uint32_t>(v->get_int64());
  }
  return std::optional(size);
}

// The shared display, or a private display started (off the async workers) with a
// desktop of its own whose window backend is already connected.
boost::asio::awaitable<error::Result<Placement>> place(const SharedState& state,
                                                       std::optional<display::ScreenSize> screen) {
  if (!screen) co_return Placement{nullptr, state->desktop};
  auto start = [size = *screen, settings = state->display_settings]() -> error::Result<Placement> {
    auto display = display::PrivateDisplay::start(size, settings);
    if (!display) return display.error();
    std::shared_ptr<const desktop::Desktop> desktop = platform::open_desktop((*display)->address());
    platform::start_capture(*desktop);
    return Placement{*display, std::move(desktop)};
  };
  co_return co_await runtime::spawn_blocking_result("start_display", std::move(start));
}

// Launches path on the blocking pool and waits there for the app's window; on a private
// display the app is stopped with it.
boost::asio::awaitable<error::Result<desktop::AppLaunch>> launch_app(Placement placement,
                                                                     std::string path) {
  auto launch = [placement, path] {
    auto launched =
        desktop::launch_app_with_window(*placement.desktop, path, environment_of(placement));
    if (launched && placement.display && launched->info.os_pid) {
      placement.display->adopt(static_cast<pid_t>(*launched->info.os_pid));
    }
    return launched;
  };
  co_return co_await runtime::spawn_blocking_result("spawn_app", std::move(launch));
}

// A CLI sandbox on a private display takes the first top-level window that appears
// there (whatever its command starts) as its window.
boost::asio::awaitable<void> watch_for_first_window(SharedState state, std::string id) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto record = state->sandboxes.get(id);
    if (!record || record->window_id || !record->desktop) co_return;
    if (record->display && !record->display->gone_part().empty()) co_return;
    try {
      auto list = [desktop = record->desktop] { return desktop->capture().list_windows(); };
      auto windows = co_await runtime::spawn_blocking(std::move(list));
      // Topmost first: the oldest window is the last.
      if (!windows || windows->empty()) continue;
      const std::uint32_t window = windows->back().id;
      if (state->sandboxes.set_window(id, window, InstanceFile::Update)) {
        logger()->info("Sandbox {} took window_id={} on {}", id, window, record->display->name());
      }
      co_return;
    } catch (const std::exception& e) {
      logger()->debug("window watch of sandbox {} failed: {}", id, e.what());
    }
  }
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
  if (record.display) answer["display"] = record.display->name();
  state->sandboxes.insert(std::move(record));
  return json::serialize(answer);
}

Awaitable create_app_sandbox(SharedState state, std::string id, std::string path,
                             Placement placement) {
  auto launched = co_await launch_app(placement, path);
  if (!launched) {
    co_await stop_display(placement.display);
    co_return Response::from_error(launched.error());
  }
  const std::uint32_t tracked = launched->info.pid;
  const std::optional<std::uint32_t> window_id = launched->window_id;

  ManagedSandbox record;
  record.id = id;
  record.kind = instance::AppKind{path};
  record.window_id = window_id;
  record.display = placement.display;
  if (placement.display) record.desktop = placement.desktop;
  // On the shared display the app runs on regardless: the daemon never stops it. A
  // private display's apps stop with their display.
  auto answer = add_sandbox(state, std::move(record), tracked);
  if (!answer) {
    co_await stop_display(placement.display);
    co_return Response::from_error(answer.error());
  }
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
  CORVEL_EXTRACT(display_mode, fields.optional_string("display"));

  // Everything is checked before a display or a process is started.
  if (mode == "app" && !command) {
    co_return Response::from_error(AppError::bad_request("app mode requires 'command' (app path)"));
  }
  if (mode != "app" && mode != "cli") {
    co_return Response::from_error(
        AppError::bad_request(fmt::format("Unknown mode '{}'. Use 'cli' or 'app'.", mode)));
  }
  auto screen = requested_display(body.value.as_object(), display_mode);
  if (!screen) co_return Response::from_error(screen.error());
  auto placement = co_await place(state, *screen);
  if (!placement) co_return Response::from_error(placement.error());

  const std::string id = new_sandbox_id();
  if (mode == "app") {
    co_return co_await create_app_sandbox(std::move(state), id, *command, std::move(*placement));
  }

  const std::string program = command.value_or("zsh");
  const std::uint16_t width = cols.value_or(80);
  const std::uint16_t height = rows.value_or(24);
  auto spawn = [program, args, width, height, env = environment_of(*placement)] {
    return ProcessManager::spawn_cli_with_size(program, args, width, height, env);
  };
  auto spawned = co_await runtime::spawn_blocking_result("spawn_cli", std::move(spawn));
  if (!spawned) {
    co_await stop_display(placement->display);
    co_return Response::from_error(spawned.error());
  }
  const std::uint32_t tracked = spawned->pid;

  ManagedSandbox record;
  record.id = id;
  record.kind = instance::CliKind{program, args};
  record.pty_pid = tracked;
  if (placement->display) {
    record.display = placement->display;
    record.desktop = placement->desktop;
  } else {
    record.window_id = co_await find_desktop_window(state);
  }
  auto answer = add_sandbox(state, std::move(record), tracked);
  if (!answer) {
    // Without a record nobody could ever close this session: stop it instead of
    // leaving an orphan behind.
    auto kill = [tracked] { (void)ProcessManager::kill_process(tracked); };
    co_await runtime::spawn_blocking(std::move(kill));
    co_await stop_display(placement->display);
    co_return Response::from_error(answer.error());
  }
  if (placement->display) {
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          watch_for_first_window(state, id), boost::asio::detached);
  }
  logger()->info("Created CLI sandbox: id={}, pid={}", id, tracked);
  co_return Response::json(200, std::move(*answer));
}

Awaitable close_sandbox_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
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
  // A private display stops with its sandbox: its apps, buses and X server.
  co_await stop_display(removed->display);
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
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());
  auto record = state->sandboxes.get(id);
  if (!record) co_return not_found(id);

  // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  const Placement placement{record->display, target->desktop};
  auto launched = co_await launch_app(placement, path);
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
