// The terminal WebSocket under load, each figure beside a baseline measured in the same
// run (the machine is shared, so only ratios mean much):
//   throughput  three 200 MB workloads through the daemon, against a bare reader of the
//               pseudo-terminal (the ceiling) and the node-pty + ws relay most editor
//               terminals use; plus CPU milliseconds per MB the serving process spends
//   latency     keystroke echo round trips, idle and while another sandbox floods, against
//               the node relay and a bare pseudo-terminal
//   replay      connect -> whole retained scrollback (~10 MiB), against a plain Beast
//               WebSocket server sending the same frames
//
// Usage: bench_terminal_ws [--rounds N] [--bytes N] [--samples N] [--timeout SECONDS]
//                          [--only throughput,latency,replay] [--no-node] [--node-dir DIR]
//                          [--keys-per-connection N] [--no-linger] [--log FILTER]
//                          [--peers daemon,bare,node,busy] [--busy-us N]
//   busy (not run unless named): the bare reader kept busy N microseconds (default 20)
//   after every read, to show what a reader that never sleeps gets from this machine
// bench/terminal_ws.sh builds it, installs the relay's packages and runs it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "stats.hpp"
#include "support/daemon_process.hpp"

using corvel_bench::fmt_num;
using corvel_bench::fmt_ratio;
using corvel_bench::kNaN;
using corvel_bench::median;
using corvel_bench::percentile;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using corvel_test::DaemonProcess;

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// Once the expected count is in, this long without output ends a throughput run.
constexpr auto kQuietAfterCount = std::chrono::milliseconds(500);

// Printed by a gated workload once its terminal is set up; output counts from here.
const std::string kReady = "CORVEL-BENCH-READY";
// The last output of the replay sandbox, so the replay's end is recognisable.
const std::string kDone = "CORVEL-BENCH-DONE";

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------- options

struct Options {
  int rounds = 3;
  std::uint64_t bytes = 200'000'000;
  int samples = 200;
  int keys_per_connection = 0;  ///< 0: every keystroke over one connection
  int timeout_s = 240;
  bool node = true;
  bool linger = true;
  std::string node_dir = CORVEL_BENCH_NODE_DIR;
  std::string bare = CORVEL_BARE_PTY_READER;
  std::optional<std::string> log;
  std::set<std::string> parts{"throughput", "latency", "replay"};
  std::set<std::string> peers{"daemon", "bare", "node"};
  int busy_us = 20;
};

[[noreturn]] void usage(const char* argv0) {
  std::cerr << "usage: " << argv0
            << " [--rounds N] [--bytes N] [--samples N] [--timeout SECONDS]\n"
               "       [--only throughput,latency,replay] [--no-node] [--node-dir DIR]"
               " [--keys-per-connection N]\n       [--no-linger] [--log FILTER]"
               " [--peers daemon,bare,node,busy] [--busy-us N]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (a == "--rounds") {
      o.rounds = std::max(1, std::stoi(value()));
    } else if (a == "--bytes") {
      o.bytes = std::stoull(value());
    } else if (a == "--samples") {
      o.samples = std::max(1, std::stoi(value()));
    } else if (a == "--keys-per-connection") {
      o.keys_per_connection = std::max(0, std::stoi(value()));
    } else if (a == "--timeout") {
      o.timeout_s = std::max(1, std::stoi(value()));
    } else if (a == "--only") {
      o.parts.clear();
      std::stringstream ss(value());
      for (std::string part; std::getline(ss, part, ',');) o.parts.insert(part);
    } else if (a == "--no-linger") {
      o.linger = false;
    } else if (a == "--peers") {
      o.peers.clear();
      std::stringstream ss(value());
      for (std::string peer; std::getline(ss, peer, ',');) o.peers.insert(peer);
    } else if (a == "--busy-us") {
      o.busy_us = std::max(0, std::stoi(value()));
    } else if (a == "--no-node") {
      o.node = false;
    } else if (a == "--node-dir") {
      o.node_dir = value();
    } else if (a == "--log") {
      o.log = value();
    } else {
      usage(argv[0]);
    }
  }
  // Whole 80-byte lines, so no workload ends inside a character.
  if (o.bytes < 80 || o.bytes % 80 != 0) {
    std::cerr << "--bytes must be a positive multiple of 80\n";
    std::exit(2);
  }
  return o;
}

// ---------------------------------------------------------------- workloads

struct Workload {
  std::string name;
  std::string body;  ///< shell command printing exactly Options::bytes bytes
};

std::vector<Workload> workloads(std::uint64_t bytes) {
  const std::string n = std::to_string(bytes);
  std::string euros;
  for (int i = 0; i < 26; ++i) euros += "\xE2\x82\xAC";  // 26 x U+20AC = 78 bytes
  return {
      {"bulk", "head -c " + n + " /dev/zero | tr '\\0' x"},
      {"ascii-lines", "yes \"$(printf '%079d' 0)\" | head -c " + n},
      {"utf8-lines", "yes '" + euros + "x' | head -c " + n},
  };
}

// Echo and newline translation off, so exactly the workload's bytes arrive; the output
// starts only once the client has seen the marker (the terminal is set up by then) and
// typed "go".
std::string gated(const std::string& body) {
  return "stty -echo -onlcr; printf " + kReady + "; read go; " + body;
}

// The throughput runs keep the terminal open a moment after the output: node-pty drops
// the tail of a command's output when the command exits while its event loop is busy,
// and a short count would leave that peer without a figure. The clock stops at the
// byte count, so the pause costs nothing measured.
std::string lingering(const std::string& body, bool linger) {
  return linger ? body + "; sleep 1" : body;
}

// ---------------------------------------------------------------- small helpers

