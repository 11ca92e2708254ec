#pragma once
// The accessibility fixture (tests/fixtures/ui_window.py) in a process of its own: a GTK
// window with buttons OK and Book, a checked check box, a slider at 0.5 and an entry
// holding "hello", optionally a list of many labels, a second window and a menu bar. It
// reports what its controls go through (clicks, text, values, focus) as lines, and adds
// or removes a button and opens or closes another window when told.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/desktop.hpp"
#include "support/fixture_lines.hpp"

namespace corvel_test {

class UiWindow {
 public:
  struct Options {
    std::string title = "UI fixture";
    int x = 40;
    int y = 30;
    int rows = 0;                       ///< labels in an extra list
    std::optional<std::string> second;  ///< title of a second window, opened first
    bool menu = false;                  ///< a menu bar "File" with items "Open" and "Quit"
  };
  /// Returns once the window is mapped and painted; throws std::runtime_error with the
  /// fixture's standard error when it is not within 20 s.
  UiWindow(const PrivateDesktop& desktop, Options options);
  ~UiWindow();

  std::uint32_t xid() const { return xid_; }
  pid_t pid() const { return process_->pid(); }
  /// [x, y, width, height] in root pixels of "window", "ok", "book", "check", "slider"
  /// and "entry".
  const std::map<std::string, std::array<int, 4>>& geometry() const { return geometry_; }
  std::string error_output() const { return process_->error_output(); }
  void close() { process_->stop(); }
  /// What the fixture printed after its ready line: "clicked <label>", "text <json>",
  /// "value <number>", "focus <widget name>", and the answers to commands.
  FixtureLines& output() { return *lines_; }
  /// Sends a command ("add", "remove", "map", "close", "pointer") and waits for the
  /// line that starts with answer ("added", "removed", "mapped", "closed", "pointer").
  std::string ask(const std::string& command, const std::string& answer) {
    return lines_->ask(command, answer);
  }

 private:
  std::unique_ptr<FixtureProcess> process_;
  std::unique_ptr<FixtureLines> lines_;
  std::uint32_t xid_ = 0;
  std::map<std::string, std::array<int, 4>> geometry_;
};

}  // namespace corvel_test
