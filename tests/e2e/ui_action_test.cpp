// Acting on elements and waiting for them, against the real daemon on a private desktop
// with its own buses and the GTK fixture (with a menu bar): element ids in searches,
// honest bounds, one element with its states and actions, actions performed through the
// accessibility bus without the pointer, and waits for elements and windows that the
// fixture adds, removes, opens and closes when told.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/ui_window.hpp"

using namespace corvel_test;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Returns the string, or "<null>" for a null or other non-string value, so title and id
// comparisons never throw and mismatches still print something readable.
std::string text_of(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<null>";
}

// The desktop and the fixture window are static and shared by every test in the suite; each test
// gets its own daemon and shell sandbox, tied to that one window in the constructor.
class UiActionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A suite set-up that throws only marks the tests skipped: keep the reason, and let
    // every test fail with it instead.
    try {
      // The desktop is created before the window because the window is built on it; if either
      // throws, window_ stays null and ready_desktop reports the saved reason.
      desktop_ = new PrivateDesktop(true);
      UiWindow::Options o;
      o.menu = true;
      o.title = "Actions";
      // window_ is assigned last, so a non-null window_ means both the desktop and the window
      // started.
      window_ = new UiWindow(*desktop_, o);
    } catch (const std::exception& e) {
      setup_failure_ = e.what();
    }
  }
  // Deletes in reverse order of creation. Deleting a null pointer does nothing, so this also runs
  // cleanly after a failed set-up.
  static void TearDownTestSuite() {
    delete window_;
    delete desktop_;
  }
  // Each test's constructor calls this, so a set-up failure becomes an exception in every test,
  // which gtest reports as a failure carrying setup_failure_.
  static const PrivateDesktop& ready_desktop() {
    if (!window_) throw std::runtime_error("the test desktop did not start: " + setup_failure_);
    return *desktop_;
  }

  // Members initialise in declaration order, so daemon exists before create_shell_sandbox uses it.
  // The sandbox is then bound to the fixture's X window id for the ui routes. The fixture's output
  // is cleared so last_line sees only this test's lines.
  UiActionTest() : daemon(on_desktop(ready_desktop())), sandbox(create_shell_sandbox(daemon)) {
    set_sandbox_window(daemon, sandbox, window_->xid());
    window_->output().clear();
  }

  std::string base() const { return "/box/" + sandbox; }
  HttpResponse post(const std::string& path, const std::string& body) const {
    return daemon.post_json(base() + path, body);
  }
  // The elements of role (and title) with their ids.
  json::array find(const std::string& role, const std::string& title = "") const {
    // "ids": true asks the daemon to add element ids. A title is sent only when non-empty, so an
    // empty title means any title.
    json::object body{{"role", role}, {"ids", true}};
    if (!title.empty()) body["title"] = title;
    auto res = post("/ui/find", json::serialize(body));
    EXPECT_EQ(res.status, 200) << res.body;
    json::array out;
    // On a failed search this returns an empty array, so id_of gives a placeholder and the next
    // request fails with a visible message instead of crashing.
    if (res.status != 200) return out;
    // The search matches titles by substring; these tests name whole titles.
    const auto all = res.json();
    // Keeps only exact title matches. For example, a search for "OK" that also returned a longer
    // title containing "OK" would drop that element here.
    for (const auto& e : all.as_array()) {
      if (title.empty() || text_of(e.at("title")) == title) out.push_back(e);
    }
    return out;
  }
  // Returns the first match's id. With no match it returns a text like "<no AXButton OK>", which
  // is not a valid id, so the request that uses it fails and names what was missing.
  std::string id_of(const std::string& role, const std::string& title = "") const {
    auto found = find(role, title);
    if (found.empty()) return "<no " + role + " " + title + ">";
    return text_of(found.front().at("id"));
  }
  HttpResponse act(const std::string& id, const std::string& action,
                   const std::string& extra = "") const {
    // Doubled braces are literal braces. extra is raw JSON members appended after a comma: act(id,
    // "set_value", R"("value":0.75)") sends
    // {"element_id":"<id>","action":"set_value","value":0.75}. The id and the action are inserted
    // unescaped.
    return post("/ui/action", fmt::format(R"({{"element_id":"{}","action":"{}"{}}})", id, action,
                                          extra.empty() ? "" : "," + extra));
  }
  std::string value(const std::string& id) const {
    auto res = daemon.get(base() + "/ui/value?element_id=" + id);
    // A failed request yields its body in angle brackets, so a comparison that fails shows the
    // daemon's error rather than an empty value.
    return res.status == 200 ? text_of(res.json().at("value")) : "<" + res.body + ">";
  }
  // The fixture's last line that starts with prefix, waited for.
  std::string last_line(const std::string& prefix, const std::string& expected) const {
    std::string last;
    // Each call of the predicate rescans every line and keeps the last one that starts with prefix
    // (rfind at 0 tests a prefix). The caller compares the returned value with expected, so a
    // mismatch prints the actual line.
    window_->output().wait_for(
        [&](const std::vector<std::string>& lines) {
          for (const auto& l : lines) {
            if (l.rfind(prefix, 0) == 0) last = l;
          }
          return last == expected;
        },
        std::chrono::seconds(5));
    return last;
  }

  // Suite-wide state set in SetUpTestSuite and freed in TearDownTestSuite; setup_failure_ holds
  // the exception text when set-up threw.
  static PrivateDesktop* desktop_;
  static UiWindow* window_;
  static std::string setup_failure_;
  DaemonProcess daemon;
  std::string sandbox;
};

