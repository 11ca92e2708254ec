#include "input/x11/xtest_backend.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "x11/connection.hpp"
#include "x11/reconnecting.hpp"

namespace corvel_core::input::x11 {

namespace {

using error::AppError;
using input::KeyEvent;
using input::MouseButton;

// Typing a long text holds the connection for a while; a call waits this long for it.
constexpr auto kLockTimeout = std::chrono::seconds(30);
// How long a client gets to answer a ping before a temporary key binding is undone.
constexpr auto kPingTimeout = std::chrono::seconds(1);
// What a client that cannot be pinged gets instead.
constexpr auto kSettleTime = std::chrono::milliseconds(100);
// Events posted between two round trips: keeps errors close to their cause and the
// server's queue towards the client short.
constexpr std::size_t kSyncEvery = 256;
// Ancestors walked from the focus window before giving up.
constexpr int kMaxDepth = 64;
// Leading text of a failed window activation.
constexpr std::string_view kNoActivation = "Failed to activate window: ";

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto log = corvel_core::log::get("corvel_core::automation::cg_event");
  return log;
}

using corvel_core::x11::XPtr;

// XF86Fn (the header's own definition depends on a macro it undefines again).
constexpr xcb_keysym_t kXF86Fn = 0x100811D0;

// The keysym of every key code of the key tables (0: the code is not used).
constexpr std::array<xcb_keysym_t, 128> kCodeKeysyms = [] {
  std::array<xcb_keysym_t, 128> k{};
  const std::pair<int, xcb_keysym_t> table[] = {
      {0, XK_a},
      {1, XK_s},
      {2, XK_d},
      {3, XK_f},
      {4, XK_h},
      {5, XK_g},
      {6, XK_z},
      {7, XK_x},
      {8, XK_c},
      {9, XK_v},
      {11, XK_b},
      {12, XK_q},
      {13, XK_w},
      {14, XK_e},
      {15, XK_r},
      {16, XK_y},
      {17, XK_t},
      {18, XK_1},
      {19, XK_2},
      {20, XK_3},
      {21, XK_4},
      {22, XK_6},
      {23, XK_5},
      {24, XK_equal},
      {25, XK_9},
      {26, XK_7},
      {27, XK_minus},
      {28, XK_8},
      {29, XK_0},
      {30, XK_bracketright},
      {31, XK_o},
      {32, XK_u},
      {33, XK_bracketleft},
      {34, XK_i},
      {35, XK_p},
      {36, XK_Return},
      {37, XK_l},
      {38, XK_j},
      {39, XK_apostrophe},
      {40, XK_k},
      {41, XK_semicolon},
      {42, XK_backslash},
      {43, XK_comma},
      {44, XK_slash},
      {45, XK_n},
      {46, XK_m},
      {47, XK_period},
      {48, XK_Tab},
      {49, XK_space},
      {50, XK_grave},
      {51, XK_BackSpace},
      {53, XK_Escape},
      {55, XK_Super_L},
      {56, XK_Shift_L},
      {57, XK_Caps_Lock},
      {58, XK_Alt_L},
      {59, XK_Control_L},
      {60, XK_Shift_R},
      {61, XK_Alt_R},
      {62, XK_Control_R},
      {63, kXF86Fn},
      {72, XF86XK_AudioRaiseVolume},
      {73, XF86XK_AudioLowerVolume},
      {74, XF86XK_AudioMute},
      {96, XK_F5},
      {97, XK_F6},
      {98, XK_F7},
      {99, XK_F3},
      {100, XK_F8},
      {101, XK_F9},
      {103, XK_F11},
      {109, XK_F10},
      {111, XK_F12},
      {115, XK_Home},
      {116, XK_Prior},
      {118, XK_F4},
      {119, XK_End},
      {120, XK_F2},
      {121, XK_Next},
      {122, XK_F1},
      {123, XK_Left},
      {124, XK_Right},
      {125, XK_Down},
      {126, XK_Up},
  };
  for (const auto& [code, sym] : table) k[static_cast<std::size_t>(code)] = sym;
  return k;
}();

// Latin-1 characters are their own keysyms; every other character has the Unicode
// keysym that toolkits map back to it.
xcb_keysym_t keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

xcb_keysym_t keysym_of(const KeyEvent& e) {
  if (e.keysym) return e.keysym;
  if (e.character) return keysym_of(e.character);
  return e.code < kCodeKeysyms.size() ? kCodeKeysyms[e.code] : 0;
}

std::uint8_t x_button(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return 1;
    case MouseButton::Middle:
      return 2;
    case MouseButton::Right:
      return 3;
  }
  return 1;
}

