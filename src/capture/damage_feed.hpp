#pragma once
// What changed on a window or a screen, as the display server reports it: the source of
// live views, which send only what changed and nothing while nothing does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/screen_capture.hpp"
#include "error/app_error.hpp"

namespace corvel_core::capture {

/// Changes since the last wait.
struct Changes {
  /// Changed rectangles in the watched window's (or screen's) own pixels.
  std::vector<Rect> rects;
  /// The window was moved, resized, shown again or replaced: all of it counts as changed.
  bool reset = false;
  /// The watched window is gone (or the display connection is lost).
  bool gone = false;
};

/// Follows one window, or the whole screen, of a display. Used by one thread at a time,
/// except for interrupt.
class DamageFeed {
 public:
  virtual ~DamageFeed() = default;
  /// Waits up to timeout for changes and returns everything gathered since the last call
  /// (an empty Changes when nothing changed in time). Blocks.
  virtual Changes wait(std::chrono::milliseconds timeout) = 0;
  /// Makes a wait under way return at once; callable from any thread.
  virtual void interrupt() = 0;
};

/// Opens a feed on a window, or with none on the whole first screen.
using DamageFeedOpener =
    std::function<error::Result<std::unique_ptr<DamageFeed>>(std::optional<std::uint32_t> window)>;

/// The smallest rectangle holding both (an empty one holds nothing).
Rect unite(const Rect& a, const Rect& b);

}  // namespace corvel_core::capture
