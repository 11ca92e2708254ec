// Window and screen capture to PNG, against the usual command-line screenshot tools, all on
// one private Xvfb (1280x800x24) that this benchmark starts. Measured wall-clock, with the
// CPU time of the client and of the X server beside it:
//   window   ScreenCapture::capture_window of a 1280x800 window: one the benchmark draws
//            itself with XCB (a desktop-application-like picture: text, icons, a photo, a
//            code panel) and, unless --no-gtk, a GTK fixture window in one solid colour
//   screen   ScreenCapture::capture_region(0, 0, 1280, 800)
//   peers    ImageMagick `import -window ID png:-` (also with -quality 10, which is
//            zlib level 1 without row filters), `import -window root png:-` and `scrot`
//            (whole screen, to a file); each a process timed from spawn to exit, beside
//            /bin/true for what starting a process costs by itself
//   split    where our time goes: the backend's RGBA capture, the window listing it does
//            first, GetImage alone, the pixel conversion, the PNG encoder; and bench-only
//            alternatives to our steps (MIT-SHM, RGB rows, libdeflate and zlib, two
//            threads, and the encoder we had before: libdeflate 1 on unfiltered RGBA)
// Every case runs in every round (peers in --peer-runs of the rounds, spread evenly) in a
// shuffled order, so the machine's noise hits all alike; figures are medians and p90s.
//
// Usage: bench_capture [--runs N] [--peer-runs N] [--no-gtk] [--no-peers]
//                      [--no-prototypes] [--save DIR]
// bench/capture.sh builds and runs it.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <spng.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture/image_codec.hpp"
#include "capture/screen_capture.hpp"
#include "capture/x11/x11_backend.hpp"
#include "stats.hpp"
#include "support/desktop.hpp"

using corvel_bench::fmt_num;
using corvel_bench::fmt_ratio;
using corvel_bench::kNaN;
using corvel_bench::median;
using corvel_bench::percentile;

namespace {

using Clock = std::chrono::steady_clock;
using corvel_core::capture::RgbaImage;
using corvel_core::capture::ScreenCapture;
using corvel_core::capture::WindowBackend;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// Set by the SIGINT and SIGTERM handlers that main installs. Cases::measure checks it before each
// round, so an interrupt ends the run after the round in progress, and main then prints the
// figures gathered so far and exits with 130.
std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop = true; }

// Elapsed milliseconds on the monotonic clock, as a double, so sub-millisecond steps such as the
// pixel conversion keep their fraction.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------- options

struct Options {
  // Defaults are 50 rounds of our own cases and 20 of the peer processes; the gtk, peers and
  // prototypes flags each switch a group of cases off, and save, when set, is the directory that
  // every PNG kept for inspection is written to.
  int runs = 50;
  int peer_runs = 20;
  bool gtk = true;
  bool peers = true;
  bool prototypes = true;
  std::optional<std::filesystem::path> save;
};

[[noreturn]] void usage(const char* argv0) {
  std::cerr << "usage: " << argv0
            << " [--runs N] [--peer-runs N] [--no-gtk] [--no-peers] [--no-prototypes]"
               " [--save DIR]\n";
  std::exit(2);
}

// Walks argv once; the value lambda consumes the following argument and calls usage (exit 2) when
// a flag that needs a value comes last. Run counts are clamped to at least 1, so "--runs 0" or a
// negative count still measures once. Any unknown argument also ends in usage.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (a == "--runs") {
      o.runs = std::max(1, std::stoi(value()));
    } else if (a == "--peer-runs") {
      o.peer_runs = std::max(1, std::stoi(value()));
    } else if (a == "--no-gtk") {
      o.gtk = false;
    } else if (a == "--no-peers") {
      o.peers = false;
    } else if (a == "--no-prototypes") {
      o.prototypes = false;
    } else if (a == "--save") {
      o.save = value();
    } else {
      usage(argv[0]);
    }
  }
  return o;
}

// ---------------------------------------------------------------- statistics

std::string fmt_bytes(std::size_t n) {
  // Sizes below 10240 print as plain bytes, larger ones as whole KiB: 10239 gives "10239 B", 10240
  // gives "10 KiB" and 524288 gives "512 KiB".
  if (n < 10240) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KiB", static_cast<double>(n) / 1024.0);
}

// ---------------------------------------------------------------- the picture

std::uint32_t rgb(int r, int g, int b) {
  // Each channel is clamped to 0..255 before packing, so callers may pass out-of-range sums:
  // rgb(300, -5, 16) packs to 0xFF0010. The noise added to the photograph relies on this.
  auto c = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
  return c(r) << 16 | c(g) << 8 | c(b);
}
// The three extractors undo rgb's packing, taking bits 16..23, 8..15 and 0..7.
int red(std::uint32_t c) { return static_cast<int>(c >> 16 & 0xff); }
int green(std::uint32_t c) { return static_cast<int>(c >> 8 & 0xff); }
int blue(std::uint32_t c) { return static_cast<int>(c & 0xff); }
// a over b with coverage t in 0..255.
std::uint32_t mix(std::uint32_t a, std::uint32_t b, int t) {
  // Per channel (x*t + y*(255-t) + 127) / 255, rounding to nearest: white over black with t = 128
  // gives (32640 + 127) / 255 = 128, t = 255 returns a exactly and t = 0 returns b.
  auto m = [t](int x, int y) { return (x * t + y * (255 - t) + 127) / 255; };
  return rgb(m(red(a), red(b)), m(green(a), green(b)), m(blue(a), blue(b)));
}

// 0x00RRGGBB pixels, which is the server's 32-bit little-endian TrueColor layout in memory.
class Canvas {
 public:
  // Every pixel starts as bg. Pixels are stored row-major with a stride of exactly w, which is
  // what DrawnWindow uploads row by row and what mismatches compares against.
  Canvas(int w, int h, std::uint32_t bg) : w_(w), h_(h), px_(std::size_t(w) * h, bg) {}
  int width() const { return w_; }
  int height() const { return h_; }
  const std::vector<std::uint32_t>& pixels() const { return px_; }
  // Unchecked access: x and y must lie inside the canvas.
  std::uint32_t at(int x, int y) const { return px_[std::size_t(y) * w_ + x]; }

  // Drawing outside the canvas or with zero or negative coverage does nothing; full coverage
  // replaces the pixel, anything between blends the new colour over the old one through mix.
  void blend(int x, int y, std::uint32_t c, int coverage) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_ || coverage <= 0) return;
    auto& p = px_[std::size_t(y) * w_ + x];
    p = coverage >= 255 ? c : mix(c, p, coverage);
  }
  // The rectangle is clipped to the canvas, so a negative origin or a size that overruns the edge
  // paints only the visible part.
  void fill(int x, int y, int w, int h, std::uint32_t c) {
    for (int j = std::max(y, 0); j < std::min(y + h, h_); ++j) {
      for (int i = std::max(x, 0); i < std::min(x + w, w_); ++i) px_[std::size_t(j) * w_ + i] = c;
    }
  }
  // Row j blends with weight j*255/(h-1) towards bottom: row 0 is top, the last row is bottom, and
  // in the 40-row header row 20 gets weight 5100/39 = 130. A height of 1 gives top only.
  void vgradient(int x, int y, int w, int h, std::uint32_t top, std::uint32_t bottom) {
    for (int j = 0; j < h; ++j)
      fill(x, y + j, w, 1, mix(bottom, top, h > 1 ? j * 255 / (h - 1) : 0));
  }
  // A filled rectangle with anti-aliased rounded corners.
  void rounded(int x, int y, int w, int h, int r, std::uint32_t top, std::uint32_t bottom) {
    // Coverage is r + 0.5 minus the distance from the pixel to the nearest corner-circle centre,
    // clamped to 0..1; away from the corners cx equals i and cy equals j, so the distance is 0 and
    // the pixel is fully covered. With r = 9, pixel (2, 2) is 9.19 from the centre (8.5, 8.5) and
    // gets 0.31 * 255 = 78, and pixel (0, 0) gets nothing. The colour follows the same per-row
    // gradient as vgradient.
    for (int j = 0; j < h; ++j) {
      const std::uint32_t c = mix(bottom, top, h > 1 ? j * 255 / (h - 1) : 0);
      for (int i = 0; i < w; ++i) {
        const double cx = i < r ? r - 0.5 : (i >= w - r ? w - r - 0.5 : i);
        const double cy = j < r ? r - 0.5 : (j >= h - r ? h - r - 0.5 : j);
        const double d = std::hypot(i - cx, j - cy);
        blend(x + i, y + j, c, static_cast<int>(std::clamp(r + 0.5 - d, 0.0, 1.0) * 255));
      }
    }
  }

 private:
  int w_, h_;
  std::vector<std::uint32_t> px_;
};

