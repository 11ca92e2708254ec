/*
 * Implements the X11 WindowBackend. It lists top-level windows with their titles and owning pids,
 * reports bounds and visibility, reads window or screen pixels into RGBA, and reads the pointer's
 * image. Every call runs through the Reconnecting wrapper x_, which hands one shared Connection to
 * a callback, waits up to kLockTimeout for another call's use to end, and runs set_up on each
 * fresh connection. set_up interns atoms, probes Composite, X-Resource, XFixes and MIT-SHM,
 * redirects every root's children and attaches a shared segment. Queries are pipelined: ask_*
 * functions send requests and take_* functions collect the replies in the same order, so a batch
 * of windows costs about one round trip. Window-change subscriptions come from a WindowWatch that
 * is started lazily and restarted once dead.
 */
#include "capture/x11/x11_backend.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "capture/x11/window_watch.hpp"
#include "common/common.hpp"
#include "log/log.hpp"
#include "x11/connection.hpp"
#include "x11/reconnecting.hpp"

namespace corvel_core::capture::x11 {

namespace {

using error::AppError;

// How long a call waits for another call's use of the connection to end.
constexpr auto kLockTimeout = std::chrono::seconds(6);
// Property lengths read, in 32-bit units.
constexpr std::uint32_t kTitleLength = 4096;
// 65536 units means up to 65536 window ids in a client list.
constexpr std::uint32_t kListLength = 65536;

// Prefixes put in front of the error texts of the calls that use them.
constexpr std::string_view kContentFailure = "Failed to get shareable content: ";
constexpr std::string_view kImageFailure = "Failed to capture image: ";
constexpr std::string_view kRegionFailure = "Failed to capture region: ";

// Created on first use and then shared by every call.
const std::shared_ptr<spdlog::logger>& logger() {
  static auto log = corvel_core::log::get("corvel_core::capture");
  return log;
}

using corvel_core::x11::XPtr;

// Indexes both kAtomNames and Connection::atoms_, so the enumerators and names must stay in the
// same order; kAtomCount sizes both arrays.
enum AtomId : std::size_t {
  kNetSupportingWmCheck,
  kNetClientList,
  kNetClientListStacking,
  kNetWmName,
  kNetWmPid,
  kUtf8String,
  kWmState,
  kCompoundText,
  kAtomCount,
};
constexpr std::array<std::string_view, kAtomCount> kAtomNames = {
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME",
    "_NET_WM_PID",
    "UTF8_STRING",
    "WM_STATE",
    "COMPOUND_TEXT",
};

// Each byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
// Bytes below 0x80 are copied as they are.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char ch : bytes) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// A memory segment shared with the X server (MIT-SHM): an image read into it skips the
// copy through the socket. Unmapped here; the server drops its side with the connection.
struct ShmSegment {
  // The server-side id the segment is attached under; data is mapped read-only here and the server
  // writes into it.
  xcb_shm_seg_t seg = 0;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() {
    if (data) ::munmap(data, size);
  }
};

// The backend's connection: the shared one plus what was learned at connect.
class Connection : public corvel_core::x11::Connection {
 public:
  using corvel_core::x11::Connection::Connection;

  // An atom whose intern failed in set_up stays 0, which is XCB_NONE.
  xcb_atom_t atom(AtomId id) const { return atoms_[id]; }
  void set_atom(AtomId id, xcb_atom_t a) { atoms_[id] = a; }
  // Set in set_up when X-Resource is at least 1.2; only then does ask_owner ask the server for the
  // client's pid.
  bool has_res = false;
  /// Whether the server gives the pointer's image (XFixes 4 or later).
  bool has_xfixes = false;
  /// Shared memory the server writes images into, when it offers that.
  std::unique_ptr<ShmSegment> shm;

