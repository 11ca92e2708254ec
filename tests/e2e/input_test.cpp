// The input endpoints against the real daemon on a private X desktop, with a GTK window
// that reports the events it receives: clicks, typed text, key presses with modifiers,
// scroll steps, where keys go, and the errors; moves, multi-clicks, drags, held keys,
// batches and window activation, checked through what the window received and selected,
// and through the server's own record of what is pressed.

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/input_window.hpp"

using namespace corvel_test;
namespace json = boost::json;

namespace {

// The server's whole keyboard map, to see that temporary bindings are undone.
std::vector<xcb_keysym_t> keyboard_map(const std::string& display) {
  // Opens its own connection to the given display and returns an empty vector when the connection
  // fails; xcb_disconnect runs on both paths because xcb_connect hands back a connection object
  // even when it reports an error.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::vector<xcb_keysym_t> out;
  if (!xcb_connection_has_error(c)) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    // Asks for every keycode from min_keycode through max_keycode in one request, so the count is
    // max - min + 1; the answer is the server's whole map at this moment, temporary bindings
    // included.
    auto* r = xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(
            c, setup->min_keycode,
            static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    if (r) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
      // The keysyms come flat: keycode after keycode, each with the same number of entries, and an
      // unbound slot holds 0.
      out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
      // The reply is malloc'd by xcb, so it is released with free; when the reply is null the
      // vector stays empty.
      std::free(r);
    }
  }
  xcb_disconnect(c);
  return out;
}

// What the server has pressed right now: "" when nothing, else the pressed keycodes and
// the pointer's button mask.
std::string pressed_now(const std::string& display) {
  // Starts as "no connection" and is cleared only once the connection works, so "" means both
  // queries answered and nothing is down; a missing reply appends "no answer", so that case never
  // compares equal to "".
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::string out = "no connection";
  if (!xcb_connection_has_error(c)) {
    out.clear();
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    if (keys) {
      // The keymap reply is a 32-byte bit vector: keycode n is bit n % 8 of byte n / 8, so keycode
      // 50 is bit 2 of byte 6.
      for (int code = 0; code < 256; ++code) {
        if (keys->keys[code / 8] & (1 << (code % 8))) out += fmt::format("key {} ", code);
      }
    }
    // Only the five button bits are kept, so held modifiers never show up in the mask part; a held
    // Shift is reported only by its keycode in the key part.
    const std::uint16_t buttons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 |
                                  XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
    if (pointer && (pointer->mask & buttons)) {
      // Printed in hex from the masked bits alone, so the left button by itself reads "buttons
      // 0x100".
      out += fmt::format("buttons {:#x}", pointer->mask & buttons);
    }
    if (!keys || !pointer) out += "no answer";
    std::free(keys);
    std::free(pointer);
  }
  xcb_disconnect(c);
  return out;
}

// rfind(prefix, 0) matches only at position 0, so this keeps the lines that begin with prefix, in
// their original order.
std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Waits until count lines start with prefix; returns those lines.
std::vector<std::string> wait_lines(const InputWindow& w, const std::string& prefix,
                                    std::size_t count) {
  // The predicate sees the window's whole line list each time it is checked and is satisfied once
  // at least count lines carry the prefix.
  w.wait_for([&](const std::vector<std::string>& lines) {
    return starting_with(lines, prefix).size() >= count;
  });
  // The lines are read again after the wait, and all matching lines are returned rather than the
  // first count, so a caller comparing with an exact list also catches any surplus event that
  // arrived.
  return starting_with(w.lines(), prefix);
}

// Members are built in declaration order, not initializer order: the desktop first, then the
// window on it, then the daemon built from that desktop, then the sandbox created in that daemon;
// destruction runs the other way, so the desktop outlives everything that uses it.
class InputTest : public ::testing::Test {
 protected:
  InputTest() : daemon(on_desktop(desktop)), sandbox(create_shell_sandbox(daemon)) {}

  // Binds the sandbox to the test window's X id, which the later input calls rely on to pick the
  // window that receives keys; an ASSERT failure here skips the test body.
  void SetUp() override {
    // The window is placed at (100, 100): its pad covers (100..499, 100..199).
    auto set = daemon.post_json("/box/" + sandbox + "/window",
                                fmt::format(R"({{"window_id":{}}})", window.xid()));
    ASSERT_EQ(set.status, 200) << set.body;
  }

  // Every input endpoint is reached as /box/<sandbox>/input/<what> with a JSON body; the raw
  // response is returned so tests check both the status and the body.
  HttpResponse input(const std::string& what, const std::string& body) {
    return daemon.post_json("/box/" + sandbox + "/input/" + what, body);
  }

  // The pointer's position as the daemon reports it.
  std::string cursor() { return daemon.get("/box/" + sandbox + "/input/cursor").body; }

  PrivateDesktop desktop;
  // The slider option gives the window the scale that the drag test moves.
  InputWindow window{desktop, {.slider = true}};
  DaemonProcess daemon;
  std::string sandbox;
};

