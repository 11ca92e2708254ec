// HTTP/2 with prior knowledge on the daemon's port: the same answers as HTTP/1.1
// (through curl and nghttp), many streams at once on one connection, a slow stream
// beside fast ones, and the connection-level defences against bad frames and floods.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/h2_client.hpp"

using namespace corvel_test;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// HTTP/2 error codes (RFC 9113, section 7).
constexpr std::uint32_t kProtocolError = 0x1, kFrameSizeError = 0x6, kRefusedStream = 0x7,
                        kCancel = 0x8, kCompressionError = 0x9, kEnhanceYourCalm = 0xb;

// Content type for the requests whose bodies are JSON.
const std::string kJson = "application/json";

// One request, sent both through DaemonProcess::request over HTTP/1.1 and through curl_h2, so the
// two answers can be compared.
struct Exchange {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request through `curl --http2-prior-knowledge`; status, headers and body as parsed
// from `curl -i`.
HttpResponse curl_h2(std::uint16_t port, const Exchange& x) {
  // The body goes through a file and --data-binary @file, so curl sends its bytes unchanged,
  // including the 3 MiB case.
  TempDir dir;
  const auto body_file = dir.path() / "body";
  std::ofstream(body_file, std::ios::binary) << x.body;
  std::vector<std::string> argv{"curl", "-s", "-i", "--http2-prior-knowledge", "-X", x.method};
  // For HEAD the argv is rebuilt with -I, which sends HEAD and reads only the head; no -X is
  // given.
  if (x.method == "HEAD") argv = {"curl", "-s", "-I", "--http2-prior-knowledge"};
  for (const auto& [k, v] : x.headers) argv.insert(argv.end(), {"-H", k + ": " + v});
  // A body is attached only when non-empty, so bodiless requests stay without one.
  if (!x.body.empty()) argv.insert(argv.end(), {"--data-binary", "@" + body_file.string()});
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, x.target));
  const std::string out = run_command(argv).out;
  HttpResponse res;
  const auto head_end = out.find("\r\n\r\n");
  // Output that does not start with "HTTP/2 " or has no blank line yields a default HttpResponse.
  if (out.rfind("HTTP/2 ", 0) != 0 || head_end == std::string::npos) return res;
  // The status is the three digits after "HTTP/2 ", at offset 7; "HTTP/2 200" gives 200.
  res.status = std::stoi(out.substr(7, 3));
  // Header lines start after the status line; each is split at its first ": ".
  std::size_t at = out.find("\r\n") + 2;
  while (at < head_end) {
    const auto eol = out.find("\r\n", at);
    const std::string line = out.substr(at, eol - at);
    const auto colon = line.find(": ");
    res.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 2;
  }
  // Everything after the blank line is the body.
  res.body = out.substr(head_end + 4);
  return res;
}

// The seconds of uptime may tick between the two requests.
std::string steady(const std::string& body) {
  // For example, "uptime_secs":12 becomes "uptime_secs":N, so both bodies compare equal.
  return std::regex_replace(body, std::regex("\"uptime_secs\":\\d+"), "\"uptime_secs\":N");
}

// Header fields in order; `connection` (HTTP/1.1's `close` after an early answer) has no
// place in HTTP/2 and is left out.
std::vector<std::pair<std::string, std::string>> sorted(
    std::vector<std::pair<std::string, std::string>> fields) {
  std::erase_if(fields, [](const auto& f) { return f.first == "connection"; });
  // Sorting makes the order of fields irrelevant; duplicates are kept.
  std::sort(fields.begin(), fields.end());
  return fields;
}

// A SETTINGS payload of n entries (each SETTINGS_MAX_CONCURRENT_STREAMS = 16).
std::string settings_entries(int n) {
  std::string out;
  // Built with an explicit length of 6 because of the NUL bytes: a 16-bit identifier 0x3, then the
  // 32-bit value 0x10. Twenty entries give a 120-byte payload.
  for (int i = 0; i < n; ++i) out += std::string("\0\x03\0\0\0\x10", 6);
  return out;
}

