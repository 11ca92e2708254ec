// Crop and PNG helpers, and the window rules of ScreenCapture over a fake backend.

#include <spng.h>

#include <memory>

#include <gtest/gtest.h>

#include "capture/screen_capture.hpp"
#include "platform/platform.hpp"

namespace {

using namespace corvel_core;
using capture::RgbaImage;
using capture::ScreenCapture;

// An image whose every pixel says where it is: (x, y, x+y, 255), modulo 256.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  // Sizes the buffer as w * h * 4 with the first factor widened to std::size_t, so the product is
  // taken in std::size_t rather than 32-bit arithmetic; pixels are row-major, four bytes each.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Pixel (x, y) starts at byte (y * w + x) * 4. For example, (3, 2) in a 5-wide image starts
      // at byte 52.
      auto* p = &px[(std::size_t{y} * w + x) * 4];
      // The casts keep only the low byte, so a coordinate of 300 is stored as 44; tests can still
      // find a pixel's source by reading its bytes.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = 255;
    }
  }
  return px;
}

// Holds the header fields as the PNG declares them, next to the pixels spng converted to RGBA8, so
// tests check both the stored format and the content.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::uint8_t bit_depth = 0, color_type = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded decode(const std::vector<std::uint8_t>& png) {
  // The deleter frees the context on every path, including after a failed EXPECT, which does not
  // return.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  EXPECT_EQ(spng_set_png_buffer(ctx.get(), png.data(), png.size()), 0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
  std::size_t size = 0;
  // Asks for the RGBA8 output size so the buffer matches the conversion; a 2x2 image gives 16.
  EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size), 0);
  // The header values are copied before decoding, so they describe the file itself, not the RGBA8
  // output.
  Decoded d{ihdr.width, ihdr.height, ihdr.bit_depth, ihdr.color_type, {}};
  d.rgba.resize(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), d.rgba.data(), size, SPNG_FMT_RGBA8, 0), 0);
  return d;
}

TEST(RgbaToPng, EncodesEightBitRgbaAndIgnoresExtraBytes) {
  auto px = gradient(2, 2);
  // Four surplus bytes past the 2 * 2 * 4 = 16 the encoder needs; they must not reach the image.
  px.insert(px.end(), {9, 9, 9, 9});
  auto png = capture::rgba_to_png(px, 2, 2);
  ASSERT_TRUE(png) << png.error().display();
  auto d = decode(*png);
  EXPECT_EQ(d.width, 2u);
  EXPECT_EQ(d.height, 2u);
  EXPECT_EQ(d.bit_depth, 8);
  EXPECT_EQ(d.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  // Trims the surplus so the expected pixels are exactly the 16 bytes that were encoded.
  px.resize(16);
  EXPECT_EQ(d.rgba, px);
}

TEST(RgbaToPng, ShortOrOverflowingBuffersAreRefused) {
  // One byte short of the 16 that a 2x2 RGBA image needs.
  const std::vector<std::uint8_t> fifteen(15);
  auto short_buffer = capture::rgba_to_png(fifteen, 2, 2);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error(),
            error::AppError::screenshot("Failed to create image buffer from RGBA data"));
  // width * height * 4 does not fit: refused before anything is read.
  auto huge = capture::rgba_to_png(fifteen, 0xFFFFFFFF, 0xFFFFFFFF);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().payload(), "Failed to create image buffer from RGBA data");
}

