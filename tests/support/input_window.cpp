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
  if (line.rfind(prefix, 0) != 0) throw std::invalid_argument("no " + prefix + " in " + line);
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
  reader_ = std::thread([this, fd = process_->take_stdout()] { read_lines(fd); });

  std::string ready;
  wait_for(
      [&](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
          if (l.rfind("ready ", 0) == 0) ready = l;
        }
        return !ready.empty();
      },
      kReadyTimeout);
  try {
    if (ready.empty()) throw std::runtime_error("no ready line within 20 s");
    xid_ = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));
  } catch (const std::exception& e) {
    close();
    throw std::runtime_error(std::string("input fixture on ") + desktop.display() + ": " +
                             e.what() + "; stderr:\n" + error_output());
  }
  clear();
}

InputWindow::~InputWindow() { close(); }

void InputWindow::read_lines(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> complete;
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      complete.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    if (complete.empty()) continue;
    std::lock_guard lock(mutex_);
    for (auto& l : complete) lines_.push_back(std::move(l));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::vector<std::string> InputWindow::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void InputWindow::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool InputWindow::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(lines_) || ended_; }) && done(lines_);
}

std::string inserted_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.rfind("insert ", 0) == 0) out += decode_json_string(l, "insert ");
  }
  return out;
}

std::string InputWindow::inserted() const { return inserted_text(lines()); }

std::string InputWindow::ask(const std::string& command, const std::string& answer) {
  std::size_t before = lines().size();
  const std::string line = command + "\n";
  if (!process_->send(line)) {
    throw std::runtime_error("input fixture: cannot send " + command);
  }
  std::string found;
  wait_for([&](const std::vector<std::string>& lines) {
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].rfind(answer, 0) == 0) {
        found = lines[i];
        return true;
      }
    }
    return false;
  });
  if (found.empty()) {
    throw std::runtime_error("input fixture: no answer to " + command + "; stderr:\n" +
                             error_output());
  }
  return found;
}

std::string InputWindow::text() { return decode_json_string(ask("text", "text "), "text "); }

void InputWindow::clear_text() {
  ask("clear", "cleared");
  clear();
}

void InputWindow::set_text(const std::string& text) {
  ask("set " + boost::json::serialize(boost::json::string(text)), "set");
  clear();
}

std::string InputWindow::selection() {
  return decode_json_string(ask("selection", "selection "), "selection ");
}

std::pair<int, int> InputWindow::where(int offset) {
  std::istringstream in(ask("where " + std::to_string(offset), "at ").substr(3));
  std::pair<int, int> at;
  in >> at.first >> at.second;
  return at;
}

InputWindow::Slider InputWindow::slider() {
  std::istringstream in(ask("slider", "slider ").substr(7));
  Slider s;
  in >> s.x0 >> s.x1 >> s.y >> s.value;
  return s;
}

std::string InputWindow::error_output() const { return process_->error_output(); }

void InputWindow::close() {
  if (process_) process_->stop();
  if (reader_.joinable()) reader_.join();
}

}  // namespace corvel_test