class Http2Test : public ::testing::Test {
 protected:
  // One daemon serves every test in the suite, so each test must close the sandboxes it makes.
  static void SetUpTestSuite() { daemon_ = new DaemonProcess(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static std::uint16_t port() { return daemon_->port(); }

  // The daemon still answers on a fresh HTTP/2 connection and over HTTP/1.1.
  static void expect_still_serving() {
    // A new connection, since the test's own may have been ended by GOAWAY.
    H2Client c(port());
    const auto id = c.submit("GET", "/health");
    ASSERT_TRUE(c.wait(id, seconds(10)));
    EXPECT_EQ(c.answer(id).status, 200);
    EXPECT_EQ(daemon_->get("/health").status, 200);
  }

  static DaemonProcess* daemon_;
};
DaemonProcess* Http2Test::daemon_ = nullptr;

TEST_F(Http2Test, CurlGetsTheSameAnswersAsHttp11) {
  // The cases are picked so that the set of statuses checked below is reached.
  const std::vector<Exchange> cases = {
      {"GET", "/health", {}, ""},
      {"HEAD", "/health", {}, ""},
      {"GET", "/box/list", {}, ""},
      {"GET", "/health?x=1", {}, ""},
      {"GET", "/nope", {}, ""},
      {"POST", "/health", {}, ""},
      {"POST", "/box/create", {{"content-type", "text/plain"}}, R"({"mode":"cli"})"},
      {"POST", "/box/create", {{"content-type", kJson}}, R"({"mode":)"},
      {"POST", "/box/create", {{"content-type", kJson}}, R"({"mode":1})"},
      {"POST", "/box/create", {{"content-type", kJson}}, std::string(3 * 1024 * 1024, ' ')},
      {"POST", "/box/nosuch/close", {}, ""},
      {"GET", "/box/nosuch/pty/cast?pid=x", {}, ""},
      {"POST", "/box/nosuch/pty/write", {{"content-type", kJson}}, R"({"data":"x"})"},
      {"OPTIONS", "/anything", {{"access-control-request-method", "POST"}}, ""},
      {"GET", "/health", {{"host", "evil.example:15801"}}, ""},
      {"GET", "/health", {{"origin", "https://evil.example"}}, ""},
      {"GET", "/health", {{"origin", "http://localhost:3000"}}, ""},
  };
  std::set<int> statuses;
  for (const auto& c : cases) {
    // The trace shows method, target, the first 20 bytes of the body and the first header's value.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 20) +
                 (c.headers.empty() ? "" : " " + c.headers[0].second));
    const auto h1 = daemon_->request(c.method, c.target, c.body, c.headers);
    const auto h2 = curl_h2(port(), c);
    EXPECT_EQ(h2.status, h1.status);
    EXPECT_EQ(steady(h2.body), steady(h1.body));
    // Headers are compared as sorted pairs, minus connection.
    EXPECT_EQ(sorted(h2.headers), sorted(h1.headers));
    statuses.insert(h2.status);
  }
  // Every kind of answer was among them: success, router rejections, a handler's
  // error and the guard's refusal.
  for (int s : {200, 400, 403, 404, 405, 413, 415, 422}) EXPECT_TRUE(statuses.contains(s)) << s;
}

TEST_F(Http2Test, NghttpGetsTheSameBodiesAsHttp11) {
  for (const std::string target : {"/health", "/box/list"}) {
    SCOPED_TRACE(target);
    // nghttp prints only the body, which is compared after the uptime is steadied.
    const auto out = run_command({"nghttp", fmt::format("http://127.0.0.1:{}{}", port(), target)});
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(steady(out.out), steady(daemon_->get(target).body));
  }
}

TEST_F(Http2Test, CliSandboxIsCreatedListedAndClosedOverHttp2) {
  H2Client c(port());
  const auto create = c.submit("POST", "/box/create",
                               R"({"mode":"cli","command":"/bin/sh","args":["-c","sleep 30"]})",
                               {{"content-type", kJson}});
  // Uses the client's default wait timeout.
  ASSERT_TRUE(c.wait(create));
  ASSERT_EQ(c.answer(create).status, 200) << c.answer(create).body;
  const auto made = json::parse(c.answer(create).body).as_object();
  const std::string id(made.at("sandbox_id").as_string());
  EXPECT_TRUE(made.contains("pty_pid"));

  // The list over HTTP/2 is the list over HTTP/1.1.
  const auto list = c.submit("GET", "/box/list");
  ASSERT_TRUE(c.wait(list));
  // The list must match the HTTP/1.1 list byte for byte.
  EXPECT_EQ(c.answer(list).body, daemon_->get("/box/list").body);
  EXPECT_NE(c.answer(list).body.find(id), std::string::npos);

  const auto close = c.submit("POST", "/box/" + id + "/close");
  ASSERT_TRUE(c.wait(close));
  EXPECT_EQ(c.answer(close).status, 200);
  EXPECT_EQ(c.answer(close).body, json::serialize(json::object{{"closed", id}}));
  // An empty list here holds only because no other test on the shared daemon left a sandbox open.
  EXPECT_EQ(daemon_->get("/box/list").body, "[]");
}

TEST_F(Http2Test, LargeAnswerArrivesWholeAcrossManyFrames) {
  // Far more than the client's initial window: the rest comes as it opens the window.
  const auto sb = create_script_sandbox(
      *daemon_, "head -c 300000 /dev/zero | tr '\\0' x; echo; echo DONE; sleep 60");
  // Waits up to 20 s for DONE, so the cast already holds all 300000 bytes of output when fetched.
  const auto done = daemon_->post_json("/box/" + sb.id + "/pty/wait",
                                       R"({"pattern":"DONE","from":0,"timeout_ms":20000})");
  ASSERT_EQ(json::parse(done.body).at("matched"), true) << done.body;
  const std::string target = "/box/" + sb.id + "/pty/cast";
  const auto h1 = daemon_->get(target);
  H2Client c(port());
  const auto id = c.submit("GET", target);
  ASSERT_TRUE(c.wait(id));
  EXPECT_EQ(c.answer(id).status, 200);
  // Larger than the output alone, since the cast carries more than the 300000 bytes printed.
  EXPECT_GT(c.answer(id).body.size(), 300000u);
  EXPECT_EQ(c.answer(id).body, h1.body);
  // Closes the sandbox so the shared daemon is left empty.
  daemon_->request("POST", "/box/" + sb.id + "/close");
}

TEST_F(Http2Test, WebSocketRouteSaysItNeedsHttp11) {
  // A WebSocket route reached over HTTP/2 answers 400 with a body starting with this text.
  const auto res = curl_h2(port(), {"GET", "/box/x/pty/ws/1000", {}, ""});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body.rfind("WebSocket routes are served over HTTP/1.1 only", 0), 0u) << res.body;
}

