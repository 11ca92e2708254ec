#pragma once
// The PNG writer behind every default screenshot: screens change every frame, so it is
// built for speed first, size second.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace corvel_core::capture {

/// PNG of width x height RGBA pixels: 8-bit RGBA, every row but the first Up-filtered,
/// deflated by ISA-L at its fastest level; failure is the Screenshot error
/// "<failure>reason".
error::Result<std::vector<std::uint8_t>> encode_png_fast(std::span<const std::uint8_t> rgba,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::string_view failure);

}  // namespace corvel_core::capture
