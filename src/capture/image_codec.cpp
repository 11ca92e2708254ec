#include "capture/image_codec.hpp"

#include <turbojpeg.h>
#include <webp/encode.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace corvel_core::capture {

using error::AppError;

namespace {

// Fixed-point weights: an output pixel's weights sum to 1 << kWeightBits.
constexpr int kWeightBits = 14;
// Fraction bits kept between the vertical and the horizontal pass: 255 << 7 still fits
// a signed 16-bit lane, and 14-bit weights times it a 32-bit one.
constexpr int kMidBits = 7;

// For each output pixel along an axis, the run of source pixels it covers: the first one
// and a weight per pixel, taps wide (zero weights pad the shorter runs), so the passes
// run branch-free over contiguous memory.
struct AxisTaps {
  std::uint32_t taps = 1;
  std::vector<std::uint32_t> first;
  std::vector<std::int16_t> weights;  ///< taps per output pixel
  /// The weights two by two as pmaddwd takes them (w0 | w1 << 16), (taps + 1) / 2 per
  /// output pixel, an odd last one paired with 0.
  std::vector<std::int32_t> pairs;
};

// Output pixel i spans [i*in, (i+1)*in) and source pixel j [j*out, (j+1)*out) in units of
// 1/(in*out) of the axis, so the overlaps are exact integers summing to in; each becomes
// a weight out of 1 << kWeightBits, the rounding remainder going to the largest.
AxisTaps area_taps(std::uint32_t in, std::uint32_t out) {
  struct Overlap {
    std::uint32_t from = 0;
    std::vector<std::uint32_t> weights;
  };
  std::vector<Overlap> runs(out);
  AxisTaps axis;
  for (std::uint32_t i = 0; i < out; ++i) {
    const std::uint64_t lo = std::uint64_t{i} * in;
    const std::uint64_t hi = lo + in;
    Overlap& run = runs[i];
    run.from = static_cast<std::uint32_t>(lo / out);
    std::uint32_t total = 0;
    std::size_t largest = 0;
    for (std::uint64_t j = run.from; j < in && j * out < hi; ++j) {
      const std::uint64_t overlap = std::min(hi, (j + 1) * out) - std::max(lo, j * out);
      const auto w = static_cast<std::uint32_t>(((overlap << kWeightBits) + in / 2) / in);
      run.weights.push_back(w);
      total += w;
      if (w > run.weights[largest]) largest = run.weights.size() - 1;
    }
    run.weights[largest] += (1u << kWeightBits) - total;
    axis.taps = std::max(axis.taps, static_cast<std::uint32_t>(run.weights.size()));
  }
  axis.first.resize(out);
  axis.weights.assign(std::size_t{out} * axis.taps, 0);
  for (std::uint32_t i = 0; i < out; ++i) {
    // Runs near the end start earlier, so every tap reads inside the source.
    const std::uint32_t first = std::min(runs[i].from, in - axis.taps);
    axis.first[i] = first;
    for (std::size_t k = 0; k < runs[i].weights.size(); ++k) {
      axis.weights[std::size_t{i} * axis.taps + runs[i].from - first + k] =
          static_cast<std::int16_t>(runs[i].weights[k]);
    }
  }
  const std::uint32_t pairs = (axis.taps + 1) / 2;
  axis.pairs.assign(std::size_t{out} * pairs, 0);
  for (std::size_t i = 0; i < out; ++i) {
    for (std::uint32_t t = 0; t < axis.taps; ++t) {
      axis.pairs[i * pairs + t / 2] |= static_cast<std::int32_t>(
          std::uint32_t{static_cast<std::uint16_t>(axis.weights[i * axis.taps + t])}
          << (16 * (t % 2)));
    }
  }
  return axis;
}

// One output row's vertical pass: mid[i] = sum over the taps of rows[t][i] * weight[t], kept
// with kMidBits fraction bits. Rows are stride bytes apart, n bytes each; pairs as in AxisTaps.
void blend_rows(const std::uint8_t* rows, std::size_t stride, std::size_t n,
                const std::int16_t* weights, const std::int32_t* pairs, std::uint32_t taps,
                std::int16_t* mid) {
  constexpr int shift = kWeightBits - kMidBits;
  std::size_t i = 0;
#ifdef __SSE2__
  // Taps in pairs: bytes of two rows interleaved, times (w0, w1), summed by pmaddwd. An odd
  // last tap reads its own row again as the second, with weight 0.
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (shift - 1));
  for (; i + 16 <= n; i += 16) {
    __m128i acc0 = round, acc1 = round, acc2 = round, acc3 = round;
    for (std::uint32_t t = 0; t < taps; t += 2) {
      const std::uint8_t* row = rows + t * stride + i;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 1 < taps ? row + stride : row));
      const __m128i w = _mm_set1_epi32(pairs[t / 2]);
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + i),
                     _mm_packs_epi32(_mm_srai_epi32(acc0, shift), _mm_srai_epi32(acc1, shift)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + i + 8),
                     _mm_packs_epi32(_mm_srai_epi32(acc2, shift), _mm_srai_epi32(acc3, shift)));
  }