// A made-up proportional font: anti-aliased glyph coverage maps that repeat the way real
// text's glyphs do, which is what a compressor sees in a screenshot.
class Font {
 public:
  // Every glyph is 13 rows high; the text loops advance y by 17 or 18, so lines never overlap.
  static constexpr int kH = 13;
  // Builds 90 glyphs 4 to 7 columns wide from rng, so the glyph set depends on the state rng is in
  // when the Font is made. Glyph indices 0..25 are the ones line uses for ordinary letters.
  explicit Font(std::mt19937& rng) {
    std::uniform_int_distribution<int> wide(4, 7);
    std::bernoulli_distribution ink(0.42);
    for (int g = 0; g < 90; ++g) {
      Glyph glyph;
      glyph.width = wide(rng);
      std::vector<int> bits(std::size_t(glyph.width) * kH, 0);
      const int top = g < 26 ? 4 : 2;           // lower case start lower
      const int bottom = g % 9 == 0 ? 12 : 10;  // a few descenders
      // Inked rows run from top to bottom - 1, each cell inked with probability 0.42; the last
      // column is never inked, which leaves one blank column inside the glyph besides the one line
      // adds between glyphs.
      for (int y = top; y < bottom; ++y) {
        for (int x = 0; x < glyph.width - 1; ++x) bits[std::size_t(y) * glyph.width + x] = ink(rng);
      }
      glyph.coverage.resize(bits.size());
      auto b = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= glyph.width || y >= kH) return 0;
        return bits[std::size_t(y) * glyph.width + x];
      };
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < glyph.width; ++x) {
          // A soft blur: the cell weighs 5 and each of its four neighbours 1, scaled by 255/6 and
          // capped. An inked cell with no inked neighbour gets 212, an inked cell with one inked
          // neighbour already reaches 255, and a blank cell beside two inked ones gets 85, which
          // gives the anti-aliased fringes.
          const int s = 5 * b(x, y) + b(x - 1, y) + b(x + 1, y) + b(x, y - 1) + b(x, y + 1);
          glyph.coverage[std::size_t(y) * glyph.width + x] =
              static_cast<std::uint8_t>(std::min(255, s * 255 / 6));
        }
      }
      glyphs_.push_back(std::move(glyph));
    }
  }

  // Words of random glyphs in one line from x up to x + width; returns where it ended.
  int line(Canvas& c, std::mt19937& rng, int x, int y, int width, std::uint32_t color) const {
    // New words start only while x is more than 30 px short of the end, and a word stops once x
    // reaches the end, so the last glyph may overrun it by up to its width. Words are 1 to 9
    // glyphs; the first glyph of a word is drawn from the whole set with probability 0.12, the
    // rest from the first 26. The returned x includes the 5-pixel word gap after the last word,
    // which the code panel uses to place its next token.
    std::uniform_int_distribution<int> word_length(1, 9);
    std::uniform_int_distribution<int> letter(0, 25);
    std::uniform_int_distribution<int> any(0, static_cast<int>(glyphs_.size()) - 1);
    std::bernoulli_distribution capital(0.12);
    const int end = x + width;
    while (x < end - 30) {
      const int n = word_length(rng);
      for (int i = 0; i < n && x < end; ++i) {
        const Glyph& g =
            glyphs_[static_cast<std::size_t>(i == 0 && capital(rng) ? any(rng) : letter(rng))];
        for (int gy = 0; gy < kH; ++gy) {
          for (int gx = 0; gx < g.width; ++gx) {
            c.blend(x + gx, y + gy, color, g.coverage[std::size_t(gy) * g.width + gx]);
          }
        }
        x += g.width + 1;
      }
      x += 5;
    }
    return x;
  }

 private:
  // width is the glyph's advance without the spacing column; coverage holds width * kH values in
  // 0..255, row-major.
  struct Glyph {
    int width = 0;
    std::vector<std::uint8_t> coverage;
  };
  std::vector<Glyph> glyphs_;
};

// A desktop application's window: header bar, toolbar, sidebar list, paragraphs of text,
// a photograph, a code panel and a status bar. Deterministic.
Canvas application_picture(int w, int h) {
  // A fixed seed makes the picture the same on every run and every machine, which is what lets
  // main count mismatching pixels of captures and of decoded PNGs against it. The font takes its
  // glyphs from the same generator first, so the order of the draws below decides the picture.
  std::mt19937 rng(20240611);
  const Font font(rng);
  Canvas c(w, h, rgb(0xfa, 0xfa, 0xfa));
  std::uniform_int_distribution<int> hue(0, 255);
  // An icon is a rounded square with radius size/5 whose gradient runs from a lightened tint of a
  // random colour to that colour, with a white bar across the middle: at size 24 the radius is 4
  // and the bar is 12x2 at (x+6, y+11).
  auto icon = [&](int x, int y, int size) {
    const std::uint32_t base = rgb(hue(rng), hue(rng), hue(rng));
    c.rounded(x, y, size, size, size / 5, mix(rgb(255, 255, 255), base, 70), base);
    c.fill(x + size / 4, y + size / 2 - 1, size / 2, 2, rgb(255, 255, 255));
  };

  // header bar and title
  c.vgradient(0, 0, w, 40, rgb(0xeb, 0xeb, 0xeb), rgb(0xd6, 0xd6, 0xd6));
  font.line(c, rng, w / 2 - 90, 14, 180, rgb(0x2e, 0x34, 0x36));
  for (int i = 0; i < 3; ++i)
    c.rounded(w - 90 + i * 28, 11, 18, 18, 9, rgb(0xc0, 0xc0, 0xc0), rgb(0xa8, 0xa8, 0xa8));
  // toolbar
  c.fill(0, 40, w, 40, rgb(0xf6, 0xf5, 0xf4));
  for (int i = 0; i < 12; ++i) icon(12 + i * 36, 48, 24);
  c.rounded(w - 330, 47, 300, 26, 6, rgb(0xff, 0xff, 0xff), rgb(0xf2, 0xf2, 0xf2));
  font.line(c, rng, w - 320, 53, 120, rgb(0x90, 0x90, 0x90));
  c.fill(0, 79, w, 1, rgb(0xc8, 0xc8, 0xc8));
  // sidebar
  c.fill(0, 80, 240, h - 100, rgb(0xec, 0xec, 0xec));
  c.fill(239, 80, 1, h - 100, rgb(0xd0, 0xd0, 0xd0));
  // Sidebar rows every 28 px from y = 88 while y stays above h - 50; row index 3 is drawn as the
  // selected one, with a blue band and white text.
  for (int i = 0, y = 88; y < h - 50; ++i, y += 28) {
    const bool selected = i == 3;
    if (selected) c.fill(0, y - 2, 239, 26, rgb(0x35, 0x84, 0xe4));
    icon(14, y + 3, 16);
    font.line(c, rng, 40, y + 4, 100 + static_cast<int>(rng() % 80),
              selected ? rgb(255, 255, 255) : rgb(0x24, 0x24, 0x24));
  }
  // text
  for (int y = 96; y < 372; y += 18) {
    // Text rows start at y = 96, 114, ...; (y - 96) % 90 equals 72 at y = 168, 258 and 348, so
    // every fifth row is left blank.
    if ((y - 96) % 90 == 72) continue;  // paragraph break
    // About one row in five is shortened by up to 299 px, the ragged end of a paragraph.
    font.line(c, rng, 264, y, 540 - static_cast<int>(rng() % 5 == 0 ? rng() % 300 : 0),
              rgb(0x20, 0x20, 0x20));
  }
  // photograph: smooth colour fields with sensor noise
  {
    // A coarse grid of random colours, 28 px cells, interpolated bilinearly. The grid is 420/28 +
    // 2 = 17 by 280/28 + 2 = 12 cells, so the i + 1 and j + 1 lookups stay inside it: the last
    // pixel column uses cells 14 and 15, the last row cells 9 and 10. The upper half of the grid
    // rows (j below 6) are sky colours, the rest land.
    const int px = 836, py = 96, pw = 420, ph = 280, cell = 28;
    const int gw = pw / cell + 2, gh = ph / cell + 2;
    std::vector<std::uint32_t> grid(std::size_t(gw) * gh);
    for (int j = 0; j < gh; ++j) {
      for (int i = 0; i < gw; ++i) {
        const std::uint32_t sky = rgb(90 + hue(rng) / 8, 140 + hue(rng) / 8, 200 + hue(rng) / 10);
        const std::uint32_t land = rgb(60 + hue(rng) / 3, 90 + hue(rng) / 4, 40 + hue(rng) / 6);
        grid[std::size_t(j) * gw + i] = j < gh / 2 ? sky : land;
      }
    }
    std::normal_distribution<double> noise(0, 4);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        const int i = x / cell, j = y / cell;
        // The position inside the cell as a weight 0..245: x % 28 runs 0..27, and 27 * 255 / 28 =
        // 245.
        const int fx = x % cell * 255 / cell, fy = y % cell * 255 / cell;
        const std::uint32_t top =
            mix(grid[std::size_t(j) * gw + i + 1], grid[std::size_t(j) * gw + i], fx);
        const std::uint32_t bottom =
            mix(grid[std::size_t(j + 1) * gw + i + 1], grid[std::size_t(j + 1) * gw + i], fx);
        const std::uint32_t v = mix(bottom, top, fy);
        // One noise value (standard deviation 4, truncated to int) shifts all three channels
        // alike; rgb clamps the sums.
        const int n = static_cast<int>(noise(rng));
        c.blend(px + x, py + y, rgb(red(v) + n, green(v) + n, blue(v) + n), 255);
      }
    }
  }
  // code panel
  c.rounded(256, 392, w - 272, h - 420, 6, rgb(0x1e, 0x1e, 0x1e), rgb(0x1e, 0x1e, 0x1e));
  const std::array<std::uint32_t, 5> syntax = {rgb(0xd4, 0xd4, 0xd4), rgb(0x56, 0x9c, 0xd6),
                                               rgb(0xce, 0x91, 0x78), rgb(0x6a, 0x99, 0x55),
                                               rgb(0xdc, 0xdc, 0xaa)};
  for (int y = 402; y < h - 44; y += 17) {
    // A short 18 px line stands in for the line number.
    font.line(c, rng, 268, y, 18, rgb(0x85, 0x85, 0x85));  // line number
    // Indent of 0 to 3 steps of 16 px; each token then starts where the previous token's line call
    // ended, until 1 to 5 tokens are drawn or x passes w - 200.
    int x = 300 + 16 * static_cast<int>(rng() % 4);
    const int tokens = 1 + static_cast<int>(rng() % 5);
    for (int t = 0; t < tokens && x < w - 200; ++t) {
      x = font.line(c, rng, x, y, 40 + static_cast<int>(rng() % 120),
                    syntax[rng() % syntax.size()]);
    }
  }
  // status bar
  c.fill(0, h - 20, w, 20, rgb(0xe0, 0xe0, 0xe0));
  // The status bar text sits 3 px below the bar's top edge.
  font.line(c, rng, 8, h - 17, 300, rgb(0x50, 0x50, 0x50));
  return c;
}

// ---------------------------------------------------------------- the drawn window