 private:
  std::array<xcb_atom_t, kAtomCount> atoms_{};
};

// A window property read as bytes, with its type.
struct Property {
  // XCB_NONE here means the property was absent or its request failed.
  xcb_atom_t type = XCB_NONE;
  std::string bytes;
  bool exists() const { return type != XCB_NONE; }
  // Reads the first 32-bit value of a format-32 property; fewer than 4 bytes gives none.
  std::optional<std::uint32_t> first_u32() const {
    if (bytes.size() < 4) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
  }
  std::vector<std::uint32_t> u32s() const {
    // Whole 32-bit values only: 10 bytes give 2 values.
    std::vector<std::uint32_t> out(bytes.size() / 4);
    // An empty list (a window manager with no clients yet) has no buffer to copy into.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
};

Property to_property(const XPtr<xcb_get_property_reply_t>& r) {
  Property p;
  // A failed request (null reply) and an absent property both give an empty Property.
  if (!r || r->type == XCB_NONE) return p;
  p.type = r->type;
  const int len = xcb_get_property_value_length(r.get());
  if (len > 0) p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), len);
  return p;
}

// Only sends the request; the sequence number is later passed to take_property, so several
// requests can be in flight at once.
unsigned ask_property(Connection& conn, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                      std::uint32_t length) {
  return xcb_get_property(conn.get(), 0, w, prop, type, 0, length).sequence;
}

Property take_property(Connection& conn, unsigned seq) {
  return to_property(conn.reply<xcb_get_property_reply_t>(seq));
}

// _NET_WM_NAME, else WM_NAME in its own encoding, as UTF-8.
std::string title_of(const Connection& conn, const Property& net_name, const Property& wm_name) {
  // Trailing NULs that some clients store are dropped before conversion.
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  };
  // An empty _NET_WM_NAME falls through to WM_NAME.
  if (net_name.exists() && !net_name.bytes.empty()) return common::utf8_lossy(trim(net_name.bytes));
  if (!wm_name.exists()) return "";
  std::string raw = trim(wm_name.bytes);
  // The type decides the decoding: UTF8_STRING goes through utf8_lossy, STRING and escape-free
  // COMPOUND_TEXT are widened from Latin-1, and anything else is treated lossily as UTF-8.
  if (wm_name.type == conn.atom(kUtf8String)) return common::utf8_lossy(raw);
  // STRING is Latin-1; so is COMPOUND_TEXT until its first escape sequence switches sets.
  if (wm_name.type == XCB_ATOM_STRING ||
      (wm_name.type == conn.atom(kCompoundText) && raw.find('\x1b') == std::string::npos)) {
    return latin1_to_utf8(raw);
  }
  return common::utf8_lossy(raw);
}

// How the server lays out a ZPixmap at one depth: bits_per_pixel and scanline_pad come from the
// setup's pixmap formats, the byte order from the setup, and the masks from the visual.
struct PixelFormat {
  unsigned bits_per_pixel = 0;
  unsigned scanline_pad = 0;
  bool msb_first = false;
  std::uint32_t red = 0, green = 0, blue = 0;
};

// One colour channel of a pixel scaled to 8 bits.
struct Channel {
  // shift is the mask's lowest set bit and bits its width. A 5-bit red mask 0xF800 gives shift 11
  // and bits 5.
  explicit Channel(std::uint32_t mask)
      : mask(mask), shift(mask ? std::countr_zero(mask) : 0), bits(std::popcount(mask)) {}
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (!bits) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    // Wider channels keep their top 8 bits: a 10-bit value is shifted right by 2.
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    // Narrower channels are scaled with rounding: with 5 bits, max is 31, so 31 maps to
    // (7905+15)/31 = 255 and 16 maps to (4080+15)/31 = 132.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
  std::uint32_t mask;
  int shift;
  int bits;
};

// ZPixmap data in the server's format to opaque RGBA in img (its buffer reused); false
// for a layout it cannot read.
bool to_rgba(const std::uint8_t* data, std::size_t length, std::uint32_t width,
             std::uint32_t height, const PixelFormat& f, RgbaImage& img) {
  // Only whole-byte pixels of 1 to 4 bytes are read; a zero pad would divide by zero below.
  if (f.bits_per_pixel == 0 || f.bits_per_pixel % 8 != 0 || f.bits_per_pixel > 32 ||
      f.scanline_pad == 0) {
    return false;
  }
  const std::size_t bpp = f.bits_per_pixel / 8;
  const std::size_t pad = f.scanline_pad;
  // Rows are padded to a multiple of scanline_pad bits. At width 3, 24 bits per pixel and pad 32:
  // 72 bits round up to 96, giving a 12-byte stride. At width 100 with the same format: 2400 bits,
  // 300 bytes.
  const std::size_t stride = (std::size_t{width} * f.bits_per_pixel + pad - 1) / pad * pad / 8;
  // Refuses data too short for every row, so no read goes past the buffer.
  if (stride * height > length) return false;
  img.width = width;
  img.height = height;
  // Reuses out's buffer; its size becomes exactly width*height*4.
  img.pixels.resize(std::size_t{width} * height * 4);
  std::uint8_t* out = img.pixels.data();
  // Least-significant byte first, 32-bit pixels and standard 8-bit masks put B, G, R, unused in
  // memory order, so bytes can be copied without assembling a pixel.
  const bool bgrx =
      bpp == 4 && !f.msb_first && f.red == 0xff0000 && f.green == 0xff00 && f.blue == 0xff;
  const Channel red(f.red), green(f.green), blue(f.blue);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = data + y * stride;
    if (bgrx) {
      // The usual 24-bit TrueColor layout: B, G, R, unused.
      for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 0xff;
      }
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x, in += bpp, out += 4) {
      std::uint32_t pixel = 0;
      for (std::size_t i = 0; i < bpp; ++i) {
        // Builds the pixel most significant byte first. In LSB-first order the last byte is read
        // first: the bytes 0x34 0x12 give 0x1234.
        const std::size_t at = f.msb_first ? i : bpp - 1 - i;
        pixel = (pixel << 8) | in[at];
      }
      out[0] = red(pixel);
      out[1] = green(pixel);
      out[2] = blue(pixel);
      out[3] = 0xff;
    }
  }
  return true;
}

