#pragma once
// The X11 input backend: XTest fake input over XCB.

#include <memory>
#include <string>

#include "input/input_simulator.hpp"

namespace corvel_core::input::x11 {

/// A backend for display_name. It connects on first use and again after the server
/// went away; every reply is awaited for a bounded time.
std::shared_ptr<InputBackend> make_xtest_backend(std::string display_name);

}  // namespace corvel_core::input::x11