void check_format(xcb_connection_t* c, const xcb_screen_t* s) {
  // Canvas pixels go to PutImage byte for byte, which is only right when the root depth is 24, the
  // server's image byte order is LSB first and depth-24 pixmaps use 32 bits per pixel; otherwise
  // this throws before anything is drawn.
  const xcb_setup_t* setup = xcb_get_setup(c);
  bool ok = s->root_depth == 24 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == 24) ok = ok && it.data->bits_per_pixel == 32;
  }
  if (!ok) throw std::runtime_error("the X server's pixels are not 24-bit BGRX");
}

// A top-level window showing a Canvas, on a connection of its own. The picture is the
// window's background pixmap, so the server repaints it whenever it is exposed.
class DrawnWindow {
 public:
  // Order matters: the picture is uploaded into a pixmap first, the pixmap becomes the new
  // window's background, and only then is the window named and mapped, so the window shows the
  // full picture from the moment it appears. The constructor throws on a failed connection, a
  // wrong pixel format or any connection error seen after the round trip.
  DrawnWindow(const std::string& display, const Canvas& pic, const std::string& title) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    check_format(c_, s);
    const auto w = static_cast<std::uint16_t>(pic.width());
    const auto h = static_cast<std::uint16_t>(pic.height());
    pixmap_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, s->root_depth, pixmap_, s->root, w, h);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap_, 0, nullptr);
    // Strips that fit one request (the length is counted in 4-byte units).
    const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(c_)} * 4 - 64;
    // At least one row per strip, even if a single row were larger than a request allows.
    const int rows = static_cast<int>(std::max<std::size_t>(1, max_bytes / (std::size_t{w} * 4)));
    for (int y = 0; y < h; y += rows) {
      const int n = std::min(rows, h - y);
      xcb_put_image(
          c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc, w, static_cast<std::uint16_t>(n), 0,
          static_cast<std::int16_t>(y), 0, s->root_depth,
          static_cast<std::uint32_t>(std::size_t{w} * n * 4),
          reinterpret_cast<const std::uint8_t*>(pic.pixels().data() + std::size_t(y) * w));
    }
    // The graphics context was only needed for PutImage; the pixmap keeps its contents without it.
    xcb_free_gc(c_, gc);
    window_ = xcb_generate_id(c_);
    // The window's one attribute, the background pixmap, is what makes the server repaint the
    // picture itself on exposure, with no event loop in this process.
    const std::uint32_t values[] = {pixmap_};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, s->root, 0, 0, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXMAP, values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c_, window_);
    // A round trip: everything above has been carried out once it answers.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (xcb_connection_has_error(c_)) throw std::runtime_error("the drawn window failed");
  }
  // The window goes before its pixmap, then the connection closes.
  ~DrawnWindow() {
    xcb_destroy_window(c_, window_);
    xcb_free_pixmap(c_, pixmap_);
    xcb_disconnect(c_);
  }
  DrawnWindow(const DrawnWindow&) = delete;
  DrawnWindow& operator=(const DrawnWindow&) = delete;
  // The X window id, passed to the backend, to the probe and, as hex, to import.
  std::uint32_t id() const { return window_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_pixmap_t pixmap_ = 0;
  xcb_window_t window_ = 0;
};

// How many pixels of an RGBA image differ from the picture (at offset 0, 0).
std::size_t mismatches(const RgbaImage& img, const Canvas& pic) {
  // A capture of the wrong size counts as entirely different. Otherwise each pixel must match red,
  // green and blue exactly and be fully opaque, so a pixel off by one in any channel counts.
  if (img.width != std::uint32_t(pic.width()) || img.height != std::uint32_t(pic.height())) {
    return std::size_t(pic.width()) * pic.height();
  }
  std::size_t bad = 0;
  for (int y = 0; y < pic.height(); ++y) {
    for (int x = 0; x < pic.width(); ++x) {
      const std::uint8_t* p = img.pixels.data() + (std::size_t(y) * pic.width() + x) * 4;
      const std::uint32_t c = pic.at(x, y);
      bad += p[0] != red(c) || p[1] != green(c) || p[2] != blue(c) || p[3] != 255;
    }
  }
  return bad;
}

// The PNG is decoded to 8-bit RGBA whatever its colour type, so RGB and RGBA PNGs can both go to
// mismatches; a header, size or decode error gives nullopt.
std::optional<RgbaImage> decode_png(const Bytes& png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) {
    return std::nullopt;
  }
  RgbaImage img{ihdr.width, ihdr.height, Bytes(size)};
  if (spng_decode_image(ctx.get(), img.pixels.data(), size, SPNG_FMT_RGBA8, 0)) return std::nullopt;
  return img;
}

// ---------------------------------------------------------------- our path, step by step

// The backend's conversion of 32-bit BGRX rows to RGBA, allocation included.
Bytes bgrx_to_rgba(const std::uint8_t* in, std::size_t pixels) {
  // Server bytes are B, G, R, X in that order: the pixel 10 20 30 00 becomes 30 20 10 FF. The
  // fresh vector is part of what the conversion case times.
  Bytes out(pixels * 4);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < pixels; ++i, in += 4, o += 4) {
    o[0] = in[2];
    o[1] = in[1];
    o[2] = in[0];
    o[3] = 0xff;
  }
  return out;
}

// The same into a buffer that is already there (no fresh pages to fault in).
std::size_t bgrx_to_rgba_into(const std::uint8_t* in, std::size_t pixels, Bytes& out) {
  // resize on a vector that already holds pixels * 4 bytes neither allocates nor touches memory,
  // so after the first call only the loop is timed. Returns the size so timed sees a non-zero
  // result.
  out.resize(pixels * 4);
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < pixels; ++i, in += 4, o += 4) {
    o[0] = in[2];
    o[1] = in[1];
    o[2] = in[0];
    o[3] = 0xff;
  }
  return out.size();
}

// BGRX to PNG scanlines of RGB, each behind its filter byte: 0 (none) or 2 (Up: each
// byte minus the one above it, which turns what repeats from row to row into zeros).
// Into out, which a caller may keep from one capture to the next.
void bgrx_to_rgb_rows_into(const std::uint8_t* in, std::size_t width, std::size_t height,
                           int filter, Bytes& out) {
  // Each row is 1 + width * 3 bytes: 3841 for 1280 pixels, 3,072,800 bytes for 800 rows. Up
  // subtracts with wrap-around, so 5 below 7 becomes 254. The first row is written unfiltered even
  // when filter 2 is asked for, which is exactly what Up yields there, since PNG treats the row
  // above the first as zeros.
  out.resize(height * (1 + width * 3));
  std::uint8_t* o = out.data();
  const std::size_t stride = width * 4;
  for (std::size_t y = 0; y < height; ++y, in += stride) {
    *o++ = static_cast<std::uint8_t>(filter);
    const std::uint8_t* px = in;
    if (filter == 2 && y > 0) {
      const std::uint8_t* up = in - stride;
      for (std::size_t x = 0; x < width; ++x, px += 4, up += 4, o += 3) {
        o[0] = static_cast<std::uint8_t>(px[2] - up[2]);
        o[1] = static_cast<std::uint8_t>(px[1] - up[1]);
        o[2] = static_cast<std::uint8_t>(px[0] - up[0]);
      }
    } else {
      for (std::size_t x = 0; x < width; ++x, px += 4, o += 3) {
        o[0] = px[2];
        o[1] = px[1];
        o[2] = px[0];
      }
    }
  }
}

// The allocating form, used for the rows made once up front and in the conversion cases where the
// allocation is part of the cost.
Bytes bgrx_to_rgb_rows(const std::uint8_t* in, std::size_t width, std::size_t height, int filter) {
  Bytes out;
  bgrx_to_rgb_rows_into(in, width, height, filter, out);
  return out;
}

// spng on RGB rows (filter bytes dropped again), zlib level 1, no filters.
Bytes spng_rgb(const Bytes& rows, std::uint32_t w, std::uint32_t h) {
  // The filter bytes are stripped again because spng takes bare pixel rows; any error while
  // encoding gives an empty vector, which timed records as a failure.
  Bytes rgb_pixels(std::size_t(w) * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    std::memcpy(rgb_pixels.data() + y * w * 3, rows.data() + y * (1 + w * 3) + 1,
                std::size_t(w) * 3);
  }
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          &spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), rgb_pixels.data(), rgb_pixels.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE)) {
    return {};
  }
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf) return {};
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

// ---------------------------------------------------------------- compressors, loaded at run time

// zlib and libdeflate are loaded with dlopen: the benchmark links neither (libspng uses
// zlib, libdeflate comes with ImageMagick), and a missing libdeflate only skips its rows.
struct Zlib {
  // Function pointers of the same types as zlib's own declarations, so the calls below type-check
  // against zlib.h. The bool test covers the entry points listed in it.
  decltype(&::deflateInit2_) init2 = nullptr;
  decltype(&::deflate) deflate = nullptr;
  decltype(&::deflateEnd) end = nullptr;
  decltype(&::deflateBound) bound = nullptr;
  decltype(&::adler32) adler32 = nullptr;
  decltype(&::adler32_combine) adler32_combine = nullptr;
  decltype(&::crc32) crc32 = nullptr;
  explicit operator bool() const { return init2 && deflate && end && bound && adler32 && crc32; }
};

// Hand-written signatures of the libdeflate calls used; alloc takes the compression level and
// returns an opaque compressor handle.
struct Libdeflate {
  using Alloc = void* (*)(int);
  using Compress = std::size_t (*)(void*, const void*, std::size_t, void*, std::size_t);
  using Bound = std::size_t (*)(void*, std::size_t);
  using Free = void (*)(void*);
  Alloc alloc = nullptr;
  Compress zlib_compress = nullptr;
  Bound zlib_bound = nullptr;
  Free free = nullptr;
  // Kept for the whole run, so each encode measures compression alone, not compressor setup.
  void* level1 = nullptr;  ///< one compressor, kept, as a long-lived encoder would
  explicit operator bool() const { return level1 && zlib_compress && zlib_bound; }
};

template <class F>
void load(void* lib, const char* name, F& f) {
  // A library that failed to open leaves every pointer null, which turns the struct's bool test
  // false.
  f = lib ? reinterpret_cast<F>(::dlsym(lib, name)) : nullptr;
}

