/*
 * Starts the accessibility fixture on a desktop that has a bus. It reads the "ready <xid> <json>"
 * line into the window id and a map from widget name to [x, y, width, height], then forgets the
 * output so far. A failed start stops the process and throws with its standard error.
 */
#include "support/ui_window.hpp"

#include <stdexcept>
#include <vector>

#include <boost/json.hpp>

namespace corvel_test {

UiWindow::UiWindow(const PrivateDesktop& desktop, Options o) {
  if (!desktop.has_bus()) throw std::logic_error("the UI fixture needs a desktop with a bus");
  std::vector<std::string> args = {"--title=" + o.title, "--x=" + std::to_string(o.x),
                                   "--y=" + std::to_string(o.y),
                                   "--rows=" + std::to_string(o.rows)};
  if (o.second) args.push_back("--second=" + *o.second);
  if (o.menu) args.push_back("--menu");
  process_ = std::make_unique<FixtureProcess>(desktop, "ui_window.py", args);
  lines_ = std::make_unique<FixtureLines>(*process_);
  // An empty line means no ready line came.
  std::string ready = lines_->wait_line("ready ");
  try {
    if (ready.empty()) throw std::runtime_error("no ready line within 20 s");
    ready = ready.substr(6);
    xid_ = parse_xid(ready);
    // The JSON object follows the first space after the xid; each value must be an array of at
    // least four integers, or at and as_int64 throw into the handler.
    const auto parsed = boost::json::parse(ready.substr(ready.find(' ') + 1)).as_object();
    for (const auto& [name, rect] : parsed) {
      std::array<int, 4> r{};
      for (std::size_t i = 0; i < 4; ++i) r[i] = static_cast<int>(rect.as_array().at(i).as_int64());
      geometry_[std::string(name)] = r;
    }
  } catch (const std::exception& e) {
    // The process is stopped before the error is built, so its standard error is complete.
    process_->stop();
    throw std::runtime_error("UI fixture on " + desktop.display() + ": ready line \"" + ready +
                             "\": " + e.what() + "; stderr:\n" + process_->error_output());
  }
  lines_->clear();
}

UiWindow::~UiWindow() { close(); }

}  // namespace corvel_test
