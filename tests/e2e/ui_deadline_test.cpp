// UI requests, many at once, against an application that has stopped answering (a GTK
// fixture stopped with SIGSTOP) on a private desktop with its own buses: every request
// is answered within its deadline, another application is read normally meanwhile, the
// stopped one is read again once it runs, and bursts leave no thread or descriptor
// behind in the daemon.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/ui_window.hpp"

using namespace corvel_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How long a request of a burst is waited for.
constexpr auto kGiveUp = std::chrono::seconds(15);

// What one request of a burst got, and how long after it was sent.
struct Answer {
  int status = 0;
  std::string error;
  Clock::duration took{};
};

// Entries of a /proc directory of the daemon (its threads, its descriptors).
std::size_t entries(pid_t pid, const char* what) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/{}", pid, what), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Two applications on one desktop: "Stuck", which the tests stop, and "Other", which
// keeps running; a sandbox on each window.
class UiDeadlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new PrivateDesktop(true);
    UiWindow::Options stuck;
    stuck.title = "Stuck";
    stuck_ = new UiWindow(*desktop_, stuck);
    UiWindow::Options other;
    other.title = "Other";
    other.x = 500;
    other_ = new UiWindow(*desktop_, other);
  }
  static void TearDownTestSuite() {
    delete other_;
    delete stuck_;
    delete desktop_;
  }

  UiDeadlineTest()
      : daemon(on_desktop(*desktop_)),
        stuck_box(create_shell_sandbox(daemon)),
        other_box(create_shell_sandbox(daemon)) {
    set_sandbox_window(daemon, stuck_box, stuck_->xid());
    set_sandbox_window(daemon, other_box, other_->xid());
  }
  ~UiDeadlineTest() override { ::kill(stuck_->pid(), SIGCONT); }

  void SetUp() override {
    // Both applications known to the daemon before anything stops.
    ASSERT_EQ(daemon.get("/box/" + stuck_box + "/ui/inspect").status, 200);
    ASSERT_EQ(daemon.get("/box/" + other_box + "/ui/inspect").status, 200);
  }

  // Sends n requests about the stuck application at once, inspections and searches
  // alternately, each on a thread of its own; answers[first..first+n) get the results.
  void send_burst(std::size_t n, std::vector<Answer>& answers, std::size_t first,
                  std::vector<std::thread>& threads) const {
    for (std::size_t k = 0; k < n; ++k) {
      threads.emplace_back([this, k, &slot = answers.at(first + k)] {
        const auto start = Clock::now();
        try {
          auto res = k % 2 ? http_request(daemon.port(), "POST", "/box/" + stuck_box + "/ui/find",
                                          R"({"role":"AXButton","title":"ok"})",
                                          {{"content-type", "application/json"}}, kGiveUp)
                           : http_request(daemon.port(), "GET", "/box/" + stuck_box + "/ui/inspect",
                                          "", {}, kGiveUp);
          slot.status = res.status;
          if (res.status != 200) slot.error = res.error();
        } catch (const std::exception& e) {
          slot.error = e.what();  // no answer (status 0)
        }
        slot.took = Clock::now() - start;
      });
    }
  }

  // The texts of a request about the stuck application that timed out.
  bool is_timeout(const std::string& error) const {
    return error == fmt::format(
                        "Accessibility error: Process {} did not answer an accessibility "
                        "request within 1000 ms",
                        stuck_->pid()) ||
           error == fmt::format(
                        "Accessibility error: Process {} did not finish answering "
                        "accessibility requests within 5000 ms",
                        stuck_->pid());
  }

  static PrivateDesktop* desktop_;
  static UiWindow* stuck_;
  static UiWindow* other_;
  DaemonProcess daemon;
  std::string stuck_box, other_box;
};

PrivateDesktop* UiDeadlineTest::desktop_ = nullptr;
UiWindow* UiDeadlineTest::stuck_ = nullptr;
UiWindow* UiDeadlineTest::other_ = nullptr;

