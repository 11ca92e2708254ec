/*
 * Turns element trees and element details into JSON text, maps AT-SPI role names to AX role names
 * and back, parses element ids and index segments, and matches elements against queries, ignoring
 * case. UiInspector's methods each check the backend's availability first. They then turn a window
 * id into its owning process through windows_, or parse an element id, and hand the work to
 * backend_. Errors from these steps are returned as they come. Matching lowers the query's title
 * and value once and compares them with the lowered text of each element.
 */
#include "accessibility/ui_inspector.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "capture/screen_capture.hpp"

namespace corvel_core::accessibility {

using error::AppError;

namespace {

// Writes s as a JSON string literal escaped by boost::json, or the bare token null when absent, so
// optional fields are written the same way everywhere.
void append_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    out += boost::json::serialize(boost::json::string(*s));
  } else {
    out += "null";
  }
}

// The keys every element object starts with: role to bounds.
void append_fields(std::string& out, const UiElement& e) {
  out += R"("role":)";
  out += boost::json::serialize(boost::json::string(e.role));
  out += R"(,"title":)";
  append_string(out, e.title);
  out += R"(,"value":)";
  append_string(out, e.value);
  out += R"(,"description":)";
  append_string(out, e.description);
  out += R"(,"bounds":)";
  if (e.bounds) {
    out += fmt::format(R"({{"x":{},"y":{},"width":{},"height":{}}})", number_text(e.bounds->x),
                       number_text(e.bounds->y), number_text(e.bounds->width),
                       number_text(e.bounds->height));
  } else {
    out += "null";
  }
}

// Writes the fields, then the children by recursion, then an "id" key only when the element has
// one, so ids never appear as null inside a tree. A leaf without an id gives
// {"role":…,"bounds":null,"children":[]}.
void append_json(std::string& out, const UiElement& e) {
  out += '{';
  append_fields(out, e);
  out += R"(,"children":[)";
  for (std::size_t i = 0; i < e.children.size(); ++i) {
    if (i) out += ',';
    append_json(out, e.children[i]);
  }
  out += ']';
  if (e.id) {
    out += R"(,"id":)";
    append_string(out, e.id);
  }
  out += '}';
}

// Writes names as a JSON array of escaped strings; an empty list gives "[]".
void append_names(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += boost::json::serialize(boost::json::string(names[i]));
  }
  out += ']';
}

// AT-SPI role name -> AX role name. "text" is handled apart (single or multi-line).
constexpr std::pair<std::string_view, std::string_view> kRoleTable[] = {
    {"application", "AXApplication"},
    {"frame", "AXWindow"},
    {"window", "AXWindow"},
    {"dialog", "AXWindow"},
    {"alert", "AXWindow"},
    {"file chooser", "AXWindow"},
    {"filler", "AXGroup"},
    {"panel", "AXGroup"},
    {"grouping", "AXGroup"},
    {"section", "AXGroup"},
    {"push button", "AXButton"},
    {"button", "AXButton"},
    {"toggle button", "AXCheckBox"},
    {"check box", "AXCheckBox"},
    {"radio button", "AXRadioButton"},
    {"page tab", "AXRadioButton"},
    {"slider", "AXSlider"},
    {"entry", "AXTextField"},
    {"password text", "AXTextField"},
    {"label", "AXStaticText"},
    {"static", "AXStaticText"},
    {"combo box", "AXComboBox"},
    {"menu", "AXMenu"},
    {"popup menu", "AXMenu"},
    {"menu bar", "AXMenuBar"},
    {"menu item", "AXMenuItem"},
    {"check menu item", "AXMenuItem"},
    {"radio menu item", "AXMenuItem"},
    {"tearoff menu item", "AXMenuItem"},
    {"page tab list", "AXTabGroup"},
    {"table", "AXTable"},
    {"tree table", "AXOutline"},
    {"tree", "AXOutline"},
    {"table cell", "AXCell"},
    {"table row", "AXRow"},
    {"scroll bar", "AXScrollBar"},
    {"scroll pane", "AXScrollArea"},
    {"viewport", "AXScrollArea"},
    {"progress bar", "AXProgressIndicator"},
    {"level bar", "AXLevelIndicator"},
    {"spin button", "AXIncrementor"},
    {"list", "AXList"},
    {"list box", "AXList"},
    {"icon", "AXImage"},
    {"image", "AXImage"},
    {"link", "AXLink"},
    {"heading", "AXHeading"},
    {"tool bar", "AXToolbar"},
    {"split pane", "AXSplitGroup"},
    {"color chooser", "AXColorWell"},
    {"tool tip", "AXHelpTag"},
};

// role_name drops these characters and upper-cases the letter that follows one.
bool is_word_break(char c) { return c == ' ' || c == '_' || c == '-'; }

// Whether text holds lowered_part, ignoring case; any text when there is no part.
bool contains(const std::optional<std::string>& text,
              const std::optional<std::string>& lowered_part) {
  // lowered_part must already be lower-cased (see lowered); text is lowered on each call. When a
  // part is given, a missing text never matches, but an empty part matches any present text.
  return !lowered_part || (text && lower(*text).find(*lowered_part) != std::string::npos);
}

