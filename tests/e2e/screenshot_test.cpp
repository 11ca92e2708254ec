// Screenshots over real HTTP and WebSocket on a private desktop: the renderer channel
// (the test plays the desktop app's renderer on /screenshot/ws), the X11 fallback,
// re-discovery of a stale window, the region endpoint and the window list.

#include <signal.h>
#include <spng.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include "capture/screen_capture.hpp"
#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/h2_client.hpp"

using namespace corvel_test;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// These are daemon texts: the first two are failure reasons that appear in log lines, and the last
// two are log lines that mark a renderer socket opening or closing.
constexpr std::string_view kNotConnected =
    "WebSocket not connected (renderer may be closed or not yet connected)";
constexpr std::string_view kTimedOut = "Renderer did not respond within 2s timeout";
constexpr std::string_view kConnectedLine = "[screenshot_ws] renderer connected";
constexpr std::string_view kDisconnectedLine = "[screenshot_ws] renderer disconnected";

// The search moves on by one byte, so overlapping matches are counted. Callers compare the count
// before and after an action to spot a new log line.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string base64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  // encoded_size gives the padded output length, and resize trims to what encode actually wrote.
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

using Rgba = std::array<std::uint8_t, 4>;

// A small PNG in one colour; different colours give different bytes.
std::string png_of(std::uint32_t width, std::uint32_t height, Rgba colour) {
  // width × height RGBA pixels, four bytes each; an 8x8 picture is 256 bytes.
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < width * height; ++i)
    pixels.insert(pixels.end(), colour.begin(), colour.end());
  auto png = corvel_core::capture::rgba_to_png(pixels, width, height);
  EXPECT_TRUE(png);
  // If encoding fails, the expectation above records it, and an empty string is returned so the
  // caller can go on.
  return png ? std::string(png->begin(), png->end()) : std::string();
}

// A decoded picture held as 8-bit RGBA, four bytes per pixel in row order.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool all(Rgba px) const {
    for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
      if (!std::equal(px.begin(), px.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i))) {
        return false;
      }
    }
    // An empty image never counts as one colour, so a failed decode can never pass a colour check.
    return !rgba.empty();
  }
};

// On a header that is not PNG, this records a failure and returns an empty Image, whose width is 0
// and whose all() is false.
Image decode_png(const std::string& png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) {
    ADD_FAILURE() << "not a PNG";
    return {};
  }
  std::size_t size = 0;
  // The size for RGBA8 output is width × height × 4 bytes, which becomes the Image's buffer.
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  Image img{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  EXPECT_EQ(spng_decode_image(ctx.get(), img.rgba.data(), size, SPNG_FMT_RGBA8, 0), 0);
  return img;
}

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};

// One capture_request frame from the daemon. text keeps the raw frame so its exact wording and key
// order can be compared.
struct CaptureRequest {
  std::uint64_t id = 0;
  std::string sandbox_id;
  std::string text;
};

// The desktop app's renderer, played by the test over the real WebSocket.
class FakeRenderer {
 public:
  // The count is taken before connecting, so an earlier renderer's "connected" line is not
  // mistaken for this one's.
  explicit FakeRenderer(const DaemonProcess& d) {
    const auto before = occurrences(d.output(), kConnectedLine);
    ws_ = std::make_unique<WsClient>(d.port(), "/screenshot/ws");
    // The daemon makes the connection its current renderer just after the handshake.
    EXPECT_TRUE(eventually([&] { return occurrences(d.output(), kConnectedLine) > before; }));
  }

  /// The next capture request the daemon sends.
  CaptureRequest next_request(milliseconds timeout = seconds(10)) {
    // read yields the frame's binary flag and payload, or nothing on timeout. On timeout a request
    // with id 0 comes back after the failure is recorded.
    auto m = ws_->read(timeout);
    if (!m) {
      ADD_FAILURE() << "no capture request came";
      return {};
    }
    EXPECT_FALSE(m->first) << "capture requests are text frames";
    const auto v = json::parse(m->second).as_object();
    return {v.at("request_id").to_number<std::uint64_t>(),
            std::string(v.at("sandbox_id").as_string()), m->second};
  }

  /// A capture_response carrying bytes, with its keys in an unusual order and an extra key.
  static std::string answer_text(std::uint64_t id, const std::string& bytes) {
    // Doubled braces are literal JSON braces for fmt; only the base64 body and the id are filled
    // in.
    return fmt::format(R"({{"image_base64":"{}","note":"extra keys are ignored","request_id":{},)"
                       R"("type":"capture_response"}})",
                       base64(bytes), id);
  }
  void answer(std::uint64_t id, const std::string& bytes) { send(answer_text(id, bytes)); }
  void send(const std::string& text) { ws_->send_text(text); }
  void send_binary(const std::string& bytes) { ws_->send_binary(bytes); }
  void close() { ws_->close(); }

 private:
  std::unique_ptr<WsClient> ws_;
};

