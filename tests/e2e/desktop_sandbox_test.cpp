// Sandboxes on a real (private, headless) X desktop: the desktop window at create and
// at start-up, APP sandboxes and their launched windows, launch failures, and a dead X
// server under load.

#include <signal.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"

using namespace corvel_test;
namespace json = boost::json;

namespace {

// A plain X window this test maps and titles itself, so it decides when the title
// appears (GTK names every window after its program at once).
class RawWindow {
 public:
  // Opens a connection of its own to the given display, so the window lives exactly as long as
  // this object; a connection that fails throws before any window is created.
  explicit RawWindow(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot open " + display);
    // The window goes on the first screen the server's setup lists.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    // A 120x80 window at 0,0 on the root, with no border, no attributes and no title yet, so
    // nothing can find it by title until set_title is called.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, 120, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c_, id_);
    // Makes sure the create and map requests have reached the server before the constructor
    // returns.
    sync();
  }
  // Disconnecting ends this client, and the X server then destroys the windows it made.
  ~RawWindow() { xcb_disconnect(c_); }
  RawWindow(const RawWindow&) = delete;
  RawWindow& operator=(const RawWindow&) = delete;

  std::uint32_t id() const { return id_; }
  // Replaces WM_NAME with a STRING property in 8-bit units; the length passed is the byte count of
  // title.
  void set_title(const std::string& title) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    sync();
  }

 private:
  // A round trip: the GetInputFocus reply comes only after the server has handled every earlier
  // request on this connection, and the reply itself is freed at once.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_ = nullptr;
  std::uint32_t id_ = 0;
};

// The ofstream is a temporary destroyed at the end of its statement, so the body is flushed and
// the file closed before chmod sets the mode.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body,
                                   bool executable = true) {
  std::ofstream(path) << body;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

// A launcher script named name that records its pid and opens a fixture window titled
// title from a child process (as launchers do), kept open by a sleeping writer.
std::filesystem::path app_script(const std::filesystem::path& dir, const std::string& name,
                                 const std::string& title) {
  // The script writes its own shell pid ($$) to name.pid beside it, then pipes a 600-second sleep
  // into the Python fixture. For example, name "myapp" gives dir/myapp, which records its pid in
  // dir/myapp.pid.
  return write_script(dir / name,
                      fmt::format("#!/bin/sh\necho $$ > '{}'\n"
                                  "sleep 600 | /usr/bin/python3 '{}' --title '{}'\n",
                                  (dir / (name + ".pid")).string(),
                                  source_path("tests/fixtures/window.py").string(), title));
}

// Polls through eventually until the file parses as a positive pid; the launcher writes it
// asynchronously after the daemon starts it.
pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] { return (std::ifstream(file) >> pid) && pid > 0; });
  return pid;
}

// Ends a launched app: it runs in a session of its own, so its whole group.
struct GroupKiller {
  std::vector<pid_t> groups;
  // A negative pid signals the whole process group, so the shell, the sleep and the Python window
  // go together; this runs at scope end even when an ASSERT returns early.
  ~GroupKiller() {
    for (pid_t g : groups) ::kill(-g, SIGKILL);
  }
};

// The windows route answers a JSON array of [id, title] pairs; the first exact title match gives
// its id, and a non-200 answer or no match gives nullopt.
std::optional<std::uint32_t> window_titled(const DaemonProcess& d, const std::string& sandbox,
                                           const std::string& title) {
  auto res = d.get("/box/" + sandbox + "/windows");
  if (res.status != 200) return std::nullopt;
  const json::value list = res.json();
  for (const auto& entry : list.as_array()) {
    if (entry.as_array().at(1).as_string() == title) {
      return entry.as_array().at(0).to_number<std::uint32_t>();
    }
  }
  return std::nullopt;
}

// The daemon keeps one record file per sandbox, named after its id, in its instances directory.
json::object instance_file(const DaemonProcess& d, const std::string& id) {
  return json::parse(slurp(d.instances_dir() / (id + ".json"))).as_object();
}

