// Sandboxes on private displays: each with an X server, session bus and accessibility
// bus of its own. Two agents' apps typed into at once each get only their own text;
// closing, daemon exit and a killed daemon leave nothing of a display behind; faults
// of one display touch no other sandbox. No test desktop is needed: every display
// here is one the daemon starts.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"

using namespace corvel_test;
namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The command name and parent pid of every process, from /proc.
struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  std::string name;
};

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &parent) != 2) continue;
    if (state == 'Z') continue;
    out.push_back({pid, parent, stat.substr(open + 1, close - open - 1)});
  }
  ::closedir(dir);
  return out;
}

// pid's living descendants.
std::set<pid_t> descendants(pid_t pid) {
  auto all = processes();
  std::set<pid_t> family{pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (family.count(p.parent) && family.insert(p.pid).second) grew = true;
    }
  }
  family.erase(pid);
  return family;
}

bool running(pid_t pid) {
  for (const auto& p : processes()) {
    if (p.pid == pid) return true;
  }
  return false;
}

// The display's own processes among pids: X server, buses, registry.
std::set<pid_t> display_processes(const std::set<pid_t>& pids) {
  std::set<pid_t> out;
  for (const auto& p : processes()) {
    if (!pids.count(p.pid)) continue;
    if (p.name == "Xvfb" || p.name == "dbus-daemon" || p.name.starts_with("at-spi")) {
      out.insert(p.pid);
    }
  }
  return out;
}

std::size_t count_dir(const std::string& path) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// An input fixture window the daemon launches as an app; what it receives goes to log.
std::filesystem::path input_app(const std::filesystem::path& dir, const std::string& title) {
  const auto path = dir / title;
  std::ofstream(path) << fmt::format(
      "#!/bin/sh\nsleep 600 | exec /usr/bin/python3 '{}' --title '{}' --x 0 --y 0 --width 300 "
      "--height 200 > '{}.log' 2>&1\n",
      source_path("tests/fixtures/input_window.py").string(), title, path.string());
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The text a fixture's log says its text view inserted, in order.
std::string inserted(const std::filesystem::path& log) {
  std::istringstream in(slurp(log));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("insert ")) text += json::parse(line.substr(7)).as_string().c_str();
  }
  return text;
}

class PrivateDisplayTest : public ::testing::Test {
 protected:
  // A private sandbox's create answer; fails the test on anything but 200.
  json::object create(const DaemonProcess& d, const std::string& body) {
    auto res = d.post_json("/box/create", body);
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    return res.json().as_object();
  }
  static std::string id_of(const json::object& o) {
    return std::string(o.at("sandbox_id").as_string());
  }

  TempDir work;
};

