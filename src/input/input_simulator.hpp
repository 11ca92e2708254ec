#pragma once
// Synthetic input: mouse clicks, typed text, key presses with modifiers and scroll-wheel
// steps. The simulator checks a request and turns it into events in the vocabulary of
// the key tables; the backend of the display's desktop posts them (platform/ makes
// them). Without a reachable display every operation fails with the Input error
// "Failed to create event source: <why the display could not be opened>".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "input/keycodes.hpp"

namespace corvel_core::input {

/// A mouse button of a click.
enum class MouseButton { Left, Right, Middle };

/// The button named by already lower-cased request text: "left", "right" or "middle".
std::optional<MouseButton> mouse_button_from_text(std::string_view lowered);

/// "Left", "Right" or "Middle", as logged.
std::string_view debug_name(MouseButton button);

/// One key going down or up: a key code of the key tables, or a character that no key
/// name types, posted as its own symbol.
struct KeyEvent {
  keycodes::KeyCode code = 0;  ///< the key, when character is 0
  char32_t character = 0;      ///< non-zero: type this character's own symbol
  bool down = true;

  /// A key of the key tables.
  static KeyEvent key(keycodes::KeyCode code, bool down) { return {code, 0, down}; }
  /// A character typed by its own symbol.
  static KeyEvent symbol(char32_t c, bool down) { return {0, c, down}; }
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

/// "down 56", "up U+00E9": for logs and test output.
std::string to_string(const KeyEvent& event);

/// The window keyboard input is meant for (the sandbox's); none: the focused window.
using TargetWindow = std::optional<std::uint32_t>;

/// Leading texts of the backends' Input errors.
inline constexpr std::string_view kNoEventSource = "Failed to create event source: ";
inline constexpr std::string_view kNoMouseEvent = "Failed to create mouse event: ";
inline constexpr std::string_view kNoKeyEvent = "Failed to create key-down event: ";
inline constexpr std::string_view kNoScrollEvent = "Failed to create scroll event: ";

/// The largest number of wheel steps one scroll may take.
inline constexpr std::int64_t kMaxWheelSteps = 1000;

/// What a platform provides. Calls may come from several threads at once; they may
/// block on the display server, so callers run them on the blocking pool. Failures are
/// Input errors starting with kNoEventSource when the display cannot be reached, else
/// with the operation's own text (kNoMouseEvent, kNoKeyEvent, kNoScrollEvent).
class InputBackend {
 public:
  virtual ~InputBackend() = default;
  /// Moves the pointer to (x, y) in root-window pixels, then presses and releases button.
  virtual error::Result<void> click(MouseButton button, double x, double y) = 0;
  /// Moves the pointer to (x, y), then clicks the wheel once per unit: vertical > 0
  /// down, < 0 up; horizontal > 0 right, < 0 left.
  virtual error::Result<void> scroll(double x, double y, std::int32_t vertical,
                                     std::int32_t horizontal) = 0;
  /// Posts the events in order: to window, given the input focus first, while it exists
  /// and is shown; otherwise to whatever window has the focus.
  virtual error::Result<void> send_keys(const std::vector<KeyEvent>& events,
                                        TargetWindow window) = 0;
};

/// Posts synthetic input through one backend. No state of its own.
class InputSimulator {
 public:
  explicit InputSimulator(std::shared_ptr<InputBackend> backend) : backend_(std::move(backend)) {}

  /// Presses and releases button at (x, y).
  error::Result<void> click(MouseButton button, TargetWindow window, double x, double y) const;
  /// Types text character by character; checks every character before posting any.
  error::Result<void> type_text(std::string_view text, TargetWindow window) const;
  /// Presses key with the named modifiers held (names without a flag are skipped).
  error::Result<void> press_key(std::string_view key, const std::vector<std::string>& modifiers,
                                TargetWindow window) const;
  /// Scrolls amount steps in direction ("up", "down", "left", "right", any case) at (x, y).
  error::Result<void> scroll(std::string_view direction, std::int32_t amount, double x, double y,
                             TargetWindow window) const;

 private:
  std::shared_ptr<InputBackend> backend_;
};

}  // namespace corvel_core::input
