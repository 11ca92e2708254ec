// The UI reader's logic: role names, value texts, element ids, the search order and
// the order of its checks, against a fake tree and fake backends.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "accessibility/ui_inspector.hpp"
#include "capture/screen_capture.hpp"

namespace {

using namespace corvel_core::accessibility;
using corvel_core::error::AppError;
namespace capture = corvel_core::capture;

// Roles in the table map to fixed names. The multi_line flag turns "text" into AXTextArea instead
// of AXTextField, and toggle buttons share AXCheckBox with check boxes.
TEST(UiRoles, MapsAtspiRolesToAxNames) {
  struct Case {
    const char* atspi;
    bool multi_line;
    const char* ax;
  };
  const Case cases[] = {
      {"frame", false, "AXWindow"},
      {"dialog", false, "AXWindow"},
      {"push button", false, "AXButton"},
      {"toggle button", false, "AXCheckBox"},
      {"check box", false, "AXCheckBox"},
      {"radio button", false, "AXRadioButton"},
      {"slider", false, "AXSlider"},
      {"text", false, "AXTextField"},
      {"text", true, "AXTextArea"},
      {"entry", false, "AXTextField"},
      {"label", false, "AXStaticText"},
      {"filler", false, "AXGroup"},
      {"panel", false, "AXGroup"},
      {"spin button", false, "AXIncrementor"},
      {"scroll pane", false, "AXScrollArea"},
      {"page tab list", false, "AXTabGroup"},
      {"table cell", false, "AXCell"},
      {"list box", false, "AXList"},
      // Not in the table: "AX" and the name in CamelCase.
      {"desktop frame", false, "AXDesktopFrame"},
      {"font chooser", false, "AXFontChooser"},
      {"info_bar", false, "AXInfoBar"},
  };
  // Any other role becomes "AX" followed by its words in CamelCase, with spaces and underscores
  // both splitting words ("info_bar" becomes AXInfoBar).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atspi);
    EXPECT_EQ(role_name(c.atspi, c.multi_line), c.ax);
  }
}

// The reverse lookup keeps only the roles from the given list, in that list's order. Several roles
// can lead to one name, as with text, entry and password text for AXTextField. "window" also
// counts for AXWindow, and "invalid" matches nothing.
TEST(UiRoles, FindsTheAtspiRolesBehindAnAxName) {
  const std::vector<std::string> all = {"invalid",       "push button", "text",  "entry",
                                        "password text", "label",       "frame", "window"};
  EXPECT_EQ(atspi_roles_for("AXButton", all), (std::vector<std::string>{"push button"}));
  EXPECT_EQ(atspi_roles_for("AXTextField", all),
            (std::vector<std::string>{"text", "entry", "password text"}));
  EXPECT_EQ(atspi_roles_for("AXTextArea", all), (std::vector<std::string>{"text"}));
  EXPECT_EQ(atspi_roles_for("AXWindow", all), (std::vector<std::string>{"frame", "window"}));
  // Case matters, as in the search itself.
  EXPECT_TRUE(atspi_roles_for("axbutton", all).empty());
  EXPECT_TRUE(atspi_roles_for("AXNothing", all).empty());
}

// The shortest text that reads back as the same double, with no ".0" on whole numbers: -0.0 prints
// as "0", 1/3 needs 16 digits, 1e21 switches to exponent form, and NaN and negative infinity print
// in lower case.
TEST(UiValues, NumbersKeepTheirValue) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.5, "0.5"},    {3.0, "3"},   {42, "42"},
      {-0.0, "0"},     {0.1, "0.1"}, {-2.25, "-2.25"},
      {1e21, "1e+21"}, {100, "100"}, {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.value), c.text);
  }
  EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "-inf");
}