// query with its title and value lower-cased.
UiQuery lowered(const UiQuery& query) {
  // The role is left as it is and compared exactly, with case.
  UiQuery out = query;
  if (out.title) out.title = lower(*out.title);
  if (out.value) out.value = lower(*out.value);
  return out;
}

bool matches_lowered(const UiElement& e, const UiQuery& q) {
  return (!q.role || e.role == *q.role) && contains(e.title, q.title) && contains(e.value, q.value);
}

// Visits the tree in pre-order, so a parent comes before its children in out. Each match is copied
// whole, with its subtree.
void collect_matches(const UiElement& e, const UiQuery& q, std::vector<UiElement>& out) {
  if (matches_lowered(e, q)) out.push_back(e);
  for (const auto& child : e.children) collect_matches(child, q, out);
}

// The smallest and largest int32: a toolkit's extents of an element it does not place.
constexpr double kNoPlace = -2147483648.0;

}  // namespace

// Prefixes the line with "[ax_ui] " and ends it with a newline.
void diagnostic(std::string_view line) {
  // One write per line, so lines from parallel requests do not interleave.
  std::string text = fmt::format("[ax_ui] {}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Writes the whole tree, children nested recursively.
std::string to_json(const UiElement& element) {
  std::string out;
  append_json(out, element);
  return out;
}

// Puts "id" first (null when absent), then the same fields as a tree element, then the state and
// action name arrays. No children are written.
std::string to_json(const ElementDetails& details) {
  const UiElement& e = details.element;
  std::string out = R"({"id":)";
  append_string(out, e.id);
  out += ',';
  append_fields(out, e);
  out += R"(,"states":)";
  append_names(out, details.states);
  out += R"(,"actions":)";
  append_names(out, details.actions);
  out += '}';
  return out;
}

// Gives none when the element is not showing, has no extents, has x and y both at kNoPlace, or has
// a size that is not positive. {x=-2147483648, y=-2147483648, w=10, h=10} gives none.
// {x=-2147483648, y=5, w=10, h=10} is kept, because only both coordinates together mark an
// unplaced element.
std::optional<Bounds> shown_bounds(const std::optional<Bounds>& extents, bool showing) {
  if (!showing || !extents) return std::nullopt;
  if (extents->x == kNoPlace && extents->y == kNoPlace) return std::nullopt;
  if (extents->width <= 0 || extents->height <= 0) return std::nullopt;
  return extents;
}

error::AppError element_not_found(std::string_view id) {
  return AppError::element_not_found(fmt::format("Element {} not found", id));
}

// Writes a JSON array of trees; an empty list gives "[]".
std::string to_json(const std::vector<UiElement>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    append_json(out, elements[i]);
  }
  out += ']';
  return out;
}

// "text" is settled first by multi_line. Otherwise the first table entry for the role wins. Any
// other role becomes "AX" followed by its words run together, each starting with an upper-case
// letter: "tree item" gives "AXTreeItem" and "desktop_icon" gives "AXDesktopIcon". Only ASCII a–z
// are upper-cased.
std::string role_name(std::string_view atspi_role, bool multi_line) {
  if (atspi_role == "text") return multi_line ? "AXTextArea" : "AXTextField";
  for (const auto& [from, to] : kRoleTable) {
    if (from == atspi_role) return std::string(to);
  }
  std::string out = "AX";
  bool start = true;
  for (char c : atspi_role) {
    if (is_word_break(c)) {
      start = true;
      continue;
    }
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return out;
}

// Tries both multi_line settings, so "text" is returned for AXTextField as well as for AXTextArea.
// Output keeps the order of all_atspi_roles. AXWindow collects frame, window, dialog, alert and
// file chooser where listed.
std::vector<std::string> atspi_roles_for(std::string_view ax_role,
                                         const std::vector<std::string>& all_atspi_roles) {
  std::vector<std::string> out;
  for (const auto& r : all_atspi_roles) {
    if (role_name(r, false) == ax_role || role_name(r, true) == ax_role) out.push_back(r);
  }
  return out;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) value = 0;  // -0 reads as 0
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// The pid comes before the first colon and may have one leading '+'. The rest is split at every
// colon, and empty segments are kept. "123:0:4" gives pid 123 and segments ["0","4"], while "123:"
// gives one empty segment.
error::Result<ElementId> parse_element_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return AppError::accessibility("Invalid element ID");
  std::string_view pid_text = id.substr(0, colon);
  if (!pid_text.empty() && pid_text.front() == '+') pid_text.remove_prefix(1);
  ElementId out;
  const auto res = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), out.pid);
  // from_chars takes no '+' and rejects a lone '-': both stay errors here, like "+-5".
  if (pid_text.empty() || res.ec != std::errc() || res.ptr != pid_text.data() + pid_text.size() ||
      (id.front() == '+' && pid_text.front() == '-')) {
    return AppError::accessibility("Invalid PID in element ID");
  }
  std::string_view rest = id.substr(colon + 1);
  while (true) {
    const auto next = rest.find(':');
    out.segments.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return out;
}

