#pragma once
// The pseudo-terminal layer: a master/slave pair of a given size, a command started
// on the slave side as the leader of a new session, and the master's reading and
// writing ends. Every descriptor is close-on-exec, so no child inherits another
// session's terminal, and the master is non-blocking, so a write into a terminal
// whose program does not read can give up instead of hanging.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "process/child.hpp"
#include "process/environment.hpp"

namespace corvel_core::process::pty {

using boost::system::error_code;
template <class T>
using Result = boost::system::result<T>;

/// A file descriptor with one owner; closed when the owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  /// The descriptor, or -1.
  int get() const { return fd_; }
  /// Closes the descriptor now.
  void reset();

 private:
  int fd_ = -1;
};

/// Both ends of a pseudo-terminal.
struct Pair {
  Fd master;  ///< non-blocking
  Fd slave;
};

/// Opens a pair whose terminal is rows x cols characters.
Result<Pair> open_pair(std::uint16_t rows, std::uint16_t cols);

/// What to run under the terminal.
struct Command {
  std::string program;            ///< a path, or a name looked up on PATH
  std::vector<std::string> args;  ///< arguments after the program name
  EnvChanges env;                 ///< applied over the daemon's own environment
};

/// Starts command on slave, in a new session whose controlling terminal is slave,
/// in the home directory, with the daemon's environment plus command.env (and SHELL
/// from the user database when that has none). Fails when the program cannot be
/// started at all. The child is collected by the reaper once it exits.
Result<std::shared_ptr<Child>> spawn(const Fd& slave, const Command& command);

/// A second descriptor for the same master (for example a reader of its own).
Result<Fd> clone(const Fd& master);

/// Sets the terminal size.
error_code resize(const Fd& master, std::uint16_t rows, std::uint16_t cols);

/// Reads what the terminal has, waiting until it has something; 0 once the slave side
/// is closed for good. Interruption by a signal is reported as EINTR.
Result<std::size_t> read_some(const Fd& master, std::span<char> buffer);

/// Reads what the terminal has right now without waiting; 0 when it has nothing (or
/// its slave side is closed: the next read_some tells).
Result<std::size_t> read_ready(const Fd& master, std::span<char> buffer);

/// Waits at most timeout for the terminal to have output (or to be closed); false when
/// it has none by then.
bool wait_readable(const Fd& master, std::chrono::microseconds timeout);

/// The input side of a master. Going away writes a line feed and the terminal's
/// end-of-file character, so that a program reading a line learns its input ended.
class Writer {
 public:
  explicit Writer(Fd fd) : fd_(std::move(fd)) {}
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = delete;
  ~Writer();

  /// Writes what the terminal takes now without waiting; how many bytes that was.
  Result<std::size_t> write_ready(std::string_view bytes);
  /// Writes all of bytes; fails with timed_out when the terminal takes nothing for a
  /// whole stall (its program is not reading and its buffer is full).
  error_code write_all(std::string_view bytes, std::chrono::milliseconds stall);

 private:
  Fd fd_;
};

}  // namespace corvel_core::process::pty
