#include "input/input_simulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/common.hpp"
#include "common/text.hpp"
#include "log/log.hpp"

namespace corvel_core::input {

namespace {

using error::AppError;
using keycodes::KeyCode;
using keycodes::modifier_key;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto log = corvel_core::log::get("corvel_core::automation::cg_event");
  return log;
}

std::string debug_window(TargetWindow window) {
  return window ? fmt::format("Some({})", *window) : std::string("None");
}

// One character of a text, with its bytes for messages.
struct Character {
  char32_t code_point;
  std::string_view utf8;
};

// Texts come from JSON and are valid UTF-8; a stray invalid byte still becomes a
// character of its own (U+FFFD) rather than being skipped.
std::vector<Character> decode(std::string_view text) {
  std::vector<Character> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back({lead, text.substr(i, 1)});
      ++i;
      continue;
    }
    const common::Utf8Lead info = common::utf8_lead(lead);
    bool valid = info.len > 0 && i + info.len <= text.size();
    for (std::size_t k = 1; valid && k < info.len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      valid = k == 1 ? (b >= info.lo && b <= info.hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (!valid) {
      out.push_back({0xFFFD, text.substr(i, 1)});
      ++i;
      continue;
    }
    char32_t cp = lead & (0x7F >> info.len);
    for (std::size_t k = 1; k < info.len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back({cp, text.substr(i, info.len)});
    i += info.len;
  }
  return out;
}

// Control characters have no symbol to type; tab, line feed and carriage return are keys.
bool untypable(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The symbols a US keyboard types with Shift, and the character on the same key.
char32_t unshifted(char32_t c) {
  switch (c) {
    case '!':
      return '1';
    case '"':
      return '\'';
    case '#':
      return '3';
    case '$':
      return '4';
    case '%':
      return '5';
    case '&':
      return '7';
    case '(':
      return '9';
    case ')':
      return '0';
    case '*':
      return '8';
    case '+':
      return '=';
    case ':':
      return ';';
    case '<':
      return ',';
    case '>':
      return '.';
    case '?':
      return '/';
    case '@':
      return '2';
    case '^':
      return '6';
    case '_':
      return '-';
    case '{':
      return '[';
    case '|':
      return '\\';
    case '}':
      return ']';
    case '~':
      return '`';
    default:
      return 0;
  }
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", \"" : "\"") + items[i] + "\"";
  }
  return out + "]";
}

}  // namespace

std::optional<MouseButton> mouse_button_from_text(std::string_view lowered) {
  if (lowered == "left") return MouseButton::Left;
  if (lowered == "right") return MouseButton::Right;
  if (lowered == "middle") return MouseButton::Middle;
  return std::nullopt;
}

std::string_view debug_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "Left";
    case MouseButton::Right:
      return "Right";
    case MouseButton::Middle:
      return "Middle";
  }
  return "Left";
}

std::string to_string(const KeyEvent& event) {
  const char* edge = event.down ? "down" : "up";
  if (event.character) {
    return fmt::format("{} U+{:04X}", edge, static_cast<std::uint32_t>(event.character));
  }
  return fmt::format("{} {}", edge, event.code);
}

error::Result<void> InputSimulator::click(MouseButton button, TargetWindow window, double x,
                                          double y) const {
  if (auto posted = backend_->click(button, x, y); !posted) return posted.error();
  logger()->info("[cg_event] click at ({}, {}), button={}, target_window={}", x, y,
                 debug_name(button), debug_window(window));
  return {};
}

