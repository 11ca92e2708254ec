#pragma once
// The accessibility fixture (tests/fixtures/ui_window.py) in a process of its own: a GTK
// window with buttons OK and Book, a checked check box, a slider at 0.5 and an entry
// holding "hello", optionally a list of many labels and a second window.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/desktop.hpp"

namespace corvel_test {

class UiWindow {
 public:
  struct Options {
    std::string title = "UI fixture";
    int x = 40;
    int y = 30;
    int rows = 0;                       ///< labels in an extra list
    std::optional<std::string> second;  ///< title of a second window, opened first
  };
  /// Returns once the window is mapped and painted; throws std::runtime_error with the
  /// fixture's standard error when it is not within 20 s.
  UiWindow(const PrivateDesktop& desktop, Options options);

  std::uint32_t xid() const { return xid_; }
  pid_t pid() const { return process_->pid(); }
  /// [x, y, width, height] in root pixels of "window", "ok", "book", "check", "slider"
  /// and "entry".
  const std::map<std::string, std::array<int, 4>>& geometry() const { return geometry_; }
  std::string error_output() const { return process_->error_output(); }
  void close() { process_->stop(); }

 private:
  std::unique_ptr<FixtureProcess> process_;
  std::uint32_t xid_ = 0;
  std::map<std::string, std::array<int, 4>> geometry_;
};

}  // namespace corvel_test