// The backend's connection: the shared one plus what was learned at connect.
class Connection : public corvel_core::x11::Connection {
 public:
  using corvel_core::x11::Connection::Connection;

  xcb_window_t root = XCB_NONE;
  xcb_atom_t wm_protocols = XCB_NONE;
  xcb_atom_t net_wm_ping = XCB_NONE;
  xcb_atom_t net_supporting_wm_check = XCB_NONE;
  xcb_atom_t net_active_window = XCB_NONE;
};

// What one holder has pressed and not released: keycodes (each with the Shift keycode
// pressed with it, or 0) and buttons.
struct Held {
  std::map<xcb_keycode_t, xcb_keycode_t> keys;
  std::set<std::uint8_t> buttons;
  bool empty() const { return keys.empty() && buttons.empty(); }
};

// Where a keysym sits in the keyboard map: its keycode, and whether Shift picks it.
struct KeyPosition {
  xcb_keycode_t keycode = 0;
  bool shifted = false;
};

// The server's keyboard map as the core protocol shows it.
class Keymap {
 public:
  /// Reads the map; nullopt when the connection was lost meanwhile.
  static std::optional<Keymap> fetch(Connection& c) {
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    Keymap m;
    m.min_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto r = c.reply<xcb_get_keyboard_mapping_reply_t>(
        xcb_get_keyboard_mapping(c.get(), setup->min_keycode, static_cast<std::uint8_t>(count))
            .sequence);
    if (!r) return std::nullopt;
    m.per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    m.syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
    // Unshifted positions win over shifted ones, lower keycodes over higher ones.
    for (int level = 0; level < std::min(m.per_, 2); ++level) {
      for (std::size_t k = 0; k * m.per_ < m.syms_.size(); ++k) {
        const xcb_keysym_t sym = m.syms_[k * m.per_ + level];
        if (sym) {
          m.index_.emplace(sym, KeyPosition{static_cast<xcb_keycode_t>(m.min_ + k), level == 1});
        }
      }
    }
    return m;
  }

  std::optional<KeyPosition> find(xcb_keysym_t sym) const {
    auto it = index_.find(sym);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  /// Keycodes with no keysym at all, free to be bound for a moment.
  std::vector<xcb_keycode_t> spare() const {
    std::vector<xcb_keycode_t> out;
    for (std::size_t k = 0; per_ > 0 && k * per_ < syms_.size(); ++k) {
      bool empty = true;
      for (int l = 0; l < per_ && empty; ++l) empty = syms_[k * per_ + l] == 0;
      if (empty) out.push_back(static_cast<xcb_keycode_t>(min_ + k));
    }
    return out;
  }

 private:
  xcb_keycode_t min_ = 8;
  int per_ = 0;
  std::vector<xcb_keysym_t> syms_;
  std::unordered_map<xcb_keysym_t, KeyPosition> index_;
};

void fake(Connection& c, std::uint8_t type, std::uint8_t detail, std::int16_t x = 0,
          std::int16_t y = 0) {
  const xcb_window_t root = type == XCB_MOTION_NOTIFY ? c.root : XCB_NONE;
  xcb_test_fake_input(c.get(), type, detail, XCB_CURRENT_TIME, root, x, y, 0);
}

void bind_key(Connection& c, xcb_keycode_t keycode, xcb_keysym_t sym) {
  // The same symbol on both levels, so Shift or Caps Lock cannot change what it types.
  const std::array<xcb_keysym_t, 2> syms{sym, sym};
  xcb_change_keyboard_mapping(c.get(), 1, keycode, 2, syms.data());
}

class XTestBackend final : public InputBackend {
 public:
  explicit XTestBackend(std::string display)
      : x_(
            std::move(display), kLockTimeout, failure_texts(),
            [this](Connection& c, int screen) { return set_up(c, screen); }, logger()),
        display_(x_.display()) {}