// utime + stime of a process, in milliseconds (clock-tick resolution).
double process_cpu_ms(pid_t pid) {
  if (pid <= 0) return kNaN;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return kNaN;
  // Fields after the command name start with the state (field 3); utime and stime are
  // fields 14 and 15.
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i == 11) utime = std::stoull(field);
    if (i == 12) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counts U+FFFD (EF BF BD) in a stream fed piece by piece.
class FffdScan {
 public:
  void feed(const char* p, std::size_t n) {
    static constexpr char kSeq[] = "\xEF\xBF\xBD";
    if (n == 0) return;
    // Sequences starting in the previous piece's last two bytes.
    std::string edge = tail_;
    edge.append(p, std::min<std::size_t>(n, 2));
    for (std::size_t i = 0; i < tail_.size() && i + 3 <= edge.size(); ++i) {
      if (edge.compare(i, 3, kSeq) == 0) ++count_;
    }
    const char* at = p;
    std::size_t left = n;
    while (const void* hit = ::memmem(at, left, kSeq, 3)) {
      ++count_;
      const auto* h = static_cast<const char*>(hit);
      left -= static_cast<std::size_t>(h + 3 - at);
      at = h + 3;
    }
    tail_.append(p + (n > 2 ? n - 2 : 0), std::min<std::size_t>(n, 2));
    if (tail_.size() > 2) tail_.erase(0, tail_.size() - 2);
  }
  void feed(std::string_view s) { feed(s.data(), s.size()); }
  std::uint64_t count() const { return count_; }

 private:
  std::string tail_;
  std::uint64_t count_ = 0;
};

std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Runs the context until done() holds, it runs out of work, or the timeout passes.
template <class Pred>
bool run_until(asio::io_context& ioc, Pred done, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  if (ioc.stopped()) ioc.restart();
  while (!done()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    if (ioc.run_one_for(left) == 0 && ioc.stopped()) return done();
  }
  return true;
}

// Processes this benchmark started, for the signal handler: an interrupted run must
// not leave a daemon (it sits in its own process group) or a relay behind.
std::atomic<pid_t> g_daemon_pid{0};
std::atomic<pid_t> g_relay_pid{0};

extern "C" void on_signal(int sig) {
  if (pid_t p = g_daemon_pid.load(); p > 0) ::kill(p, SIGKILL);
  if (pid_t p = g_relay_pid.load(); p > 0) ::kill(p, SIGTERM);
  ::_exit(128 + sig);
}

// ---------------------------------------------------------------- WebSocket client

class WsConn {
 public:
  explicit WsConn(const asio::any_io_executor& ex) : ws_(ex) {}

  asio::awaitable<beast::error_code> connect(std::uint16_t port, std::string target) {
    auto& sock = ws_.next_layer();
    auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            use_nothrow);
    if (ec) co_return ec;
    sock.set_option(tcp::no_delay(true));
    // The daemon coalesces output into frames of up to 16 MiB and more.
    ws_.read_message_max(std::size_t{1} << 31);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto [hec] = co_await ws_.async_handshake(host, target, use_nothrow);
    co_return hec;
  }

  /// Appends some payload to buf (frame boundaries ignored); nullopt once the
  /// connection has ended.
  asio::awaitable<std::optional<std::size_t>> read_some(beast::flat_buffer& buf) {
    auto [ec, n] = co_await ws_.async_read_some(buf, 1 << 20, use_nothrow);
    if (ec) co_return std::nullopt;
    co_return n;
  }

  /// Appends one whole message to buf; nullopt once the connection has ended.
  asio::awaitable<std::optional<std::size_t>> read_message(beast::flat_buffer& buf) {
    auto [ec, n] = co_await ws_.async_read(buf, use_nothrow);
    if (ec) co_return std::nullopt;
    co_return n;
  }

  /// Ends the pending operation (the connection is unusable afterwards).
  void cancel() {
    beast::error_code ec;
    ws_.next_layer().cancel(ec);
  }

  asio::awaitable<bool> send_text(std::string text) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_nothrow);
    co_return !ec;
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

std::string_view buffer_view(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.cdata().data()), buf.size()};
}

// Reads until the ready marker; what follows it in the last read goes to rest.
asio::awaitable<std::string> await_ready(WsConn& c, beast::flat_buffer& buf, std::string& rest) {
  std::string head;
  for (;;) {
    auto n = co_await c.read_some(buf);
    if (!n) co_return "connection ended before the ready marker; got: " + head.substr(0, 200);
    head += buffer_view(buf);
    buf.consume(buf.size());
    if (auto at = head.find(kReady); at != std::string::npos) {
      rest = head.substr(at + kReady.size());
      co_return "";
    }
    if (head.size() > 65536) co_return "no ready marker in the first 64 KiB";
  }
}

// ---------------------------------------------------------------- throughput

struct StreamResult {
  bool started = false;  ///< the ready marker came and "go" was typed
  bool counted = false;  ///< the expected byte count was reached
  bool ended = false;    ///< the client coroutine finished
  std::string error;
  std::uint64_t bytes = 0;  ///< after the ready marker, until the connection ended
  std::uint64_t fffd = 0;
  double seconds = kNaN;  ///< "go" -> expected bytes in
  double cpu_ms = kNaN;   ///< serving process's CPU time over the same span
};