// Allows one leading '+' and no sign after it. "+7" gives 7, while "-1", "++1", "", "7a" and
// values that overflow size_t all give none.
std::optional<std::size_t> parse_index(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty() || segment.front() == '-' || segment.front() == '+') return std::nullopt;
  std::size_t index = 0;
  const auto res = std::from_chars(segment.data(), segment.data() + segment.size(), index);
  if (res.ec != std::errc() || res.ptr != segment.data() + segment.size()) return std::nullopt;
  return index;
}

// Valid UTF-8 is lowered by GLib with Unicode case rules. Other text is lowered byte by byte for
// ASCII A–Z only, leaving every other byte as it is.
std::string lower(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  gchar* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(down);
  g_free(down);
  return out;
}

// Same as the query overload with no value filter.
std::vector<UiElement> find_ui_matches(const UiElement& root,
                                       const std::optional<std::string>& role,
                                       const std::optional<std::string>& title) {
  return find_ui_matches(root, UiQuery{role, title, std::nullopt});
}

// The query is lowered once here, not for each element.
std::vector<UiElement> find_ui_matches(const UiElement& root, const UiQuery& query) {
  std::vector<UiElement> out;
  collect_matches(root, lowered(query), out);
  return out;
}

// Lowers the query on every call, so each call costs that extra work.
bool matches(const UiElement& e, const UiQuery& query) {
  return matches_lowered(e, lowered(query));
}

// The window's owner and identifying data, or none when the display does not list it.
std::optional<WindowTarget> UiInspector::window_target(std::uint32_t window_id) const {
  auto window = windows_->describe_window(window_id);
  // Gives none when the lookup fails, lists nothing, or the window has no known owner pid.
  if (!window || !*window || !(*window)->owned.pid) return std::nullopt;
  const auto& w = **window;
  WindowTarget target;
  target.id = window_id;
  target.pid = *w.owned.pid;
  target.title = w.owned.window.title;
  // Pixel bounds become doubles; without them target.bounds stays unset.
  if (w.bounds) {
    target.bounds =
        Bounds{static_cast<double>(w.bounds->x), static_cast<double>(w.bounds->y),
               static_cast<double>(w.bounds->width), static_cast<double>(w.bounds->height)};
  }
  return target;
}

// The availability check comes first, so an unavailable backend is reported before a window that
// cannot be found.
error::Result<UiElement> UiInspector::inspect_window(std::uint32_t window_id) const {
  if (auto ok = backend_->check_available(); !ok) return ok.error();
  auto target = window_target(window_id);
  if (!target) return AppError::window_not_found(fmt::format("Window {} not found", window_id));
  diagnostic(fmt::format("inspect_window: window_id={}, pid={}", window_id, target->pid));
  return backend_->window_tree(*target);
}

// owner does the availability check and window lookup. The query here never filters by value.
error::Result<std::vector<UiElement>> UiInspector::find_elements(
    std::uint32_t window_id, const std::optional<std::string>& role,
    const std::optional<std::string>& title) const {
  auto pid = owner(window_id);
  if (!pid) return pid.error();
  return backend_->find(*pid, UiQuery{role, title, std::nullopt});
}

error::Result<std::vector<UiElement>> UiInspector::find_in_app(pid_t pid,
                                                               const UiQuery& query) const {
  if (auto ok = backend_->check_available(); !ok) return ok.error();
  return backend_->find(pid, query);
}

// Reports the same window-not-found error as inspect_window.
error::Result<pid_t> UiInspector::owner(std::uint32_t window_id) const {
  if (auto ok = backend_->check_available(); !ok) return ok.error();
  auto target = window_target(window_id);
  if (!target) return AppError::window_not_found(fmt::format("Window {} not found", window_id));
  return target->pid;
}

error::Result<std::optional<std::string>> UiInspector::get_element_value(
    std::string_view id) const {
  if (auto ok = backend_->check_available(); !ok) return ok.error();
  auto parsed = parse_element_id(id);
  if (!parsed) return parsed.error();
  return backend_->value(*parsed);
}

// The backend gets both the parsed id and its original text. An empty answer becomes
// element_not_found, naming the id as it was given.
error::Result<ElementDetails> UiInspector::element(std::string_view id) const {
  if (auto ok = backend_->check_available(); !ok) return ok.error();
  auto parsed = parse_element_id(id);
  if (!parsed) return parsed.error();
  auto found = backend_->element(*parsed, id);
  if (!found) return found.error();
  if (!*found) return element_not_found(id);
  return std::move(**found);
}

// Like element, passes both the parsed id and the raw id text to the backend.
error::Result<void> UiInspector::act(std::string_view id, const UiAction& action) const {
  if (auto ok = backend_->check_available(); !ok) return ok.error();
  auto parsed = parse_element_id(id);
  if (!parsed) return parsed.error();
  return backend_->act(*parsed, id, action);
}

}  // namespace corvel_core::accessibility