// An id is "<pid>:<segment>[:<segment>...]". A string with no colon fails as a whole. The pid must
// be a signed 32-bit decimal with at most one sign and no spaces, so 2147483648 overflows while
// -2147483648 fits. Segments are split at every colon and kept as raw text, including empty and
// non-numeric ones.
TEST(UiElementIds, ParsesAndRefuses) {
  struct Case {
    const char* id;
    const char* error;  // nullptr: parses
    std::int32_t pid;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"123", "Invalid element ID", 0, {}},
      {"", "Invalid element ID", 0, {}},
      {"abc:0", "Invalid PID in element ID", 0, {}},
      {":0", "Invalid PID in element ID", 0, {}},
      {"-:0", "Invalid PID in element ID", 0, {}},
      {"+-5:0", "Invalid PID in element ID", 0, {}},
      {"2147483648:0", "Invalid PID in element ID", 0, {}},
      {" 12:0", "Invalid PID in element ID", 0, {}},
      {"123:0", nullptr, 123, {"0"}},
      {"+123:0:2", nullptr, 123, {"0", "2"}},
      {"-5:1", nullptr, -5, {"1"}},
      {"-2147483648:0", nullptr, INT32_MIN, {"0"}},
      {"123:", nullptr, 123, {""}},
      {"123::1", nullptr, 123, {"", "1"}},
      {"123:x", nullptr, 123, {"x"}},  // indices are read while the id is followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto parsed = parse_element_id(c.id);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), AppError::accessibility(c.error));
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->pid, c.pid);
      EXPECT_EQ(parsed->segments, c.segments);
    }
  }
}

// Indices allow one optional '+' and leading zeros. An empty string, a sign with no digits, a
// minus, trailing or leading junk, a doubled sign and a value too large to hold are all refused.
TEST(UiElementIds, IndicesAreUnsignedDecimals) {
  EXPECT_EQ(parse_index("0"), 0u);
  EXPECT_EQ(parse_index("+3"), 3u);
  EXPECT_EQ(parse_index("007"), 7u);
  for (const char* bad :
       {"", "+", "-1", "x", "1x", "++1", "+-1", " 1", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_index(bad));
  }
}

// Sets only role, title and children, so value, description, bounds and id keep their defaults.
UiElement el(std::string role, std::optional<std::string> title,
             std::vector<UiElement> children = {}) {
  UiElement e;
  e.role = std::move(role);
  e.title = std::move(title);
  e.children = std::move(children);
  return e;
}

std::vector<std::string> titles(const std::vector<UiElement>& found) {
  std::vector<std::string> out;
  for (const auto& e : found) out.push_back(e.title.value_or("<none>"));
  return out;
}

// A window with a button nested inside a button, an untitled button, a lower-case
// role and non-ASCII titles.
UiElement fake_tree() {
  // tree.children[0].children[0] is the "OK" button that holds the nested "Book" button. The
  // lower-case "axbutton" role checks that role comparison is exact.
  return el("AXWindow", "Main",
            {el("AXGroup", std::nullopt,
                {el("AXButton", "OK", {el("AXButton", "Book"), el("AXStaticText", "ok label")}),
                 el("AXButton", std::nullopt), el("axbutton", "Ok lower role")}),
             el("AXButton", "Ok"), el("AXStaticText", "ÉCOLE")});
}

// Matching walks the tree in pre-order. A role filter compares exactly. A title filter is a
// lower-cased substring test, so "ok" also matches "Book". A match's children are searched too, so
// a button nested in a matching button is reported as well.
TEST(UiSearch, PreOrderWithSubtreesAndNestedMatchesTwice) {
  const UiElement tree = fake_tree();
  struct Case {
    std::optional<std::string> role;
    std::optional<std::string> title;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"AXButton", "ok", {"OK", "Book", "Ok"}},
      {"AXButton", std::nullopt, {"OK", "Book", "<none>", "Ok"}},
      {"AXButton", "", {"OK", "Book", "Ok"}},  // an empty filter wants a title
      {"AXStaticText", "éco", {"ÉCOLE"}},      // Unicode lower-casing of both sides
      {"AXStaticText", "ÉCO", {"ÉCOLE"}},
      {std::nullopt, "ok", {"OK", "Book", "ok label", "Ok lower role", "Ok"}},
      {"AXSlider", std::nullopt, {}},
      {"axbutton", std::nullopt, {"Ok lower role"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role.value_or("-") + " / " + c.title.value_or("-"));
    EXPECT_EQ(titles(find_ui_matches(tree, c.role, c.title)), c.expected);
  }
  // A match comes with its whole subtree.
  auto found = find_ui_matches(tree, std::string("AXButton"), std::string("OK"));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), tree.children[0].children[0]);
}

