#pragma once
// Window listing and capture on one display, through the backend the display's desktop
// was made with (platform/ makes them). Without a reachable display every operation
// answers the Screenshot error "Failed to get shareable content: ..." and window lookups
// find nothing.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace corvel_core::capture {

/// A top-level application window as the API shows it.
struct WindowEntry {
  std::uint32_t id = 0;
  std::string title;  ///< UTF-8; empty when the window has none
  friend bool operator==(const WindowEntry&, const WindowEntry&) = default;
};

/// A window with the process that owns it, for finding a launched app's window.
struct OwnedWindow {
  WindowEntry window;
  std::optional<pid_t> pid;  ///< the X client's process, else _NET_WM_PID
};

/// 8-bit RGBA pixels, rows top to bottom without gaps.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// A rectangle in screen pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The pointer's image where it is on the screen.
struct CursorImage {
  std::int32_t x = 0;  ///< screen point of the image's top-left (pointer minus hot spot)
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;  ///< premultiplied, rows top to bottom
};

/// A listed window with its owner and its place on the screen.
struct WindowDetails {
  OwnedWindow owned;
  std::optional<Rect> bounds;  ///< none when the backend cannot tell
};

/// What a platform provides. Calls may come from several threads at once.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  /// Top-level application windows, topmost first.
  virtual error::Result<std::vector<WindowEntry>> list_windows() = 0;
  /// list_windows with each window's owning process, where it can be learned.
  virtual error::Result<std::vector<OwnedWindow>> list_owned_windows() = 0;
  /// The window's own content at its own size into out (whose buffer is reused);
  /// WindowNotFound when it does not exist.
  virtual error::Result<void> capture_window(std::uint32_t id, RgbaImage& out) = 0;
  /// Size of the first screen.
  virtual error::Result<Rect> screen_bounds() = 0;
  /// Pixels of a rectangle that lies inside the first screen, into out.
  virtual error::Result<void> capture_screen_rect(const Rect& rect, RgbaImage& out) = 0;
  /// The window's rectangle in screen pixels; none when the backend cannot tell.
  virtual error::Result<std::optional<Rect>> window_bounds(std::uint32_t id) {
    (void)id;
    return std::optional<Rect>{};
  }
  /// Whether the window is shown (mapped with its ancestors, so it has an image);
  /// WindowNotFound when it does not exist. Backends that cannot tell say true.
  virtual error::Result<bool> window_shown(std::uint32_t id) {
    (void)id;
    return true;
  }
  /// The pointer's image and place; none when the backend cannot tell.
  virtual error::Result<std::optional<CursorImage>> cursor_image() {
    return std::optional<CursorImage>{};
  }
  /// The window as list_owned_windows lists it, with window_bounds; none when it is not
  /// listed. Backends answer it without listing every window where they can.
  virtual error::Result<std::optional<WindowDetails>> describe_window(std::uint32_t id);
  /// Calls on_change, from another thread, whenever the list of windows may have
  /// changed (a window mapped, unmapped, destroyed or renamed), for as long as the answer
  /// is held. Null when the backend cannot tell changes. Blocks up to the X reply
  /// timeout: call it off the async workers.
  virtual error::Result<std::shared_ptr<void>> watch_windows(std::function<void()> on_change) {
    (void)on_change;
    return std::shared_ptr<void>{};
  }
};

/// How long a capture waits for a window that exists but is not shown yet.
inline constexpr std::chrono::milliseconds kShownWait{1000};

/// Leading text of the errors of a backend that cannot reach its display.
inline constexpr std::string_view kNoContent = "Failed to get shareable content: ";

struct PictureOptions;
struct Picture;

/// Window listing and capture through one backend. Calls may come from several threads.
class ScreenCapture {
 public:
  explicit ScreenCapture(std::shared_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

  /// The backend, for what the facade does not cover (owners, places).
  WindowBackend& backend() const { return *backend_; }

  /// Top-level windows, topmost first, as (id, title).
  error::Result<std::vector<WindowEntry>> list_windows() const;
  /// Id of the first titled window whose title contains title (byte-exact).
  error::Result<std::uint32_t> find_window_by_title(std::string_view title) const;
  /// PNG of the window's full content. A window that exists but is not shown yet is
  /// waited for up to kShownWait before its "not shown" error is answered.
  error::Result<std::vector<std::uint8_t>> capture_window(std::uint32_t window_id) const;
  /// PNG of a rectangle of the first screen, cropped by the crop_rgba rules.
  error::Result<std::vector<std::uint8_t>> capture_region(std::int32_t x, std::int32_t y,
                                                          std::uint32_t width,
                                                          std::uint32_t height) const;
  /// The window's content made into a picture as options ask (format, size, pointer),
  /// with its origin at the window's place on the screen.
  error::Result<Picture> capture_window_picture(std::uint32_t window_id,
                                                const PictureOptions& options) const;
  /// capture_region made into a picture as options ask.
  error::Result<Picture> capture_region_picture(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                std::uint32_t height,
                                                const PictureOptions& options) const;

 private:
  error::Result<Picture> make_picture(RgbaImage& image, std::int32_t origin_x,
                                      std::int32_t origin_y, const PictureOptions& options,
                                      std::string_view failure) const;

  std::shared_ptr<WindowBackend> backend_;
};

/// The part of (x, y, width, height) inside an image_width x image_height image: a
/// negative origin moves to 0 without shrinking the size. Screenshot error "Crop region
/// ... is outside display bounds ..." when nothing is left.
error::Result<Rect> clamp_crop(std::uint64_t image_width, std::uint64_t image_height,
                               std::int32_t x, std::int32_t y, std::uint32_t width,
                               std::uint32_t height);

/// Encodes width x height RGBA pixels (bytes past width*height*4 ignored) as PNG.
error::Result<std::vector<std::uint8_t>> rgba_to_png(std::span<const std::uint8_t> rgba,
                                                     std::uint32_t width, std::uint32_t height);

/// PNG of the clamp_crop part of an RGBA image.
error::Result<std::vector<std::uint8_t>> crop_rgba(std::span<const std::uint8_t> rgba,
                                                   std::uint64_t image_width,
                                                   std::uint64_t image_height, std::int32_t x,
                                                   std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height);

}  // namespace corvel_core::capture