// The reply echoes the coordinates as sent, printed with a decimal part, and the button name as
// written, with "left" used when it is absent or null; the window's event line carries the button
// number and whole-pixel coordinates, so 120.5 arrives as 120 and 300.75 as 300.
TEST_F(InputTest, ClickLandsAtThePointWithTheButton) {
  struct Case {
    std::string body;
    std::string press;
    std::string reply;
  };
  // The third case also shows that an unknown field such as "other" is ignored, and the fourth
  // that a null button counts as absent.
  const std::vector<Case> cases = {
      {R"({"x":150,"y":120.5})", "1 150 120",
       R"({"clicked":{"button":"left","x":150.0,"y":120.5}})"},
      {R"({"x":300.75,"y":150,"button":"RIGHT"})", "3 300 150",
       R"({"clicked":{"button":"RIGHT","x":300.75,"y":150.0}})"},
      {R"({"x":101,"y":199.5,"button":"middle","other":[1]})", "2 101 199",
       R"({"clicked":{"button":"middle","x":101.0,"y":199.5}})"},
      {R"({"x":498,"y":100,"button":null})", "1 498 100",
       R"({"clicked":{"button":"left","x":498.0,"y":100.0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Cleared for each case so that wait_lines sees only this click's press and release.
    window.clear();
    auto res = input("click", c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.reply);
    // A click is exactly one press followed by one release at the same point, each line being
    // "button press|release <number> <x> <y>".
    EXPECT_EQ(wait_lines(window, "button ", 2),
              (std::vector<std::string>{"button press " + c.press, "button release " + c.press}));
  }
}

TEST_F(InputTest, TypedTextArrivesExactlyAndTheKeyboardMapIsRestored) {
  // Taken before anything is typed, so the comparison at the end shows that every keycode bound
  // for a character was unbound again.
  const auto map_before = keyboard_map(desktop.display());
  // The pointer leaves the window: the keys must still reach the sandbox's window.
  ASSERT_EQ(input("click", R"({"x":1000,"y":700})").status, 200);

  // The second text has more characters missing from the keymap than there are spare
  // keycodes, so it takes several bindings, with Shift-held capitals between them.
  const std::vector<std::string> texts = {
      "Hello, World! (a+b)?\t"
      R"(!"#$%&()*+:<>?@^_{|}~)"
      "\nnew line\rÉté: ß € 中文 ö",
      "αβγδεζηθικλμ A "
      "νξοπρστυφχψω B! "
      "абвгдежзийклм"
      "нопрстуфхцч C?",
  };
  // The expected text accumulates both inputs in order, since the window's text is never cleared
  // between them.
  std::string expected;
  for (const auto& text : texts) {
    auto res = input("type", json::serialize(json::object{{"text", text}}));
    ASSERT_EQ(res.status, 200) << res.body;
    // The reply echoes the text exactly, multibyte characters included.
    EXPECT_EQ(res.json(), (json::object{{"typed", text}}));
    expected += text;
  }
  // The text view receives the single carriage return as a newline, so that one '\r' in expected
  // is turned into '\n' before comparing.
  expected[expected.find('\r')] = '\n';
  // Waits on the inserted text itself, because the number of key events behind the text varies
  // with the bindings used.
  window.wait_for([&](const auto& lines) { return inserted_text(lines) == expected; });
  EXPECT_EQ(window.inserted(), expected);
  // Checked twice: inserted() is what was typed in, text() is what the view ends up holding, and
  // both must match.
  EXPECT_EQ(window.text(), expected);
  EXPECT_EQ(keyboard_map(desktop.display()), map_before);
}

// Each event line reads "key press|release <keysym> <state>", where state lists the modifiers held
// before that event, "-" when none; so a modifier's own press shows "-" and its release shows
// itself.
TEST_F(InputTest, KeysArriveWithTheirModifiersHeldAndReleasedAfterwards) {
  struct Case {
    std::string body;
    std::string reply;
    std::vector<std::string> keys;
  };
  // Modifiers go down in the order given and come up in reverse, around one press and release of
  // the key; cmd arrives as Super_L, meta or alt as Alt_L, and shift turns a into A.
  const std::vector<Case> cases = {
      {R"({"key":"return","modifiers":["ctrl"]})",
       R"({"pressed":{"key":"return","modifiers":["ctrl"]}})",
       {"key press Control_L -", "key press Return control", "key release Return control",
        "key release Control_L control"}},
      {R"({"key":"a","modifiers":["cmd","shift"]})",
       R"({"pressed":{"key":"a","modifiers":["cmd","shift"]}})",
       {"key press Super_L -", "key press Shift_L super", "key press A shift,super",
        "key release A shift,super", "key release Shift_L shift,super",
        "key release Super_L super"}},
      // GDK names XF86AudioRaiseVolume without its prefix.
      {R"({"key":"Volume_Up"})",
       R"({"pressed":{"key":"Volume_Up","modifiers":[]}})",
       {"key press AudioRaiseVolume -", "key release AudioRaiseVolume -"}},
      {R"({"key":"f5","modifiers":["meta","ALT"]})",
       R"({"pressed":{"key":"f5","modifiers":["meta","ALT"]}})",
       {"key press Alt_L -", "key press F5 alt", "key release F5 alt", "key release Alt_L alt"}},
  };
  // The reply echoes key and modifiers as sent, with an empty list when modifiers are absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    window.clear();
    auto res = input("key", c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(wait_lines(window, "key ", c.keys.size()), c.keys);
  }
}

// Each wheel step is one event line with whole-pixel coordinates, so 120.9 arrives as 120;
// direction names ignore case.
TEST_F(InputTest, ScrollStepsArriveAtThePoint) {
  struct Case {
    std::string body;
    std::vector<std::string> steps;
  };
  // Amount 0 answers 200 and posts nothing, and -1 left turns into one step right.
  const std::vector<Case> cases = {
      {R"({"x":250,"y":150,"direction":"down","amount":3})",
       {"scroll down 250 150", "scroll down 250 150", "scroll down 250 150"}},
      {R"({"x":120.9,"y":110,"direction":"UP","amount":2})",
       {"scroll up 120 110", "scroll up 120 110"}},
      // The sign of the amount turns the direction round.
      {R"({"x":400,"y":190,"direction":"left","amount":-1})", {"scroll right 400 190"}},
      {R"({"x":410,"y":190,"direction":"Right","amount":0})", {}},
      {R"({"x":420,"y":180,"direction":"right","amount":1})", {"scroll right 420 180"}},
  };
  // The lines are compared only once after all cases, so the expected steps of every case run on
  // in order, and a stray event from the zero case would show up between them.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = input("scroll", c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"scrolled":true})");
    expected.insert(expected.end(), c.steps.begin(), c.steps.end());
  }
  EXPECT_EQ(wait_lines(window, "scroll ", expected.size()), expected);
}

