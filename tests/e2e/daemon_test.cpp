// The daemon's spine over real HTTP: start-up, discovery file, health, list,
// shutdown, router rejections, cross-origin headers and the local-origin guard.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/daemon_process.hpp"

using namespace corvel_test;

namespace {

// Holds loopback listeners on the given ports for the scope's life.
class PortBlocker {
 public:
  // Binds a loopback listener on each port from first to last, both included. A port counts as
  // held only if bind and listen both succeed; otherwise its socket is closed and the port is
  // skipped.
  explicit PortBlocker(int first, int last) {
    for (int p = first; p <= last; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
        fds_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  // Closing the sockets frees the ports when the blocker goes out of scope.
  ~PortBlocker() {
    for (int fd : fds_) ::close(fd);
  }
  // How many ports this object really holds; tests compare it with the range size to learn whether
  // another program already had one.
  std::size_t held() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// First port from `from` that a listener can bind right now.
int first_free_port(int from) {
  // Each probe holds the port only until the end of its loop iteration. The search stops before
  // 15899, the exclusive end printed in the daemon's range message, and gives 0 if no port is
  // free.
  for (int p = from; p < 15899; ++p) {
    PortBlocker probe(p, p);
    if (probe.held() == 1) return p;
  }
  return 0;
}

TEST(DaemonStartTest, SkipsOccupiedPortsAndWritesTheDiscoveryFile) {
  // 15801-15803 are taken (by us, or already by another program).
  PortBlocker blocker(15801, 15803);
  // With 15801-15803 held, the daemon should take the first free port from 15804 on.
  const int expected = first_free_port(15804);
  ASSERT_NE(expected, 0);
  // Mapping CORVEL_PORTS to nullopt unsets it, so the daemon uses its default range.
  DaemonProcess d({.env = {{"CORVEL_PORTS", std::nullopt}}});
  EXPECT_EQ(d.port(), expected);
  const std::string text = slurp(d.discovery_file());
  // The whole discovery file: two-space-indented JSON with port, pid and a start time written as
  // "YYYY-MM-DD HH:MM:SS".
  std::regex shape("\\{\n  \"port\": " + std::to_string(expected) +
                   ",\n  \"pid\": " + std::to_string(d.pid()) +
                   ",\n  \"started_at\": \"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\"\n\\}");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_TRUE(d.wait_for_output("Daemon listening on 127.0.0.1:" + std::to_string(expected)));
}

TEST(DaemonStartTest, NoFreePortExits101WithoutWritingAnything) {
  // 15801-15898 is 98 ports, the whole default range. If another program holds one of them, the
  // blocker holds fewer and the test cannot fill the range.
  PortBlocker blocker(15801, 15898);
  if (blocker.held() != 98u) GTEST_SKIP() << "some port in the range is used by another program";
  DaemonProcess d({.env = {{"CORVEL_PORTS", std::nullopt}}, .wait_ready = false});
  // A failed start exits 101 and writes no discovery file.
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 101);
  EXPECT_NE(d.error_output().find("No available port in range 15801-15899"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d.discovery_file()));
}

// The test-only port range: the daemon listens in it, and a value it cannot read stops
// the start like any other start-up failure.
TEST(DaemonPortsTest, ListensInTheGivenRangeAndRefusesABadOne) {
  PortClaim claim;
  DaemonProcess d({.env = {{"CORVEL_PORTS", claim.range()}}});
  const std::string range = claim.range();
  // The claim's range has the form "first-last", so split it at the dash.
  const int first = std::stoi(range.substr(0, range.find('-')));
  const int last = std::stoi(range.substr(range.find('-') + 1));
  EXPECT_GE(d.port(), first);
  EXPECT_LE(d.port(), last);

  // Each of these forms is refused at start-up, and the error message quotes the value as given.
  for (const char* bad : {"16001", "16009-16001", "0-5", "16001-70000", "ports"}) {
    SCOPED_TRACE(bad);
    DaemonProcess refused({.env = {{"CORVEL_PORTS", bad}}, .wait_ready = false});
    EXPECT_EQ(refused.wait_exit(std::chrono::seconds(10)), 101);
    EXPECT_NE(refused.error_output().find("Invalid CORVEL_PORTS '" + std::string(bad) + "'"),
              std::string::npos)
        << refused.error_output();
    EXPECT_FALSE(std::filesystem::exists(refused.discovery_file()));
  }

  // All of the range taken: the message names it.
  PortBlocker blocker(first, last);
  // Needs every port in the range; the message then prints an exclusive end, so a range of
  // 16010-16019 is reported as "16010-16020".
  if (blocker.held() != static_cast<std::size_t>(last - first + 1)) GTEST_SKIP();
  DaemonProcess full({.env = {{"CORVEL_PORTS", range}}, .wait_ready = false});
  EXPECT_EQ(full.wait_exit(std::chrono::seconds(10)), 101);
  EXPECT_NE(full.error_output().find("No available port in range " + std::to_string(first) + "-" +
                                     std::to_string(last + 1)),
            std::string::npos)
      << full.error_output();
}

TEST(DaemonStartTest, UnwritableStateDirExits101) {
  TempDir ro;
  // HOME is a regular file, so nothing can be created under it and start-up fails with an IO
  // error.
  std::ofstream(ro.path() / "home") << "a file, not a directory";
  DaemonProcess d({.env = {{"HOME", (ro.path() / "home").string()}}, .wait_ready = false});
  EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 101);
  EXPECT_NE(d.error_output().find("Daemon exited with error: IO error: "), std::string::npos)
      << d.error_output();
}

TEST(DaemonLifecycleTest, HealthAndEmptyListRightAfterStart) {
  DaemonProcess d;
  auto health = d.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  // Exact body with fixed key order; the daemon has just started, so uptime and sandbox count are
  // both 0.
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0","uptime_secs":0,"sandboxes":0})");
  auto list = d.get("/box/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]");
}

TEST(DaemonLifecycleTest, ShutdownAnswersThenExitsZeroAndRemovesTheFile) {
  DaemonProcess d;
  auto res = d.request("POST", "/shutdown");
  // The request is answered before the daemon exits.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"shutting_down"})");
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(d.discovery_file()));
  EXPECT_NE(d.output().find("Daemon shutdown requested via HTTP"), std::string::npos);
}

