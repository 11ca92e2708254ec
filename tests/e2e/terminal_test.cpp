// The terminal WebSocket and the write endpoint against the real daemon.

#include <locale.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"

using namespace corvel_test;
namespace json = boost::json;

namespace {

using Sandbox = ScriptSandbox;

class TerminalTest : public ::testing::Test {
 protected:
  Sandbox create_sh(const std::string& script, const std::string& shell = "/bin/sh") {
    return create_script_sandbox(d, script, shell);
  }
  DaemonProcess d;
};

TEST_F(TerminalTest, ScrollbackComesFirstAsSeparateFramesThenLiveOutput) {
  auto sb = create_sh("echo first; sleep 0.3; echo second; sleep 0.3; echo third; exec cat");
  // Wait until the three lines are in the scrollback.
  ASSERT_TRUE(eventually([&] {
    WsClient probe(d.port(), sb.ws_path());
    std::string seen;
    return probe.read_until("third", seen, std::chrono::milliseconds(300));
  }));
  WsClient ws(d.port(), sb.ws_path());
  std::vector<std::string> frames;
  for (int i = 0; i < 3; ++i) {
    auto m = ws.read(std::chrono::seconds(5));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->first) << "server frames are binary";
    frames.push_back(m->second);
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"first\r\n", "second\r\n", "third\r\n"}));
  ws.send_text("live\r");
  std::string seen;
  EXPECT_TRUE(ws.read_until("live\r\nlive\r\n", seen)) << seen;
}

// A client that attaches later replays the output without the program's old questions
// to its terminal (here a cursor-position request split across two stored chunks), so
// it cannot answer them into the program; live output is passed on untouched.
TEST_F(TerminalTest, ReplayLeavesOutTheProgramsQuestions) {
  auto sb = create_sh("printf 'asking\\033[6'; sleep 0.3; printf 'n\\033[31mred\\n'; exec cat");
  std::string live;
  {
    WsClient first(d.port(), sb.ws_path());
    ASSERT_TRUE(first.read_until("red\r\n", live)) << live;
  }
  EXPECT_NE(live.find("\x1b[6n"), std::string::npos) << "live output keeps the question";
  WsClient later(d.port(), sb.ws_path());
  std::string replayed;
  ASSERT_TRUE(later.read_until("red\r\n", replayed)) << replayed;
  EXPECT_EQ(replayed, "asking\x1b[31mred\r\n");
}

// Every attached terminal answers a program's question; the program gets the answer of
// the first client still attached only, and the others' keys still arrive.
TEST_F(TerminalTest, OnlyTheFirstAttachedClientAnswersTheProgram) {
  // Prints each answer it reads (up to R) with ESC shown as E.
  auto sb = create_sh(
      "stty -echo; read -r go; printf 'asking\\n'; n=0; while IFS= read -rsd R r; do "
      "n=$((n+1)); printf 'reply %d [%s]\\n' $n \"${r//$'\\e'/E}\"; done",
      "/bin/bash");
  // b attaches once a is fully attached (it has been served output).
  WsClient a(d.port(), sb.ws_path());
  std::string seen_a, seen_b;
  a.send_text("go\r");
  ASSERT_TRUE(a.read_until("asking", seen_a)) << seen_a;
  WsClient b(d.port(), sb.ws_path());
  ASSERT_TRUE(b.read_until("asking", seen_b)) << seen_b;
  b.send_text("\x1b[5;7R");  // dropped: a answers
  a.send_text("\x1b[5;8R");
  ASSERT_TRUE(a.read_until("reply 1 [E[5;8]", seen_a)) << seen_a;
  b.send_text("q\x1b[6;1R");  // the report is dropped, the key is typed
  a.send_text("\x1b[6;2R");
  ASSERT_TRUE(a.read_until("reply 2 [", seen_a)) << seen_a;
  // Once a is gone (the daemon notices the close a moment later), b answers.
  a.close();
  ASSERT_TRUE(eventually([&] {
    b.send_text("\x1b[7;3R");
    return b.read_until("reply 3 [", seen_b, std::chrono::milliseconds(300));
  })) << seen_b;
  ASSERT_TRUE(b.read_until("]\r\n", seen_b)) << seen_b;
  // The key arrived before or after a's second answer; nothing of b's answers while a
  // was attached did.
  const std::string replies = seen_b.substr(seen_b.find("reply 1"));
  EXPECT_TRUE(replies == "reply 1 [E[5;8]\r\nreply 2 [qE[6;2]\r\nreply 3 [E[7;3]\r\n" ||
              replies == "reply 1 [E[5;8]\r\nreply 2 [E[6;2]\r\nreply 3 [qE[7;3]\r\n")
      << replies;
}