  error::Result<void> click(MouseButton button, double x, double y) override {
    return perform({{InputStep::move({x, y}), InputStep::button_edge(button, true),
                     InputStep::button_edge(button, false)},
                    std::nullopt,
                    {},
                    false,
                    kNoMouseEvent},
                   nullptr);
  }

  error::Result<void> scroll(double x, double y, std::int32_t vertical,
                             std::int32_t horizontal) override {
    return perform(
        {{InputStep::wheel({x, y}, vertical, horizontal)}, std::nullopt, {}, false, kNoScrollEvent},
        nullptr);
  }

  error::Result<void> send_keys(const std::vector<KeyEvent>& events, TargetWindow window) override {
    Sequence keys{{}, window, {}, false, kNoKeyEvent};
    keys.steps.reserve(events.size());
    for (const auto& e : events) keys.steps.push_back(InputStep::key_edge(e));
    return perform(keys, nullptr);
  }

  error::Result<void> perform(const Sequence& sequence, FailedStep* failed) override {
    Run run(sequence);
    const auto& steps = sequence.steps;
    // The first part checks the whole sequence before posting anything.
    std::size_t begin = 0;
    auto result = x_.run(sequence.failure, [&](Connection& c) -> error::Result<void> {
      auto posted = check(c, run, failed);
      if (posted) posted = post_part(c, run, begin, next_pause(steps, begin));
      run.lost = !c.lost().empty();
      return posted;
    });
    // Pauses are waited out without the connection, which other sandboxes share; the
    // deadlines add up from the start, so the parts' own time does not stretch them.
    auto deadline = Clock::now();
    while (result && (begin = next_pause(steps, begin)) < steps.size()) {
      for (; begin < steps.size() && steps[begin].kind == InputStep::Kind::Pause; ++begin) {
        deadline += steps[begin].pause;
      }
      std::this_thread::sleep_until(deadline);
      if (begin == steps.size()) break;
      result = x_.run(sequence.failure, [&](Connection& c) -> error::Result<void> {
        auto posted = post_part(c, run, begin, next_pause(steps, begin));
        run.lost = !c.lost().empty();
        return posted;
      });
    }
    // What the sequence pressed goes up again, unless it is meant to stay down. After
    // a lost connection it stays recorded, and the next connection releases it: asking a
    // stalled server again here would only wait out another timeout.
    if ((!result || !sequence.hold) && !run.pressed.empty() && !run.lost) {
      auto released = x_.run(sequence.failure, [&](Connection& c) -> error::Result<void> {
        release(c, held_[run.holder], &run.pressed);
        forget_if_empty(run.holder);
        return finish(c, sequence.failure);
      });
      if (result && !released) result = released;
    }
    return result;
  }

  error::Result<void> release_held(std::string_view holder) override {
    // Most sandboxes hold nothing: they need not wait for (or open) the connection.
    if (holders_.load() == 0) return {};
    return x_.run(kNoKeyEvent, [&](Connection& c) -> error::Result<void> {
      auto it = held_.find(holder);
      if (it == held_.end()) return {};
      release(c, it->second, nullptr);
      held_.erase(it);
      holders_.store(held_.size());
      return finish(c, kNoKeyEvent);
    });
  }