namespace {

// The key events that type text; every character is checked before any event is made.
error::Result<std::vector<KeyEvent>> text_events(std::string_view text, TargetWindow window) {
  const std::vector<Character> characters = decode(text);
  for (const auto& c : characters) {
    if (untypable(c.code_point)) {
      return AppError::input(fmt::format("Cannot type character: '{}'", c.utf8));
    }
  }
  std::vector<KeyEvent> events;
  events.reserve(characters.size() * 2);
  const bool trace = logger()->should_log(spdlog::level::trace);
  for (const auto& c : characters) {
    const char32_t base = unshifted(c.code_point);
    const bool needs_shift = base != 0 || (c.code_point >= 'A' && c.code_point <= 'Z');
    const auto name = keycodes::char_to_key_name(base ? base : c.code_point);
    if (!name) {
      if (trace) {
        logger()->trace("[cg_event] type_char: '{}', symbol=U+{:04X}, target_window={}", c.utf8,
                        static_cast<std::uint32_t>(c.code_point), debug_window(window));
      }
      events.push_back(KeyEvent::symbol(c.code_point, true));
      events.push_back(KeyEvent::symbol(c.code_point, false));
      continue;
    }
    const auto code = keycodes::key_name_to_code(*name);
    if (!code) return AppError::input(fmt::format("No keycode for: '{}'", *name));
    if (trace) {
      logger()->trace(
          "[cg_event] type_char: '{}', key_name={}, key_code={}, needs_shift={}, "
          "target_window={}",
          c.utf8, *name, *code, needs_shift, debug_window(window));
    }
    if (needs_shift) events.push_back(KeyEvent::key(keycodes::kShift, true));
    events.push_back(KeyEvent::key(*code, true));
    events.push_back(KeyEvent::key(*code, false));
    if (needs_shift) events.push_back(KeyEvent::key(keycodes::kShift, false));
  }
  return events;
}

// One key name: ours first (any case), then X's spelling.
std::optional<KeyEvent> key_named(std::string_view name) {
  if (auto code = keycodes::key_name_to_code(name)) return KeyEvent::key(*code, true);
  if (auto sym = keycodes::x_keysym_from_name(name)) return KeyEvent::x_keysym(*sym, true);
  return std::nullopt;
}

// Adds the modifier key of flag unless it is there already.
void add_modifier(std::vector<KeyEvent>& keys, keycodes::ModifierFlag flag) {
  const KeyEvent key = KeyEvent::key(modifier_key(flag), true);
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

// The modifier keys of an action's "modifiers" field.
error::Result<std::vector<KeyEvent>> action_modifiers(const Action& a) {
  if (!a.lenient_modifiers) return parse_modifiers(a.modifiers, "modifiers");
  std::vector<KeyEvent> keys;
  for (const auto& m : a.modifiers) {
    if (auto flag = keycodes::modifier_to_flag(m)) add_modifier(keys, *flag);
  }
  return keys;
}

// Modifiers go down in order before the steps and come up in reverse after them.
std::vector<InputStep> wrapped(const std::vector<KeyEvent>& modifiers,
                               std::vector<InputStep> inner) {
  std::vector<InputStep> out;
  out.reserve(inner.size() + 2 * modifiers.size());
  for (const auto& m : modifiers) out.push_back(InputStep::key_edge(m));
  for (auto& step : inner) out.push_back(std::move(step));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    out.push_back(InputStep::key_edge(it->flipped()));
  }
  return out;
}

// The wheel steps of a direction and amount; errors as scroll's.
error::Result<std::pair<std::int32_t, std::int32_t>> wheel_steps(std::string_view direction,
                                                                 std::int32_t amount) {
  const std::string lowered = common::lower(direction);
  const std::int64_t n = amount;
  std::int64_t vertical = 0;
  std::int64_t horizontal = 0;
  if (lowered == "up") {
    vertical = -n;
  } else if (lowered == "down") {
    vertical = n;
  } else if (lowered == "left") {
    horizontal = -n;
  } else if (lowered == "right") {
    horizontal = n;
  } else {
    return AppError::input(fmt::format("Unknown scroll direction: {}", direction));
  }
  // Each unit is one wheel click here, so an absurd amount would occupy the display
  // for minutes.
  if (std::abs(vertical) > kMaxWheelSteps || std::abs(horizontal) > kMaxWheelSteps) {
    return AppError::input(fmt::format("Scroll amount {} is too large: at most {} wheel steps",
                                       amount, kMaxWheelSteps));
  }
  return std::pair{static_cast<std::int32_t>(vertical), static_cast<std::int32_t>(horizontal)};
}

// Press at the first point, motion through every point no more than kMaxDragStep
// apart with the duration spread evenly before each motion, release at the last.
std::vector<InputStep> drag_steps(const Action& a) {
  std::vector<Point> motion;
  // Whether each motion ends on the way rather than at a point of the path.
  std::vector<bool> between;
  for (std::size_t i = 1; i < a.path.size(); ++i) {
    const Point from = a.path[i - 1];
    const Point to = a.path[i];
    const double distance = std::hypot(to.x - from.x, to.y - from.y);
    // A pixel of rounding on each end may add to a step: aim a pixel short.
    const auto parts = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::ceil(distance / (kMaxDragStep - 1))));
    for (std::int64_t k = 1; k <= parts; ++k) {
      const double t = static_cast<double>(k) / static_cast<double>(parts);
      motion.push_back(
          k == parts ? to : Point{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t});
      between.push_back(k != parts);
    }
  }
  const auto total = std::chrono::duration_cast<std::chrono::microseconds>(a.duration);
  std::vector<InputStep> steps;
  steps.reserve(2 * motion.size() + 3);
  steps.push_back(InputStep::move(a.path.front()));
  steps.push_back(InputStep::button_edge(a.button, true));
  std::chrono::microseconds spent{0};
  for (std::size_t i = 0; i < motion.size(); ++i) {
    // Cumulative shares, so rounding never adds up to more than the whole.
    const auto due =
        total * static_cast<std::int64_t>(i + 1) / static_cast<std::int64_t>(motion.size());
    if (due > spent) steps.push_back(InputStep::wait(due - spent));
    spent = due;
    steps.push_back(InputStep::move(motion[i]));
    steps.back().between = between[i];
  }
  steps.push_back(InputStep::button_edge(a.button, false));
  return steps;
}