#else
  (void)pairs;
#endif
  for (; i < n; ++i) {
    std::int32_t sum = 1 << (shift - 1);
    for (std::uint32_t t = 0; t < taps; ++t) sum += rows[t * stride + i] * weights[t];
    mid[i] = static_cast<std::int16_t>(sum >> shift);
  }
}

// One output row's horizontal pass over a blended row of RGBA pixels, followed by one
// pixel of zeros (an odd last tap reads it, with weight 0).
void blend_columns(const std::int16_t* mid, const AxisTaps& columns, std::uint8_t* out) {
  constexpr int shift = kWeightBits + kMidBits;
  const std::uint32_t taps = columns.taps;
  for (std::size_t x = 0; x < columns.first.size(); ++x) {
    const std::int16_t* px = mid + std::size_t{columns.first[x]} * 4;
#ifdef __SSE2__
    const std::int32_t* pairs = columns.pairs.data() + x * ((taps + 1) / 2);
    // Two neighbouring pixels' channels interleaved (r0 r1 g0 g1 ...) times (w0, w1).
    __m128i acc = _mm_set1_epi32(1 << (shift - 1));
    for (std::uint32_t t = 0; t < taps; t += 2, px += 8) {
      const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(two, _mm_srli_si128(two, 8)),
                                              _mm_set1_epi32(pairs[t / 2])));
    }
    const __m128i channels = _mm_srai_epi32(acc, shift);
    const __m128i words = _mm_packs_epi32(channels, channels);
    const std::int32_t rgba = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out + x * 4, &rgba, 4);
#else
    const std::int16_t* weights = columns.weights.data() + x * taps;
    for (int c = 0; c < 4; ++c) {
      std::int32_t sum = 1 << (shift - 1);
      for (std::uint32_t t = 0; t < taps; ++t) sum += px[t * 4 + c] * weights[t];
      out[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(sum >> shift, 0, 255));
    }
#endif
  }
}

tjhandle jpeg_compressor() {
  thread_local std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitCompress(), &tjDestroy);
  return handle.get();
}

error::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality,
                                                     std::string_view failure) {
  tjhandle tj = jpeg_compressor();
  if (!tj) return AppError::screenshot(fmt::format("{}cannot start the JPEG encoder", failure));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGBA, &buffer, &size, TJSAMP_420,
                             quality, TJFLAG_FASTDCT);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buffer, &tjFree);
  if (rc != 0) return AppError::screenshot(fmt::format("{}{}", failure, tjGetErrorStr2(tj)));
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

error::Result<std::vector<std::uint8_t>> encode_webp(const RgbaImage& image, int quality,
                                                     std::string_view failure) {
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    return AppError::screenshot(fmt::format("{}libwebp version mismatch", failure));
  }
  config.quality = static_cast<float>(quality);
  // Method 0 is the fastest: measured on a 1280x800 application picture, a fifth less time
  // than method 1 for 7% more bytes and the same mean error.
  config.method = 0;
  // Imported straight to YUV, the encoder's own input: no ARGB copy to convert later.
  picture.use_argb = 0;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  // Screens are opaque: importing without alpha spares the alpha plane.
  bool ok =
      WebPPictureImportRGBX(&picture, image.pixels.data(), static_cast<int>(image.width) * 4) != 0;
  ok = ok && WebPEncode(&config, &picture) != 0;
  const int code = picture.error_code;
  WebPPictureFree(&picture);
  std::vector<std::uint8_t> out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) return AppError::screenshot(fmt::format("{}WebP error {}", failure, code));
  return out;
}

}  // namespace