TEST(DaemonLifecycleTest, InterruptExitsZeroAndRemovesTheFile) {
  DaemonProcess d;
  d.send_signal(SIGINT);
  EXPECT_EQ(d.wait_exit(), 0);
  // On SIGINT the daemon cleans up: it exits 0 and removes the discovery file.
  EXPECT_FALSE(std::filesystem::exists(d.discovery_file()));
  EXPECT_NE(d.output().find("Ctrl-C received, cleaning up"), std::string::npos);
}

TEST(DaemonLifecycleTest, TerminateLeavesTheFile) {
  DaemonProcess d;
  d.send_signal(SIGTERM);
  // SIGTERM kills the daemon by the signal itself, so no clean-up runs and the discovery file
  // stays.
  EXPECT_EQ(d.wait_exit(), -SIGTERM);
  EXPECT_TRUE(std::filesystem::exists(d.discovery_file()));
}

TEST(DaemonLifecycleTest, OlderDaemonExitKeepsTheNewerDaemonsFile) {
  DaemonProcess first;
  // A second daemon with the same HOME overwrites the discovery file.
  DaemonProcess second({.env = {{"HOME", first.home().string()}}, .wait_ready = false});
  ASSERT_TRUE(eventually([&] {
    return slurp(first.discovery_file()).find("\"pid\": " + std::to_string(second.pid())) !=
           std::string::npos;
  }));
  EXPECT_NE(first.port(), 0);
  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait_exit(), 0);
  // The first daemon leaves the file in place because it now names the second daemon; only the
  // second daemon's exit removes it.
  EXPECT_TRUE(std::filesystem::exists(first.discovery_file()));
  second.send_signal(SIGINT);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(first.discovery_file()));
}

TEST(DaemonLoggingTest, LinesCarryUtcTimeLevelAndTarget) {
  DaemonProcess d;
  ASSERT_TRUE(d.wait_for_output("Daemon listening"));
  // Each log line: a UTC timestamp with microseconds and Z, then the level, then the target.
  std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z +INFO corvel_core::daemon: Daemon starting on port \d+ \(pid=\d+\))");
  EXPECT_TRUE(std::regex_search(d.output(), line)) << d.output();
  EXPECT_NE(d.output().find(" INFO corvel_daemon: Sandbox daemon started on port "),
            std::string::npos);
}