// desktop is declared before d, so it is constructed first and on_desktop() can hand its
// environment to the daemon.
class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest() : d(on_desktop()) {}

  DaemonProcess::Options on_desktop() {
    DaemonProcess::Options o;
    o.env = desktop.process_env();
    return o;
  }
  // Each sandbox runs cat, which just waits on its terminal. An empty id is returned when the
  // create fails.
  std::string create() {
    auto res = d.post_json("/box/create", R"({"mode":"cli","command":"cat"})");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? std::string(res.json().at("sandbox_id").as_string()) : "";
  }
  // The GET runs on its own thread so the test can play the renderer while the daemon waits for an
  // answer.
  std::future<HttpResponse> screenshot_async(const std::string& id) {
    return std::async(std::launch::async,
                      [this, id] { return d.get("/box/" + id + "/screenshot"); });
  }
  // A null window_id becomes nullopt; anything else is read as a 32-bit window id.
  static std::optional<std::uint32_t> window_of(const json::value& v) {
    if (v.is_null()) return std::nullopt;
    return v.to_number<std::uint32_t>();
  }
  // The sandbox's window id as /box/list shows it.
  std::optional<std::uint32_t> stored_window(const std::string& id) {
    const json::value list = d.get("/box/list").json();
    for (const auto& s : list.as_array()) {
      if (s.at("id").as_string() == id) return window_of(s.at("window_id"));
    }
    ADD_FAILURE() << "sandbox " << id << " not listed";
    return std::nullopt;
  }
  // The sandbox's window id in its instance file.
  std::optional<std::uint32_t> instance_window(const std::string& id) {
    return window_of(json::parse(slurp(d.instances_dir() / (id + ".json"))).at("window_id"));
  }
  // Output written since mark (a size of an earlier output()).
  std::string output_since(std::size_t mark) { return d.output().substr(mark); }

  // The bodies are compared with EXPECT_TRUE on == so that a mismatch of a 12 MiB body prints only
  // its size, not its bytes.
  static void expect_renderer_image(const HttpResponse& res, const std::string& png) {
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("content-type"), "image/png");
    EXPECT_EQ(res.header("x-screenshot-source"), "renderer");
    EXPECT_FALSE(res.header("x-screenshot-fallback-reason"));
    EXPECT_TRUE(res.body == png) << "body of " << res.body.size() << " bytes differs";
  }
  // The X11 path reports itself by two headers, and the PNG pixels are checked by the callers.
  static void expect_fallback(const HttpResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("content-type"), "image/png");
    EXPECT_EQ(res.header("x-screenshot-source"), "x11");
    EXPECT_EQ(res.header("x-screenshot-fallback-reason"), "renderer_unavailable");
  }

  PrivateDesktop desktop;
  DaemonProcess d;
};

TEST_F(ScreenshotTest, RendererImageIsPassedOnByteExact) {
  const std::string id = create();
  FakeRenderer renderer(d);
  // A fixed seed keeps the 12 MiB payload the same on every run. Its base64 is 4/3 as long, 16
  // MiB.
  std::mt19937 random(7);
  std::string big(12 * 1024 * 1024, '\0');
  for (auto& c : big) c = static_cast<char>(random());
  // A small PNG, and a 4K-screenshot-sized body (16 MiB of base64 in one frame).
  const std::string payloads[] = {png_of(64, 48, kRed), big};
  // Request ids start at 1 and rise by one with each request sent to the renderer.
  std::uint64_t expected_id = 1;
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.size());
    // Encoded before the request: the daemon's 2 s wait is for the renderer's answer, and
    // 16 MiB of base64 takes a while on a busy machine.
    const std::string answer = FakeRenderer::answer_text(expected_id, payload);
    auto shot = screenshot_async(id);
    auto request = renderer.next_request();
    // The exact frame pins the key order as request_id, sandbox_id, type.
    EXPECT_EQ(request.text,
              fmt::format(R"({{"request_id":{},"sandbox_id":"{}","type":"capture_request"}})",
                          expected_id++, id));
    renderer.send(answer);
    expect_renderer_image(shot.get(), payload);
    // The log line states the number of decoded bytes passed on.
    EXPECT_TRUE(d.wait_for_output(fmt::format(
        "INFO corvel_core::daemon: [screenshot] sandbox {} captured via renderer ({} bytes)", id,
        payload.size())));
  }
}

TEST_F(ScreenshotTest, WithoutRendererTheWindowIsCapturedAtOnce) {
  FixtureWindow corvel(desktop,
                       {.title = "Corvel", .width = 160, .height = 120, .color = "00ff00"});
  const std::string id = create();
  // Create stores the id of the window titled Corvel that exists at that moment.
  ASSERT_EQ(stored_window(id), corvel.xid());

  const auto start = Clock::now();
  auto res = d.get("/box/" + id + "/screenshot");
  // The renderer's 2 s answer wait does not apply when there is no renderer at all.
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  expect_fallback(res);
  const Image img = decode_png(res.body);
  EXPECT_EQ(img.width, 160u);
  EXPECT_EQ(img.height, 120u);
  EXPECT_TRUE(img.all(kGreen));
  // Both log lines appear: the renderer failure with its reason, then the switch to capturing the
  // whole window with X11.
  const std::string out = d.output();
  EXPECT_NE(out.find(fmt::format("WARN corvel_core::daemon: [screenshot] renderer capture failed "
                                 "for sandbox {}: {}; falling back to X11",
                                 id, kNotConnected)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("INFO corvel_core::daemon: [screenshot] using X11 fallback for "
                                 "sandbox {} (captures entire window)",
                                 id)),
            std::string::npos);

  // The failed request used up no request id; once the renderer has gone again,
  // requests fall back at once again.
  {
    FakeRenderer renderer(d);
    auto shot = screenshot_async(id);
    // The earlier fallback did not use up id 1, so the first request sent to a renderer carries
    // it.
    EXPECT_EQ(renderer.next_request().id, 1u);
    const std::string png = png_of(8, 8, kBlue);
    renderer.answer(1, png);
    expect_renderer_image(shot.get(), png);
    // The disconnect line count is taken before the close so that only a new line ends the wait.
    const auto gone = occurrences(d.output(), kDisconnectedLine);
    renderer.close();
    ASSERT_TRUE(eventually([&] { return occurrences(d.output(), kDisconnectedLine) > gone; }));
  }
  // mark limits the log check to output written by the following request.
  const std::size_t mark = d.output().size();
  const auto again = Clock::now();
  expect_fallback(d.get("/box/" + id + "/screenshot"));
  EXPECT_LT(Clock::now() - again, milliseconds(1500));
  EXPECT_NE(output_since(mark).find(kNotConnected), std::string::npos);
}

