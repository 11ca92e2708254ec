// The UI endpoints against the real daemon on a private desktop with its own session
// and accessibility buses, reading a GTK window of known controls: the tree and its
// geometry, the search, element values, the errors, an application that stops
// answering, and a desktop without an accessibility bus.

#include <signal.h>

#include <chrono>
#include <functional>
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

namespace {

// The whole text each UI endpoint returns when the daemon cannot reach the accessibility bus. It
// is compared whole, so any change to its wording fails the bus-less test.
constexpr const char* kNotAvailable =
    "Accessibility error: Accessibility is not available: the AT-SPI bus cannot be reached";

// The first element of tree (pre-order) for which pred holds, with its index path.
const json::object* find_element(const json::object& e,
                                 const std::function<bool(const json::object&)>& pred,
                                 std::vector<std::size_t>& path) {
  // Pre-order: a node is tested before its children, so a matching parent wins over matching
  // descendants. When the root itself matches, path is left as it was on entry.
  if (pred(e)) return &e;
  // Every element is expected to carry a children array, with leaves holding an empty one; at
  // throws if the key is missing.
  const auto& kids = e.at("children").as_array();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    // Each index is pushed before descending and popped on a miss, so a failed search leaves path
    // as it was on entry. On a hit, path ends with the child indices from the root down to the
    // match, appended to whatever path already held.
    path.push_back(i);
    if (auto* hit = find_element(kids[i].as_object(), pred, path)) return hit;
    path.pop_back();
  }
  return nullptr;
}

// The role must match exactly and the title must be a string equal to title, case included. An
// element whose title is null never matches.
std::function<bool(const json::object&)> titled(const std::string& role, const std::string& title) {
  return [role, title](const json::object& e) {
    return e.at("role").as_string() == role && e.at("title").is_string() &&
           e.at("title").as_string() == title;
  };
}

// Title is ignored, so find_element returns the first element of this role in pre-order.
std::function<bool(const json::object&)> role_only(const std::string& role) {
  return [role](const json::object& e) { return e.at("role").as_string() == role; };
}

// Each coordinate is read whether it is an integer or a double and then truncated to int. This
// gives {x, y, width, height} in the same shape as the fixture's geometry entries.
std::array<int, 4> bounds_of(const json::object& e) {
  const auto& b = e.at("bounds").as_object();
  return {static_cast<int>(b.at("x").to_number<double>()),
          static_cast<int>(b.at("y").to_number<double>()),
          static_cast<int>(b.at("width").to_number<double>()),
          static_cast<int>(b.at("height").to_number<double>())};
}

// There is one string per found element, in the daemon's order. A null title becomes "<null>" so
// it cannot be confused with an empty title.
std::vector<std::string> titles(const json::array& found) {
  std::vector<std::string> out;
  for (const auto& e : found) {
    const auto& t = e.as_object().at("title");
    out.push_back(t.is_string() ? std::string(t.as_string()) : "<null>");
  }
  return out;
}

// One desktop with buses, the daemon on it, and the fixture: a second window opened
// first, so the fixture's window is the application's second accessible window.
class UiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A suite set-up that throws only marks the tests skipped: keep the reason, and let
    // every test fail with it instead.
    try {
      // The test UiWithoutBus passes false here and expects every UI call to report that no
      // accessibility bus is available.
      desktop_ = new PrivateDesktop(true);
      UiWindow::Options o;
      // "Elsewhere" is the other window's button. In FindsByRoleAndTitle, a search by role alone
      // lists it before the fixture's OK and Book.
      o.second = "Elsewhere";
      window_ = new UiWindow(*desktop_, o);
    } catch (const std::exception& e) {
      // window_ stays null after a failure, which is what ready_desktop checks.
      setup_failure_ = e.what();
    }
  }
  // Deleting a null pointer does nothing, so teardown also works after a failed set-up.
  static void TearDownTestSuite() {
    delete window_;
    delete desktop_;
  }
  // This is called from each test's constructor, so every test throws with the recorded reason
  // instead of running on a missing desktop.
  static const PrivateDesktop& ready_desktop() {
    if (!window_) throw std::runtime_error("the test desktop did not start: " + setup_failure_);
    return *desktop_;
  }

  // daemon is declared before sandbox, so it is already running when create_shell_sandbox uses it.
  // Each test gets a fresh daemon and sandbox, while the desktop and window are shared by the
  // whole suite.
  UiTest() : daemon(on_desktop(ready_desktop())), sandbox(create_shell_sandbox(daemon)) {
    // Without this binding, inspect and find answer 400 "Sandbox has no window_id", as the end of
    // Errors shows.
    set_sandbox_window(daemon, sandbox, window_->xid());
  }

  std::string base() const { return "/box/" + sandbox; }
  HttpResponse find(const std::string& body) const {
    return daemon.post_json(base() + "/ui/find", body);
  }
  // element_id is appended without encoding, so callers encode characters such as "+" as %2B
  // themselves.
  HttpResponse value(const std::string& element_id) const {
    return daemon.get(base() + "/ui/value?element_id=" + element_id);
  }

  static PrivateDesktop* desktop_;
  static UiWindow* window_;
  static std::string setup_failure_;
  DaemonProcess daemon;
  std::string sandbox;
};

