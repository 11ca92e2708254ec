#include "desktop/app_window.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "process/app_launcher.hpp"

namespace corvel_core::desktop {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto log = corvel_core::log::get("corvel_core::process");
  return log;
}

std::optional<std::vector<capture::OwnedWindow>> owned_windows(capture::WindowBackend& backend) {
  try {
    auto windows = backend.list_owned_windows();
    if (!windows) return std::nullopt;
    return std::move(*windows);
  } catch (const std::exception& e) {
    logger()->debug("Window listing failed: {}", e.what());
    return std::nullopt;
  }
}

// Whether the window is shown; one that cannot be asked about (gone already) is not.
bool shown(capture::WindowBackend& backend, std::uint32_t id) {
  try {
    auto answer = backend.window_shown(id);
    return answer && *answer;
  } catch (const std::exception& e) {
    logger()->debug("Window state query failed: {}", e.what());
    return false;
  }
}

}  // namespace

std::optional<std::uint32_t> pick_launched_window(
    const std::vector<capture::OwnedWindow>& windows, const std::set<pid_t>& family,
    const std::optional<std::string>& fallback_title) {
  for (const auto& w : windows) {
    if (w.pid && family.contains(*w.pid)) return w.window.id;
  }
  if (!fallback_title) return std::nullopt;
  for (const auto& w : windows) {
    if (!w.window.title.empty() && w.window.title.find(*fallback_title) != std::string::npos) {
      return w.window.id;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> wait_for_app_window(capture::WindowBackend& backend,
                                                 std::optional<pid_t> pid, const std::string& name,
                                                 const WindowWait& wait) {
  // An empty name is contained in every title: it would pick an unrelated window.
  const std::optional<std::string> title =
      name.empty() ? std::nullopt : std::optional<std::string>(name);
  const auto interval = std::max(wait.interval, std::chrono::milliseconds(1));
  const auto deadline = std::chrono::steady_clock::now() + wait.timeout;
  std::optional<std::uint32_t> last_found;
  for (;;) {
    if (auto windows = owned_windows(backend)) {
      // Recomputed every round: launchers fork, and the window's owner may be new.
      auto found = pid ? pick_launched_window(*windows, process::process_family(*pid), std::nullopt)
                       : pick_launched_window(*windows, {}, title);
      // Toolkits name their window before they map it; a window handed out then cannot
      // be captured yet, so it is kept only once shown (or when the wait is over).
      if (found) {
        last_found = found;
        if (shown(backend, *found)) return found;
      }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, left));
  }
  // A window that never got shown is still the app's.
  if (last_found) return last_found;
  // The pid's family opened nothing we can see (a launcher that handed over to a
  // running instance, say): settle for the title.
  if (pid && title) {
    if (auto windows = owned_windows(backend)) {
      return pick_launched_window(*windows, process::process_family(*pid), title);
    }
  }
  return std::nullopt;
}

error::Result<AppLaunch> launch_app_with_window(const Desktop& desktop, const std::string& path,
                                                const process::EnvChanges& env) {
  auto launched = process::ProcessManager::spawn_app(path, env);
  if (!launched) return launched.error();
  auto window = wait_for_app_window(desktop.windows(), launched->pid, launched->info.name);
  logger()->info("Launched app: {} (tracked_id={}, window_id={})", path, launched->info.pid,
                 window ? fmt::format("Some({})", *window) : std::string("None"));
  return AppLaunch{std::move(launched->info), window};
}

}  // namespace corvel_core::desktop