TEST_F(PrivateDisplayTest, TwoAgentsAtOnceEachDriveOnlyTheirOwnApp) {
  DaemonProcess d;
  const auto alpha_app = input_app(work.path(), "alpha");
  const auto beta_app = input_app(work.path(), "beta");
  auto alpha = create(
      d, fmt::format(R"({{"mode":"app","command":"{}","display":"private"}})", alpha_app.string()));
  auto beta = create(
      d, fmt::format(R"({{"mode":"app","command":"{}","display":"private"}})", beta_app.string()));
  ASSERT_FALSE(alpha.empty());
  ASSERT_FALSE(beta.empty());
  ASSERT_NE(alpha.at("display"), beta.at("display"));
  ASSERT_TRUE(alpha.at("window_id").is_number()) << json::serialize(alpha);
  ASSERT_TRUE(beta.at("window_id").is_number()) << json::serialize(beta);
  const std::string a = id_of(alpha);
  const std::string b = id_of(beta);
  const auto alpha_log = alpha_app.string() + ".log";
  const auto beta_log = beta_app.string() + ".log";
  ASSERT_TRUE(eventually([&] { return slurp(alpha_log).find("ready") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return slurp(beta_log).find("ready") != std::string::npos; }));

  // Both type at the same moment, as two agents would.
  auto type = [&](const std::string& id, const std::string& text) {
    return d.post_json("/box/" + id + "/input/type", json::serialize(json::object{{"text", text}}))
        .status;
  };
  auto typed_a = std::async(std::launch::async, type, a, "alpha types here");
  auto typed_b = std::async(std::launch::async, type, b, "beta writes that");
  EXPECT_EQ(typed_a.get(), 200);
  EXPECT_EQ(typed_b.get(), 200);
  EXPECT_TRUE(eventually([&] { return inserted(alpha_log) == "alpha types here"; }))
      << slurp(alpha_log);
  EXPECT_TRUE(eventually([&] { return inserted(beta_log) == "beta writes that"; }))
      << slurp(beta_log);

  // A click lands on the clicked sandbox's window only.
  EXPECT_EQ(d.post_json("/box/" + a + "/input/click", R"({"x":40,"y":30})").status, 200);
  EXPECT_TRUE(eventually(
      [&] { return slurp(alpha_log).find("button press 1 40 30") != std::string::npos; }));
  EXPECT_EQ(slurp(beta_log).find("button press"), std::string::npos);

  // Each one's windows, pictures and accessibility tree are its own.
  for (const auto& [id, created, title] :
       {std::tuple{a, alpha, "alpha"}, std::tuple{b, beta, "beta"}}) {
    auto windows = d.get("/box/" + id + "/windows");
    EXPECT_EQ(windows.body,
              fmt::format(R"([[{},"{}"]])", json::serialize(created.at("window_id")), title));
    auto shot = d.get("/box/" + id + "/screenshot");
    EXPECT_EQ(shot.status, 200);
    EXPECT_EQ(shot.header("x-screenshot-source"), "x11");
    EXPECT_EQ(shot.header("x-screenshot-fallback-reason"), std::nullopt);
    auto tree = d.get("/box/" + id + "/ui/inspect");
    EXPECT_EQ(tree.status, 200) << tree.body;
    EXPECT_NE(tree.body.find(title), std::string::npos) << tree.body;
    EXPECT_EQ(tree.body.find(id == a ? "beta" : "alpha"), std::string::npos) << tree.body;
  }
  auto listed = d.get("/box/list").json().as_array();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& s : listed) EXPECT_TRUE(s.as_object().contains("display"));

  // Closing stops the app and everything of its display; the other one runs on.
  const auto before = display_processes(descendants(d.pid()));
  ASSERT_EQ(before.size(), 10u) << "per display: X server, two buses, launcher, registry";
  EXPECT_EQ(d.post_json("/box/" + a + "/close", "{}").status, 200);
  const auto after = display_processes(descendants(d.pid()));
  EXPECT_EQ(after.size(), 5u);
  for (pid_t p : after) EXPECT_TRUE(before.count(p));
  EXPECT_EQ(type(b, "!"), 200);
  EXPECT_TRUE(eventually([&] { return inserted(beta_log) == "beta writes that!"; }));
}

TEST_F(PrivateDisplayTest, ACommandLineSandboxTakesTheFirstWindowItsShellOpens) {
  DaemonProcess d;
  auto created = create(d, R"({"mode":"cli","command":"/bin/sh","display":"private",
                               "screen":{"width":640,"height":480}})");
  ASSERT_FALSE(created.empty());
  EXPECT_TRUE(created.at("window_id").is_null());
  const std::string id = id_of(created);
  const auto log = work.path() / "shell-app.log";
  const std::string line = fmt::format(
      "sleep 600 | /usr/bin/python3 '{}' --title from-shell --x 0 --y 0 --width 200 --height 120 "
      "> '{}' 2>&1 &\n",
      source_path("tests/fixtures/input_window.py").string(), log.string());
  ASSERT_EQ(d.post_json("/box/" + id + "/pty/write", json::serialize(json::object{{"data", line}}))
                .status,
            200);
  std::uint32_t window = 0;
  ASSERT_TRUE(eventually([&] {
    const json::value list = d.get("/box/list").json();
    for (const auto& s : list.as_array()) {
      const auto& o = s.as_object();
      if (o.at("id").as_string() == id && o.at("window_id").is_number()) {
        window = static_cast<std::uint32_t>(o.at("window_id").to_number<std::uint64_t>());
      }
    }
    return window != 0;
  }));
  EXPECT_EQ(d.get("/box/" + id + "/windows").body, fmt::format(R"([[{},"from-shell"]])", window));
  ASSERT_TRUE(eventually([&] { return slurp(log).find("ready") != std::string::npos; }));
  auto shot = d.get("/box/" + id + "/screenshot?format=png&max_width=10000");
  ASSERT_EQ(shot.status, 200) << shot.body;
  EXPECT_EQ(png_size(shot.body).first, 200u);
  // The screen is the size asked for.
  auto whole = d.get("/box/" + id + "/screenshot/region?x=0&y=0&width=5000&height=5000");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(png_size(whole.body), std::pair(640u, 480u));
  EXPECT_EQ(d.post_json("/box/" + id + "/close", "{}").status, 200);
}