// Keys are written in a fixed order, and absent optionals appear as null rather than being left
// out. Bounds use the same number text, so 10 prints without a fraction and 20.5 keeps its own.
// Quotes in titles are escaped, and an empty list prints as [].
TEST(UiJson, KeysInOrderNullsAndBounds) {
  UiElement leaf = el("AXSlider", std::nullopt);
  leaf.value = "0.5";
  leaf.bounds = Bounds{10, 20.5, 200, 45};
  UiElement root = el("AXWindow", "Say \"hi\"", {leaf});
  root.description = "d";
  EXPECT_EQ(to_json(root),
            R"({"role":"AXWindow","title":"Say \"hi\"","value":null,"description":"d",)"
            R"("bounds":null,"children":[{"role":"AXSlider","title":null,"value":"0.5",)"
            R"("description":null,"bounds":{"x":10,"y":20.5,"width":200,"height":45},)"
            R"("children":[]}]})");
  EXPECT_EQ(to_json(std::vector<UiElement>{}), "[]");
}

// A value filter works like the title filter: a lower-cased substring test on both sides. "GRÜSSE"
// becomes "grüsse", which is not in "grüße, world", while the capital sharp s lower-cases to ß and
// matches. Elements without a value never match a value filter, and every filter given must hold
// at once.
TEST(UiSearch, ValuesMatchLikeTitles) {
  UiElement entry = el("AXTextField", std::nullopt);
  entry.value = "Grüße, World";
  UiElement slider = el("AXSlider", "Volume");
  slider.value = "0.5";
  const UiElement tree = el("AXWindow", "Main", {entry, slider, el("AXStaticText", "world")});
  struct Case {
    UiQuery query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Lower-cased on both sides (capital sharp s too), not case-folded (SS).
      {{std::nullopt, std::nullopt, std::string("GRÜSSE")}, {}},
      {{std::nullopt, std::nullopt, std::string("GRÜẞE")}, {"<none>"}},
      {{std::nullopt, std::nullopt, std::string("grüße")}, {"<none>"}},
      {{std::nullopt, std::nullopt, std::string("world")}, {"<none>"}},  // titles are not values
      {{std::string("AXSlider"), std::nullopt, std::string("0.5")}, {"Volume"}},
      {{std::string("AXSlider"), std::string("vol"), std::string("0.7")}, {}},
      {{std::nullopt, std::string("WORLD"), std::nullopt}, {"world"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.value.value_or("-"));
    EXPECT_EQ(titles(find_ui_matches(tree, c.query)), c.expected);
  }
}

// Bounds are kept only for a showing element with extents, positive width and height, and not both
// x and y at -2147483648. Negative coordinates on their own are kept.
TEST(UiBounds, OnlyShownElementsWithAPlaceAndASizeHaveBounds) {
  const Bounds box{10, 20, 30, 40};
  struct Case {
    const char* name;
    std::optional<Bounds> extents;
    bool showing;
    bool kept;
  };
  const Case cases[] = {
      {"shown", box, true, true},
      {"not showing", box, false, false},
      {"no extents", std::nullopt, true, false},
      {"the no-place answer", Bounds{-2147483648.0, -2147483648.0, 1, 1}, true, false},
      {"only x at the no-place value", Bounds{-2147483648.0, 0, 1, 1}, true, true},
      {"zero width", Bounds{10, 20, 0, 40}, true, false},
      {"zero height", Bounds{10, 20, 30, 0}, true, false},
      {"negative place, on another screen", Bounds{-100, -50, 30, 40}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Expects the same extents back when kept, otherwise none.
    EXPECT_EQ(shown_bounds(c.extents, c.showing), c.kept ? c.extents : std::nullopt);
  }
}

// "id" is appended after children, and only when set. Details put id first, then the element's own
// fields and bounds, then states and actions, and never its children.
TEST(UiJson, IdsComeLastAndElementDetailsHaveNoChildren) {
  UiElement child = el("AXButton", "OK");
  child.id = "12:0:0";
  UiElement root = el("AXWindow", "Main", {child});
  root.id = "12:0";
  EXPECT_EQ(to_json(root),
            R"({"role":"AXWindow","title":"Main","value":null,"description":null,"bounds":null,)"
            R"("children":[{"role":"AXButton","title":"OK","value":null,"description":null,)"
            R"("bounds":null,"children":[],"id":"12:0:0"}],"id":"12:0"})");

  ElementDetails d;
  d.element = child;
  d.element.bounds = Bounds{1, 2, 3, 4};
  d.element.children = {root};  // never written
  d.states = {"enabled", "multi-line"};
  d.actions = {"click"};
  EXPECT_EQ(to_json(d),
            R"({"id":"12:0:0","role":"AXButton","title":"OK","value":null,"description":null,)"
            R"("bounds":{"x":1,"y":2,"width":3,"height":4},"states":["enabled","multi-line"],)"
            R"("actions":["click"]})");
  d.states.clear();
  d.actions.clear();
  // Empty states and actions are still written, as empty arrays.
  EXPECT_NE(to_json(d).find(R"("states":[],"actions":[]})"), std::string::npos);
}

// Records what the inspector asks of the platform.
class FakeUiBackend final : public UiBackend {
 public:
  // Setting this to false makes the availability check fail with kNotAvailable, for tests of which
  // error the inspector reports first.
  bool available = true;
  // Last target given to window_tree or find. It stays empty when the inspector never reached the
  // backend.
  std::optional<WindowTarget> asked_window;
  // Last id given to value, element or act, so tests can see the parsed pid and segments.
  std::optional<ElementId> asked_value;

  corvel_core::error::Result<void> check_available() override {
    if (available) return {};
    return AppError::accessibility(std::string(kNotAvailable));
  }
  corvel_core::error::Result<UiElement> window_tree(const WindowTarget& target) override {
    asked_window = target;
    return fake_tree();
  }
  corvel_core::error::Result<std::vector<UiElement>> find(pid_t pid,
                                                          const UiQuery& query) override {
    // find receives only a pid, so only the pid of this target is meaningful.
    asked_window = WindowTarget{0, pid, "", std::nullopt};
    return find_ui_matches(fake_tree(), query);
  }
  corvel_core::error::Result<std::optional<std::string>> value(const ElementId& id) override {
    asked_value = id;
    return std::optional<std::string>("v");
  }
  // Element "<pid>:0" is there; every other id leads nowhere.
  corvel_core::error::Result<std::optional<ElementDetails>> element(
      const ElementId& id, std::string_view text) override {
    asked_value = id;
    // Only segments exactly {"0"} exist. Any other id yields an empty optional, which the
    // inspector turns into element_not_found.
    if (id.segments != std::vector<std::string>{"0"}) return std::optional<ElementDetails>{};
    ElementDetails d;
    d.element.role = "AXButton";
    // Echoes the text it was handed into the id, so a test can see which string the inspector
    // passed down.
    d.element.id = std::string(text);
    return std::optional<ElementDetails>(d);
  }
  corvel_core::error::Result<void> act(const ElementId& id, std::string_view,
                                       const UiAction&) override {
    asked_value = id;
    return {};
  }
};

// Window 7 is owned by pid 4242, window 8 has no owner, and any other id is absent from both
// lists.
class FakeWindows final : public capture::WindowBackend {
 public:
  corvel_core::error::Result<std::vector<capture::WindowEntry>> list_windows() override {
    return std::vector<capture::WindowEntry>{{7, "Seven"}};
  }
  corvel_core::error::Result<std::vector<capture::OwnedWindow>> list_owned_windows() override {
    return std::vector<capture::OwnedWindow>{{{7, "Seven"}, 4242}, {{8, "No owner"}, std::nullopt}};
  }
  corvel_core::error::Result<void> capture_window(std::uint32_t, capture::RgbaImage&) override {
    return {};
  }
  corvel_core::error::Result<capture::Rect> screen_bounds() override { return capture::Rect{}; }
  corvel_core::error::Result<void> capture_screen_rect(const capture::Rect&,
                                                       capture::RgbaImage&) override {
    return {};
  }
  corvel_core::error::Result<std::optional<capture::Rect>> window_bounds(std::uint32_t) override {
    // The same rectangle for every window. The inspector's target for window 7 carries it as its
    // bounds.
    return std::optional<capture::Rect>(capture::Rect{5, 6, 70, 80});
  }
};

// The fixture keeps its own pointer to the backend the inspector uses, so tests can read what it
// was asked.
class UiInspectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeUiBackend> backend_ = std::make_shared<FakeUiBackend>();
  UiInspector inspector_{backend_, std::make_shared<FakeWindows>()};
};

// The inspector finds window 7 among the owned windows and takes pid 4242 and the title "Seven"
// from there and the geometry from window_bounds. Only then does it ask the backend for the tree;
// find_elements resolves the window the same way before searching.
TEST_F(UiInspectorTest, ResolvesTheWindowToItsProcessAndGeometry) {
  auto tree = inspector_.inspect_window(7);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->title, "Main");
  ASSERT_TRUE(backend_->asked_window);
  EXPECT_EQ(backend_->asked_window->id, 7u);
  EXPECT_EQ(backend_->asked_window->pid, 4242);
  EXPECT_EQ(backend_->asked_window->title, "Seven");
  EXPECT_EQ(backend_->asked_window->bounds, (Bounds{5, 6, 70, 80}));

  auto found = inspector_.find_elements(7, std::string("AXButton"), std::string("ok"));
  ASSERT_TRUE(found);
  EXPECT_EQ(titles(*found), (std::vector<std::string>{"OK", "Book", "Ok"}));
}

