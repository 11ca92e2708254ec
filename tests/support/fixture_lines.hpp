#pragma once
// The lines a fixture process prints, read as they come by a thread of their own, and
// commands sent to it that it answers with a line.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop.hpp"

namespace corvel_test {

class FixtureLines {
 public:
  /// Reads the standard output of process from now on.
  explicit FixtureLines(FixtureProcess& process);
  /// Waits for the reader; the process must have been stopped first.
  ~FixtureLines();
  FixtureLines(const FixtureLines&) = delete;
  FixtureLines& operator=(const FixtureLines&) = delete;

  /// The lines printed since the last clear(), in order.
  std::vector<std::string> lines() const;
  /// Forgets the lines printed so far.
  void clear();
  /// Waits until the lines satisfy done; false on time-out or when the output ended.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// The first line printed since the last clear() that starts with prefix, waited for;
  /// empty on time-out.
  std::string wait_line(const std::string& prefix,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  /// Sends command and waits for the first line after it that starts with answer; throws
  /// std::runtime_error without one.
  std::string ask(const std::string& command, const std::string& answer);

 private:
  void read_lines(int fd);

  FixtureProcess& process_;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace corvel_test