TEST_F(PrivateDisplayTest, BadRequestsLimitsAndMissingServerStartNothing) {
  DaemonProcess d({.env = {{"CORVEL_MAX_DISPLAYS", "1"}}});
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"cli","display":"remote"})",
       "Unknown display 'remote'. Use 'shared' or 'private'."},
      {R"({"mode":"cli","display":"private","screen":{"width":63}})",
       "screen.width: expected a number of pixels from 64 to 8192, got 63"},
      {R"({"mode":"cli","display":"private","screen":{"height":8193}})",
       "screen.height: expected a number of pixels from 64 to 8192, got 8193"},
      {R"({"mode":"cli","display":"private","screen":[1,2]})",
       R"(screen: expected {"width": W, "height": H}, each from 64 to 8192)"},
  };
  for (const auto& c : cases) {
    auto res = d.post_json("/box/create", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, json::serialize(json::object{{"error", c.error}})) << c.body;
  }
  EXPECT_TRUE(descendants(d.pid()).empty());

  // One display at most: the second is refused, and closing the first frees its place.
  auto first = create(d, R"({"mode":"cli","command":"/bin/sh","display":"private"})");
  ASSERT_FALSE(first.empty());
  const auto with_one = descendants(d.pid());
  auto refused = d.post_json("/box/create", R"({"mode":"cli","display":"private"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("At most 1 private displays"), std::string::npos) << refused.body;
  EXPECT_EQ(descendants(d.pid()), with_one);
  EXPECT_EQ(d.post_json("/box/" + id_of(first) + "/close", "{}").status, 200);
  auto again = create(d, R"({"mode":"cli","command":"/bin/sh","display":"private"})");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(d.post_json("/box/" + id_of(again) + "/close", "{}").status, 200);

  // Without an X server to start, a private create fails and starts nothing; shared
  // ones go on as before.
  DaemonProcess bare({.env = {{"PATH", work.path().string()}}});
  auto missing =
      bare.post_json("/box/create", R"({"mode":"cli","command":"/bin/sh","display":"private"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(missing.body.find("Private display unavailable: Xvfb not found on PATH"),
            std::string::npos)
      << missing.body;
  EXPECT_TRUE(descendants(bare.pid()).empty());
  auto shared = bare.post_json("/box/create", R"({"mode":"cli","command":"/bin/sh"})");
  EXPECT_EQ(shared.status, 200) << shared.body;
  EXPECT_FALSE(shared.json().as_object().contains("display"));
}

TEST_F(PrivateDisplayTest, ADeadDisplayIsAnErrorForItsSandboxOnly) {
  DaemonProcess d;
  auto doomed = create(d, R"({"mode":"cli","command":"/bin/sh","display":"private"})");
  auto other = create(d, R"({"mode":"cli","command":"/bin/sh","display":"private"})");
  ASSERT_FALSE(doomed.empty());
  ASSERT_FALSE(other.empty());
  const std::string display(doomed.at("display").as_string());
  // The doomed display's X server: the daemon's Xvfb child started first.
  pid_t x_server = 0;
  for (const auto& p : processes()) {
    if (p.parent == d.pid() && p.name == "Xvfb" && (x_server == 0 || p.pid < x_server)) {
      x_server = p.pid;
    }
  }
  ASSERT_GT(x_server, 0);
  ::kill(x_server, SIGKILL);
  const std::string id = id_of(doomed);
  HttpResponse res;
  // Until the daemon has collected the server, the failure may be the lost connection.
  ASSERT_TRUE(eventually([&] {
    res = d.get("/box/" + id + "/screenshot");
    return res.status == 500 && res.body.find("is gone") != std::string::npos;
  })) << res.status
      << " " << res.body;
  EXPECT_NE(res.body.find(fmt::format("Display {} of sandbox {} is gone", display, id)),
            std::string::npos)
      << res.body;
  EXPECT_EQ(d.get("/box/" + id_of(other) + "/screenshot").status, 200);
  EXPECT_EQ(d.post_json("/box/" + id + "/close", "{}").status, 200);
  EXPECT_EQ(d.post_json("/box/" + id_of(other) + "/close", "{}").status, 200);
  EXPECT_TRUE(display_processes(descendants(d.pid())).empty());
}

