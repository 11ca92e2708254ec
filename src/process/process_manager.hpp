#pragma once
// Commands under pseudo-terminals: one session per command with its own reader
// thread, scrollback store and broadcast of live output. Process-wide state: any
// caller may use ProcessManager without sharing an instance.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "error/app_error.hpp"
#include "process/broadcast.hpp"
#include "process/environment.hpp"
#include "pty_store/pty_store.hpp"

namespace corvel_core::process {

/// A launched program as the API describes it.
struct ProcessInfo {
  std::uint32_t pid = 0;                ///< tracked id
  std::optional<std::uint32_t> os_pid;  ///< operating-system pid, when known
  std::string name;
  std::optional<std::string> path;  ///< app launches only
  bool is_running = true;           ///< whether the child is still alive
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

/// {"pid","os_pid","name","path","is_running"}.
boost::json::value to_json(const ProcessInfo& info);

/// A launched application.
struct LaunchedApp {
  ProcessInfo info;          ///< pid: tracked id; os_pid: the launched process, when known
  std::optional<pid_t> pid;  ///< the launched process, when known
};

/// Capacity of each session's output broadcast, in chunks and in bytes a client may be
/// behind before it loses the oldest (it then reads them from the store).
inline constexpr std::size_t kBroadcastCapacity = 256;
inline constexpr std::size_t kBroadcastBytes = 16u << 20;

class ProcessManager {
 public:
  /// Starts command with args under a cols x rows terminal.
  /// env is applied over the daemon's environment.
  static error::Result<ProcessInfo> spawn_cli_with_size(const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        std::uint16_t cols, std::uint16_t rows,
                                                        const EnvChanges& env = {});
  /// Launches the desktop application at path (not tracked afterwards); the tracked id
  /// is taken only when the launch succeeded.
  static error::Result<LaunchedApp> spawn_app(const std::string& path, const EnvChanges& env = {});
  /// One entry per registered session.
  static error::Result<std::vector<ProcessInfo>> list_processes();
  /// True while the id is registered (until kill_process), even after the child exited.
  static bool is_session_alive(std::uint32_t id);
  /// Unregisters the session, sends SIGTERM, closes the terminal and waits a bounded
  /// time for the reader thread.
  static error::Result<void> kill_process(std::uint32_t id);
  static error::Result<void> send_input(std::uint32_t id, std::string_view bytes);
  /// Writes as much of bytes as the terminal takes right now, without waiting (nothing
  /// while another write to it is under way); returns how many bytes were written. The
  /// rest is for send_input.
  static error::Result<std::size_t> send_input_now(std::uint32_t id, std::string_view bytes);
  static error::Result<void> resize_pty(std::uint32_t id, std::uint16_t cols, std::uint16_t rows);
  /// A receiver of output sent after this call.
  static error::Result<broadcast::Receiver> subscribe_output(std::uint32_t id);
  static error::Result<std::shared_ptr<pty_store::PtyStore>> get_store(std::uint32_t id);
  /// Calls call once, from the session's reader, when its output has ended (the terminal
  /// closed; every chunk is stored and sent), or right away when it already has. The call
  /// is dropped once the returned handle is gone; it must only signal.
  static error::Result<std::shared_ptr<const void>> on_output_end(std::uint32_t id,
                                                                  std::function<void()> call);
  /// Takes the next tracked id (shared with app launches).
  static std::uint32_t next_tracked_id();
};

}  // namespace corvel_core::process