Zlib load_zlib() {
  Zlib z;
  // The handle is never closed, so the resolved pointers stay valid for the rest of the process.
  void* lib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  load(lib, "deflateInit2_", z.init2);
  load(lib, "deflate", z.deflate);
  load(lib, "deflateEnd", z.end);
  load(lib, "deflateBound", z.bound);
  load(lib, "adler32", z.adler32);
  load(lib, "adler32_combine", z.adler32_combine);
  load(lib, "crc32", z.crc32);
  return z;
}

Libdeflate load_libdeflate() {
  Libdeflate d;
  void* lib = ::dlopen("libdeflate.so.0", RTLD_NOW | RTLD_LOCAL);
  load(lib, "libdeflate_alloc_compressor", d.alloc);
  load(lib, "libdeflate_zlib_compress", d.zlib_compress);
  load(lib, "libdeflate_zlib_compress_bound", d.zlib_bound);
  load(lib, "libdeflate_free_compressor", d.free);
  // Level 1 is the only compressor made; the bool test fails without it.
  if (d.alloc) d.level1 = d.alloc(1);
  return d;
}

void put_be32(Bytes& out, std::uint32_t v) {
  // Big-endian, most significant byte first: 1280 becomes 00 00 05 00.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A whole RGB PNG around one zlib stream of filtered rows.
Bytes png_around(const Zlib& z, std::uint32_t w, std::uint32_t h, const Bytes& zstream,
                 std::uint8_t colour_type) {
  // Signature, then IHDR, one IDAT and IEND. Each chunk is its length, its four-letter type, its
  // data and a CRC-32 over the type and data only; at marks where the type begins so the length
  // stays out of the CRC.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto chunk = [&](const char* type, const std::uint8_t* data, std::size_t n) {
    put_be32(png, static_cast<std::uint32_t>(n));
    const std::size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    if (n) png.insert(png.end(), data, data + n);
    put_be32(png, static_cast<std::uint32_t>(
                      z.crc32(0, png.data() + at, static_cast<uInt>(png.size() - at))));
  };
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  // 8 bits, colour type 2 (RGB) or 6 (RGBA), deflate, adaptive filters, no interlace.
  ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});
  chunk("IHDR", ihdr.data(), ihdr.size());
  chunk("IDAT", zstream.data(), zstream.size());
  chunk("IEND", nullptr, 0);
  return png;
}

// zlib over `parts` slices on as many threads; raw deflate streams cut with a sync flush
// concatenate into one (as pigz does), and the Adler-32 sums combine.
Bytes zlib_parallel(const Zlib& z, const Bytes& in, int parts, int level, int strategy) {
  // Cuts the input at in.size() * i / parts: two parts of the 3,072,800-byte rows meet at byte
  // 1,536,400. Each part is raw deflate (window bits -15) with a dictionary of its own, so nothing
  // refers across a cut. Every part but the last ends with a sync flush, which leaves a non-final
  // stream on a byte boundary, and the last ends with Z_FINISH; joined, they form one valid
  // deflate stream. A single part is plain one-shot zlib.
  struct Part {
    std::size_t from = 0, len = 0;
    std::unique_ptr<std::uint8_t[]> out;  // not zero-filled: only the pages written are touched
    std::size_t out_len = 0;
    uLong adler = 1;
    bool ok = false;
  };
  std::vector<Part> p(static_cast<std::size_t>(parts));
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i].from = in.size() * i / p.size();
    p[i].len = in.size() * (i + 1) / p.size() - p[i].from;
  }
  auto work = [&](std::size_t i) {
    Part& part = p[i];
    z_stream s{};
    if (z.init2(&s, level, Z_DEFLATED, -15, 8, strategy, ZLIB_VERSION,
                static_cast<int>(sizeof(z_stream))) != Z_OK) {
      return;
    }
    // The bound holds the part's compressed size; the extra 64 bytes leave room for the sync flush
    // marker.
    const std::size_t bound = z.bound(&s, part.len) + 64;
    part.out = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    s.next_in = const_cast<Bytef*>(in.data() + part.from);
    s.avail_in = static_cast<uInt>(part.len);
    s.next_out = part.out.get();
    s.avail_out = static_cast<uInt>(bound);
    const bool last = i + 1 == p.size();
    const int rc = z.deflate(&s, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A middle part succeeds only if deflate consumed all its input in one call; the last part
    // must reach the end of the stream.
    part.ok = last ? rc == Z_STREAM_END : (rc == Z_OK && s.avail_in == 0);
    part.out_len = bound - s.avail_out;
    z.end(&s);
    // Each part's Adler-32 starts from 1 over its own slice; they are combined in order below.
    part.adler = z.adler32(1, in.data() + part.from, static_cast<uInt>(part.len));
  };
  std::vector<std::thread> threads;
  // Parts 1 and up run on new threads and part 0 on the calling thread, so parts threads are busy
  // at once.
  for (std::size_t i = 1; i < p.size(); ++i) threads.emplace_back(work, i);
  work(0);
  for (auto& t : threads) t.join();
  Bytes out = {0x78, 0x01};  // deflate, 32 KiB window, fastest
  uLong adler = p[0].adler;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Any failed part makes the whole result empty, which encode_rows and timed turn into a
    // failure.
    if (!p[i].ok) return {};
    out.insert(out.end(), p[i].out.get(), p[i].out.get() + p[i].out_len);
    // adler32_combine needs the length of the slice being appended; the result equals one Adler-32
    // over the whole input.
    if (i) adler = z.adler32_combine(adler, p[i].adler, static_cast<z_off_t>(p[i].len));
  }
  // The zlib trailer is the big-endian Adler-32 of the uncompressed data.
  put_be32(out, static_cast<std::uint32_t>(adler));
  return out;
}

// libdeflate's zlib call writes a complete zlib stream, header and trailer included, and returns 0
// when the output does not fit, which ends up as an empty PNG and a failure.
Bytes libdeflate_zlib(const Libdeflate& d, const Bytes& in) {
  // Not zero-filled: only the pages written are touched.
  const std::size_t bound = d.zlib_bound(d.level1, in.size());
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  const std::size_t n = d.zlib_compress(d.level1, in.data(), in.size(), buf.get(), bound);
  return Bytes(buf.get(), buf.get() + n);
}

// One way to make the PNG from BGRX pixels, in this benchmark only.
struct Recipe {
  // Fields in order of brace initialisation: name, filter, libdeflate, level, strategy, threads,
  // rgba. level, strategy and threads apply only to the zlib path; libdeflate always uses its
  // level-1 compressor on one thread.
  std::string name;
  int filter = 0;  ///< PNG filter of every row: 0 none, 2 Up
  bool libdeflate = false;
  int level = 1;
  int strategy = Z_DEFAULT_STRATEGY;
  int threads = 1;
  bool rgba = false;  ///< RGBA rows of the captured image instead of RGB ones
};

// The header always says kWidth x kHeight, so rows must be of the full 1280x800 picture; colour
// type 6 goes with the RGBA rows, 2 with RGB.
Bytes encode_rows(const Zlib& z, const Libdeflate& d, const Recipe& r, const Bytes& rows) {
  Bytes zs = r.libdeflate ? libdeflate_zlib(d, rows)
                          : zlib_parallel(z, rows, r.threads, r.level, r.strategy);
  return zs.empty() ? Bytes{} : png_around(z, kWidth, kHeight, zs, r.rgba ? 6 : 2);
}

// ---------------------------------------------------------------- raw XCB reads

// A connection of its own, for reading pixels without the backend around it.
class Probe {
 public:
  // A separate connection on which the probe cases read the drawn window with GetImage or MIT-SHM,
  // so the backend's own steps stay out of those timings.
  explicit Probe(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
  }
  // A segment is detached on both sides only when attach_shm succeeded.
  ~Probe() {
    if (shm_addr_) {
      xcb_shm_detach(c_, seg_);
      ::shmdt(shm_addr_);
    }
    xcb_disconnect(c_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // GetImage, the way the backend reads: the reply comes through the socket.
  Bytes get_image(std::uint32_t drawable, int w, int h) {
    // Plane mask ~0u asks for all planes in Z format; the reply's pixel data is copied out and the
    // reply freed. An empty result means the request failed.
    auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0,
                                static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u);
    xcb_get_image_reply_t* r = xcb_get_image_reply(c_, cookie, nullptr);
    if (!r) return {};
    const std::uint8_t* data = xcb_get_image_data(r);
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(r));
    Bytes out(data, data + length);
    std::free(r);
    return out;
  }

  // The same request without the copy, so the timed case holds the round trip and transfer only; 0
  // on failure becomes a failed run.
  std::size_t get_image_size(std::uint32_t drawable, int w, int h) {
    auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0,
                                static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u);
    xcb_get_image_reply_t* r = xcb_get_image_reply(c_, cookie, nullptr);
    if (!r) return 0;
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(r));
    std::free(r);
    return length;
  }

  // Sets up a shared memory segment for w x h 32-bit pixels; empty when it worked, else why.
  std::string attach_shm(int w, int h) {
    // Creates a private segment of w * h * 4 bytes, maps it here and has the server attach it,
    // checked with a round trip so a refusal shows up now. The returned reason is printed and
    // disables the SHM cases.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_shm_id);
    if (!ext || !ext->present) return "the X server has no MIT-SHM";
    shm_bytes_ = std::size_t(w) * h * 4;
    const int id = ::shmget(IPC_PRIVATE, shm_bytes_, IPC_CREAT | 0600);
    if (id < 0) return "shmget failed";
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return "shmat failed";
    }
    seg_ = xcb_generate_id(c_);
    xcb_generic_error_t* err = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg_, id, 0));
    // The segment goes away once both sides have detached.
    ::shmctl(id, IPC_RMID, nullptr);
    if (err) {
      std::free(err);
      ::shmdt(addr);
      return "the X server could not attach the segment";
    }
    shm_addr_ = static_cast<std::uint8_t*>(addr);
    return "";
  }

  // ShmGetImage: the server writes the pixels into the shared segment.
  const std::uint8_t* shm_get_image(std::uint32_t drawable, int w, int h) {
    // The pointer is into the shared segment, so each call overwrites what the previous one
    // returned. A reply that reports fewer bytes than the segment holds counts as failure.
    auto cookie =
        xcb_shm_get_image(c_, drawable, 0, 0, static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0);
    xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(c_, cookie, nullptr);
    if (!r) return nullptr;
    const bool ok = r->size >= shm_bytes_;
    std::free(r);
    return ok ? shm_addr_ : nullptr;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* shm_addr_ = nullptr;
  std::size_t shm_bytes_ = 0;
};