// Validation errors of the handlers answer JSON {"error": text}; errors found while posting carry
// the "Input injection failed: " prefix and status 500; the deserializer's 422 and the
// malformed-JSON 400 come as plain text.
TEST_F(InputTest, BadRequestsAnswerTheirStatusAndTextAndPostNothing) {
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string error;  ///< the "error" text, or the start of a plain-text rejection
    bool json = true;   ///< an error answer; false: the router's plain-text rejection
  };
  // Button names are lowercased before the message is built, with the trailing space kept; points
  // outside the 1280x800 screen, negative ones included, are refused with the point as sent.
  const std::vector<Case> cases = {
      {"click", R"({"x":150,"y":150,"button":"Back "})", 400, "Unknown button: back "},
      {"click", R"({"x":150,"y":150,"button":"LEFTISH"})", 400, "Unknown button: leftish"},
      {"key", R"({"key":"hyper","modifiers":["ctrl"]})", 500,
       "Input injection failed: Unknown key: hyper"},
      {"scroll", R"({"x":150,"y":150,"direction":"sideways","amount":1})", 500,
       "Input injection failed: Unknown scroll direction: sideways"},
      {"scroll", R"({"x":150,"y":150,"direction":"down","amount":1001})", 500,
       "Input injection failed: Scroll amount 1001 is too large: at most 1000 wheel steps"},
      {"type", R"({"text":"ab\u0001c"})", 500,
       "Input injection failed: Cannot type character: '\x01'"},
      {"click", R"({"x":5000,"y":10})", 500,
       "Input injection failed: Failed to create mouse event: point (5000, 10) is outside the "
       "screen (1280x800)"},
      {"scroll", R"({"x":-0.5,"y":10,"direction":"up","amount":1})", 500,
       "Input injection failed: Failed to create scroll event: point (-0.5, 10) is outside the "
       "screen (1280x800)"},
      {"scroll", R"({"y":150,"direction":"down","amount":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `x`", false},
      {"scroll", R"({"x":1,"y":1,"direction":"down","amount":1.5})", 422,
       "Failed to deserialize the JSON body into the target type: amount: invalid type: "
       "floating point `1.5`, expected i32",
       false},
      {"scroll", R"({"x":1,"y":1,"direction":"down","amount":3000000000})", 422,
       "Failed to deserialize the JSON body into the target type: amount: invalid value: "
       "integer `3000000000`, expected i32",
       false},
      {"click", R"({"x":"1","y":1})", 422,
       "Failed to deserialize the JSON body into the target type: x: invalid type: string "
       "\"1\", expected f64",
       false},
      {"type", R"({"text":"a","text":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `text`", false},
      {"key", R"({"key":"a")", 400, "Failed to parse the request body as JSON", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + c.body);
    auto res = input(c.what, c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.json) {
      EXPECT_EQ(res.json(), (json::object{{"error", c.error}}));
    } else {
      // Only the start of a plain-text rejection is compared, since the rest of that body is not
      // pinned down here.
      EXPECT_EQ(res.body.substr(0, c.error.size()), c.error) << res.body;
    }
  }

  // The sandbox is looked up before the button is read.
  for (const char* what : {"click", "type", "key", "scroll"}) {
    SCOPED_TRACE(what);
    auto res = daemon.post_json(
        std::string("/box/nosuch/input/") + what,
        R"({"x":1,"y":1,"button":"nope","text":"a","key":"a","direction":"up","amount":1})");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"error":"Sandbox 'nosuch' not found"})");
  }
  // The same JSON sent as text/plain is refused with 415 before any input is posted.
  auto plain = daemon.request("POST", "/box/" + sandbox + "/input/type", R"({"text":"a"})",
                              {{"content-type", "text/plain"}});
  EXPECT_EQ(plain.status, 415);

  // None of them typed or clicked anything: the next text arrives alone.
  ASSERT_EQ(input("type", R"({"text":"Z"})").status, 200);
  window.wait_for([](const auto& lines) { return inserted_text(lines) == "Z"; });
  EXPECT_EQ(window.inserted(), "Z");
  EXPECT_EQ(starting_with(window.lines(), "button "), std::vector<std::string>{});
}