TEST_F(Http2Test, H2cUpgradeRequestIsAnsweredOverHttp11) {
  // Upgrade headers asking for h2c are ignored: the request is answered as plain HTTP/1.1.
  const auto res = daemon_->request("GET", "/health", "",
                                    {{"connection", "Upgrade, HTTP2-Settings"},
                                     {"upgrade", "h2c"},
                                     {"http2-settings", "AAMAAABkAARAAAAAAAIAAAAA"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json().at("status"), "ok");
}

TEST_F(Http2Test, HundredConcurrentStreamsOnOneConnectionAreAllAnswered) {
  // One connection (-c 1), up to 100 streams in flight (-m 100), 1000 requests in all (-n 1000).
  const auto out = run_command({"h2load", "-c", "1", "-m", "100", "-n", "1000",
                                fmt::format("http://127.0.0.1:{}/health", port())});
  EXPECT_NE(out.out.find("requests: 1000 total, 1000 started, 1000 done, 1000 succeeded, 0 failed"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("status codes: 1000 2xx"), std::string::npos) << out.out;
}

TEST_F(Http2Test, HundredSlowHandlersRunAtOnceOnOneConnection) {
  const auto sb = create_script_sandbox(*daemon_, "sleep 60");
  H2Client c(port());
  std::vector<std::int32_t> ids;
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) {
    // Each wait has a 1500 ms timeout on text the sleeping script never prints, so each ends after
    // about 1.5 s with matched false.
    ids.push_back(c.submit("POST", "/box/" + sb.id + "/pty/wait",
                           R"({"pattern":"never printed","timeout_ms":1500})",
                           {{"content-type", kJson}}));
  }
  for (auto id : ids) {
    ASSERT_TRUE(c.wait(id, seconds(30)));
    EXPECT_EQ(c.answer(id).status, 200);
    EXPECT_EQ(json::parse(c.answer(id).body).at("matched"), false);
  }
  // One after another they would take 150 s.
  EXPECT_LT(Clock::now() - start, seconds(20));
  daemon_->request("POST", "/box/" + sb.id + "/close");
}

TEST_F(Http2Test, ASlowStreamDoesNotHoldUpTheOthers) {
  const auto sb = create_script_sandbox(*daemon_, "sleep 60");
  H2Client c(port());
  // A 10 s wait goes first, and health is sent right after it on the same connection.
  const auto wait =
      c.submit("POST", "/box/" + sb.id + "/pty/wait",
               R"({"pattern":"never printed","timeout_ms":10000})", {{"content-type", kJson}});
  const auto asked = Clock::now();
  const auto health = c.submit("GET", "/health");
  ASSERT_TRUE(c.wait(health, seconds(5)));
  EXPECT_EQ(c.answer(health).status, 200);
  // Health is answered within 2 s while the wait is still open.
  EXPECT_LT(c.answer(health).ended_at - asked, seconds(2));
  EXPECT_FALSE(c.answer(wait).ended);

  ASSERT_TRUE(c.wait(wait, seconds(30)));
  EXPECT_EQ(c.answer(wait).status, 200);
  EXPECT_EQ(json::parse(c.answer(wait).body).at("matched"), false);
  // At least 9.5 s shows the wait ran to its own timeout instead of being cut short.
  EXPECT_GE(c.answer(wait).ended_at - asked, milliseconds(9500));
  daemon_->request("POST", "/box/" + sb.id + "/close");
}

// Bytes after the preface that a server must refuse, and the GOAWAY code each gets.
TEST_F(Http2Test, MalformedFramesEndTheConnectionWithTheirGoawayCode) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t code;
  };
  // Each case runs on a new raw connection: SETTINGS payloads must be a multiple of 6 bytes, PING
  // payloads exactly 8, and stream 0 carries no DATA.
  const std::vector<Case> cases = {
      {"SETTINGS of 5 bytes", h2_frame(kH2Settings, 0, 0, "12345"), kFrameSizeError},
      {"DATA on stream 0", h2_frame(kH2Data, 0, 0, "x"), kProtocolError},
      {"PING of 4 bytes", h2_frame(kH2Ping, 0, 0, "1234"), kFrameSizeError},
      {"HEADERS that are not HPACK",
       h2_frame(kH2Headers, kH2EndHeaders | kH2EndStream, 1, std::string(8, '\xff')),
       kCompressionError},
      {"CONTINUATION without HEADERS", h2_frame(kH2Continuation, kH2EndHeaders, 1, ""),
       kProtocolError},
      {"HTTP/1.1 after the preface", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kFrameSizeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H2Raw raw(port());
    raw.send(c.bytes);
    auto goaway = raw.read_until([](const H2Frame& f) { return f.type == kH2Goaway; });
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->error_code(), c.code);
    // And then the connection is closed.
    EXPECT_FALSE(raw.read_until([](const H2Frame&) { return false; }, seconds(5)));
    EXPECT_TRUE(raw.closed());
  }
  expect_still_serving();
}