TEST_F(ScreenshotTest, Http2GetsTheSameCaptureAsHttp11) {
  FixtureWindow corvel(desktop,
                       {.title = "Corvel", .width = 160, .height = 120, .color = "00ff00"});
  const std::string id = create();
  const auto h1 = d.get("/box/" + id + "/screenshot");
  H2Client c(d.port());
  const auto stream = c.submit("GET", "/box/" + id + "/screenshot");
  ASSERT_TRUE(c.wait(stream));
  const auto& h2 = c.answer(stream);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.status, h1.status);
  // The lambda takes its argument by value and sorts the copy, so header order may differ between
  // the protocols while the sets must match.
  auto sorted = [](auto fields) {
    std::sort(fields.begin(), fields.end());
    return fields;
  };
  EXPECT_EQ(sorted(h2.headers), sorted(h1.headers));
  // The same pixels, encoded the same way: the same bytes.
  EXPECT_EQ(h2.body, h1.body);
  // Beyond matching HTTP/1.1, the HTTP/2 body must decode to the green fixture window.
  EXPECT_TRUE(decode_png(h2.body).all(kGreen));
}

TEST_F(ScreenshotTest, RendererFailuresFallBackToTheWindow) {
  FixtureWindow corvel(desktop, {.title = "Corvel", .width = 90, .height = 70, .color = "0000ff"});
  const std::string id = create();
  FakeRenderer renderer(d);
  using Answer = std::function<std::string(std::uint64_t)>;
  struct Case {
    const char* what;
    Answer answer;  // the frame sent back, or empty for none
    std::string reason;
    bool waits;  // only the 2 s answer limit ends the wait
  };
  // Builds an answer that puts the request id into a JSON template. fmt::runtime is needed because
  // the template is a runtime pointer, not a compile-time string.
  const auto answer = [](const char* format) -> Answer {
    return [format](std::uint64_t id) { return fmt::format(fmt::runtime(format), id); };
  };
  // The first five answers carry the right id and count as a failed answer, so the fallback comes
  // at once. The last five, with no answer, no request_id, a string or fractional id, or no image,
  // never match the request, so only the 2 s limit ends the wait. "iVBORw0KGgo" is 11 characters,
  // not a multiple of 4.
  const Case cases[] = {
      {"capture_error", answer(R"({{"type":"capture_error","request_id":{},"error":"no view"}})"),
       "Renderer returned error: no view", false},
      {"capture_error without error", answer(R"({{"type":"capture_error","request_id":{}}})"),
       "Renderer returned error: Unknown error", false},
      {"capture_error with a number as error",
       answer(R"({{"type":"capture_error","request_id":{},"error":42}})"),
       "Renderer returned error: Unknown error", false},
      {"base64 without padding",
       answer(R"({{"type":"capture_response","request_id":{},"image_base64":"iVBORw0KGgo"}})"),
       "Renderer returned error: base64 decode error: invalid length 11", false},
      {"base64 with unused bits set",
       answer(R"({{"type":"capture_response","request_id":{},"image_base64":"iVBORw0KGgp="}})"),
       "Renderer returned error: base64 decode error: invalid last symbol", false},
      {"silent renderer", nullptr, std::string(kTimedOut), true},
      {"answer without request_id",
       answer(R"({{"type":"capture_response","image_base64":"iVBORw0KGgo=","id":{}}})"),
       std::string(kTimedOut), true},
      {"request_id as a string",
       answer(R"({{"type":"capture_response","request_id":"{}","image_base64":"iVBORw0KGgo="}})"),
       std::string(kTimedOut), true},
      {"fractional request_id",
       answer(R"({{"type":"capture_response","request_id":{}.5,"image_base64":"iVBORw0KGgo="}})"),
       std::string(kTimedOut), true},
      {"answer without image_base64", answer(R"({{"type":"capture_response","request_id":{}}})"),
       std::string(kTimedOut), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t mark = d.output().size();
    const auto start = Clock::now();
    auto shot = screenshot_async(id);
    const auto request = renderer.next_request();
    // A null answer sends nothing, which plays a renderer that stays silent.
    if (c.answer) renderer.send(c.answer(request.id));
    auto res = shot.get();
    const auto took = Clock::now() - start;
    expect_fallback(res);
    // Every failure ends in the blue fixture window captured through X11.
    EXPECT_TRUE(decode_png(res.body).all(kBlue));
    const std::string logged = output_since(mark);
    EXPECT_NE(logged.find(fmt::format("renderer capture failed for sandbox {}: {}", id, c.reason)),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("; falling back to X11"), std::string::npos);
    if (c.waits) {
      // About the 2 s answer limit: counted after the send, and not much more.
      EXPECT_GE(took, milliseconds(1900));
      EXPECT_LT(took, seconds(8));
    }
  }
}

TEST_F(ScreenshotTest, LateAnswerForAnExpiredRequestIsDroppedQuietly) {
  // The fixture window gives the fallback something to capture once the first request expires.
  FixtureWindow corvel(desktop, {.title = "Corvel", .color = "ff0000"});
  const std::string id = create();
  FakeRenderer renderer(d);
  auto expired = screenshot_async(id);
  const auto first = renderer.next_request();
  // Nothing is answered, so this request runs into the 2 s limit and falls back.
  expect_fallback(expired.get());

  const std::size_t mark = d.output().size();
  // The answer to the expired id arrives after its caller has gone. The next request must still be
  // served, with no [screenshot_ws] line logged for the stray answer.
  renderer.answer(first.id, png_of(4, 4, kRed));
  const std::string png = png_of(5, 5, kGreen);
  auto shot = screenshot_async(id);
  const auto second = renderer.next_request();
  // The expired request still used up its id, so the next one takes the following number.
  EXPECT_EQ(second.id, first.id + 1);
  renderer.answer(second.id, png);
  expect_renderer_image(shot.get(), png);
  EXPECT_EQ(output_since(mark).find("[screenshot_ws]"), std::string::npos) << output_since(mark);
}

TEST_F(ScreenshotTest, FramesThatAreNotAnswersAreLoggedAndTheConnectionStays) {
  const std::string id = create();
  FakeRenderer renderer(d);
  // Frames that are not JSON objects, or that lack a string type, log the type as None. A string
  // type is logged in escaped form inside Some(...).
  const struct {
    const char* frame;
    const char* logged;
  } cases[] = {
      {"not json", "WARN corvel_core::daemon: [screenshot_ws] JSON parse error: "},
      {"[1,2]", "WARN corvel_core::daemon: [screenshot_ws] unknown message type: None"},
      {"42", "[screenshot_ws] unknown message type: None"},
      {R"({"request_id":1})", "[screenshot_ws] unknown message type: None"},
      {R"({"type":7})", "[screenshot_ws] unknown message type: None"},
      {R"({"type":"hello \"there\"\n"})",
       R"([screenshot_ws] unknown message type: Some("hello \"there\"\n"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    const std::size_t mark = d.output().size();
    renderer.send(c.frame);
    // Each log line is awaited in the new output only, so a match from an earlier case cannot
    // satisfy a later one.
    EXPECT_TRUE(eventually([&] { return output_since(mark).find(c.logged) != std::string::npos; }))
        << output_since(mark);
  }
  // Binary frames are ignored without a word; the connection still carries answers.
  renderer.send_binary("\x89PNG");
  const std::string png = png_of(3, 3, kRed);
  auto shot = screenshot_async(id);
  renderer.answer(renderer.next_request().id, png);
  expect_renderer_image(shot.get(), png);
}

