#pragma once
// The X11 change feed: DAMAGE reports of a window or the root on a connection of its own.

#include <memory>
#include <string>

#include "capture/damage_feed.hpp"

namespace corvel_core::capture::x11 {

/// Opens feeds on display_name (connected with the display's cookie where the daemon
/// holds one).
DamageFeedOpener damage_feed_opener(std::string display_name);

}  // namespace corvel_core::capture::x11