class X11Backend final : public WindowBackend {
 public:
  // The set_up lambda captures this and is called by x_ on every fresh connection. display_ is
  // read from x_ after it is built, since x_ is declared first.
  explicit X11Backend(std::string display)
      : x_(
            std::move(display), kLockTimeout, failure_texts(),
            [this](Connection& c, int) { return set_up(c); }, logger()),
        display_(x_.display()) {}

  error::Result<std::vector<WindowEntry>> list_windows() override {
    return with_connection(kContentFailure,
                           [&](Connection& c) -> error::Result<std::vector<WindowEntry>> {
                             return top_level_windows(c);
                           });
  }

  error::Result<std::shared_ptr<void>> watch_windows(std::function<void()> on_change) override {
    // Guards watch_ against concurrent callers starting two watches.
    std::lock_guard lock(watch_mutex_);
    // Started on first use, and again once the display went away.
    if (!watch_ || !watch_->alive()) {
      // Destroys a dead watch (joining its thread) before a new one is started.
      watch_.reset();
      std::string why;
      watch_ = WindowWatch::start(display_, why);
      if (!watch_) return AppError::screenshot(fmt::format("{}{}", kContentFailure, why));
    }
    // The handle keeps the subscription; a restarted watch does not carry over subscriptions made
    // on the old one.
    return watch_->subscribe(std::move(on_change));
  }

  error::Result<std::vector<OwnedWindow>> list_owned_windows() override {
    return with_connection(kContentFailure,
                           [&](Connection& c) -> error::Result<std::vector<OwnedWindow>> {
                             // The owner requests for all listed windows are pipelined in
                             // owners_of.
                             return owners_of(c, top_level_windows(c));
                           });
  }

  error::Result<void> capture_window(std::uint32_t id, RgbaImage& out) override {
    return with_connection(kImageFailure, [&](Connection& c) -> error::Result<void> {
      auto windows = top_level_windows(c);
      // A lost connection is reported as a failure, not as a missing window.
      if (!c.lost().empty()) return AppError::screenshot("");
      // Only a window the listing would show may be captured; any other id is reported as not
      // found.
      auto listed = std::find_if(windows.begin(), windows.end(),
                                 [id](const WindowEntry& w) { return w.id == id; });
      if (listed == windows.end()) {
        return AppError::window_not_found(fmt::format("Window ID {} not found", id));
      }
      return read_window(c, id, out);
    });
  }

  error::Result<Rect> screen_bounds() override {
    return with_connection(kContentFailure, [&](Connection& c) -> error::Result<Rect> {
      const xcb_screen_t* s = first_screen(c);
      if (!s) return AppError::screenshot("No display found");
      return Rect{0, 0, s->width_in_pixels, s->height_in_pixels};
    });
  }

  error::Result<void> capture_screen_rect(const Rect& rect, RgbaImage& out) override {
    return with_connection(kRegionFailure, [&](Connection& c) -> error::Result<void> {
      const xcb_screen_t* s = first_screen(c);
      if (!s) return AppError::screenshot("No display found");
      // Reading past the screen's edge is a BadMatch: clip first.
      const auto x = std::clamp<std::int64_t>(rect.x, 0, s->width_in_pixels);
      const auto y = std::clamp<std::int64_t>(rect.y, 0, s->height_in_pixels);
      const auto w = std::min<std::int64_t>(rect.width, s->width_in_pixels - x);
      const auto h = std::min<std::int64_t>(rect.height, s->height_in_pixels - y);
      if (w <= 0 || h <= 0) {
        return AppError::screenshot(fmt::format("{}rectangle outside the screen", kRegionFailure));
      }
      return read_image(c, s->root, s->root_visual, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                        static_cast<std::uint16_t>(h), kRegionFailure, out);
    });
  }