class DesktopSandboxTest : public ::testing::Test {
 protected:
  // The daemon runs in the private desktop's process environment; entries in extra replace ones of
  // the same name.
  DaemonProcess::Options on_desktop(std::map<std::string, std::optional<std::string>> extra = {}) {
    DaemonProcess::Options o;
    o.env = desktop.process_env();
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  // A failed create is recorded as a test failure and yields an empty object, so callers can
  // ASSERT on empty() instead of throwing on at().
  json::object create(const DaemonProcess& d, const std::string& body) {
    auto res = d.post_json("/box/create", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? res.json().as_object() : json::object{};
  }
  // Each test gets a new private desktop and a new scratch directory, built in this order before
  // the test body runs.
  PrivateDesktop desktop;
  TempDir work;
};

TEST_F(DesktopSandboxTest, CliCreateTakesTheDesktopWindowAndWindowsListsTheDesktop) {
  // Two fixture windows: the titled one is expected as the CLI sandbox's window, the untitled one
  // only in the list.
  FixtureWindow desk(desktop, {.title = "Corvel — workspace", .x = 0, .y = 0});
  FixtureWindow other(desktop, {.title = "", .x = 300, .y = 0});
  DaemonProcess d(on_desktop());

  auto created = create(d, R"({"mode":"cli","command":"/bin/sh"})");
  const std::string id(created.at("sandbox_id").as_string());
  // The create answer and the record file must name the same window.
  EXPECT_EQ(created.at("window_id").to_number<std::uint32_t>(), desk.xid());
  EXPECT_EQ(instance_file(d, id).at("window_id").to_number<std::uint32_t>(), desk.xid());

  // Every top-level application window, topmost first, and no toolkit helpers.
  auto windows = d.get("/box/" + id + "/windows");
  EXPECT_EQ(windows.status, 200);
  // other comes first because it was made later and is topmost; each entry is [id, title].
  EXPECT_EQ(windows.body,
            fmt::format(R"([[{},""],[{},"Corvel — workspace"]])", other.xid(), desk.xid()));
  // An id that matches no sandbox answers 404 with the id in the error text.
  auto unknown = d.get("/box/00000000/windows");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Sandbox '00000000' not found"})");

  // Setting the window by hand reaches the record and the file.
  auto set = d.post_json("/box/" + id + "/window", fmt::format(R"({{"window_id":{}}})", 77));
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, "");
  EXPECT_EQ(instance_file(d, id).at("window_id").to_number<std::uint32_t>(), 77u);
  EXPECT_NE(d.get("/box/list").body.find("\"window_id\":77"), std::string::npos);
  // An unknown sandbox gives 404, and a negative window id is rejected with 422.
  EXPECT_EQ(d.post_json("/box/ffffffff/window", R"({"window_id":1})").status, 404);
  EXPECT_EQ(d.post_json("/box/" + id + "/window", R"({"window_id":-1})").status, 422);
}

TEST_F(DesktopSandboxTest, StartUpDiscoveryGivesTheWindowToEarlySandboxes) {
  // Mapped without a title before the daemon starts, so discovery finds no window at first.
  RawWindow desk(desktop.display());
  DaemonProcess d(on_desktop());
  auto early = create(d, R"({"mode":"cli","command":"/bin/sh"})");
  const std::string id(early.at("sandbox_id").as_string());
  // window_id must still be null here; otherwise discovery had already run, and the test cannot
  // check that early sandboxes are filled in later.
  ASSERT_TRUE(early.at("window_id").is_null()) << "created after the discovery already ran";

  // Only now can discovery match the window by title.
  desk.set_title("Corvel");
  // Waits up to 10 s for the daemon's log line naming this very window id.
  ASSERT_TRUE(d.wait_for_output(fmt::format("Discovered Electron window_id={}", desk.id()),
                                std::chrono::seconds(10)))
      << d.output();
  // The line is logged just before the table and the files are updated.
  EXPECT_TRUE(eventually([&] {
    // The record is checked as a JSON value, with the window id converted to json::value.
    return instance_file(d, id).at("window_id") == json::value(desk.id());
  })) << slurp(d.instances_dir() / (id + ".json"));
  EXPECT_NE(d.get("/box/list").body.find(fmt::format("\"window_id\":{}", desk.id())),
            std::string::npos);
}

