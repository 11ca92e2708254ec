/*
 * Runs the input fixture as a child process on a private desktop and talks to it in lines through
 * FixtureLines. The constructor waits for a "ready <xid>" line and then clears the recorded lines.
 * Each query sends a command and takes the first answer line with the expected prefix; answers
 * that carry text are JSON strings decoded after that prefix. Calls that change the text view
 * clear the lines afterwards, so later checks see only the events that follow.
 */
#include "support/input_window.hpp"

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include <boost/json.hpp>

namespace corvel_test {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyTimeout = 20s;

}  // namespace

std::string decode_json_string(const std::string& line, const std::string& prefix) {
  // rfind at position 0 is a starts-with test; a line without the prefix throws invalid_argument.
  if (line.rfind(prefix, 0) != 0) throw std::invalid_argument("no " + prefix + " in " + line);
  // as_string throws when the rest parses as JSON but is not a string; `insert "a"` with prefix
  // "insert " yields a.
  return std::string(boost::json::parse(line.substr(prefix.size())).as_string());
}

InputWindow::InputWindow(const PrivateDesktop& desktop, Options o) : options_(o) {
  std::vector<std::string> args = {
      "--x=" + std::to_string(o.x),
      "--y=" + std::to_string(o.y),
      "--width=" + std::to_string(o.width),
      "--height=" + std::to_string(o.height),
      "--pad-height=" + std::to_string(o.pad_height),
  };
  if (o.slider) args.push_back("--slider");
  process_ = std::make_unique<FixtureProcess>(desktop, "input_window.py", args);
  lines_ = std::make_unique<FixtureLines>(*process_);
  // An empty result stands for no ready line within kReadyTimeout.
  const std::string ready = lines_->wait_line("ready ", kReadyTimeout);
  try {
    if (ready.empty()) throw std::runtime_error("no ready line within 20 s");
    // substr(6) skips "ready "; a non-numeric id makes stoul throw into the handler below.
    xid_ = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));
  } catch (const std::exception& e) {
    // A constructor that throws runs no destructor, so the fixture is stopped here before the
    // error reports its standard error.
    close();
    throw std::runtime_error(std::string("input fixture on ") + desktop.display() + ": " +
                             e.what() + "; stderr:\n" + error_output());
  }
  clear();
}

InputWindow::~InputWindow() { close(); }

std::string inserted_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.rfind("insert ", 0) == 0) out += decode_json_string(l, "insert ");
  }
  return out;
}

std::string InputWindow::inserted() const { return inserted_text(lines()); }

std::string InputWindow::text() {
  return decode_json_string(lines_->ask("text", "text "), "text ");
}

void InputWindow::clear_text() {
  lines_->ask("clear", "cleared");
  clear();
}

void InputWindow::set_text(const std::string& text) {
  lines_->ask("set " + boost::json::serialize(boost::json::string(text)), "set");
  clear();
}

std::string InputWindow::selection() {
  return decode_json_string(lines_->ask("selection", "selection "), "selection ");
}

std::pair<int, int> InputWindow::where(int offset) {
  // substr(3) drops "at "; the two numbers are read as x then y.
  std::istringstream in(lines_->ask("where " + std::to_string(offset), "at ").substr(3));
  std::pair<int, int> at;
  in >> at.first >> at.second;
  return at;
}

InputWindow::Slider InputWindow::slider() {
  std::istringstream in(lines_->ask("slider", "slider ").substr(7));
  Slider s;
  in >> s.x0 >> s.x1 >> s.y >> s.value;
  return s;
}

std::string InputWindow::error_output() const { return process_->error_output(); }

void InputWindow::close() {
  if (process_) process_->stop();
}

}  // namespace corvel_test
