/*
 * Resolves a sandbox id to the window and desktop its requests act on, failing when the sandbox is
 * unknown or its private display reports a gone part.
 */
#include "daemon/state.hpp"

#include <fmt/format.h>

namespace corvel_core::daemon {

error::Result<SandboxTarget> DaemonState::target(std::string_view id) const {
  auto record = sandboxes.get(id);
  if (!record) return sandbox_not_found(id);
  if (record->display) {
    if (auto gone = record->display->gone_part(); !gone.empty()) {
      return error::AppError::process(
          fmt::format("Display {} of sandbox {} is gone ({})", record->display->name(), id, gone));
    }
  }
  // A sandbox whose record holds no desktop of its own falls back to the daemon's desktop.
  return SandboxTarget{record->window_id, record->desktop ? record->desktop : desktop,
                       record->display};
}

}  // namespace corvel_core::daemon