TEST_F(ScreenshotTest, AnswersInReverseOrderReachTheirCallers) {
  const std::string a = create();
  const std::string b = create();
  FakeRenderer renderer(d);
  auto shot_a = screenshot_async(a);
  const auto request_a = renderer.next_request();
  auto shot_b = screenshot_async(b);
  const auto request_b = renderer.next_request();
  EXPECT_EQ(request_a.sandbox_id, a);
  EXPECT_EQ(request_b.sandbox_id, b);
  // The two requests go out in call order with consecutive ids.
  EXPECT_EQ(request_b.id, request_a.id + 1);

  const std::string png_a = png_of(6, 6, kRed);
  const std::string png_b = png_of(7, 7, kBlue);
  // b is answered first, so the daemon must route each answer by request_id, not by arrival order.
  renderer.answer(request_b.id, png_b);
  expect_renderer_image(shot_b.get(), png_b);
  renderer.answer(request_a.id, png_a);
  expect_renderer_image(shot_a.get(), png_a);
}

TEST_F(ScreenshotTest, EightSimultaneousRequestsAllReachTheRenderer) {
  const std::string id = create();
  FakeRenderer renderer(d);
  constexpr int kClients = 8;
  // The latch releases all eight GETs together, so they reach the daemon at about the same time.
  std::latch go(kClients);
  std::vector<std::future<HttpResponse>> shots;
  for (int i = 0; i < kClients; ++i) {
    shots.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return d.get("/box/" + id + "/screenshot");
    }));
  }
  // All eight are in flight before the renderer answers any.
  std::vector<std::uint64_t> ids;
  // All eight requests are read before any answer is sent, which proves the daemon holds eight at
  // once.
  for (int i = 0; i < kClients; ++i) ids.push_back(renderer.next_request().id);
  std::set<std::string> sent;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    // Each PNG is as wide as its request id, so all eight bodies differ. sent having eight members
    // confirms that.
    const std::string png = png_of(static_cast<std::uint32_t>(*it), 2, kGreen);
    sent.insert(png);
    renderer.answer(*it, png);
  }
  std::set<std::string> received;
  for (auto& shot : shots) {
    auto res = shot.get();
    EXPECT_EQ(res.header("x-screenshot-source"), "renderer");
    received.insert(res.body);
  }
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kClients));
  // Every answer reached some caller and no body was duplicated or lost.
  EXPECT_TRUE(received == sent);
}