asio::awaitable<void> stream_client(std::uint16_t port, std::string target, std::uint64_t expected,
                                    pid_t server, StreamResult& r) {
  WsConn c(co_await asio::this_coro::executor);
  if (auto ec = co_await c.connect(port, target)) {
    r.error = "connect: " + ec.message();
    r.ended = true;
    co_return;
  }
  beast::flat_buffer buf;
  std::string rest;
  if (auto err = co_await await_ready(c, buf, rest); !err.empty()) {
    r.error = err;
    r.ended = true;
    co_return;
  }
  FffdScan scan;
  const double cpu0 = process_cpu_ms(server);
  const auto t0 = Clock::now();
  auto stop_clock = [&] {
    r.seconds = seconds_between(t0, Clock::now());
    r.cpu_ms = process_cpu_ms(server) - cpu0;
  };
  co_await c.send_text("go\r");
  r.started = true;
  r.bytes = rest.size();
  scan.feed(rest);
  if (r.bytes >= expected) {
    stop_clock();
    r.counted = true;
  }
  // Past the count, on until the connection ends or goes quiet (a sandbox's connection
  // stays open after its command exits), so a surplus shows up too.
  asio::steady_timer quiet(co_await asio::this_coro::executor);
  for (;;) {
    if (r.counted) {
      quiet.expires_after(kQuietAfterCount);
      quiet.async_wait([&c](beast::error_code ec) {
        if (!ec) c.cancel();
      });
    }
    auto n = co_await c.read_some(buf);
    quiet.cancel();
    if (!n) break;
    scan.feed(buffer_view(buf));
    r.bytes += *n;
    buf.consume(buf.size());
    if (!r.counted && r.bytes >= expected) {
      stop_clock();
      r.counted = true;
    }
  }
  if (!r.counted) stop_clock();
  r.fffd = scan.count();
  r.ended = true;
}

StreamResult run_stream(std::uint16_t port, const std::string& target, std::uint64_t expected,
                        pid_t server, std::chrono::seconds timeout) {
  StreamResult r;
  asio::io_context ioc;
  asio::co_spawn(ioc, stream_client(port, target, expected, server, r), asio::detached);
  run_until(
      ioc, [&] { return r.counted || r.ended; }, timeout);
  if (!r.ended)
    run_until(
        ioc, [&] { return r.ended; }, std::chrono::seconds(10));
  if (!r.ended && r.error.empty()) {
    if (r.counted) {
      r.error = "output went on for 10 s past the count";
    } else if (r.started) {
      r.error = fmt::format("timed out after {} bytes", r.bytes);
    } else {
      r.error = "timed out before the ready marker";
    }
  }
  if (r.error.empty() && r.bytes != expected) {
    r.error = fmt::format("{} bytes arrived, {} expected", r.bytes, expected);
  }
  if (r.error.empty() && r.fffd) r.error = fmt::format("{} U+FFFD in the output", r.fffd);
  return r;
}

// ---------------------------------------------------------------- the daemon

struct Sandbox {
  std::string id;
  std::uint32_t pid = 0;
  std::string ws_path() const { return "/box/" + id + "/pty/ws/" + std::to_string(pid); }
};

Sandbox create_sandbox(const DaemonProcess& d, const std::string& script) {
  json::object body;
  body["mode"] = "cli";
  body["command"] = "/bin/sh";
  body["args"] = json::array{"-c", script};
  body["cols"] = 80;
  body["rows"] = 24;
  auto res = d.post_json("/box/create", json::serialize(body));
  if (res.status != 200) {
    throw std::runtime_error(fmt::format("POST /box/create: {} {}", res.status, res.body));
  }
  const auto o = res.json().as_object();
  return {std::string(o.at("sandbox_id").as_string()), o.at("pty_pid").to_number<std::uint32_t>()};
}

