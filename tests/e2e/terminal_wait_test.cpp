// Waiting for output and recording it, against the real daemon.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/asciicast_reader.hpp"
#include "support/daemon_process.hpp"

using namespace corvel_test;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

using Sandbox = ScriptSandbox;

class TerminalWaitTest : public ::testing::Test {
 protected:
  Sandbox create_sh(const std::string& script) { return create_script_sandbox(d, script); }

  // POST /box/{id}/pty/wait on its own connection; long waits need a long client timeout.
  HttpResponse wait(const Sandbox& sb, json::object body) {
    return http_request(d.port(), "POST", "/box/" + sb.id + "/pty/wait", json::serialize(body),
                        {{"content-type", "application/json"}}, std::chrono::seconds(60));
  }

  void write(const Sandbox& sb, const std::string& data) {
    json::object body;
    body["data"] = data;
    auto res = d.post_json("/box/" + sb.id + "/pty/write", json::serialize(body));
    ASSERT_EQ(res.status, 200) << res.body;
  }

  // Waits until the output holds pattern, from the start; the answer's object.
  json::object wait_matched(const Sandbox& sb, const std::string& pattern) {
    auto res = wait(sb, {{"pattern", pattern}, {"from", 0}, {"timeout_ms", 20000}});
    EXPECT_EQ(res.status, 200) << res.body;
    auto o = res.json().as_object();
    EXPECT_EQ(o.at("matched"), true) << res.body;
    return o;
  }

  DaemonProcess d;
};

std::uint64_t u64(const json::object& o, const char* key) {
  return o.at(key).to_number<std::uint64_t>();
}

// The mechanism check: the answer comes from the output itself, not from a poll.
TEST_F(TerminalWaitTest, WaitStartedBeforeTheOutputAnswersRightAfterIt) {
  auto sb = create_sh("exec cat");
  std::vector<double> latencies;
  for (int round = 0; round < 5; ++round) {
    const std::string marker = "marker-" + std::to_string(round);
    auto answer = std::async(std::launch::async, [&] {
      auto res = wait(sb, {{"pattern", marker}, {"timeout_ms", 20000}});
      return std::make_pair(res, Clock::now());
    });
    // The wait is registered well before the output; its "from" is the end at that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write(sb, marker + "\r");
    const auto written = Clock::now();
    auto [res, answered] = answer.get();
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json().at("matched"), true) << res.body;
    latencies.push_back(std::chrono::duration<double, std::milli>(answered - written).count());
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("wait answered %.2f ms (median) after the write\n", latencies[2]);
  // Generous for a loaded machine; a poller of the scrollback at 50 ms or more fails it.
  EXPECT_LT(latencies[2], 40.0);
}

TEST_F(TerminalWaitTest, PatternSplitAcrossWritesSecondsApartMatches) {
  auto sb = create_sh("printf 'alpha-be'; sleep 1.5; printf 'ta-gamma'; exec cat");
  const auto started = Clock::now();
  auto res = wait(sb, {{"pattern", "be(ta)-g"}, {"from", 0}, {"timeout_ms", 20000}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1000));
  EXPECT_EQ(res.json(), json::parse(R"({"matched":true,"match":"beta-g","groups":["ta"],
                                       "start":6,"end":12})"));
}