// Streams left open (request bodies never sent) count against the limit of 100.
TEST_F(Http2Test, TooManyOpenStreamsAreRefused) {
  struct Case {
    bool settings_acked;
    std::uint8_t frame;  // what the 101st stream gets
    std::uint32_t code;
  };
  for (const auto& c :
       {Case{false, kH2RstStream, kRefusedStream}, Case{true, kH2Goaway, kProtocolError}}) {
    SCOPED_TRACE(c.settings_acked ? "after the client acknowledged the limit" : "before");
    H2Raw raw(port());
    // An empty SETTINGS frame with the ACK flag acknowledges the server's settings.
    std::string bytes = c.settings_acked ? h2_frame(kH2Settings, kH2Ack, 0, "") : "";
    for (std::uint32_t n = 0; n < 101; ++n) {
      // Client stream ids are odd: 1, 3, 5 and so on; n = 100 gives 201, the 101st stream, which
      // is the one reset. Passing false leaves each stream open with no body.
      bytes += h2_request(1 + 2 * n, "POST", "/box/create", port(), false);
    }
    raw.send(bytes);
    auto got = raw.read_until(
        [](const H2Frame& f) { return f.type == kH2Goaway || f.type == kH2RstStream; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, c.frame);
    EXPECT_EQ(got->error_code(), c.code);
    if (c.frame == kH2RstStream) {
      EXPECT_EQ(got->stream, 201u);
    }
  }
  expect_still_serving();
}

TEST_F(Http2Test, HeaderListsOverTheLimitAreRefused) {
  // Over 16 KiB: 431, as over HTTP/1.1, and the connection goes on.
  {
    H2Client c(port());
    // A 20 KiB value is over the 16 KiB limit.
    const auto id = c.submit("GET", "/health", "", {{"x-big", std::string(20 * 1024, 'a')}});
    ASSERT_TRUE(c.wait(id));
    EXPECT_EQ(c.answer(id).status, 431);
    EXPECT_EQ(c.answer(id).body, "Request header fields too large");
    const auto next = c.submit("GET", "/health");
    ASSERT_TRUE(c.wait(next));
    EXPECT_EQ(c.answer(next).status, 200);
  }
  // Far over it, in a run of CONTINUATION frames: the connection ends.
  {
    H2Fields fields{
        {":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/health"}};
    // Six 15000-byte values in one header block.
    for (int i = 0; i < 6; ++i)
      fields.emplace_back(fmt::format("x-{}", i), std::string(15000, 'q'));
    const std::string block = h2_header_block(fields);
    std::string bytes;
    // The block is cut into 16384-byte pieces: HEADERS with END_STREAM first, CONTINUATION after,
    // and END_HEADERS only on the piece that reaches the end.
    for (std::size_t at = 0; at < block.size(); at += 16384) {
      const bool last = at + 16384 >= block.size();
      bytes += h2_frame(at == 0 ? kH2Headers : kH2Continuation,
                        (at == 0 ? kH2EndStream : 0) | (last ? kH2EndHeaders : 0), 1,
                        block.substr(at, 16384));
    }
    H2Raw raw(port());
    raw.send(bytes);
    auto goaway = raw.read_until([](const H2Frame& f) { return f.type == kH2Goaway; });
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->error_code(), kEnhanceYourCalm);
  }
  expect_still_serving();
}