std::string_view failure_of(Action::Type type) {
  switch (type) {
    case Action::Type::KeyDown:
    case Action::Type::KeyUp:
    case Action::Type::Key:
    case Action::Type::Type:
      return kNoKeyEvent;
    case Action::Type::Scroll:
      return kNoScrollEvent;
    default:
      return kNoMouseEvent;
  }
}

}  // namespace

error::Result<KeyChord> parse_key(std::string_view text) {
  KeyChord chord;
  // A key text without "+" is a key name; "+" alone is no name.
  const std::size_t last_plus = text.rfind('+');
  const std::string_view key =
      last_plus == std::string_view::npos ? text : text.substr(last_plus + 1);
  if (last_plus != std::string_view::npos) {
    std::string_view rest = text.substr(0, last_plus);
    for (;;) {
      const std::size_t plus = rest.find('+');
      const std::string_view part = rest.substr(0, plus);
      if (part.empty() || key.empty()) {
        return AppError::bad_request(fmt::format(
            "key: empty part in '{}' (join parts with +; the + key is written plus)", text));
      }
      const auto flag = keycodes::any_modifier_to_flag(part);
      if (!flag) {
        return AppError::bad_request(fmt::format(
            "key: unknown modifier '{}' in '{}' (cmd, super, meta, ctrl, alt, option, shift)", part,
            text));
      }
      add_modifier(chord.modifiers, *flag);
      if (plus == std::string_view::npos) break;
      rest.remove_prefix(plus + 1);
    }
  }
  const auto found = key_named(key);
  if (!found) return AppError::input(fmt::format("Unknown key: {}", text));
  chord.key = *found;
  return chord;
}

error::Result<std::vector<KeyEvent>> parse_modifiers(const std::vector<std::string>& names,
                                                     std::string_view field) {
  std::vector<KeyEvent> keys;
  for (const auto& name : names) {
    const auto flag = keycodes::any_modifier_to_flag(name);
    if (!flag) {
      return AppError::bad_request(fmt::format(
          "{}: unknown modifier '{}' (cmd, super, meta, ctrl, alt, option, shift)", field, name));
    }
    add_modifier(keys, *flag);
  }
  return keys;
}

std::string to_string(const InputStep& step) {
  switch (step.kind) {
    case InputStep::Kind::Move:
      return fmt::format("move {} {}", step.point.x, step.point.y);
    case InputStep::Kind::ButtonDown:
      return fmt::format("down {}", debug_name(step.button));
    case InputStep::Kind::ButtonUp:
      return fmt::format("up {}", debug_name(step.button));
    case InputStep::Kind::Key:
      return "key " + to_string(step.key);
    case InputStep::Kind::Wheel:
      return fmt::format("wheel {} {} {} {}", step.point.x, step.point.y, step.vertical,
                         step.horizontal);
    case InputStep::Kind::Pause:
      return fmt::format("pause {}us", step.pause.count());
  }
  return "?";
}

error::Result<void> InputSimulator::type_text(std::string_view text, TargetWindow window) const {
  // Every character is checked before the first event, so a bad one leaves nothing
  // half typed.
  auto events = text_events(text, window);
  if (!events) return events.error();
  if (events->empty()) return {};
  return backend_->send_keys(*events, window);
}

