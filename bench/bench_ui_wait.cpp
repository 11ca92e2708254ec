// Waiting for the screen and acting on elements, end to end, on a private desktop with
// its accessibility bus and the GTK fixture (tests/fixtures/ui_window.py):
//
// - wake latency of POST /box/{id}/ui/wait for a button the fixture adds (and, with
//   "gone", removes), against a client polling POST /ui/find every 250 ms, each in every
//   round, one after the other;
// - wake latency of POST /box/{id}/windows/wait for a window the fixture maps (and
//   closes), against a client polling GET /windows every 250 ms;
// - replacing an entry's text with set_text against typing the same text (POST
//   /input/type), each until the value endpoint reads the whole text back.
//
// Latencies count from the moment the fixture made the change (CLOCK_MONOTONIC, which
// steady_clock is on Linux) to the moment the answer arrived here.
//
// Usage: bench_ui_wait [rounds] [characters]   (defaults 20 and 10000)

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "stats.hpp"
#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/ui_window.hpp"

using namespace corvel_test;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using corvel_bench::fmt_num;
using corvel_bench::percentile;

namespace {

constexpr auto kPollPeriod = milliseconds(250);

// Now on CLOCK_MONOTONIC, in seconds.
double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The trailing time of a fixture answer ("added <t>", "mapped <xid> <t>").
double stamp_of(const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); }

// Polls done() every kPollPeriod until it holds (or stop is set); when it held, in seconds.
double poll_until(const std::function<bool()>& done, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    if (done()) return monotonic_now();
    std::this_thread::sleep_for(kPollPeriod);
  }
  return corvel_bench::kNaN;
}

struct Latencies {
  std::vector<double> wait, poll;  // ms
};

// One kind of change made rounds times, each round twice: once with a wait in place and
// once with a poller (apart, so that neither's requests wake the other), latencies
// from the change's stamp. change() makes the change and returns its stamp; undo() puts
// things back.
Latencies measure(int rounds, const std::function<HttpResponse()>& wait,
                  const std::function<bool()>& seen, const std::function<double()>& change,
                  const std::function<void()>& undo) {
  Latencies out;
  for (int r = 0; r < rounds; ++r) {
    auto waiter = std::async(std::launch::async, [&] {
      auto res = wait();
      return res.status == 200 && res.json().at("found").as_bool() ? monotonic_now()
                                                                   : corvel_bench::kNaN;
    });
    std::this_thread::sleep_for(milliseconds(300));
    double at = change();
    out.wait.push_back((waiter.get() - at) * 1000);
    undo();
    std::this_thread::sleep_for(milliseconds(100));

    std::atomic<bool> stop{false};
    auto poller = std::async(std::launch::async, [&] { return poll_until(seen, stop); });
    // The poller at a varying phase of its period.
    std::this_thread::sleep_for(milliseconds(300 + (r * 37) % 250));
    at = change();
    // A poller that has not seen it within two periods is stopped (and counts as lost).
    const double polled =
        poller.wait_for(2 * kPollPeriod + milliseconds(100)) == std::future_status::ready
            ? poller.get()
            : (stop.store(true), poller.get(), corvel_bench::kNaN);
    out.poll.push_back((polled - at) * 1000);
    undo();
    std::this_thread::sleep_for(milliseconds(100));
  }
  return out;
}

void report(const char* what, const Latencies& l) {
  const double wait50 = percentile(l.wait, 0.5), wait95 = percentile(l.wait, 0.95);
  const double poll50 = percentile(l.poll, 0.5), poll95 = percentile(l.poll, 0.95);
  std::printf("%-24s %9s %9s %11s %11s %9s\n", what, fmt_num(wait50).c_str(),
              fmt_num(wait95).c_str(), fmt_num(poll50).c_str(), fmt_num(poll95).c_str(),
              (fmt_num(poll50 / wait50, 1) + "x").c_str());
}

