// Typing speed, end to end: a text typed through POST /box/{id}/input/type until its last
// character has arrived in a GTK text view (tests/fixtures/input_window.py), against
// `xdotool type --delay 0` into the same view on the same private Xvfb. Each round runs
// both peers, in alternating order; the report gives medians, characters per second, the
// ratio of the two, and how many runs arrived exactly (no character dropped, added or
// out of order). Two texts: printable ASCII (shifted symbols included), and the same
// with every 20th character outside ASCII (bound to a spare keycode while it is typed).
//
// Pointer and batch speed, the same way: a 100-point drag (duration_ms 0) through POST
// /box/{id}/input/drag, and a 200-item batch (50 times move, down, up, key) through POST
// /box/{id}/input/actions, each until its last event has arrived in the fixture, against
// `xdotool` posting the same events in one chained command.
//
// Usage: bench_input [rounds] [characters]   (defaults 7 and 1000)
//        bench_input pointer [rounds]         (default 15): the drag and the batch only

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "stats.hpp"
#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/input_window.hpp"

using namespace corvel_test;
using Clock = std::chrono::steady_clock;

using corvel_bench::median;

namespace {

// A run that makes no progress for this long has lost characters.
constexpr auto kStall = std::chrono::seconds(3);

std::size_t code_points(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string make_text(std::size_t length, bool mixed) {
  const std::string ascii =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ,.;'!?()+-=@#:/";
  const std::vector<std::string> other = {"é", "ß", "€", "中", "ö", "ñ", "Ω", "ü"};
  std::mt19937 rng(42);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    if (mixed && i % 20 == 19) {
      out += other[rng() % other.size()];
    } else {
      out += ascii[rng() % ascii.size()];
    }
  }
  return out;
}

struct Run {
  double posted = 0;   ///< until the peer had posted every event (reply, or exit)
  double seconds = 0;  ///< until the last character arrived (or progress stopped)
  bool exact = false;
};

// Empties the view, runs the peer until it has posted everything, and waits until as many
// characters have arrived as were sent, or none arrive for kStall.
Run measure(InputWindow& window, const std::string& text, const std::function<void()>& start) {
  window.clear_text();
  const std::size_t want = code_points(text);
  std::size_t seen_lines = 0;
  std::size_t arrived = 0;
  auto progress = [&](const std::vector<std::string>& lines) {
    for (; seen_lines < lines.size(); ++seen_lines) {
      if (lines[seen_lines].rfind("insert ", 0) == 0) {
        arrived += code_points(decode_json_string(lines[seen_lines], "insert "));
      }
    }
    return arrived >= want;
  };
  const auto t0 = Clock::now();
  start();
  const auto posted = Clock::now();
  auto last_progress = Clock::now();
  std::size_t last_arrived = 0;
  while (!window.wait_for(progress, std::chrono::milliseconds(200))) {
    if (arrived != last_arrived) {
      last_arrived = arrived;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > kStall) {
      break;
    }
  }
  const auto t1 = arrived >= want ? Clock::now() : last_progress;
  Run run;
  run.posted = std::chrono::duration<double>(posted - t0).count();
  run.seconds = std::chrono::duration<double>(t1 - t0).count();
  run.exact = inserted_text(window.lines()) == text;
  return run;
}

// Runs xdotool on the desktop with args (its events go to whatever has the focus).
pid_t start_xdotool_args(const PrivateDesktop& desktop, std::vector<std::string> args) {
  std::vector<std::string> env_strings = environment_with(desktop.process_env());
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Starts xdotool on the desktop, typing into whatever has the focus.
pid_t start_xdotool(const PrivateDesktop& desktop, const std::string& text) {
  return start_xdotool_args(desktop, {"type", "--delay", "0", "--", text});
}

// Runs xdotool with args to its end; throws when it cannot start or fails.
void run_xdotool(const PrivateDesktop& desktop, const std::vector<std::string>& args) {
  pid_t pid = start_xdotool_args(desktop, args);
  if (pid < 0) throw std::runtime_error("cannot start xdotool (is it installed?)");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("xdotool failed");
}

// Wall times from start(): until it returned (everything posted) and until the fixture
// has printed want lines starting with prefix (everything arrived).
std::pair<double, double> until_lines(InputWindow& window, const std::string& prefix,
                                      std::size_t want, const std::function<void()>& start) {
  window.clear_text();
  const auto t0 = Clock::now();
  start();
  const auto posted = Clock::now();
  const bool arrived = window.wait_for(
      [&](const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(
                   std::count_if(lines.begin(), lines.end(),
                                 [&](const auto& l) { return l.rfind(prefix, 0) == 0; })) >= want;
      },
      std::chrono::seconds(10));
  if (!arrived) throw std::runtime_error("events did not arrive: " + prefix);
  return {std::chrono::duration<double>(posted - t0).count(),
          std::chrono::duration<double>(Clock::now() - t0).count()};
}

// The drag and the batch, daemon against xdotool, alternating; prints medians and ratios.
void bench_pointer(const PrivateDesktop& desktop, InputWindow& window, DaemonProcess& daemon,
                   const std::string& id, int rounds) {
  // 100 points 5 px apart, zig-zagging inside the fixture's pad (y 0..99).
  std::vector<std::pair<int, int>> path;
  for (int i = 0; i < 100; ++i) path.emplace_back(20 + 5 * i, 40 + (i % 2) * 8);
  boost::json::array json_path;
  std::vector<std::string> drag_args = {"mousemove", std::to_string(path[0].first),
                                        std::to_string(path[0].second), "mousedown", "1"};
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto [x, y] = path[i];
    json_path.push_back(boost::json::array{x, y});
    if (i > 0)
      drag_args.insert(drag_args.end(), {"mousemove", std::to_string(x), std::to_string(y)});
  }
  drag_args.insert(drag_args.end(), {"mouseup", "1"});
  const std::string drag_body =
      boost::json::serialize(boost::json::object{{"path", json_path}, {"duration_ms", 0}});

  // 50 times: move, press, release, a key: 200 items.
  boost::json::array items;
  std::vector<std::string> batch_args;
  for (int i = 0; i < 50; ++i) {
    const int x = 20 + 10 * i;
    items.push_back(boost::json::object{{"type", "move"}, {"x", x}, {"y", 50}});
    items.push_back(boost::json::object{{"type", "down"}});
    items.push_back(boost::json::object{{"type", "up"}});
    items.push_back(boost::json::object{{"type", "key"}, {"key", "a"}});
    batch_args.insert(batch_args.end(), {"mousemove", std::to_string(x), "50", "mousedown", "1",
                                         "mouseup", "1", "key", "--delay", "0", "a"});
  }
  const std::string batch_body = boost::json::serialize(boost::json::object{{"actions", items}});

  auto post = [&](const std::string& what, const std::string& body) {
    return [&, what, body] {
      auto res = daemon.post_json("/box/" + id + "/input/" + what, body);
      if (res.status != 200) throw std::runtime_error(what + ": " + res.body);
    };
  };
  auto xdotool = [&](const std::vector<std::string>& args) {
    return [&, args] { run_xdotool(desktop, args); };
  };
  struct Case {
    const char* name;
    std::function<void()> ours, theirs;
    std::string prefix;  ///< the line of the last event
    std::size_t count;   ///< how many of them
  };
  const Case cases[] = {
      {"drag 100 points", post("drag", drag_body), xdotool(drag_args), "button release ", 1},
      {"batch 200 items", post("actions", batch_body), xdotool(batch_args), "key release a", 50},
  };
  std::printf("pointer and batch, until the last event arrived, %d rounds (median)\n\n", rounds);
  std::printf("%-16s %-8s %10s %10s\n", "case", "peer", "posted ms", "arrived ms");
  for (const auto& c : cases) {
    until_lines(window, c.prefix, c.count, c.ours);
    until_lines(window, c.prefix, c.count, c.theirs);
    std::vector<double> ours_posted, ours, theirs_posted, theirs;
    for (int r = 0; r < rounds; ++r) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool daemon_turn = (r + turn) % 2 == 0;
        const auto [posted, arrived] =
            until_lines(window, c.prefix, c.count, daemon_turn ? c.ours : c.theirs);
        (daemon_turn ? ours_posted : theirs_posted).push_back(posted);
        (daemon_turn ? ours : theirs).push_back(arrived);
      }
    }
    const double pa = median(ours_posted), pb = median(theirs_posted);
    const double a = median(ours), b = median(theirs);
    std::printf("%-16s %-8s %10.1f %10.1f\n", c.name, "daemon", pa * 1e3, a * 1e3);
    std::printf("%-16s %-8s %10.1f %10.1f\n", c.name, "xdotool", pb * 1e3, b * 1e3);
    std::printf("%-16s daemon / xdotool: posted %.2f, arrived %.2f\n", c.name, pa / pb, a / b);
  }
  std::printf("\ngoal: daemon / xdotool at most 0.5 (arrival includes the fixture's own work)\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool pointer_only = argc > 1 && std::string(argv[1]) == "pointer";
  if (pointer_only) {
    --argc;
    ++argv;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : (pointer_only ? 15 : 7);
  const std::size_t length = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  if (rounds <= 0 || length == 0) {
    std::fprintf(stderr, "usage: bench_input [rounds] [characters] | pointer [rounds]\n");
    return 2;
  }
  try {
    PrivateDesktop desktop;
    InputWindow window(desktop, {.x = 0, .y = 0, .width = 1200, .height = 700});
    DaemonProcess daemon(on_desktop(desktop));
    const std::string id = create_shell_sandbox(daemon);
    set_sandbox_window(daemon, id, window.xid());

    auto via_daemon = [&](const std::string& text) {
      const std::string body = boost::json::serialize(boost::json::object{{"text", text}});
      return [&daemon, id, body] {
        auto res = daemon.post_json("/box/" + id + "/input/type", body);
        if (res.status != 200) throw std::runtime_error("type: " + res.body);
      };
    };
    auto via_xdotool = [&](const std::string& text) {
      return [&, text] {
        pid_t pid = start_xdotool(desktop, text);
        if (pid < 0) throw std::runtime_error("cannot start xdotool (is it installed?)");
        ::waitpid(pid, nullptr, 0);
      };
    };

    if (pointer_only) {
      bench_pointer(desktop, window, daemon, id, rounds);
      return 0;
    }
    std::printf("typing %zu characters into a GTK text view, %d rounds (median)\n\n", length,
                rounds);
    std::printf("%-7s %-8s %10s %10s %10s %8s\n", "text", "peer", "posted ms", "arrived ms",
                "chars/s", "exact");
    for (bool mixed : {false, true}) {
      const std::string text = make_text(length, mixed);
      // The daemon gives the window the focus; xdotool types into the focused window.
      measure(window, text, via_daemon(text));
      measure(window, text, via_xdotool(text));
      std::vector<double> ours, theirs, ours_posted, theirs_posted;
      int ours_exact = 0, theirs_exact = 0;
      for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
          const bool daemon_turn = (r + turn) % 2 == 0;
          Run run = daemon_turn ? measure(window, text, via_daemon(text))
                                : measure(window, text, via_xdotool(text));
          (daemon_turn ? ours : theirs).push_back(run.seconds);
          (daemon_turn ? ours_posted : theirs_posted).push_back(run.posted);
          (daemon_turn ? ours_exact : theirs_exact) += run.exact ? 1 : 0;
        }
      }
      const char* name = mixed ? "mixed" : "ascii";
      const double a = median(ours), b = median(theirs);
      const double pa = median(ours_posted), pb = median(theirs_posted);
      std::printf("%-7s %-8s %10.1f %10.1f %10.0f %5d/%d\n", name, "daemon", pa * 1e3, a * 1e3,
                  static_cast<double>(length) / a, ours_exact, rounds);
      std::printf("%-7s %-8s %10.1f %10.1f %10.0f %5d/%d\n", name, "xdotool", pb * 1e3, b * 1e3,
                  static_cast<double>(length) / b, theirs_exact, rounds);
      std::printf("%-7s daemon / xdotool: posted %.2f, arrived %.2f\n\n", name, pa / pb, a / b);
    }
    bench_pointer(desktop, window, daemon, id, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_input: %s\n", e.what());
    return 1;
  }
  return 0;
}
