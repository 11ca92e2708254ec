// Live view benchmark: a full-screen 1280x800 animation streamed over the screen socket
// against a client polling /screenshot at the same rate, in the same run: updates a second
// delivered and the daemon's CPU; the first picture after connecting; the daemon's CPU
// while the screen is idle and a view is open.
// Usage: bench_live_view [--seconds S] [--fps N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/daemon_process.hpp"
#include "support/painted_app.hpp"

using namespace corvel_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The daemon's CPU time so far, in seconds (user + system, from /proc).
double cpu_seconds(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    fields >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Measure {
  double per_second = 0;  ///< updates (or screenshots) a second
  double cores = 0;       ///< the daemon's CPU over the wall time
};

Measure stream(const DaemonProcess& d, const std::string& id, int fps, double seconds) {
  WsClient ws(d.port(), fmt::format("/box/{}/screen/ws?fps={}", id, fps));
  // Past the first whole picture.
  ws.read(std::chrono::seconds(5));
  ws.read(std::chrono::seconds(5));
  const double cpu0 = cpu_seconds(d.pid());
  const auto t0 = Clock::now();
  int updates = 0;
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    auto m = ws.read(milliseconds(500));
    if (m && m->first) ++updates;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {updates / wall, (cpu_seconds(d.pid()) - cpu0) / wall};
}

Measure poll(const DaemonProcess& d, const std::string& id, int fps, double seconds) {
  const auto period = std::chrono::microseconds(1'000'000 / fps);
  const double cpu0 = cpu_seconds(d.pid());
  const auto t0 = Clock::now();
  auto next = t0;
  int shots = 0;
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    if (d.get("/box/" + id + "/screenshot").status == 200) ++shots;
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {shots / wall, (cpu_seconds(d.pid()) - cpu0) / wall};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int fps = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
  }
  TempDir work;
  DaemonProcess d;
  PaintedSandbox app(d, work.path(), 1280, 800);
  fmt::print("live view benchmark: {} cores, load average {}", std::thread::hardware_concurrency(),
             slurp("/proc/loadavg"));

  // First picture after connecting, idle screen.
  std::vector<double> first;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    WsClient ws(d.port(), fmt::format("/box/{}/screen/ws", app.id()));
    ws.read(std::chrono::seconds(5));
    ws.read(std::chrono::seconds(5));
    first.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // An idle screen with a view open.
  double idle_cores = 0;
  {
    WsClient ws(d.port(), fmt::format("/box/{}/screen/ws", app.id()));
    ws.read(std::chrono::seconds(5));
    ws.read(std::chrono::seconds(5));
    const double cpu0 = cpu_seconds(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    idle_cores = (cpu_seconds(d.pid()) - cpu0) / 3;
  }

  auto mean = [](const std::vector<Measure>& v, double Measure::*f) {
    double s = 0;
    for (const auto& m : v) s += m.*f;
    return s / static_cast<double>(v.size());
  };
  // Interleaved, twice each, so drift on the shared machine hits both alike.
  auto compare = [&](const std::string& animation, const std::string& what) {
    app.send(animation + " on");
    std::this_thread::sleep_for(milliseconds(500));
    std::vector<Measure> ours, polled;
    for (int round = 0; round < 2; ++round) {
      ours.push_back(stream(d, app.id(), fps, seconds));
      polled.push_back(poll(d, app.id(), fps, seconds));
    }
    app.send(animation + " off");
    std::this_thread::sleep_for(milliseconds(500));
    const double our_rate = mean(ours, &Measure::per_second);
    const double our_cores = mean(ours, &Measure::cores);
    const double poll_rate = mean(polled, &Measure::per_second);
    const double poll_cores = mean(polled, &Measure::cores);
    fmt::print("\n| case (1280x800 screen, {}, {} fps asked) | per second | daemon cores |\n", what,
               fps);
    fmt::print("|---|---|---|\n");
    fmt::print("| ours: screen socket | {:.1f} updates | {:.3f} |\n", our_rate, our_cores);
    fmt::print("| client polling /screenshot (PNG) | {:.1f} pictures | {:.3f} |\n", poll_rate,
               poll_cores);
    fmt::print(
        "ours / polling, daemon CPU: {:.2f}x (goal <= 0.5x); {:.1f} updates a second (goal >= 15), "
        "daemon {:.2f} of a core (goal <= 0.5)\n",
        our_cores / poll_cores, our_rate, our_cores);
  };
  compare("animate", "the whole screen changing every frame");
  compare("animate-patch", "a 100x100 square changing every frame");

  std::sort(first.begin(), first.end());
  fmt::print("first picture after connect: median {:.1f} ms, p90 {:.1f} ms (goal <= 200 ms)\n",
             first[first.size() / 2], first[first.size() * 9 / 10]);
  fmt::print("idle screen, view open: daemon {:.4f} of a core\n", idle_cores);
  return 0;
}
