// Reading a UI tree, end to end: GET /box/{id}/ui/inspect (the whole tree of the window)
// and POST /box/{id}/ui/find (role AXButton in the whole application) against a Python
// client walking the same window with pyatspi (bench/ui_pyatspi.py, Debian's
// python3-pyatspi), on the same private desktop with its accessibility bus. Two
// windows: the GTK fixture (tests/fixtures/ui_window.py, a handful of controls) and the
// same with a list of many labels. pyatspi is reported twice: its first round (a fresh
// client, as a one-shot script pays) and the median of the later rounds (its cache
// filled); the ratios are pyatspi time / daemon time.
//
// Usage: bench_ui [rounds] [rows]   (defaults 9 and 1500)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "stats.hpp"
#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/ui_window.hpp"

using namespace corvel_test;
using Clock = std::chrono::steady_clock;

using corvel_bench::median;

namespace {

// Runs the pyatspi client on the desktop; its standard output.
std::string run_pyatspi(const PrivateDesktop& desktop, pid_t pid, const std::string& title,
                        int rounds) {
  auto result = run_command({"/usr/bin/python3", source_path("bench/ui_pyatspi.py").string(),
                             std::to_string(pid), title, std::to_string(rounds)},
                            desktop.process_env());
  if (result.exit_status != 0) {
    throw std::runtime_error("ui_pyatspi.py failed (is python3-pyatspi installed?): " + result.out);
  }
  return result.out;
}

struct Peer {
  double cold = 0, warm = 0;
  long count = 0;
};

// "dump <cold> <warm> <n>" / "find <cold> <warm> <n>" lines.
std::map<std::string, Peer> parse_pyatspi(const std::string& out) {
  std::map<std::string, Peer> peers;
  std::istringstream in(out);
  std::string what;
  Peer p;
  while (in >> what >> p.cold >> p.warm >> p.count) peers[what] = p;
  return peers;
}

long count_nodes(const boost::json::value& e) {
  long n = 1;
  for (const auto& c : e.at("children").as_array()) n += count_nodes(c);
  return n;
}

void bench_window(const PrivateDesktop& desktop, const DaemonProcess& daemon, int rows,
                  int rounds) {
  UiWindow::Options o;
  o.rows = rows;
  o.title = fmt::format("UI bench {}", rows);
  UiWindow window(desktop, o);
  const std::string id = create_shell_sandbox(daemon);
  set_sandbox_window(daemon, id, window.xid());

  std::vector<double> dumps, finds;
  long nodes = 0, matches = 0;
  for (int r = 0; r <= rounds; ++r) {
    auto t0 = Clock::now();
    auto tree = daemon.get("/box/" + id + "/ui/inspect");
    auto t1 = Clock::now();
    auto found = daemon.post_json("/box/" + id + "/ui/find", R"({"role":"AXButton"})");
    auto t2 = Clock::now();
    if (tree.status != 200 || found.status != 200) {
      throw std::runtime_error("daemon: " + tree.body.substr(0, 200) + found.body.substr(0, 200));
    }
    if (r == 0) {  // the first round connects to the bus
      nodes = count_nodes(tree.json());
      matches = static_cast<long>(found.json().as_array().size());
      continue;
    }
    dumps.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    finds.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto peers = parse_pyatspi(run_pyatspi(desktop, window.pid(), o.title, rounds + 1));
  const Peer dump = peers["dump"], find = peers["find"];
  const double d = median(dumps), f = median(finds);
  std::printf("%-16s %7ld %10.2f %12.2f %12.2f %8.1fx %8.1fx\n",
              fmt::format("dump ({} rows)", rows).c_str(), nodes, d, dump.cold, dump.warm,
              dump.cold / d, dump.warm / d);
  std::printf("%-16s %7ld %10.2f %12.2f %12.2f %8.1fx %8.1fx\n",
              fmt::format("find ({} rows)", rows).c_str(), matches, f, find.cold, find.warm,
              find.cold / f, find.warm / f);
  if (dump.count != nodes || find.count != matches) {
    std::printf("  (pyatspi saw %ld nodes and %ld matches)\n", dump.count, find.count);
  }
  window.close();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1500;
  if (rounds <= 0 || rows < 0) {
    std::fprintf(stderr, "usage: bench_ui [rounds] [rows]\n");
    return 2;
  }
  try {
    PrivateDesktop desktop(true);
    DaemonProcess::Options options;
    options.env = desktop.process_env();
    DaemonProcess daemon(options);
    std::printf("UI tree reads, median of %d rounds (ms); ratio = pyatspi / daemon\n\n", rounds);
    std::printf("%-16s %7s %10s %12s %12s %9s %9s\n", "", "count", "daemon", "pyatspi 1st",
                "pyatspi warm", "vs 1st", "vs warm");
    bench_window(desktop, daemon, 0, rounds);
    bench_window(desktop, daemon, rows, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ui: %s\n", e.what());
    return 1;
  }
  return 0;
}
