#pragma once
// One display as the daemon drives it: window listing and capture, synthetic input and
// the accessibility reader, each through its own backend and connection to that display
// and its accessibility bus. The daemon makes the one of its own environment at start-up
// (platform/open_desktop); tests make one from fakes.

#include <memory>

#include "accessibility/ui_inspector.hpp"
#include "capture/damage_feed.hpp"
#include "capture/screen_capture.hpp"
#include "input/input_simulator.hpp"

namespace corvel_core::desktop {

class Desktop {
 public:
  Desktop(std::shared_ptr<capture::WindowBackend> windows,
          std::shared_ptr<input::InputBackend> input,
          std::shared_ptr<accessibility::UiBackend> accessibility,
          capture::DamageFeedOpener changes = {})
      : windows_(windows),
        capture_(windows),
        input_(std::move(input)),
        ui_(std::move(accessibility), std::move(windows)),
        changes_(std::move(changes)) {}

  /// Window listing and capture.
  const capture::ScreenCapture& capture() const { return capture_; }
  /// The window backend itself (owners and places of windows).
  capture::WindowBackend& windows() const { return *windows_; }
  /// Synthetic pointer and keyboard input.
  const input::InputSimulator& input() const { return input_; }
  /// Accessibility trees, searches and values.
  const accessibility::UiInspector& ui() const { return ui_; }
  /// Follows what changes on a window (or with none the screen); the Screenshot error
  /// "live views are not available" where the platform cannot tell.
  error::Result<std::unique_ptr<capture::DamageFeed>> follow_changes(
      std::optional<std::uint32_t> window) const {
    if (!changes_) return error::AppError::screenshot("live views are not available");
    return changes_(window);
  }

 private:
  std::shared_ptr<capture::WindowBackend> windows_;
  capture::ScreenCapture capture_;
  input::InputSimulator input_;
  accessibility::UiInspector ui_;
  capture::DamageFeedOpener changes_;
};

}  // namespace corvel_core::desktop
