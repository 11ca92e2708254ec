#pragma once
// The daemon's shared state: the sandbox table, the desktop of the daemon's own display,
// and the renderer channel's slots.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "daemon/sandbox_table.hpp"
#include "desktop/desktop.hpp"
#include "display/private_display.hpp"

namespace corvel_core::daemon {

class RendererConnection;  // daemon/renderer_channel.cpp
class PendingCapture;      // daemon/renderer_channel.cpp

/// What a sandbox's desktop requests work on: its window and the desktop of its display.
struct SandboxTarget {
  std::optional<std::uint32_t> window;
  std::shared_ptr<const desktop::Desktop> desktop;
  /// The sandbox's private display; null on the shared one.
  std::shared_ptr<display::PrivateDisplay> display;
};

/// Everything the handlers and background tasks share.
struct DaemonState {
  DaemonState(std::uint16_t port, std::shared_ptr<const desktop::Desktop> desktop)
      : desktop(std::move(desktop)), start_time(std::chrono::steady_clock::now()), port(port) {}

  /// The live sandboxes (with their own lock).
  SandboxTable sandboxes;
  /// The display the daemon was started on (DISPLAY and its buses).
  const std::shared_ptr<const desktop::Desktop> desktop;

  /// How private displays are made (the daemon's environment at start-up).
  const display::Settings display_settings = display::Settings::from_environment();

  /// id's window and the desktop of its display (its own, or the daemon's);
  /// sandbox_not_found when there is no such sandbox, a Process error when its private
  /// display has died.
  error::Result<SandboxTarget> target(std::string_view id) const;

  /// Guards the renderer fields below. Held only for short updates, never across a
  /// co_await.
  std::mutex renderer_mutex;
  /// The newest renderer connection on /screenshot/ws, which capture requests go to.
  std::shared_ptr<RendererConnection> renderer_sink;
  /// Generation of the connection in renderer_sink; every connection takes the next one.
  std::uint64_t renderer_generation = 0;
  /// Capture requests sent to a renderer and not yet answered, by request id.
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingCapture>> pending_screenshots;
  /// The last request id handed out; the first request is 1.
  std::uint64_t next_request_id = 0;

  const std::chrono::steady_clock::time_point start_time;
  const std::uint16_t port;
};

using SharedState = std::shared_ptr<DaemonState>;

}  // namespace corvel_core::daemon
