/*
 * Computes the smallest rectangle holding both inputs; a rectangle with zero width or height
 * counts as empty, so the other one comes back unchanged.
 */
#include "capture/damage_feed.hpp"

#include <algorithm>

namespace corvel_core::capture {

Rect unite(const Rect& a, const Rect& b) {
  if (a.width == 0 || a.height == 0) return b;
  if (b.width == 0 || b.height == 0) return a;
  const std::int64_t left = std::min(a.x, b.x);
  const std::int64_t top = std::min(a.y, b.y);
  // Right and bottom edges are summed in 64 bits because x plus width can pass the 32-bit range,
  // e.g. x 2147483000 plus width 1000 gives 2147484000.
  const std::int64_t right =
      std::max<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom =
      std::max<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

}  // namespace corvel_core::capture