// A client loops with "from": each answer's end starts the next wait.
TEST_F(TerminalWaitTest, FromFindsTheNextOccurrenceAndTimesOutAfterTheLast) {
  auto sb = create_sh("printf 'tick 1\\ntick 2\\n'; exec cat");
  auto first = wait_matched(sb, R"(tick (\d))");
  EXPECT_EQ(first.at("groups"), json::array{"1"});
  auto second = wait(sb, {{"pattern", R"(tick (\d))"}, {"from", first.at("end")}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json(), json::parse(R"({"matched":true,"match":"tick 2","groups":["2"],
                                          "start":8,"end":14})"));
  auto third = wait(sb, {{"pattern", R"(tick (\d))"}, {"from", 14}, {"timeout_ms", 300}});
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(third.json(), json::parse(R"({"matched":false,"end":16})"));
}

TEST_F(TerminalWaitTest, SessionExitEndsTheWait) {
  auto sb = create_sh("printf done; sleep 0.5");
  const auto started = Clock::now();
  auto res = wait(sb, {{"pattern", "never"}, {"from", 0}, {"timeout_ms", 30000}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(res.json(), json::parse(R"({"matched":false,"end":4,"exited":true})"));
  // Its output still matches afterwards, while the session is registered.
  auto later = wait(sb, {{"pattern", "do(ne)"}, {"from", 0}});
  EXPECT_EQ(later.json().at("groups"), json::array{"ne"}) << later.body;
}

TEST_F(TerminalWaitTest, RequestsThatAreRefused) {
  auto sb = create_sh("printf hello; exec cat");
  wait_matched(sb, "hello");
  const std::string path = "/box/" + sb.id + "/pty/wait";
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;  ///< the JSON error text, or the start of a plain-text rejection
  };
  const Case cases[] = {
      {path, R"({"pattern":"(abc"})", 400, "Invalid pattern: missing ): (abc"},
      {path, R"({"pattern":"x","timeout_ms":600001})", 400, "timeout_ms must be at most 600000"},
      {path, R"({"pattern":"x","from":6})", 400, "from 6 is past the end of the output (5)"},
      {path, R"({"pattern":"x","pid":999999})", 404, "PTY session 999999 not found"},
      {"/box/nosuch/pty/wait", R"({"pattern":"x"})", 404, "Sandbox 'nosuch' not found"},
      {path, R"({"from":0})", 422, "Failed to deserialize the JSON body into the target type"},
      {path, R"({"pattern":"x","strip_ansi":1})", 422, "Failed to deserialize the JSON body"},
      {"/box/" + sb.id + "/pty/cast?pid=999999", "", 404, "PTY session 999999 not found"},
      {"/box/nosuch/pty/cast", "", 404, "Sandbox 'nosuch' not found"},
      {"/box/" + sb.id + "/pty/cast?pid=x", "", 400, "Failed to deserialize query string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto res = c.body.empty() ? d.get(c.target) : d.post_json(c.target, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (res.header("content-type") == "application/json") {
      EXPECT_EQ(res.json().at("error"), c.error.c_str());
    } else {
      EXPECT_EQ(res.body.substr(0, c.error.size()), c.error);
    }
  }
}

// Offsets given with strip_ansi still count the raw output, escape sequences included.
TEST_F(TerminalWaitTest, StripAnsiMatchesAColouredPrompt) {
  auto sb = create_sh(R"(printf '\033[1;32muser@box\033[0m:\033[34m~\033[0m$ '; exec cat)");
  const std::string pattern = R"(user@box:~\$ $)";
  auto stripped = wait(sb, {{"pattern", pattern}, {"from", 0}, {"strip_ansi", true}});
  ASSERT_EQ(stripped.status, 200) << stripped.body;
  EXPECT_EQ(stripped.json(), json::parse(R"({"matched":true,"match":"user@box:~$ ","groups":[],
                                            "start":7,"end":32})"));
  auto raw = wait(sb, {{"pattern", pattern}, {"from", 0}, {"timeout_ms", 300}});
  EXPECT_EQ(raw.json(), json::parse(R"({"matched":false,"end":32})")) << raw.body;
}

TEST_F(TerminalWaitTest, TrimmedOffsetStartsAtTheOldestRetainedByte) {
  auto sb = create_sh("head -c 12000000 /dev/zero | tr '\\0' x; printf END; exec cat");
  // Once all of it is out, the store holds only its newest 10 MiB.
  ASSERT_TRUE(eventually(
      [&] {
        return wait(sb, {{"pattern", "x"}, {"from", 12000003}, {"timeout_ms", 0}}).status == 200;
      },
      std::chrono::seconds(60)));
  auto res = wait(sb, {{"pattern", "^x+END"}, {"from", 0}});
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  auto o = res.json().as_object();
  ASSERT_TRUE(o.contains("start")) << res.body.substr(0, 200);
  EXPECT_EQ(o.at("matched"), true);
  EXPECT_EQ(o.at("truncated"), true);
  EXPECT_GT(u64(o, "start"), 0u);
  EXPECT_EQ(u64(o, "end"), 12000003u);
  EXPECT_LE(u64(o, "end") - u64(o, "start"), 10485760u);
}

TEST_F(TerminalWaitTest, HundredConcurrentWaitersAllAnswer) {
  auto sb = create_sh("exec cat");
  std::vector<std::future<HttpResponse>> answers;
  for (int i = 0; i < 100; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return wait(sb, {{"pattern", "go-(now)"}, {"from", 0}, {"timeout_ms", 30000}});
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  write(sb, "go-now\r");
  for (auto& a : answers) {
    auto res = a.get();
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json(), json::parse(R"({"matched":true,"match":"go-now","groups":["now"],
                                         "start":0,"end":6})"));
  }
}

// The exponential-backtracking classic on 1 MB: RE2 answers in linear time, with and
// without the closing byte.
TEST_F(TerminalWaitTest, PathologicalPatternOnAMegabyteAnswersPromptly) {
  auto sb = create_sh("head -c 1048576 /dev/zero | tr '\\0' a; exec cat");
  // Every byte is out once a wait may start at the last one.
  ASSERT_TRUE(eventually([&] {
    return wait(sb, {{"pattern", "x"}, {"from", 1048576}, {"timeout_ms", 0}}).status == 200;
  }));
  auto started = Clock::now();
  auto missing = wait(sb, {{"pattern", "(a*)*b"}, {"from", 0}, {"timeout_ms", 500}});
  EXPECT_EQ(missing.json(), json::parse(R"({"matched":false,"end":1048576})")) << missing.body;
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  write(sb, "b");
  started = Clock::now();
  auto found = wait(sb, {{"pattern", "(a*)*b"}, {"from", 0}, {"timeout_ms", 20000}});
  ASSERT_EQ(found.status, 200);
  auto o = found.json().as_object();
  EXPECT_EQ(o.at("matched"), true);
  EXPECT_EQ(u64(o, "start"), 0u);
  EXPECT_EQ(u64(o, "end"), 1048577u);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

// A recording of a session with a resize, read as a player reads it.
TEST_F(TerminalWaitTest, RecordingPlaysBackTheScrollbackWithItsResize) {
  auto sb =
      create_sh("printf 'one\\r\\n'; sleep 0.3; printf '\\033[1mtwo\\033[0m\\r\\n'; exec cat");
  wait_matched(sb, "two");
  {
    WsClient ws(d.port(), "/box/" + sb.id + "/pty/ws/" + std::to_string(sb.pid));
    ws.send_text(R"({"type":"resize","cols":100,"rows":30})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ws.send_binary("three\r");
    // The line's echo, then cat's copy of it.
    std::string seen;
    ASSERT_TRUE(ws.read_until("three\r\nthree\r\n", seen)) << seen;
  }
  std::string scrollback;
  {
    WsClient replay(d.port(), "/box/" + sb.id + "/pty/ws/" + std::to_string(sb.pid));
    ASSERT_TRUE(replay.read_until("three\r\nthree\r\n", scrollback)) << scrollback;
  }

  auto res = d.get("/box/" + sb.id + "/pty/cast");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type"), "application/x-asciicast");
  std::string error;
  auto cast = read_cast(res.body, error);
  ASSERT_TRUE(cast) << error << "\n" << res.body;
  EXPECT_EQ(cast->header.at("version"), 2);
  EXPECT_EQ(cast->header.at("width"), 80);
  EXPECT_EQ(cast->header.at("height"), 24);
  EXPECT_EQ(cast->header.at("title"), "/bin/sh");
  const auto age = std::time(nullptr) - cast->header.at("timestamp").to_number<std::int64_t>();
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 60);
  EXPECT_EQ(cast->output(), scrollback);
  EXPECT_EQ(cast->resizes(), std::vector<std::string>{"100x30"});
  for (std::size_t i = 1; i < cast->events.size(); ++i) {
    EXPECT_LE(cast->events[i - 1].time, cast->events[i].time) << i;
  }
  // The resize comes after "two" and before the typed line's echo.
  std::size_t resize_at = 0;
  while (resize_at < cast->events.size() && cast->events[resize_at].code != "r") ++resize_at;
  Cast before = *cast;
  before.events.resize(resize_at);
  // The terminal turns each line feed into CR LF.
  EXPECT_EQ(before.output(), "one\r\r\n\x1b[1mtwo\x1b[0m\r\r\n");
  // The same pid named explicitly gives the same recording.
  auto named = d.get("/box/" + sb.id + "/pty/cast?pid=" + std::to_string(sb.pid));
  EXPECT_EQ(named.body, res.body);

  // A player's own reading, when asciinema is installed.
  if (::access("/usr/bin/asciinema", X_OK) == 0) {
    TempDir dir;
    const auto file = dir.path() / "session.cast";
    std::ofstream(file, std::ios::binary) << res.body;
    const auto out = dir.path() / "played";
    // asciinema reads keys from /dev/tty, so it runs under script(1)'s terminal while
    // what it plays goes straight to a file.
    const std::string command = "HOME=" + dir.path().string() +
                                " script -qec '/usr/bin/asciinema cat " + file.string() + " > " +
                                out.string() + "' /dev/null > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string played = slurp(out);
    EXPECT_EQ(played, scrollback);
  } else {
    std::printf("asciinema not installed: the player check is skipped\n");
  }
}

}  // namespace
