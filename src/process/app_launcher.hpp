#pragma once
// Desktop application launching: executables directly, .desktop entries through
// GLib, anything else through xdg-open; then the launched app's first window.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/screen_capture.hpp"
#include "error/app_error.hpp"
#include "process/process_manager.hpp"

namespace corvel_core::process {

/// How long and how often the launched app's window is looked for.
struct WindowWait {
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds interval{50};
};

/// Starts the application at path detached from the daemon (own session, standard
/// streams on /dev/null) and never leaves it a zombie. The pid when it is known.
/// Process errors: "App path does not exist: {path}", "Failed to launch app: {path} ({reason})".
error::Result<std::optional<pid_t>> launch_app(const std::string& path);

/// pid and all its living descendants, from /proc.
std::set<pid_t> process_family(pid_t pid);

/// The first window owned by one of family's processes; else, when fallback_title is
/// given, the first titled window containing it.
std::optional<std::uint32_t> pick_launched_window(const std::vector<capture::OwnedWindow>& windows,
                                                  const std::set<pid_t>& family,
                                                  const std::optional<std::string>& fallback_title);

/// Polls the capture backend for the launched app's window: owned by pid or a
/// descendant, else (once the wait is over, or at once when pid is unknown) the first
/// title containing name. Never fails: no window is nullopt.
std::optional<std::uint32_t> wait_for_app_window(std::optional<pid_t> pid, const std::string& name,
                                                 const WindowWait& wait = {});

/// The file stem of path: last component without its last extension; "" for "/".
std::string app_name(const std::string& path);

}  // namespace corvel_core::process
