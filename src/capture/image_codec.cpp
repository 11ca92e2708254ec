#include "capture/image_codec.hpp"

#include <libdeflate.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <fmt/format.h>

namespace corvel_core::capture {

using error::AppError;

namespace {

// One source pixel's share of an output pixel, in units of 1/source-length.
struct Tap {
  std::uint32_t from = 0;
  std::uint32_t weight = 0;
};

// For each of out pixels along an axis of in pixels, the source pixels it covers and by
// how much: output pixel i spans [i*in, (i+1)*in) and source pixel j [j*out, (j+1)*out)
// in units of 1/(in*out) of the axis, so the overlaps are exact integers summing to in.
std::vector<std::vector<Tap>> area_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<std::vector<Tap>> taps(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const std::uint64_t lo = std::uint64_t{i} * in;
    const std::uint64_t hi = lo + in;
    for (std::uint64_t j = lo / out; j < in && j * out < hi; ++j) {
      const std::uint64_t overlap = std::min(hi, (j + 1) * out) - std::max(lo, j * out);
      if (overlap) {
        taps[i].push_back({static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(overlap)});
      }
    }
  }
  return taps;
}

// Bytes appended to a growing PNG.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data.
  put_u32(out,
          static_cast<std::uint32_t>(libdeflate_crc32(0, out.data() + start, out.size() - start)));
}

// Compressors keep large tables: one per blocking-pool thread, made once.
libdeflate_compressor* deflater() {
  // Level 1 is libdeflate's fastest; screens compress well at any level.
  thread_local std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
  return c.get();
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
  // The lower methods trade a few percent of size for several times the speed.
  config.method = 1;
  picture.use_argb = 1;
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
  const auto columns = area_taps(image.width, width);
  const auto rows = area_taps(image.height, height);
  // Horizontal pass first, in 8.8 fixed point, one source row at a time.
  std::vector<std::uint16_t> narrow(std::size_t{width} * image.height * 4);
  const std::uint32_t wx = image.width;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.pixels.data() + std::size_t{y} * image.width * 4;
    std::uint16_t* out = narrow.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::array<std::uint32_t, 4> sum{};
      for (const Tap& t : columns[x]) {
        const std::uint8_t* px = in + std::size_t{t.from} * 4;
        for (int c = 0; c < 4; ++c) sum[c] += px[c] * t.weight;
      }
      for (int c = 0; c < 4; ++c) {
        out[x * 4 + c] = static_cast<std::uint16_t>((std::uint64_t{sum[c]} * 256 + wx / 2) / wx);
      }
    }
  }
  RgbaImage scaled{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  const std::uint64_t divisor = std::uint64_t{image.height} * 256;
  std::vector<std::uint64_t> sum(std::size_t{width} * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0);
    for (const Tap& t : rows[y]) {
      const std::uint16_t* in = narrow.data() + std::size_t{t.from} * width * 4;
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += std::uint64_t{in[i]} * t.weight;
    }
    std::uint8_t* out = scaled.pixels.data() + std::size_t{y} * width * 4;
    for (std::size_t i = 0; i < sum.size(); ++i) {
      out[i] =
          static_cast<std::uint8_t>(std::min<std::uint64_t>((sum[i] + divisor / 2) / divisor, 255));
    }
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

error::Result<std::vector<std::uint8_t>> encode_png_fast(std::span<const std::uint8_t> rgba,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::string_view failure) {
  const std::size_t row = std::size_t{width} * 4;
  if (row * height > rgba.size()) {
    return AppError::screenshot("Failed to create image buffer from RGBA data");
  }
  // Each row behind its filter byte (0: none); screens gain little from filtering.
  std::vector<std::uint8_t> raw((row + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw[y * (row + 1)] = 0;
    std::copy_n(rgba.data() + y * row, row, raw.data() + y * (row + 1) + 1);
  }
  libdeflate_compressor* c = deflater();
  if (!c) return AppError::screenshot(fmt::format("{}out of memory", failure));
  std::vector<std::uint8_t> z(libdeflate_zlib_compress_bound(c, raw.size()));
  const std::size_t zsize = libdeflate_zlib_compress(c, raw.data(), raw.size(), z.data(), z.size());
  if (zsize == 0) return AppError::screenshot(fmt::format("{}deflate failed", failure));

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.reserve(zsize + 64);
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  // 8 bits per channel, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", std::span(z.data(), zsize));
  put_chunk(png, "IEND", {});
  return png;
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