TEST_F(ScreenshotTest, NewerRendererTakesOverAndTheOlderOnesExitLeavesItConnected) {
  const std::string id = create();
  FakeRenderer first(d);
  auto in_flight = screenshot_async(id);
  const auto asked_first = first.next_request();

  // The second renderer connects while the first still has an unanswered request.
  FakeRenderer second(d);
  // The older connection still delivers the answer it owes.
  const std::string png_first = png_of(4, 4, kRed);
  first.answer(asked_first.id, png_first);
  expect_renderer_image(in_flight.get(), png_first);

  // New requests go to the newest connection, before and after the older one ends.
  for (bool first_open : {true, false}) {
    SCOPED_TRACE(first_open ? "older open" : "older gone");
    if (!first_open) {
      const auto gone = occurrences(d.output(), kDisconnectedLine);
      first.close();
      ASSERT_TRUE(eventually([&] { return occurrences(d.output(), kDisconnectedLine) > gone; }));
      EXPECT_TRUE(d.wait_for_output("[screenshot_ws] renderer sent close frame"));
    }
    auto shot = screenshot_async(id);
    // Different widths keep the two rounds' answers apart.
    const std::string png = png_of(first_open ? 5 : 6, 5, kGreen);
    second.answer(second.next_request().id, png);
    expect_renderer_image(shot.get(), png);
  }
}

TEST_F(ScreenshotTest, StaleStoredWindowIsRediscoveredAndWrittenBack) {
  auto old_window = std::make_unique<FixtureWindow>(
      desktop, FixtureWindow::Options{.title = "Corvel", .color = "ff0000"});
  const std::uint32_t old_id = old_window->xid();
  const std::string id = create();
  ASSERT_EQ(stored_window(id), old_id);
  // Opened while the old one still exists: X reuses a departed client's ids, so a window
  // opened afterwards could get the very same id.
  FixtureWindow replacement(
      desktop, {.title = "Corvel — again", .width = 120, .height = 90, .color = "0000ff"});
  ASSERT_NE(replacement.xid(), old_id);
  // Destroying the old window makes the stored id stale before the screenshot asks for it.
  old_window.reset();

  // The X11 path finds the stale id, discovers the replacement window, captures it and stores its
  // id.
  auto res = d.get("/box/" + id + "/screenshot");
  expect_fallback(res);
  const Image img = decode_png(res.body);
  EXPECT_EQ(img.width, 120u);
  EXPECT_TRUE(img.all(kBlue));
  const std::string out = d.output();
  EXPECT_NE(out.find(fmt::format("WARN corvel_core::daemon: Stored window_id={} for sandbox {} is "
                                 "stale, re-discovering",
                                 old_id, id)),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(fmt::format("INFO corvel_core::daemon: Re-discovered window_id={} for sandbox {}",
                           replacement.xid(), id)),
      std::string::npos);
  // The re-discovered id is written back to both the sandbox record and its instance file.
  EXPECT_EQ(stored_window(id), replacement.xid());
  EXPECT_EQ(instance_window(id), replacement.xid());
}

TEST_F(ScreenshotTest, WithoutStoredWindowBothEndpointsFindAndStoreTheDesktopWindow) {
  // The start-up discovery has run (and found nothing) before any sandbox exists.
  ASSERT_TRUE(d.wait_for_output("Could not discover Electron window"));
  const struct {
    const char* path;
    bool screenshot;
  } endpoints[] = {{"/screenshot", true}, {"/screenshot/region?x=0&y=0&width=10&height=10", false}};
  std::vector<std::string> ids;
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.path);
    ids.push_back(create());
    auto res = d.get("/box/" + ids.back() + e.path);
    // With no matching window on the desktop, both endpoints answer 404 and name the searched
    // title.
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"error":"Window 'Corvel' not found"})");
  }

  // Once a Corvel window exists, each endpoint finds it on its next call and stores its id.
  FixtureWindow corvel(desktop, {.title = "Corvel", .width = 50, .height = 40, .color = "00ff00"});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(endpoints[i].path);
    const std::size_t mark = d.output().size();
    auto res = d.get("/box/" + ids[i] + endpoints[i].path);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("content-type"), "image/png");
    EXPECT_EQ(stored_window(ids[i]), corvel.xid());
    EXPECT_EQ(instance_window(ids[i]), corvel.xid());
    // Nothing was stored, so nothing was stale.
    EXPECT_EQ(output_since(mark).find("is stale"), std::string::npos);
    if (endpoints[i].screenshot) {
      expect_fallback(res);
      EXPECT_TRUE(decode_png(res.body).all(kGreen));
    } else {
      // The region answer carries no screenshot-source header at all.
      EXPECT_FALSE(res.header("x-screenshot-source"));
    }
  }
}