void close_sandbox(const DaemonProcess& d, const Sandbox& sb) {
  try {
    auto res = d.request("POST", "/box/" + sb.id + "/close");
    if (res.status != 200) {
      std::cerr << "warning: close of " << sb.id << ": " << res.status << " " << res.body << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "warning: close of " << sb.id << ": " << e.what() << "\n";
  }
}

// ---------------------------------------------------------------- child processes

struct Child {
  pid_t pid = -1;
  int out = -1;  ///< read end of its standard output
};

Child spawn(const std::vector<std::string>& args, const std::string& dir = "") {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Waits up to timeout for the child, then kills it.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return status;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

StreamResult run_bare(const Options& o, const std::string& script, int busy_us = 0) {
  StreamResult r;
  Child c = spawn(
      {o.bare, "-r", kReady, "-n", std::to_string(o.bytes), "-w", std::to_string(busy_us), script});
  const std::string out = read_all(c.out);
  ::close(c.out);
  const int status = reap(c.pid, std::chrono::seconds(5));
  unsigned long long bytes = 0;
  unsigned long long fffd = 0;
  double seconds = 0;
  double cpu = 0;
  if (std::sscanf(out.c_str(), "bytes=%llu seconds=%lf cpu_ms=%lf fffd=%llu", &bytes, &seconds,
                  &cpu, &fffd) != 4) {
    r.error = fmt::format("bare reader: unexpected output '{}' (status {})", out, status);
    return r;
  }
  r.bytes = bytes;
  r.seconds = seconds;
  r.cpu_ms = cpu;
  r.fffd = fffd;
  r.counted = r.ended = true;
  if (r.bytes != o.bytes) r.error = fmt::format("{} bytes arrived, {} expected", r.bytes, o.bytes);
  if (r.error.empty() && r.fffd) r.error = fmt::format("{} U+FFFD in the output", r.fffd);
  return r;
}

// The node-pty + ws relay (bench/node/relay.js), one process for the whole run.
class NodeRelay {
 public:
  static std::unique_ptr<NodeRelay> start(const std::string& dir, std::string& why) {
    namespace fs = std::filesystem;
    if (!fs::exists(fs::path(dir) / "node_modules" / "node-pty") ||
        !fs::exists(fs::path(dir) / "node_modules" / "ws")) {
      why = "its packages are not installed (run `npm ci` in " + dir +
            "; bench/terminal_ws.sh does that)";
      return nullptr;
    }
    Child c = spawn({"node", "relay.js", "0"}, dir);
    auto relay = std::unique_ptr<NodeRelay>(new NodeRelay(c.pid));
    // First line: "listening <port>".
    std::string line;
    pollfd p{c.out, POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c.out);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "listening %u", &port) != 1 || port == 0) {
      why = "the relay did not start (output: '" + line + "')";
      return nullptr;
    }
    relay->port_ = static_cast<std::uint16_t>(port);
    return relay;
  }
  ~NodeRelay() {
    ::kill(pid_, SIGTERM);
    reap(pid_, std::chrono::seconds(5));
    g_relay_pid = 0;
  }
  NodeRelay(const NodeRelay&) = delete;
  NodeRelay& operator=(const NodeRelay&) = delete;
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string target(const std::string& script) const { return "/?cmd=" + url_encode(script); }

 private:
  explicit NodeRelay(pid_t pid) : pid_(pid) { g_relay_pid = pid; }
  pid_t pid_;
  std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------- echo latency

struct LatencyResult {
  std::vector<double> ms;
  std::string error;
  bool ended = false;
};

constexpr int kWarmup = 5;

// Opens the echo connection. The daemon first replays the scrollback, which holds
// every echo so far: one byte per key typed.
asio::awaitable<std::string> open_echo(WsConn& c, std::uint16_t port, const std::string& target,
                                       std::uint64_t typed, beast::flat_buffer& buf) {
  if (auto ec = co_await c.connect(port, target)) co_return "connect: " + ec.message();
  for (std::uint64_t replayed = 0; replayed < typed;) {
    auto n = co_await c.read_some(buf);
    if (!n) co_return "connection ended during the replay";
    replayed += *n;
    buf.consume(buf.size());
  }
  co_return "";
}

// Types one character at a time and waits for its echo; pauses a random 0-20 ms between
// keystrokes so the samples do not lock onto the daemon's flush tick. With
// keys_per_connection > 0 it reconnects after that many keystrokes.
asio::awaitable<void> echo_client(std::uint16_t port, std::string target, int samples,
                                  int keys_per_connection, LatencyResult& r) {
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buf;
  std::optional<WsConn> c;
  std::uint64_t typed = 0;
  int on_connection = 0;
  asio::steady_timer pause(ex);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_us(0, 20000);
  for (int i = -kWarmup; i < samples; ++i) {
    if (!c || (keys_per_connection > 0 && on_connection == keys_per_connection)) {
      c.reset();
      c.emplace(ex);
      on_connection = 0;
      if (auto err = co_await open_echo(*c, port, target, typed, buf); !err.empty()) {
        r.error = err;
        break;
      }
    }
    const char ch = static_cast<char>('a' + (i + kWarmup) % 26);
    const auto t0 = Clock::now();
    co_await c->send_text(std::string(1, ch));
    ++typed;
    ++on_connection;
    bool seen = false;
    while (!seen) {
      auto n = co_await c->read_some(buf);
      if (!n) break;
      seen = buffer_view(buf).find(ch) != std::string_view::npos;
      buf.consume(buf.size());
    }
    if (!seen) {
      r.error = fmt::format("connection ended at keystroke {} on this connection", on_connection);
      break;
    }
    if (i >= 0) r.ms.push_back(seconds_between(t0, Clock::now()) * 1e3);
    pause.expires_after(std::chrono::microseconds(gap_us(rng)));
    co_await pause.async_wait(use_nothrow);
  }
  r.ended = true;
}

LatencyResult run_echo(std::uint16_t port, const std::string& target, int samples,
                       int keys_per_connection = 0) {
  LatencyResult r;
  asio::io_context ioc;
  asio::co_spawn(ioc, echo_client(port, target, samples, keys_per_connection, r), asio::detached);
  if (!run_until(
          ioc, [&] { return r.ended; }, std::chrono::seconds(120)) &&
      r.error.empty()) {
    r.error = "timed out";
  }
  return r;
}

// The same keystrokes straight into a pseudo-terminal running cat.
LatencyResult run_bare_echo(int samples) {
  LatencyResult r;
  winsize size{24, 80, 0, 0};
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    r.error = "forkpty failed";
    return r;
  }
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "exec cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_us(0, 20000);
  char buf[4096];
  for (int i = -kWarmup; i < samples && r.error.empty(); ++i) {
    const char ch = static_cast<char>('a' + (i + kWarmup) % 26);
    const auto t0 = Clock::now();
    if (::write(master, &ch, 1) != 1) {
      r.error = "write failed";
      break;
    }
    for (bool seen = false; !seen;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) {
        r.error = "no echo within 5 s";
        break;
      }
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) {
        r.error = "terminal closed";
        break;
      }
      seen = std::memchr(buf, ch, static_cast<std::size_t>(n)) != nullptr;
    }
    if (i >= 0 && r.error.empty()) r.ms.push_back(seconds_between(t0, Clock::now()) * 1e3);
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
  }
  ::close(master);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  r.ended = true;
  return r;
}

