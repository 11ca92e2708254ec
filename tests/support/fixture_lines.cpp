/*
 * Collects a fixture's standard output as lines on a reader thread, so tests can wait for lines
 * and send commands answered later. The constructor takes the process's stdout descriptor and
 * moves it into read_lines. read_lines appends each complete line under mutex_ and notifies
 * changed_, and wait_for checks its predicate under the same mutex. The reader stops only at EOF,
 * so the process must be stopped before destruction, or the join waits.
 */
#include "support/fixture_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace corvel_test {

FixtureLines::FixtureLines(FixtureProcess& process) : process_(process) {
  // The descriptor is captured by value; the reader thread owns it and closes it at EOF.
  reader_ = std::thread([this, fd = process_.take_stdout()] { read_lines(fd); });
}

FixtureLines::~FixtureLines() {
  if (reader_.joinable()) reader_.join();
}

void FixtureLines::read_lines(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // partial carries an unterminated tail across reads until its newline arrives.
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // ended_ wakes waiters whose condition can no longer come true.
  ended_ = true;
  changed_.notify_all();
}

std::vector<std::string> FixtureLines::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void FixtureLines::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool FixtureLines::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true only when done holds; if the output ends first, the result is false.
  return changed_.wait_for(lock, timeout, [&] { return done(lines_) || ended_; }) && done(lines_);
}

std::string FixtureLines::wait_line(const std::string& prefix,
                                    std::chrono::milliseconds timeout) const {
  std::string found;
  wait_for(
      [&](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
          if (l.rfind(prefix, 0) == 0) {
            found = l;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::string FixtureLines::ask(const std::string& command, const std::string& answer) {
  // Only lines after this count, so an earlier answer with the same prefix is not taken.
  const std::size_t before = lines().size();
  if (!process_.send(command + "\n")) {
    throw std::runtime_error("fixture: cannot send " + command);
  }
  std::string found;
  // Uses wait_for's default time-out of 20 seconds.
  wait_for([&](const std::vector<std::string>& lines) {
    for (std::size_t i = before; i < lines.size() && found.empty(); ++i) {
      if (lines[i].rfind(answer, 0) == 0) found = lines[i];
    }
    return !found.empty();
  });
  if (found.empty()) {
    throw std::runtime_error("fixture: no answer to " + command + "; stderr:\n" +
                             process_.error_output());
  }
  return found;
}

}  // namespace corvel_test
