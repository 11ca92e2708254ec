// The X11 window backend against a real (private, headless) X server.

#include <spng.h>

#include <signal.h>

#include <algorithm>
#include <future>
#include <memory>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/screen_capture.hpp"
#include "capture/x11/x11_backend.hpp"
#include "support/desktop.hpp"

namespace {

using namespace corvel_core;
using capture::ScreenCapture;
using corvel_test::FixtureWindow;
using corvel_test::PrivateDesktop;

// Decoded RGBA8 pixels, with each row width × 4 bytes wide.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
    // Offset = (y × width + x) × 4. For example, with width 300, pixel (2, 1) starts at byte 1208.
    // std::size_t{y} widens the product before it is multiplied, and there is no bounds check.
    const auto* p = &rgba[(std::size_t{y} * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  // Returns true for an image with no pixels.
  bool all(std::array<std::uint8_t, 4> px) const {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        if (at(x, y) != px) return false;
      }
    }
    return true;
  }
};

// EXPECT is used instead of ASSERT because ASSERT cannot be used in a function that returns a
// value. A failure is recorded and decoding goes on.
Image decode(const std::vector<std::uint8_t>& png) {
  // The unique_ptr frees the spng context on every return path.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
  // The capture must produce PNGs with an alpha channel.
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  std::size_t size = 0;
  // For RGBA8, size is width × height × 4 bytes.
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  Image img{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  EXPECT_EQ(spng_decode_image(ctx.get(), img.rgba.data(), size, SPNG_FMT_RGBA8, 0), 0);
  return img;
}

// These match the fixtures' colors "ff0000" and "0000ff".
constexpr std::array<std::uint8_t, 4> kRed{255, 0, 0, 255};
constexpr std::array<std::uint8_t, 4> kBlue{0, 0, 255, 255};
constexpr std::array<std::uint8_t, 4> kGreen{0, 255, 0, 255};

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is built on this test's own display. ScreenCapture and the test share it through
    // the shared_ptr.
    backend = capture::x11::make_x11_backend(desktop.display());
    capture = std::make_unique<ScreenCapture>(backend);
    // Connect before any window exists, as the daemon does at start: a window that is
    // redirected later keeps what covered it until it repaints.
    ASSERT_TRUE(backend->list_windows());
  }

  // desktop is declared first, so it exists before SetUp uses its display and is destroyed after
  // the backend and capture.
  PrivateDesktop desktop;
  std::shared_ptr<capture::WindowBackend> backend;
  std::unique_ptr<ScreenCapture> capture;
};

TEST_F(X11CaptureTest, ListsApplicationWindowsTopmostFirstWithTheirOwners) {
  // The windows are mapped in this order, which the stacking checks below rely on.
  FixtureWindow first(desktop, {.title = "Corvel — first", .x = 0, .y = 0});
  FixtureWindow untitled(desktop, {.title = std::nullopt, .x = 300, .y = 0});
  FixtureWindow hidden(desktop, {.title = "Hidden one", .hidden = true});
  FixtureWindow utf8(desktop, {.title = "Ünïcødé ✓", .x = 600, .y = 0});

  auto windows = capture->list_windows();
  ASSERT_TRUE(windows) << windows.error().display();
  // Each GTK process also owns unmapped, untitled helper windows: none is listed.
  ASSERT_EQ(windows->size(), 4u);
  // Returns the window's index in the list, or the list size if it is absent.
  auto position = [&](std::uint32_t id) {
    return std::find_if(windows->begin(), windows->end(),
                        [id](const auto& w) { return w.id == id; }) -
           windows->begin();
  };
  // Mapped later means stacked higher.
  EXPECT_LT(position(utf8.xid()), position(untitled.xid()));
  // The hidden window is listed but is not part of the order check.
  EXPECT_LT(position(untitled.xid()), position(first.xid()));
  EXPECT_EQ((*windows)[position(first.xid())].title, "Corvel — first");
  // An untitled window is listed with an empty title.
  EXPECT_EQ((*windows)[position(untitled.xid())].title, "");
  EXPECT_EQ((*windows)[position(hidden.xid())].title, "Hidden one");
  EXPECT_EQ((*windows)[position(utf8.xid())].title, "Ünïcødé ✓");

  // "Corvel" finds "Corvel — first" but "corvel" finds nothing, so title matching is
  // case-sensitive.
  auto found = capture->find_window_by_title("Corvel");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, first.xid());
  EXPECT_FALSE(capture->find_window_by_title("corvel"));

  // Each owned entry pairs a window with the pid of the process that owns it.
  auto owned = backend->list_owned_windows();
  ASSERT_TRUE(owned);
  for (const auto* f : {&first, &untitled, &hidden, &utf8}) {
    auto it = std::find_if(owned->begin(), owned->end(),
                           [&](const auto& w) { return w.window.id == f->xid(); });
    ASSERT_NE(it, owned->end());
    EXPECT_EQ(it->pid, f->pid());
  }

  // One window described alone is what the list and its bounds say.
  for (const auto& w : *owned) {
    SCOPED_TRACE(w.window.title);
    auto described = backend->describe_window(w.window.id);
    auto bounds = backend->window_bounds(w.window.id);
    // Each result is checked at both levels: the call succeeded, and a window or bound was
    // returned.
    ASSERT_TRUE(described && *described && bounds && *bounds);
    EXPECT_EQ((*described)->owned.window, w.window);
    EXPECT_EQ((*described)->owned.pid, w.pid);
    ASSERT_TRUE((*described)->bounds);
    // The bounds are compared field by field through std::tie.
    const auto &got = *(*described)->bounds, &want = **bounds;
    EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height),
              std::tie(want.x, want.y, want.width, want.height));
  }
  // Not a listed window: none, not an error.
  for (std::uint32_t id : {0u, 0x1fffffffu}) {
    // An id that names no listed window is a success holding nothing.
    auto described = backend->describe_window(id);
    ASSERT_TRUE(described);
    EXPECT_FALSE(*described) << id;
  }
}