error::Result<void> InputSimulator::press_key(std::string_view key,
                                              const std::vector<std::string>& modifiers,
                                              TargetWindow window) const {
  Action press;
  press.type = Action::Type::Key;
  press.key = key;
  press.modifiers = modifiers;
  press.lenient_modifiers = true;
  auto steps = steps_of(press);
  if (!steps) return steps.error();
  std::vector<KeyEvent> events;
  for (const auto& step : *steps) events.push_back(step.key);
  if (auto posted = backend_->send_keys(events, window); !posted) return posted.error();
  logger()->info("[cg_event] press_key: key={}, modifiers={}, target_window={}", key,
                 debug_list(modifiers), debug_window(window));
  return {};
}

error::Result<void> InputSimulator::scroll(std::string_view direction, std::int32_t amount,
                                           double x, double y, TargetWindow window) const {
  auto wheel = wheel_steps(direction, amount);
  if (!wheel) return wheel.error();
  auto posted = backend_->scroll(x, y, wheel->first, wheel->second);
  if (!posted) return posted.error();
  logger()->debug("Scroll dir={}, amount={}, target_window={}", direction, amount,
                  debug_window(window));
  return {};
}

error::Result<std::vector<InputStep>> InputSimulator::steps_of(const Action& a) {
  using Type = Action::Type;
  switch (a.type) {
    case Type::Move:
      return std::vector{InputStep::move(a.point)};
    case Type::Down:
    case Type::Up: {
      std::vector<InputStep> steps;
      if (a.at_point) steps.push_back(InputStep::move(a.point));
      steps.push_back(InputStep::button_edge(a.button, a.type == Type::Down));
      return steps;
    }
    case Type::Pause:
      if (a.duration.count() < 0 || a.duration > kMaxPause) {
        return AppError::bad_request(fmt::format("ms: {} is not a pause of 0 to {} ms",
                                                 a.duration.count(), kMaxPause.count()));
      }
      return std::vector{
          InputStep::wait(std::chrono::duration_cast<std::chrono::microseconds>(a.duration))};
    case Type::Type: {
      auto events = text_events(a.text, std::nullopt);
      if (!events) return events.error();
      std::vector<InputStep> steps;
      for (const auto& e : *events) steps.push_back(InputStep::key_edge(e));
      return steps;
    }
    case Type::Key:
    case Type::KeyDown:
    case Type::KeyUp: {
      auto chord = parse_key(a.key);
      if (!chord) return chord.error();
      auto modifiers = action_modifiers(a);
      if (!modifiers) return modifiers.error();
      // The field's modifiers first, then the combo's, each key once.
      for (const auto& m : chord->modifiers) {
        if (std::find(modifiers->begin(), modifiers->end(), m) == modifiers->end()) {
          modifiers->push_back(m);
        }
      }
      std::vector<InputStep> steps;
      if (a.type == Type::Key) {
        return wrapped(*modifiers, {InputStep::key_edge(chord->key),
                                    InputStep::key_edge(chord->key.flipped())});
      }
      if (a.type == Type::KeyDown) {
        for (const auto& m : *modifiers) steps.push_back(InputStep::key_edge(m));
        steps.push_back(InputStep::key_edge(chord->key));
      } else {
        steps.push_back(InputStep::key_edge(chord->key.flipped()));
        for (auto it = modifiers->rbegin(); it != modifiers->rend(); ++it) {
          steps.push_back(InputStep::key_edge(it->flipped()));
        }
      }
      return steps;
    }
    case Type::Scroll: {
      auto wheel = wheel_steps(a.text, a.amount);
      if (!wheel) return wheel.error();
      auto modifiers = action_modifiers(a);
      if (!modifiers) return modifiers.error();
      return wrapped(*modifiers, {InputStep::wheel(a.point, wheel->first, wheel->second)});
    }
    case Type::Click: {
      if (a.count < 1 || a.count > 3) {
        return AppError::bad_request(
            fmt::format("count: {} is not a click count of 1, 2 or 3", a.count));
      }
      auto modifiers = action_modifiers(a);
      if (!modifiers) return modifiers.error();
      // The presses follow each other at once, well inside any double-click time.
      std::vector<InputStep> clicks{InputStep::move(a.point)};
      for (std::int64_t i = 0; i < a.count; ++i) {
        clicks.push_back(InputStep::button_edge(a.button, true));
        clicks.push_back(InputStep::button_edge(a.button, false));
      }
      return wrapped(*modifiers, std::move(clicks));
    }
    case Type::Drag: {
      if (a.path.size() < 2 || a.path.size() > kMaxPathPoints) {
        return AppError::bad_request(fmt::format(
            "path: {} points; a drag takes 2 to {} [x, y] points", a.path.size(), kMaxPathPoints));
      }
      if (a.duration.count() < 0 || a.duration > kMaxPause) {
        return AppError::bad_request(
            fmt::format("duration_ms: {} is not 0 to {}", a.duration.count(), kMaxPause.count()));
      }
      auto modifiers = action_modifiers(a);
      if (!modifiers) return modifiers.error();
      return wrapped(*modifiers, drag_steps(a));
    }
  }
  return AppError::bad_request("type: unknown action");
}

