#pragma once
// The daemon's shared state: the table of live sandboxes behind one lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "error/app_error.hpp"
#include "instance/kind.hpp"

namespace corvel_core::daemon {

/// The in-memory record of one live sandbox.
struct ManagedSandbox {
  std::string id;
  instance::InstanceKind kind;
  instance::InstanceStatus status = instance::InstanceStatus::running();
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pty_pid;    ///< tracked id of the terminal session (CLI)
  std::optional<std::uint32_t> window_id;  ///< window used for screenshots, input, UI

  friend bool operator==(const ManagedSandbox&, const ManagedSandbox&) = default;
};

/// {"id","kind","status","port","pty_pid","window_id"}; absent optionals are null.
boost::json::value to_json(const ManagedSandbox& s);
boost::system::result<ManagedSandbox, std::string> managed_sandbox_from_json(
    const boost::json::value& v);

class RendererConnection;  // daemon/renderer_channel.cpp
class PendingCapture;      // daemon/renderer_channel.cpp

/// Everything the handlers and background tasks share. Guarded by StateCell::mutex.
struct DaemonState {
  explicit DaemonState(std::uint16_t port)
      : start_time(std::chrono::steady_clock::now()), port(port) {}

  std::unordered_map<std::string, ManagedSandbox> sandboxes;
  /// The newest renderer connection on /screenshot/ws, which capture requests go to.
  std::shared_ptr<RendererConnection> renderer_sink;
  /// Generation of the connection in renderer_sink; every connection takes the next one.
  std::uint64_t renderer_generation = 0;
  /// Capture requests sent to a renderer and not yet answered, by request id.
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingCapture>> pending_screenshots;
  /// The last request id handed out; the first request is 1.
  std::uint64_t next_request_id = 0;
  std::chrono::steady_clock::time_point start_time;
  std::uint16_t port;
};

/// The state and its lock. Critical sections never wait on I/O other than the short
/// instance-file rewrites, and never span a co_await.
struct StateCell {
  explicit StateCell(std::uint16_t port) : state(port) {}
  std::mutex mutex;
  DaemonState state;
};

using SharedState = std::shared_ptr<StateCell>;

/// Whether the table holds id (takes the lock briefly).
bool sandbox_exists(const SharedState& state, std::string_view id);

/// The Instance error "Sandbox '{id}' not found".
error::AppError sandbox_not_found(std::string_view id);

}  // namespace corvel_core::daemon