TEST_F(X11CaptureTest, CapturesACoveredWindowsOwnPixelsAndCropsTheScreen) {
  // Red 300×200 at (10, 20). The blue window above, 200×100 at (50, 50), covers part of it from
  // (50, 50) to (250, 150).
  FixtureWindow below(
      desktop,
      {.title = "below", .width = 300, .height = 200, .x = 10, .y = 20, .color = "ff0000"});
  FixtureWindow above(
      desktop,
      {.title = "above", .width = 200, .height = 100, .x = 50, .y = 50, .color = "0000ff"});

  auto png = capture->capture_window(below.xid());
  ASSERT_TRUE(png) << png.error().display();
  auto img = decode(*png);
  EXPECT_EQ(img.width, 300u);
  EXPECT_EQ(img.height, 200u);
  // This holds where the blue window covers it too, since the capture reads the window's own
  // pixels.
  EXPECT_TRUE(img.all(kRed)) << "the covering window leaked into the capture";

  // The region is the whole 1280×800 screen.
  auto full = capture->capture_region(0, 0, 1280, 800);
  ASSERT_TRUE(full) << full.error().display();
  auto screen = decode(*full);
  ASSERT_EQ(screen.width, 1280u);
  ASSERT_EQ(screen.height, 800u);
  // (20, 30) lies only inside the red window. (60, 60) lies inside both, and on screen the blue
  // window is on top.
  EXPECT_EQ(screen.at(20, 30), kRed);
  EXPECT_EQ(screen.at(60, 60), kBlue);

  // A crop is exactly the screen's pixels at the clamped origin.
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    std::uint32_t from_x, from_y, want_w, want_h;
  };
  // A negative origin is clamped to 0 while the size is kept: (-5, -5, 20×30) gives (0, 0, 20×30).
  // A region past the edge is shrunk: 1270 + 50 > 1280 gives a width of 10.
  for (const auto& c : std::vector<Case>{{40, 40, 30, 30, 40, 40, 30, 30},
                                         {-5, -5, 20, 30, 0, 0, 20, 30},
                                         {1270, 790, 50, 50, 1270, 790, 10, 10}}) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    auto crop = capture->capture_region(c.x, c.y, c.w, c.h);
    ASSERT_TRUE(crop) << crop.error().display();
    auto part = decode(*crop);
    ASSERT_EQ(part.width, c.want_w);
    ASSERT_EQ(part.height, c.want_h);
    for (std::uint32_t y = 0; y < part.height; ++y) {
      for (std::uint32_t x = 0; x < part.width; ++x) {
        ASSERT_EQ(part.at(x, y), screen.at(c.from_x + x, c.from_y + y)) << x << "," << y;
      }
    }
  }
  // An origin at 1280 or 800 lies outside the screen, and so does a zero width. The error repeats
  // the requested values.
  for (auto [x, y, w, h] : {std::tuple{1280, 0, 10u, 10u}, {0, 800, 10u, 10u}, {-3, 4, 0u, 9u}}) {
    auto outside = capture->capture_region(x, y, w, h);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(),
              error::AppError::screenshot(fmt::format(
                  "Crop region ({}, {}, {}x{}) is outside display bounds (1280x800)", x, y, w, h)));
  }
}