  error::Result<std::optional<Rect>> window_bounds(std::uint32_t id) override {
    return with_connection(kContentFailure,
                           [&](Connection& c) -> error::Result<std::optional<Rect>> {
                             const xcb_screen_t* s = first_screen(c);
                             if (!s) return std::optional<Rect>{};
                             // A window that is gone fails either request and gives no rectangle.
                             return take_bounds(c, ask_bounds(c, id, s->root));
                           });
  }

  error::Result<bool> window_shown(std::uint32_t id) override {
    return with_connection(kContentFailure, [&](Connection& c) -> error::Result<bool> {
      auto attrs = c.reply<xcb_get_window_attributes_reply_t>(
          xcb_get_window_attributes(c.get(), id).sequence);
      if (!c.lost().empty()) return AppError::screenshot("");
      if (!attrs) return AppError::window_not_found(fmt::format("Window ID {} not found", id));
      // VIEWABLE means the window and all its ancestors are mapped; an unmapped or minimised
      // window is false.
      return attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    });
  }

  error::Result<std::optional<CursorImage>> cursor_image() override {
    return with_connection(
        kImageFailure, [&](Connection& c) -> error::Result<std::optional<CursorImage>> {
          // Without XFixes 4, the pointer image is none, not an error.
          if (!c.has_xfixes) return std::optional<CursorImage>{};
          auto r = c.reply<xcb_xfixes_get_cursor_image_reply_t>(
              xcb_xfixes_get_cursor_image(c.get()).sequence);
          if (!c.lost().empty()) return AppError::screenshot("");
          if (!r) return std::optional<CursorImage>{};
          CursorImage cursor;
          // The reply gives the hotspot's screen position; subtracting the hotspot offset gives
          // the image's top-left corner.
          cursor.x = r->x - r->xhot;
          cursor.y = r->y - r->yhot;
          cursor.width = r->width;
          cursor.height = r->height;
          const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(r.get());
          // The pixel count is in 32-bit ARGB values; a negative length is treated as 0.
          const auto n = static_cast<std::size_t>(
              std::max(xcb_xfixes_get_cursor_image_cursor_image_length(r.get()), 0));
          cursor.argb.assign(argb, argb + n);
          // A short reply leaves the rest transparent.
          cursor.argb.resize(std::size_t{cursor.width} * cursor.height, 0);
          return std::optional(std::move(cursor));
        });
  }

  error::Result<std::optional<WindowDetails>> describe_window(std::uint32_t id) override {
    return with_connection(
        kContentFailure, [&](Connection& c) -> error::Result<std::optional<WindowDetails>> {
          const xcb_screen_t* s = first_screen(c);
          if (!s) return std::optional<WindowDetails>{};
          // What tells whether the window is listed, its owner and its place all go
          // out before the list itself: one round trip without a window manager.
          const unsigned attrs = xcb_get_window_attributes(c.get(), id).sequence;
          const unsigned state =
              ask_property(c, id, c.atom(kWmState), XCB_GET_PROPERTY_TYPE_ANY, 2);
          const unsigned net_name =
              ask_property(c, id, c.atom(kNetWmName), c.atom(kUtf8String), kTitleLength);
          const unsigned wm_name =
              ask_property(c, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleLength);
          const OwnerAsked owner = ask_owner(c, id);
          const BoundsAsked bounds = ask_bounds(c, id, s->root);
          const std::vector<xcb_window_t> order = stacking_order(c);
          // Every reply is taken before the decision below, so none is left pending on the
          // connection.
          auto title = listed_title(c, attrs, state, net_name, wm_name);
          const auto pid = take_owner(c, owner);
          auto rect = take_bounds(c, bounds);
          // A window counts only if it is listed and is in the current stacking order, matching
          // what list_windows would return.
          if (!title || std::find(order.begin(), order.end(), id) == order.end()) {
            return std::optional<WindowDetails>{};
          }
          return std::optional(WindowDetails{{{id, std::move(*title)}, pid}, rect});
        });
  }

 private:
  // The error factory, the prefix and the text used when an earlier request on the connection is
  // still unanswered; the elapsed seconds are not put into the text.
  static corvel_core::x11::FailureTexts failure_texts() {
    return {&AppError::screenshot, std::string(kContentFailure),
            [](std::string_view failure, const std::string& display, std::chrono::seconds) {
              return fmt::format("{}the X server has not answered an earlier request on display {}",
                                 failure, display);
            }};
  }

  template <class F>
  std::invoke_result_t<F, Connection&> with_connection(std::string_view failure, F f) {
    return x_.run(failure, std::move(f));
  }

