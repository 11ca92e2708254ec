#pragma once
// Reading another application's user-interface tree through the accessibility bus:
// the tree of a window, a search by role and title, and the value of one element
// addressed by an element id ("pid:window:child:..."). Roles are reported under the
// AX role names clients know (AXWindow, AXButton, ...).
//
// The backend (AT-SPI2, made by platform/ for one display's accessibility bus) bounds
// every call it makes, so an application that stops answering costs a request its
// deadline, never a hang.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/screen_capture.hpp"
#include "error/app_error.hpp"

namespace corvel_core::accessibility {

/// A rectangle in screen pixels.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

/// One element of a user-interface tree.
struct UiElement {
  std::string role;  ///< AX role name; "unknown" when it cannot be read
  std::optional<std::string> title;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<Bounds> bounds;
  std::vector<UiElement> children;
  std::optional<std::string> id;  ///< its element id, when asked for (written last)
  friend bool operator==(const UiElement&, const UiElement&) = default;
};

/// The bounds an element shows: none unless it is showing on the screen with a place
/// and a size (a toolkit answers the "no extents" place for elements it does not show).
std::optional<Bounds> shown_bounds(const std::optional<Bounds>& extents, bool showing);

/// One element with what can be done to it, as the element endpoint answers it.
struct ElementDetails {
  UiElement element;                 ///< without children, with its id
  std::vector<std::string> states;   ///< lower-case AT-SPI state names
  std::vector<std::string> actions;  ///< the names of the element's own actions
};

/// The {"id","role","title","value","description","bounds","states","actions"} object.
std::string to_json(const ElementDetails& details);

/// What a search asks for; title and value match case-insensitive substrings.
struct UiQuery {
  std::optional<std::string> role;
  std::optional<std::string> title;
  std::optional<std::string> value;
  bool ids = false;  ///< give every element of the answer its element id
};

/// What an action asks of an element.
struct UiAction {
  std::string name;  ///< kFocus, kSetText, kSetValue, or one of the element's own actions
  std::optional<std::string> text;
  std::optional<double> value;
};
inline constexpr std::string_view kFocus = "focus";
inline constexpr std::string_view kSetText = "set_text";
inline constexpr std::string_view kSetValue = "set_value";

/// Children are read down to this depth (the root is depth 0); deeper lists are empty.
inline constexpr int kMaxDepth = 30;

/// The JSON object {"role","title","value","description","bounds","children"}, keys in
/// that order, then "id" when the element has one.
std::string to_json(const UiElement& element);
/// A JSON array of to_json objects.
std::string to_json(const std::vector<UiElement>& elements);

/// The AX role name for an AT-SPI role name ("push button" -> "AXButton"); multi_line
/// tells single-line from multi-line text. Roles without an entry in the table become
/// "AX" + the name in CamelCase ("tool tip" -> "AXToolTip").
std::string role_name(std::string_view atspi_role, bool multi_line = false);
/// The AT-SPI role names that role_name can turn into ax_role (for searching by role
/// inside the application); empty when none can.
std::vector<std::string> atspi_roles_for(std::string_view ax_role,
                                         const std::vector<std::string>& all_atspi_roles);

/// A number as value text: the shortest decimal that reads back as the same double
/// (0.5 -> "0.5", 3.0 -> "3", 1e21 -> "1e+21"); "nan", "inf", "-inf" otherwise.
std::string number_text(double value);

/// A parsed element id: the process, then one text segment per later position
/// (empty segments kept: they are skipped when the id is followed).
struct ElementId {
  std::int32_t pid = 0;
  std::vector<std::string> segments;
};
/// Splits an element id: Accessibility "Invalid element ID" without a ':', "Invalid PID
/// in element ID" when the first segment is not a signed 32-bit decimal.
error::Result<ElementId> parse_element_id(std::string_view id);
/// One later segment as an index: unsigned decimal, an optional leading '+'.
std::optional<std::size_t> parse_index(std::string_view segment);

/// Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string lower(std::string_view text);
/// Pre-order search: every element whose role equals role (when given) and whose title
/// contains title case-insensitively (when given), each copied with its subtree; a
/// match inside a matching ancestor appears in both.
std::vector<UiElement> find_ui_matches(const UiElement& root,
                                       const std::optional<std::string>& role,
                                       const std::optional<std::string>& title);
/// The same search by every condition of query (its ids flag aside).
std::vector<UiElement> find_ui_matches(const UiElement& root, const UiQuery& query);
/// Whether e itself meets query's role, title and value.
bool matches(const UiElement& e, const UiQuery& query);

/// The 404 error of an element id that leads to no element.
error::AppError element_not_found(std::string_view id);

/// Writes "[ax_ui] <line>" to standard error, whatever the log level.
void diagnostic(std::string_view line);

/// The window a tree is asked for, with what identifies its accessible counterpart.
struct WindowTarget {
  std::uint32_t id = 0;
  pid_t pid = 0;
  std::string title;
  std::optional<Bounds> bounds;  ///< in screen pixels, when the display reports them
};

/// Leading text of the error for an unreachable accessibility bus.
inline constexpr std::string_view kNotAvailable =
    "Accessibility is not available: the AT-SPI bus cannot be reached";

/// What a platform provides. Calls come from the blocking pool, several at once.
class UiBackend {
 public:
  virtual ~UiBackend() = default;
  /// Fails with the Accessibility kNotAvailable text when the bus cannot be reached.
  virtual error::Result<void> check_available() = 0;
  /// The tree of the application window that is target (the application's first
  /// window when none matches).
  virtual error::Result<UiElement> window_tree(const WindowTarget& target) = 0;
  /// Matches of find_ui_matches in the whole tree of the application of pid, in
  /// document order.
  virtual error::Result<std::vector<UiElement>> find(pid_t pid, const UiQuery& query) = 0;
  /// The value of the element the id addresses; none past the end of a list.
  virtual error::Result<std::optional<std::string>> value(const ElementId& id) = 0;
  /// The element id (as text) addresses, without children; none when it leads nowhere.
  virtual error::Result<std::optional<ElementDetails>> element(const ElementId& id,
                                                               std::string_view text) = 0;
  /// Performs action on the element id (as text) addresses.
  virtual error::Result<void> act(const ElementId& id, std::string_view text,
                                  const UiAction& action) = 0;
  /// Calls on_change, from another thread, whenever the application of pid reports a
  /// change of its tree (children, names, states, text, values), for as long as the
  /// answer is held. Null when the backend cannot tell changes.
  virtual error::Result<std::shared_ptr<void>> watch(pid_t pid, std::function<void()> on_change) {
    (void)pid;
    (void)on_change;
    return std::shared_ptr<void>{};
  }
};

/// Limits of the AT-SPI backend.
inline constexpr auto kCallTimeout = std::chrono::milliseconds(1000);
inline constexpr auto kRequestDeadline = std::chrono::milliseconds(5000);

/// The operations on one display. Windows are resolved to processes through that
/// display's window backend.
class UiInspector {
 public:
  UiInspector(std::shared_ptr<UiBackend> backend, std::shared_ptr<capture::WindowBackend> windows)
      : backend_(std::move(backend)), windows_(std::move(windows)) {}