std::optional<ImageFormat> image_format_named(std::string_view name) {
  if (name == "png") return ImageFormat::Png;
  if (name == "jpeg") return ImageFormat::Jpeg;
  if (name == "webp") return ImageFormat::Webp;
  return std::nullopt;
}

std::string_view content_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg:
      return "image/jpeg";
    case ImageFormat::Webp:
      return "image/webp";
    case ImageFormat::Png:
      break;
  }
  return "image/png";
}

FittedSize fit_within(std::uint32_t width, std::uint32_t height,
                      std::optional<std::uint32_t> max_width,
                      std::optional<std::uint32_t> max_height) {
  double scale = 1.0;
  if (max_width && width > 0) scale = std::min(scale, double(*max_width) / width);
  if (max_height && height > 0) scale = std::min(scale, double(*max_height) / height);
  if (scale >= 1.0) return {width, height, 1.0};
  auto side = [&](std::uint32_t v, std::optional<std::uint32_t> limit) {
    auto s = static_cast<std::uint32_t>(std::lround(v * scale));
    if (limit) s = std::min(s, *limit);
    return std::max<std::uint32_t>(s, 1);
  };
  FittedSize fitted{side(width, max_width), side(height, max_height), scale};
  // The scale clients map with is the one the picture actually has along its longer
  // limited side, so the picture's size and the header agree.
  fitted.scale = double(width >= height ? fitted.width : fitted.height) /
                 double(width >= height ? width : height);
  return fitted;
}

RgbaImage scale_area(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    return RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  }
  const AxisTaps columns = area_taps(image.width, width);
  const AxisTaps rows = area_taps(image.height, height);
  const std::size_t stride = std::size_t{image.width} * 4;
  RgbaImage scaled{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // One output row at a time: its source rows blended into one row that stays in cache,
  // then its columns.
  std::vector<std::int16_t> mid(stride + 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    blend_rows(image.pixels.data() + rows.first[y] * stride, stride, stride,
               rows.weights.data() + std::size_t{y} * rows.taps,
               rows.pairs.data() + std::size_t{y} * ((rows.taps + 1) / 2), rows.taps, mid.data());
    blend_columns(mid.data(), columns, scaled.pixels.data() + std::size_t{y} * width * 4);
  }
  return scaled;
}

void draw_cursor(RgbaImage& image, const CursorImage& cursor, std::int32_t x, std::int32_t y) {
  for (std::uint32_t cy = 0; cy < cursor.height; ++cy) {
    const std::int64_t iy = std::int64_t{y} + cy;
    if (iy < 0 || iy >= image.height) continue;
    for (std::uint32_t cx = 0; cx < cursor.width; ++cx) {
      const std::int64_t ix = std::int64_t{x} + cx;
      if (ix < 0 || ix >= image.width) continue;
      const std::uint32_t argb = cursor.argb[std::size_t{cy} * cursor.width + cx];
      const std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* px =
          image.pixels.data() + (static_cast<std::size_t>(iy) * image.width + ix) * 4;
      // Premultiplied source over an opaque destination.
      const std::array<std::uint32_t, 3> src = {(argb >> 16) & 0xff, (argb >> 8) & 0xff,
                                                argb & 0xff};
      for (int c = 0; c < 3; ++c) {
        px[c] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(src[c] + (px[c] * (255 - a) + 127) / 255, 255));
      }
      px[3] = 0xff;
    }
  }
}

error::Result<std::vector<std::uint8_t>> encode_image(const RgbaImage& image, ImageFormat format,
                                                      int quality, std::string_view failure) {
  switch (format) {
    case ImageFormat::Jpeg:
      return encode_jpeg(image, quality, failure);
    case ImageFormat::Webp:
      return encode_webp(image, quality, failure);
    case ImageFormat::Png:
      break;
  }
  return encode_png_fast(image.pixels, image.width, image.height, failure);
}

}  // namespace corvel_core::capture