// An absent window (9) and an ownerless one (8) give the same window_not_found error from both
// calls, and the backend is never asked.
TEST_F(UiInspectorTest, UnknownWindowsAndWindowsWithoutOwner) {
  for (std::uint32_t w : {9u, 8u}) {
    SCOPED_TRACE(w);
    auto tree = inspector_.inspect_window(w);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error(),
              AppError::window_not_found("Window " + std::to_string(w) + " not found"));
    auto found = inspector_.find_elements(w, std::string("AXButton"), std::nullopt);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), tree.error());
  }
  EXPECT_FALSE(backend_->asked_window);
}

// The availability check runs first, so even unknown windows and malformed ids get the
// not-available error.
TEST_F(UiInspectorTest, NoBusIsReportedBeforeAnythingElse) {
  backend_->available = false;
  const AppError not_available = AppError::accessibility(std::string(kNotAvailable));
  EXPECT_EQ(inspector_.inspect_window(9).error(), not_available);
  EXPECT_EQ(inspector_.find_elements(9, std::nullopt, std::nullopt).error(), not_available);
  EXPECT_EQ(inspector_.get_element_value("garbage").error(), not_available);
  EXPECT_EQ(inspector_.get_element_value("x:1").error(), not_available);
  EXPECT_EQ(inspector_.element("1:0").error(), not_available);
  EXPECT_EQ(inspector_.act("1:0", UiAction{"focus", {}, {}}).error(), not_available);
  EXPECT_EQ(inspector_.owner(7).error(), not_available);
}

