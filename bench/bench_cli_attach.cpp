// `corvel attach` against a plain WebSocket reader: the same sandbox flood (200 MB by
// default) read by the bench's own Beast client, and shown by `corvel attach` on a
// pseudo-terminal the bench drains, as a person's terminal would. The two alternate; the
// figure is the ratio of the medians (the machine is shared, only ratios mean much).
//
// Usage: bench_cli_attach [--bytes N] [--rounds N]
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "stats.hpp"
#include "support/daemon_process.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using corvel_test::DaemonProcess;

using corvel_bench::median;

namespace {

const std::string kReady = "READY-7f3a";
const std::string kEnd = "END-7f3a";

struct Sandbox {
  std::string id;
  std::int64_t pid = 0;
};

// Echo and newline translation off so exactly the flood arrives; it starts once "go"
// is typed.
Sandbox create_flood(const DaemonProcess& d, std::uint64_t bytes) {
  json::object body;
  body["mode"] = "cli";
  body["command"] = "/bin/sh";
  body["args"] = json::array{"-c", "stty -echo -onlcr; printf " + kReady + "; read go; head -c " +
                                       std::to_string(bytes) + " /dev/zero | tr '\\0' x; printf " +
                                       kEnd + "; sleep 2"};
  auto res = d.post_json("/box/create", json::serialize(body));
  if (res.status != 200) throw std::runtime_error("create: " + res.body);
  const auto o = res.json().as_object();
  return {std::string(o.at("sandbox_id").as_string()), o.at("pty_pid").as_int64()};
}

void close_sandbox(const DaemonProcess& d, const Sandbox& sb) {
  (void)d.post_json("/box/" + sb.id + "/close", "");
}

// Counts the bytes between the ready and the end marker in a stream of reads. A reader
// that falls more than the scrollback cap behind the flood misses output, so the end
// marker, not the count, ends a run; what is missing is reported.
struct Counter {
  std::string head;
  std::string tail;  ///< the last bytes seen, for an end marker split across reads
  bool started = false;
  bool ended = false;
  std::uint64_t bytes = 0;
  /// True once the end marker has come.
  bool feed(const char* p, std::size_t n) {
    std::string_view data(p, n);
    if (!started) {
      head.append(data);
      const auto at = head.find(kReady);
      if (at == std::string::npos) return false;
      started = true;
      const std::string rest = head.substr(at + kReady.size());
      return count(rest);
    }
    return count(data);
  }

 private:
  bool count(std::string_view data) {
    std::string window = tail;
    window.append(data);
    if (const auto at = window.find(kEnd); at != std::string::npos) {
      bytes += at - tail.size();
      ended = true;
      return true;
    }
    bytes += data.size();
    tail = window.substr(window.size() > kEnd.size() ? window.size() - kEnd.size() : 0);
    return false;
  }
};

// utime + stime of a process in milliseconds, from /proc/<pid>/stat.
double process_cpu_ms(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  // Fields 14 and 15 counted from the state after the command name.
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Run {
  std::uint64_t bytes = 0;  ///< delivered between the markers
  double seconds = 0;
  double cpu_ms = 0;  ///< the reader's CPU time over the run
};

Run ws_run(const DaemonProcess& d, std::uint64_t total) {
  const Sandbox sb = create_flood(d, total);
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  ws.read_message_max(0);
  beast::get_lowest_layer(ws).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), d.port()));
  ws.handshake(fmt::format("127.0.0.1:{}", d.port()),
               fmt::format("/box/{}/pty/ws/{}", sb.id, sb.pid));
  beast::flat_buffer buf;
  Counter c;
  Clock::time_point t0;
  double cpu0 = 0;
  for (;;) {
    ws.read(buf);
    const bool was_started = c.started;
    const bool done = c.feed(static_cast<const char*>(buf.cdata().data()), buf.size());
    buf.consume(buf.size());
    if (!was_started && c.started) {
      ws.text(true);
      ws.write(asio::buffer(std::string("go\r")));
      t0 = Clock::now();
      cpu0 = thread_cpu_ms();
    }
    if (done) break;
  }
  const Run run{c.bytes, std::chrono::duration<double>(Clock::now() - t0).count(),
                thread_cpu_ms() - cpu0};
  close_sandbox(d, sb);
  return run;
}