TEST_F(X11CaptureTest, UnknownVanishedAndHiddenWindowsAreErrors) {
  FixtureWindow hidden(desktop, {.title = "Hidden", .hidden = true});
  // The window is created and then destroyed, so its id no longer names a window.
  auto gone = std::make_unique<FixtureWindow>(desktop, FixtureWindow::Options{.title = "gone"});
  const std::uint32_t gone_id = gone->xid();
  gone.reset();

  for (std::uint32_t id : {gone_id, 0u, 12345u}) {
    auto r = capture->capture_window(id);
    ASSERT_FALSE(r);
    // A vanished window, 0 and an id never used all give window_not_found with the same message.
    EXPECT_EQ(r.error(),
              error::AppError::window_not_found(fmt::format("Window ID {} not found", id)));
  }
  // The hidden window exists but is unmapped, and capturing it fails as a screenshot error.
  auto r = capture->capture_window(hidden.xid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::AppError::Kind::Screenshot);
  EXPECT_TRUE(r.error().payload().starts_with("Failed to capture image: ")) << r.error().payload();
}

TEST(X11Unreachable, ADeadOrMissingServerIsAnError) {
  // Building the backend on a display with no server succeeds. The failure only comes with the
  // first call.
  auto missing = capture::x11::make_x11_backend(":4242");
  auto r = missing->list_windows();
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().payload().starts_with("Failed to get shareable content: cannot open display :4242"))
      << r.error().payload();

  PrivateDesktop desktop;
  auto backend = capture::x11::make_x11_backend(desktop.display());
  FixtureWindow window(desktop, {.title = "soon gone"});
  ASSERT_TRUE(backend->list_windows());
  // The backend is already connected when the server is killed.
  desktop.kill_x_server();
  // Every call fails cleanly: the dead connection is noticed, and reconnecting fails
  // (or, should another server take the display number meanwhile, finds no such window).
  for (int i = 0; i < 3; ++i) {
    capture::RgbaImage image;
    // Each of the three rounds must fail the same way, and none may fail with the Process kind.
    auto after = backend->capture_window(window.xid(), image);
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().kind(), error::AppError::Kind::Process) << after.error().payload();
    (void)backend->list_owned_windows();
  }
}

TEST(X11Unreachable, AStoppedServerIsAnErrorAfterTheTimeoutAndUsedAgainOnceItResumes) {
  PrivateDesktop desktop;
  auto backend = capture::x11::make_x11_backend(desktop.display());
  FixtureWindow window(desktop, {.title = "waiting"});
  ASSERT_TRUE(backend->list_windows());

  ::kill(desktop.x_server_pid(), SIGSTOP);
  // One call waits for the server, another for the connection; both give up.
  auto second = std::async(std::launch::async, [&] { return backend->list_windows(); });
  capture::RgbaImage image;
  // This call gives up and reports that the server did not answer.
  auto first = backend->capture_window(window.xid(), image);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), error::AppError::Kind::Screenshot);
  EXPECT_NE(first.error().payload().find("did not answer"), std::string::npos)
      << first.error().payload();
  // get blocks until the call on the other thread has given up too.
  ASSERT_FALSE(second.get());
  // Reconnecting to a server that still does not answer gives up too.
  auto reconnect = backend->list_windows();
  ASSERT_FALSE(reconnect);
  EXPECT_NE(reconnect.error().payload().find("did not answer"), std::string::npos)
      << reconnect.error().payload();

  ::kill(desktop.x_server_pid(), SIGCONT);
  // After SIGCONT the same backend works again without being rebuilt.
  auto resumed = backend->list_windows();
  ASSERT_TRUE(resumed) << resumed.error().display();
  // Only the fixture's window is listed, because helper windows never are.
  EXPECT_EQ(resumed->size(), 1u);
}

}  // namespace