bool found(const HttpResponse& res) { return res.status == 200 && !res.json().as_array().empty(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int characters = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (rounds < 1 || characters < 1) {
    std::fprintf(stderr, "usage: bench_ui_wait [rounds] [characters]\n");
    return 2;
  }
  try {
    PrivateDesktop desktop(true);
    UiWindow::Options o;
    o.title = "Wait bench";
    UiWindow window(desktop, o);
    DaemonProcess daemon(on_desktop(desktop));
    const std::string id = create_shell_sandbox(daemon);
    set_sandbox_window(daemon, id, window.xid());
    const std::string base = "/box/" + id;
    auto post = [&](const std::string& path, const std::string& body) {
      return daemon.post_json(base + path, body);
    };

    std::printf("Wake latency over %d rounds (ms from the change); ratio = poll p50 / wait p50\n\n",
                rounds);
    std::printf("%-24s %9s %9s %11s %11s %9s\n", "", "wait p50", "wait p95", "poll250 p50",
                "poll250 p95", "ratio");
    const std::string later = R"({"role":"AXButton","title":"Later")";
    auto button_listed = [&] { return found(post("/ui/find", later + "}")); };
    report("ui/wait (appears)",
           measure(
               rounds, [&] { return post("/ui/wait", later + R"(,"timeout_ms":10000})"); },
               button_listed, [&] { return stamp_of(window.ask("add", "added ")); },
               [&] { window.ask("remove", "removed "); }));
    window.ask("add", "added ");
    report(
        "ui/wait (gone)",
        measure(
            rounds, [&] { return post("/ui/wait", later + R"(,"gone":true,"timeout_ms":10000})"); },
            [&] { return !button_listed(); },
            [&] { return stamp_of(window.ask("remove", "removed ")); },
            [&] { window.ask("add", "added "); }));
    // The button is back, from the last undo: take it away.
    window.ask("remove", "removed ");

    auto window_listed = [&] {
      auto res = daemon.get(base + "/windows");
      if (res.status != 200) return false;
      const auto list = res.json();
      for (const auto& w : list.as_array()) {
        if (w.as_array().at(1) == json::value("Mapped later")) return true;
      }
      return false;
    };
    const std::string mapped = R"({"title":"^Mapped later$")";
    report("windows/wait (mapped)",
           measure(
               rounds, [&] { return post("/windows/wait", mapped + R"(,"timeout_ms":10000})"); },
               window_listed, [&] { return stamp_of(window.ask("map", "mapped ")); },
               [&] { window.ask("close", "closed "); }));
    window.ask("map", "mapped ");
    report(
        "windows/wait (closed)",
        measure(
            rounds,
            [&] { return post("/windows/wait", mapped + R"(,"gone":true,"timeout_ms":10000})"); },
            [&] { return !window_listed(); },
            [&] { return stamp_of(window.ask("close", "closed ")); },
            [&] { window.ask("map", "mapped "); }));
    window.ask("close", "closed ");

    // set_text against typing, each until the value reads back whole.
    auto entry_found = post("/ui/find", R"({"role":"AXTextField","ids":true})");
    const std::string entry = std::string(entry_found.json().as_array().at(0).at("id").as_string());
    std::string text;
    for (int i = 0; i < characters; ++i) text += static_cast<char>('a' + i % 26);
    auto reads_back = [&](const std::string& expected) {
      const auto deadline = Clock::now() + std::chrono::seconds(600);
      while (Clock::now() < deadline) {
        auto res = daemon.get(base + "/ui/value?element_id=" + entry);
        if (res.status == 200 && res.json().at("value") == json::value(expected)) return true;
        std::this_thread::sleep_for(milliseconds(10));
      }
      return false;
    };
    auto clear = [&] {
      post("/ui/action",
           fmt::format(R"({{"element_id":"{}","action":"set_text","text":""}})", entry));
      reads_back("");
    };
    clear();
    auto start = Clock::now();
    auto set =
        post("/ui/action", json::serialize(json::object{
                               {"element_id", entry}, {"action", "set_text"}, {"text", text}}));
    const bool set_ok = set.status == 200 && reads_back(text);
    const double set_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    clear();
    // Typing goes to the focused widget of the window under the pointer.
    const auto g = window.geometry().at("entry");
    daemon.post_json(base + "/input/click",
                     fmt::format(R"({{"x":{},"y":{}}})", g[0] + g[2] / 2, g[1] + g[3] / 2));
    post("/ui/action", fmt::format(R"({{"element_id":"{}","action":"focus"}})", entry));
    start = Clock::now();
    auto typed = post("/input/type", json::serialize(json::object{{"text", text}}));
    const bool type_ok = typed.status == 200 && reads_back(text);
    const double type_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::printf("\nReplacing an entry's text with %d characters, until it reads back (ms)\n\n",
                characters);
    std::printf("%-24s %12s\n", "set_text", set_ok ? fmt_num(set_ms).c_str() : "failed");
    std::printf("%-24s %12s\n", "input/type", type_ok ? fmt_num(type_ms).c_str() : "failed");
    std::printf("%-24s %12s\n", "set_text / typing", fmt_num(set_ms / type_ms, 4).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ui_wait: %s\n", e.what());
    return 1;
  }
  return 0;
}