TEST_F(TerminalTest, TypingAndResizingThroughTheSocket) {
  auto sb = create_sh("exec sh");
  WsClient ws(d.port(), sb.ws_path());
  std::string seen;
  ws.send_text("echo hi\r");
  EXPECT_TRUE(ws.read_until("hi\r\n", seen)) << seen;

  struct Case {
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"resize","cols":100,"rows":30})", "30 100"},
      {R"({"type":"resize"})", "24 80"},
      {R"({"type":"resize","cols":65616,"rows":40})", "40 80"},
      {R"({"type":"resize","cols":120.0,"rows":-3})", "24 80"},
      {R"({"rows":33,"cols":111,"type":"resize"})", "33 111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ws.send_text(c.message);
    ws.send_binary("stty size\r");
    seen.clear();
    EXPECT_TRUE(ws.read_until(c.expected + "\r\n", seen)) << seen;
  }
  // JSON that is not a resize message is typed verbatim.
  ws.send_text(R"({"type":"input"})");
  ws.send_text("\r");
  seen.clear();
  EXPECT_TRUE(ws.read_until(R"({"type":"input"})", seen)) << seen;
}

TEST_F(TerminalTest, UpgradeRejections) {
  auto unknown = ws_upgrade_attempt(d.port(), "/box/x/pty/ws/999999");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(std::string(unknown.json().at("error").as_string()),
            "Process error: PTY session 999999 not found: Process error: Process 999999 not found");
  auto bad = ws_upgrade_attempt(d.port(), "/box/x/pty/ws/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.substr(0, 13), "Invalid URL: ");
  auto sb = create_sh("exec cat");
  EXPECT_EQ(d.get(sb.ws_path()).status, 400) << "a plain GET is not an upgrade";
  auto foreign = http_request(d.port(), "GET", sb.ws_path(), "",
                              {{"connection", "upgrade"},
                               {"upgrade", "websocket"},
                               {"sec-websocket-version", "13"},
                               {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                               {"origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
}

TEST_F(TerminalTest, ClosingTheSandboxEndsTheConnectionAfterItsOutput) {
  // Steady output up to the moment of the close: whatever was gathered is sent, then
  // the connection ends (without a Close frame of the server's own).
  auto sb = create_sh("echo ready; while :; do echo tick; sleep 0.01; done");
  WsClient ws(d.port(), sb.ws_path());
  std::string seen;
  ASSERT_TRUE(ws.read_until("ready", seen));
  ASSERT_TRUE(ws.read_until("tick", seen));
  auto closed = d.request("POST", "/box/" + sb.id + "/close");
  EXPECT_EQ(closed.status, 200);
  while (auto m = ws.read(std::chrono::seconds(10))) seen += m->second;
  EXPECT_TRUE(ws.ended());
  EXPECT_EQ(seen.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(TerminalTest, WriteEndpointAnswersAndRejects) {
  auto sb = create_sh("exec cat");
  WsClient ws(d.port(), sb.ws_path());
  auto ok = d.post_json("/box/" + sb.id + "/pty/write", R"({"data":"echo ok\n"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"bytes":8,"written":true})");
  std::string seen;
  EXPECT_TRUE(ws.read_until("echo ok", seen)) << seen;

  struct Case {
    std::string target, body;
    int status;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"/box/abc/pty/write", R"({"data":"x"})", 500,
       R"({"error":"Process error: Sandbox abc not found"})"},
      {"/box/" + sb.id + "/pty/write", R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `data`"},
      {"/box/" + sb.id + "/pty/write", R"({"data":"a","data":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `data`"},
      {"/box/" + sb.id + "/pty/write", R"({"data":5})", 422,
       "Failed to deserialize the JSON body into the target type: data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto res = d.post_json(c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body.substr(0, c.prefix.size()), c.prefix) << res.body;
  }
}

TEST_F(TerminalTest, TwoClientsBothSeeEverything) {
  auto sb = create_sh("exec cat");
  WsClient a(d.port(), sb.ws_path());
  WsClient b(d.port(), sb.ws_path());
  a.send_text("from-a\r");
  b.send_text("from-b\r");
  for (WsClient* c : {&a, &b}) {
    std::string seen;
    EXPECT_TRUE(c->read_until("from-a", seen)) << seen;
    EXPECT_TRUE(c->read_until("from-b", seen)) << seen;
  }
}

// Checks that the concatenated output holds every number 1..n in order.
class LineChecker {
 public:
  void feed(const std::string& data) {
    buffer_ += data;
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buffer_.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
        if (line != "DONE") ++bad_;
        if (line == "DONE") done_ = true;
        continue;
      }
      if (std::stoull(line) != next_) ++bad_;
      next_ = std::stoull(line) + 1;
    }
    buffer_.erase(0, start);
  }
  std::uint64_t next() const { return next_; }
  std::uint64_t bad() const { return bad_; }
  bool done() const { return done_; }

 private:
  std::string buffer_;
  std::uint64_t next_ = 1;
  std::uint64_t bad_ = 0;
  bool done_ = false;
};

TEST_F(TerminalTest, HeavyOutputArrivesCompleteAndInOrderDespiteAStalledClient) {
  // About 100 MB of numbered lines, printed once both clients are connected.
  constexpr std::uint64_t kLines = 12'000'000;
  auto sb = create_sh("read go; seq 1 " + std::to_string(kLines) + "; echo DONE; exec cat");

  // A client that connects and then never reads.
  WsClient stalled(d.port(), sb.ws_path());
  WsClient fast(d.port(), sb.ws_path());
  fast.send_text("go\r");
  LineChecker checker;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (!checker.done() && std::chrono::steady_clock::now() < deadline) {
    auto m = fast.read(std::chrono::seconds(30));
    if (!m) break;
    checker.feed(m->second);
  }
  EXPECT_TRUE(checker.done());
  EXPECT_EQ(checker.next(), kLines + 1);
  EXPECT_EQ(checker.bad(), 1u) << "only the echoed 'go' line is not a number";
  EXPECT_EQ(d.get("/health").status, 200);
}

// Reads the fast client until DONE; returns the longest wait between two frames.
std::chrono::steady_clock::duration read_all(WsClient& ws, LineChecker& checker,
                                             std::chrono::steady_clock::duration budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto last = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  while (!checker.done() && std::chrono::steady_clock::now() < deadline) {
    auto m = ws.read(std::chrono::seconds(30));
    if (!m) break;
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
    checker.feed(m->second);
  }
  return longest;
}

// A program flooding its terminal goes at the pace of its slowest reading client, so
// a client that keeps reading misses nothing; a client that stops reading holds it
// back only for a moment, and catches up (with what is still retained) when it reads
// again.
TEST_F(TerminalTest, AReadingClientMissesNothingWhileAnotherStallsAndResumes) {
  // About 200 MB of numbered lines.
  constexpr std::uint64_t kLines = 24'000'000;
  auto sb = create_sh("read go; seq 1 " + std::to_string(kLines) + "; echo DONE; exec cat");
  WsClient stalled(d.port(), sb.ws_path());
  WsClient fast(d.port(), sb.ws_path());
  std::thread resumer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    LineChecker late;
    read_all(stalled, late, std::chrono::minutes(4));
    EXPECT_TRUE(late.done()) << "the stalled client catches up to the end";
  });
  fast.send_text("go\r");
  LineChecker checker;
  const auto longest = read_all(fast, checker, std::chrono::minutes(4));
  resumer.join();
  EXPECT_TRUE(checker.done());
  EXPECT_EQ(checker.next(), kLines + 1);
  EXPECT_EQ(checker.bad(), 1u) << "only the echoed 'go' line is not a number";
  EXPECT_LT(longest, std::chrono::seconds(4))
      << "the stalled client held the output back for its whole stall";
}

TEST_F(TerminalTest, AClientThatPausesNowAndThenMissesNothing) {
  constexpr std::uint64_t kLines = 24'000'000;
  auto sb = create_sh("read go; seq 1 " + std::to_string(kLines) + "; echo DONE; exec cat");
  WsClient ws(d.port(), sb.ws_path());
  ws.send_text("go\r");
  LineChecker checker;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  auto next_pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  while (!checker.done() && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() > next_pause) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      next_pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    }
    auto m = ws.read(std::chrono::seconds(30));
    if (!m) break;
    checker.feed(m->second);
  }
  EXPECT_TRUE(checker.done());
  EXPECT_EQ(checker.next(), kLines + 1);
  EXPECT_EQ(checker.bad(), 1u);
}

// While a slow client holds the program's output back, the session still takes a
// resize, input and a close at once.
TEST(TerminalPacingTest, APausedSessionStillAnswersResizeInputAndClose) {
  DaemonProcess d({.env = {{"CORVEL_LOG", "corvel_core::process=debug"}}});
  const Sandbox sb = create_script_sandbox(d, "tty; read go; exec yes 0123456789abcdef");
  WsClient slow(d.port(), sb.ws_path());
  std::string seen;
  ASSERT_TRUE(slow.read_until("\n", seen)) << seen;
  const std::string tty = seen.substr(0, seen.find('\r'));
  ASSERT_EQ(tty.rfind("/dev/pts/", 0), 0u) << seen;
  slow.send_text("go\r");
  // Reading a frame now and then keeps the client active, so the program waits for it.
  std::atomic<bool> reading{true};
  std::atomic<int> frames{0};
  std::jthread reader([&] {
    while (reading && slow.read(std::chrono::seconds(5))) {
      ++frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    ~Stop() { flag = false; }
  } stop{reading};
  ASSERT_TRUE(d.wait_for_output("output paused for a slow client", std::chrono::seconds(30)))
      << frames << " frames read";

  auto timed = [](auto&& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::steady_clock::now() - start;
  };
  slow.send_text(R"({"type":"resize","cols":101,"rows":33})");
  EXPECT_TRUE(eventually(
      [&] {
        return run_command({"stty", "-F", tty, "size"}).out == "33 101\n";
      },
      std::chrono::seconds(2)));
  EXPECT_LT(timed([&] {
              EXPECT_EQ(d.post_json("/box/" + sb.id + "/pty/write", R"({"data":"x"})").status, 200);
            }),
            std::chrono::seconds(2));
  EXPECT_LT(timed([&] { EXPECT_EQ(d.post_json("/box/" + sb.id + "/close", "{}").status, 200); }),
            std::chrono::seconds(3));
}

// Output reaches an idle connection as it comes, with no periodic flush to wait for.
TEST_F(TerminalTest, AnEchoedKeystrokeArrivesPromptly) {
  auto sb = create_sh("exec cat");
  WsClient ws(d.port(), sb.ws_path());
  std::vector<std::chrono::steady_clock::duration> samples;
  for (int i = 0; i < 50; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    const auto start = std::chrono::steady_clock::now();
    ws.send_binary(key);
    std::string seen;
    ASSERT_TRUE(ws.read_until(key, seen)) << seen;
    samples.push_back(std::chrono::steady_clock::now() - start);
  }
  std::nth_element(samples.begin(), samples.begin() + 25, samples.end());
  EXPECT_LT(samples[25], std::chrono::milliseconds(5));
}

// Without LANG the children get a UTF-8 locale that exists on this system; an explicit
// LANG is passed on as it is.
TEST(TerminalLocaleTest, ChildrenGetAUtf8LocaleThatExists) {
  locale_t us = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  const std::string expected = us ? "en_US.UTF-8" : "C.UTF-8";
  if (us) ::freelocale(us);
  struct Case {
    std::optional<std::string> lang;
    std::string shown;
    std::string charmap;
  };
  const Case cases[] = {
      {std::nullopt, expected, "UTF-8"},
      {"C", "C", "ANSI_X3.4-1968"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.value_or("(unset)"));
    DaemonProcess d(
        {.env = {{"LANG", c.lang}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}}});
    const Sandbox sb = create_script_sandbox(
        d, "echo \"lang=[$LANG]\"; echo \"map=[$(locale charmap)]\"; exec cat");
    WsClient ws(d.port(), sb.ws_path());
    std::string seen;
    EXPECT_TRUE(ws.read_until("map=[" + c.charmap + "]", seen)) << seen;
    EXPECT_NE(seen.find("lang=[" + c.shown + "]"), std::string::npos) << seen;
  }
}

}  // namespace