// The pid is parsed as 42, but the details keep the id text as the client gave it.
TEST_F(UiInspectorTest, ElementsAndActionsByIdAndElementsThatAreGone) {
  auto found = inspector_.element("+42:0");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->element.id, "+42:0");  // as the client wrote it
  EXPECT_EQ(backend_->asked_value->pid, 42);

  // An id the backend cannot follow is reported as element_not_found with HTTP status 404.
  auto gone = inspector_.element("42:1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), AppError::element_not_found("Element 42:1 not found"));
  EXPECT_EQ(gone.error().http_status(), 404);

  // Parse errors are reported before any backend call. act passes every segment through, and owner
  // reports a window without an owner as not found.
  EXPECT_EQ(inspector_.element("42").error(), AppError::accessibility("Invalid element ID"));
  EXPECT_EQ(inspector_.act("x:0", UiAction{"click", {}, {}}).error(),
            AppError::accessibility("Invalid PID in element ID"));
  EXPECT_TRUE(inspector_.act("7:0:1", UiAction{"click", {}, {}}));
  EXPECT_EQ(backend_->asked_value->segments, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(inspector_.owner(7).value(), 4242);
  EXPECT_EQ(inspector_.owner(8).error(), AppError::window_not_found("Window 8 not found"));
}

// A malformed id is refused before the backend is asked, so asked_value stays empty. A well-formed
// one reaches it with its pid and segments parsed.
TEST_F(UiInspectorTest, ValuesGoToTheBackendOnlyWithAWellFormedId) {
  EXPECT_EQ(inspector_.get_element_value("123").error(),
            AppError::accessibility("Invalid element ID"));
  EXPECT_FALSE(backend_->asked_value);
  auto v = inspector_.get_element_value("123:0:2");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "v");
  ASSERT_TRUE(backend_->asked_value);
  EXPECT_EQ(backend_->asked_value->pid, 123);
  EXPECT_EQ(backend_->asked_value->segments, (std::vector<std::string>{"0", "2"}));
}

}  // namespace