  // Learns what the backend needs of a fresh connection and starts keeping window images.
  error::Result<void> set_up(Connection& c) {
    // Runs for every new connection, so each one gets its own atoms, extension flags, redirection
    // and segment.
    Connection* conn = &c;
    xcb_connection_t* raw = c.get();
    // Everything the backend needs, asked for in one round trip.
    std::array<unsigned, kAtomCount> atom_seq{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      atom_seq[i] = xcb_intern_atom(raw, 0, static_cast<std::uint16_t>(kAtomNames[i].size()),
                                    kAtomNames[i].data())
                        .sequence;
    }
    // Each prefetch sends QueryExtension at once, so these replies come back in the same round
    // trip as the interns.
    xcb_prefetch_extension_data(raw, &xcb_composite_id);
    xcb_prefetch_extension_data(raw, &xcb_res_id);
    xcb_prefetch_extension_data(raw, &xcb_shm_id);
    xcb_prefetch_extension_data(raw, &xcb_xfixes_id);
    for (std::size_t i = 0; i < kAtomCount; ++i) {
      auto r = conn->reply<xcb_intern_atom_reply_t>(atom_seq[i]);
      // A failed intern leaves its atom at 0; the connection being lost is checked once, after the
      // loop.
      if (r) conn->set_atom(static_cast<AtomId>(i), r->atom);
    }
    if (!conn->lost().empty()) {
      return AppError::screenshot(fmt::format("{}{}", kContentFailure, conn->lost()));
    }
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(raw, &xcb_composite_id);
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(raw, &xcb_res_id);
    if (composite && composite->present) {
      // Asking for the version is Composite's handshake before redirect requests.
      auto version = conn->reply<xcb_composite_query_version_reply_t>(
          xcb_composite_query_version(raw, 0, 4).sequence);
      // Every top-level window keeps its own off-screen image from now on, so covered
      // and off-screen parts can be read; the server drops the redirection when this
      // connection closes, which is why the connection is kept.
      if (version) {
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(raw)); it.rem; xcb_screen_next(&it)) {
          // AUTOMATIC redirection keeps the server drawing the screen as before, while each child
          // of every root keeps an off-screen image.
          xcb_composite_redirect_subwindows(raw, it.data->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        }
      }
    } else {
      logger()->warn("X server on {} has no Composite: covered windows capture incompletely",
                     display_);
    }
    if (res && res->present) {
      auto version =
          conn->reply<xcb_res_query_version_reply_t>(xcb_res_query_version(raw, 1, 2).sequence);
      // QueryClientIds needs X-Resource 1.2 or later; anything older leaves has_res false and
      // falls back to _NET_WM_PID.
      conn->has_res = version && (version->server_major > 1 ||
                                  (version->server_major == 1 && version->server_minor >= 2));
    }
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(raw, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
      // The server answers XFixes requests only after this handshake.
      auto version = conn->reply<xcb_xfixes_query_version_reply_t>(
          xcb_xfixes_query_version(raw, 4, 0).sequence);
      conn->has_xfixes = version && version->major_version >= 4;
    }
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(raw, &xcb_shm_id);
    std::optional<unsigned> shm_attach;
    // Sends the attach unchecked here; its error is looked at only after the round trip below.
    if (shm && shm->present) shm_attach = attach_shm(*conn);
    // A round trip, so an error of the redirection or the attachment has arrived.
    (void)conn->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(raw).sequence);
    // On refusal the segment is dropped and unmapped, so read_image uses GetImage on this
    // connection.
    if (shm_attach && conn->lost().empty()) {
      if (XPtr<xcb_generic_error_t> refused{
              xcb_request_check(raw, xcb_void_cookie_t{*shm_attach})}) {
        logger()->info(
            "X server on {} refused shared memory (error {}); reading through the "
            "socket",
            display_, refused->error_code);
        conn->shm.reset();
      }
    }
    if (!conn->lost().empty()) {
      return AppError::screenshot(fmt::format("{}{}", kContentFailure, conn->lost()));
    }
    (void)conn->drain();
    logger()->info("Connected to X display {}", display_);
    return {};
  }

  // Gives the server a segment as large as the largest screen, passed as a memfd (no
  // SysV segment to leak). The attach request's sequence, to check once synced.
  static std::optional<unsigned> attach_shm(Connection& c) {
    // The version reply also decides whether the extension can be used at all.
    auto version = c.reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version(c.get()).sequence);
    // Passing a file descriptor needs version 1.2.
    if (!version || (version->major_version == 1 && version->minor_version < 2)) return {};
    std::size_t size = 0;
    // Sized for a full screen at 4 bytes a pixel, the largest over all screens: 1920x1080 gives
    // 8,294,400 bytes.
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get())); it.rem; xcb_screen_next(&it)) {
      size = std::max(size, std::size_t{it.data->width_in_pixels} * it.data->height_in_pixels * 4);
    }
    // No screens, or all of zero size, attach nothing.
    if (size == 0) return {};
    const int fd = ::memfd_create("corvel-capture", MFD_CLOEXEC);
    if (fd < 0) return {};
    void* map = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
      // Mapped shared and read-only: the server writes through its own side of the memfd, and this
      // side only reads.
      map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    }
    // On failure the fd is closed here, since it is never handed to XCB.
    if (map == MAP_FAILED) {
      ::close(fd);
      return {};
    }
    auto segment = std::make_unique<ShmSegment>();
    segment->data = static_cast<std::uint8_t*>(map);
    segment->size = size;
    segment->seg = xcb_generate_id(c.get());
    // XCB sends the descriptor and closes it; the mapping stays ours.
    const unsigned seq = xcb_shm_attach_fd_checked(c.get(), segment->seg, fd, 0).sequence;
    // Stored before the attach is confirmed; set_up removes it if the server refuses.
    c.shm = std::move(segment);
    return seq;
  }

  // The first screen in the setup; the screen- and window-level calls all work on this screen
  // only.
  static const xcb_screen_t* first_screen(Connection& c) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    return it.rem ? it.data : nullptr;
  }

  // The requests that tell a window's rectangle on the screen; taken with take_bounds.
  struct BoundsAsked {
    // Sequence numbers of GetGeometry and TranslateCoordinates for one window.
    unsigned geometry, origin;
  };
  static BoundsAsked ask_bounds(Connection& c, xcb_window_t w, xcb_window_t root) {
    // The position relative to the root, whatever the window's parent is.
    return {xcb_get_geometry(c.get(), w).sequence,
            xcb_translate_coordinates(c.get(), w, root, 0, 0).sequence};
  }
  // Both replies are taken even when the first fails, so neither is left pending; either one
  // missing gives no rectangle.
  static std::optional<Rect> take_bounds(Connection& c, const BoundsAsked& asked) {
    auto geometry = c.reply<xcb_get_geometry_reply_t>(asked.geometry);
    auto origin = c.reply<xcb_translate_coordinates_reply_t>(asked.origin);
    if (!geometry || !origin) return std::nullopt;
    // Position from the translation to the root, size from the geometry.
    return Rect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
  }

  // Top-level windows in stacking order, topmost first: a live window manager's
  // client list, else the roots' children.
  static std::vector<xcb_window_t> stacking_order(Connection& c) {
    const xcb_screen_t* s = first_screen(c);
    if (!s) return {};
    const xcb_window_t root = s->root;
    // Four requests go out before any reply is taken: the supporting check, both client lists and
    // the root's children.
    const unsigned check_seq =
        ask_property(c, root, c.atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW, 1);
    const unsigned stacking_seq =
        ask_property(c, root, c.atom(kNetClientListStacking), XCB_ATOM_WINDOW, kListLength);
    const unsigned clients_seq =
        ask_property(c, root, c.atom(kNetClientList), XCB_ATOM_WINDOW, kListLength);
    const unsigned tree_seq = xcb_query_tree(c.get(), root).sequence;
    const Property check = take_property(c, check_seq);
    const Property stacking = take_property(c, stacking_seq);
    const Property clients = take_property(c, clients_seq);
    auto tree = c.reply<xcb_query_tree_reply_t>(tree_seq);

    // A window manager that exited leaves its check window id behind on the root;
    // only one whose check window points at itself is alive.
    bool wm_alive = false;
    if (auto wm = check.first_u32()) {
      // One more round trip, only when a check window id is set; a gone window gives an empty
      // property, whose value never equals wm.
      const Property own =
          take_property(c, ask_property(c, *wm, c.atom(kNetSupportingWmCheck), XCB_ATOM_WINDOW, 1));
      wm_alive = own.first_u32() == wm;
    }
    std::vector<xcb_window_t> order;
    // The stacking list comes first, then the unordered client list, then the root's children.
    if (wm_alive && !stacking.u32s().empty()) {
      order = stacking.u32s();
    } else if (wm_alive && !clients.u32s().empty()) {
      order = clients.u32s();
    } else if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      order.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    // X lists bottom to top.
    std::reverse(order.begin(), order.end());
    return order;
  }

  static std::vector<WindowEntry> top_level_windows(Connection& c) {
    const std::vector<xcb_window_t> order = stacking_order(c);
    struct Asked {
      unsigned attrs, state, net_name, wm_name;
    };
    std::vector<Asked> asked;
    asked.reserve(order.size());
    // Four requests per window are sent for the whole list before any reply, and the replies are
    // taken in the same order.
    for (xcb_window_t w : order) {
      asked.push_back(
          {xcb_get_window_attributes(c.get(), w).sequence,
           ask_property(c, w, c.atom(kWmState), XCB_GET_PROPERTY_TYPE_ANY, 2),
           ask_property(c, w, c.atom(kNetWmName), c.atom(kUtf8String), kTitleLength),
           ask_property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleLength)});
    }
    std::vector<WindowEntry> out;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Every reply is collected, also for windows that are skipped.
      if (auto title = listed_title(c, asked[i].attrs, asked[i].state, asked[i].net_name,
                                    asked[i].wm_name)) {
        out.push_back({order[i], std::move(*title)});
      }
    }
    return out;
  }

  // The title of a top-level window that is listed, from the replies to the requests
  // top_level_windows makes; none for a window that is not.
  static std::optional<std::string> listed_title(Connection& c, unsigned attrs_seq,
                                                 unsigned state_seq, unsigned net_name_seq,
                                                 unsigned wm_name_seq) {
    // All four replies are taken before anything is decided, so the connection's reply queue stays
    // in step.
    auto attrs = c.reply<xcb_get_window_attributes_reply_t>(attrs_seq);
    const Property state = take_property(c, state_seq);
    const Property net_name = take_property(c, net_name_seq);
    const Property wm_name = take_property(c, wm_name_seq);
    // Gone since the list was read, a popup or tooltip, or an input-only helper.
    if (!attrs || attrs->override_redirect || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
      return std::nullopt;
    }
    std::string title = title_of(c, net_name, wm_name);
    // Toolkits keep unmapped, untitled helper windows; hidden or minimised
    // application windows keep a title or a WM_STATE.
    if (attrs->map_state == XCB_MAP_STATE_UNMAPPED && title.empty() && !state.exists()) {
      return std::nullopt;
    }
    return title;
  }

  // The requests that tell a window's owner; taken with take_owner.
  struct OwnerAsked {
    // Empty when the server lacks X-Resource 1.2, in which case only _NET_WM_PID is asked for.
    std::optional<unsigned> res;
    unsigned net_pid;
  };
  static OwnerAsked ask_owner(Connection& c, xcb_window_t w) {
    OwnerAsked a{std::nullopt, ask_property(c, w, c.atom(kNetWmPid), XCB_ATOM_CARDINAL, 1)};
    if (c.has_res) {
      // Asks only for the local client's pid of the client that owns w.
      xcb_res_client_id_spec_t client{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      a.res = xcb_res_query_client_ids(c.get(), 1, &client).sequence;
    }
    return a;
  }
  static std::optional<pid_t> take_owner(Connection& c, const OwnerAsked& asked) {
    std::optional<pid_t> pid;
    // The server knows which process connected; _NET_WM_PID is only what the
    // client says about itself.
    if (asked.res) {
      auto ids = c.reply<xcb_res_query_client_ids_reply_t>(*asked.res);
      if (ids) {
        // Only the pid was asked for, so every value the server sends is one.
        for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem && !pid;
             xcb_res_client_id_value_next(&it)) {
          if (xcb_res_client_id_value_value_length(it.data) >= 1) {
            pid = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
          }
        }
      }
    }
    // Taken even when the server already gave a pid, so the reply is not left pending.
    const Property net_pid = take_property(c, asked.net_pid);
    if (!pid) {
      // A _NET_WM_PID of 0 is treated as no pid.
      if (auto v = net_pid.first_u32(); v && *v > 0) pid = static_cast<pid_t>(*v);
    }
    return pid;
  }

  // All owner requests go out before the first reply is taken.
  static std::vector<OwnedWindow> owners_of(Connection& c, std::vector<WindowEntry> windows) {
    std::vector<OwnerAsked> asked;
    asked.reserve(windows.size());
    for (const auto& w : windows) asked.push_back(ask_owner(c, w.id));
    std::vector<OwnedWindow> out;
    out.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      out.push_back({std::move(windows[i]), take_owner(c, asked[i])});
    }
    return out;
  }

  // The pixel format for data of depth read through visual. bits_per_pixel and scanline_pad come
  // from the last pixmap format listed for that depth; the masks come from the visual, searched
  // across every screen.
  static std::optional<PixelFormat> format_of(Connection& c, std::uint8_t depth,
                                              xcb_visualid_t visual) {
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    PixelFormat f;
    f.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == depth) {
        f.bits_per_pixel = it.data->bits_per_pixel;
        f.scanline_pad = it.data->scanline_pad;
      }
    }
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s)) {
      for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
          if (v.data->visual_id == visual) {
            f.red = v.data->red_mask;
            f.green = v.data->green_mask;
            f.blue = v.data->blue_mask;
            // A depth with no pixmap format gives none even when the visual is found.
            return f.bits_per_pixel ? std::optional(f) : std::nullopt;
          }
        }
      }
    }
    return std::nullopt;
  }

  static error::Result<void> read_window(Connection& c, xcb_window_t id, RgbaImage& out) {
    // Geometry and attributes are asked together; both must answer for the window to exist.
    const unsigned geometry_seq = xcb_get_geometry(c.get(), id).sequence;
    const unsigned attrs_seq = xcb_get_window_attributes(c.get(), id).sequence;
    auto geometry = c.reply<xcb_get_geometry_reply_t>(geometry_seq);
    auto attrs = c.reply<xcb_get_window_attributes_reply_t>(attrs_seq);
    if (!geometry || !attrs) {
      return AppError::window_not_found(fmt::format("Window ID {} not found", id));
    }
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
      return AppError::screenshot(
          fmt::format("{}window {} is not shown (unmapped or minimised), so it has no image",
                      kImageFailure, id));
    }
    return read_image(c, id, attrs->visual, 0, 0, geometry->width, geometry->height, kImageFailure,
                      out);
  }

  // The pixels of a rectangle of drawable: through the shared-memory segment when the
  // connection has one that is large enough (no copy through the socket), else GetImage.
  static error::Result<void> read_image(Connection& c, xcb_drawable_t drawable,
                                        xcb_visualid_t visual, std::int16_t x, std::int16_t y,
                                        std::uint16_t width, std::uint16_t height,
                                        std::string_view failure, RgbaImage& out) {
    // The image size at 4 bytes a pixel, compared with the segment's size: 800x600 needs 1,920,000
    // bytes.
    const std::size_t bytes = std::size_t{width} * height * 4;
    std::uint8_t depth = 0;
    xcb_visualid_t image_visual = XCB_NONE;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    XPtr<xcb_generic_error_t> err;
    XPtr<xcb_get_image_reply_t> image;
    XPtr<xcb_shm_get_image_reply_t> shared;
    if (c.shm && bytes <= c.shm->size) {
      // All planes, ZPixmap, written at offset 0 of the segment; err receives the server's error
      // if the request fails.
      shared = c.reply<xcb_shm_get_image_reply_t>(
          xcb_shm_get_image(c.get(), drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            c.shm->seg, 0)
              .sequence,
          &err);
      if (shared) {
        depth = shared->depth;
        image_visual = shared->visual;
        data = c.shm->data;
        // Never trusts a size larger than the mapping.
        length = std::min<std::size_t>(shared->size, c.shm->size);
      }
    }
    // GetImage is used when there is no segment, the image is too large for it, or the shared read
    // failed, unless the connection is lost. err is reset so an error from the shared read does
    // not hide this one.
    if (!shared && c.lost().empty()) {
      err.reset();
      image = c.reply<xcb_get_image_reply_t>(
          xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u)
              .sequence,
          &err);
      if (image) {
        depth = image->depth;
        image_visual = image->visual;
        data = xcb_get_image_data(image.get());
        length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
      }
    }
    if (!data) {
      if (!c.lost().empty()) return AppError::screenshot("");
      // A BadDrawable error means the window or drawable is gone; every other error is reported
      // with its code, or 0 when there is none.
      if (err && err->error_code == XCB_DRAWABLE) {
        return AppError::window_not_found(fmt::format("Window ID {} not found", drawable));
      }
      return AppError::screenshot(
          fmt::format("{}the X server refused to read the pixels (error {})", failure,
                      err ? err->error_code : 0));
    }
    // The visual the reply names wins; when it is none, the visual the caller passed is used.
    auto format = format_of(c, depth, image_visual ? image_visual : visual);
    if (!format) {
      return AppError::screenshot(
          fmt::format("Failed to get RGBA data: unsupported pixel format (depth {})", depth));
    }
    if (!to_rgba(data, length, width, height, *format, out)) {
      return AppError::screenshot(
          fmt::format("Failed to get RGBA data: unsupported pixel layout ({} bits per pixel)",
                      format->bits_per_pixel));
    }
    return {};
  }

  // Holds the shared connection, rebuilt through set_up when needed; display_ caches its display
  // name for messages and for starting watches.
  corvel_core::x11::Reconnecting<Connection> x_;
  const std::string display_;
  // Guards watch_ only; x_ has its own lock.
  std::mutex watch_mutex_;
  std::unique_ptr<WindowWatch> watch_;
};

}  // namespace

// Each call builds a separate backend with its own connection and watch.
std::shared_ptr<WindowBackend> make_x11_backend(std::string display_name) {
  return std::make_shared<X11Backend>(std::move(display_name));
}

}  // namespace corvel_core::capture::x11
