#pragma once
// Acting on one element through its own AT-SPI interfaces, never through the pointer or
// the keyboard: its actions (Action.DoAction), its text (EditableText), its value
// (Value) and the keyboard focus (Component.GrabFocus).

#include <string>
#include <string_view>
#include <vector>

#include "accessibility/atspi/tree_reader.hpp"
#include "accessibility/ui_inspector.hpp"

namespace corvel_core::accessibility::atspi {

/// The names of ref's own actions, in order; empty when it has none or the request failed.
std::vector<std::string> action_names(Request& req, const Ref& ref);

/// Performs action on ref, the element that id (as the client wrote it) addresses.
/// BadRequest for what the element cannot do, with what it can where that helps.
error::Result<void> perform(Request& req, const Ref& ref, std::string_view id,
                            const UiAction& action);

}  // namespace corvel_core::accessibility::atspi