TEST_F(ScreenshotTest, RegionIsCutFromTheScreenWhileTheStoredWindowExists) {
  FixtureWindow corvel(
      desktop,
      {.title = "Corvel", .width = 200, .height = 150, .x = 100, .y = 80, .color = "0000ff"});
  const std::string id = create();
  // Having a renderer connected shows that the region path does not use it.
  FakeRenderer renderer(d);  // never asked by this endpoint

  // The rectangle runs from (120,100) to (180,140), inside the window's (100,80)–(300,230), so
  // every pixel is blue. The unknown "extra" key is ignored.
  auto res = d.get("/box/" + id + "/screenshot/region?x=120&y=100&width=60&height=40&extra=1");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type"), "image/png");
  EXPECT_FALSE(res.header("x-screenshot-source"));
  EXPECT_FALSE(res.header("x-screenshot-fallback-reason"));
  const Image img = decode_png(res.body);
  EXPECT_EQ(img.width, 60u);
  EXPECT_EQ(img.height, 40u);
  EXPECT_TRUE(img.all(kBlue));

  // A rectangle starting at x=5000 lies off the screen, so cropping fails with a 500.
  auto outside = d.get("/box/" + id + "/screenshot/region?x=5000&y=0&width=10&height=10");
  EXPECT_EQ(outside.status, 500);
  EXPECT_EQ(
      json::parse(outside.body).at("error").as_string().find("Screenshot failed: Crop region"), 0u)
      << outside.body;

  // The rectangle is screen-relative, yet the stored window has to exist.
  const std::uint32_t gone = corvel.xid();
  // Once the window is closed, the region endpoint answers 404 naming the id. It does not
  // re-discover, and the stored id stays as it was.
  corvel.close();
  auto missing = d.get("/box/" + id + "/screenshot/region?x=0&y=0&width=10&height=10");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, fmt::format(R"({{"error":"Window {} not found"}})", gone));
  EXPECT_EQ(stored_window(id), gone);
}

TEST_F(ScreenshotTest, BadRequestsAreRefused) {
  const std::string id = create();
  // Query rejections come before the sandbox lookup, so an unknown id gets them too.
  const char* queries[] = {
      "",
      "?x=0&y=0&width=10",
      "?x=0&y=0&width=-5&height=10",
      "?x=a&y=0&width=1&height=1",
      "?x=2147483648&y=0&width=1&height=1",
      "?x=0&y=-2147483649&width=1&height=1",
      "?x=0&y=0&width=4294967296&height=1",
      "?x=%zz&y=0&width=1&height=1",
  };
  // Each bad query is tried on a real sandbox and on an unknown one, and both get the same 400.
  for (const std::string& sandbox : {id, std::string("nope")}) {
    for (const char* query : queries) {
      SCOPED_TRACE(sandbox + query);
      auto res = d.get("/box/" + sandbox + "/screenshot/region" + query);
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.body.rfind("Failed to deserialize query string", 0), 0u) << res.body;
    }
  }

  // With a well-formed query, an unknown sandbox gets the JSON 404 on every per-sandbox endpoint.
  const char* unknown[] = {"/box/nope/screenshot",
                           "/box/nope/screenshot/region?x=0&y=0&width=1&height=1",
                           "/box/nope/windows"};
  for (const char* path : unknown) {
    SCOPED_TRACE(path);
    auto res = d.get(path);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"error":"Sandbox 'nope' not found"})");
  }

  // A plain GET on the WebSocket path is refused with 400, and POST on the screenshot path with
  // 405.
  auto plain = d.get("/screenshot/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body.rfind("WebSocket upgrade expected", 0), 0u) << plain.body;
  EXPECT_EQ(d.post_json("/box/" + id + "/screenshot", "{}").status, 405);
}

TEST_F(ScreenshotTest, WindowListIsTheWholeDesktopForAnySandbox) {
  FixtureWindow corvel(desktop, {.title = "Corvel", .x = 0});
  FixtureWindow other(desktop, {.title = "Other — ✓", .x = 300});
  const std::string a = create();
  const std::string b = create();
  // The list is not limited to the sandbox's own window: it holds both fixture windows.
  auto res = d.get("/box/" + a + "/windows");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  const json::value answer = res.json();
  const auto& list = answer.as_array();
  ASSERT_EQ(list.size(), 2u) << res.body;
  // Topmost (newest) first, each as [id, "title"].
  EXPECT_EQ(json::serialize(list[0]), fmt::format(R"([{},"Other — ✓"])", other.xid()));
  EXPECT_EQ(json::serialize(list[1]), fmt::format(R"([{},"Corvel"])", corvel.xid()));
  // Another sandbox gets a byte-identical list.
  EXPECT_EQ(d.get("/box/" + b + "/windows").body, res.body);
}

}  // namespace

