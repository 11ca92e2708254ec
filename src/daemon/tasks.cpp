#include "daemon/tasks.hpp"

#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/screen_capture.hpp"
#include "daemon/handlers.hpp"
#include "instance/registry.hpp"
#include "log/log.hpp"
#include "process/process_manager.hpp"
#include "runtime/blocking_pool.hpp"

namespace corvel_core::daemon {

namespace asio = boost::asio;

namespace {

constexpr auto kSweepPeriod = std::chrono::seconds(30);
constexpr auto kDiscoveryDelay = std::chrono::seconds(2);

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::daemon");
  return log;
}

std::string debug_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += (i ? ", \"" : "\"") + ids[i] + "\"";
  }
  return out + "]";
}

asio::awaitable<void> sweep_task(SharedState state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is immediate; later ticks keep the period even when a sweep ran late.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    next += kSweepPeriod;
    std::lock_guard lock(state->mutex);
    auto removed = cleanup_dead_sandboxes(state->state);
    if (!removed.empty()) {
      logger()->info("Cleaned up {} dead sandboxes: {}", removed.size(), debug_list(removed));
    }
  }
}

asio::awaitable<void> window_discovery_task(SharedState state) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kDiscoveryDelay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  error::Result<std::uint32_t> found = error::AppError::window_not_found("");
  try {
    auto lookup = [] { return capture::ScreenCapture::find_window_by_title("Corvel"); };
    found = co_await runtime::spawn_blocking(std::move(lookup));
  } catch (const std::exception& e) {
    logger()->warn("Window discovery task panicked: {}", e.what());
    co_return;
  }
  if (!found) {
    logger()->warn("Could not discover Electron window: {}", found.error().display());
    co_return;
  }
  logger()->info("Discovered Electron window_id={}", *found);
  std::lock_guard lock(state->mutex);
  auto registry = instance::InstanceRegistry::default_registry();
  for (auto& [id, sandbox] : state->state.sandboxes) {
    if (sandbox.window_id) continue;
    sandbox.window_id = *found;
    (void)registry.update_window_id(id, *found);
  }
}

}  // namespace

std::vector<std::string> cleanup_dead_sandboxes(DaemonState& state) {
  std::vector<std::string> removed;
  for (auto it = state.sandboxes.begin(); it != state.sandboxes.end();) {
    const auto& sandbox = it->second;
    if (!sandbox.pty_pid || process::ProcessManager::is_session_alive(*sandbox.pty_pid)) {
      ++it;
      continue;
    }
    logger()->info("Cleaning up dead sandbox {} (pty_pid={})", sandbox.id, *sandbox.pty_pid);
    (void)instance::InstanceRegistry::default_registry().update_status(
        sandbox.id, instance::InstanceStatus::stopped());
    removed.push_back(it->first);
    it = state.sandboxes.erase(it);
  }
  return removed;
}

void start_background_tasks(const asio::any_io_executor& ex, SharedState state) {
  asio::co_spawn(ex, sweep_task(state), asio::detached);
  asio::co_spawn(ex, window_discovery_task(state), asio::detached);
}

void register_sandbox_routes(server::Router& router, SharedState state) {
  auto bind = [state](Awaitable (*fn)(SharedState, Request&)) {
    return [state, fn](Request& req) { return fn(state, req); };
  };
  router.add("POST", "/box/create", bind(create_sandbox_handler));
  router.add("POST", "/box/{id}/close", bind(close_sandbox_handler));
  router.add("GET", "/box/{id}/screenshot", bind(screenshot_handler));
  router.add("GET", "/box/{id}/screenshot/region", bind(screenshot_region_handler));
  router.add("POST", "/box/{id}/input/click", bind(click_handler));
  router.add("POST", "/box/{id}/input/type", bind(type_handler));
  router.add("POST", "/box/{id}/input/key", bind(key_handler));
  router.add("POST", "/box/{id}/input/scroll", bind(scroll_handler));
  router.add_websocket("/box/{id}/pty/ws/{pid}", bind(pty_ws_upgrade_handler));
  router.add("POST", "/box/{id}/pty/write", bind(pty_write_handler));
  router.add("POST", "/box/{id}/pty/wait", bind(pty_wait_handler));
  router.add("GET", "/box/{id}/pty/cast", bind(pty_cast_handler));
  router.add("GET", "/box/{id}/processes", bind(processes_handler));
  router.add("POST", "/box/{id}/app/spawn", bind(spawn_app_handler));
  router.add("POST", "/box/{id}/window", bind(set_window_id_handler));
  router.add("GET", "/box/{id}/windows", bind(windows_handler));
  router.add("GET", "/box/{id}/ui/inspect/{window_id}", bind(ui_inspect_handler));
  router.add("GET", "/box/{id}/ui/inspect", bind(ui_inspect_by_id_handler));
  router.add("POST", "/box/{id}/ui/find", bind(ui_find_handler));
  router.add("GET", "/box/{id}/ui/value", bind(ui_value_handler));
  router.add_websocket("/screenshot/ws", bind(screenshot_ws_handler));
}

}  // namespace corvel_core::daemon
