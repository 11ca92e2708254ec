#pragma once
// Decoding the AT-SPI backend's D-Bus replies into values, and the role facts taken from
// libatspi. Each read_* answers none (or empty) when the reply failed or is not of the
// expected shape: an application's answers are never trusted to be well formed.

#include <atspi/atspi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/atspi/dbus.hpp"
#include "accessibility/atspi/item_cache.hpp"
#include "accessibility/ui_inspector.hpp"

namespace corvel_core::accessibility::atspi {

/// A u reply.
std::optional<std::uint32_t> read_u32(const Reply& r);

/// An i reply.
std::optional<std::int32_t> read_i32(const Reply& r);

/// A Properties.Get reply holding an object reference (so).
std::optional<Ref> read_ref_variant(const Reply& r);

/// An a(sss) reply of Action.GetActions: the names shown to users, in order.
std::optional<std::vector<std::string>> read_action_names(const Reply& r);

/// A b reply.
std::optional<bool> read_bool(const Reply& r);

/// The lower-case AT-SPI names of the states in mask ("enabled", "multi-line", ...).
std::vector<std::string> state_names(std::uint64_t mask);

/// An s reply.
std::optional<std::string> read_string(const Reply& r);

/// An a(so) reply: the objects, in order.
std::optional<std::vector<Ref>> read_refs(const Reply& r);

/// An au reply: the state set as a 64-bit mask.
std::optional<std::uint64_t> read_states(const Reply& r);

/// True when state s is in mask.
bool has_state(std::uint64_t mask, AtspiStateType s);

/// A GetItems answer of the application on bus; empty when the application has no cache
/// or answered in another form.
ItemCache read_item_cache(const Reply& r, const std::string& bus);

/// An as reply.
std::vector<std::string> read_strings(const Reply& r);

/// An accessible's Name and Description properties.
struct Names {
  std::string name;
  std::string description;
};
/// The names of a GetAll(org.a11y.atspi.Accessible) reply.
std::optional<Names> read_names(const Reply& r);

/// A Properties.Get reply holding a double.
std::optional<double> read_double_variant(const Reply& r);

/// A GetExtents reply: (iiii).
std::optional<Bounds> read_extents(const Reply& r);

/// AT-SPI role names by role number, from libatspi.
const std::vector<std::string>& atspi_role_names();

/// True for the roles whose value is their checked state.
bool is_toggle(std::uint32_t role);

}  // namespace corvel_core::accessibility::atspi