  error::Result<Point> pointer() override {
    return x_.run(kNoMouseEvent, [&](Connection& c) -> error::Result<Point> {
      auto p = c.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c.get(), c.root).sequence);
      if (!p) return AppError::input(std::string(kNoMouseEvent));
      return Point{static_cast<double>(p->root_x), static_cast<double>(p->root_y)};
    });
  }

  error::Result<void> activate(std::uint32_t window) override {
    return x_.run(kNoActivation, [&](Connection& c) -> error::Result<void> {
      auto attrs = c.reply<xcb_get_window_attributes_reply_t>(
          xcb_get_window_attributes(c.get(), window).sequence);
      if (!attrs) {
        if (!c.lost().empty()) return AppError::input(std::string(kNoActivation));
        return AppError::window_not_found(fmt::format("Window ID {} not found", window));
      }
      if (auto manager = window_manager(c)) {
        // The manager raises and focuses its client itself; source 2: a pager-like
        // tool acting for the user, which managers obey without focus-stealing checks.
        xcb_client_message_event_t m{};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = window;
        m.type = c.net_active_window;
        m.data.data32[0] = 2;
        m.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c.get(), 0, c.root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&m));
        logger()->debug("asked window manager {:#x} to activate {:#x}", *manager, window);
        return finish(c, kNoActivation);
      }
      if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
        return AppError::input(fmt::format("{}window {} is not shown", kNoActivation, window));
      }
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c.get(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(c.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
      return finish(c, kNoActivation);
    });
  }

 private:
  static corvel_core::x11::FailureTexts failure_texts() {
    return {&AppError::input, std::string(kNoEventSource),
            [](std::string_view, const std::string& display, std::chrono::seconds timeout) {
              return fmt::format(
                  "{}another input operation on display {} is still running after {} s",
                  kNoEventSource, display, timeout.count());
            }};
  }

  template <class F>
  error::Result<void> with_connection(std::string_view failure, F f) {
    return x_.run(failure, std::move(f));
  }

  // Learns the root window, the atoms of the ping protocol and XTEST's presence.
  error::Result<void> set_up(Connection& c, int screen) {
    Connection* conn = &c;
    xcb_connection_t* raw = c.get();
    auto fail = [&](const std::string& why) {
      return AppError::input(fmt::format("{}{}", kNoEventSource, why));
    };
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(raw));
    for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
    if (!roots.rem) return fail(fmt::format("display {} has no screen {}", display_, screen));
    conn->root = roots.data->root;

    auto intern = [raw](std::string_view name) {
      return xcb_intern_atom(raw, 0, static_cast<std::uint16_t>(name.size()), name.data()).sequence;
    };
    const unsigned protocols_seq = intern("WM_PROTOCOLS");
    const unsigned ping_seq = intern("_NET_WM_PING");
    const unsigned check_seq = intern("_NET_SUPPORTING_WM_CHECK");
    const unsigned active_seq = intern("_NET_ACTIVE_WINDOW");
    xcb_prefetch_extension_data(raw, &xcb_test_id);
    auto atom = [conn](unsigned seq) {
      auto r = conn->reply<xcb_intern_atom_reply_t>(seq);
      return r ? r->atom : XCB_NONE;
    };
    conn->wm_protocols = atom(protocols_seq);
    conn->net_wm_ping = atom(ping_seq);
    conn->net_supporting_wm_check = atom(check_seq);
    conn->net_active_window = atom(active_seq);
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(raw, &xcb_test_id);
    if (!conn->lost().empty()) return fail(conn->lost());
    if (!xtest || !xtest->present) {
      return fail(fmt::format("the X server on {} has no XTEST extension", display_));
    }
    auto version =
        conn->reply<xcb_test_get_version_reply_t>(xcb_test_get_version(raw, 2, 2).sequence);
    if (!version) return fail(conn->lost().empty() ? "XTEST did not answer" : conn->lost());
    logger()->info("Connected to X display {} for input (XTEST {}.{})", display_,
                   version->major_version, version->minor_version);
    // Keys and buttons held over the connection that was lost would stay down for good.
    if (!held_.empty()) {
      logger()->info("releasing the keys and buttons of {} holders on {}", held_.size(), display_);
      for (auto& [holder, held] : held_) release(*conn, held, nullptr);
      held_.clear();
      holders_.store(0);
      if (!conn->sync()) return fail(conn->lost());
    }
    return {};
  }

  // Waits for the server to handle what was sent; an X error among the answers fails
  // the operation.
  static error::Result<void> finish(Connection& c, std::string_view failure) {
    if (!c.sync()) return AppError::input(std::string(failure));
    if (auto code = c.drain()) {
      return AppError::input(
          fmt::format("{}the X server refused a request (error {})", failure, *code));
    }
    return {};
  }

  // A point as a pixel of the root window; a point off the screen is refused rather
  // than clamped to its edge, where the click would hit something else.
  static error::Result<std::pair<std::int16_t, std::int16_t>> on_screen(
      const xcb_get_geometry_reply_t& screen, Point p, std::string_view failure) {
    const double px = std::floor(p.x);
    const double py = std::floor(p.y);
    if (!std::isfinite(px) || !std::isfinite(py) || px < 0 || py < 0 || px >= screen.width ||
        py >= screen.height) {
      return AppError::input(fmt::format("{}point ({}, {}) is outside the screen ({}x{})", failure,
                                         p.x, p.y, screen.width, screen.height));
    }
    return std::pair{static_cast<std::int16_t>(px), static_cast<std::int16_t>(py)};
  }

  // Whether w is ancestor or lies inside it.
  static bool inside(Connection& c, xcb_window_t w, xcb_window_t ancestor) {
    for (int depth = 0; w != XCB_NONE && w != XCB_INPUT_FOCUS_POINTER_ROOT && depth < kMaxDepth;
         ++depth) {
      if (w == ancestor) return true;
      if (w == c.root) return false;
      auto tree = c.reply<xcb_query_tree_reply_t>(xcb_query_tree(c.get(), w).sequence);
      if (!tree) return false;
      w = tree->parent;
    }
    return false;
  }

  // Gives window the keyboard focus unless it, or a window inside it, has it already.
  // False when the window is gone or not shown: the keys then go wherever the focus is.
  static bool focus(Connection& c, xcb_window_t window) {
    const unsigned attrs_seq = xcb_get_window_attributes(c.get(), window).sequence;
    const unsigned focus_seq = xcb_get_input_focus(c.get()).sequence;
    auto attrs = c.reply<xcb_get_window_attributes_reply_t>(attrs_seq);
    auto current = c.reply<xcb_get_input_focus_reply_t>(focus_seq);
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE || !current) return false;
    if (inside(c, current->focus, window)) return true;
    xcb_set_input_focus(c.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    auto after = c.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c.get()).sequence);
    // A window unmapped in between refuses the focus (BadMatch); that is the answer.
    (void)c.drain();
    return after && after->focus == window;
  }

  // The window whose client reads the keyboard now: the focus window, or with the focus
  // following the pointer, the top-level window under it.
  static xcb_window_t keyboard_window(Connection& c) {
    auto current = c.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c.get()).sequence);
    if (current && current->focus != XCB_NONE && current->focus != XCB_INPUT_FOCUS_POINTER_ROOT) {
      return current->focus;
    }
    auto pointer = c.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c.get(), c.root).sequence);
    return pointer ? pointer->child : XCB_NONE;
  }

  // Whether w's client answers _NET_WM_PING.
  static bool pingable(Connection& c, xcb_window_t w) {
    if (c.wm_protocols == XCB_NONE || c.net_wm_ping == XCB_NONE) return false;
    auto r = c.reply<xcb_get_property_reply_t>(
        xcb_get_property(c.get(), 0, w, c.wm_protocols, XCB_ATOM_ATOM, 0, 64).sequence);
    if (!r || r->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const int n = xcb_get_property_value_length(r.get()) / 4;
    return std::find(atoms, atoms + n, c.net_wm_ping) != atoms + n;
  }

  // Waits until the client reading the keyboard has taken in every event sent so far.
  // A client answers a ping only after the events queued before it, and translates keys
  // as it reads them, so after the answer a temporary binding can go. Clients that do
  // not answer pings get a fixed moment. False when a ping went unanswered.
  bool settle(Connection& c, std::optional<xcb_window_t> receiver, bool may_ping) {
    if (!may_ping) {
      std::this_thread::sleep_for(kSettleTime);
      return true;
    }
    xcb_window_t w = receiver ? *receiver : keyboard_window(c);
    for (int depth = 0; w != XCB_NONE && w != c.root && depth < kMaxDepth; ++depth) {
      if (pingable(c, w)) break;
      auto tree = c.reply<xcb_query_tree_reply_t>(xcb_query_tree(c.get(), w).sequence);
      w = tree ? tree->parent : XCB_NONE;
    }
    if (w == XCB_NONE || w == c.root || !c.lost().empty()) {
      std::this_thread::sleep_for(kSettleTime);
      return true;
    }
    // The answer is sent to the root window for whoever listens to its substructure.
    const std::uint32_t listen = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c.get(), c.root, XCB_CW_EVENT_MASK, &listen);
    const std::uint32_t token = ++ping_token_;
    xcb_client_message_event_t ping{};
    ping.response_type = XCB_CLIENT_MESSAGE;
    ping.format = 32;
    ping.window = w;
    ping.type = c.wm_protocols;
    ping.data.data32[0] = c.net_wm_ping;
    ping.data.data32[1] = token;
    ping.data.data32[2] = w;
    xcb_send_event(c.get(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ping));
    xcb_flush(c.get());
    const xcb_atom_t protocols = c.wm_protocols;
    const xcb_atom_t net_ping = c.net_wm_ping;
    const bool answered = c.wait_event(
        [&](const xcb_generic_event_t& e) {
          if ((e.response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
          const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(e);
          return m.type == protocols && m.data.data32[0] == net_ping && m.data.data32[1] == token;
        },
        kPingTimeout);
    const std::uint32_t quiet = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c.get(), c.root, XCB_CW_EVENT_MASK, &quiet);
    if (!answered && c.lost().empty()) {
      logger()->debug("window {:#x} did not answer a ping within {} ms", w,
                      std::chrono::milliseconds(kPingTimeout).count());
    }
    return answered;
  }

  // One sequence on its way: what was worked out before the first event, and what it
  // has pressed so far.
  struct Run {
    explicit Run(const Sequence& s) : sequence(s), holder(s.holder) {}
    const Sequence& sequence;
    const std::string holder;
    std::vector<xcb_keysym_t> syms;                             ///< per step: a key step's keysym
    std::vector<std::pair<std::int16_t, std::int16_t>> pixels;  ///< per step: its point
    std::optional<xcb_window_t> receiver;  ///< the window that took the focus for the keys
    bool may_ping = true;                  ///< cleared once the receiver let a ping go unanswered
    bool lost = false;                     ///< the connection broke or stalled meanwhile
    Held pressed;                          ///< pressed by this sequence and not released yet
  };

  // The index of the first pause at or after begin (steps.size() when none).
  static std::size_t next_pause(const std::vector<InputStep>& steps, std::size_t begin) {
    while (begin < steps.size() && steps[begin].kind != InputStep::Kind::Pause) ++begin;
    return begin;
  }

  // Checks every step before the first event: each key has a keysym and each point lies
  // on the screen. Then gives the target window the focus when there are keys.
  error::Result<void> check(Connection& c, Run& run, FailedStep* failed) {
    const auto& steps = run.sequence.steps;
    run.syms.assign(steps.size(), 0);
    run.pixels.assign(steps.size(), {0, 0});
    bool keys = false;
    XPtr<xcb_get_geometry_reply_t> screen;
    // The first point off the screen on the way between two of the request's points
    // stands for the request only when none of its own points is off the screen.
    std::optional<std::pair<std::size_t, AppError>> off_between;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const InputStep& step = steps[i];
      auto refuse = [&](AppError e) {
        if (failed) *failed = i;
        return e;
      };
      if (step.kind == InputStep::Kind::Key) {
        keys = true;
        run.syms[i] = keysym_of(step.key);
        if (!run.syms[i]) {
          return refuse(AppError::input(
              fmt::format("{}no key symbol for {}", kNoKeyEvent, to_string(step.key))));
        }
      } else if (step.kind == InputStep::Kind::Move || step.kind == InputStep::Kind::Wheel) {
        const std::string_view failure =
            step.kind == InputStep::Kind::Wheel ? kNoScrollEvent : kNoMouseEvent;
        if (!screen) {
          screen = c.reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c.get(), c.root).sequence);
          if (!screen) return AppError::input(std::string(failure));
        }
        auto point = on_screen(*screen, step.point, failure);
        if (point) {
          run.pixels[i] = *point;
        } else if (!step.between) {
          return refuse(point.error());
        } else if (!off_between) {
          off_between.emplace(i, point.error());
        }
      }
    }
    if (off_between) {
      if (failed) *failed = off_between->first;
      return off_between->second;
    }
    if (keys && run.sequence.window && focus(c, *run.sequence.window)) {
      run.receiver = *run.sequence.window;
    }
    return {};
  }

  // Posts steps [first, last), none of them a pause. Keysyms missing from the keyboard
  // map are bound to spare keycodes, as many at a time as there are spares; a run of
  // bindings ends only where none of its keys is held, and each run is one mapping
  // change, its steps, and the restore.
  error::Result<void> post_part(Connection& c, Run& run, std::size_t first, std::size_t last) {
    const auto& steps = run.sequence.steps;
    const std::string_view failure = run.sequence.failure;
    const bool keys =
        std::any_of(steps.begin() + static_cast<std::ptrdiff_t>(first),
                    steps.begin() + static_cast<std::ptrdiff_t>(last),
                    [](const InputStep& s) { return s.kind == InputStep::Kind::Key; });
    std::optional<Keymap> keymap;
    if (keys) {
      keymap = Keymap::fetch(c);
      if (!keymap) return AppError::input(std::string(failure));
    }
    const std::vector<xcb_keycode_t> spare =
        keymap ? keymap->spare() : std::vector<xcb_keycode_t>{};
    Held& mine = held_[run.holder];
    std::size_t posted = 0;

    for (std::size_t begin = first; begin < last;) {
      std::unordered_map<xcb_keysym_t, xcb_keycode_t> bound;
      std::vector<std::pair<xcb_keysym_t, xcb_keycode_t>> binds;
      std::size_t end = begin;
      std::size_t cut = begin;
      std::size_t cut_binds = 0;
      int held = 0;
      for (; end < last; ++end) {
        if (held == 0) {
          cut = end;
          cut_binds = binds.size();
        }
        if (steps[end].kind != InputStep::Kind::Key) continue;
        const xcb_keysym_t sym = run.syms[end];
        if (!keymap->find(sym) && !bound.count(sym)) {
          if (binds.size() == spare.size()) {
            if (cut == begin) {
              return AppError::input(
                  fmt::format("{}the keyboard map has no free keycode for keysym {:#x} ({} spare)",
                              kNoKeyEvent, sym, spare.size()));
            }
            end = cut;
            binds.resize(cut_binds);
            break;
          }
          const xcb_keycode_t keycode = spare[binds.size()];
          bound.emplace(sym, keycode);
          binds.emplace_back(sym, keycode);
        }
        held += steps[end].key.down ? 1 : (held > 0 ? -1 : 0);
      }
      bound.clear();
      for (const auto& [sym, keycode] : binds) {
        bound.emplace(sym, keycode);
        bind_key(c, keycode, sym);
      }

      for (std::size_t i = begin; i < end && c.lost().empty(); ++i) {
        const InputStep& step = steps[i];
        const auto [x, y] = run.pixels[i];
        switch (step.kind) {
          case InputStep::Kind::Move:
            fake(c, XCB_MOTION_NOTIFY, 0, x, y);
            break;
          case InputStep::Kind::ButtonDown:
            // XTest presses the button wherever the pointer is.
            fake(c, XCB_BUTTON_PRESS, x_button(step.button));
            mine.buttons.insert(x_button(step.button));
            run.pressed.buttons.insert(x_button(step.button));
            break;
          case InputStep::Kind::ButtonUp:
            fake(c, XCB_BUTTON_RELEASE, x_button(step.button));
            mine.buttons.erase(x_button(step.button));
            run.pressed.buttons.erase(x_button(step.button));
            break;
          case InputStep::Kind::Wheel:
            fake(c, XCB_MOTION_NOTIFY, 0, x, y);
            posted += wheel(c, step.vertical < 0 ? 4 : 5, std::abs(std::int64_t{step.vertical}));
            posted +=
                wheel(c, step.horizontal < 0 ? 6 : 7, std::abs(std::int64_t{step.horizontal}));
            break;
          case InputStep::Kind::Key: {
            const xcb_keysym_t sym = run.syms[i];
            KeyPosition pos;
            if (auto b = bound.find(sym); b != bound.end()) {
              pos.keycode = b->second;
            } else {
              pos = *keymap->find(sym);
            }
            post_key(c, *keymap, mine, run.pressed, pos, step.key.down);
            break;
          }
          case InputStep::Kind::Pause:
            break;
        }
        if (++posted % kSyncEvery == 0) c.sync();
      }
      if (!binds.empty() && c.lost().empty()) {
        c.sync();
        run.may_ping = settle(c, run.receiver, run.may_ping) && run.may_ping;
        for (const auto& [sym, keycode] : binds) bind_key(c, keycode, XCB_NO_SYMBOL);
      }
      if (!c.lost().empty()) return AppError::input(std::string(failure));
      begin = end;
    }
    forget_if_empty(run.holder);
    return finish(c, failure);
  }

  // Clicks a wheel button steps times; the number of events posted.
  static std::size_t wheel(Connection& c, std::uint8_t button, std::int64_t steps) {
    std::size_t posted = 0;
    for (std::int64_t i = 0; i < steps && c.lost().empty(); ++i) {
      fake(c, XCB_BUTTON_PRESS, button);
      fake(c, XCB_BUTTON_RELEASE, button);
      if (++posted % kSyncEvery == 0) c.sync();
    }
    return posted;
  }

  // A key going down or up. A key whose symbol needs Shift gets a real Shift press
  // with it, unless Shift is held already; that Shift comes up with the key.
  static void post_key(Connection& c, const Keymap& keymap, Held& mine, Held& pressed,
                       KeyPosition pos, bool down) {
    if (!down) {
      fake(c, XCB_KEY_RELEASE, pos.keycode);
      if (auto it = mine.keys.find(pos.keycode); it != mine.keys.end()) {
        if (it->second) fake(c, XCB_KEY_RELEASE, it->second);
        mine.keys.erase(it);
      }
      pressed.keys.erase(pos.keycode);
      return;
    }
    xcb_keycode_t shift = 0;
    if (pos.shifted) {
      const auto left = keymap.find(XK_Shift_L);
      const auto right = keymap.find(XK_Shift_R);
      const bool held =
          (left && mine.keys.count(left->keycode)) || (right && mine.keys.count(right->keycode));
      if (left && !held) {
        shift = left->keycode;
        fake(c, XCB_KEY_PRESS, shift);
      }
    }
    fake(c, XCB_KEY_PRESS, pos.keycode);
    auto [it, fresh] = mine.keys.emplace(pos.keycode, shift);
    if (!fresh && shift) it->second = shift;
    pressed.keys.emplace(pos.keycode, 0);
  }

  // Releases what held has down (only what is also in only, when given), buttons first,
  // and forgets it.
  static void release(Connection& c, Held& held, Held* only) {
    for (auto it = held.buttons.begin(); it != held.buttons.end();) {
      if (only && !only->buttons.count(*it)) {
        ++it;
        continue;
      }
      fake(c, XCB_BUTTON_RELEASE, *it);
      it = held.buttons.erase(it);
    }
    for (auto it = held.keys.rbegin(); it != held.keys.rend();) {
      if (only && !only->keys.count(it->first)) {
        ++it;
        continue;
      }
      fake(c, XCB_KEY_RELEASE, it->first);
      if (it->second) fake(c, XCB_KEY_RELEASE, it->second);
      it = decltype(it)(held.keys.erase(std::next(it).base()));
    }
    if (only) *only = {};
  }

  // Drops holder's entry when it holds nothing, so only holders with something down
  // are counted.
  void forget_if_empty(const std::string& holder) {
    if (auto it = held_.find(holder); it != held_.end() && it->second.empty()) held_.erase(it);
    holders_.store(held_.size());
  }

  // The live EWMH window manager's check window: the root names it, and it names itself
  // (a manager that died leaves a stale root property behind).
  static std::optional<xcb_window_t> window_manager(Connection& c) {
    if (c.net_supporting_wm_check == XCB_NONE || c.net_active_window == XCB_NONE) return {};
    auto named_by = [&](xcb_window_t w) -> std::optional<xcb_window_t> {
      auto r = c.reply<xcb_get_property_reply_t>(
          xcb_get_property(c.get(), 0, w, c.net_supporting_wm_check, XCB_ATOM_WINDOW, 0, 1)
              .sequence);
      if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return {};
      return *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    };
    auto check = named_by(c.root);
    if (!check || named_by(*check) != check) return {};
    return check;
  }

  // Who holds what, by holder; only touched under the connection's lock.
  std::map<std::string, Held, std::less<>> held_;
  // held_.size() as of the last change, readable without the lock.
  std::atomic<std::size_t> holders_{0};
  corvel_core::x11::Reconnecting<Connection> x_;
  const std::string display_;
  std::uint32_t ping_token_ = 0;
};

}  // namespace

std::shared_ptr<InputBackend> make_xtest_backend(std::string display_name) {
  return std::make_shared<XTestBackend>(std::move(display_name));
}

}  // namespace corvel_core::input::x11
