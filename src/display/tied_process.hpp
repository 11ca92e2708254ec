#pragma once
// Helper processes of a private display (X server, buses, window manager): each in a
// session of its own, so stopping it stops what it started, and tied to the daemon, so
// the kernel sends it SIGTERM when the daemon ends, however it ends.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "process/child.hpp"

namespace corvel_core::display {

/// What to start.
struct TiedCommand {
  std::vector<std::string> argv;  ///< argv[0]: an absolute path
  std::vector<std::string> env;   ///< the whole environment, "KEY=value"
  std::string log_path;           ///< standard output and error go here
  std::optional<int> pass_as_3;   ///< a descriptor the child gets as descriptor 3
};

/// Starts command; fails when it cannot be executed at all.
error::Result<std::shared_ptr<process::Child>> spawn_tied(const TiedCommand& command);

/// Stops the process groups: SIGTERM to all, SIGKILL to what is left after grace, then
/// waits (bounded by grace again) until they are empty. True when nothing is left.
bool stop_groups(const std::vector<pid_t>& groups, std::chrono::milliseconds grace);

/// Whether anything of pid's process group still runs (zombies aside).
bool group_alive(pid_t pgid);

/// The start time of pid in clock ticks since boot (/proc/<pid>/stat), which tells a
/// process apart from a later one with the same pid.
std::optional<unsigned long long> start_time_of(pid_t pid);

}  // namespace corvel_core::display
