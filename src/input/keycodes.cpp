#include "input/keycodes.hpp"

#include <X11/Xlib.h>

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"

namespace corvel_core::input::keycodes {

namespace {

struct Named {
  std::string_view name;
  KeyCode code;
};

// Letters and digits; each is also accepted after the prefix "key_".
constexpr std::array<Named, 36> kLettersAndDigits = {{
    {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},
    {"c", 8},  {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16},
    {"t", 17}, {"o", 31}, {"u", 32}, {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40},
    {"n", 45}, {"m", 46}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23},
    {"9", 25}, {"7", 26}, {"8", 28}, {"0", 29},
}};

constexpr std::array<Named, 72> kOtherKeys = {{
    {"=", 24},           {"equal", 24},
    {"-", 27},           {"minus", 27},
    {"]", 30},           {"right_bracket", 30},
    {"[", 33},           {"left_bracket", 33},
    {"return", 36},      {"enter", 36},
    {"'", 39},           {"quote", 39},
    {";", 41},           {"semicolon", 41},
    {"\\", 42},          {"backslash", 42},
    {",", 43},           {"comma", 43},
    {"/", 44},           {"slash", 44},
    {".", 47},           {"period", 47},
    {"tab", 48},         {"space", 49},
    {"`", 50},           {"backtick", 50},
    {"delete", 51},      {"backspace", 51},
    {"escape", 53},      {"esc", 53},
    {"command", 55},     {"cmd", 55},
    {"shift", 56},       {"caps_lock", 57},
    {"option", 58},      {"alt", 58},
    {"control", 59},     {"ctrl", 59},
    {"right_shift", 60}, {"right_option", 61},
    {"right_alt", 61},   {"right_control", 62},
    {"right_ctrl", 62},  {"function", 63},
    {"fn", 63},          {"volume_up", 72},
    {"volume_down", 73}, {"mute", 74},
    {"f5", 96},          {"f6", 97},
    {"f7", 98},          {"f3", 99},
    {"f8", 100},         {"f9", 101},
    {"f11", 103},        {"f10", 109},
    {"f12", 111},        {"home", 115},
    {"page_up", 116},    {"f4", 118},
    {"end", 119},        {"f2", 120},
    {"page_down", 121},  {"f1", 122},
    {"left", 123},       {"left_arrow", 123},
    {"right", 124},      {"right_arrow", 124},
    {"down", 125},       {"down_arrow", 125},
    {"up", 126},         {"up_arrow", 126},
}};

struct Modifier {
  std::string_view name;
  ModifierFlag flag;
};

constexpr std::array<Modifier, 7> kModifiers = {{
    {"cmd", kFlagCommand},
    {"command", kFlagCommand},
    {"shift", kFlagShift},
    {"alt", kFlagOption},
    {"option", kFlagOption},
    {"ctrl", kFlagControl},
    {"control", kFlagControl},
}};

// A table sized larger than its initialiser would hold empty names that match "".
template <class Table>
constexpr bool all_named(const Table& table) {
  for (const auto& entry : table) {
    if (entry.name.empty()) return false;
  }
  return true;
}
static_assert(all_named(kLettersAndDigits) && all_named(kOtherKeys) && all_named(kModifiers));

using NameTable = std::unordered_map<std::string, KeyCode>;

const NameTable& names() {
  static const NameTable table = [] {
    NameTable t;
    for (const auto& [name, code] : kLettersAndDigits) {
      t.emplace(std::string(name), code);
      t.emplace("key_" + std::string(name), code);
    }
    for (const auto& [name, code] : kOtherKeys) t.emplace(std::string(name), code);
    return t;
  }();
  return table;
}

// Key names of the characters that have one, indexed by ASCII code.
constexpr std::array<std::string_view, 128> kCharacterNames = [] {
  std::array<std::string_view, 128> n{};
  n['\t'] = "tab";
  n['\n'] = "return";
  n['\r'] = "return";
  n[' '] = "space";
  n['\''] = "quote";
  n[','] = "comma";
  n['-'] = "minus";
  n['.'] = "period";
  n['/'] = "slash";
  n[';'] = "semicolon";
  n['='] = "equal";
  n['['] = "left_bracket";
  n['\\'] = "backslash";
  n[']'] = "right_bracket";
  n['`'] = "backtick";
  for (const auto& [name, code] : kLettersAndDigits) {
    n[static_cast<unsigned char>(name[0])] = name;
    if (name[0] >= 'a' && name[0] <= 'z') n[static_cast<unsigned char>(name[0] - 'a' + 'A')] = name;
  }
  return n;
}();

}  // namespace

std::optional<KeyCode> key_name_to_code(std::string_view name) {
  const auto& table = names();
  auto it = table.find(common::lower(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> char_to_key_name(char32_t c) {
  if (c >= kCharacterNames.size() || kCharacterNames[c].empty()) return std::nullopt;
  return kCharacterNames[c];
}

std::optional<ModifierFlag> modifier_to_flag(std::string_view name) {
  const std::string lowered = common::lower(name);
  for (const auto& [modifier, flag] : kModifiers) {
    if (modifier == lowered) return flag;
  }
  return std::nullopt;
}

std::optional<ModifierFlag> any_modifier_to_flag(std::string_view name) {
  if (auto flag = modifier_to_flag(name)) return flag;
  const std::string lowered = common::lower(name);
  if (lowered == "super" || lowered == "meta") return kFlagCommand;
  return std::nullopt;
}

KeyCode modifier_key(ModifierFlag flag) {
  switch (flag) {
    case kFlagCommand:
      return kCommand;
    case kFlagShift:
      return kShift;
    case kFlagOption:
      return kOption;
    default:
      return kControl;
  }
}

std::optional<std::uint32_t> x_keysym_from_name(std::string_view name) {
  // Names are plain ASCII words; anything else (and an embedded NUL) cannot be one.
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (char c : name) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  const std::string text(name);
  // A name outside the built-in table makes libX11 load its keysym database once,
  // unguarded: one caller at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const KeySym sym = XStringToKeysym(text.c_str());
  if (sym == NoSymbol || sym > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(sym);
}

}  // namespace corvel_core::input::keycodes