error::Result<void> InputSimulator::perform(const Action& action, const Performer& who) const {
  auto steps = steps_of(action);
  if (!steps) return steps.error();
  const bool hold = action.type == Action::Type::KeyDown || action.type == Action::Type::Down;
  Sequence sequence{std::move(*steps), who.window, who.holder, hold, failure_of(action.type)};
  FailedStep failed;
  if (auto posted = backend_->perform(sequence, &failed); !posted) return posted.error();
  logger()->debug("[cg_event] performed {} steps, target_window={}", sequence.steps.size(),
                  debug_window(who.window));
  return {};
}

error::Result<void> InputSimulator::perform_batch(const std::vector<Action>& actions,
                                                  const Performer& who) const {
  auto at = [](std::size_t i, const AppError& e) {
    return AppError::bad_request(fmt::format("actions[{}]: {}", i, e.payload()));
  };
  if (actions.size() > kMaxActions) {
    return AppError::bad_request(
        fmt::format("actions: {} items; a batch has at most {}", actions.size(), kMaxActions));
  }
  Sequence sequence{{}, who.window, who.holder, false, kNoMouseEvent};
  // Which action each step came from, to name it when the backend refuses a step.
  std::vector<std::size_t> origin;
  std::chrono::milliseconds paused{0};
  for (std::size_t i = 0; i < actions.size(); ++i) {
    auto steps = steps_of(actions[i]);
    if (!steps) return at(i, steps.error());
    if (actions[i].type == Action::Type::Pause) {
      paused += actions[i].duration;
      if (paused > kMaxPause) {
        return at(i, AppError::bad_request(fmt::format(
                         "ms: the batch's pauses add up to more than {} ms", kMaxPause.count())));
      }
    }
    for (auto& step : *steps) sequence.steps.push_back(std::move(step));
    origin.resize(sequence.steps.size(), i);
  }
  FailedStep failed;
  auto posted = backend_->perform(sequence, &failed);
  if (!posted) {
    if (!failed || *failed >= origin.size()) return posted.error();
    AppError e = posted.error();
    return e.kind() == AppError::Kind::BadRequest
               ? at(origin[*failed], e)
               : AppError::input(fmt::format("actions[{}]: {}", origin[*failed], e.payload()));
  }
  logger()->info("[cg_event] performed {} actions ({} steps), target_window={}", actions.size(),
                 sequence.steps.size(), debug_window(who.window));
  return {};
}

error::Result<void> InputSimulator::release_held(std::string_view holder) const {
  return backend_->release_held(holder);
}

error::Result<Point> InputSimulator::pointer() const { return backend_->pointer(); }

error::Result<void> InputSimulator::activate(std::uint32_t window) const {
  return backend_->activate(window);
}

// A backend that predates a call refuses it as if no display could be reached.
namespace {
AppError unsupported(std::string_view what) {
  return AppError::input(fmt::format("{}this input backend cannot {}", kNoEventSource, what));
}
}  // namespace

error::Result<void> InputBackend::perform(const Sequence&, FailedStep*) {
  return unsupported("post sequences");
}

error::Result<void> InputBackend::release_held(std::string_view) { return {}; }

error::Result<Point> InputBackend::pointer() { return unsupported("read the pointer"); }

error::Result<void> InputBackend::activate(std::uint32_t) { return unsupported("raise windows"); }

}  // namespace corvel_core::input
