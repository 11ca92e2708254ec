// The live view's screen stream: the whole picture first, then only what changed, nothing
// while nothing does, a bounded daemon for a client that stops reading, and the requests
// it refuses before the upgrade.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/painted_app.hpp"

using namespace corvel_test;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The next update: its header and the image's size in bytes.
struct Update {
  json::object header;
  std::size_t bytes = 0;
};

std::optional<Update> next_update(WsClient& ws, milliseconds timeout) {
  auto header = ws.read(timeout);
  if (!header) return std::nullopt;
  EXPECT_FALSE(header->first) << "a header is a text frame";
  auto image = ws.read(seconds(5));
  if (!image) return std::nullopt;
  EXPECT_TRUE(image->first) << "an image is a binary frame";
  return Update{json::parse(header->second).as_object(), image->second.size()};
}

std::int64_t number(const json::object& o, const char* key) {
  return o.at(key).to_number<std::int64_t>();
}

std::size_t resident_kb(pid_t pid) {
  std::istringstream in(slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class LiveViewTest : public ::testing::Test {
 protected:
  TempDir work;
  DaemonProcess d;
};

TEST_F(LiveViewTest, TheWholePictureFirstThenOnlyWhatChangedAndNothingWhileIdle) {
  PaintedSandbox app(d, work.path(), 320, 240);
  WsClient ws(d.port(), "/box/" + app.id() + "/screen/ws?fps=30");
  auto first = next_update(ws, seconds(5));
  ASSERT_TRUE(first);
  // A private display streams its whole screen.
  EXPECT_EQ(
      json::serialize(first->header),
      R"({"x":0,"y":0,"width":320,"height":240,"format":"jpeg","full_width":320,"full_height":240,"screen_x":0,"screen_y":0})");
  EXPECT_GT(first->bytes, 100u);
  // Left alone, the screen sends nothing.
  while (next_update(ws, milliseconds(500))) {
  }
  EXPECT_FALSE(next_update(ws, seconds(2))) << "an idle screen sent an update";

  app.paint("patch 100 60 50 50 255 0 0");
  auto patch = next_update(ws, seconds(5));
  ASSERT_TRUE(patch);
  const auto& h = patch->header;
  EXPECT_EQ(h.at("format"), "png") << json::serialize(h);
  // The repainted area and little more, not the screen.
  EXPECT_LE(number(h, "x"), 100);
  EXPECT_LE(number(h, "y"), 60);
  EXPECT_GE(number(h, "x") + number(h, "width"), 150);
  EXPECT_GE(number(h, "y") + number(h, "height"), 110);
  EXPECT_LE(number(h, "width") * number(h, "height"), 64 * 64) << json::serialize(h);
}

TEST_F(LiveViewTest, AClientThatStopsReadingDoesNotGrowTheDaemon) {
  PaintedSandbox app(d, work.path(), 640, 480);
  WsClient idle(d.port(), "/box/" + app.id() + "/screen/ws?fps=60");
  app.send("animate on");
  std::this_thread::sleep_for(seconds(1));
  const auto before = resident_kb(d.pid());
  std::this_thread::sleep_for(seconds(3));
  const auto after = resident_kb(d.pid());
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer keeps freed memory in quarantine (256 MB at most); a backlog would
  // still go far beyond (4 MB pictures, 60 a second).
  constexpr std::size_t kSlackKb = 300 * 1024;
#else
  constexpr std::size_t kSlackKb = 8 * 1024;
#endif
  EXPECT_LT(after, before + kSlackKb) << before << " kB, then " << after << " kB";
  app.send("animate off");
  // A reading client is still served meanwhile.
  WsClient reader(d.port(), "/box/" + app.id() + "/screen/ws");
  EXPECT_TRUE(next_update(reader, seconds(5)));
}

TEST_F(LiveViewTest, RequestsRefusedBeforeTheUpgrade) {
  auto shared = d.post_json("/box/create", R"({"mode":"cli","command":"/bin/sh"})");
  ASSERT_EQ(shared.status, 200);
  const std::string id(shared.json().at("sandbox_id").as_string());
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/box/" + id + "/screen/ws?fps=0", 400, "fps: expected a number from 1 to 60, got '0'"},
      {"/box/" + id + "/screen/ws?fps=61", 400, "fps: expected a number from 1 to 60, got '61'"},
      {"/box/" + id + "/screen/ws", 400, fmt::format("Sandbox {} has no window", id)},
      {"/box/nope/screen/ws", 404, "Sandbox 'nope' not found"},
  };
  for (const auto& c : cases) {
    auto res = d.request("GET", c.target, "",
                         {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, json::serialize(json::object{{"error", c.error}})) << c.target;
  }
}

}  // namespace