TEST_F(DesktopSandboxTest, AppSandboxesGetTheLaunchedAppsWindowAndOutliveTheirClose) {
  // Declared first, so it is destroyed last and kills the launched groups after the daemon has
  // ended.
  GroupKiller apps;
  // Another window already carries the app's name, and is found first by title.
  FixtureWindow decoy(desktop, {.title = "myapp (an older one)", .x = 600, .y = 400});
  DaemonProcess d(on_desktop());
  // A plain CLI sandbox that outlives the app sandbox, used at the end to see whether the launched
  // window is still there.
  const std::string observer(
      create(d, R"({"mode":"cli","command":"/bin/sh"})").at("sandbox_id").as_string());
  const auto first = app_script(work.path(), "myapp", "myapp main window");
  // The spawn answer below names this launcher "helper", without its ".sh".
  const auto second = app_script(work.path(), "helper.sh", "the helper");

  auto created = create(d, fmt::format(R"({{"mode":"app","command":"{}"}})", first.string()));
  ASSERT_FALSE(created.empty());
  const std::string id(created.at("sandbox_id").as_string());
  // Waits for the launcher to record its pid, then registers its group for killing.
  const pid_t first_pid = read_pid(work.path() / "myapp.pid");
  apps.groups.push_back(first_pid);
  auto launched = window_titled(d, id, "myapp main window");
  ASSERT_TRUE(launched);
  // The create answer names the launched window, not the decoy.
  EXPECT_EQ(created.at("window_id").to_number<std::uint32_t>(), *launched);
  // For an app sandbox, pty_pid is the tracked id; the record file must hold the same number under
  // "pid".
  const auto tracked = created.at("pty_pid").to_number<std::uint32_t>();

  auto file = instance_file(d, id);
  // The kind is compared as exact serialized JSON, so key order and escaping matter.
  EXPECT_EQ(json::serialize(file.at("kind")),
            fmt::format(R"({{"type":"app","detail":{{"path":"{}"}}}})", first.string()));
  EXPECT_EQ(file.at("pid").to_number<std::uint32_t>(), tracked);
  EXPECT_EQ(file.at("window_id").to_number<std::uint32_t>(), *launched);

  auto spawned =
      d.post_json("/box/" + id + "/app/spawn", fmt::format(R"({{"path":"{}"}})", second.string()));
  ASSERT_EQ(spawned.status, 200) << spawned.body;
  apps.groups.push_back(read_pid(work.path() / "helper.sh.pid"));
  auto helper = window_titled(d, id, "the helper");
  ASSERT_TRUE(helper);
  // Tracked ids come from the one counter the terminal sessions use too.
  EXPECT_EQ(spawned.body,
            fmt::format(R"({{"name":"helper","pid":{},"window_id":{}}})", tracked + 1, *helper));
  EXPECT_NE(d.get("/box/list").body.find(fmt::format("\"window_id\":{}", *helper)),
            std::string::npos);
  // App launches are not terminal sessions: only the observer's shell is listed.
  EXPECT_EQ(d.get("/box/" + id + "/processes").json().as_array().size(), 1u);

  // Closing removes the record file, while the launched app goes on running and its window stays
  // visible from the observer sandbox.
  auto closed = d.post_json("/box/" + id + "/close", "{}");
  EXPECT_EQ(closed.status, 200);
  EXPECT_FALSE(std::filesystem::exists(d.instances_dir() / (id + ".json")));
  EXPECT_FALSE(process_gone(first_pid));
  EXPECT_TRUE(window_titled(d, observer, "myapp main window"));
}