// A client draining a flooding sandbox on its own thread.
class Flood {
 public:
  Flood(std::uint16_t port, std::string target) {
    thread_ = std::thread([this, port, target] {
      asio::co_spawn(ioc_, drain(port, target), asio::detached);
      run_until(
          ioc_, [this] { return ended_.load(); }, std::chrono::minutes(10));
      ended_ = true;
    });
  }
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  /// Waits until the flood has delivered at least this much.
  bool wait_for(std::uint64_t bytes, std::chrono::seconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (bytes_.load() < bytes && !ended_.load() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return bytes_.load() >= bytes;
  }
  void mark() {
    mark_bytes_ = bytes_.load();
    mark_time_ = Clock::now();
  }
  /// MB/s delivered since mark().
  double rate_since_mark() const {
    return static_cast<double>(bytes_.load() - mark_bytes_) / 1e6 /
           seconds_between(mark_time_, Clock::now());
  }
  /// Ends the client once the connection closes (or after a grace period).
  void stop() {
    if (!thread_.joinable()) return;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!ended_.load() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ioc_.stop();
    thread_.join();
  }

 private:
  asio::awaitable<void> drain(std::uint16_t port, std::string target) {
    WsConn c(co_await asio::this_coro::executor);
    if (!co_await c.connect(port, target)) {
      beast::flat_buffer buf;
      std::string rest;
      if ((co_await await_ready(c, buf, rest)).empty()) {
        co_await c.send_text("go\r");
        bytes_ += rest.size();
        while (auto n = co_await c.read_some(buf)) {
          bytes_ += *n;
          buf.consume(buf.size());
        }
      }
    }
    ended_ = true;
  }

  asio::io_context ioc_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> ended_{false};
  std::uint64_t mark_bytes_ = 0;
  Clock::time_point mark_time_ = Clock::now();
  std::thread thread_;
};

// ---------------------------------------------------------------- replay

struct ReplayResult {
  std::string error;
  bool ended = false;
  double to_first_ms = kNaN;      ///< connect -> first frame in
  double to_threshold_ms = kNaN;  ///< connect -> kReplayThreshold bytes in
  double to_all_ms = kNaN;        ///< connect -> last replayed byte in
  std::uint64_t bytes = 0;
  std::vector<std::size_t> frames;
};

// After trimming the store keeps between 7/8 of its 10 MiB cap and all of it, so this
// much is always there.
constexpr std::uint64_t kReplayThreshold = 9'000'000;

// Connects and reads whole messages until the end marker (or `total` bytes) is in.
asio::awaitable<void> replay_client(std::uint16_t port, std::string target, std::uint64_t total,
                                    ReplayResult& r) {
  WsConn c(co_await asio::this_coro::executor);
  const auto t0 = Clock::now();
  if (auto ec = co_await c.connect(port, target)) {
    r.error = "connect: " + ec.message();
    r.ended = true;
    co_return;
  }
  beast::flat_buffer buf;
  std::string tail;
  for (;;) {
    auto n = co_await c.read_message(buf);
    if (!n) {
      r.error = fmt::format("connection ended after {} bytes", r.bytes);
      break;
    }
    r.frames.push_back(*n);
    r.bytes += *n;
    tail += buffer_view(buf).substr(buf.size() > 64 ? buf.size() - 64 : 0);
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    buf.consume(buf.size());
    const double ms = seconds_between(t0, Clock::now()) * 1e3;
    if (std::isnan(r.to_first_ms)) r.to_first_ms = ms;
    if (std::isnan(r.to_threshold_ms) && r.bytes >= kReplayThreshold) r.to_threshold_ms = ms;
    if (total ? r.bytes >= total : tail.ends_with(kDone)) {
      r.to_all_ms = ms;
      break;
    }
  }
  r.ended = true;
}

ReplayResult run_replay(std::uint16_t port, const std::string& target, std::uint64_t total) {
  ReplayResult r;
  asio::io_context ioc;
  asio::co_spawn(ioc, replay_client(port, target, total, r), asio::detached);
  if (!run_until(
          ioc, [&] { return r.ended; }, std::chrono::seconds(60)) &&
      r.error.empty()) {
    r.error = fmt::format("timed out after {} bytes", r.bytes);
  }
  return r;
}

// A plain Beast WebSocket server that sends one client the given frames back to back:
// the cost of moving the same bytes in the same frames over loopback. Each frame is its
// own stretch of memory, as the daemon's are (one buffer sent again and again would stay
// in the processor's cache and move faster than any real scrollback); the buffer is
// written before the clock starts.
class FrameServer {
 public:
  explicit FrameServer(std::vector<std::size_t> frames)
      : frames_(std::move(frames)), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    std::size_t total = 0;
    for (auto f : frames_) total += f;
    payload_.assign(total, 'y');
    thread_ = std::thread([this] { serve(); });
  }
  ~FrameServer() {
    // Wakes an accept that never got its client.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    socket.set_option(tcp::no_delay(true), ec);
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    ws.binary(true);
    // As the daemon does: each message in one frame.
    ws.auto_fragment(false);
    std::size_t at = 0;
    for (auto f : frames_) {
      ws.write(asio::buffer(payload_.data() + at, f), ec);
      if (ec) return;
      at += f;
    }
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

  std::vector<std::size_t> frames_;
  std::string payload_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// ---------------------------------------------------------------- the parts

struct PeerRuns {
  std::vector<double> mbps;
  std::vector<double> cpu_per_mb;
  int failures = 0;
  std::string first_error;
  void add(const StreamResult& r, std::uint64_t bytes) {
    if (!r.error.empty()) {
      ++failures;
      if (first_error.empty()) first_error = r.error;
    }
    if (r.counted && r.seconds > 0) {
      mbps.push_back(static_cast<double>(bytes) / 1e6 / r.seconds);
      cpu_per_mb.push_back(r.cpu_ms / (static_cast<double>(bytes) / 1e6));
    }
  }
  std::string verdict(int runs) const {
    if (runs == 0) return "skipped";
    if (failures == 0) return "exact";
    return fmt::format("{}/{} FAILED: {}", failures, runs, first_error);
  }
};

// What the daemon logged during a failed run (raise the level with --log to see more).
void print_log_tail(const std::string& log, std::size_t lines) {
  std::vector<std::string_view> all;
  std::string_view rest(log);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    all.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  if (all.empty()) return;
  std::cout << fmt::format("    daemon log during this run ({} lines, last {}):\n", all.size(),
                           std::min(lines, all.size()));
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
    std::cout << "    | " << all[i] << "\n";
  }
}

void print_run(const std::string& peer, const std::string& workload, int round,
               const StreamResult& r) {
  std::cout << fmt::format("  {:<12} {:<7} round {}: ", workload, peer, round);
  if (r.counted && r.seconds > 0) {
    std::cout << fmt::format("{:8.1f} MB/s  {:6.2f} s  cpu {:7.1f} ms", r.bytes / 1e6 / r.seconds,
                             r.seconds, r.cpu_ms);
  }
  std::cout << (r.error.empty() ? "  ok" : "  ERROR: " + r.error) << std::endl;
}

void throughput(const Options& o, const DaemonProcess& d, NodeRelay* relay) {
  std::cout << fmt::format("\n== throughput: {} bytes per run, {} interleaved round(s)\n", o.bytes,
                           o.rounds);
  struct Row {
    std::string name;
    PeerRuns daemon, bare, node, busy;
    int daemon_runs = 0, bare_runs = 0, node_runs = 0, busy_runs = 0;
  };
  std::vector<Row> rows;
  const auto timeout = std::chrono::seconds(o.timeout_s);
  for (const auto& w : workloads(o.bytes)) {
    Row row;
    row.name = w.name;
    const std::string script = gated(lingering(w.body, o.linger));
    for (int round = 1; round <= o.rounds; ++round) {
      // Rotate the order so no peer always runs first (warm caches, a quiet machine).
      std::vector<std::string> order = {"daemon", "bare", "node", "busy"};
      std::rotate(order.begin(), order.begin() + (round - 1) % 4, order.end());
      for (const auto& peer : order) {
        if (!o.peers.count(peer)) continue;
        if (peer == "daemon") {
          const Sandbox sb = create_sandbox(d, script);
          const std::size_t log_mark = d.output().size();
          auto r = run_stream(d.port(), sb.ws_path(), o.bytes, d.pid(), timeout);
          close_sandbox(d, sb);
          print_run(peer, w.name, round, r);
          if (!r.error.empty()) print_log_tail(d.output().substr(log_mark), 20);
          row.daemon.add(r, o.bytes);
          ++row.daemon_runs;
        } else if (peer == "bare") {
          auto r = run_bare(o, script);
          print_run(peer, w.name, round, r);
          row.bare.add(r, o.bytes);
          ++row.bare_runs;
        } else if (peer == "busy") {
          auto r = run_bare(o, script, o.busy_us);
          print_run(peer, w.name, round, r);
          row.busy.add(r, o.bytes);
          ++row.busy_runs;
        } else if (relay) {
          auto r = run_stream(relay->port(), relay->target(script), o.bytes, relay->pid(), timeout);
          print_run(peer, w.name, round, r);
          row.node.add(r, o.bytes);
          ++row.node_runs;
        }
      }
    }
    rows.push_back(std::move(row));
  }

  std::cout << "\nthroughput, MB/s (1 MB = 10^6 bytes), median of " << o.rounds << "\n";
  std::cout << fmt::format("| {:<12} | {:>9} | {:>9} | {:>9} | {:>11} | {:>11} |\n", "workload",
                           "daemon", "bare pty", "node-pty", "daemon/bare", "daemon/node");
  std::cout << "|--------------|-----------|-----------|-----------|-------------|-------------|\n";
  for (const auto& row : rows) {
    const double dm = median(row.daemon.mbps);
    const double bm = median(row.bare.mbps);
    const double nm = median(row.node.mbps);
    std::cout << fmt::format("| {:<12} | {:>9} | {:>9} | {:>9} | {:>11} | {:>11} |\n", row.name,
                             fmt_num(dm), fmt_num(bm), fmt_num(nm), fmt_ratio(dm, bm, 2),
                             fmt_ratio(dm, nm, 2));
  }
  std::cout << "\nCPU ms per MB delivered (serving process only: daemon, relay, bare reader)\n";
  std::cout << fmt::format("| {:<12} | {:>9} | {:>9} | {:>9} | {:>11} | {:>11} |\n", "workload",
                           "daemon", "bare pty", "node-pty", "daemon/bare", "daemon/node");
  std::cout << "|--------------|-----------|-----------|-----------|-------------|-------------|\n";
  for (const auto& row : rows) {
    const double dc = median(row.daemon.cpu_per_mb);
    const double bc = median(row.bare.cpu_per_mb);
    const double nc = median(row.node.cpu_per_mb);
    std::cout << fmt::format("| {:<12} | {:>9} | {:>9} | {:>9} | {:>11} | {:>11} |\n", row.name,
                             fmt_num(dc, 2), fmt_num(bc, 2), fmt_num(nc, 2), fmt_ratio(dc, bc, 2),
                             fmt_ratio(dc, nc, 2));
  }
  if (o.peers.count("busy")) {
    std::cout << fmt::format(
        "\nthe bare reader kept busy {} us after every read, against node-pty\n", o.busy_us);
    std::cout << fmt::format("| {:<12} | {:>9} | {:>11} | {:>11} | {:>11} |\n", "workload", "MB/s",
                             "busy/node", "CPU ms/MB", "busy/node");
    std::cout << "|--------------|-----------|-------------|-------------|-------------|\n";
    for (const auto& row : rows) {
      const double m = median(row.busy.mbps);
      const double c = median(row.busy.cpu_per_mb);
      std::cout << fmt::format("| {:<12} | {:>9} | {:>11} | {:>11} | {:>11} |\n", row.name,
                               fmt_num(m), fmt_ratio(m, median(row.node.mbps), 2), fmt_num(c, 2),
                               fmt_ratio(c, median(row.node.cpu_per_mb), 2));
    }
  }
  std::cout << "\nverification (exact byte count, no U+FFFD)\n";
  for (const auto& row : rows) {
    std::cout << fmt::format("  {:<12} daemon: {}; bare: {}; node: {}", row.name,
                             row.daemon.verdict(row.daemon_runs), row.bare.verdict(row.bare_runs),
                             row.node.verdict(row.node_runs));
    if (row.busy_runs) std::cout << "; busy: " << row.busy.verdict(row.busy_runs);
    std::cout << "\n";
  }
}

void latency(const Options& o, const DaemonProcess& d, NodeRelay* relay) {
  std::cout << fmt::format("\n== keystroke echo latency: {} samples each\n", o.samples);
  struct Line {
    std::string name;
    LatencyResult r;
    std::string note;
  };
  std::vector<Line> lines;
  auto daemon_echo = [&] {
    const Sandbox sb = create_sandbox(d, "exec cat");
    auto r = run_echo(d.port(), sb.ws_path(), o.samples, o.keys_per_connection);
    close_sandbox(d, sb);
    return r;
  };

  // A failing daemon leaves an error line; the baselines still run.
  auto daemon_line = [&](const std::string& name, auto&& measure) {
    Line line{name, {}, ""};
    try {
      measure(line);
    } catch (const std::exception& e) {
      line.r.error = e.what();
    }
    lines.push_back(std::move(line));
  };
  daemon_line("daemon, idle", [&](Line& l) { l.r = daemon_echo(); });
  daemon_line("daemon, flood", [&](Line& l) {
    // Another sandbox floods while this one echoes; a client drains the flood.
    const Sandbox flood_sb = create_sandbox(d, gated("tr '\\0' x < /dev/zero"));
    Flood flood(d.port(), flood_sb.ws_path());
    const bool going = flood.wait_for(10'000'000, std::chrono::seconds(30));
    flood.mark();
    try {
      l.r = daemon_echo();
    } catch (const std::exception& e) {
      l.r.error = e.what();
    }
    l.note = going ? fmt::format("flood ran at {:.1f} MB/s meanwhile", flood.rate_since_mark())
                   : "the flood did not get going";
    close_sandbox(d, flood_sb);
    flood.stop();
  });
  if (relay) {
    lines.push_back(
        {"node-pty, idle", run_echo(relay->port(), relay->target("exec cat"), o.samples), ""});
  }
  lines.push_back({"bare pty, idle", run_bare_echo(o.samples), ""});
  {
    // The machine's own share of the flood's cost: a bare reader floods meanwhile.
    Child c = spawn({o.bare, "tr '\\0' x < /dev/zero"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = run_bare_echo(o.samples);
    ::kill(c.pid, SIGTERM);
    ::close(c.out);
    reap(c.pid, std::chrono::seconds(5));
    lines.push_back({"bare pty, flood", std::move(r), "a bare reader floods meanwhile"});
  }

  const double base = percentile(lines[0].r.ms, 0.5);
  std::cout << fmt::format("| {:<16} | {:>7} | {:>7} | {:>7} | {:>7} | {:>17} | {}\n", "client",
                           "samples", "p50 ms", "p99 ms", "max ms", "p50 / daemon idle", "note");
  std::cout << "|------------------|---------|---------|---------|---------|-------------------|---"
               "---|\n";
  for (const auto& l : lines) {
    const double p50 = percentile(l.r.ms, 0.5);
    std::string note = l.note;
    if (!l.r.error.empty()) note = "ERROR: " + l.r.error + (note.empty() ? "" : "; " + note);
    std::cout << fmt::format("| {:<16} | {:>7} | {:>7} | {:>7} | {:>7} | {:>17} | {}\n", l.name,
                             l.r.ms.size(), fmt_num(p50, 2), fmt_num(percentile(l.r.ms, 0.99), 2),
                             fmt_num(percentile(l.r.ms, 1.0), 2), fmt_ratio(p50, base, 2), note);
  }
}

void replay(const Options& o, const DaemonProcess& d) {
  std::cout << fmt::format("\n== scrollback replay: {} round(s)\n", o.rounds);
  const Sandbox sb =
      create_sandbox(d, "stty -echo -onlcr; head -c 12000000 /dev/zero | tr '\\0' y; printf " +
                            kDone + "; exec cat");
  {
    // Everything is in the store once a live client has seen the end marker.
    ReplayResult warm = run_replay(d.port(), sb.ws_path(), 0);
    if (!warm.error.empty()) {
      std::cout << "  ERROR: the sandbox's output did not complete: " << warm.error << "\n";
      close_sandbox(d, sb);
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // first frame, kReplayThreshold bytes, everything: daemon and plain server
  std::vector<double> dm[3], bm[3];
  std::uint64_t replayed = 0;
  std::size_t frames = 0;
  std::string error;
  for (int round = 1; round <= o.rounds; ++round) {
    ReplayResult r = run_replay(d.port(), sb.ws_path(), 0);
    if (!r.error.empty()) {
      error = r.error;
      std::cout << "  daemon round " << round << ": ERROR " << r.error << "\n";
      continue;
    }
    dm[0].push_back(r.to_first_ms);
    dm[1].push_back(r.to_threshold_ms);
    dm[2].push_back(r.to_all_ms);
    replayed = r.bytes;
    frames = r.frames.size();
    FrameServer server(r.frames);
    ReplayResult b = run_replay(server.port(), "/", r.bytes);
    if (b.error.empty()) {
      bm[0].push_back(b.to_first_ms);
      bm[1].push_back(b.to_threshold_ms);
      bm[2].push_back(b.to_all_ms);
    }
    std::cout << fmt::format(
        "  round {}: daemon {} bytes in {} frames: first frame {} ms, {} bytes {} ms, all {} ms; "
        "plain Beast server, same frames: all {} ms{}\n",
        round, r.bytes, r.frames.size(), fmt_num(r.to_first_ms), kReplayThreshold,
        fmt_num(r.to_threshold_ms), fmt_num(r.to_all_ms), fmt_num(b.to_all_ms),
        b.error.empty() ? "" : " (ERROR " + b.error + ")");
  }
  close_sandbox(d, sb);
  std::cout << fmt::format("\nreplay of {} retained bytes ({} frames), median of {}\n", replayed,
                           frames, dm[2].size());
  std::cout << "| connect -> ...            | daemon ms | plain Beast ms | daemon/plain |\n";
  std::cout << "|---------------------------|-----------|----------------|--------------|\n";
  const std::string labels[3] = {"first frame", fmt::format(">= {} bytes", kReplayThreshold),
                                 "all replayed bytes"};
  for (int i = 0; i < 3; ++i) {
    const double dv = median(dm[i]);
    const double bv = median(bm[i]);
    std::cout << fmt::format("| {:<25} | {:>9} | {:>14} | {:>12} |\n", labels[i], fmt_num(dv),
                             fmt_num(bv), fmt_ratio(dv, bv, 2));
  }
  if (!error.empty()) std::cout << "  ERROR in some rounds: " << error << "\n";
}

// The daemon under test; a crash is reported and a fresh daemon takes over, so one
// failing part does not take the others down with it.
class DaemonSlot {
 public:
  explicit DaemonSlot(std::optional<std::string> log) { opts_.env["CORVEL_LOG"] = std::move(log); }
  ~DaemonSlot() { stop(); }
  DaemonSlot(const DaemonSlot&) = delete;
  DaemonSlot& operator=(const DaemonSlot&) = delete;

  /// A running daemon, started anew if the last one has died; nullptr if none starts.
  const DaemonProcess* get() {
    report_exit();
    if (!daemon_) {
      try {
        daemon_.emplace(opts_);
      } catch (const std::exception& e) {
        std::cerr << "the daemon did not start: " << e.what() << "\n";
        return nullptr;
      }
      g_daemon_pid = daemon_->pid();
      std::cout << fmt::format("daemon pid {} on port {}\n", daemon_->pid(), daemon_->port());
    }
    return &*daemon_;
  }

  /// Reports a daemon that exited on its own, with its last words; true if one did.
  bool report_exit() {
    if (!daemon_) return false;
    auto exited = daemon_->wait_exit(std::chrono::milliseconds(0));
    if (!exited) return false;
    auto last = [](const std::string& text) {
      return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    };
    std::cout << fmt::format("\n!! the daemon (pid {}) exited on its own, status {}{}\n",
                             daemon_->pid(), *exited, *exited == -SIGSEGV ? " (SIGSEGV)" : "")
              << "its last output:\n"
              << last(daemon_->output()) << "\nstandard error:\n"
              << last(daemon_->error_output()) << std::endl;
    daemon_.reset();
    g_daemon_pid = 0;
    ++crashes_;
    return true;
  }
  int crashes() const { return crashes_; }

  void stop() {
    if (!daemon_) return;
    if (!daemon_->wait_exit(std::chrono::milliseconds(0))) {
      try {
        (void)daemon_->request("POST", "/shutdown");
      } catch (const std::exception&) {
        // killed below instead
      }
      if (!daemon_->wait_exit(std::chrono::seconds(5))) daemon_->send_signal(SIGKILL);
    }
    daemon_.reset();
    g_daemon_pid = 0;
  }

 private:
  DaemonProcess::Options opts_;
  std::optional<DaemonProcess> daemon_;
  int crashes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::cout << fmt::format(
      "terminal WebSocket benchmark: {} cores, load average {:.2f} {:.2f} {:.2f}\n",
      std::thread::hardware_concurrency(), load[0], load[1], load[2]);

  // Logging as deployed (errors only) unless asked otherwise.
  DaemonSlot daemon(o.log);
  if (!daemon.get()) return 1;

  std::unique_ptr<NodeRelay> relay;
  if (o.node && o.peers.count("node")) {
    std::string why;
    relay = NodeRelay::start(o.node_dir, why);
    if (relay) {
      std::cout << fmt::format("node-pty relay pid {} on port {}\n", relay->pid(), relay->port());
    } else {
      std::cout << "node-pty relay skipped: " << why << "\n";
    }
  } else {
    std::cout << "node-pty relay skipped (--no-node)\n";
  }

  int status = 0;
  auto part = [&](const char* name, auto&& body) {
    if (!o.parts.count(name)) return;
    const DaemonProcess* d = daemon.get();
    if (!d) {
      status = 1;
      return;
    }
    try {
      body(*d);
    } catch (const std::exception& e) {
      std::cout << name << " failed: " << e.what() << std::endl;
      status = 1;
    }
    if (daemon.report_exit()) status = 1;
  };
  part("throughput", [&](const DaemonProcess& d) { throughput(o, d, relay.get()); });
  part("latency", [&](const DaemonProcess& d) { latency(o, d, relay.get()); });
  part("replay", [&](const DaemonProcess& d) { replay(o, d); });
  if (daemon.crashes()) {
    std::cout << fmt::format("\n!! the daemon crashed {} time(s) during this run (see above)\n",
                             daemon.crashes());
  }

  relay.reset();
  daemon.stop();
  return status;
}