TEST_F(UiDeadlineTest, EveryRequestToAStoppedAppAnswersInTimeWhileOthersAreRead) {
  for (std::size_t n : {8, 24}) {
    SCOPED_TRACE(fmt::format("{} at once", n));
    ASSERT_EQ(::kill(stuck_->pid(), SIGSTOP), 0);
    std::vector<Answer> answers(n);
    std::vector<std::thread> threads;
    const auto burst_start = Clock::now();
    send_burst(n, answers, 0, threads);
    // The other application, read one request after another during the burst.
    int others = 0;
    Clock::duration slowest{};
    while (Clock::now() - burst_start < std::chrono::seconds(2)) {
      const auto start = Clock::now();
      auto res = daemon.get("/box/" + other_box + "/ui/inspect");
      slowest = std::max(slowest, Clock::now() - start);
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.body.rfind(R"({"role":"AXWindow","title":"Other",)", 0), 0u);
      ++others;
    }
    for (auto& t : threads) t.join();
    ::kill(stuck_->pid(), SIGCONT);

    EXPECT_GE(others, 3);
    EXPECT_LT(slowest, milliseconds(800));
    for (std::size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(answers[k].status, 500);
      EXPECT_TRUE(is_timeout(answers[k].error)) << answers[k].error;
      EXPECT_LT(answers[k].took, std::chrono::seconds(6));
    }
    // Running again, it is read as before.
    EXPECT_TRUE(eventually([&] {
      auto res = daemon.get("/box/" + stuck_box + "/ui/inspect");
      return res.status == 200 && res.body.rfind(R"({"role":"AXWindow","title":"Stuck",)", 0) == 0;
    }));
  }
}

// A hundred overlapping bursts, the application stopped for most and running for some
// (so that answers to calls already given up on come in): every request gets its one
// answer in time, and once the idle threads of the blocking pool have retired (10 s),
// the daemon has as many threads and descriptors as after the first ten bursts.
TEST_F(UiDeadlineTest, HundredBurstsLeaveNoThreadOrDescriptorBehind) {
  constexpr std::size_t kPerBurst = 4;
  const auto retire = std::chrono::milliseconds(10'500);
  std::vector<Answer> answers(100 * kPerBurst);
  auto bursts = [&](std::size_t from, std::size_t to) {
    std::vector<std::thread> threads;
    for (std::size_t b = from; b < to; ++b) {
      ::kill(stuck_->pid(), b % 5 == 4 ? SIGCONT : SIGSTOP);
      send_burst(kPerBurst, answers, b * kPerBurst, threads);
      std::this_thread::sleep_for(milliseconds(250));
    }
    for (auto& t : threads) t.join();
    ::kill(stuck_->pid(), SIGCONT);
  };
  const pid_t daemon_pid = daemon.pid();

  bursts(0, 10);
  std::this_thread::sleep_for(retire);
  const std::size_t threads_before = entries(daemon_pid, "task");
  const std::size_t fds_before = entries(daemon_pid, "fd");

  bursts(10, 100);
  std::this_thread::sleep_for(retire);
  EXPECT_TRUE(eventually([&] { return entries(daemon_pid, "task") <= threads_before; },
                         std::chrono::seconds(3)))
      << entries(daemon_pid, "task") << " threads, " << threads_before << " before";
  EXPECT_TRUE(
      eventually([&] { return entries(daemon_pid, "fd") <= fds_before; }, std::chrono::seconds(3)))
      << entries(daemon_pid, "fd") << " descriptors, " << fds_before << " before";

  int timed_out = 0;
  for (std::size_t k = 0; k < answers.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_LT(answers[k].took, std::chrono::seconds(6));
    if (answers[k].status == 200) continue;
    EXPECT_EQ(answers[k].status, 500);
    EXPECT_TRUE(is_timeout(answers[k].error)) << answers[k].error;
    ++timed_out;
  }
  EXPECT_GT(timed_out, 0);
  EXPECT_EQ(daemon.get("/box/" + stuck_box + "/ui/inspect").status, 200);
}

}  // namespace