PrivateDesktop* UiTest::desktop_ = nullptr;
UiWindow* UiTest::window_ = nullptr;
// The three statics exist once for the suite. They are set by SetUpTestSuite and read by every
// test.
std::string UiTest::setup_failure_;

TEST_F(UiTest, TreeOfTheSandboxWindowWithRolesValuesAndGeometry) {
  auto res = daemon.get(base() + "/ui/inspect");
  ASSERT_EQ(res.status, 200) << res.body;
  // rfind(..., 0) == 0 tests for a prefix. The body must begin with role, title and value in
  // exactly this order, so key order is part of the check.
  EXPECT_EQ(res.body.rfind(R"({"role":"AXWindow","title":"UI fixture","value":null,)", 0), 0u)
      << res.body.substr(0, 200);
  const auto tree = res.json().as_object();
  EXPECT_EQ(bounds_of(tree), window_->geometry().at("window"));

  struct Control {
    const char* key;
    std::function<bool(const json::object&)> pred;
    std::optional<std::string> value;
  };
  // key names the entry in the fixture's geometry, and an empty value means the element's value
  // must be JSON null.
  const Control controls[] = {
      {"ok", titled("AXButton", "OK"), std::nullopt},
      {"book", titled("AXButton", "Book"), std::nullopt},
      {"check", titled("AXCheckBox", "Remember me"), "true"},
      {"slider", role_only("AXSlider"), "0.5"},
      {"entry", role_only("AXTextField"), "hello"},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.key);
    std::vector<std::size_t> path;
    const auto* e = find_element(tree, c.pred, path);
    ASSERT_NE(e, nullptr) << res.body;
    if (c.value) {
      EXPECT_EQ(e->at("value"), json::value(*c.value));
    } else {
      EXPECT_TRUE(e->at("value").is_null());
    }
    EXPECT_EQ(bounds_of(*e), window_->geometry().at(c.key));
    // Each listed control must be a leaf.
    EXPECT_TRUE(e->at("children").as_array().empty());
  }

  // The same tree by window number, whatever the sandbox's own window.
  auto by_number = daemon.get(fmt::format("{}/ui/inspect/{}", base(), window_->xid()));
  ASSERT_EQ(by_number.status, 200) << by_number.body;
  // The JSON must be identical to the sandbox-window answer, including every value and bound.
  EXPECT_EQ(by_number.json(), res.json());
}