TEST_F(Http2Test, FloodsEndTheConnection) {
  struct Case {
    const char* what;
    std::string frame;
    std::size_t count;
  };
  // Counts sent in one write: 400000 PINGs of 17 bytes each (9-byte header plus 8-byte payload),
  // 400000 empty SETTINGS of 9 bytes, and 2000 opened and reset streams.
  const std::vector<Case> cases = {
      {"PING flood", h2_frame(kH2Ping, 0, 0, "12345678"), 400000},
      {"SETTINGS flood", h2_frame(kH2Settings, 0, 0, ""), 400000},
      // Open a stream and reset it at once, over and over.
      {"reset storm", "", 2000},
      {"SETTINGS of 20 entries", h2_frame(kH2Settings, 0, 0, settings_entries(20)), 1},
      // A header block that never ends.
      {"CONTINUATION run", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    H2Raw raw(port());
    std::string bytes;
    // A count of 0 marks the CONTINUATION run: HEADERS without END_HEADERS, then 20 CONTINUATION
    // frames, none of which ends the block.
    if (c.count == 0) {
      bytes = h2_frame(kH2Headers, kH2EndStream, 1, h2_header_block({{":method", "GET"}}));
      for (int n = 0; n < 20; ++n) {
        bytes += h2_frame(kH2Continuation, 0, 1, h2_header_block({{"x-a", "b"}}));
      }
    }
    for (std::uint32_t n = 0; n < c.count; ++n) {
      // An empty frame marks the reset storm: each odd stream gets a complete GET, then an
      // RST_STREAM with code 0x8 in its 4-byte payload.
      if (c.frame.empty()) {
        const std::uint32_t id = 1 + 2 * n;
        bytes += h2_request(id, "GET", "/health", port(), true);
        bytes += h2_frame(kH2RstStream, 0, id, std::string("\0\0\0\x08", 4));
      } else {
        bytes += c.frame;
      }
    }
    raw.send(bytes);
    // Waits up to 20 s for the GOAWAY, then up to 10 s for the close.
    auto goaway = raw.read_until([](const H2Frame& f) { return f.type == kH2Goaway; }, seconds(20));
    ASSERT_TRUE(goaway);
    EXPECT_EQ(goaway->error_code(), kEnhanceYourCalm);
    EXPECT_FALSE(raw.read_until([](const H2Frame&) { return false; }, seconds(10)));
    EXPECT_TRUE(raw.closed());
  }
  expect_still_serving();
}

TEST_F(Http2Test, ARequestThatNeverEndsIsCancelledAtTheDeadline) {
  // Headers, then no body: the stream is reset once the request deadline (20 s) has
  // passed; the connection itself goes on.
  H2Raw raw(port());
  // false leaves END_STREAM off the headers, so the daemon waits for a body that never comes.
  raw.send(h2_request(1, "POST", "/box/create", port(), false));
  const auto start = Clock::now();
  auto rst = raw.read_until([](const H2Frame& f) { return f.type == kH2RstStream; }, seconds(40));
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->stream, 1u);
  EXPECT_EQ(rst->error_code(), kCancel);
  // At least 19 s allows for the time between the daemon receiving the headers and start being
  // taken.
  EXPECT_GE(Clock::now() - start, seconds(19));
  // A new stream, 3, on the same connection gets its HEADERS answer, so only stream 1 was ended.
  raw.send(h2_request(3, "GET", "/health", port(), true));
  auto answer = raw.read_until([](const H2Frame& f) { return f.type == kH2Headers; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stream, 3u);
}

}  // namespace