// Create and close in a loop, four clients at once: the daemon's descriptors, threads
// and children stay flat, and eight creates at the same moment never collide.
TEST_F(PrivateDisplayTest, HundredCyclesLeaveNothingBehindAndParallelCreatesNeverCollide) {
  DaemonProcess d;
  auto fds = [&] { return count_dir(fmt::format("/proc/{}/fd", d.pid())); };
  auto threads = [&] { return count_dir(fmt::format("/proc/{}/task", d.pid())); };
  auto cycle = [&](int n) {
    std::vector<std::string> failures;
    for (int i = 0; i < n; ++i) {
      auto res =
          d.post_json("/box/create", R"({"mode":"cli","command":"/bin/sh","display":"private"})");
      if (res.status != 200) {
        failures.push_back(res.body);
        continue;
      }
      const std::string id(res.json().at("sandbox_id").as_string());
      if (d.post_json("/box/" + id + "/close", "{}").status != 200) failures.push_back("close");
    }
    return failures;
  };
  // A first round settles the pools and caches that stay.
  ASSERT_EQ(cycle(4), std::vector<std::string>{});
  const auto fds_before = fds();
  const auto threads_before = threads();
  std::vector<std::future<std::vector<std::string>>> clients;
  for (int c = 0; c < 4; ++c) clients.push_back(std::async(std::launch::async, cycle, 25));
  for (auto& c : clients) EXPECT_EQ(c.get(), std::vector<std::string>{});
  EXPECT_TRUE(descendants(d.pid()).empty());
  EXPECT_LE(fds(), fds_before + 2);
  // Idle blocking-pool threads retire after a while.
  EXPECT_TRUE(eventually([&] { return threads() <= threads_before + 2; }, seconds(20)))
      << threads() << " threads, " << threads_before << " before";

  std::vector<std::future<HttpResponse>> creates;
  for (int i = 0; i < 8; ++i) {
    creates.push_back(std::async(std::launch::async, [&] {
      return d.post_json("/box/create",
                         R"({"mode":"cli","command":"/bin/sh","display":"private"})");
    }));
  }
  std::set<std::string> displays;
  for (auto& f : creates) {
    auto res = f.get();
    ASSERT_EQ(res.status, 200) << res.body;
    displays.insert(std::string(res.json().at("display").as_string()));
  }
  EXPECT_EQ(displays.size(), 8u);
}

// Daemon exit stops every private display; a daemon killed outright leaves its displays
// to the kernel (they are told when their parent dies) and to the next daemon's start.
TEST_F(PrivateDisplayTest, NoDisplayOutlivesTheDaemon) {
  for (int how : {SIGINT, SIGKILL}) {
    std::set<pid_t> display;
    std::filesystem::path home;
    {
      DaemonProcess d;
      auto created = create(d, R"({"mode":"cli","command":"/bin/sh","display":"private"})");
      ASSERT_FALSE(created.empty());
      display = display_processes(descendants(d.pid()));
      ASSERT_EQ(display.size(), 5u) << "X server, two buses, launcher, registry";
      d.send_signal(how);
      d.wait_exit();
    }
    EXPECT_TRUE(eventually([&] {
      return std::none_of(display.begin(), display.end(), [](pid_t p) { return running(p); });
    })) << "after signal "
        << how;
  }
}

