// The picture maker: fitting and area-averaged scaling, the pointer blended in, and the
// fast PNG writer's files read back by another decoder.

#include "capture/image_codec.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace corvel_core::capture;

RgbaImage image_of(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels) {
  return RgbaImage{width, height, std::move(pixels)};
}

TEST(ImageCodecTest, FitKeepsTheAspectAndNeverEnlarges) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> max_w, max_h;
    std::uint32_t want_w, want_h;
    double scale;
  };
  const Case cases[] = {
      {1280, 800, 1024, std::nullopt, 1024, 640, 0.8},
      {1280, 800, std::nullopt, 400, 640, 400, 0.5},
      {1280, 800, 2000, 2000, 1280, 800, 1.0},
      {1280, 800, 1000, 400, 640, 400, 0.5},
      {160, 120, 1000, 45, 60, 45, 0.375},
      {3, 1000, 1, std::nullopt, 1, 333, 0.333},
      {1000, 3, std::nullopt, 1, 333, 1, 0.333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const FittedSize f = fit_within(c.w, c.h, c.max_w, c.max_h);
    EXPECT_EQ(f.width, c.want_w);
    EXPECT_EQ(f.height, c.want_h);
    EXPECT_DOUBLE_EQ(f.scale, c.scale);
  }
}

TEST(ImageCodecTest, ScalingAveragesTheCoveredAreas) {
  // 2x2 blocks become their mean.
  const RgbaImage blocks =
      image_of(4, 2, {0,  0,  0,  255, 40, 80,  120, 255, 200, 0, 0, 255, 200, 0, 0, 255,
                      20, 40, 60, 255, 60, 120, 180, 255, 200, 0, 0, 255, 100, 0, 0, 255});
  const RgbaImage half = scale_area(blocks, 2, 1);
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{30, 60, 90, 255, 175, 0, 0, 255}));
  // Three pixels into two: each output pixel takes one and a half source pixels.
  const RgbaImage row = image_of(3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 240, 240, 240, 255});
  EXPECT_EQ(scale_area(row, 2, 1).pixels,
            (std::vector<std::uint8_t>{30, 30, 30, 255, 190, 190, 190, 255}));
}

TEST(ImageCodecTest, ScalingMatchesTheExactAreaMeanOfANoisyImage) {
  // Odd sizes leave row tails and tap counts that no simple ratio gives.
  const std::uint32_t w = 37, h = 23;
  std::vector<std::uint8_t> pixels(std::size_t{w} * h * 4);
  std::uint32_t seed = 12345;
  for (auto& p : pixels) p = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 23);
  const RgbaImage noisy = image_of(w, h, pixels);
  // Source pixel j covers [j, j + 1); output pixel i of n covers [i * in / n, (i + 1) * in / n).
  auto overlap = [](std::uint32_t i, std::uint32_t n, std::uint32_t in, std::uint32_t j) {
    const double lo = double(i) * in / n, hi = double(i + 1) * in / n;
    return std::max(0.0, std::min(hi, j + 1.0) - std::max(lo, double(j)));
  };
  for (auto [ow, oh] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {37, 23}, {36, 22}, {30, 20}, {17, 9}, {12, 8}, {5, 3}, {1, 1}}) {
    SCOPED_TRACE(testing::Message() << ow << "x" << oh);
    const RgbaImage scaled = scale_area(noisy, ow, oh);
    ASSERT_EQ(scaled.pixels.size(), std::size_t{ow} * oh * 4);
    double worst = 0;
    for (std::uint32_t y = 0; y < oh; ++y) {
      for (std::uint32_t x = 0; x < ow; ++x) {
        for (int c = 0; c < 4; ++c) {
          double sum = 0;
          for (std::uint32_t sy = 0; sy < h; ++sy) {
            for (std::uint32_t sx = 0; sx < w; ++sx) {
              sum += overlap(x, ow, w, sx) * overlap(y, oh, h, sy) *
                     pixels[(std::size_t{sy} * w + sx) * 4 + c];
            }
          }
          const double mean = sum / (double(w) / ow * double(h) / oh);
          const int got = scaled.pixels[(std::size_t{y} * ow + x) * 4 + c];
          worst = std::max(worst, std::abs(got - mean));
        }
      }
    }
    // Rounded, with fixed-point weights: less than one level off; the same size is copied.
    EXPECT_LT(worst, 1.0);
    if (ow == w) {
      EXPECT_EQ(scaled.pixels, pixels);
    }
  }
}

TEST(ImageCodecTest, TheCursorIsBlendedInAndClippedAtTheEdges) {
  RgbaImage img = image_of(2, 2, std::vector<std::uint8_t>(16, 100));
  for (std::size_t i = 3; i < 16; i += 4) img.pixels[i] = 255;
  // Opaque white, half-transparent grey (premultiplied), transparent, opaque black.
  const CursorImage cursor{0, 0, 2, 2, {0xffffffff, 0x80404040, 0x00000000, 0xff000000}};
  draw_cursor(img, cursor, -1, 0);
  // Only the cursor's right column lands, on the image's left column.
  EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{114, 114, 114, 255, 100, 100, 100, 255,  //
                                                   0, 0, 0, 255, 100, 100, 100, 255}));
}

TEST(ImageCodecTest, FastPngsDecodeToTheirPixels) {
  struct Case {
    std::uint32_t w, h;
    bool noise;  ///< random colours: a compressed size past the writer's first guess
  };
  for (const auto [w, h, noise] :
       std::vector<Case>{{1, 1, false}, {7, 3, false}, {300, 200, false}, {513, 401, true}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    std::uint32_t seed = 99;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      seed = seed * 1103515245 + 12345;
      rgba[i] = (i % 4 == 3) ? 255 : noise ? seed >> 24 : (i * 7) % 251;
    }
    auto png = encode_png_fast(rgba, w, h, "test: ");
    ASSERT_TRUE(png);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
    spng_set_png_buffer(ctx.get(), png->data(), png->size());
    std::size_t size = 0;
    ASSERT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size), 0);
    std::vector<std::uint8_t> back(size);
    // spng checks every chunk's CRC and the zlib stream's Adler-32.
    ASSERT_EQ(spng_decode_image(ctx.get(), back.data(), size, SPNG_FMT_RGBA8, 0), 0);
    EXPECT_EQ(back, rgba);
  }
}

}  // namespace
