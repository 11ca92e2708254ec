#include "capture/png_encoder.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace corvel_core::capture {

using error::AppError;

namespace {

// Rows are filtered and deflated a strip at a time, so the filtered copy stays in cache.
constexpr std::uint32_t kStripRows = 16;

// PNG's CRC-32 is the one gzip uses.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  return crc32_gzip_refl(0, data, size);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

// Appends a chunk's length and type; its data follows, then seal_chunk.
std::size_t open_chunk(std::vector<std::uint8_t>& png, const char (&type)[5]) {
  const std::size_t at = png.size();
  png.resize(at + 8);
  std::memcpy(png.data() + at + 4, type, 4);
  return at;
}

// Writes the length of the chunk opened at `at` and appends its CRC (type and data).
void seal_chunk(std::vector<std::uint8_t>& png, std::size_t at) {
  const std::size_t data = png.size() - at - 8;
  put_u32(png.data() + at, static_cast<std::uint32_t>(data));
  const std::uint32_t crc = crc32(png.data() + at + 4, data + 4);
  png.resize(png.size() + 4);
  put_u32(png.data() + png.size() - 4, crc);
}

// A row behind its filter byte: 2 (Up: each byte minus the one above it, so what repeats
// from row to row, and the opaque alpha, become runs of zeros), 0 for the first row.
void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                std::uint8_t* out) {
  *out++ = above ? 2 : 0;
  if (!above) {
    std::memcpy(out, row, n);
    return;
  }
  using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 a, b;
    std::memcpy(&a, row + i, 16);
    std::memcpy(&b, above + i, 16);
    a -= b;
    std::memcpy(out + i, &a, 16);
  }
  for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

// The deflater's state and buffers, kept per thread: captures run on the blocking pool,
// whose threads live on, and fresh buffers would cost page faults on every picture.
struct Deflater {
  isal_zstream stream{};
  std::unique_ptr<std::uint8_t[]> level_buffer{new std::uint8_t[ISAL_DEF_LVL1_DEFAULT]};
  std::vector<std::uint8_t> strip;
};

Deflater& deflater() {
  thread_local Deflater d;
  return d;
}

}  // namespace

error::Result<std::vector<std::uint8_t>> encode_png_fast(std::span<const std::uint8_t> rgba,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::string_view failure) {
  const std::size_t row = std::size_t{width} * 4;
  if (row * height > rgba.size()) {
    return AppError::screenshot("Failed to create image buffer from RGBA data");
  }
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Screens deflate to a tenth or less; the buffer grows when one does not.
  png.reserve((row + 1) * height / 8 + 4096);
  const std::size_t ihdr = open_chunk(png, "IHDR");
  png.resize(png.size() + 13);
  put_u32(png.data() + ihdr + 8, width);
  put_u32(png.data() + ihdr + 12, height);
  // 8 bits per channel, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
  std::memcpy(png.data() + ihdr + 16, "\x08\x06\x00\x00\x00", 5);
  seal_chunk(png, ihdr);

  Deflater& d = deflater();
  isal_zstream& s = d.stream;
  isal_deflate_init(&s);
  s.level = 1;
  s.level_buf = d.level_buffer.get();
  s.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  s.gzip_flag = IGZIP_ZLIB;
  s.flush = NO_FLUSH;
  const std::size_t idat = open_chunk(png, "IDAT");
  std::size_t used = png.size();
  d.strip.resize((row + 1) * std::min(kStripRows, std::max(height, 1u)));
  std::uint32_t y = 0;
  do {
    const std::uint32_t end = std::min(height, y + kStripRows);
    std::uint8_t* out = d.strip.data();
    for (std::uint32_t r = y; r < end; ++r, out += row + 1) {
      const std::uint8_t* pixels = rgba.data() + r * row;
      filter_row(pixels, r ? pixels - row : nullptr, row, out);
    }
    s.next_in = d.strip.data();
    s.avail_in = static_cast<std::uint32_t>(out - d.strip.data());
    s.end_of_stream = end >= height;
    // Until the strip is taken in, and after the last one until the stream is closed.
    do {
      if (png.size() - used < 4096) png.resize(used + std::max<std::size_t>(used / 2, 65536));
      s.next_out = png.data() + used;
      s.avail_out = static_cast<std::uint32_t>(png.size() - used);
      if (const int rc = isal_deflate(&s); rc != COMP_OK) {
        return AppError::screenshot(fmt::format("{}deflate error {}", failure, rc));
      }
      used = static_cast<std::size_t>(s.next_out - png.data());
    } while (s.avail_in > 0 || s.avail_out == 0 ||
             (s.end_of_stream && s.internal_state.state != ZSTATE_END));
    y = end;
  } while (y < height);
  png.resize(used);
  seal_chunk(png, idat);
  seal_chunk(png, open_chunk(png, "IEND"));
  return png;
}

}  // namespace corvel_core::capture