// ---------------------------------------------------------------- peers

struct Sample {
  // NaN marks a figure not taken; an empty error means the run counts. bytes is what the run
  // produced: encoded size, raw size or, for the listing case, the number of windows.
  double ms = kNaN;
  std::size_t bytes = 0;
  std::string error;
  double cpu_ms = kNaN;     ///< CPU time of the client: this process, or the peer's process
  double server_ms = kNaN;  ///< CPU time the X server spent meanwhile
};

// CPU time of the X server, from /proc/PID/task/*/schedstat (nanoseconds on the CPU).
class ServerCpu {
 public:
  // The process listening on the display's socket, or none (the column stays empty).
  explicit ServerCpu(const std::string& display) {
    // For display ":99" the path is "/tmp/.X11-unix/X99". Entries of /proc/net/unix with the given
    // flags value and that path, in the filesystem or the abstract namespace, yield inodes written
    // as "socket:[INODE]", the form the fd links under /proc read back as. The first numeric /proc
    // entry holding one of them is taken as the server; without a match pid stays -1 and every X
    // server figure is NaN. Unreadable directories are skipped through the error codes.
    const std::string path = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
    std::set<std::string> sockets;
    std::ifstream unix_sockets("/proc/net/unix");
    for (std::string line; std::getline(unix_sockets, line);) {
      std::istringstream in(line);
      std::string num, refs, proto, flags, type, state, inode, name;
      in >> num >> refs >> proto >> flags >> type >> state >> inode >> name;
      if (flags == "00010000" && (name == path || name == "@" + path)) {
        sockets.insert("socket:[" + inode + "]");
      }
    }
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = proc.path().filename();
      if (sockets.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        if (sockets.count(std::filesystem::read_symlink(fd.path(), link_ec).string())) {
          pid_ = std::stoi(pid);
          return;
        }
      }
    }
  }
  pid_t pid() const { return pid_; }
  // Sums the first field of schedstat, nanoseconds on the CPU, over the threads the server has at
  // the moment of reading, and returns milliseconds; callers subtract two readings.
  double ms() const {
    if (pid_ <= 0) return kNaN;
    double ns = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream f(task.path() / "schedstat");
      double run = 0;
      if (f >> run) ns += run;
    }
    return ns / 1e6;
  }

 private:
  pid_t pid_ = -1;
};

// Points at the ServerCpu in main, which lives until main returns; before that every server figure
// is NaN.
const ServerCpu* g_server = nullptr;

double server_ms() { return g_server ? g_server->ms() : kNaN; }

