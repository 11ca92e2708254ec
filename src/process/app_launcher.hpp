#pragma once
// Desktop application launching: executables directly, .desktop entries through
// GLib, anything else through xdg-open. Finding the launched app's window is the
// desktop's job (desktop/app_window.hpp).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "process/environment.hpp"
#include "process/process_manager.hpp"

namespace corvel_core::process {

/// Starts the application at path detached from the daemon (own session, standard
/// streams on /dev/null) and never leaves it a zombie. The pid when it is known.
/// Process errors: "App path does not exist: {path}", "Failed to launch app: {path} ({reason})".
/// env is applied over the daemon's environment for the app (and the opener).
error::Result<std::optional<pid_t>> launch_app(const std::string& path, const EnvChanges& env = {});

/// pid and all its living descendants, from /proc.
std::set<pid_t> process_family(pid_t pid);

/// The file stem of path: last component without its last extension; "" for "/".
std::string app_name(const std::string& path);

}  // namespace corvel_core::process
