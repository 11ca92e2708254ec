#pragma once
// The platform's backends, made in one place for one display: on Linux the X11 window
// backend, the XTest input backend and the AT-SPI2 accessibility backend; where a display
// or bus is not named, the "unavailable" backends, which answer every call with the
// specified error. Backends take their addresses from here, never from the environment.

#include <memory>
#include <optional>
#include <string>

#include "desktop/desktop.hpp"

namespace corvel_core::platform {

/// Where a display and its buses are.
struct DisplayAddress {
  std::optional<std::string> display;            ///< X display name, as in DISPLAY
  std::optional<std::string> session_bus;        ///< as in DBUS_SESSION_BUS_ADDRESS
  std::optional<std::string> accessibility_bus;  ///< as in AT_SPI_BUS_ADDRESS

  /// The daemon's own environment; unset or empty variables name nothing.
  static DisplayAddress from_environment();
};

/// The desktop of address. Nothing connects yet: each backend connects on first use
/// (start_capture connects the window backend at once).
std::shared_ptr<desktop::Desktop> open_desktop(const DisplayAddress& address);

/// Connects the desktop's window backend, so it keeps window images from now on. Blocks
/// up to the X reply timeout: call it off the async workers.
void start_capture(const desktop::Desktop& desktop);

/// A window backend whose every call fails with "Failed to get shareable content: <reason>".
std::shared_ptr<capture::WindowBackend> unavailable_windows(std::string reason);
/// An input backend whose every call fails with "Failed to create event source: <reason>".
std::shared_ptr<input::InputBackend> unavailable_input(std::string reason);
/// An accessibility backend whose every call fails with accessibility::kNotAvailable.
std::shared_ptr<accessibility::UiBackend> unavailable_accessibility();

}  // namespace corvel_core::platform
