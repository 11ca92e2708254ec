#pragma once
// The keyboard vocabulary of the input endpoints: key names and the key codes they
// stand for, the key name that types each plain character, and the modifier names
// with their flag bits. Pure functions over compiled-in tables, safe from any thread.
//
// Key codes are the virtual key codes of a US ANSI keyboard (the values clients of
// this API already use); the X11 backend translates each one to a keysym.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel_core::input::keycodes {

/// A virtual key code; every code of the tables is below 128.
using KeyCode = std::uint16_t;
/// A modifier flag bit.
using ModifierFlag = std::uint64_t;

/// Codes the input simulator uses by name.
inline constexpr KeyCode kReturn = 36;
inline constexpr KeyCode kTab = 48;
inline constexpr KeyCode kCommand = 55;
inline constexpr KeyCode kShift = 56;
inline constexpr KeyCode kOption = 58;
inline constexpr KeyCode kControl = 59;

/// The four modifier flag bits.
inline constexpr ModifierFlag kFlagCommand = 0x100000;
inline constexpr ModifierFlag kFlagShift = 0x20000;
inline constexpr ModifierFlag kFlagOption = 0x80000;
inline constexpr ModifierFlag kFlagControl = 0x40000;

/// The key code of a key name, matched after lower-casing; nothing is trimmed.
std::optional<KeyCode> key_name_to_code(std::string_view name);

/// The key name that types c on the unshifted US layout (upper-case letters give
/// their lower-case letter's name), or none.
std::optional<std::string_view> char_to_key_name(char32_t c);

/// The flag bit of a modifier name, matched after lower-casing, or none.
std::optional<ModifierFlag> modifier_to_flag(std::string_view name);

/// modifier_to_flag, plus the names agents use for the command key: "super", "meta".
std::optional<ModifierFlag> any_modifier_to_flag(std::string_view name);

/// The modifier key pressed for a flag (kCommand for kFlagCommand, ...).
KeyCode modifier_key(ModifierFlag flag);

/// The X keysym of a name spelled exactly as X spells it ("KP_0", "Page_Down",
/// "XF86AudioMute", "U20AC"), or none. libX11's table; safe from any thread.
std::optional<std::uint32_t> x_keysym_from_name(std::string_view name);

}  // namespace corvel_core::input::keycodes