// The click moves the pointer onto the pad so the pointer-following focus lands on the test
// window.
TEST_F(InputTest, WithoutALiveSandboxWindowKeysGoToTheFocusedWindow) {
  // Nothing has set the focus yet: it follows the pointer, which a click puts on the pad.
  ASSERT_EQ(input("click", R"({"x":200,"y":150})").status, 200);
  // This sandbox never had a window id set, so its typing goes to whatever window has the focus.
  const std::string windowless = create_shell_sandbox(daemon);
  auto res = daemon.post_json("/box/" + windowless + "/input/type", R"({"text":"one "})");
  ASSERT_EQ(res.status, 200) << res.body;

  // A window id that names no window any more.
  ASSERT_EQ(daemon.post_json("/box/" + sandbox + "/window", R"({"window_id":123456789})").status,
            200);
  // After the sandbox's id is set to a window that does not exist, typing also falls back to the
  // focused window, so both texts arrive together as "one two".
  ASSERT_EQ(input("type", R"({"text":"two"})").status, 200);
  window.wait_for([](const auto& lines) { return inserted_text(lines) == "one two"; });
  EXPECT_EQ(window.inserted(), "one two");
}

// The first click makes the daemon's connection to the display before the server is killed.
TEST_F(InputTest, AfterTheXServerDiedCallsFailAndTheDaemonServesOn) {
  ASSERT_EQ(input("click", R"({"x":200,"y":150})").status, 200);
  window.close();
  desktop.kill_x_server();
  // One body serves both endpoints: click reads x and y, type reads text, and the other fields are
  // ignored.
  for (const std::string& what : {std::string("click"), std::string("type")}) {
    SCOPED_TRACE(what);
    auto res = input(what, R"({"x":200,"y":150,"text":"a"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body.rfind(R"({"error":"Input injection failed: Failed to create )", 0), 0u)
        << res.body;
  }
  // The next call tries to connect afresh, and says the display cannot be opened.
  auto again = input("key", R"({"key":"a"})");
  EXPECT_EQ(again.status, 500);
  EXPECT_NE(
      again.body.find("Failed to create event source: cannot open display " + desktop.display()),
      std::string::npos)
      << again.body;
  // The daemon still answers other routes after the input failures.
  EXPECT_EQ(daemon.get("/health").status, 200);
}

// The daemon runs with DISPLAY taken out of its environment, so each endpoint fails when it tries
// to open an event source.
TEST(InputWithoutDisplay, EveryEndpointAnswersThatTheDisplayCannotBeOpened) {
  DaemonProcess::Options o;
  o.env["DISPLAY"] = std::nullopt;
  DaemonProcess d(o);
  // Creating a sandbox needs no display, so the failure shows only on the input calls.
  const std::string id = create_shell_sandbox(d);
  const std::string error =
      R"({"error":"Input injection failed: Failed to create event source: cannot open display: DISPLAY is not set"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"click", R"({"x":1,"y":1})"},
      {"type", R"({"text":"a"})"},
      {"key", R"({"key":"a"})"},
      {"scroll", R"({"x":1,"y":1,"direction":"up","amount":1})"},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    auto res = d.post_json("/box/" + id + "/input/" + what, body);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, error);
  }
  // Empty text needs no display.
  EXPECT_EQ(d.post_json("/box/" + id + "/input/type", R"({"text":""})").body, R"({"typed":""})");
}

}  // namespace

// A client clicks in the coordinates of a scaled picture it was shown and names that
// picture's space: the event lands on the screen point under the picture point.
TEST_F(InputTest, PointsInAPicturesSpaceLandOnTheScreenPointsUnderThem) {
  // A picture capped at 200 pixels wide of a window 400 wide must come back scaled below 1, with
  // its origin at the window's corner (100, 100).
  const auto shot = daemon.get("/box/" + sandbox + "/screenshot?format=jpeg&max_width=200");
  ASSERT_EQ(shot.status, 200) << shot.body;
  // A missing header becomes scale 0, which the ASSERT_GT below then rejects.
  const double scale = std::stod(shot.header("x-screenshot-scale").value_or("0"));
  const std::string origin = shot.header("x-screenshot-origin").value_or("");
  ASSERT_EQ(origin, "100,100");
  ASSERT_GT(scale, 0.0);
  ASSERT_LT(scale, 1.0);
  // The scale from the header is sent back in the body so the daemon maps picture points with the
  // same factor it reported.
  const std::string space = fmt::format(R"("space":{{"scale":{},"origin":[100,100]}})", scale);
  // Picture point (75, 20.2) is screen point (100 + 75 / S, 100 + 20.2 / S), rounded.
  const int sx = static_cast<int>(std::lround(100 + 75 / scale));
  const int sy = static_cast<int>(std::lround(100 + 20.2 / scale));

  auto clicked = input("click", fmt::format(R"({{"x":75,"y":20.2,{}}})", space));
  EXPECT_EQ(clicked.status, 200) << clicked.body;
  // The reply reports the screen point the click was mapped to, in whole pixels, and not the
  // picture coordinates that were sent.
  EXPECT_EQ(clicked.body,
            fmt::format(R"({{"clicked":{{"button":"left","x":{}.0,"y":{}.0}}}})", sx, sy));
  const std::string at = fmt::format("1 {} {}", sx, sy);
  EXPECT_EQ(wait_lines(window, "button ", 2),
            (std::vector<std::string>{"button press " + at, "button release " + at}));

  ASSERT_EQ(
      input("scroll", fmt::format(R"({{"x":75,"y":20.2,"direction":"down","amount":1,{}}})", space))
          .status,
      200);
  // Scroll uses the same mapping, so its single step arrives at the same screen point.
  EXPECT_EQ(wait_lines(window, "scroll ", 1),
            std::vector<std::string>{fmt::format("scroll down {} {}", sx, sy)});

  const std::string shape =
      R"(Failed to deserialize the JSON body into the target type: space: expected )"
      R"({"scale": a number above 0, "origin": [x, y]})";
  // A zero scale, a one-element origin, a string scale, a missing scale and an array in place of
  // an object each produce the same 422 text.
  for (const char* bad : {R"({"scale":0,"origin":[0,0]})", R"({"scale":1,"origin":[0]})",
                          R"({"scale":"1","origin":[0,0]})", R"({"origin":[0,0]})", R"([1,2])"}) {
    SCOPED_TRACE(bad);
    for (const char* what : {"click", "scroll"}) {
      auto res = input(
          what, fmt::format(R"({{"x":1,"y":1,"direction":"up","amount":1,"space":{}}})", bad));
      EXPECT_EQ(res.status, 422);
      EXPECT_EQ(res.body, shape);
    }
  }
}