// An app that names its window at once and maps it a little later, as toolkits do: the
// window is handed out only once shown, so a screenshot right after the create works.
// Four clients at once, 50 tries each, keep the run short.
TEST_F(ScreenshotTest, ALaunchedAppIsCapturedRightAfterItsCreate) {
  TempDir work;
  constexpr int kClients = 4;
  constexpr int kTries = 50;
  auto client = [&](int n) {
    const auto pid_file = work.path() / fmt::format("app{}.pid", n);
    const auto app = work.path() / fmt::format("late-app{}", n);
    // The script records its shell pid and then runs the fixture app, which names its window at
    // once and maps it 40 ms later, with a pipe from sleep 600 on its stdin.
    std::ofstream(app) << fmt::format(
        "#!/bin/sh\necho $$ > '{}'\nsleep 600 | exec /usr/bin/python3 '{}' --title 'late app' "
        "--width 120 --height 90 --map-after 40\n",
        pid_file.string(), source_path("tests/fixtures/window.py").string());
    // The script must be executable to be run as the app command.
    std::filesystem::permissions(app, std::filesystem::perms::owner_all);
    std::vector<std::string> failures;
    for (int i = 0; i < kTries; ++i) {
      // The old pid file is removed, so a pid left over from an earlier try is never signalled.
      std::filesystem::remove(pid_file);
      auto created = d.post_json("/box/create",
                                 fmt::format(R"({{"mode":"app","command":"{}"}})", app.string()));
      if (created.status != 200) {
        failures.push_back(fmt::format("create {}: {} {}", i, created.status, created.body));
        // A failed create stops this client's tries, because later ones would fail the same way.
        break;
      }
      const std::string id(created.json().at("sandbox_id").as_string());
      auto shot = d.get("/box/" + id + "/screenshot");
      // A width of 120 shows that the app's own window was captured, not some other one.
      if (shot.status != 200 || decode_png(shot.body).width != 120) {
        failures.push_back(fmt::format("try {}: {} {}", i, shot.status, shot.body));
      }
      d.post_json("/box/" + id + "/close", "{}");
      // The app runs in a session of its own and outlives its sandbox: end its group.
      pid_t group = 0;
      // If the pid file was never written, group stays 0 and nothing is signalled. A negative pid
      // to kill signals every process in that group.
      std::ifstream(pid_file) >> group;
      if (group > 0) ::kill(-group, SIGKILL);
    }
    return failures;
  };
  std::vector<std::future<std::vector<std::string>>> clients;
  // The four clients run in parallel, each with its own script and pid file.
  for (int n = 0; n < kClients; ++n) clients.push_back(std::async(std::launch::async, client, n));
  std::vector<std::string> failures;
  for (auto& c : clients) {
    auto f = c.get();
    failures.insert(failures.end(), f.begin(), f.end());
  }
  // The comparison is against an empty vector so that any failure messages are printed.
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST_F(ScreenshotTest, AWindowNotShownYetIsWaitedForUpToOneSecond) {
  const std::string id = create();
  {
    FixtureWindow late(
        desktop, {.title = "late", .width = 64, .height = 48, .map_after = milliseconds(300)});
    // The sandbox is pointed at a window that maps 300 ms later, and the capture waits for it and
    // succeeds.
    set_sandbox_window(d, id, late.xid());
    const auto res = d.get("/box/" + id + "/screenshot");
    expect_fallback(res);
    EXPECT_EQ(decode_png(res.body).width, 64u);
  }
  // A window that is never shown: the capture gives up after at least one second with a 500 naming
  // the window.
  FixtureWindow never(desktop, {.title = "never", .hidden = true});
  set_sandbox_window(d, id, never.xid());
  const auto start = Clock::now();
  const auto res = d.get("/box/" + id + "/screenshot");
  EXPECT_GE(Clock::now() - start, milliseconds(1000));
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(
      res.body.find(fmt::format("window {} is not shown (unmapped or minimised)", never.xid())),
      std::string::npos)
      << res.body;
}

// Reads the JPEG header for its size, then decompresses into an RGBA buffer of width × height × 4
// bytes. A pitch of 0 means rows are packed without padding.
Image decode_jpeg(const std::string& bytes) {
  std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), &tjDestroy);
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj.get(), data, bytes.size(), &width, &height, &subsampling,
                          &colourspace) != 0) {
    ADD_FAILURE() << "not a JPEG";
    return {};
  }
  Image img{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
            std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  EXPECT_EQ(
      tjDecompress2(tj.get(), data, bytes.size(), img.rgba.data(), width, 0, height, TJPF_RGBA, 0),
      0);
  return img;
}

// libwebp allocates the RGBA pixels and frees them through WebPFree; the Image keeps its own copy.
// A failed decode records a failure and returns an empty Image.
Image decode_webp(const std::string& bytes) {
  int width = 0, height = 0;
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> rgba(
      WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width,
                     &height),
      &WebPFree);
  if (!rgba) {
    ADD_FAILURE() << "not a WebP";
    return {};
  }
  return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
          std::vector<std::uint8_t>(rgba.get(), rgba.get() + std::size_t(width) * height * 4)};
}

// Mean absolute difference of the colour channels from one colour.
double mean_error(const Image& img, Rgba px) {
  // Alpha is ignored. For example, pixels all at (0x34,0x66,0xcc) against kColour add 1 per pixel
  // over 3 channels, a mean of 0.333.
  double sum = 0;
  for (std::size_t i = 0; i + 4 <= img.rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) sum += std::abs(int(img.rgba[i + c]) - int(px[c]));
  }
  // An empty image scores 1e9, so it fails every tolerance.
  return img.rgba.empty() ? 1e9 : sum / double(img.rgba.size() / 4 * 3);
}

// A sandbox whose window is a solid fixture at a known place.
class PictureTest : public ScreenshotTest {
 protected:
  void SetUp() override {
    id = create();
    set_sandbox_window(d, id, window.xid());
  }
  HttpResponse shot(const std::string& query) {
    return d.get("/box/" + id + "/screenshot" + (query.empty() ? "" : "?" + query));
  }
  static constexpr Rgba kColour{0x33, 0x66, 0xcc, 255};
  FixtureWindow window{
      desktop,
      {.title = "picture", .width = 160, .height = 120, .x = 40, .y = 30, .color = "3366cc"}};
  std::string id;
};

