#pragma once
// A private display for one sandbox: an X server of its own (Xvfb), a D-Bus session
// bus, the accessibility bus with its registry and, when one is configured, a window
// manager. The sandbox's processes get its variables; the daemon drives it through a
// desktop of its own. Stopping it stops everything started on it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "platform/platform.hpp"
#include "process/child.hpp"
#include "process/environment.hpp"

namespace corvel_core::display {

/// The screen of a private display, in pixels.
struct ScreenSize {
  std::uint32_t width = 1280;
  std::uint32_t height = 800;
};
inline constexpr std::uint32_t kMinScreenSide = 64;
inline constexpr std::uint32_t kMaxScreenSide = 8192;

/// How private displays are made, read from the daemon's environment.
struct Settings {
  bool glx = false;                         ///< CORVEL_PRIVATE_GLX=1
  std::vector<std::string> window_manager;  ///< CORVEL_WINDOW_MANAGER, split at blanks
  std::size_t max_displays = 16;            ///< CORVEL_MAX_DISPLAYS
  static Settings from_environment();
};

class PrivateDisplay {
 public:
  /// Starts the display and waits until its X server and buses answer. Blocks up to
  /// a few seconds: call it off the async workers. Process error "Private display
  /// unavailable: ..." when a part is missing or does not come up; nothing is left
  /// running then.
  static error::Result<std::shared_ptr<PrivateDisplay>> start(ScreenSize size,
                                                              const Settings& settings);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  /// The X display name, ":N".
  const std::string& name() const { return name_; }
  /// Where the display and its buses are, for the daemon's own desktop of it.
  const platform::DisplayAddress& address() const { return address_; }
  /// What the sandbox's processes get over the daemon's environment.
  const process::EnvChanges& environment() const { return environment_; }
  /// What has died of the X server and the buses ("" while all run).
  std::string gone_part() const;
  /// Adds a process started on the display (an app): it is stopped with the display.
  void adopt(pid_t pid);
  /// Pids of the display's own processes and of adopted ones, in start order.
  std::vector<pid_t> pids() const;
  /// Stops the adopted processes, the window manager, the buses and the X server
  /// (SIGTERM, SIGKILL after 2 s), and removes its files. Idempotent; blocks.
  void stop();

 private:
  PrivateDisplay() = default;
  error::Result<void> start_parts(ScreenSize size, const Settings& settings);
  /// Writes what a killed daemon would leave behind to the record (mutex_ held).
  void write_record() const;

  std::string name_;
  platform::DisplayAddress address_;
  process::EnvChanges environment_;
  std::filesystem::path dir_;
  std::filesystem::path record_;
  std::shared_ptr<process::Child> x_server_;
  std::shared_ptr<process::Child> session_bus_;
  std::shared_ptr<process::Child> bus_launcher_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<process::Child>> own_;  ///< start order
  std::vector<pid_t> adopted_;
  bool stopped_ = false;
};

/// Stops what displays of an earlier daemon left running (one that was killed): the
/// process groups its records name, when they are still the same processes.
void stop_leftovers();

/// Stops every display still running (the daemon is ending).
void stop_all();

}  // namespace corvel_core::display
