/*
 * Runs the daemon's two detached background coroutines on a given executor. One sweeps the shared
 * sandbox table every 30 seconds: it removes sandboxes whose pty session is no longer alive and
 * hands their private displays to the blocking pool to stop. The other waits two seconds, looks
 * once for a window titled Corvel, and passes its id to fill_missing_windows.
 * cleanup_dead_sandboxes can also be called on its own with any table.
 */
#include "daemon/tasks.hpp"

#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/handlers.hpp"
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

// Quotes each id and joins them with commas; for example, {a, b} gives ["a", "b"], and an empty
// list gives [].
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
    // as_tuple turns a failed or cancelled wait into a returned code instead of an exception; the
    // code is ignored and the sweep runs anyway.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // If a sweep ending at 31 s ran late, the next wait still ends at 60 s; a target already in
    // the past fires at once.
    next += kSweepPeriod;
    auto removed = cleanup_dead_sandboxes(state->sandboxes);
    if (!removed.empty()) {
      logger()->info("Cleaned up {} dead sandboxes: {}", removed.size(), debug_list(removed));
    }
  }
}

asio::awaitable<void> window_discovery_task(SharedState state) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kDiscoveryDelay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The starting error only makes found assignable before the try; the try either overwrites it or
  // returns.
  error::Result<std::uint32_t> found = error::AppError::window_not_found("");
  try {
    // The desktop's shared_ptr is copied into the job, so the desktop stays alive on the pool
    // thread.
    auto lookup = [desktop = state->desktop] {
      return desktop->capture().find_window_by_title("Corvel");
    };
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
  state->sandboxes.fill_missing_windows(*found);
}

}  // namespace

std::vector<std::string> cleanup_dead_sandboxes(SandboxTable& table) {
  // The predicate is true for a pty pid whose session is not alive, so true means remove.
  auto removed = table.remove_dead(
      [](std::uint32_t pty_pid) { return !process::ProcessManager::is_session_alive(pty_pid); });
  std::vector<std::string> ids;
  for (auto& sandbox : removed) {
    ids.push_back(sandbox.id);
    // A private display goes with its sandbox; stopping it waits, so not here.
    if (sandbox.display) {
      // The lambda holds its own shared_ptr, so the display outlives the removed record until stop
      // returns.
      runtime::BlockingPool::global().submit([display = sandbox.display] { display->stop(); });
    }
  }
  return ids;
}

void start_background_tasks(const asio::any_io_executor& ex, SharedState state) {
  // Each coroutine holds a copy of state, so the shared state lives as long as they run; the sweep
  // loop never ends.
  asio::co_spawn(ex, sweep_task(state), asio::detached);
  asio::co_spawn(ex, window_discovery_task(state), asio::detached);
}

}  // namespace corvel_core::daemon