// corvel's CPU time is counted; the bench draining the terminal is the emulator's share.
Run attach_run(const DaemonProcess& d, std::uint64_t total) {
  const Sandbox sb = create_flood(d, total);
  struct winsize size {};
  size.ws_col = 120;
  size.ws_row = 40;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    // Nothing of the bench's but the terminal goes to the client.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    setenv("HOME", d.home().c_str(), 1);
    execl(CORVEL_CLI_PATH, "corvel", "attach", sb.id.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The client ends with the run, also when the run fails.
  struct Reaper {
    pid_t pid;
    int master;
    ~Reaper() {
      kill(pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
      close(master);
    }
  } reaper{pid, master};
  std::vector<char> buf(1 << 16);
  Counter c;
  Clock::time_point t0;
  double cpu0 = 0;
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
      if (Clock::now() > deadline) throw std::runtime_error("attach: timed out");
      continue;
    }
    const ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) throw std::runtime_error("attach: the terminal closed early");
    const bool was_started = c.started;
    const bool done = c.feed(buf.data(), static_cast<std::size_t>(n));
    if (!was_started && c.started) {
      if (write(master, "go\r", 3) != 3) throw std::runtime_error("attach: cannot type");
      t0 = Clock::now();
      cpu0 = process_cpu_ms(pid);
    }
    if (done) break;
  }
  const Run run{c.bytes, std::chrono::duration<double>(Clock::now() - t0).count(),
                process_cpu_ms(pid) - cpu0};
  close_sandbox(d, sb);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 200'000'000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  DaemonProcess d;
  // Per peer: MB/s delivered (bytes between the markers over the time from "go" to the
  // end marker), CPU ms per MB, bytes missed.
  std::vector<double> ws, attach, ws_cpu, attach_cpu;
  std::uint64_t ws_lost = 0, attach_lost = 0;
  for (int r = 0; r < rounds; ++r) {
    // The order alternates so that a drift in the machine's load falls on both.
    Run w, a;
    if (r % 2 == 0) {
      w = ws_run(d, bytes);
      a = attach_run(d, bytes);
    } else {
      a = attach_run(d, bytes);
      w = ws_run(d, bytes);
    }
    auto mbps = [](const Run& run) { return static_cast<double>(run.bytes) / 1e6 / run.seconds; };
    auto per_mb = [](const Run& run) {
      return run.cpu_ms / (static_cast<double>(run.bytes) / 1e6);
    };
    ws.push_back(mbps(w));
    attach.push_back(mbps(a));
    ws_cpu.push_back(per_mb(w));
    attach_cpu.push_back(per_mb(a));
    ws_lost += bytes - w.bytes;
    attach_lost += bytes - a.bytes;
    std::printf(
        "round %d: websocket %.1f MB/s in %.2f s, %.2f CPU ms/MB, %llu bytes missed; "
        "corvel attach %.1f MB/s in %.2f s, %.2f CPU ms/MB, %llu bytes missed\n",
        r + 1, ws.back(), w.seconds, ws_cpu.back(),
        static_cast<unsigned long long>(bytes - w.bytes), attach.back(), a.seconds,
        attach_cpu.back(), static_cast<unsigned long long>(bytes - a.bytes));
    std::fflush(stdout);
  }
  std::printf(
      "medians: websocket client %.1f MB/s, %.2f CPU ms/MB; corvel attach %.1f MB/s, %.2f "
      "CPU ms/MB\n",
      median(ws), median(ws_cpu), median(attach), median(attach_cpu));
  std::printf("bytes missed in all rounds: websocket client %llu, corvel attach %llu\n",
              static_cast<unsigned long long>(ws_lost),
              static_cast<unsigned long long>(attach_lost));
  std::printf("ratio %.2fx (target >= 0.9x)\n", median(attach) / median(ws));
  return 0;
}
