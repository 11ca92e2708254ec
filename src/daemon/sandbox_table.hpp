#pragma once
// The table of live sandboxes. It owns its lock: callers get copies, and every change
// (and the instance-file write that goes with it, where there is one) happens in one
// step under that lock. Nothing here waits on anything but the short instance-file
// rewrites.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "error/app_error.hpp"
#include "instance/kind.hpp"

namespace corvel_core::desktop {
class Desktop;
}
namespace corvel_core::display {
class PrivateDisplay;
}

namespace corvel_core::daemon {

/// The in-memory record of one live sandbox.
struct ManagedSandbox {
  std::string id;
  instance::InstanceKind kind;
  instance::InstanceStatus status = instance::InstanceStatus::running();
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pty_pid;    ///< tracked id of the terminal session (CLI)
  std::optional<std::uint32_t> window_id;  ///< window used for screenshots, input, UI
  /// The sandbox's private display and the desktop the daemon drives it through; both
  /// null on the daemon's shared display.
  std::shared_ptr<display::PrivateDisplay> display;
  std::shared_ptr<const desktop::Desktop> desktop;

  friend bool operator==(const ManagedSandbox&, const ManagedSandbox&) = default;
};

/// {"id","kind","status","port","pty_pid","window_id"}; absent optionals are null; a
/// sandbox on a private display adds "display": ":N".
boost::json::value to_json(const ManagedSandbox& s);
boost::system::result<ManagedSandbox, std::string> managed_sandbox_from_json(
    const boost::json::value& v);

/// The Instance error "Sandbox '{id}' not found".
error::AppError sandbox_not_found(std::string_view id);

/// Whether a window change is also written to the sandbox's instance file.
enum class InstanceFile { Keep, Update };

class SandboxTable {
 public:
  /// Adds the record (replacing one with the same id).
  void insert(ManagedSandbox record);
  /// Takes id's record out of the table.
  std::optional<ManagedSandbox> remove(std::string_view id);
  /// A copy of id's record.
  std::optional<ManagedSandbox> get(std::string_view id) const;
  bool contains(std::string_view id) const;
  /// Copies of every record, sorted by id.
  std::vector<ManagedSandbox> list() const;
  std::size_t size() const;

  /// id's window; sandbox_not_found when there is no such sandbox.
  error::Result<std::optional<std::uint32_t>> window_of(std::string_view id) const;
  /// Gives id the window, and with InstanceFile::Update writes it to its instance file
  /// too (a missing or unreadable file is left alone); false when there is no such
  /// sandbox.
  bool set_window(std::string_view id, std::uint32_t window, InstanceFile file);
  /// Gives the window to every sandbox on the shared display that has none, in memory
  /// and instance file.
  void fill_missing_windows(std::uint32_t window);
  /// Removes every CLI sandbox whose terminal session is_dead says has gone, marks its
  /// instance file Stopped, and returns the records in removal order.
  std::vector<ManagedSandbox> remove_dead(
      const std::function<bool(std::uint32_t pty_pid)>& is_dead);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ManagedSandbox> records_;
};

}  // namespace corvel_core::daemon
