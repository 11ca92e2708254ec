#include "daemon/state.hpp"

namespace corvel_core::daemon {

error::Result<SandboxTarget> DaemonState::target(std::string_view id) const {
  auto record = sandboxes.get(id);
  if (!record) return sandbox_not_found(id);
  return SandboxTarget{record->window_id, record->desktop ? record->desktop : desktop};
}

}  // namespace corvel_core::daemon