namespace {

// The fixture reads its commands apart from its X events, so an answer may predate the
// events just posted: asks again until done accepts the answer (10 s at most) and
// returns the last one.
template <class Ask>
auto settled(Ask ask, const std::function<bool(const std::invoke_result_t<Ask>&)>& done) {
  // The deadline is taken once, so the whole wait is bounded by 10 s whatever ask costs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // ask runs at least once even when done would accept at once, and the last answer is returned
  // even on timeout so the caller's EXPECT shows what was actually there.
  auto answer = ask();
  while (!done(answer) && std::chrono::steady_clock::now() < deadline) {
    // Polls every 20 ms between answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer = ask();
  }
  return answer;
}

// The text view's selection once it is want (or whatever it is after 10 s).
std::string selected(InputWindow& w, const std::string& want) {
  // Returns the selection whether or not it matched, and the caller compares it with want again.
  return settled(
      [&] { return w.selection(); },
      std::function<bool(const std::string&)>([&](const std::string& s) { return s == want; }));
}

// The slider's value once it is within 2 of want.
int slider_value(InputWindow& w, int want) {
  // Accepts a value within 2 of want, so the slider's rounding of pointer positions does not stall
  // the wait.
  return settled([&] { return w.slider().value; },
                 std::function<bool(const int&)>([&](int v) { return std::abs(v - want) <= 2; }));
}

// A point as the JSON pair "[x,y]".
std::string pair(std::pair<int, int> p) { return fmt::format("[{},{}]", p.first, p.second); }

// The reply to move echoes the coordinates as sent, while the cursor endpoint reports whole
// pixels, so 123.7 reads 123.
TEST_F(InputTest, MovesClicksAndScrollsWithModifiersHeldArriveWithTheirState) {
  auto moved = input("move", R"({"x":321,"y":123.7})");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, R"({"moved":{"x":321.0,"y":123.7}})");
  EXPECT_EQ(cursor(), R"({"x":321,"y":123})");

  // A count of 2 gives two press and release pairs at the same point, each with Shift held, while
  // the reply has the same form as a single click.
  auto clicked = input("click", R"({"x":150,"y":120,"count":2,"modifiers":["shift"]})");
  EXPECT_EQ(clicked.status, 200) << clicked.body;
  EXPECT_EQ(clicked.body, R"({"clicked":{"button":"left","x":150.0,"y":120.0}})");
  const std::string b = "1 150 120";
  EXPECT_EQ(
      wait_lines(window, "button ", 4),
      (std::vector<std::string>{"button press " + b + " shift", "button release " + b + " shift",
                                "button press " + b + " shift", "button release " + b + " shift"}));
  // The click moves the pointer to its point and leaves it there.
  EXPECT_EQ(cursor(), R"({"x":150,"y":120})");

  ASSERT_EQ(
      input("scroll", R"({"x":250,"y":150,"direction":"down","amount":2,"modifiers":["ctrl"]})")
          .status,
      200);
  ASSERT_EQ(input("scroll", R"({"x":260,"y":150,"direction":"up","amount":1})").status, 200);
  // The ctrl held for the first scroll shows on both of its steps and not on the following step
  // up, so the modifier was released between requests.
  EXPECT_EQ(wait_lines(window, "scroll ", 3),
            (std::vector<std::string>{"scroll down 250 150 control", "scroll down 250 150 control",
                                      "scroll up 260 150"}));
  // Nothing, key or button, is left down after the modifiers were used.
  EXPECT_EQ(pressed_now(desktop.display()), "");
}

TEST_F(InputTest, ClicksCountedTwiceOrThriceSelectAWordOrALineAndCtrlASelectsAll) {
  window.set_text("alpha beta gamma\nsecond line here");
  // Index 7 falls inside "beta", which spans characters 6 to 9.
  const auto beta = window.where(7);
  auto click = [&](int count) {
    return input("click",
                 fmt::format(R"({{"x":{},"y":{},"count":{}}})", beta.first, beta.second, count));
  };
  ASSERT_EQ(click(2).status, 200);
  EXPECT_EQ(selected(window, "beta"), "beta");
  // Far enough in time from the double click not to count as its third press.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(click(3).status, 200);
  // The triple click selects only the first line, without its newline.
  EXPECT_EQ(selected(window, "alpha beta gamma"), "alpha beta gamma");

  auto all = input("key", R"({"key":"ctrl+a"})");
  // A "+"-joined key string carries its modifier inside the key, so the reply's modifiers list
  // stays empty.
  EXPECT_EQ(all.body, R"({"pressed":{"key":"ctrl+a","modifiers":[]}})");
  EXPECT_EQ(selected(window, "alpha beta gamma\nsecond line here"),
            "alpha beta gamma\nsecond line here");
  EXPECT_EQ(pressed_now(desktop.display()), "");
}