TEST_F(PictureTest, EachFormatDecodesToTheWindowsPixels) {
  struct Case {
    std::string query, type;
    Image (*decode)(const std::string&);
    double tolerance;
  };
  // PNG must match exactly, and the lossy formats within a mean channel error. The tolerance
  // widens to 12 at WebP quality 1.
  const std::vector<Case> cases = {
      {"format=png", "image/png", decode_png, 0},
      {"format=jpeg", "image/jpeg", decode_jpeg, 3},
      {"format=jpeg&quality=100", "image/jpeg", decode_jpeg, 2},
      {"format=webp", "image/webp", decode_webp, 3},
      {"format=webp&quality=1", "image/webp", decode_webp, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = shot(c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("content-type"), c.type);
    EXPECT_EQ(res.header("x-screenshot-source"), "x11");
    EXPECT_FALSE(res.header("x-screenshot-fallback-reason"));
    EXPECT_EQ(res.header("x-screenshot-scale"), "1");
    // The origin is the window's screen position, and scale 1 means the picture was not shrunk.
    EXPECT_EQ(res.header("x-screenshot-origin"), "40,30");
    const Image img = c.decode(res.body);
    EXPECT_EQ(img.width, 160u);
    EXPECT_EQ(img.height, 120u);
    EXPECT_LE(mean_error(img, kColour), c.tolerance);
  }
}

TEST_F(PictureTest, WithoutOptionsTheAnswerIsTodaysPng) {
  const auto res = shot("");
  expect_fallback(res);
  // Without options, the scale and origin headers are absent and the body is the plain PNG
  // writer's output.
  EXPECT_FALSE(res.header("x-screenshot-scale"));
  EXPECT_FALSE(res.header("x-screenshot-origin"));
  // Byte for byte what the PNG writer has always made of these pixels.
  EXPECT_TRUE(res.body == png_of(160, 120, kColour));
  // The same rectangle cut as a region gives byte-identical PNG output.
  const auto region = d.get("/box/" + id + "/screenshot/region?x=40&y=30&width=160&height=120");
  EXPECT_EQ(region.header("content-type"), "image/png");
  EXPECT_FALSE(region.header("x-screenshot-scale"));
  EXPECT_TRUE(region.body == png_of(160, 120, kColour));
}

TEST_F(PictureTest, ScaledPicturesSayTheirScaleAndOrigin) {
  struct Case {
    std::string path;
    std::uint32_t width, height;
    std::string scale, origin;
  };
  const std::string base = "/box/" + id + "/screenshot";
  // For the 160x120 window, max_width=80 gives 0.5, so 80x60. With max_height=45 the height binds,
  // 45/120 = 0.375, so 60x45. A 400x300 region with max_width=100 scales by 0.25 to 100x75. The
  // last region keeps its 200x100 size from (0,0), so max_height=50 halves it to 100x50.
  const std::vector<Case> cases = {
      {base + "?max_width=80", 80, 60, "0.5", "40,30"},
      {base + "?max_width=1000&max_height=45", 60, 45, "0.375", "40,30"},
      // Never scaled up.
      {base + "?max_width=4000", 160, 120, "1", "40,30"},
      {base + "/region?x=20&y=10&width=400&height=300&max_width=100&format=png", 100, 75, "0.25",
       "20,10"},
      // A region reaching off the screen's top-left starts at the screen's corner.
      {base + "/region?x=-50&y=-5&width=200&height=100&max_height=50", 100, 50, "0.5", "0,0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = d.get(c.path);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("x-screenshot-scale"), c.scale);
    EXPECT_EQ(res.header("x-screenshot-origin"), c.origin);
    const Image img = decode_png(res.body);
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
  }
  // Area averaging keeps a solid colour exact.
  EXPECT_TRUE(decode_png(shot("max_width=70").body).all(kColour));
}

TEST_F(PictureTest, ThePointerIsDrawnWhereItIsWhenAsked) {
  // The click leaves the pointer at (120, 90): (80, 60) in the window's picture.
  ASSERT_EQ(d.post_json("/box/" + id + "/input/click", R"({"x":120,"y":90})").status, 200);
  // Without the cursor, the picture is untouched.
  EXPECT_TRUE(decode_png(shot("cursor=false").body).all(kColour));
  const Image img = decode_png(shot("cursor=true").body);
  ASSERT_EQ(img.width, 160u);
  std::size_t changed = 0, far_changed = 0;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const auto* px = &img.rgba[(std::size_t(y) * img.width + x) * 4];
      if (std::equal(kColour.begin(), kColour.end(), px)) continue;
      // Cursor images are at most 64 pixels across, around their hot spot.
      (std::abs(int(x) - 80) < 64 && std::abs(int(y) - 60) < 64 ? changed : far_changed)++;
    }
  }
  EXPECT_GT(changed, 10u);
  EXPECT_EQ(far_changed, 0u);
}

TEST_F(PictureTest, BadOptionsAreRefusedNamingTheField) {
  struct Case {
    std::string query, text;
  };
  const std::string phrase = "Failed to deserialize query string: ";
  // Each refusal names the field and the refused value. format is case-sensitive, quality is 1 to
  // 100, and the size limits run from 1 up to the 32-bit unsigned maximum.
  const std::vector<Case> cases = {
      {"format=gif", "format: expected one of `png`, `jpeg`, `webp`: `gif`"},
      {"format=PNG", "format: expected one of `png`, `jpeg`, `webp`: `PNG`"},
      {"quality=0", "quality: expected a number from 1 to 100: `0`"},
      {"format=jpeg&quality=101", "quality: expected a number from 1 to 100: `101`"},
      {"max_width=0", "max_width: expected a number of pixels from 1 to 4294967295: `0`"},
      {"max_height=-3", "max_height: expected a number of pixels from 1 to 4294967295: `-3`"},
      {"cursor=yes", "cursor: expected `true` or `false`: `yes`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Both endpoints parse these options the same way. The region path already ends in "&", so the
    // option is simply appended.
    for (const std::string path :
         {"/screenshot?", "/screenshot/region?x=0&y=0&width=9&height=9&"}) {
      const auto res = d.get("/box/" + id + path + c.query);
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, phrase + c.text);
    }
  }
}
