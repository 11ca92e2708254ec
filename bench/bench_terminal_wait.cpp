// Wait latency: from the moment output is written in a terminal to the moment the client
// waiting for it has its answer, with 1 and 100 clients waiting on POST /pty/wait, against
// a client that polls the scrollback every 50 ms (the same endpoint with timeout_ms 0, which
// reads the store once and answers). Both run in the same daemon, interleaved per round.
//
// The sandbox prints the wall-clock time (date +%s%N) when it is told to, so the start of
// each measurement is taken by the writer of the output itself; the client reads that time
// back from the match.
//
// Usage: bench_terminal_wait [--rounds N] [--waiters N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "stats.hpp"
#include "support/daemon_process.hpp"

using corvel_bench::percentile;

namespace {

namespace json = boost::json;
using corvel_test::DaemonProcess;
using corvel_test::HttpResponse;

const std::string kPattern = R"(T(\d{19})\r\n)";

struct Sandbox {
  std::string id;
  std::uint64_t end = 0;  ///< output offset past the last timestamp seen
};

double now_ns() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

HttpResponse wait(const DaemonProcess& d, const Sandbox& sb, std::uint64_t timeout_ms) {
  json::object body{{"pattern", kPattern}, {"from", sb.end}, {"timeout_ms", timeout_ms}};
  return corvel_test::http_request(d.port(), "POST", "/box/" + sb.id + "/pty/wait",
                                   json::serialize(body), {{"content-type", "application/json"}},
                                   std::chrono::seconds(60));
}

// Milliseconds from the printed timestamp to now, and the match's end; nullopt when the
// answer holds no match.
std::optional<std::pair<double, std::uint64_t>> latency(const HttpResponse& res) {
  if (res.status != 200) throw std::runtime_error("wait failed: " + res.body);
  auto o = res.json().as_object();
  if (o.at("matched") != true) return std::nullopt;
  const double printed = std::stod(std::string(o.at("groups").at(0).as_string()));
  return std::make_pair((now_ns() - printed) / 1e6, o.at("end").to_number<std::uint64_t>());
}

void trigger(const DaemonProcess& d, const Sandbox& sb) {
  auto res = d.post_json("/box/" + sb.id + "/pty/write", R"({"data":"x\r"})");
  if (res.status != 200) throw std::runtime_error("write failed: " + res.body);
}

// n clients wait before the output; each latency is one sample.
void waiters(const DaemonProcess& d, Sandbox& sb, int n, std::vector<double>& samples) {
  std::mutex mutex;
  std::uint64_t end = sb.end;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      auto r = latency(wait(d, sb, 30000));
      std::lock_guard lock(mutex);
      if (!r) throw std::runtime_error("a waiter timed out");
      samples.push_back(r->first);
      end = r->second;
    });
  }
  // Long enough for every request to be in and waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(n > 1 ? 400 : 100));
  trigger(d, sb);
  for (auto& t : threads) t.join();
  sb.end = end;
}

// One client that reads the scrollback every 50 ms until the timestamp is there.
void poller(const DaemonProcess& d, Sandbox& sb, std::vector<double>& samples) {
  // The output arrives at a random point of the polling period, as it would in use.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 50));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 50));
    trigger(d, sb);
  });
  for (;;) {
    if (auto r = latency(wait(d, sb, 0))) {
      samples.push_back(r->first);
      sb.end = r->second;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  writer.join();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  int many = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--waiters")) many = std::atoi(argv[i + 1]);
  }
  DaemonProcess::Options options;
  options.env["CORVEL_LOG"] = "error";
  DaemonProcess d(options);
  json::object create{{"mode", "cli"},
                      {"command", "/bin/sh"},
                      {"args", json::array{"-c",
                                           "stty -echo; while read x; do "
                                           "printf T; date +%s%N; done"}}};
  auto res = d.post_json("/box/create", json::serialize(create));
  if (res.status != 200) throw std::runtime_error("create failed: " + res.body);
  Sandbox sb{std::string(res.json().at("sandbox_id").as_string())};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<double> one, hundred, polled;
  for (int r = 0; r < rounds; ++r) {
    waiters(d, sb, 1, one);
    if (r % 3 == 0) waiters(d, sb, many, hundred);
    poller(d, sb, polled);
  }
  std::printf("wait latency, output written -> answer received (ms), %d rounds\n", rounds);
  std::printf("%-28s %8s %8s %8s\n", "client", "samples", "p50", "p99");
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("%-28s %8zu %8.3f %8.3f\n", name, v.size(), percentile(v, 0.5),
                percentile(v, 0.99));
  };
  row("1 waiter", one);
  const std::string label = std::to_string(many) + " waiters";
  row(label.c_str(), hundred);
  row("poller every 50 ms", polled);
  std::printf("p50 ratio poller / 1 waiter: %.1f\n",
              percentile(polled, 0.5) / percentile(one, 0.5));
  return 0;
}