TEST_F(InputTest, DragsMoveTheSliderAndSelectTextAndShiftHeldExtendsASelection) {
  // The drag coordinates come from the slider's own geometry, with x0..x1 its track and y its row.
  const auto s = window.slider();
  ASSERT_EQ(s.value, 0);
  ASSERT_GT(s.x1 - s.x0, 100);
  // Thirty percent along the track: for x0 = 110 and x1 = 410, to = 110 + 300 * 3 / 10 = 200.
  const int to = s.x0 + (s.x1 - s.x0) * 3 / 10;
  auto dragged = input(
      "drag", fmt::format(R"({{"path":[[{},{}],[{},{}]],"duration_ms":0}})", s.x0, s.y, to, s.y));
  EXPECT_EQ(dragged.status, 200) << dragged.body;
  // The reply gives the first and last points of the path, printed with a decimal part.
  EXPECT_EQ(dragged.body, fmt::format(R"({{"dragged":{{"from":[{}.0,{}.0],"to":[{}.0,{}.0]}}}})",
                                      s.x0, s.y, to, s.y));
  EXPECT_NEAR(slider_value(window, 30), 30, 2);
  // Along a path with a bend, spread over time, and past the end of the scale.
  ASSERT_EQ(input("drag", fmt::format(R"({{"path":[[{},{}],[{},{}],[{},{}]],"duration_ms":150}})",
                                      to, s.y, to + 20, s.y + 12, s.x1 + 30, s.y))
                .status,
            200);
  EXPECT_EQ(slider_value(window, 100), 100);

  window.set_text("alpha beta gamma");
  // With no duration_ms given, dragging from index 6 to index 10 covers exactly "beta".
  ASSERT_EQ(input("drag", fmt::format(R"({{"path":[{},{}]}})", pair(window.where(6)),
                                      pair(window.where(10))))
                .status,
            200);
  EXPECT_EQ(selected(window, "beta"), "beta");

  // Shift held down across requests turns the second click into a range.
  const auto start = window.where(0);
  const auto end = window.where(10);
  ASSERT_EQ(input("click", fmt::format(R"({{"x":{},"y":{}}})", start.first, start.second)).status,
            200);
  // Shift is pressed and stays down across requests; the reply adds the action.
  auto held = input("key", R"({"key":"shift","action":"down"})");
  EXPECT_EQ(held.body, R"({"pressed":{"action":"down","key":"shift","modifiers":[]}})");
  // The server itself reports a key down while Shift is held.
  EXPECT_NE(pressed_now(desktop.display()), "");
  ASSERT_EQ(input("click", fmt::format(R"({{"x":{},"y":{}}})", end.first, end.second)).status, 200);
  // The action name is accepted in any case and echoed in lowercase.
  auto released = input("key", R"({"key":"shift","action":"UP"})");
  EXPECT_EQ(released.body, R"({"pressed":{"action":"up","key":"shift","modifiers":[]}})");
  // The first click set the caret at 0, and the click with Shift held extends the selection to
  // index 10.
  EXPECT_EQ(selected(window, "alpha beta"), "alpha beta");
  EXPECT_EQ(pressed_now(desktop.display()), "");
}

TEST_F(InputTest, ABatchArrivesInOrderWithItsPauses) {
  // Ten actions in one request: a down and up with no point use the pointer's current place (200,
  // 150), and the button defaults to left.
  const std::string batch = R"({"actions":[
    {"type":"move","x":200,"y":150},
    {"type":"down"},
    {"type":"up","button":"left"},
    {"type":"pause","ms":300},
    {"type":"key","key":"x","modifiers":["shift"]},
    {"type":"key_down","key":"Control_L"},
    {"type":"scroll","x":210,"y":150,"direction":"up","amount":1},
    {"type":"key_up","key":"Control_L"},
    {"type":"click","x":220,"y":150,"button":"right"},
    {"type":"type","text":"ok"}]})";
  const auto started = std::chrono::steady_clock::now();
  auto res = input("actions", batch);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"performed":10})");
  // The request returns only after the batch ran, so its duration includes the 300 ms pause.
  EXPECT_GE(took, std::chrono::milliseconds(300));

  // "ok" typed last, after "X" from the key action, marks that the whole batch has been received.
  window.wait_for([](const auto& lines) { return inserted_text(lines) == "Xok"; });
  std::vector<std::string> events;
  // The X server's times of the events before and after the pause.
  std::optional<long> released, pressed;
  const auto lines = window.lines();
  // Press lines are kept and release lines of keys left out; a "time " line after an event carries
  // the server's timestamp for it.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("button ", 0) == 0 || line.rfind("scroll ", 0) == 0 ||
        line.rfind("key press", 0) == 0) {
      events.push_back(line);
    }
    const bool timed = i + 1 < lines.size() && lines[i + 1].rfind("time ", 0) == 0;
    // substr(5) drops the "time " prefix before the number is read.
    if (line == "button release 1 200 150" && timed) released = std::stol(lines[i + 1].substr(5));
    if (line == "key press Shift_L -" && timed) pressed = std::stol(lines[i + 1].substr(5));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"button press 1 200 150", "button release 1 200 150",
                                              "key press Shift_L -", "key press X shift",
                                              "key press Control_L -", "scroll up 210 150 control",
                                              "button press 3 220 150", "button release 3 220 150",
                                              "key press o -", "key press k -"}));
  ASSERT_TRUE(released && pressed);
  // The release was handled before the pause began, the press after it ended.
  EXPECT_GE(*pressed - *released, 299);
  EXPECT_EQ(pressed_now(desktop.display()), "");
}