TEST_F(DesktopSandboxTest, LaunchFailuresAnswerTheirTextsAndUseNoTrackedId) {
  // No xdg-open anywhere on the daemon's PATH.
  TempDir empty_path;
  // PATH points at an empty directory, so the daemon can find no xdg-open.
  DaemonProcess d(on_desktop({{"PATH", empty_path.path().string()}}));
  // A non-executable text file needs an opener; the script with a missing interpreter fails at
  // exec with "No such file or directory".
  const auto document = write_script(work.path() / "notes.txt", "just text\n", false);
  const auto broken = write_script(work.path() / "broken", "#!/nonexistent/interpreter\n");

  // Its pty_pid is the baseline for checking that failed launches take no tracked id.
  const auto before = create(d, R"({"mode":"cli","command":"/bin/sh"})");
  struct Case {
    std::string path, error;
  };
  // Each case is tried both as a create and as a spawn into the existing sandbox, and both must
  // answer 500 with the same text.
  for (const auto& c : std::vector<Case>{
           {"/nonexistent/app", "Process error: App path does not exist: /nonexistent/app"},
           {document.string(), "Process error: Failed to launch app: " + document.string() +
                                   " (no opener: xdg-open not found)"},
           {broken.string(), "Process error: Failed to launch app: " + broken.string() +
                                 " (No such file or directory)"},
       }) {
    SCOPED_TRACE(c.path);
    auto res =
        d.post_json("/box/create", fmt::format(R"({{"mode":"app","command":"{}"}})", c.path));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.json().at("error").as_string(), c.error);
    const std::string sandbox(before.at("sandbox_id").as_string());
    auto spawn =
        d.post_json("/box/" + sandbox + "/app/spawn", fmt::format(R"({{"path":"{}"}})", c.path));
    EXPECT_EQ(spawn.status, 500);
    EXPECT_EQ(spawn.json().at("error").as_string(), c.error);
  }
  // Six failed launches ran between the two creates, yet after's id is exactly before's plus one.
  const auto after = create(d, R"({"mode":"cli","command":"/bin/sh"})");
  EXPECT_EQ(after.at("pty_pid").to_number<std::uint32_t>(),
            before.at("pty_pid").to_number<std::uint32_t>() + 1);
  // Only before and after are listed: no failed create left a sandbox behind.
  EXPECT_EQ(d.get("/box/list").json().as_array().size(), 2u);
}

TEST_F(DesktopSandboxTest, AKilledXServerUnderLoadGivesErrorsAndTheDaemonStaysUp) {
  FixtureWindow desk(desktop, {.title = "Corvel"});
  DaemonProcess d(on_desktop());
  const std::string id(
      create(d, R"({"mode":"cli","command":"/bin/sh"})").at("sandbox_id").as_string());

  // stop ends the client loops; unexpected counts any answer that is neither 200 nor 500.
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    // Odd-numbered threads read the window list and even-numbered ones create /bin/true sandboxes,
    // two of each.
    clients.emplace_back([&, i] {
      while (!stop) {
        auto res = i % 2 ? d.get("/box/" + id + "/windows")
                         : d.post_json("/box/create", R"({"mode":"cli","command":"/bin/true"})");
        if (res.status != 200 && res.status != 500) ++unexpected;
      }
    });
  }
  // Load runs 300 ms against a live server and then 500 ms after the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  desktop.kill_x_server();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& t : clients) t.join();

  // While the server died, every answer was a success or a 500; none timed out, dropped or gave
  // another status.
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(d.get("/health").status, 200);
  auto windows = d.get("/box/" + id + "/windows");
  // The window list now fails with the screenshot error's prefix, whatever follows it.
  EXPECT_EQ(windows.status, 500);
  EXPECT_TRUE(windows.json().at("error").as_string().starts_with(
      "Screenshot failed: Failed to get shareable content: "))
      << windows.body;
  // Terminal sandboxes go on without a display.
  auto later = create(d, R"({"mode":"cli","command":"/bin/sh"})");
  // New CLI sandboxes still succeed, with no window.
  EXPECT_TRUE(later.at("window_id").is_null());
}