PrivateDesktop* UiActionTest::desktop_ = nullptr;
UiWindow* UiActionTest::window_ = nullptr;
std::string UiActionTest::setup_failure_;

// Checks that every element of e's subtree has the id of its place below e.
void expect_ids_follow_places(const json::object& e) {
  // Recursively checks that an element's child at index i has the parent's id followed by ":i";
  // for example, child 2 of "123:0" must be "123:0:2".
  const std::string id = text_of(e.at("id"));
  const auto& kids = e.at("children").as_array();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    const auto& kid = kids[i].as_object();
    EXPECT_EQ(text_of(kid.at("id")), fmt::format("{}:{}", id, i));
    expect_ids_follow_places(kid);
  }
}

TEST_F(UiActionTest, IdsLeadBackToTheirElementsAndHiddenElementsHaveNoBounds) {
  // The fixture's process id; every id found in its window must start with this followed by a
  // colon.
  const std::string pid = std::to_string(window_->pid());
  for (const auto& [role, title] : std::vector<std::pair<std::string, std::string>>{
           {"AXButton", "OK"}, {"AXSlider", ""}, {"AXMenuBar", ""}, {"AXWindow", "Actions"}}) {
    SCOPED_TRACE(role + " " + title);
    const auto found = find(role, title);
    ASSERT_EQ(found.size(), 1u);
    const auto& e = found[0].as_object();
    // "id" is the last key, after the children.
    ASSERT_FALSE(e.empty());
    // The JSON object keeps insertion order, so its last entry shows the key order the daemon
    // wrote.
    EXPECT_EQ((e.end() - 1)->key(), "id");
    const std::string id = text_of(e.at("id"));
    EXPECT_EQ(id.rfind(pid + ":", 0), 0u) << id;
    // Looking the id up through /ui/element must give back the same role and title as the search
    // did.
    auto element = daemon.get(base() + "/ui/element?element_id=" + id);
    ASSERT_EQ(element.status, 200) << element.body;
    EXPECT_EQ(element.json().at("role"), e.at("role"));
    EXPECT_EQ(element.json().at("title"), e.at("title"));
    expect_ids_follow_places(e);
  }
  // Without "ids", no element has one.
  auto plain = post("/ui/find", R"({"role":"AXButton"})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  // A text search of the raw body for the quoted key, so no element at any depth has an id.
  EXPECT_EQ(plain.body.find(R"("id")"), std::string::npos) << plain.body;

  // The items of the closed menu have no place; the menu in the menu bar has one.
  const auto items = find("AXMenuItem");
  // Menu items are split by whether their bounds are null. While the menu is closed, both items
  // fall in unplaced, while the File menu itself has object bounds.
  std::vector<std::string> placed, unplaced;
  for (const auto& item : items) {
    const auto& o = item.as_object();
    (o.at("bounds").is_null() ? unplaced : placed).push_back(text_of(o.at("title")));
  }
  EXPECT_EQ(placed, std::vector<std::string>{});
  EXPECT_EQ(unplaced, (std::vector<std::string>{"Open", "Quit"}));
  const auto menu = find("AXMenu", "File");
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].at("bounds").is_object()) << menu[0];
}