TEST_F(UiTest, FindsByRoleAndTitle) {
  struct Case {
    const char* body;
    std::vector<std::string> titles;
  };
  // Titles match case-insensitively as substrings, and roles match exactly, case included. For
  // example, "ok" is found in both "OK" and "Book" but not in "Elsewhere", while "axbutton" finds
  // nothing. A null or absent title does not filter at all.
  const Case cases[] = {
      {R"({"role":"AXButton","title":"ok"})", {"OK", "Book"}},
      {R"({"role":"AXButton","title":null})", {"Elsewhere", "OK", "Book"}},
      {R"({"role":"AXButton"})", {"Elsewhere", "OK", "Book"}},
      {R"({"role":"AXCheckBox","title":"REMEMBER"})", {"Remember me"}},
      {R"({"role":"AXWindow","title":"fixture"})", {"UI fixture"}},
      {R"({"role":"AXButton","title":"nothing like it"})", {}},
      {R"({"role":"axbutton"})", {}},
      {R"({"role":"AXNoSuchRole"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = find(c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(titles(res.json().as_array()), c.titles);
  }
  // A match comes with its subtree.
  auto windows = find(R"({"role":"AXWindow","title":"UI fixture"})").json().as_array();
  ASSERT_EQ(windows.size(), 1u);
  // A match is returned with its whole subtree, so the single window found equals the inspect
  // answer.
  EXPECT_EQ(windows[0], daemon.get(base() + "/ui/inspect").json());
}

// A list that keeps its own rows and a scrolled pane: parts of the tree the toolkit
// describes in one answer and parts read element by element come together in order.
TEST_F(UiTest, ListRowsAndScrollbarsInTheirOrder) {
  UiWindow::Options o;
  o.rows = 3;
  o.title = "Rows";
  // This window lives only for this test. Rebinding the sandbox affects only this test's own
  // daemon.
  UiWindow rows(*desktop_, o);
  set_sandbox_window(daemon, sandbox, rows.xid());
  auto res = daemon.get(base() + "/ui/inspect");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto tree = res.json().as_object();
  auto roles = [](const json::object& e) {
    std::vector<std::string> out;
    for (const auto& c : e.at("children").as_array()) {
      out.emplace_back(c.as_object().at("role").as_string());
    }
    return out;
  };
  std::vector<std::size_t> path;
  // The pane's children are expected to be an inner scroll area followed by its two scroll bars.
  const auto* pane = find_element(tree, role_only("AXScrollArea"), path);
  ASSERT_NE(pane, nullptr) << res.body;
  EXPECT_EQ(roles(*pane), (std::vector<std::string>{"AXScrollArea", "AXScrollBar", "AXScrollBar"}));
  // path still holds the pane's indices and gets the list's appended, but it is not read here.
  const auto* list = find_element(tree, role_only("AXList"), path);
  ASSERT_NE(list, nullptr) << res.body;
  // There are three rows because o.rows is 3, and each row holds its label as a child.
  EXPECT_EQ(roles(*list), (std::vector<std::string>(3, "AXListItem")));
  std::vector<std::string> labels;
  for (const auto& row : list->at("children").as_array()) {
    for (const auto& c : row.as_object().at("children").as_array()) {
      labels.emplace_back(c.as_object().at("title").as_string());
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Row 0", "Row 1", "Row 2"}));
  // The search for "row" returns the static texts in the same order the tree lists them.
  EXPECT_EQ(titles(find(R"({"role":"AXStaticText","title":"row"})").json().as_array()), labels);
  // Asked again, the same tree.
  EXPECT_EQ(daemon.get(base() + "/ui/inspect").json(), res.json());
}

TEST_F(UiTest, ValuesByElementId) {
  const auto tree = daemon.get(base() + "/ui/inspect").json().as_object();
  // The fixture's window is the application's second window.
  auto id_of = [&](const std::function<bool(const json::object&)>& pred) {
    std::vector<std::size_t> path;
    if (!find_element(tree, pred, path)) return std::string("<missing>");
    std::string id = fmt::format("{}:1", window_->pid());
    for (auto i : path) id += fmt::format(":{}", i);
    return id;
  };
  struct Case {
    std::string id;
    json::value expected;
  };
  const std::string pid = std::to_string(window_->pid());
  // This is the number of children of the window's first child. Used as an index, it points one
  // past the last child.
  const std::size_t panel_size =
      tree.at("children").as_array().at(0).at("children").as_array().size();
  const Case cases[] = {
      {id_of(role_only("AXTextField")), json::value("hello")},
      {id_of(titled("AXCheckBox", "Remember me")), json::value("true")},
      {id_of(role_only("AXSlider")), json::value("0.5")},
      {id_of(titled("AXButton", "OK")), json::value(nullptr)},
      // "+" signs (sent as %2B), and an index past the end.
      {"%2B" + pid + ":1:%2B0:" + std::to_string(panel_size), json::value(nullptr)},
      {pid + ":9", json::value(nullptr)},  // past the last window
      {pid + ":", json::value(nullptr)},   // the application itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto res = value(c.id);
    ASSERT_EQ(res.status, 200) << res.body;
    // The answer must be exactly {"value": ...} and nothing more, with null for elements that have
    // no value and for ids that name nothing.
    EXPECT_EQ(res.json(), (json::object{{"value", c.expected}}));
  }
}

TEST_F(UiTest, Errors) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::string pid = std::to_string(window_->pid());
  // An unknown sandbox gives 404 even with no element_id, so the sandbox is looked up before the
  // query is checked. Process 1 has no accessible application on the private bus.
  const Case cases[] = {
      {"GET", "/box/nope/ui/inspect", "", 404, "Sandbox 'nope' not found"},
      {"GET", "/box/nope/ui/inspect/1", "", 404, "Sandbox 'nope' not found"},
      {"POST", "/box/nope/ui/find", R"({"role":"AXButton"})", 404, "Sandbox 'nope' not found"},
      {"GET", "/box/nope/ui/value", "", 404, "Sandbox 'nope' not found"},
      {"GET", base() + "/ui/inspect/4242", "", 404, "Window 4242 not found"},
      {"GET", base() + "/ui/value", "", 400, "Missing element_id query param"},
      {"GET", base() + "/ui/value?element_id=123", "", 500,
       "Accessibility error: Invalid element ID"},
      {"GET", base() + "/ui/value?element_id=abc:0", "", 500,
       "Accessibility error: Invalid PID in element ID"},
      {"GET", base() + "/ui/value?element_id=" + pid + ":x", "", 500,
       "Accessibility error: Invalid element index"},
      {"GET", base() + "/ui/value?element_id=" + pid + ":-1", "", 500,
       "Accessibility error: Invalid element index"},
      {"GET", base() + "/ui/value?element_id=1:0", "", 500,
       "Accessibility error: No accessible application for process 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The content-type header goes with every case, GETs included, so only the method, target and
    // body differ.
    auto res = daemon.request(c.method, c.target, c.body, {{"content-type", "application/json"}});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.error(), c.error);
  }
  // Refused by the extractors before anything is looked up.
  EXPECT_EQ(daemon.get("/box/nope/ui/inspect/abc").status, 400);
  // A body without role is rejected with 422.
  EXPECT_EQ(find(R"({"title":"ok"})").status, 422);

  // A sandbox without a window.
  const std::string other = create_shell_sandbox(daemon);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/ui/inspect"}, {"POST", "/ui/find"}}) {
    auto res = daemon.request(method, "/box/" + other + target, R"({"role":"AXButton"})",
                              {{"content-type", "application/json"}});
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.error(), "Sandbox has no window_id");
  }
}

