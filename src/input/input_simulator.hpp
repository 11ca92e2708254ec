#pragma once
// Synthetic input: pointer moves, clicks, drags, typed text, key presses and holds with
// modifiers, scroll-wheel steps, and batches of them with pauses. The simulator checks a
// request as a whole and turns it into steps in the vocabulary of the key tables; the
// backend of the display's desktop posts them (platform/ makes them). Without a
// reachable display every operation fails with the Input error
// "Failed to create event source: <why the display could not be opened>".

#include <chrono>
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
  keycodes::KeyCode code = 0;  ///< the key, when character and keysym are 0
  char32_t character = 0;      ///< non-zero: type this character's own symbol
  bool down = true;
  std::uint32_t keysym = 0;  ///< non-zero: the key of this X keysym

  /// A key of the key tables.
  static KeyEvent key(keycodes::KeyCode code, bool down) { return {code, 0, down, 0}; }
  /// A character typed by its own symbol.
  static KeyEvent symbol(char32_t c, bool down) { return {0, c, down, 0}; }
  /// A key named by its X keysym.
  static KeyEvent x_keysym(std::uint32_t sym, bool down) { return {0, 0, down, sym}; }
  /// The same key going the other way.
  KeyEvent flipped() const {
    KeyEvent e = *this;
    e.down = !down;
    return e;
  }
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

/// "down 56", "up U+00E9": for logs and test output.
std::string to_string(const KeyEvent& event);

/// The window keyboard input is meant for (the sandbox's); none: the focused window.
using TargetWindow = std::optional<std::uint32_t>;

/// A point in root-window pixels.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

/// One step of what a backend posts.
struct InputStep {
  enum class Kind {
    Move,        ///< the pointer goes to point
    ButtonDown,  ///< button goes down where the pointer is
    ButtonUp,    ///< button comes up
    Key,         ///< key goes down or up
    Wheel,       ///< the pointer goes to point, then the wheel turns (vertical, horizontal)
    Pause,       ///< nothing happens for pause
  };
  Kind kind = Kind::Pause;
  Point point;
  MouseButton button = MouseButton::Left;
  KeyEvent key;
  std::int32_t vertical = 0;    ///< Wheel: > 0 down, < 0 up
  std::int32_t horizontal = 0;  ///< Wheel: > 0 right, < 0 left
  std::chrono::microseconds pause{0};
  /// Move: a point on the way between two points of the request, not one of them.
  bool between = false;

  static InputStep move(Point p) {
    InputStep s;
    s.kind = Kind::Move;
    s.point = p;
    return s;
  }
  static InputStep button_edge(MouseButton b, bool down) {
    InputStep s;
    s.kind = down ? Kind::ButtonDown : Kind::ButtonUp;
    s.button = b;
    return s;
  }
  static InputStep key_edge(KeyEvent e) {
    InputStep s;
    s.kind = Kind::Key;
    s.key = e;
    return s;
  }
  static InputStep wheel(Point p, std::int32_t vertical, std::int32_t horizontal) {
    InputStep s;
    s.kind = Kind::Wheel;
    s.point = p;
    s.vertical = vertical;
    s.horizontal = horizontal;
    return s;
  }
  static InputStep wait(std::chrono::microseconds d) {
    InputStep s;
    s.pause = d;
    return s;
  }
  friend bool operator==(const InputStep&, const InputStep&) = default;
};

/// "move 10 20", "down Left", "key down 56", "wheel 10 20 3 0", "pause 5000us".
std::string to_string(const InputStep& step);

/// What a sequence of steps is posted for.
struct Sequence {
  std::vector<InputStep> steps;
  /// Gets the input focus first when the steps hold keys.
  TargetWindow window;
  /// Who holds what stays pressed (a sandbox id): its keys and buttons are released
  /// when it closes or the display connection is lost.
  std::string holder;
  /// Keeps pressed what the steps leave down; otherwise it is released at the end.
  bool hold = false;
  /// Leading text of a failure that is not a step's own (Input error).
  std::string_view failure = "Failed to create mouse event: ";
};