// CPU time of every thread of this process, so the worker threads of the two-thread encoders are
// counted too.
double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The pointers point into strings, which must stay alive and unchanged until the spawn; the
// trailing null ends the list as exec expects.
std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The format of an encoded image, by its signature; empty when it is none of ours.
std::string_view image_kind(const Bytes& b) {
  // Only the leading bytes are checked: the PNG signature's first four, the JPEG start marker, or
  // RIFF with WEBP at offset 8.
  if (b.size() > 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "PNG";
  if (b.size() > 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return "JPEG";
  if (b.size() > 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return "WebP";
  }
  return "";
}

// Runs argv, timed from spawn to exit. Its standard output is read to the end and counted
// when it writes the PNG there; else out_file is the PNG it writes.
Sample run_peer(std::vector<std::string> argv, std::vector<std::string>& env,
                const std::optional<std::filesystem::path>& out_file, Bytes* keep = nullptr,
                std::string_view want = "PNG") {
  // The child gets /dev/null as standard input, the pipe or /dev/null as standard output, and a
  // memory file as standard error, read back only when the run fails. The parent closes its copy
  // of the write end right after spawning, so the read loop sees end of file when the child exits;
  // reading to the end before waiting keeps the child from blocking on a full pipe. wait4 supplies
  // the child's own user and system time, and the X server's CPU is taken over the same span.
  Sample s;
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of the child except as the standard output the file actions set
  // up.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {kNaN, 0, "pipe failed"};
  const int err_fd = ::memfd_create("peer-stderr", MFD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_file) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  }
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  auto args = c_array(argv);
  auto envp = c_array(env);
  pid_t pid = -1;
  // The server is sampled before the clock starts and after it stops, so reading /proc stays out
  // of the wall-clock figure.
  const double server0 = server_ms();
  const auto t0 = Clock::now();
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    if (err_fd >= 0) ::close(err_fd);
    return {kNaN, 0, fmt::format("cannot start {}: {}", argv[0], std::strerror(rc))};
  }
  Bytes out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
    if (n > 0) {
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  rusage usage{};
  // Retried until the child is reaped; an interrupting signal does not leave it a zombie.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  s.ms = ms_since(t0);
  s.server_ms = server_ms() - server0;
  auto tv_ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  s.cpu_ms = tv_ms(usage.ru_utime) + tv_ms(usage.ru_stime);
  ::close(pipe_fds[0]);
  if (out_file) {
    std::ifstream f(*out_file, std::ios::binary);
    // scrot writes its PNG to a file, so the file is read back and checked the same way a pipe's
    // bytes are.
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  s.bytes = out.size();
  const bool image = image_kind(out) == want;
  // /bin/true is the process-start baseline and produces nothing, so only its exit status is
  // checked.
  const bool wants_image = argv[0] != "true" && argv[0] != "/bin/true";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || (wants_image && !image)) {
    std::string err;
    if (err_fd >= 0) {
      err.resize(2000);
      // Up to 2000 bytes of the child's standard error, read from the start of the memory file, go
      // into the error message.
      const ssize_t n = ::pread(err_fd, err.data(), err.size(), 0);
      err.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    s.error = fmt::format("{} status {}{}: {}", argv[0], status,
                          image ? "" : fmt::format(", no {}", want), err);
  }
  if (err_fd >= 0) ::close(err_fd);
  // keep receives the output even on failure; main uses this to save what the peers made.
  if (keep) *keep = std::move(out);
  return s;
}

// ---------------------------------------------------------------- cases

// What a case makes; peers are processes and run in --peer-runs of the rounds.
enum class Out { png, jpeg, webp, raw, windows, peer_png, peer_jpeg, peer_webp, peer_nothing };

// Peer cases run in --peer-runs of the rounds, all others in --runs.
bool is_peer(Out out) {
  return out == Out::peer_png || out == Out::peer_jpeg || out == Out::peer_webp ||
         out == Out::peer_nothing;
}

// ms, cpu and server collect figures of successful runs only. bytes keeps the last non-zero size,
// failures counts failed runs and first_error keeps the first message.
struct Case {
  std::string name;
  Out out = Out::png;
  std::function<Sample()> run;
  std::vector<double> ms;
  std::vector<double> cpu;     ///< client CPU ms per run
  std::vector<double> server;  ///< X server CPU ms per run
  std::size_t bytes = 0;
  int failures = 0;
  std::string first_error;
};

// Cases are looked up by name with a linear search, so names must differ; with duplicates find
// returns the first.
class Cases {
 public:
  void add(std::string name, Out out, std::function<Sample()> run) {
    // Fields in the order of Case: name, out, run, then empty figures, zero bytes, zero failures
    // and no error.
    cases_.push_back({std::move(name), out, std::move(run), {}, {}, {}, 0, 0, ""});
  }
  const Case* find(const std::string& name) const {
    for (const auto& c : cases_) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
  double med(const std::string& name) const {
    const Case* c = find(name);
    return c ? median(c->ms) : kNaN;
  }
  double p90(const std::string& name) const {
    const Case* c = find(name);
    return c ? percentile(c->ms, 0.9) : kNaN;
  }
  std::vector<Case>& all() { return cases_; }

  // Each case once, unrecorded: warms caches and drops a case that cannot run at all.
  void warm_up() {
    // A case whose first run fails, a missing peer program for instance, is reported and removed
    // before measuring, so find and print_row skip it later.
    for (auto& c : cases_) {
      Sample s = c.run();
      if (!s.error.empty()) {
        std::cout << fmt::format("  {}: {} (left out)\n", c.name, s.error);
        c.first_error = s.error;
      }
    }
    std::erase_if(cases_, [](const Case& c) { return !c.first_error.empty(); });
  }

  // rounds x (every own case, and peers in peer_runs of the rounds), in shuffled order.
  void measure(int runs, int peer_runs) {
    // due(n) is true in exactly n of the rounds, spread evenly: with 50 rounds and 20 peer runs it
    // first holds at rounds 2, 4 and 7 (counting from 0), since floor(0.4 * (r + 1)) grows there,
    // and 20 times in all, while a count equal to the rounds is due every round. The fixed seed
    // gives the same shuffled order on every run.
    const int rounds = std::max(runs, peer_runs);
    std::mt19937 rng(7);
    for (int r = 0; r < rounds && !g_stop; ++r) {
      auto due = [&](int n) { return (r + 1) * n / rounds != r * n / rounds; };
      std::vector<Case*> order;
      for (auto& c : cases_) {
        if (due(is_peer(c.out) ? peer_runs : runs)) order.push_back(&c);
      }
      std::shuffle(order.begin(), order.end(), rng);
      for (Case* c : order) {
        Sample s = c->run();
        if (s.error.empty()) {
          c->ms.push_back(s.ms);
          if (!std::isnan(s.cpu_ms)) c->cpu.push_back(s.cpu_ms);
          if (!std::isnan(s.server_ms)) c->server.push_back(s.server_ms);
          if (s.bytes) c->bytes = s.bytes;
        } else if (c->failures++ == 0) {
          c->first_error = s.error;
        }
      }
      // Progress is printed every tenth round and after the last.
      if ((r + 1) % 10 == 0 || r + 1 == rounds) {
        std::cout << fmt::format("  round {}/{}\n", r + 1, rounds) << std::flush;
      }
    }
  }

 private:
  std::vector<Case> cases_;
};

// f returns the size of what it made, 0 when it failed.
template <class F>
Sample timed(F f) {
  // f must return the size of what it produced, 0 meaning failure, in which case measure drops the
  // run. Initialisers in braces are evaluated left to right, so the wall time is taken before the
  // CPU and X server readings.
  const double server0 = server_ms();
  const double cpu0 = process_cpu_ms();
  const auto t0 = Clock::now();
  const std::size_t bytes = f();
  Sample s{ms_since(t0), bytes, "", process_cpu_ms() - cpu0, server_ms() - server0};
  if (bytes == 0) s.error = "failed";
  return s;
}

void save(const Options& o, const std::string& name, const Bytes& png) {
  // Does nothing without --save or for an empty result; the directory is created on first use.
  if (!o.save || png.empty()) return;
  std::filesystem::create_directories(*o.save);
  std::ofstream(*o.save / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

// For the window listing, bytes holds the window count rather than a size; the /bin/true baseline
// shows "-".
std::string output(const Case& c) {
  switch (c.out) {
    case Out::png:
    case Out::peer_png:
      return fmt_bytes(c.bytes) + " PNG";
    case Out::jpeg:
    case Out::peer_jpeg:
      return fmt_bytes(c.bytes) + " JPEG";
    case Out::webp:
    case Out::peer_webp:
      return fmt_bytes(c.bytes) + " WebP";
    case Out::raw:
      return fmt_bytes(c.bytes) + " raw";
    case Out::windows:
      return fmt::format("{} windows", c.bytes);
    case Out::peer_nothing:
      break;
  }
  return "-";
}

// PNG is also the result for any format value not listed.
Out out_of(corvel_core::capture::ImageFormat format, bool peer) {
  using corvel_core::capture::ImageFormat;
  switch (format) {
    case ImageFormat::Jpeg:
      return peer ? Out::peer_jpeg : Out::jpeg;
    case ImageFormat::Webp:
      return peer ? Out::peer_webp : Out::webp;
    case ImageFormat::Png:
      break;
  }
  return peer ? Out::peer_png : Out::png;
}

std::string failures(const Case& c) {
  // Empty for a case that never failed, otherwise the count and the first message, appended after
  // its row.
  return c.failures ? fmt::format(" {} FAILED: {}", c.failures, c.first_error) : "";
}

// Wall-clock median and p90; CPU medians of the client (this process, or the peer's) and
// of the X server over the same span.
constexpr const char* kRowFormat = "| {:<50} | {:>4} | {:>9} | {:>9} | {:>7} | {:>7} | {:>14} |";
// Rule widths match the column widths of kRowFormat, so header, rule and rows line up as one
// table.
constexpr const char* kRowRule =
    "|----------------------------------------------------|------|-----------|-----------|"
    "---------|---------|----------------|";

std::string header_cells() {
  // The same format as the rows, with titles in place of figures.
  return fmt::format(kRowFormat, "case", "runs", "median ms", "p90 ms", "CPU ms", "X ms", "output");
}

std::string row_cells(const Case& c) {
  return fmt::format(kRowFormat, c.name, c.ms.size(), fmt_num(median(c.ms), 2),
                     fmt_num(percentile(c.ms, 0.9), 2), fmt_num(median(c.cpu), 1),
                     fmt_num(median(c.server), 1), output(c));
}

void print_table_header() { std::cout << header_cells() << "\n" << kRowRule << "\n"; }

// A case that was never added, or was dropped in the warm-up, prints no row.
void print_row(const Cases& cases, const std::string& name) {
  const Case* c = cases.find(name);
  if (!c) return;
  std::cout << row_cells(*c) << failures(*c) << "\n";
}

}  // namespace

// Runs in stages: start the private desktop and find its server's process, connect the backend,
// open the windows, check what the backend captures against the picture, register all cases, warm
// up, measure, then print the tables and the goals. The case lambdas capture locals of main by
// reference, which stay alive until it returns.
int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  // The load average is printed at the start and again at the end, so a busy machine shows in the
  // report.
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::cout << fmt::format("capture benchmark: {} cores, load average {:.2f} {:.2f} {:.2f}\n",
                           std::thread::hardware_concurrency(), load[0], load[1], load[2]);

  const corvel_test::PrivateDesktop desktop;
  const std::string display = desktop.display();
  // Its pid is found through the display socket of the server the desktop started.
  const ServerCpu server_cpu(display);
  // From here on every timed run and peer run records the server's CPU as well.
  g_server = &server_cpu;
  auto backend = corvel_core::capture::x11::make_x11_backend(display);
  const ScreenCapture capture(backend);
  // Connect first: the backend redirects the top-level windows on connecting.
  if (auto w = backend->list_windows(); !w) {
    std::cerr << "the backend cannot reach " << display << ": " << w.error().display() << "\n";
    return 1;
  }

  // Without --no-gtk a GTK fixture window in one solid colour is opened; if that throws, its cases
  // are left out and the run carries on.
  std::unique_ptr<corvel_test::FixtureWindow> gtk;
  if (o.gtk) {
    try {
      gtk = std::make_unique<corvel_test::FixtureWindow>(
          desktop, corvel_test::FixtureWindow::Options{.title = "corvel-bench solid",
                                                       .width = kWidth,
                                                       .height = kHeight,
                                                       .x = 0,
                                                       .y = 0,
                                                       .color = "3366cc"});
    } catch (const std::exception& e) {
      std::cout << "GTK fixture window left out: " << e.what() << "\n";
    }
  }
  // Opened after the GTK window so it ends up on top.
  const Canvas picture = application_picture(kWidth, kHeight);
  // Mapped last, so it is on top and the screen shows it too.
  const DrawnWindow drawn(display, picture, "corvel-bench application");
  // Read once; every drawn-window case uses this id.
  const std::uint32_t ui = drawn.id();
  std::cout << fmt::format("Xvfb {} (pid {}) {}x{}x24; drawn window 0x{:x}", display,
                           server_cpu.pid(), kWidth, kHeight, ui)
            << (gtk ? fmt::format(", GTK solid window 0x{:x}", gtk->xid()) : std::string()) << "\n";

  // What the measured cases read, checked once.
  RgbaImage ours_rgba;
  {
    // ours_rgba is kept: the encoder case and the RGBA rows for the prototypes both use this one
    // capture.
    auto img = backend->capture_window(ui, ours_rgba);
    if (!img) {
      std::cerr << "capture_window failed: " << img.error().display() << "\n";
      return 1;
    }
    RgbaImage screen_rgba;
    // The drawn window is created at 0, 0 with the screen's size, so the screen capture is
    // compared with the same picture; SIZE_MAX is printed when the screen capture failed.
    auto screen = backend->capture_screen_rect({0, 0, kWidth, kHeight}, screen_rgba);
    std::cout << fmt::format(
        "check: window capture differs from the drawn picture in {} pixels, screen capture in "
        "{}\n",
        mismatches(ours_rgba, picture), screen ? mismatches(screen_rgba, picture) : SIZE_MAX);
    // The PNGs our path makes are saved once, for looking at, when --save is given.
    if (auto png = capture.capture_window(ui)) save(o, "ours-window.png", *png);
    if (auto png = capture.capture_region(0, 0, kWidth, kHeight)) {
      save(o, "ours-screen.png", *png);
    }
  }

  Cases cases;
  const std::string w_ui = "ours: window (drawn application picture)";
  const std::string w_gtk = "ours: window (GTK, one solid colour)";
  const std::string screen = "ours: screen, capture_region 1280x800";
  // Each own case wraps one public capture call in timed and reports the PNG size, or 0 on
  // failure.
  cases.add(w_ui, Out::png, [&] {
    return timed([&]() -> std::size_t {
      auto png = capture.capture_window(ui);
      return png ? png->size() : 0;
    });
  });
  if (gtk) {
    cases.add(w_gtk, Out::png, [&] {
      return timed([&]() -> std::size_t {
        auto png = capture.capture_window(gtk->xid());
        return png ? png->size() : 0;
      });
    });
  }
  cases.add(screen, Out::png, [&] {
    return timed([&]() -> std::size_t {
      auto png = capture.capture_region(0, 0, kWidth, kHeight);
      return png ? png->size() : 0;
    });
  });

  // Pictures made to measure (the screenshot query fields), drawn window.
  using corvel_core::capture::ImageFormat;
  using corvel_core::capture::PictureOptions;
  // A picture case pairs our options with the import arguments that ask for the same output, so
  // each can be compared with a peer.
  struct PictureCase {
    std::string name;
    PictureOptions options;
    std::vector<std::string> peer_args;  ///< import's arguments after the window id
  };
  auto picture_options = [](ImageFormat format, std::optional<std::uint32_t> max_width) {
    PictureOptions o;
    o.format = format;
    o.max_width = max_width;
    return o;
  };
  // The names start with "ours: ", six characters that substr(6) drops to name the matching peer,
  // as in "peer of picture png".
  const std::vector<PictureCase> pictures = {
      {"ours: picture png", picture_options(ImageFormat::Png, std::nullopt), {"png:-"}},
      {"ours: picture jpeg q80",
       picture_options(ImageFormat::Jpeg, std::nullopt),
       {"-quality", "80", "jpeg:-"}},
      {"ours: picture webp q80",
       picture_options(ImageFormat::Webp, std::nullopt),
       {"-quality", "80", "webp:-"}},
      {"ours: picture jpeg q80, 1024 wide",
       picture_options(ImageFormat::Jpeg, 1024),
       {"-resize", "1024x", "-quality", "80", "jpeg:-"}},
  };
  for (const auto& p : pictures) {
    // The options are copied into the lambda, since p only lives for this loop.
    cases.add(p.name, out_of(p.options.format, false), [&capture, ui, options = p.options] {
      return timed([&]() -> std::size_t {
        auto picture = capture.capture_window_picture(ui, options);
        return picture ? picture->bytes.size() : 0;
      });
    });
  }

  // Where the time goes.
  const std::string s_raw = "backend capture_window, RGBA";
  const std::string s_list = "  of which: window listing (list_windows)";
  const std::string s_get = "  of which: GetImage alone (own connection)";
  const std::string s_conv = "  of which: BGRX -> RGBA conversion";
  const std::string s_png = "rgba_to_png (RGBA, Up filter, ISA-L 1)";
  const std::string s_screen_raw = "backend capture_screen_rect, RGBA";
  // The probe is also the source of the raw BGRX pixels that the conversion and encoder cases work
  // on.
  Probe probe(display);
  // One GetImage of the drawn window, 1280 * 800 * 4 = 4,096,000 bytes; anything shorter ends the
  // benchmark.
  const Bytes bgrx = probe.get_image(ui, kWidth, kHeight);
  if (bgrx.size() < std::size_t(kWidth) * kHeight * 4) {
    std::cerr << "GetImage of the drawn window failed\n";
    return 1;
  }
  cases.add(s_raw, Out::raw, [&] {
    return timed([&]() -> std::size_t {
      // The daemon reuses a buffer per thread; so does this.
      static RgbaImage img;
      // The raw case reports the RGBA size, 4,096,000 bytes, on success.
      return backend->capture_window(ui, img) ? img.pixels.size() : 0;
    });
  });
  cases.add(s_list, Out::windows, [&] {
    return timed([&]() -> std::size_t {
      auto l = backend->list_windows();
      return l ? l->size() : 0;
    });
  });
  // Times the request and transfer only, with the copy left out.
  cases.add(s_get, Out::raw,
            [&] { return timed([&] { return probe.get_image_size(ui, kWidth, kHeight); }); });
  cases.add(s_conv, Out::raw, [&] {
    return timed([&] { return bgrx_to_rgba(bgrx.data(), std::size_t(kWidth) * kHeight).size(); });
  });
  cases.add(s_png, Out::png, [&] {
    return timed([&]() -> std::size_t {
      // Encodes the same captured pixels each run, so only the encoder is timed.
      auto png = corvel_core::capture::rgba_to_png(ours_rgba.pixels, kWidth, kHeight);
      return png ? png->size() : 0;
    });
  });
  cases.add(s_screen_raw, Out::raw, [&] {
    return timed([&]() -> std::size_t {
      static RgbaImage img;
      return backend->capture_screen_rect({0, 0, kWidth, kHeight}, img) ? img.pixels.size() : 0;
    });
  });

  // Prototypes of faster paths, bench-only.
  const std::string p_shm = "MIT-SHM GetImage (xcb_shm_get_image)";
  const std::string p_reuse = "BGRX -> RGBA into a reused buffer";
  const std::string p_rows = "BGRX -> RGB rows, no filter";
  const std::string p_rows_up = "BGRX -> RGB rows, Up filter";
  const std::string p_spng = "spng, RGB, zlib 1, no filter";
  // Both libraries are loaded whatever the options; with --no-prototypes nothing uses them.
  const Zlib z = load_zlib();
  const Libdeflate ld = load_libdeflate();
  std::string shm_problem;
  std::vector<Recipe> recipes;
  if (o.prototypes) {
    // The segment is set up only for the prototypes; its reason, if any, removes the SHM cases.
    shm_problem = probe.attach_shm(kWidth, kHeight);
    if (!shm_problem.empty()) std::cout << "MIT-SHM prototypes left out: " << shm_problem << "\n";
    if (!z) std::cout << "zlib prototypes left out: libz.so.1 did not load\n";
    if (!ld) std::cout << "libdeflate prototypes left out: libdeflate.so.0 did not load\n";
    if (z) {
      // Each recipe needs zlib, for the CRCs in png_around at least; the libdeflate recipes are
      // added only when that library loaded.
      recipes.push_back({"zlib 1, 2 threads", 0, false, 1, Z_DEFAULT_STRATEGY, 2});
      if (ld) {
        recipes.push_back(
            {"RGBA, libdeflate 1 (the encoder before)", 0, true, 1, Z_DEFAULT_STRATEGY, 1, true});
      }
      if (ld) recipes.push_back({"libdeflate 1", 0, true, 1, Z_DEFAULT_STRATEGY, 1});
      if (ld) recipes.push_back({"libdeflate 1, Up filter", 2, true, 1, Z_DEFAULT_STRATEGY, 1});
      recipes.push_back({"zlib 1 RLE, Up filter", 2, false, 1, Z_RLE, 1});
      recipes.push_back({"zlib 1 RLE, Up filter, 2 threads", 2, false, 1, Z_RLE, 2});
    }
  }
  // Rows made once for the encoder cases, so those cases time compression and PNG framing alone.
  const Bytes rows = bgrx_to_rgb_rows(bgrx.data(), kWidth, kHeight, 0);
  Bytes reused;         // kept between runs, as a long-lived capturer could
  Bytes pipeline_rows;  // the same, for the whole pipelines
  // The same pixels with the Up filter, for recipes with filter 2.
  const Bytes rows_up = bgrx_to_rgb_rows(bgrx.data(), kWidth, kHeight, 2);
  // Unfiltered RGBA rows of what the backend captured.
  Bytes rows_rgba;
  // Each row is a 0 filter byte and then 1280 * 4 bytes of RGBA, 5121 bytes a row.
  for (std::uint32_t y = 0; y < ours_rgba.height; ++y) {
    rows_rgba.push_back(0);
    const auto row = ours_rgba.pixels.begin() + std::ptrdiff_t{y} * ours_rgba.width * 4;
    rows_rgba.insert(rows_rgba.end(), row, row + std::ptrdiff_t{ours_rgba.width} * 4);
  }
  // RGBA rows for the rgba recipe, Up rows for any non-zero filter, unfiltered RGB otherwise.
  auto rows_of = [&](const Recipe& r) -> const Bytes& {
    return r.rgba ? rows_rgba : r.filter ? rows_up : rows;
  };
  // A whole prototype pipeline: a shared-memory read, conversion into rows kept from run to run,
  // and the recipe's encoder. An empty result marks a failed read.
  auto shm_png = [&](const Recipe& r) -> Bytes {
    const std::uint8_t* px = probe.shm_get_image(ui, kWidth, kHeight);
    if (!px) return {};
    bgrx_to_rgb_rows_into(px, kWidth, kHeight, r.filter, pipeline_rows);
    return encode_rows(z, ld, r, pipeline_rows);
  };
  if (o.prototypes) {
    if (shm_problem.empty()) {
      cases.add(p_shm, Out::raw, [&] {
        return timed([&]() -> std::size_t {
          // A successful read always reports the full 4,096,000 bytes, the size of the segment.
          return probe.shm_get_image(ui, kWidth, kHeight) ? std::size_t(kWidth) * kHeight * 4 : 0;
        });
      });
    }
    cases.add(p_reuse, Out::raw, [&] {
      return timed(
          [&] { return bgrx_to_rgba_into(bgrx.data(), std::size_t(kWidth) * kHeight, reused); });
    });
    cases.add(p_rows, Out::raw, [&] {
      return timed([&] { return bgrx_to_rgb_rows(bgrx.data(), kWidth, kHeight, 0).size(); });
    });
    cases.add(p_rows_up, Out::raw, [&] {
      return timed([&] { return bgrx_to_rgb_rows(bgrx.data(), kWidth, kHeight, 2).size(); });
    });
    cases.add(p_spng, Out::png,
              [&] { return timed([&] { return spng_rgb(rows, kWidth, kHeight).size(); }); });
    for (const Recipe& r : recipes) {
      // The lambda holds r by reference into recipes, so recipes must not change after this loop.
      cases.add("encode: " + r.name, Out::png,
                [&] { return timed([&] { return encode_rows(z, ld, r, rows_of(r)).size(); }); });
      // The RGBA recipe encodes what the backend captured, so it gets no shared-memory pipeline.
      if (shm_problem.empty() && !r.rgba) {
        cases.add("SHM + rows + " + r.name, Out::png,
                  [&] { return timed([&] { return shm_png(r).size(); }); });
      }
    }
    // The prototypes' PNGs must hold the same pixels as ours.
    std::vector<std::pair<std::string, Bytes>> made = {
        {"spng RGB", spng_rgb(rows, kWidth, kHeight)}};
    for (const Recipe& r : recipes) {
      // Each recipe's PNG is made the way its whole pipeline makes it where there is one, else
      // from the prepared rows, and decoded below to count differing pixels.
      made.emplace_back(
          r.name, shm_problem.empty() && !r.rgba ? shm_png(r) : encode_rows(z, ld, r, rows_of(r)));
    }
    std::cout << "check: prototype PNGs decoded, pixels differing from the picture:";
    for (const auto& [name, png] : made) {
      auto img = decode_png(png);
      std::cout << fmt::format(" {}: {};", name,
                               img ? std::to_string(mismatches(*img, picture)) : "NO PNG");
      // Every character that is not a letter or digit becomes a dash: "zlib 1, 2 threads" gives
      // "proto-zlib-1--2-threads.png".
      std::string file = name;
      std::replace_if(
          file.begin(), file.end(), [](char ch) { return !std::isalnum(ch); }, '-');
      save(o, "proto-" + file + ".png", png);
    }
    std::cout << "\n";
  }

  // Peers.
  std::vector<std::string> env = corvel_test::environment_with(desktop.process_env());
  // The pid in the name keeps concurrent runs apart; the directory holds scrot's output file and
  // is removed after measuring.
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / fmt::format("corvel-bench-capture-{}", ::getpid());
  std::filesystem::create_directories(tmp);
  const auto scrot_file = tmp / "scrot.png";
  // import takes the window id in hex.
  const std::string id = fmt::format("0x{:x}", ui);
  const std::string i_ui = "import -window <drawn> png:-";
  const std::string i_q10 = "import -window <drawn> -quality 10 png:-";
  const std::string i_gtk = "import -window <GTK> png:-";
  const std::string i_root = "import -window root png:-";
  const std::string scrot = "scrot -o -z FILE (whole screen)";
  const std::string spawn_true = "/bin/true (process start alone)";
  if (o.peers) {
    cases.add(i_ui, Out::peer_png, [&] {
      // import writes the PNG to standard output, which run_peer reads and checks.
      return run_peer({"import", "-silent", "-window", id, "png:-"}, env, {});
    });
    // -quality only takes effect after -window: 10 is zlib level 1 without row filters.
    cases.add(i_q10, Out::peer_png, [&] {
      return run_peer({"import", "-silent", "-window", id, "-quality", "10", "png:-"}, env, {});
    });
    if (gtk) {
      const std::string gid = fmt::format("0x{:x}", gtk->xid());
      cases.add(i_gtk, Out::peer_png, [&, gid] {
        return run_peer({"import", "-silent", "-window", gid, "png:-"}, env, {});
      });
    }
    cases.add(i_root, Out::peer_png, [&] {
      return run_peer({"import", "-silent", "-window", "root", "png:-"}, env, {});
    });
    cases.add(scrot, Out::peer_png, [&] {
      // scrot writes to a file, so run_peer reads and checks that file instead of its output.
      return run_peer({"scrot", "-o", "-z", scrot_file.string()}, env, scrot_file);
    });
    // The process-start baseline; no image is expected from it.
    cases.add(spawn_true, Out::peer_nothing, [&] { return run_peer({"/bin/true"}, env, {}); });
    for (const auto& p : pictures) {
      std::vector<std::string> argv = {"import", "-silent", "-window", id};
      argv.insert(argv.end(), p.peer_args.begin(), p.peer_args.end());
      const Out out = out_of(p.options.format, true);
      // argv and out are copied in because the loop's locals end with each pass; the expected
      // image kind follows the format of the case it mirrors.
      cases.add("peer of " + p.name.substr(6), out, [&env, argv, out] {
        return run_peer(argv, env, {}, nullptr,
                        out == Out::peer_png    ? "PNG"
                        : out == Out::peer_jpeg ? "JPEG"
                                                : "WebP");
      });
    }
    // Each peer's output is saved once, outside the timed rounds.
    if (o.save) {
      Bytes png;
      run_peer({"import", "-silent", "-window", id, "png:-"}, env, {}, &png);
      save(o, "import-window.png", png);
      run_peer({"scrot", "-o", "-z", scrot_file.string()}, env, scrot_file, &png);
      save(o, "scrot.png", png);
    }
  }

  std::cout << "warm-up\n";
  // Must come before measure: it drops every case that cannot run at all.
  cases.warm_up();
  std::cout << fmt::format(
      "measuring: {} runs of each own case, {} of each peer, interleaved in "
      "{} rounds, shuffled order\n",
      o.runs, o.peer_runs, std::max(o.runs, o.peer_runs));
  cases.measure(o.runs, o.peer_runs);
  std::filesystem::remove_all(tmp);
  if (g_stop) std::cout << "interrupted: figures so far\n";

  std::cout << fmt::format("\ncapture + PNG, {}x{}, wall-clock\n", kWidth, kHeight);
  print_table_header();
  // Names of cases that were left out or never added print nothing.
  for (const auto& name : {w_ui, w_gtk, screen, i_ui, i_q10, i_gtk, i_root, scrot, spawn_true}) {
    print_row(cases, name);
  }

  std::cout << "\npeer / ours (medians, and p90s; above 1: ours is faster)\n";
  std::cout << fmt::format("| {:<42} | {:<20} | {:>8} | {:>8} |\n", "peer", "against ours",
                           "median", "p90");
  std::cout << "|--------------------------------------------|----------------------|----------|"
               "----------|\n";
  // Each entry is a peer case, the case of ours it is compared with, and the label shown for that
  // pair.
  const std::vector<std::array<std::string, 3>> pairs = {{i_ui, w_ui, "window (drawn)"},
                                                         {i_q10, w_ui, "window (drawn)"},
                                                         {i_gtk, w_gtk, "window (GTK, solid)"},
                                                         {i_root, screen, "screen"},
                                                         {scrot, screen, "screen"}};
  // The ratio is peer over ours, of medians and of p90s; a pair is skipped when either case is
  // missing.
  for (const auto& [peer, ours, label] : pairs) {
    if (!cases.find(peer) || !cases.find(ours)) continue;
    std::cout << fmt::format("| {:<42} | {:<20} | {:>8} | {:>8} |\n", peer, label,
                             fmt_ratio(cases.med(peer), cases.med(ours)),
                             fmt_ratio(cases.p90(peer), cases.p90(ours)));
  }

  std::cout << "\npictures made to measure, drawn window: ours against import doing the same\n";
  print_table_header();
  for (const auto& p : pictures) {
    print_row(cases, p.name);
    print_row(cases, "peer of " + p.name.substr(6));
  }
  std::cout << fmt::format("| {:<42} | {:>8} | {:>8} |\n", "import / ours", "median", "p90");
  for (const auto& p : pictures) {
    const std::string peer = "peer of " + p.name.substr(6);
    if (!cases.find(peer) || !cases.find(p.name)) continue;
    std::cout << fmt::format("| {:<42} | {:>8} | {:>8} |\n", p.name.substr(6),
                             fmt_ratio(cases.med(peer), cases.med(p.name)),
                             fmt_ratio(cases.p90(peer), cases.p90(p.name)));
  }

  std::cout << "\nwhere our time goes (drawn window)\n";
  print_table_header();
  for (const auto& name : {w_ui, s_raw, s_list, s_get, s_conv, s_png, screen, s_screen_raw}) {
    print_row(cases, name);
  }
  // The backend's raw capture plus the encoder's median, set beside the whole capture_window
  // median; the percentages are each step's median over the whole one.
  const double sum = cases.med(s_raw) + cases.med(s_png);
  std::cout << fmt::format(
      "capture + encode medians add up to {} ms against {} ms measured whole; encode is {:.0f}% "
      "of the whole, GetImage {:.0f}%, listing {:.0f}%, conversion {:.0f}%\n",
      fmt_num(sum, 2), fmt_num(cases.med(w_ui), 2), 100 * cases.med(s_png) / cases.med(w_ui),
      100 * cases.med(s_get) / cases.med(w_ui), 100 * cases.med(s_list) / cases.med(w_ui),
      100 * cases.med(s_conv) / cases.med(w_ui));

  if (o.prototypes) {
    std::cout << "\nalternatives (in this benchmark only), against the step of ours each would "
                 "replace\n";
    std::cout << header_cells() << fmt::format(" {:>24} |\n", "ours / prototype") << kRowRule
              << "--------------------------|\n";
    // Each prototype is compared with the step of ours it would replace, and the ratio is ours
    // over the prototype, so above 1 means the prototype is faster; cases that are not prototypes
    // are skipped.
    for (const Case& c : cases.all()) {
      std::string ours, against;
      if (c.name == p_shm) {
        ours = s_get, against = "GetImage";
      } else if (c.name == p_reuse || c.name == p_rows || c.name == p_rows_up) {
        ours = s_conv, against = "RGBA conversion";
      } else if (c.name == p_spng || c.name.starts_with("encode: ")) {
        ours = s_png, against = "rgba_to_png";
      } else if (c.name.starts_with("SHM + ")) {
        ours = w_ui, against = "whole window";
      } else {
        continue;
      }
      std::cout << row_cells(c)
                << fmt::format(" {:>24} |", fmt::format("{} {}", against,
                                                        fmt_ratio(cases.med(ours), median(c.ms))))
                << failures(c) << "\n";
    }
  }

  // The median of the drawn-window capture, used by both goal lines and by the prototype
  // comparison.
  const double ours_w = cases.med(w_ui);
  // CPU of one case is the sum of its client and X server medians.
  auto cpu_of = [&](const std::string& name) {
    const Case* c = cases.find(name);
    return c ? median(c->cpu) + median(c->server) : kNaN;
  };
  std::cout << fmt::format(
      "\ngoal: window under 20 ms: {} ms wall-clock, {} (CPU of ours + X server: {} ms, about "
      "what an idle machine would take)",
      fmt_num(ours_w, 2), ours_w < 20 ? "met" : "MISSED", fmt_num(cpu_of(w_ui), 1));
  if (cases.find(i_ui) && cases.find(scrot)) {
    // Above 1 means import took longer than ours; 5 or more counts as met.
    const double ri = cases.med(i_ui) / ours_w;
    const double rs = cases.med(scrot) / cases.med(screen);
    std::cout << fmt::format(
        "\ngoal: 5x faster than import (window): {:.1f}x, {}; than scrot (screen): {:.1f}x, {}", ri,
        ri >= 5 ? "met" : "MISSED", rs, rs >= 5 ? "met" : "MISSED");
  }
  // The fastest whole prototype pipeline.
  const Case* best = nullptr;
  // Among the whole SHM pipelines that have at least one successful run, the one with the lowest
  // median wins.
  for (const Case& c : cases.all()) {
    if (c.name.starts_with("SHM + ") && !c.ms.empty() &&
        (!best || median(c.ms) < median(best->ms))) {
      best = &c;
    }
  }
  if (best) {
    std::cout << fmt::format(
        "\nfastest prototype pipeline: {}: {} ms wall-clock (CPU of ours + X server {} ms), "
        "{:.1f}x faster than ours; import (window) / it: {}; scrot (screen, same pixel count) / "
        "it: {}",
        best->name, fmt_num(median(best->ms), 2), fmt_num(cpu_of(best->name), 1),
        ours_w / median(best->ms), fmt_ratio(cases.med(i_ui), median(best->ms)),
        fmt_ratio(cases.med(scrot), median(best->ms)));
  }
  std::cout << "\n";
  ::getloadavg(load, 3);
  std::cout << fmt::format("load average at the end: {:.2f} {:.2f} {:.2f}\n", load[0], load[1],
                           load[2]);
  // 130 when a signal ended the rounds early, 0 otherwise.
  return g_stop ? 130 : 0;
}