TEST(DaemonLoggingTest, UnsetFilterWritesOnlyErrors) {
  DaemonProcess d({.env = {{"CORVEL_LOG", std::nullopt}}});
  d.get("/health");
  // With no filter set only errors are written, and a plain health request produces none.
  EXPECT_EQ(d.output(), "");
}

TEST(DaemonLoggingTest, TargetDirectiveCoversOnlyItsTargets) {
  DaemonProcess d({.env = {{"CORVEL_LOG", "corvel_daemon=info"}}});
  EXPECT_TRUE(d.wait_for_output("Sandbox daemon started"));
  // The directive enables only corvel_daemon, so corvel_core::daemon lines stay silent.
  EXPECT_EQ(d.output().find("corvel_core::daemon"), std::string::npos);
}

class RouterTest : public ::testing::Test {
 protected:
  // A suite set-up that throws only marks the tests skipped: keep the reason, and let
  // every test fail with it instead.
  static void SetUpTestSuite() {
    // One daemon is shared by the whole suite; tests here must not leave state that would change
    // what the others see.
    try {
      daemon_ = new DaemonProcess();
    } catch (const std::exception& e) {
      setup_failure_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    // Every test fails with the saved reason instead of being silently skipped.
    if (!daemon_) FAIL() << "the suite's daemon did not start: " << setup_failure_;
  }
  static DaemonProcess* daemon_;
  static std::string setup_failure_;
};
DaemonProcess* RouterTest::daemon_ = nullptr;
std::string RouterTest::setup_failure_;

// Rejection ladder: 404 for unknown paths (even the bare "/box"), 405 for a wrong method, 415 for
// a missing or wrong content type, 400 for JSON that does not parse, 422 for JSON of the wrong
// shape, with the field path in the message, and 413 for a 3 MiB body. Duplicate keys count as
// wrong shape.
TEST_F(RouterTest, RejectionsCarryTheirStatusAndLeadingPhrase) {
  struct Case {
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string body_prefix;
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"GET", "/nope", {}, "", 404, ""},
      {"GET", "/box", {}, "", 404, ""},
      {"POST", "/health", {}, "", 405, ""},
      {"GET", "/shutdown", {}, "", 405, ""},
      {"POST",
       "/box/create",
       {{"content-type", "text/plain"}},
       R"({"mode":"cli"})",
       415,
       "Expected request with `Content-Type: application/json`"},
      {"POST",
       "/box/create",
       {},
       R"({"mode":"cli"})",
       415,
       "Expected request with `Content-Type: application/json`"},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       R"({"mode":)",
       400,
       "Failed to parse the request body as JSON: "},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       "",
       400,
       "Failed to parse the request body as JSON: "},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       R"({"mode":1})",
       422,
       "Failed to deserialize the JSON body into the target type: mode: "},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       R"({"command":"x"})",
       422,
       "Failed to deserialize the JSON body into the target type: missing field `mode`"},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       R"({"mode":"cli","mode":"app"})",
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `mode`"},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       R"([1,2])",
       422,
       "Failed to deserialize the JSON body into the target type: "},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       R"({"mode":"cli","args":null})",
       422,
       "Failed to deserialize the JSON body into the target type: args: "},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       R"({"mode":"cli","cols":70000})",
       422,
       "Failed to deserialize the JSON body into the target type: cols: "},
      {"POST",
       "/box/create",
       {{"content-type", json}},
       std::string(3 * 1024 * 1024, ' '),
       413,
       "Failed to buffer the request body: "},
  };
  for (const auto& c : cases) {
    // Only the first 40 body characters go into the trace, which keeps the 3 MiB case readable.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
    auto res = daemon_->request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body.substr(0, c.body_prefix.size()), c.body_prefix) << res.body;
    // With no expected prefix, the body must be empty as well.
    if (c.body_prefix.empty()) {
      EXPECT_EQ(res.body, "");
    }
    // A 404 with an empty body is exempt from the content-type check; every other rejection must
    // be plain text.
    if (c.status != 404 || !res.body.empty()) {
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, MethodNotAllowedNamesTheAllowedMethod) {
  // HEAD is allowed wherever GET is.
  EXPECT_EQ(daemon_->request("POST", "/health").header("allow"), "GET,HEAD");
  EXPECT_EQ(daemon_->request("GET", "/shutdown").header("allow"), "POST");
  EXPECT_EQ(daemon_->request("DELETE", "/box/list").status, 405);
}

TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
  auto get = daemon_->get("/box/list");
  auto head = daemon_->request("HEAD", "/box/list");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  // The list does not change between the two calls, so HEAD's length must equal the size of GET's
  // body.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
}

TEST_F(RouterTest, PreflightIsAnsweredForAnyPath) {
  // A preflight succeeds even on a route that does not exist, and every allow header is a
  // wildcard.
  for (const char* path : {"/health", "/box/abc/close", "/no/such/route"}) {
    SCOPED_TRACE(path);
    auto res = daemon_->request("OPTIONS", path, "",
                                {{"origin", "https://example.com"},
                                 {"access-control-request-method", "POST"},
                                 {"access-control-request-headers", "content-type"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("access-control-allow-origin"), "*");
    EXPECT_EQ(res.header("access-control-allow-methods"), "*");
    EXPECT_EQ(res.header("access-control-allow-headers"), "*");
    EXPECT_NE(res.header("vary").value_or("").find("origin"), std::string::npos);
  }
}

TEST_F(RouterTest, EveryAnswerCarriesTheCrossOriginHeader) {
  EXPECT_EQ(daemon_->get("/health").header("access-control-allow-origin"), "*");
  EXPECT_EQ(daemon_->get("/missing").header("access-control-allow-origin"), "*");
}

TEST_F(RouterTest, GuardRefusesForeignHostsAndWebOrigins) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"host", "evil.example:15801"}}, 403},
      {{{"host", "localhost:15801"}}, 200},
      {{{"host", "LOCALHOST"}}, 200},
      {{{"host", "[::1]:15801"}}, 200},
      {{{"host", "127.0.0.1.evil.example"}}, 403},
      {{{"origin", "null"}}, 403},
      {{{"origin", "https://evil.example"}}, 403},
      {{{"origin", "http://localhost.evil.example"}}, 403},
      {{{"origin", "http://localhost:3000"}}, 200},
      {{{"origin", "http://127.0.0.1:5173"}}, 200},
      {{{"origin", "file://"}}, 200},
      {{{"origin", "app://corvel"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    auto res = daemon_->request("GET", "/health", "", c.headers);
    EXPECT_EQ(res.status, c.status);
    // Guard refusals answer in JSON with an "error" key, unlike the plain-text router rejections.
    if (c.status == 403) {
      EXPECT_EQ(res.header("content-type"), "application/json");
      EXPECT_TRUE(res.json().as_object().contains("error"));
    }
  }
}

TEST_F(RouterTest, RequestWithoutHostIsServed) {
  // HTTP/1.0 needs no Host header; with none present the guard lets the request through, and the
  // reply keeps version 1.0.
  auto reply = raw_exchange(daemon_->port(), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200") << reply;
}

TEST_F(RouterTest, MalformedRequestLineIsRefused) {
  auto reply = raw_exchange(daemon_->port(), "BLAH\r\n\r\n");
  // An unparsable request line is answered with a 1.1 status line.
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
}

TEST(RouterGuardSettingTest, AllowedOriginsVariableExtendsTheList) {
  // The value is a comma-separated list, the space after the comma is tolerated, and listing
  // "null" admits that origin.
  DaemonProcess d({.env = {{"CORVEL_ALLOWED_ORIGINS", "https://tool.example, null"}}});
  EXPECT_EQ(d.request("GET", "/health", "", {{"origin", "https://tool.example"}}).status, 200);
  EXPECT_EQ(d.request("GET", "/health", "", {{"origin", "null"}}).status, 200);
  EXPECT_EQ(d.request("GET", "/health", "", {{"origin", "https://other.example"}}).status, 403);
}

TEST(RouterDeadlineTest, ADribblingClientIsCutOff) {
  // Half a request and then silence: the daemon closes the connection once the
  // whole-request deadline (20 s) has passed, instead of waiting forever.
  DaemonProcess d;
  auto start = std::chrono::steady_clock::now();
  auto reply = raw_exchange(d.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                            std::chrono::seconds(40));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "");
  // The 35 s bound leaves room above the 20 s deadline while staying below the client's own wait.
  EXPECT_LT(waited, std::chrono::seconds(35));
  // Cutting off one client leaves the daemon serving others.
  EXPECT_EQ(d.get("/health").status, 200);
}

}  // namespace
