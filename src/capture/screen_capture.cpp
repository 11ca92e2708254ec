/*
 * Turns a WindowBackend's raw pixels into PNG bytes or Picture values. Every capture on a thread
 * reads into that thread's one scratch RgbaImage: windows through read_shown_window, which waits
 * out a window not yet shown, and screen rectangles through read_region, which first cuts the
 * request down with clamp_crop. Plain PNG goes to encode_png_fast. make_picture can also draw the
 * pointer in, scale down and choose the format. The free functions apply the same size checks and
 * crop to RGBA buffers held by the caller.
 */
#include "capture/screen_capture.hpp"

#include "capture/image_codec.hpp"

#include <limits>
#include <thread>

#include <fmt/format.h>

namespace corvel_core::capture {

using error::AppError;

// Default lookup by listing. It scans list_owned_windows for the id and asks window_bounds only
// for a match, so an unlisted id costs no bounds request and answers none rather than an error. A
// failing list or bounds call is passed on unchanged.
error::Result<std::optional<WindowDetails>> WindowBackend::describe_window(std::uint32_t id) {
  auto windows = list_owned_windows();
  if (!windows) return windows.error();
  for (auto& w : *windows) {
    if (w.window.id != id) continue;
    auto bounds = window_bounds(id);
    if (!bounds) return bounds.error();
    return std::optional(WindowDetails{std::move(w), *bounds});
  }
  return std::optional<WindowDetails>{};
}

namespace {

// W * H * 4 when it fits and the buffer holds that many bytes.
std::optional<std::size_t> image_bytes(std::size_t available, std::uint32_t width,
                                       std::uint32_t height) {
  // Counted in 64 bits so width times height cannot wrap. For example, 1920x1080 gives 2,073,600
  // pixels and 8,294,400 bytes, which must not exceed available.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Rejects pixel counts whose byte count would overflow size_t.
  if (pixels > std::numeric_limits<std::size_t>::max() / 4) return std::nullopt;
  const std::size_t bytes = static_cast<std::size_t>(pixels) * 4;
  if (bytes > available) return std::nullopt;
  return bytes;
}

// Pixels of the last capture on this thread. Captures run on the blocking pool, whose
// threads live on between calls: reusing the buffer spares a fresh multi-megabyte
// allocation (and its page faults) per screenshot.
RgbaImage& scratch_image() {
  thread_local RgbaImage image;
  return image;
}

// Screens change every frame, so speed matters more than size (png_encoder.hpp).
error::Result<std::vector<std::uint8_t>> encode_png(const std::uint8_t* rgba, std::uint32_t width,
                                                    std::uint32_t height,
                                                    std::string_view failure) {
  // Builds the span from the pointer and width*height*4 without checking. Callers pass buffers
  // already checked by image_bytes or allocated to exactly that size.
  return encode_png_fast(std::span(rgba, std::size_t{width} * height * 4), width, height, failure);
}

// How backends describe a window that exists but has no image because it is not shown.
constexpr std::string_view kNotShownText = "is not shown (unmapped or minimised)";

// Reads the window; one that exists but is not shown yet (an app between creating and
// mapping its window) is polled until it is, for up to kShownWait.
error::Result<void> read_shown_window(WindowBackend& backend, std::uint32_t id, RgbaImage& out) {
  // The deadline is fixed before the first request, so the time the captures themselves take
  // counts against kShownWait.
  const auto deadline = std::chrono::steady_clock::now() + kShownWait;
  for (;;) {
    auto read = backend.capture_window(id, out);
    // Only that answer is waited out: after any other failure (a server that does not
    // answer, say) another request would only add its own wait.
    if (read || read.error().kind() != AppError::Kind::Screenshot ||
        read.error().payload().find(kNotShownText) == std::string::npos) {
      return read;
    }
    // Asked only after a not-shown answer, to tell a window still being mapped from one that stays
    // hidden.
    auto shown = backend.window_shown(id);
    // Gone, shown after all (another failure) or unknowable: the first answer stands.
    if (!shown || *shown || std::chrono::steady_clock::now() >= deadline) return read;
    // A 20 ms pause between tries allows at most about fifty retries within the 1000 ms of
    // kShownWait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the clamp_crop part of a screen rectangle into this thread's scratch image; the
// rectangle read.
error::Result<Rect> read_region(WindowBackend& backend, std::int32_t x, std::int32_t y,
                                std::uint32_t width, std::uint32_t height) {
  auto screen = backend.screen_bounds();
  if (!screen) return screen.error();
  // Only the part that survives the crop is read from the server.
  auto rect = clamp_crop(screen->width, screen->height, x, y, width, height);
  if (!rect) return rect.error();
  RgbaImage& image = scratch_image();
  if (auto read = backend.capture_screen_rect(*rect, image); !read) return read.error();
  // The backend must report an image whose buffer holds width*height*4 bytes, because
  // capture_region hands the raw pointer straight to encode_png.
  if (!image_bytes(image.pixels.size(), image.width, image.height)) {
    return AppError::screenshot("Failed to create image buffer from RGBA data");
  }
  // The clamped rectangle is returned so a picture's origin is where reading began. For example, a
  // request at (-50, 100) gives (0, 100).
  return rect;
}

}  // namespace

error::Result<std::vector<WindowEntry>> ScreenCapture::list_windows() const {
  return backend_->list_windows();
}

// Searches in list_windows' topmost-first order, so among several matches the topmost wins. A
// backend failure is passed on.
error::Result<std::uint32_t> ScreenCapture::find_window_by_title(std::string_view title) const {
  auto windows = list_windows();
  if (!windows) return windows.error();
  for (const auto& w : *windows) {
    // Untitled windows are skipped. An empty title is found in every string, so it picks the
    // topmost titled window.
    if (!w.title.empty() && w.title.find(title) != std::string::npos) return w.id;
  }
  return AppError::window_not_found(fmt::format("Window '{}' not found", title));
}

error::Result<std::vector<std::uint8_t>> ScreenCapture::capture_window(
    std::uint32_t window_id) const {
  // Reads into this thread's scratch image, whose size rgba_to_png then checks before encoding.
  RgbaImage& image = scratch_image();
  if (auto read = read_shown_window(*backend_, window_id, image); !read) return read.error();
  return rgba_to_png(image.pixels, image.width, image.height);
}

error::Result<std::vector<std::uint8_t>> ScreenCapture::capture_region(std::int32_t x,
                                                                       std::int32_t y,
                                                                       std::uint32_t width,
                                                                       std::uint32_t height) const {
  auto rect = read_region(*backend_, x, y, width, height);
  if (!rect) return rect.error();
  const RgbaImage& image = scratch_image();
  // There is no size check here because read_region has already refused a short buffer.
  return encode_png(image.pixels.data(), image.width, image.height,
                    "Failed to encode cropped PNG: ");
}

error::Result<Picture> ScreenCapture::capture_window_picture(std::uint32_t window_id,
                                                             const PictureOptions& options) const {
  RgbaImage& image = scratch_image();
  if (auto read = read_shown_window(*backend_, window_id, image); !read) return read.error();
  // A window_bounds error fails the capture even though the pixels were already read.
  auto bounds = backend_->window_bounds(window_id);
  if (!bounds) return bounds.error();
  // None means the backend cannot place the window, and the origin falls back to (0, 0).
  const Rect place = bounds->value_or(Rect{});
  return make_picture(image, place.x, place.y, options, "Failed to encode image: ");
}

error::Result<Picture> ScreenCapture::capture_region_picture(std::int32_t x, std::int32_t y,
                                                             std::uint32_t width,
                                                             std::uint32_t height,
                                                             const PictureOptions& options) const {
  auto rect = read_region(*backend_, x, y, width, height);
  if (!rect) return rect.error();
  // The origin is the clamped rectangle's corner, not the requested x and y.
  return make_picture(scratch_image(), rect->x, rect->y, options,
                      "Failed to encode cropped image: ");
}

error::Result<Picture> ScreenCapture::make_picture(RgbaImage& image, std::int32_t origin_x,
                                                   std::int32_t origin_y,
                                                   const PictureOptions& options,
                                                   std::string_view failure) const {
  if (options.cursor) {
    // The pointer is blended into the scratch image itself. A cursor at (500, 300) over a window
    // at (400, 200) lands at (100, 100) in image pixels.
    auto cursor = backend_->cursor_image();
    // A cursor query error fails the whole picture. A backend that cannot tell answers none, and
    // the picture is made without the pointer.
    if (!cursor) return cursor.error();
    // Drawn before scaling, so it shrinks with the picture.
    if (*cursor) draw_cursor(image, **cursor, (*cursor)->x - origin_x, (*cursor)->y - origin_y);
  }
  // The fitted scale goes into the Picture so callers can map picture pixels back to screen
  // pixels.
  const FittedSize fitted =
      fit_within(image.width, image.height, options.max_width, options.max_height);
  Picture picture;
  picture.scale = fitted.scale;
  picture.origin_x = origin_x;
  picture.origin_y = origin_y;
  // When nothing shrinks, the image is encoded directly and the copy scale_area would make is
  // skipped.
  auto encoded = fitted.width == image.width && fitted.height == image.height
                     ? encode_image(image, options.format, options.quality, failure)
                     : encode_image(scale_area(image, fitted.width, fitted.height), options.format,
                                    options.quality, failure);
  if (!encoded) return encoded.error();
  picture.bytes = std::move(*encoded);
  return picture;
}

// On a 1920x1080 screen, (-50, 100, 200x2000) starts at (0, 100) with width min(200, 1920) = 200
// and height min(2000, 980) = 980. The negative x is not taken off the width.
error::Result<Rect> clamp_crop(std::uint64_t image_width, std::uint64_t image_height,
                               std::int32_t x, std::int32_t y, std::uint32_t width,
                               std::uint32_t height) {
  const auto W = static_cast<std::uint32_t>(image_width);
  const auto H = static_cast<std::uint32_t>(image_height);
  const auto x0 = static_cast<std::uint32_t>(std::max(x, 0));
  const auto y0 = static_cast<std::uint32_t>(std::max(y, 0));
  // An origin at or past the edge gives 0 rather than wrapping the unsigned subtraction. For
  // example, x = 1900 with width 100 gives 20.
  const std::uint32_t w = std::min(width, x0 >= W ? 0u : W - x0);
  const std::uint32_t h = std::min(height, y0 >= H ? 0u : H - y0);
  if (w == 0 || h == 0) {
    return AppError::screenshot(
        fmt::format("Crop region ({}, {}, {}x{}) is outside display bounds ({}x{})", x, y, width,
                    height, W, H));
  }
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), w, h};
}

error::Result<std::vector<std::uint8_t>> rgba_to_png(std::span<const std::uint8_t> rgba,
                                                     std::uint32_t width, std::uint32_t height) {
  // The buffer may be longer than width*height*4; only a shorter one is refused.
  if (!image_bytes(rgba.size(), width, height)) {
    return AppError::screenshot("Failed to create image buffer from RGBA data");
  }
  return encode_png(rgba.data(), width, height, "Failed to encode PNG: ");
}

error::Result<std::vector<std::uint8_t>> crop_rgba(std::span<const std::uint8_t> rgba,
                                                   std::uint64_t image_width,
                                                   std::uint64_t image_height, std::int32_t x,
                                                   std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height) {
  const auto W = static_cast<std::uint32_t>(image_width);
  const auto H = static_cast<std::uint32_t>(image_height);
  // The whole source is checked before cropping, so every row offset computed below lies inside
  // rgba.
  if (!image_bytes(rgba.size(), W, H)) {
    return AppError::screenshot("Failed to create image buffer from RGBA data");
  }
  auto rect = clamp_crop(image_width, image_height, x, y, width, height);
  if (!rect) return rect.error();
  const std::size_t row = std::size_t{rect->width} * 4;
  std::vector<std::uint8_t> out(row * rect->height);
  for (std::uint32_t r = 0; r < rect->height; ++r) {
    // This is the source offset of the crop's row r. For example, rect (10, 2) in a 100-wide image
    // starts row 0 at (2*100 + 10)*4 = 840.
    const std::size_t from =
        (std::size_t{static_cast<std::uint32_t>(rect->y) + r} * W + rect->x) * 4;
    std::copy_n(rgba.data() + from, row, out.data() + r * row);
  }
  return encode_png(out.data(), rect->width, rect->height, "Failed to encode cropped PNG: ");
}

}  // namespace corvel_core::capture