// Each case keeps the caller's own values in the error text, even when they are negative or zero.
TEST(CropRgba, ClampsToTheImageAndKeepsTheCallersValuesInErrors) {
  const std::uint32_t W = 1440, H = 900;
  const auto image = gradient(W, H);
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    std::uint32_t want_w, want_h;  // 0: an error is expected
    std::uint32_t from_x, from_y;
    std::string error;
  };
  // The cases trace the clamping. (1400, 880, 100x100) becomes 40x20, that is 1440-1400 by
  // 900-880. (-10, -10) moves to (0, 0) but keeps 100x100. An x equal to the width, a zero width
  // or a y equal to the height is refused.
  const std::vector<Case> cases = {
      {0, 0, 100, 100, 100, 100, 0, 0, ""},
      {1400, 880, 100, 100, 40, 20, 1400, 880, ""},
      {-10, -10, 100, 100, 100, 100, 0, 0, ""},
      {300, 200, 7, 3, 7, 3, 300, 200, ""},
      {1440, 0, 10, 10, 0, 0, 0, 0,
       "Crop region (1440, 0, 10x10) is outside display bounds (1440x900)"},
      {2000, 0, 10, 10, 0, 0, 0, 0,
       "Crop region (2000, 0, 10x10) is outside display bounds (1440x900)"},
      {-5, 3, 0, 10, 0, 0, 0, 0, "Crop region (-5, 3, 0x10) is outside display bounds (1440x900)"},
      {0, 900, 10, 10, 0, 0, 0, 0,
       "Crop region (0, 900, 10x10) is outside display bounds (1440x900)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    auto png = capture::crop_rgba(image, W, H, c.x, c.y, c.w, c.h);
    if (!c.error.empty()) {
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error(), error::AppError::screenshot(c.error));
      continue;
    }
    ASSERT_TRUE(png) << png.error().display();
    auto d = decode(*png);
    ASSERT_EQ(d.width, c.want_w);
    ASSERT_EQ(d.height, c.want_h);
    // Corners of the crop are the source's pixels at the clamped origin.
    for (auto [x, y] : {std::pair{0u, 0u}, {c.want_w - 1, c.want_h - 1}}) {
      const auto* got = &d.rgba[(std::size_t{y} * c.want_w + x) * 4];
      const auto* want = &image[(std::size_t{c.from_y + y} * W + c.from_x + x) * 4];
      EXPECT_TRUE(std::equal(got, got + 4, want)) << "at " << x << "," << y;
    }
  }
  // 99 bytes is one short of 5 * 5 * 4 = 100, so the buffer check fails although the 1x1 region
  // lies inside.
  auto short_buffer = capture::crop_rgba(std::vector<std::uint8_t>(99), 5, 5, 0, 0, 1, 1);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().payload(), "Failed to create image buffer from RGBA data");
}

// A desktop whose windows and screen the test chooses.
class FakeBackend final : public capture::WindowBackend {
 public:
  std::vector<capture::WindowEntry> windows;
  RgbaImage screen;

  // Returns the windows the test set, in order, so the test decides which match comes first.
  error::Result<std::vector<capture::WindowEntry>> list_windows() override { return windows; }
  error::Result<std::vector<capture::OwnedWindow>> list_owned_windows() override {
    std::vector<capture::OwnedWindow> out;
    // Pairs every window with an empty second member.
    for (const auto& w : windows) out.push_back({w, std::nullopt});
    return out;
  }
  // Any known id yields the same 3x2 gradient; an unknown id gives WindowNotFound with the id in
  // the text.
  error::Result<void> capture_window(std::uint32_t id, RgbaImage& out) override {
    for (const auto& w : windows) {
      if (w.id == id) {
        out = RgbaImage{3, 2, gradient(3, 2)};
        return {};
      }
    }
    return error::AppError::window_not_found("Window ID " + std::to_string(id) + " not found");
  }
  // The screen always sits at the origin, sized like the image the test placed in screen.
  error::Result<capture::Rect> screen_bounds() override {
    return capture::Rect{0, 0, screen.width, screen.height};
  }
  // Records the requested rectangle and copies its rows out of screen. The rectangle must lie
  // inside screen, because rows are read without any check.
  error::Result<void> capture_screen_rect(const capture::Rect& r, RgbaImage& out) override {
    last_rect = r;
    out = RgbaImage{r.width, r.height, {}};
    for (std::uint32_t y = 0; y < r.height; ++y) {
      // The row starts at byte ((y + r.y) * width + r.x) * 4. For r = (60, 0) on a 64-wide screen,
      // row 0 starts at byte 240.
      const auto* row = &screen.pixels[(std::size_t{y + r.y} * screen.width + r.x) * 4];
      out.pixels.insert(out.pixels.end(), row, row + std::size_t{r.width} * 4);
    }
    return {};
  }
  capture::Rect last_rect;
};