// A window manager named by the setting runs on every private display: windows are its
// clients, input reaches them, and it stops with the display.
TEST_F(PrivateDisplayTest, TheConfiguredWindowManagerRunsOnTheDisplayAndStopsWithIt) {
  DaemonProcess d({.env = {{"CORVEL_WINDOW_MANAGER", "openbox --sm-disable"}}});
  const auto app = input_app(work.path(), "managed");
  auto created = create(
      d, fmt::format(R"({{"mode":"app","command":"{}","display":"private"}})", app.string()));
  ASSERT_FALSE(created.empty());
  const std::string id = id_of(created);
  std::set<pid_t> managers;
  for (const auto& p : processes()) {
    if (p.parent == d.pid() && p.name == "openbox") managers.insert(p.pid);
  }
  ASSERT_EQ(managers.size(), 1u);
  ASSERT_TRUE(
      eventually([&] { return slurp(app.string() + ".log").find("ready") != std::string::npos; }));
  EXPECT_EQ(d.get("/box/" + id + "/windows").body,
            fmt::format(R"([[{},"managed"]])", json::serialize(created.at("window_id"))));
  EXPECT_EQ(d.post_json("/box/" + id + "/input/type", R"({"text":"managed text"})").status, 200);
  EXPECT_TRUE(eventually([&] { return inserted(app.string() + ".log") == "managed text"; }));

  // Activation goes through the window manager: a second app takes the focus, then the
  // first is activated again and gets it back.
  const auto other = input_app(work.path(), "other");
  auto spawned = d.post_json("/box/" + id + "/app/spawn",
                             json::serialize(json::object{{"path", other.string()}}));
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  ASSERT_TRUE(eventually(
      [&] { return slurp(other.string() + ".log").find("focus in") != std::string::npos; }));
  auto focus_count = [&] {
    const std::string log = slurp(app.string() + ".log");
    std::size_t n = 0;
    for (auto at = log.find("focus in"); at != std::string::npos; at = log.find("focus in", at + 1))
      ++n;
    return n;
  };
  const auto before = focus_count();
  ASSERT_EQ(
      d.post_json("/box/" + id + "/window",
                  fmt::format(R"({{"window_id":{}}})", json::serialize(created.at("window_id"))))
          .status,
      200);
  auto activated = d.post_json("/box/" + id + "/window/activate", "{}");
  EXPECT_EQ(activated.status, 200) << activated.body;
  EXPECT_TRUE(eventually([&] { return focus_count() > before; })) << slurp(app.string() + ".log");
  EXPECT_EQ(d.post_json("/box/" + id + "/close", "{}").status, 200);
  EXPECT_FALSE(running(*managers.begin()));
}

// What a killed daemon's displays left (here: a process the record names) is stopped
// when the next daemon starts; a recorded pid that is now another process is left alone.
TEST_F(PrivateDisplayTest, TheNextDaemonStopsWhatAKilledOnesDisplaysLeft) {
  TempDir home;
  const pid_t leftover = ::fork();
  if (leftover == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(leftover, 0);
  // Its start time, as /proc gives it (field 22).
  std::string stat;
  ASSERT_TRUE(eventually([&] {
    stat = slurp(fmt::format("/proc/{}/stat", leftover));
    return stat.find("(sleep)") != std::string::npos;
  }));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  std::filesystem::create_directories(home.path() / ".corvel" / "displays");
  std::filesystem::permissions(home.path() / ".corvel", std::filesystem::perms::owner_all);
  std::ofstream(home.path() / ".corvel" / "displays" / "7.pids")
      << "dir /nonexistent/corvel-display-x\n"
      << leftover << " " << field << "\n"
      << ::getpid() << " 1\n";
  {
    DaemonProcess d({.env = {{"HOME", home.path().string()}}, .wait_ready = false});
    // (A home of this test's own: the daemon's readiness is seen in it, not in d's.)
    EXPECT_TRUE(eventually([&] { return !running(leftover); }));
    EXPECT_TRUE(eventually(
        [&] { return !std::filesystem::exists(home.path() / ".corvel" / "displays" / "7.pids"); }));
    EXPECT_TRUE(running(::getpid()));
  }
  ::waitpid(leftover, nullptr, 0);
}

}  // namespace
