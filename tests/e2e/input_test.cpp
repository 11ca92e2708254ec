// The input endpoints against the real daemon on a private X desktop, with a GTK window
// that reports the events it receives: clicks, typed text, key presses with modifiers,
// scroll steps, where keys go, and the errors.

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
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
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::vector<xcb_keysym_t> out;
  if (!xcb_connection_has_error(c)) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto* r = xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(
            c, setup->min_keycode,
            static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    if (r) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
      out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
      std::free(r);
    }
  }
  xcb_disconnect(c);
  return out;
}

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
  w.wait_for([&](const std::vector<std::string>& lines) {
    return starting_with(lines, prefix).size() >= count;
  });
  return starting_with(w.lines(), prefix);
}

class InputTest : public ::testing::Test {
 protected:
  InputTest() : daemon(on_desktop(desktop)), sandbox(create_shell_sandbox(daemon)) {}

  void SetUp() override {
    // The window is placed at (100, 100): its pad covers (100..499, 100..199).
    auto set = daemon.post_json("/box/" + sandbox + "/window",
                                fmt::format(R"({{"window_id":{}}})", window.xid()));
    ASSERT_EQ(set.status, 200) << set.body;
  }

  HttpResponse input(const std::string& what, const std::string& body) {
    return daemon.post_json("/box/" + sandbox + "/input/" + what, body);
  }

  PrivateDesktop desktop;
  InputWindow window{desktop, {}};
  DaemonProcess daemon;
  std::string sandbox;
};

TEST_F(InputTest, ClickLandsAtThePointWithTheButton) {
  struct Case {
    std::string body;
    std::string press;
    std::string reply;
  };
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
    window.clear();
    auto res = input("click", c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(wait_lines(window, "button ", 2),
              (std::vector<std::string>{"button press " + c.press, "button release " + c.press}));
  }
}

TEST_F(InputTest, TypedTextArrivesExactlyAndTheKeyboardMapIsRestored) {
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
  std::string expected;
  for (const auto& text : texts) {
    auto res = input("type", json::serialize(json::object{{"text", text}}));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json(), (json::object{{"typed", text}}));
    expected += text;
  }
  expected[expected.find('\r')] = '\n';
  window.wait_for([&](const auto& lines) { return inserted_text(lines) == expected; });
  EXPECT_EQ(window.inserted(), expected);
  EXPECT_EQ(window.text(), expected);
  EXPECT_EQ(keyboard_map(desktop.display()), map_before);
}

TEST_F(InputTest, KeysArriveWithTheirModifiersHeldAndReleasedAfterwards) {
  struct Case {
    std::string body;
    std::string reply;
    std::vector<std::string> keys;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    window.clear();
    auto res = input("key", c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(wait_lines(window, "key ", c.keys.size()), c.keys);
  }
}

TEST_F(InputTest, ScrollStepsArriveAtThePoint) {
  struct Case {
    std::string body;
    std::vector<std::string> steps;
  };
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

TEST_F(InputTest, BadRequestsAnswerTheirStatusAndTextAndPostNothing) {
  struct Case {
    std::string what;
    std::string body;
    int status;
    std::string error;  ///< the "error" text, or the start of a plain-text rejection
    bool json = true;   ///< an error answer; false: the router's plain-text rejection
  };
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
  auto plain = daemon.request("POST", "/box/" + sandbox + "/input/type", R"({"text":"a"})",
                              {{"content-type", "text/plain"}});
  EXPECT_EQ(plain.status, 415);

  // None of them typed or clicked anything: the next text arrives alone.
  ASSERT_EQ(input("type", R"({"text":"Z"})").status, 200);
  window.wait_for([](const auto& lines) { return inserted_text(lines) == "Z"; });
  EXPECT_EQ(window.inserted(), "Z");
  EXPECT_EQ(starting_with(window.lines(), "button "), std::vector<std::string>{});
}

TEST_F(InputTest, WithoutALiveSandboxWindowKeysGoToTheFocusedWindow) {
  // Nothing has set the focus yet: it follows the pointer, which a click puts on the pad.
  ASSERT_EQ(input("click", R"({"x":200,"y":150})").status, 200);
  const std::string windowless = create_shell_sandbox(daemon);
  auto res = daemon.post_json("/box/" + windowless + "/input/type", R"({"text":"one "})");
  ASSERT_EQ(res.status, 200) << res.body;

  // A window id that names no window any more.
  ASSERT_EQ(daemon.post_json("/box/" + sandbox + "/window", R"({"window_id":123456789})").status,
            200);
  ASSERT_EQ(input("type", R"({"text":"two"})").status, 200);
  window.wait_for([](const auto& lines) { return inserted_text(lines) == "one two"; });
  EXPECT_EQ(window.inserted(), "one two");
}

TEST_F(InputTest, AfterTheXServerDiedCallsFailAndTheDaemonServesOn) {
  ASSERT_EQ(input("click", R"({"x":200,"y":150})").status, 200);
  window.close();
  desktop.kill_x_server();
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
  EXPECT_EQ(daemon.get("/health").status, 200);
}

TEST(InputWithoutDisplay, EveryEndpointAnswersThatTheDisplayCannotBeOpened) {
  DaemonProcess::Options o;
  o.env["DISPLAY"] = std::nullopt;
  DaemonProcess d(o);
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
  const auto shot = daemon.get("/box/" + sandbox + "/screenshot?format=jpeg&max_width=200");
  ASSERT_EQ(shot.status, 200) << shot.body;
  const double scale = std::stod(shot.header("x-screenshot-scale").value_or("0"));
  const std::string origin = shot.header("x-screenshot-origin").value_or("");
  ASSERT_EQ(origin, "100,100");
  ASSERT_GT(scale, 0.0);
  ASSERT_LT(scale, 1.0);
  const std::string space = fmt::format(R"("space":{{"scale":{},"origin":[100,100]}})", scale);
  // Picture point (75, 20.2) is screen point (100 + 75 / S, 100 + 20.2 / S), rounded.
  const int sx = static_cast<int>(std::lround(100 + 75 / scale));
  const int sy = static_cast<int>(std::lround(100 + 20.2 / scale));

  auto clicked = input("click", fmt::format(R"({{"x":75,"y":20.2,{}}})", space));
  EXPECT_EQ(clicked.status, 200) << clicked.body;
  EXPECT_EQ(clicked.body,
            fmt::format(R"({{"clicked":{{"button":"left","x":{}.0,"y":{}.0}}}})", sx, sy));
  const std::string at = fmt::format("1 {} {}", sx, sy);
  EXPECT_EQ(wait_lines(window, "button ", 2),
            (std::vector<std::string>{"button press " + at, "button release " + at}));

  ASSERT_EQ(
      input("scroll", fmt::format(R"({{"x":75,"y":20.2,"direction":"down","amount":1,{}}})", space))
          .status,
      200);
  EXPECT_EQ(wait_lines(window, "scroll ", 1),
            std::vector<std::string>{fmt::format("scroll down {} {}", sx, sy)});

  const std::string shape =
      R"(Failed to deserialize the JSON body into the target type: space: expected )"
      R"({"scale": a number above 0, "origin": [x, y]})";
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
