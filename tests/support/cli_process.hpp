#pragma once
// Runs the real `corvel` client: to completion with its output captured, or under a
// pseudo-terminal held by the test, as a person at a terminal would.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop.hpp"

namespace corvel_test {

struct CliResult {
  int status = -1;  ///< exit status, -signal when killed
  std::string out;
  std::string err;
};

/// Runs corvel with args and HOME=home (plus changes), standard input from /dev/null;
/// kills it after 60 s.
CliResult run_cli(const std::filesystem::path& home, const std::vector<std::string>& args,
                  const EnvChanges& changes = {});

/// corvel under a pseudo-terminal of cols × rows; the test reads and writes its master.
class CliTerminal {
 public:
  CliTerminal(const std::filesystem::path& home, const std::vector<std::string>& args,
              int cols = 100, int rows = 30);
  ~CliTerminal();
  CliTerminal(const CliTerminal&) = delete;
  CliTerminal& operator=(const CliTerminal&) = delete;

  pid_t pid() const { return pid_; }
  /// Types bytes on the terminal.
  void type(const std::string& bytes);
  /// Reads output until everything read so far contains text.
  bool read_until(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Everything read so far.
  const std::string& output() const { return output_; }
  /// Changes the terminal's size (the kernel signals SIGWINCH to its foreground).
  void resize(int cols, int rows);
  /// The terminal's settings before the client started.
  const struct termios& initial_settings() const { return initial_; }
  /// The terminal's current settings.
  struct termios settings() const;
  /// Waits for the process to end, reading its output meanwhile; exit status, -signal
  /// when killed, nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool pump(std::chrono::milliseconds timeout);
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
  struct termios initial_ {};
};

}  // namespace corvel_test
