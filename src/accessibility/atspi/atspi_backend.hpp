#pragma once
// The AT-SPI2 accessibility backend of one display.

#include <memory>
#include <optional>
#include <string>

#include "accessibility/ui_inspector.hpp"

namespace corvel_core::accessibility {

/// A backend for the accessibility bus at atspi_bus, else the one the session bus at
/// session_bus names (org.a11y.Bus, never started by asking). It looks for the bus on
/// each call until it is reached; without either address every call fails with
/// kNotAvailable.
std::shared_ptr<UiBackend> make_atspi_backend(std::optional<std::string> atspi_bus,
                                              std::optional<std::string> session_bus);

}  // namespace corvel_core::accessibility
