// The window tests' environment itself: a private X desktop, with and without its own
// buses, shows fixture windows with the titles and geometry they asked for, and losing
// its X server does not hang the clean-up.

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/desktop.hpp"

using namespace corvel_test;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

struct Shell {
  int status = -1;
  std::string output;
};

Shell run_on(const PrivateDesktop& desktop, const std::string& command) {
  std::string full = "DISPLAY=" + desktop.display() + " " + command + " 2>&1";
  Shell out;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.output.append(buf, n);
  int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The line of `xwininfo -root -tree` output that describes window xid.
std::string tree_line(const std::string& tree, std::uint32_t xid) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%x ", xid);
  std::istringstream in(tree);
  for (std::string line; std::getline(in, line);) {
    auto first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, std::string(id).size(), id) == 0) {
      return line;
    }
  }
  return "";
}

}  // namespace

TEST(DesktopEnv, FixtureWindowsAppearAsAskedAndLosingTheXServerDoesNotHang) {
  const std::vector<FixtureWindow::Options> windows = {
      {.title = "corvel fixture A", .x = 10, .y = 20},
      {.title = "corvel fixture B",
       .width = 120,
       .height = 90,
       .x = 300,
       .y = 40,
       .color = "00ff00"},
  };
  for (bool with_bus : {false, true}) {
    SCOPED_TRACE(with_bus ? "with bus" : "without bus");
    PrivateDesktop desktop(with_bus);
    EXPECT_EQ(desktop.env().count("DBUS_SESSION_BUS_ADDRESS"), with_bus ? 1u : 0u);
    std::vector<std::unique_ptr<FixtureWindow>> open;
    for (const auto& o : windows) open.push_back(std::make_unique<FixtureWindow>(desktop, o));

    auto tree = run_on(desktop, "xwininfo -root -tree");
    ASSERT_EQ(tree.status, 0) << tree.output;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const auto& o = windows[i];
      auto geometry = std::to_string(o.width) + "x" + std::to_string(o.height) + "+" +
                      std::to_string(o.x) + "+" + std::to_string(o.y) + " ";
      EXPECT_THAT(tree_line(tree.output, open[i]->xid()),
                  AllOf(HasSubstr("\"" + *o.title + "\""), HasSubstr(geometry)))
          << tree.output;
    }

    desktop.kill_x_server();
    EXPECT_NE(run_on(desktop, "xwininfo -root").status, 0);
    // The fixtures and the rest of the desktop are ended by their destructors.
  }
}
