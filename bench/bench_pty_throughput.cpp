// Terminal output throughput, end to end: a command writing N bytes under a session
// (reader thread, UTF-8 decoding, store append, broadcast) until the store holds them
// all, against the same output drained from a bare pseudo-terminal in a plain read
// loop. The ratio is what a session costs on top of the terminal itself.
//
// Usage: bench_pty_throughput [bytes]   (default 200000000)

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "process/process_manager.hpp"
#include "process/pty.hpp"

using namespace corvel_core::process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kGiveUp = std::chrono::minutes(2);

std::string script(std::uint64_t bytes) {
  return fmt::format("head -c {} /dev/zero | tr '\\0' x", bytes);
}

// Seconds to drain the command's output from a bare terminal, or -1 on failure.
double bare_seconds(std::uint64_t bytes) {
  auto start = Clock::now();
  auto pair = pty::open_pair(24, 80);
  if (!pair) return -1;
  auto child = pty::spawn(pair->slave, {"/bin/sh", {"-c", script(bytes)}, {}});
  pair->slave.reset();
  if (!child) return -1;
  std::array<char, 4096> buffer;
  std::uint64_t seen = 0;
  while (true) {
    auto n = pty::read_some(pair->master, buffer);
    if (!n && n.error() == boost::system::errc::interrupted) continue;
    if (!n || *n == 0) break;
    seen += *n;
  }
  auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seen == bytes ? seconds : -1;
}

// Seconds until a session's store has taken the command's whole output, or -1.
double session_seconds(std::uint64_t bytes) {
  auto start = Clock::now();
  auto info = ProcessManager::spawn_cli_with_size("/bin/sh", {"-c", script(bytes)}, 80, 24);
  if (!info) return -1;
  auto store = ProcessManager::get_store(info->pid);
  double seconds = -1;
  while (store && Clock::now() - start < kGiveUp) {
    if ((*store)->total_bytes() >= bytes) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)ProcessManager::kill_process(info->pid);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000'000;
  const double mb = static_cast<double>(bytes) / 1e6;

  const double bare = bare_seconds(bytes);
  const double session = session_seconds(bytes);
  if (bare <= 0 || session <= 0) {
    std::fprintf(stderr, "run failed (bare %.3f s, session %.3f s)\n", bare, session);
    return 1;
  }
  std::printf("terminal output, %.0f MB of 'x'\n", mb);
  std::printf("  bare pseudo-terminal read loop  %8.1f MB/s  (%.2f s)\n", mb / bare, bare);
  std::printf("  session into store              %8.1f MB/s  (%.2f s)\n", mb / session, session);
  std::printf("  session / bare                  %8.2f\n", bare / session);
  return 0;
}