TEST_F(UiActionTest, OneElementWithItsStatesAndActions) {
  const std::string ok = id_of("AXButton", "OK");
  auto res = daemon.get(base() + "/ui/element?element_id=" + ok);
  ASSERT_EQ(res.status, 200) << res.body;
  // rfind at 0 checks that the body starts with id, role and title in that order, which comparing
  // parsed JSON would not check.
  EXPECT_EQ(res.body.rfind(fmt::format(R"({{"id":"{}","role":"AXButton","title":"OK",)", ok), 0),
            0u)
      << res.body;
  const auto e = res.json().as_object();
  EXPECT_FALSE(e.contains("children"));
  // The fixture's own geometry for the button, as x, y, width and height, must equal the bounds
  // the daemon reports.
  const auto g = window_->geometry().at("ok");
  EXPECT_EQ(e.at("bounds"),
            (json::value{{"x", g[0]}, {"y", g[1]}, {"width", g[2]}, {"height", g[3]}}));
  // Turns a JSON array into strings; non-string entries become "<null>".
  auto names = [](const json::value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.push_back(text_of(v));
    return out;
  };
  const auto states = names(e.at("states"));
  for (const char* s : {"enabled", "sensitive", "showing", "visible", "focusable"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << s;
  }
  // The button must lack "editable", while the text field below must have it.
  EXPECT_EQ(std::find(states.begin(), states.end(), "editable"), states.end());
  EXPECT_EQ(names(e.at("actions")), (std::vector<std::string>{"click"}));

  const auto entry = daemon.get(base() + "/ui/element?element_id=" + id_of("AXTextField"));
  ASSERT_EQ(entry.status, 200) << entry.body;
  const auto entry_states = names(entry.json().at("states"));
  EXPECT_NE(std::find(entry_states.begin(), entry_states.end(), "editable"), entry_states.end());

  const std::string pid = std::to_string(window_->pid());
  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  // A missing child index and a missing top-level index give 404. An id without the pid-and-colon
  // form gives 500.
  const Case cases[] = {
      {pid + ":0:99", 404, fmt::format("Element {}:0:99 not found", pid)},
      {pid + ":7", 404, fmt::format("Element {}:7 not found", pid)},
      {"123", 500, "Accessibility error: Invalid element ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = daemon.get(base() + "/ui/element?element_id=" + c.id);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(daemon.get(base() + "/ui/element").error(), "Missing element_id query param");
}

TEST_F(UiActionTest, ActionsGoThroughTheElementsNotThePointer) {
  // The pointer position reported before any action. It is compared again after them to show that
  // the actions went through the accessibility bus.
  const std::string pointer = window_->ask("pointer", "pointer ");

  const std::string ok = id_of("AXButton", "OK");
  auto click = act(ok, "click");
  ASSERT_EQ(click.status, 200) << click.body;
  EXPECT_EQ(click.body, R"({"done":true})");
  EXPECT_EQ(last_line("clicked", "clicked OK"), "clicked OK");

  const std::string entry = id_of("AXTextField");
  ASSERT_EQ(act(entry, "set_text", R"("text":"replaced, ünïcode")").status, 200);
  EXPECT_EQ(last_line("text ", R"(text "replaced, \u00fcn\u00efcode")"),
            R"(text "replaced, \u00fcn\u00efcode")");
  EXPECT_EQ(value(entry), "replaced, ünïcode");

  const std::string slider = id_of("AXSlider");
  ASSERT_EQ(act(slider, "set_value", R"("value":0.75)").status, 200);
  EXPECT_EQ(last_line("value ", "value 0.75"), "value 0.75");
  EXPECT_EQ(value(slider), "0.75");

  // Focus moves to the entry and then back to the button; each move is confirmed by the fixture's
  // own "focus" line.
  ASSERT_EQ(act(entry, "focus").status, 200);
  EXPECT_EQ(last_line("focus ", "focus entry"), "focus entry");
  ASSERT_EQ(act(ok, "focus").status, 200);
  EXPECT_EQ(last_line("focus ", "focus ok"), "focus ok");

  // None of it moved the pointer.
  EXPECT_EQ(window_->ask("pointer", "pointer "), pointer);

  const std::string check = id_of("AXCheckBox");
  struct Case {
    std::string id, action, extra;
    int status;
    std::string error;
  };
  const std::string pid = std::to_string(window_->pid());
  // Each refusal names its reason. A missing action lists what the element offers, or "none". A
  // value of 1.5 is outside the slider's 0 to 1 range. A missing "text" or "value" member is
  // refused with 400, and an unknown element with 404.
  const Case cases[] = {
      {ok, "press", "", 400, fmt::format("Element {} has no action 'press'; it offers: click", ok)},
      {slider, "click", "", 400,
       fmt::format("Element {} has no action 'click'; it offers none", slider)},
      {check, "set_text", R"("text":"x")", 400,
       fmt::format("Element {} has no editable text", check)},
      {ok, "set_value", R"("value":1)", 400, fmt::format("Element {} has no value to set", ok)},
      {slider, "set_value", R"("value":1.5)", 400,
       fmt::format("Value 1.5 is outside the range of element {}: 0 to 1", slider)},
      {entry, "set_text", "", 400, R"(set_text needs "text")"},
      {slider, "set_value", "", 400, R"(set_value needs "value")"},
      {pid + ":0:99", "click", "", 404, fmt::format("Element {}:0:99 not found", pid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.extra);
    auto r = act(c.id, c.action, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // Refused: the slider kept its value.
  EXPECT_EQ(value(slider), "0.75");
  // A body without element_id cannot be deserialized, which gives 422.
  EXPECT_EQ(post("/ui/action", R"({"action":"click"})").status, 422);
}

// Starts a request on its own thread.
std::future<HttpResponse> start(const DaemonProcess& daemon, const std::string& target,
                                const std::string& body) {
  // The daemon is captured by reference and the strings by value, so the daemon must outlive the
  // future; each test calls get before it ends. launch::async starts the request at once on its
  // own thread.
  return std::async(std::launch::async,
                    [&daemon, target, body] { return daemon.post_json(target, body); });
}

TEST_F(UiActionTest, WaitsForElementsToComeAndGo) {
  // Waiting for a button that is not there yet.
  auto coming = start(daemon, base() + "/ui/wait",
                      R"({"role":"AXButton","title":"later","timeout_ms":20000})");
  // Still pending after 300 ms, which proves the wait really blocks until the button appears.
  ASSERT_EQ(coming.wait_for(milliseconds(300)), std::future_status::timeout);
  window_->ask("add", "added");
  const auto added = Clock::now();
  auto res = coming.get();
  const auto took = Clock::now() - added;
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = res.json().as_object();
  EXPECT_EQ(answer.at("found"), json::value(true));
  const auto& element = answer.at("element").as_object();
  // The request asked for "later" and found "Later", so title matching here ignores case; the next
  // wait, for "LATER", relies on the same behaviour.
  EXPECT_EQ(element.at("title"), json::value("Later"));
  EXPECT_LT(took, std::chrono::seconds(5));
  // Its id leads to it: pressing it runs its handler.
  ASSERT_EQ(act(text_of(element.at("id")), "click").status, 200);
  EXPECT_EQ(last_line("clicked", "clicked Later"), "clicked Later");

  // Already there: at once.
  auto there = post("/ui/wait", R"({"title":"LATER","value":null})");
  ASSERT_EQ(there.status, 200) << there.body;
  EXPECT_EQ(there.json().at("found"), json::value(true));

  auto going = start(daemon, base() + "/ui/wait",
                     R"({"role":"AXButton","title":"Later","gone":true,"timeout_ms":20000})");
  ASSERT_EQ(going.wait_for(milliseconds(300)), std::future_status::timeout);
  window_->ask("remove", "removed");
  auto gone = going.get();
  ASSERT_EQ(gone.status, 200) << gone.body;
  // A wait with gone: true answers with only found: true and no element.
  EXPECT_EQ(gone.body, R"({"found":true})");

  // By value: the entry's text.
  ASSERT_EQ(act(id_of("AXTextField"), "set_text", R"("text":"needle")").status, 200);
  // "NEED" finds the text "needle", so value matching is a case-insensitive substring match.
  auto by_value = post("/ui/wait", R"({"role":"AXTextField","value":"NEED"})");
  ASSERT_EQ(by_value.status, 200) << by_value.body;
  EXPECT_EQ(by_value.json().at("element").at("value"), json::value("needle"));

  // Never: answered at the deadline.
  const auto asked = Clock::now();
  auto never = post("/ui/wait", R"({"title":"nothing like it","timeout_ms":400})");
  const auto waited = Clock::now() - asked;
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(never.body, R"({"found":false})");
  // A wait that never matches is answered with found: false no earlier than its timeout_ms, and
  // well before four seconds.
  EXPECT_GE(waited, milliseconds(400));
  EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST_F(UiActionTest, WaitsForWindowsToComeAndGo) {
  // The title here is a pattern: "^Mapped l.ter$" matches the window titled "Mapped later".
  auto coming =
      start(daemon, base() + "/windows/wait", R"({"title":"^Mapped l.ter$","timeout_ms":20000})");
  ASSERT_EQ(coming.wait_for(milliseconds(300)), std::future_status::timeout);
  const std::string mapped = window_->ask("map", "mapped ");
  const auto at = Clock::now();
  auto res = coming.get();
  const auto took = Clock::now() - at;
  ASSERT_EQ(res.status, 200) << res.body;
  // The fixture replies "mapped <id>"; substr(7) skips the seven characters of "mapped " to get
  // the window id the answer must carry.
  EXPECT_EQ(res.json(), (json::value{{"found", true},
                                     {"window_id", std::stoul(mapped.substr(7))},
                                     {"title", "Mapped later"}}));
  EXPECT_LT(took, std::chrono::seconds(5));

  auto going = start(daemon, base() + "/windows/wait",
                     R"({"title":"Mapped later","gone":true,"timeout_ms":20000})");
  ASSERT_EQ(going.wait_for(milliseconds(300)), std::future_status::timeout);
  window_->ask("close", "closed");
  auto gone = going.get();
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"found":true})");

  // Without a title, any window; never, at the deadline.
  auto any = post("/windows/wait", "{}");
  // An empty body waits for any window, and the fixture's own window is already there, so it
  // answers found: true.
  ASSERT_EQ(any.status, 200) << any.body;
  EXPECT_EQ(any.json().at("found"), json::value(true));
  auto never = post("/windows/wait", R"({"title":"no such window","timeout_ms":300})");
  EXPECT_EQ(never.body, R"({"found":false})");
}

TEST_F(UiActionTest, WaitErrors) {
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // A second sandbox never given a window id, so a ui wait on it is refused with 400.
  const std::string other = create_shell_sandbox(daemon);
  // Cases: a wait with no role, title or value; a timeout above 600000 ms on either route; an
  // unknown window or sandbox; and an invalid title pattern on the windows route.
  const Case cases[] = {
      {base() + "/ui/wait", R"({"gone":true})", 400, "Give at least one of role, title and value"},
      {base() + "/ui/wait", R"({"role":"AXButton","timeout_ms":600001})", 400,
       "timeout_ms must be at most 600000"},
      {"/box/" + other + "/ui/wait", R"({"role":"AXButton"})", 400, "Sandbox has no window_id"},
      {base() + "/ui/wait", R"({"role":"AXButton","window_id":4242})", 404,
       "Window 4242 not found"},
      {"/box/nope/ui/wait", R"({"role":"AXButton"})", 404, "Sandbox 'nope' not found"},
      {base() + "/windows/wait", R"({"title":"(unclosed"})", 400,
       "Invalid pattern: missing ): (unclosed"},
      {base() + "/windows/wait", R"({"timeout_ms":600001})", 400,
       "timeout_ms must be at most 600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = daemon.post_json(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
