#pragma once
// Which client of a terminal session answers the program's questions. Every attached
// client's terminal answers them (cursor position, device attributes, ...); only the
// answers of the first client still attached may reach the program, or it would read
// one answer per client.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace corvel_core::terminal {

/// The clients of each session in the order they attached.
class Answerers {
 public:
  /// Notes a new client of session pid; its serial.
  std::uint64_t attach(std::uint32_t pid);
  /// Forgets the client.
  void detach(std::uint32_t pid, std::uint64_t serial);
  /// True when the client is the first of its session still attached.
  bool is_first(std::uint32_t pid, std::uint64_t serial);

  /// The clients of every terminal connection of this process.
  static Answerers& instance();

 private:
  std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> clients_;
};

}  // namespace corvel_core::terminal
