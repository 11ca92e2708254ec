#pragma once
// Launching a desktop application onto a desktop and finding the window it opens: owned
// by the launched process or one of its descendants (launchers fork), else by title.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/screen_capture.hpp"
#include "desktop/desktop.hpp"
#include "error/app_error.hpp"
#include "process/process_manager.hpp"

namespace corvel_core::desktop {

/// How long and how often the launched app's window is looked for.
struct WindowWait {
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds interval{50};
};

/// A launched application and the window it opened, when one was found.
struct AppLaunch {
  process::ProcessInfo info;  ///< pid: tracked id; os_pid: the launched process, when known
  std::optional<std::uint32_t> window_id;
};

/// The first window owned by one of family's processes; else, when fallback_title is
/// given, the first titled window containing it.
std::optional<std::uint32_t> pick_launched_window(const std::vector<capture::OwnedWindow>& windows,
                                                  const std::set<pid_t>& family,
                                                  const std::optional<std::string>& fallback_title);

/// Polls windows for the launched app's window: owned by pid or a descendant, else
/// (once the wait is over, or at once when pid is unknown) the first title containing
/// name. A found window is kept once it is shown; one never shown within the wait is
/// still answered. Never fails: no window is nullopt.
std::optional<std::uint32_t> wait_for_app_window(capture::WindowBackend& windows,
                                                 std::optional<pid_t> pid, const std::string& name,
                                                 const WindowWait& wait = {});

/// Launches the application at path (process::ProcessManager::spawn_app) and waits for
/// its window on desktop; env is applied over the daemon's environment for the app. Blocks
/// up to the wait: call it off the async workers.
error::Result<AppLaunch> launch_app_with_window(const Desktop& desktop, const std::string& path,
                                                const process::EnvChanges& env = {});

}  // namespace corvel_core::desktop