TEST_F(UiTest, AnAppThatStopsAnsweringCostsOneRequestItsDeadline) {
  // The application is read once before it stops, so the daemon already knows it.
  ASSERT_EQ(daemon.get(base() + "/ui/inspect").status, 200);
  ASSERT_EQ(::kill(window_->pid(), SIGSTOP), 0);
  const auto start = Clock::now();
  auto res = daemon.get(base() + "/ui/inspect");
  const auto took = Clock::now() - start;
  // The daemon keeps serving everything else meanwhile.
  auto health = daemon.get("/health");
  ::kill(window_->pid(), SIGCONT);
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_NE(res.error().find("did not answer an accessibility request within 1000 ms"),
            std::string::npos)
      << res.body;
  // This is a bound on the whole request, well above the 1000 ms deadline in the error.
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(health.status, 200);

  // Once it runs again, the next request is answered.
  EXPECT_TRUE(eventually([&] { return daemon.get(base() + "/ui/inspect").status == 200; }));
}

// Without an accessibility bus every endpoint that reaches the reader answers at once.
TEST(UiWithoutBus, EveryOperationSaysNotAvailableAtOnce) {
  // A desktop without an accessibility bus.
  PrivateDesktop desktop(false);
  struct Setup {
    const char* name;
    std::optional<std::string> session_bus;
  };
  const Setup setups[] = {
      {"no session bus", std::nullopt},
      {"a session bus that is not there", "unix:path=/nonexistent/corvel-test-bus"},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    auto options = on_desktop(desktop);
    // The first setup gives no address (nullopt) and the second gives a socket path that does not
    // exist.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = s.session_bus;
    DaemonProcess daemon(options);
    const std::string id = create_shell_sandbox(daemon);
    // A plain FixtureWindow is bound through the /window endpoint directly rather than through
    // set_sandbox_window.
    FixtureWindow window(desktop, {});
    ASSERT_EQ(
        daemon
            .post_json("/box/" + id + "/window", fmt::format(R"({{"window_id":{}}})", window.xid()))
            .status,
        200);
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"GET", "/ui/inspect"},
        {"GET", "/ui/inspect/4242"},
        {"POST", "/ui/find"},
        {"GET", "/ui/value?element_id=garbage"},
        {"GET", "/ui/element?element_id=garbage"},
        {"POST", "/ui/action"},
        {"POST", "/ui/wait"},
    };
    for (const auto& [method, target] : calls) {
      SCOPED_TRACE(target);
      const auto start = Clock::now();
      // The same body goes to every call and carries role, element_id and action, so no POST is
      // refused for a missing field. Even "garbage" ids get the not-available error, so the bus is
      // checked before the id is parsed.
      auto res = daemon.request(method, "/box/" + id + target,
                                R"({"role":"AXButton","element_id":"1:0","action":"click"})",
                                {{"content-type", "application/json"}});
      // Each call must return within 500 ms.
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
      EXPECT_EQ(res.status, 500) << res.body;
      EXPECT_EQ(res.error(), kNotAvailable);
    }
    // The daemon stays up after every call has failed.
    EXPECT_EQ(daemon.get("/health").status, 200);
  }
}

}  // namespace