TEST_F(InputTest, InvalidActionsPostNothingAndNameTheirField) {
  // The pointer is parked at a known point so the end of the test can show it never moved.
  ASSERT_EQ(input("move", R"({"x":640,"y":400})").status, 200);
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string error;
  };
  const std::string types = "(move, down, up, key_down, key_up, key, type, scroll, click, pause)";
  const std::string modifiers = "(cmd, super, meta, ctrl, alt, option, shift)";
  // Every batch is checked whole before any action is sent: errors name the action's index and
  // field, and even the 500 for an off-screen point posts nothing of the down before it.
  const std::vector<Case> cases = {
      {"actions", R"({"actions":[{"type":"move","x":1,"y":1},{"type":"frob"}]})", 400,
       "actions[1]: type: unknown action type 'frob' " + types},
      {"actions", R"({"actions":[{"type":"down"},{"type":"key","key":"hyper"}]})", 400,
       "actions[1]: Unknown key: hyper"},
      {"actions", R"({"actions":[{"type":"key_down","key":"hyper+a"}]})", 400,
       "actions[0]: key: unknown modifier 'hyper' in 'hyper+a' " + modifiers},
      {"actions",
       R"({"actions":[{"type":"move","x":1,"y":1},{"type":"click","x":1,"y":1,"count":4}]})", 400,
       "actions[1]: count: expected a whole number from 1 to 3"},
      {"actions",
       R"({"actions":[{"type":"pause","ms":30000},{"type":"down"},{"type":"pause","ms":30001}]})",
       400, "actions[2]: ms: the batch's pauses add up to more than 60000 ms"},
      {"actions", R"({"actions":[{"type":"pause","ms":60001}]})", 400,
       "actions[0]: ms: expected a whole number from 0 to 60000"},
      {"actions", R"({"actions":[{"type":"scroll","x":1,"y":1,"direction":"in","amount":1}]})", 400,
       "actions[0]: Unknown scroll direction: in"},
      {"actions", R"({"actions":[{"type":"move","y":1}]})", 400,
       "actions[0]: x: expected a number"},
      {"actions", R"({"actions":[{"type":"down"},{"type":"click","x":5000,"y":1}]})", 500,
       "Input injection failed: actions[1]: Failed to create mouse event: point (5000, 1) is "
       "outside the screen (1280x800)"},
      {"drag", R"({"path":[[1,1]]})", 400, "path: 1 points; a drag takes 2 to 1000 [x, y] points"},
      {"drag", R"({"path":[[1,1],[2]]})", 400, "path[1]: expected [x, y]"},
      {"drag", R"({"path":[[1,1],[2,2]],"duration_ms":60001})", 400,
       "duration_ms: 60001 is not 0 to 60000"},
      {"drag", R"({"path":[[1,1],[2000,2],[3,3]]})", 500,
       "Input injection failed: Failed to create mouse event: point (2000, 2) is outside the "
       "screen (1280x800)"},
      {"click", R"({"x":1,"y":1,"count":4})", 400, "count: 4 is not a click count of 1, 2 or 3"},
      {"click", R"({"x":1,"y":1,"modifiers":["hyper"]})", 400,
       "modifiers: unknown modifier 'hyper' " + modifiers},
      {"move", R"({"x":1,"y":-1})", 500,
       "Input injection failed: Failed to create mouse event: point (1, -1) is outside the screen "
       "(1280x800)"},
      {"key", R"({"key":"a","action":"hold"})", 400,
       "action: unknown key action 'hold' (press, down or up)"},
      {"key", R"({"key":"ctrl+"})", 400,
       "key: empty part in 'ctrl+' (join parts with +; the + key is written plus)"},
      {"key", R"({"key":"kp_0","action":"down"})", 500,
       "Input injection failed: Unknown key: kp_0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + c.body);
    auto res = input(c.what, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.json(), (json::object{{"error", c.error}}));
  }
  // An object in place of the actions array fails in deserialization with 422.
  EXPECT_EQ(input("actions", R"({"actions":{}})").status, 422);

  // Nothing moved, pressed or typed: the pointer is where it was and a text arrives alone.
  EXPECT_EQ(cursor(), R"({"x":640,"y":400})");
  ASSERT_EQ(input("type", R"({"text":"Z"})").status, 200);
  window.wait_for([](const auto& lines) { return inserted_text(lines) == "Z"; });
  EXPECT_EQ(window.inserted(), "Z");
  // The window was not cleared, so no button line at all means no case pressed a button.
  EXPECT_EQ(starting_with(window.lines(), "button "), std::vector<std::string>{});
  EXPECT_EQ(pressed_now(desktop.display()), "");
}

