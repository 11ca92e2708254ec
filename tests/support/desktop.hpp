#pragma once
// A private headless desktop (an Xvfb X server from scripts/desktop.sh, optionally with
// its own D-Bus session and accessibility buses) and GTK fixture windows on it
// (tests/fixtures/window.py, run by Debian's /usr/bin/python3).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"

namespace corvel_test {

/// A file of the source tree, e.g. source_path("scripts/desktop.sh").
std::filesystem::path source_path(const std::string& relative);

/// True when pid no longer runs (no such process, or a zombie not yet reaped).
bool process_gone(pid_t pid);

/// Environment changes as DaemonProcess::Options::env takes them (nullopt unsets).
using EnvChanges = std::map<std::string, std::optional<std::string>>;

/// This process's environment with changes applied, as "KEY=value" strings.
std::vector<std::string> environment_with(const EnvChanges& changes);

/// What a finished command gave.
struct CommandResult {
  int exit_status = -1;  ///< -1 when it could not start or was killed by a signal
  std::string out;       ///< its standard output
};

/// Runs argv (argv[0] searched on PATH) with the environment changes applied, standard
/// input from /dev/null and standard error inherited; waits for it to end.
CommandResult run_command(const std::vector<std::string>& argv, const EnvChanges& changes = {});

class PrivateDesktop {
 public:
  /// Starts the desktop; throws std::runtime_error with the script's output on failure.
  explicit PrivateDesktop(bool with_bus = false);
  /// Stops everything the desktop started and waits until it is gone.
  ~PrivateDesktop();
  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  /// DISPLAY and, with a bus, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR.
  const std::map<std::string, std::string>& env() const { return env_; }
  /// ":N"
  std::string display() const { return env_.at("DISPLAY"); }
  bool has_bus() const { return with_bus_; }
  /// The changes to a process's environment that put it on this desktop, in the form
  /// DaemonProcess::Options::env takes (nullopt unsets): env(), and without a bus the
  /// caller's DBUS_SESSION_BUS_ADDRESS removed and NO_AT_BRIDGE=1, so that nothing
  /// reaches a session bus outside the desktop.
  std::map<std::string, std::optional<std::string>> process_env() const;
  /// The X server's pid.
  pid_t x_server_pid() const { return x_server_; }
  /// SIGKILLs the X server and waits until it is gone.
  void kill_x_server();

 private:
  TempDir dir_;
  bool with_bus_;
  std::map<std::string, std::string> env_;
  pid_t x_server_ = -1;
};

/// A fixture script run by Debian's /usr/bin/python3 on a desktop, in a process of its
/// own: standard input a pipe held here (closing it ends the fixture), standard output a
/// pipe for the caller, standard error an unlinked temporary file.
class FixtureProcess {
 public:
  /// Starts tests/fixtures/<script> with args; throws std::runtime_error when it cannot.
  FixtureProcess(const PrivateDesktop& desktop, const std::string& script,
                 const std::vector<std::string>& args);
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// The read end of the fixture's standard output, handed over once; the caller closes it.
  int take_stdout();
  /// Writes text to the fixture's standard input; false when it cannot.
  bool send(const std::string& text);
  /// Everything the fixture wrote to standard error so far.
  std::string error_output() const;
  /// Waits (20 s at most) for the first line of standard output, which must start with
  /// "ready ", and returns the rest of it; takes standard output. On failure stops the
  /// fixture and throws std::runtime_error with its standard error.
  std::string read_ready_line(const std::string& display);
  /// Closes its standard input, sends SIGTERM, waits (SIGKILL after 5 s) and reaps it.
  /// Idempotent.
  void stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

/// The leading decimal window id of a ready line; throws std::runtime_error.
std::uint32_t parse_xid(const std::string& text);

/// Options that start the daemon on desktop (its process_env()).
DaemonProcess::Options on_desktop(const PrivateDesktop& desktop);
/// Creates a CLI sandbox running /bin/sh; its id. Throws std::runtime_error.
std::string create_shell_sandbox(const DaemonProcess& daemon);
/// Makes window the sandbox's window. Throws std::runtime_error.
void set_sandbox_window(const DaemonProcess& daemon, const std::string& id, std::uint32_t window);

/// A GTK top-level window painted in one solid colour, in a process of its own.
class FixtureWindow {
 public:
  struct Options {
    std::optional<std::string> title = std::nullopt;  ///< nullopt: no title property at all
    int width = 200;
    int height = 150;
    int x = 0;
    int y = 0;
    std::string color = "ff0000";  ///< RRGGBB
    bool hidden = false;           ///< realized (and titled) but never mapped
    /// realized (and titled) at once, mapped this much later
    std::optional<std::chrono::milliseconds> map_after = std::nullopt;
  };
  /// Returns once the window is mapped and painted (or, hidden or mapped later, realized); throws
  /// std::runtime_error with the fixture's standard error when it is not within 20 s.
  FixtureWindow(const PrivateDesktop& desktop, Options options);
  FixtureWindow(const FixtureWindow&) = delete;
  FixtureWindow& operator=(const FixtureWindow&) = delete;

  std::uint32_t xid() const { return xid_; }
  pid_t pid() const { return process_->pid(); }
  /// Everything the fixture wrote to standard error so far.
  std::string error_output() const { return process_->error_output(); }
  /// Ends the fixture: closes its standard input, sends SIGTERM, waits (SIGKILL after
  /// 5 s) and reaps it. Idempotent.
  void close() { process_->stop(); }

 private:
  std::unique_ptr<FixtureProcess> process_;
  std::uint32_t xid_ = 0;
};

}  // namespace corvel_test