/// The step a failed sequence stopped at, when it was one step's fault.
using FailedStep = std::optional<std::size_t>;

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

  /// Posts the steps in order after checking every point against the screen (a point
  /// off it fails the whole sequence before any event, with failed set to its step; a
  /// point of the request is named before one on the way between two).
  /// Pauses are waited out without holding the display connection. What the steps
  /// press is released at the end unless sequence.hold, and on failure in any case.
  virtual error::Result<void> perform(const Sequence& sequence, FailedStep* failed);
  /// Releases every key and button holder left pressed.
  virtual error::Result<void> release_held(std::string_view holder);
  /// Where the pointer is, in root-window pixels.
  virtual error::Result<Point> pointer();
  /// Raises window and gives it the input focus (window_not_found when it is gone).
  virtual error::Result<void> activate(std::uint32_t window);
};

/// The largest number of actions in one batch.
inline constexpr std::size_t kMaxActions = 1000;
/// The longest a batch may pause in all, and the longest a drag may take.
inline constexpr std::chrono::milliseconds kMaxPause{60000};
/// The most points a drag path may have.
inline constexpr std::size_t kMaxPathPoints = 1000;
/// The farthest apart two successive motion events of a drag are, in pixels.
inline constexpr double kMaxDragStep = 10;
/// How long a drag takes when the request does not say.
inline constexpr std::chrono::milliseconds kDefaultDragTime{200};

/// A key as a request names it ("ctrl+shift+t", "Page_Down", "a"): the modifier keys of
/// a combo, then the key itself going down.
struct KeyChord {
  std::vector<KeyEvent> modifiers;
  KeyEvent key;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

/// Parses a key text: parts joined with "+", the last one the key (the "+" key is
/// "plus"), the others modifier names (ours, "super" and "meta" for cmd). The key is one
/// of the key tables' names (any case) or an X keysym name spelled exactly. Errors: the
/// Input error "Unknown key: {text}" for an unknown key, a bad request naming "key" for a
/// bad modifier or an empty part.
error::Result<KeyChord> parse_key(std::string_view text);

/// The modifier keys of a "modifiers" field that refuses unknown names (ours, plus
/// "super" and "meta"): each once, in the order first named; a bad request naming field
/// for an unknown one.
error::Result<std::vector<KeyEvent>> parse_modifiers(const std::vector<std::string>& names,
                                                     std::string_view field);

/// One thing a client asks for: an item of a batch, or the whole of a single request.
struct Action {
  enum class Type { Move, Down, Up, KeyDown, KeyUp, Key, Type, Scroll, Click, Pause, Drag };
  Type type = Type::Pause;
  Point point;                             ///< Move, Scroll, Click; Down, Up with at_point
  bool at_point = false;                   ///< Down, Up: move to point first
  MouseButton button = MouseButton::Left;  ///< Down, Up, Click, Drag
  std::string key;                         ///< Key, KeyDown, KeyUp
  std::vector<std::string> modifiers;      ///< Key, KeyDown, KeyUp, Click, Scroll, Drag
  /// Key only: names with no modifier are skipped, as the key endpoint always did.
  bool lenient_modifiers = false;
  std::string text;                       ///< Type; Scroll: the direction
  std::int32_t amount = 0;                ///< Scroll
  std::int64_t count = 1;                 ///< Click: 1 to 3
  std::chrono::milliseconds duration{0};  ///< Pause, Drag
  std::vector<Point> path;                ///< Drag
};

/// Whose actions they are and where keys go.
struct Performer {
  TargetWindow window;
  std::string holder;  ///< the sandbox id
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

  /// Checks one action, then posts it. A KeyDown or Down keeps its key or button held
  /// for who.holder; everything else releases what it pressed.
  error::Result<void> perform(const Action& action, const Performer& who) const;
  /// Checks every action of a batch, then posts them in order; errors name the item
  /// ("actions[3]: ...", bad requests for invalid items). What the batch leaves
  /// pressed, or pressed before it failed, is released.
  error::Result<void> perform_batch(const std::vector<Action>& actions, const Performer& who) const;
  /// Releases what holder left pressed (keys held with KeyDown).
  error::Result<void> release_held(std::string_view holder) const;
  /// Where the pointer is.
  error::Result<Point> pointer() const;
  /// Raises window and gives it the input focus.
  error::Result<void> activate(std::uint32_t window) const;

  /// The steps of one action, checked; errors as perform's.
  static error::Result<std::vector<InputStep>> steps_of(const Action& action);

 private:
  std::shared_ptr<InputBackend> backend_;
};

}  // namespace corvel_core::input