TEST_F(InputTest, NothingStaysPressedAfterAFailedBatchOrAfterClose) {
  // More keys held at once than the keyboard map has spare keycodes for: the batch fails
  // after its first part has pressed Shift and the left button.
  const auto map = keyboard_map(desktop.display());
  // Counts the keycodes whose slots in the keyboard map are all zero, taking map.size() / 248
  // entries as one keycode's group.
  std::size_t spare = 0;
  for (std::size_t k = 0; k + 1 < map.size(); k += map.size() / 248) {
    bool empty = true;
    for (std::size_t l = 0; l < map.size() / 248; ++l) empty = empty && map[k + l] == 0;
    spare += empty;
  }
  std::string batch =
      R"({"actions":[{"type":"key_down","key":"shift"},{"type":"move","x":150,"y":120},)"
      R"({"type":"down"},{"type":"pause","ms":10})";
  // One key_down more than there are spare keycodes, each a different ideograph starting at
  // U+4E00, so binding runs out while Shift and the left button are already down.
  for (std::size_t i = 0; i <= spare; ++i) {
    // The code point is written as uppercase hex, so i = 2 gives "U4E02".
    batch += fmt::format(R"(,{{"type":"key_down","key":"U{:X}"}})", 0x4E00 + i);
  }
  batch += "]}";
  auto failed = input("actions", batch);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("no free keycode"), std::string::npos) << failed.body;
  // After the failure the daemon lets go of what it pressed: the button comes up with Shift still
  // held, and then nothing is left down.
  EXPECT_EQ(
      wait_lines(window, "button ", 2),
      (std::vector<std::string>{"button press 1 150 120 shift", "button release 1 150 120 shift"}));
  EXPECT_EQ(pressed_now(desktop.display()), "");

  // A button held across requests: down at one point, up at another.
  window.clear();
  auto pressed = input("click", R"({"x":160,"y":130,"action":"down"})");
  // With action down the reply adds the action and the button stays pressed after the request.
  EXPECT_EQ(pressed.body, R"({"clicked":{"action":"down","button":"left","x":160.0,"y":130.0}})");
  // Only the left button is reported down, and no key.
  EXPECT_EQ(pressed_now(desktop.display()), "buttons 0x100");
  // The release at a different point lands at that point, so the press and release lines differ.
  ASSERT_EQ(input("click", R"({"x":170,"y":140,"action":"up"})").status, 200);
  EXPECT_EQ(wait_lines(window, "button ", 2),
            (std::vector<std::string>{"button press 1 160 130", "button release 1 170 140"}));

  // Keys and buttons a sandbox holds stay down until it lets go or closes.
  ASSERT_EQ(input("key", R"({"key":"KP_0","modifiers":["ctrl"],"action":"down"})").status, 200);
  ASSERT_EQ(input("click", R"({"x":160,"y":130,"button":"right","action":"down"})").status, 200);
  EXPECT_NE(pressed_now(desktop.display()), "");
  // Closing the sandbox releases the key, Ctrl and the right button it still held.
  auto closed = daemon.post_json("/box/" + sandbox + "/close", "{}");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(pressed_now(desktop.display()), "");
}

TEST_F(InputTest, ActivateRaisesTheSandboxWindowAndGivesItTheFocus) {
  // A window on top of the sandbox's, with the pointer over it.
  FixtureWindow cover(desktop, {.title = "cover", .width = 400, .height = 300, .x = 100, .y = 100});
  ASSERT_EQ(input("move", R"({"x":300,"y":250})").status, 200);
  auto activated = daemon.post_json("/box/" + sandbox + "/window/activate", "{}");
  EXPECT_EQ(activated.status, 200);
  // The reply names the X id of the window that was activated.
  EXPECT_EQ(activated.body, fmt::format(R"({{"activated":{}}})", window.xid()));

  xcb_connection_t* c = xcb_connect(desktop.display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  ASSERT_TRUE(tree && focus);
  // Children of the root come in stacking order from bottom to top, so the later position is the
  // higher window.
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const auto* end = children + xcb_query_tree_children_length(tree);
  // Children come bottom to top.
  EXPECT_GT(std::find(children, end, window.xid()), std::find(children, end, cover.xid()));
  EXPECT_EQ(focus->focus, window.xid());
  std::free(tree);
  std::free(focus);
  xcb_disconnect(c);
  // The pointer is still over the cover, yet the text reaches the sandbox's window because the
  // focus was given to it.
  ASSERT_EQ(input("type", R"({"text":"k"})").status, 200);
  window.wait_for([](const auto& lines) { return inserted_text(lines) == "k"; });
  EXPECT_EQ(window.inserted(), "k");

  // The sandbox's id is now set to a window that does not exist.
  ASSERT_EQ(daemon.post_json("/box/" + sandbox + "/window", R"({"window_id":123456789})").status,
            200);
  auto gone = daemon.post_json("/box/" + sandbox + "/window/activate", "{}");
  // Activating a window id that names no window answers 404 with that id.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"Window ID 123456789 not found"})");
  const std::string windowless = create_shell_sandbox(daemon);
  auto none = daemon.post_json("/box/" + windowless + "/window/activate", "{}");
  // A sandbox that never had a window id answers 400.
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"error":"Sandbox has no window_id"})");
}

}  // namespace