  /// The tree of the window window_id.
  error::Result<UiElement> inspect_window(std::uint32_t window_id) const;
  /// Every matching element of the tree of the application that owns window_id.
  error::Result<std::vector<UiElement>> find_elements(
      std::uint32_t window_id, const std::optional<std::string>& role,
      const std::optional<std::string>& title) const;
  /// Every element of the tree of the application of pid that meets query.
  error::Result<std::vector<UiElement>> find_in_app(pid_t pid, const UiQuery& query) const;
  /// The process that owns window_id (WindowNotFound when the display does not list it).
  error::Result<pid_t> owner(std::uint32_t window_id) const;
  /// The value of the element the id addresses.
  error::Result<std::optional<std::string>> get_element_value(std::string_view id) const;
  /// The element the id addresses; 404 "Element {id} not found" when it leads nowhere.
  error::Result<ElementDetails> element(std::string_view id) const;
  /// Performs action on the element the id addresses.
  error::Result<void> act(std::string_view id, const UiAction& action) const;
  /// See UiBackend::watch.
  error::Result<std::shared_ptr<void>> watch(pid_t pid, std::function<void()> on_change) const {
    return backend_->watch(pid, std::move(on_change));
  }

 private:
  std::optional<WindowTarget> window_target(std::uint32_t window_id) const;

  std::shared_ptr<UiBackend> backend_;
  std::shared_ptr<capture::WindowBackend> windows_;
};

}  // namespace corvel_core::accessibility
