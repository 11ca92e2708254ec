#include "input/input_simulator.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/common.hpp"
#include "common/text.hpp"
#include "log/log.hpp"

namespace corvel_core::input {

namespace {

using error::AppError;
using keycodes::KeyCode;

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

// The modifier keys pressed around a key, by flag.
KeyCode modifier_key(keycodes::ModifierFlag flag) {
  switch (flag) {
    case keycodes::kFlagCommand:
      return keycodes::kCommand;
    case keycodes::kFlagShift:
      return keycodes::kShift;
    case keycodes::kFlagOption:
      return keycodes::kOption;
    default:
      return keycodes::kControl;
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

error::Result<void> InputSimulator::type_text(std::string_view text, TargetWindow window) const {
  const std::vector<Character> characters = decode(text);
  // Every character is checked before the first event, so a bad one leaves nothing
  // half typed.
  for (const auto& c : characters) {
    if (untypable(c.code_point)) {
      return AppError::input(fmt::format("Cannot type character: '{}'", c.utf8));
    }
  }
  std::vector<KeyEvent> events;
  events.reserve(characters.size() * 2);
  for (const auto& c : characters) {
    const char32_t base = unshifted(c.code_point);
    const bool needs_shift = base != 0 || (c.code_point >= 'A' && c.code_point <= 'Z');
    const auto name = keycodes::char_to_key_name(base ? base : c.code_point);
    const bool trace = logger()->should_log(spdlog::level::trace);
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
  if (events.empty()) return {};
  return backend_->send_keys(events, window);
}

error::Result<void> InputSimulator::press_key(std::string_view key,
                                              const std::vector<std::string>& modifiers,
                                              TargetWindow window) const {
  const auto code = keycodes::key_name_to_code(key);
  if (!code) return AppError::input(fmt::format("Unknown key: {}", key));
  // Modifiers are real key presses, each once, in the order first named.
  std::vector<keycodes::ModifierFlag> flags;
  for (const auto& m : modifiers) {
    const auto flag = keycodes::modifier_to_flag(m);
    if (flag && std::find(flags.begin(), flags.end(), *flag) == flags.end()) {
      flags.push_back(*flag);
    }
  }
  std::vector<KeyEvent> events;
  for (auto flag : flags) events.push_back(KeyEvent::key(modifier_key(flag), true));
  events.push_back(KeyEvent::key(*code, true));
  events.push_back(KeyEvent::key(*code, false));
  for (auto it = flags.rbegin(); it != flags.rend(); ++it) {
    events.push_back(KeyEvent::key(modifier_key(*it), false));
  }
  if (auto posted = backend_->send_keys(events, window); !posted) return posted.error();
  logger()->info("[cg_event] press_key: key={}, modifiers={}, target_window={}", key,
                 debug_list(modifiers), debug_window(window));
  return {};
}

error::Result<void> InputSimulator::scroll(std::string_view direction, std::int32_t amount,
                                           double x, double y, TargetWindow window) const {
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
  auto posted = backend_->scroll(x, y, static_cast<std::int32_t>(vertical),
                                 static_cast<std::int32_t>(horizontal));
  if (!posted) return posted.error();
  logger()->debug("Scroll dir={}, amount={}, target_window={}", direction, amount,
                  debug_window(window));
  return {};
}

}  // namespace corvel_core::input