// SIGSTOP keeps the X server's sockets open but stops all replies, so every X request can end only
// by its timeout.
TEST_F(DesktopSandboxTest, AStoppedXServerAnswersEveryQueuedRequestWithinItsDeadline) {
  FixtureWindow desk(desktop, {.title = "Corvel"});
  DaemonProcess d(on_desktop());
  const std::string id(
      create(d, R"({"mode":"cli","command":"/bin/sh"})").at("sandbox_id").as_string());
  const std::string box = "/box/" + id;
  // Both X connections (capture and input) are open before the server stops.
  ASSERT_EQ(d.get(box + "/screenshot").status, 200);
  ASSERT_EQ(d.post_json(box + "/input/click", R"({"x":5,"y":5})").status, 200);

  struct Sent {
    std::string method, target, body;
  };
  // Five kinds of request, each needing an X reply.
  const Sent kinds[] = {
      {"GET", box + "/screenshot", ""},
      {"GET", box + "/screenshot/region?x=0&y=0&width=10&height=10", ""},
      {"GET", box + "/windows", ""},
      {"POST", box + "/input/click", R"({"x":5,"y":5})"},
      {"POST", box + "/input/type", R"({"text":"ab"})"},
  };
  // From here the server is frozen until SIGCONT.
  ASSERT_EQ(::kill(desktop.x_server_pid(), SIGSTOP), 0);
  using Clock = std::chrono::steady_clock;
  std::vector<std::future<std::pair<int, Clock::duration>>> answers;
  // Two rounds of five give ten requests, each started at once on its own thread.
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : kinds) {
      // k is captured by copy, so each task keeps its own request after the loop moves on.
      answers.push_back(std::async(std::launch::async, [&d, k] {
        const auto start = Clock::now();
        auto res = k.method == "GET" ? d.get(k.target) : d.post_json(k.target, k.body);
        return std::make_pair(res.status, Clock::now() - start);
      }));
    }
  }
  // The X reply timeout is 5 s; nothing waits behind another request's timeout.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // answers[i] came from kinds[i % 5]; for example, i = 7 is the third kind, the window list, in
    // the second round.
    SCOPED_TRACE(kinds[i % std::size(kinds)].target);
    auto [status, took] = answers[i].get();
    EXPECT_EQ(status, 500);
    // Under 7 s allows one 5 s timeout plus slack; ten requests queued behind one another would
    // take about 50 s.
    EXPECT_LT(took, std::chrono::seconds(7));
  }
  // Resuming the server must let capture work again on the same daemon.
  ASSERT_EQ(::kill(desktop.x_server_pid(), SIGCONT), 0);
  auto shot = d.get(box + "/screenshot");
  EXPECT_EQ(shot.status, 200) << shot.body;
}

TEST(NoDisplay, TerminalFeaturesWorkAndWindowOperationsSayWhy) {
  // Two cases: DISPLAY unset (nullopt) and DISPLAY naming a display where no server runs.
  for (auto display : {std::optional<std::string>{}, std::optional<std::string>{":4242"}}) {
    SCOPED_TRACE(display.value_or("unset"));
    DaemonProcess::Options o;
    o.env["DISPLAY"] = display;
    DaemonProcess d(o);
    auto res = d.post_json("/box/create", R"({"mode":"cli","command":"/bin/sh"})");
    ASSERT_EQ(res.status, 200);
    // Terminal sandboxes are still created, with a null window id.
    EXPECT_TRUE(res.json().at("window_id").is_null());
    const std::string id(res.json().at("sandbox_id").as_string());
    auto windows = d.get("/box/" + id + "/windows");
    EXPECT_EQ(windows.status, 500);
    // The expected prefix is chosen by case; the daemon may add more text after it.
    const std::string expected =
        display ? "Screenshot failed: Failed to get shareable content: cannot open display :4242"
                : "Screenshot failed: Failed to get shareable content: cannot open display: "
                  "DISPLAY is not set";
    EXPECT_TRUE(windows.json().at("error").as_string().starts_with(expected)) << windows.body;
  }
}

}  // namespace
