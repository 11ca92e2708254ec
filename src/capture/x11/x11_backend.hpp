#pragma once
// The X11 window backend (XCB): window list, owners, window and screen pixels.

#include <memory>
#include <string>

#include "capture/screen_capture.hpp"

namespace corvel_core::capture::x11 {

/// A backend for display_name. It connects on first use and again after the server
/// went away; every reply is awaited for a bounded time.
std::shared_ptr<WindowBackend> make_x11_backend(std::string display_name);

}  // namespace corvel_core::capture::x11