// The fixture and ScreenCapture share one FakeBackend, so a test can change windows or screen
// after the capture object is built.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  // fake is declared first, so it already exists when capture is initialized from it.
  ScreenCapture capture{fake};
};

// Matching is case-sensitive. "Corvel" picks 12 before 13, and does not pick 11, which has
// "corvel" in lower case. An empty text skips window 10, whose title is empty, and picks 11. "main
// " fails because the title ends at "main".
TEST_F(ScreenCaptureTest, FindByTitleTakesTheFirstTitledWindowContainingTheText) {
  fake->windows = {{10, ""}, {11, "corvel lower"}, {12, "Corvel — main"}, {13, "Corvel 2"}};
  struct Case {
    std::string title;
    std::optional<std::uint32_t> want;
  };
  for (const auto& c : std::vector<Case>{{"Corvel", 12},
                                         {"", 11},
                                         {"lower", 11},
                                         {"2", 13},
                                         {"CORVEL", std::nullopt},
                                         {"main ", std::nullopt}}) {
    SCOPED_TRACE(c.title);
    auto found = capture.find_window_by_title(c.title);
    if (c.want) {
      ASSERT_TRUE(found) << found.error().display();
      EXPECT_EQ(*found, *c.want);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(),
                error::AppError::window_not_found("Window '" + c.title + "' not found"));
    }
  }
}

TEST_F(ScreenCaptureTest, CaptureRegionReadsOnlyTheClampedRectangle) {
  fake->screen = RgbaImage{64, 48, gradient(64, 48)};
  // On a 64x48 screen, y = -4 clamps to 0, the width shrinks to 64 - 60 = 4, and the height stays
  // 10.
  auto png = capture.capture_region(60, -4, 10, 10);
  ASSERT_TRUE(png) << png.error().display();
  auto d = decode(*png);
  EXPECT_EQ(d.width, 4u);
  EXPECT_EQ(d.height, 10u);
  EXPECT_EQ(fake->last_rect.x, 60);
  EXPECT_EQ(fake->last_rect.y, 0);
  // The first pixel's bytes 60 and 0 show that the PNG starts at source pixel (60, 0).
  EXPECT_EQ(d.rgba[0], 60);
  EXPECT_EQ(d.rgba[1], 0);

  // x = 64 equals the screen width, so nothing of the region is on screen.
  auto outside = capture.capture_region(64, 0, 1, 1);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().payload(),
            "Crop region (64, 0, 1x1) is outside display bounds (64x48)");
}

TEST_F(ScreenCaptureTest, CaptureWindowEncodesTheBackendsPixels) {
  fake->windows = {{7, "seven"}};
  auto png = capture.capture_window(7);
  ASSERT_TRUE(png);
  auto d = decode(*png);
  EXPECT_EQ(d.rgba, gradient(3, 2));
  auto missing = capture.capture_window(8);
  ASSERT_FALSE(missing);
  // The backend's error kind comes through unchanged instead of becoming a screenshot error.
  EXPECT_EQ(missing.error().kind(), error::AppError::Kind::WindowNotFound);
}

TEST(ScreenCaptureUnavailable, EveryOperationSaysTheDisplayCannotBeOpened) {
  // Every operation reports the reason given here behind the fixed prefix, as a screenshot error.
  ScreenCapture capture(platform::unavailable_windows("cannot open display :99"));
  const std::string text = "Failed to get shareable content: cannot open display :99";
  EXPECT_EQ(capture.list_windows().error(), error::AppError::screenshot(text));
  EXPECT_EQ(capture.find_window_by_title("x").error(), error::AppError::screenshot(text));
  EXPECT_EQ(capture.capture_window(1).error(), error::AppError::screenshot(text));
  EXPECT_EQ(capture.capture_region(0, 0, 1, 1).error(), error::AppError::screenshot(text));
}

}  // namespace
