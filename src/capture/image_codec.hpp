#pragma once
// Turning captured pixels into what a client asked for: scaled down by area averaging,
// the pointer drawn in, encoded as PNG (png_encoder.hpp), JPEG or WebP.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/png_encoder.hpp"
#include "capture/screen_capture.hpp"
#include "error/app_error.hpp"

namespace corvel_core::capture {

/// The encodings a screenshot can be asked for.
enum class ImageFormat { Png, Jpeg, Webp };

/// The format named by a query value ("png", "jpeg", "webp"); none for any other.
std::optional<ImageFormat> image_format_named(std::string_view name);
/// The Content-Type of an encoded picture.
std::string_view content_type(ImageFormat format);

/// What a picture is made of, beyond the captured pixels.
struct PictureOptions {
  ImageFormat format = ImageFormat::Png;
  int quality = 80;                        ///< 1..100, for JPEG and WebP
  std::optional<std::uint32_t> max_width;  ///< scale down (never up) to fit
  std::optional<std::uint32_t> max_height;
  bool cursor = false;  ///< draw the pointer in
};

/// An encoded picture and how its pixels map to the screen.
struct Picture {
  std::vector<std::uint8_t> bytes;
  double scale = 1.0;         ///< picture pixels per screen pixel
  std::int32_t origin_x = 0;  ///< screen point of the picture's top-left
  std::int32_t origin_y = 0;
};

/// The size an image of width x height gets under the limits, keeping its aspect (at
/// least 1x1, never larger), and the scale it was given.
struct FittedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};
FittedSize fit_within(std::uint32_t width, std::uint32_t height,
                      std::optional<std::uint32_t> max_width,
                      std::optional<std::uint32_t> max_height);

/// The image resized to width x height, each output pixel the area-weighted mean of the
/// source pixels it covers (for shrinking).
RgbaImage scale_area(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

/// Blends a premultiplied ARGB cursor (as XFixes gives it) into image with its top-left
/// at (x, y) in image pixels; parts outside the image are left out.
void draw_cursor(RgbaImage& image, const CursorImage& cursor, std::int32_t x, std::int32_t y);

/// Encodes opaque RGBA pixels; failure is the Screenshot error "<failure>reason".
error::Result<std::vector<std::uint8_t>> encode_image(const RgbaImage& image, ImageFormat format,
                                                      int quality, std::string_view failure);

}  // namespace corvel_core::capture
