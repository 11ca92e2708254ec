/*
 * Tests launching apps and finding their windows. app_name and pick_launched_window run on fixed
 * cases; launch_app is checked for its error texts, for detached starts and for the xdg-open
 * fallback; process_family runs on a real parent and child; wait_for_app_window and
 * launch_app_with_window run against a fake window backend. Real launches use probe scripts in a
 * temporary directory that record their own pid and parent pid, and GroupKiller kills each
 * launched group when the test ends. Signal state, PATH and the fake opener are each set for one
 * scope.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "desktop/app_window.hpp"
#include "platform/platform.hpp"
#include "process/app_launcher.hpp"

using namespace corvel_core;
using namespace corvel_core::process;
using namespace corvel_core::desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = 30s;

// Polls cond until it holds or the (generous) deadline passes.
bool wait_until(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!cond()) {
    // The deadline is checked only after cond fails, so cond runs at least once; past the deadline
    // the answer is false.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A process that has exited but not been reaped still has its /proc entry, so this is true only
// after reaping.
bool pid_gone(pid_t pid) { return !fs::exists(fmt::format("/proc/{}", pid)); }

std::string read_text(const fs::path& path) {
  // A file that does not exist yet reads as an empty string, which the polling loops treat as not
  // written.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, const std::string& text, fs::perms perms) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

constexpr auto kExecutable = fs::perms::owner_all;
constexpr auto kPlain = fs::perms::owner_read | fs::perms::owner_write;

// A fresh directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "corvel-app-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const std::string& value) : key_(key) {
    // The old value is kept so the destructor can restore it; a variable that was unset is unset
    // again.
    if (const char* old = std::getenv(key)) old_ = old;
    ::setenv(key, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(key_, old_->c_str(), 1) : ::unsetenv(key_); }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

// A script that records "$$ $PPID" in <script>.ran, then becomes `sleep 60` (a shell
// would keep changing its own signal mask around forks).
struct Probe {
  explicit Probe(const TempDir& dir, const std::string& name = "probe.sh") : script(dir / name) {
    // $0 is the script's path, so the record lands beside it as <script>.ran; exec keeps the pid,
    // so the recorded pid is the sleep's.
    write_text(script, "#!/bin/sh\necho \"$$ $PPID\" > \"$0.ran\"\nexec sleep 60\n", kExecutable);
  }

  // Its pid and parent pid, once it has written them.
  std::optional<std::pair<pid_t, pid_t>> started() const {
    fs::path ran = script.string() + ".ran";
    // Waiting for the trailing newline avoids parsing a half-written line; if the wait times out,
    // the parse below fails and gives nullopt.
    wait_until([&] {
      std::string text = read_text(ran);
      return !text.empty() && text.back() == '\n';
    });
    std::istringstream in(read_text(ran));
    pid_t pid = 0, ppid = 0;
    if (!(in >> pid >> ppid)) return std::nullopt;
    return std::pair(pid, ppid);
  }

  fs::path script;
};

// Kills a launched process group (its own session) when the test ends.
struct GroupKiller {
  pid_t pgid = 0;
  ~GroupKiller() {
    // A negative pid signals the whole group; tests set pgid to 0 once the process is already
    // gone.
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
};

// For one scope the calling thread blocks SIGUSR1 and the process ignores SIGUSR2, as a
// daemon might; launched apps must inherit neither.
struct DaemonLikeSignals {
  DaemonLikeSignals() {
    ::signal(SIGUSR2, SIG_IGN);
    ::pthread_sigmask(SIG_BLOCK, &usr1(), nullptr);
  }
  ~DaemonLikeSignals() {
    ::pthread_sigmask(SIG_UNBLOCK, &usr1(), nullptr);
    ::signal(SIGUSR2, SIG_DFL);
  }
  static const sigset_t& usr1() {
    static const sigset_t set = [] {
      sigset_t s;
      ::sigemptyset(&s);
      ::sigaddset(&s, SIGUSR1);
      return s;
    }();
    return set;
  }
};

// Checks a probe's signals once it has become `sleep`.
void expect_default_signals(pid_t pid) {
  ASSERT_TRUE(
      wait_until([&] { return read_text(fmt::format("/proc/{}/comm", pid)) == "sleep\n"; }));
  std::istringstream status(read_text(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
      // Both prefixes are 7 characters long; the rest is a hex mask in which signal n is bit n -
      // 1.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      EXPECT_EQ(mask & ((1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGUSR2 - 1))), 0u) << line;
    }
  }
}

capture::OwnedWindow window(std::uint32_t id, std::string title, std::optional<pid_t> pid) {
  // The window entry is {id, title}, followed by the owning pid.
  return {{id, std::move(title)}, pid};
}

TEST(AppNameTest, IsTheLastComponentsStem) {
  // The name is the last path component without its last extension: a trailing slash is ignored,
  // only ".gz" leaves "report.tar.gz", a leading-dot name keeps its dot, and an invalid byte
  // becomes the UTF-8 replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"/Applications/My Tool.app", "My Tool"},
      {"/Applications/My Tool.app/", "My Tool"},
      {"/usr/bin/xterm", "xterm"},
      {"/", ""},
      {"", ""},
      {".bashrc", ".bashrc"},
      {"/home/u/report.tar.gz", "report.tar"},
      {"/tmp/bad\xFFname.txt", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(app_name(path), name);
  }
}

TEST(PickLaunchedWindowTest, PrefersTheFamilyThenTheTitle) {
  struct Case {
    const char* what;
    std::vector<capture::OwnedWindow> windows;
    std::set<pid_t> family;
    std::optional<std::string> title;
    std::optional<std::uint32_t> expected;
  };
  // In the third case the title is empty: untitled windows are skipped, so the first titled
  // window, 2, is taken.
  const Case cases[] = {
      {"pid match beats an earlier title match",
       {window(1, "Editor", 99), window(2, "other", 10)},
       {10},
       "Editor",
       2},
      {"descendant pid",
       {window(1, "a", std::nullopt), window(2, "b", 12), window(3, "c", 11)},
       {10, 11, 12},
       std::nullopt,
       2},
      {"title fallback skips untitled windows",
       {window(1, "", 99), window(2, "My Editor", std::nullopt), window(3, "Editor 2", 98)},
       {10},
       "",
       2},
      {"title fallback is a byte-exact substring",
       {window(1, "editor", 99), window(2, "An Editor", 98)},
       {10},
       "Editor",
       2},
      {"nothing without a title to fall back on",
       {window(1, "Editor", 99)},
       {10},
       std::nullopt,
       std::nullopt},
      {"nothing matches", {window(1, "Editor", 99)}, {10}, "Viewer", std::nullopt},
      {"no windows", {}, {10}, "Editor", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pick_launched_window(c.windows, c.family, c.title), c.expected);
  }
}

TEST(LaunchAppTest, ReportsWhyALaunchFailed) {
  TempDir dir;
  TempDir empty;
  // The shebang names an interpreter that does not exist, so exec fails with "No such file or
  // directory".
  write_text(dir / "bad-interp", "#!/nonexistent/interp\n", kExecutable);
  write_text(dir / "doc.txt", "text\n", kPlain);
  write_text(dir / "garbage.desktop", "not a desktop entry\n", kPlain);
  // GLib refuses an entry whose program is missing; a terminal app needs a terminal.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Bad\n";
  write_text(dir / "missing-exec.desktop", entry + "Exec=/nonexistent/program\n", kPlain);
  write_text(dir / "no-terminal.desktop", entry + "Exec=/bin/true\nTerminal=true\n", kPlain);
  auto failed = [](const fs::path& p, std::string_view why) {
    return fmt::format("Failed to launch app: {} ({})", p.string(), why);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/app", "App path does not exist: /nonexistent/app"},
      {(dir / "bad-interp").string(), failed(dir / "bad-interp", "No such file or directory")},
      {(dir / "doc.txt").string(), failed(dir / "doc.txt", "no opener: xdg-open not found")},
      {(dir / "garbage.desktop").string(),
       failed(dir / "garbage.desktop", "not a valid desktop entry")},
      {(dir / "missing-exec.desktop").string(),
       failed(dir / "missing-exec.desktop", "not a valid desktop entry")},
      {(dir / "no-terminal.desktop").string(),
       failed(dir / "no-terminal.desktop", "Unable to find terminal required for application")},
  };
  // An empty PATH hides xdg-open, which gives the "no opener" reason for the plain text file.
  ScopedEnv path("PATH", empty.path().string());
  for (const auto& [target, text] : cases) {
    SCOPED_TRACE(target);
    auto r = launch_app(target);
    ASSERT_TRUE(r.has_error());
    // All launch failures are of kind Process; except for a missing path, the payload is "Failed
    // to launch app: <path> (<reason>)".
    EXPECT_EQ(r.error().kind(), error::AppError::Kind::Process);
    EXPECT_EQ(r.error().payload(), text);
  }
}

TEST(LaunchAppTest, StartsAnExecutableDetachedAndReapsIt) {
  TempDir dir;
  Probe probe(dir);
  auto r = [&] {
    // The daemon-like signals hold only while launch_app runs and are restored before the
    // assertions.
    DaemonLikeSignals signals;
    return launch_app(probe.script.string());
  }();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(r->has_value());
  // The result holds an optional pid; the two stars unwrap both layers.
  const pid_t pid = **r;
  // Killing by this pid as a group id works because the app leads its own session, as the getsid
  // check below confirms.
  GroupKiller killer{pid};

  auto ids = probe.started();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, pid);
  EXPECT_EQ(::getsid(pid), pid);
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd)), "/dev/null");
  }
  expect_default_signals(pid);

  // The reaper collects it: no zombie keeps /proc/<pid> around.
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return pid_gone(pid); }));
  // The process is gone, so the killer is turned off rather than signalling a pid that may have
  // been reused.
  killer.pgid = 0;
}

TEST(LaunchAppTest, StartsADesktopEntryOutsideOurChildren) {
  TempDir dir;
  Probe probe(dir);
  const fs::path entry = dir / "probe.desktop";
  write_text(entry,
             fmt::format("[Desktop Entry]\nType=Application\nName=Probe\nExec={}\n",
                         probe.script.string()),
             kPlain);
  auto r = [&] {
    DaemonLikeSignals signals;
    return launch_app(entry.string());
  }();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto ids = probe.started();
  ASSERT_TRUE(ids);
  GroupKiller killer{ids->first};
  // The pid GLib reports is the app's own.
  EXPECT_EQ(*r, std::optional<pid_t>(ids->first));
  // Started through an intermediate child, so it never becomes a zombie of ours.
  EXPECT_NE(ids->second, ::getpid());
  EXPECT_EQ(::getsid(ids->first), ids->first);
  expect_default_signals(ids->first);
}

TEST(LaunchAppTest, OpensOtherFilesWithXdgOpen) {
  TempDir dir;
  TempDir bin;
  const fs::path doc = dir / "doc.txt";
  const fs::path args = dir / "args";
  const fs::path late = dir / "late";
  write_text(doc, "text\n", kPlain);
  struct Case {
    const char* what;
    fs::path target;
    std::string opener_body;
    std::optional<std::string> error;  ///< the reason in parentheses; none: success
  };
  const Case cases[] = {
      {"success with the path as the only argument", doc,
       fmt::format("echo \"$# $1\" > {}\nexit 0", args.string()), std::nullopt},
      {"a directory goes to the opener too", dir.path(), "exit 0", std::nullopt},
      {"standard error as the reason", doc, "echo \"cannot open $1\" >&2\necho >&2\nexit 3",
       fmt::format("cannot open {}", doc.string())},
      {"invalid UTF-8 in standard error", doc, "printf 'bad \\377' >&2\nexit 1",
       "bad \xEF\xBF\xBD"},
      {"exit status without standard error", doc, "exit 4", "exit status 4"},
      {"killed by a signal", doc, "kill -9 $$", "xdg-open killed by signal 9 (SIGKILL)"},
      // A program it left behind writes to the shared standard error after we stopped
      // reading: it must not die of SIGPIPE.
      {"programs it started keep a usable standard error", doc,
       fmt::format("(sleep 0.2; echo late >&2; echo ok > {}) &\nexit 0", late.string()),
       std::nullopt},
  };
  // bin comes first so the fake xdg-open wins, and /usr/bin:/bin still supply sleep and the other
  // shell tools the openers use.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The opener is rewritten for each case, so every case runs its own body.
    write_text(bin / "xdg-open", "#!/bin/sh\n" + c.opener_body + "\n", kExecutable);
    auto r = launch_app(c.target.string());
    if (c.error) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error().payload(),
                fmt::format("Failed to launch app: {} ({})", c.target.string(), *c.error));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // The opener's pid is not the app's.
      EXPECT_FALSE(r->has_value());
    }
  }
  // Only the first case writes args: "$# $1" records one argument, the document's path.
  EXPECT_EQ(read_text(args), fmt::format("1 {}\n", doc.string()));
  // The background job writes to standard error 0.2 s after the opener exits; "ok" appears only if
  // it was not killed by that write.
  EXPECT_TRUE(wait_until([&] { return read_text(late) == "ok\n"; }));
}

// A script that starts a child and records the child's pid in <script>.child.
struct Parent {
  explicit Parent(const TempDir& dir) : script(dir / "parent.sh") {
    // $! is the background sleep's pid; wait keeps the parent alive as long as its child.
    write_text(script, "#!/bin/sh\nsleep 60 &\necho $! > \"$0.child\"\nwait\n", kExecutable);
    auto r = launch_app(script.string());
    // pid stays 0 when the launch fails or returns no pid, and the tests assert it is positive.
    if (r && *r) pid = **r;
    killer.pgid = pid;
    fs::path record = script.string() + ".child";
    wait_until([&] {
      std::string text = read_text(record);
      return !text.empty() && text.back() == '\n';
    });
    // atoi yields 0 when the record never appears, which the tests reject.
    child = std::atoi(read_text(record).c_str());
  }

  fs::path script;
  pid_t pid = 0;
  pid_t child = 0;
  GroupKiller killer;
};

TEST(ProcessFamilyTest, HoldsDescendantsButNotAncestors) {
  TempDir dir;
  Parent parent(dir);
  ASSERT_GT(parent.pid, 0);
  ASSERT_GT(parent.child, 0);

  // The launched parent and its child count as descendants of the test process, so a launched
  // executable stays in this process's tree.
  auto mine = process_family(::getpid());
  EXPECT_TRUE(mine.contains(::getpid()));
  EXPECT_TRUE(mine.contains(parent.pid));
  EXPECT_TRUE(mine.contains(parent.child));

  auto theirs = process_family(parent.pid);
  EXPECT_TRUE(theirs.contains(parent.child));
  EXPECT_FALSE(theirs.contains(::getpid()));
  // A process without children has a family of itself alone.
  EXPECT_EQ(process_family(parent.child), std::set<pid_t>{parent.child});
}

// Answers list_owned_windows from a function of the call number (1-based).
class FakeBackend final : public capture::WindowBackend {
 public:
  using Listing = std::function<error::Result<std::vector<capture::OwnedWindow>>(int)>;
  explicit FakeBackend(Listing listing) : listing_(std::move(listing)) {}

  error::Result<std::vector<capture::WindowEntry>> list_windows() override { return unused(); }
  error::Result<std::vector<capture::OwnedWindow>> list_owned_windows() override {
    // calls is incremented before the listing is asked for, so the first listing receives 1.
    return listing_(++calls);
  }
  error::Result<void> capture_window(std::uint32_t, capture::RgbaImage&) override {
    return unused();
  }
  error::Result<capture::Rect> screen_bounds() override { return unused(); }
  error::Result<void> capture_screen_rect(const capture::Rect&, capture::RgbaImage&) override {
    return unused();
  }
  // With shown_from 3, windows count as shown from the third listing on.
  error::Result<bool> window_shown(std::uint32_t) override { return calls.load() >= shown_from; }

  std::atomic<int> calls{0};
  /// The listing from which on every window is shown.
  int shown_from = 1;

 private:
  // Every backend method the tests do not use fails with this error.
  static error::AppError unused() { return error::AppError::screenshot("not in this fake"); }
  Listing listing_;
};

// Makes a fake window backend, and a desktop around it.
class AppWindowTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> install(FakeBackend::Listing listing) {
    auto fake = std::make_shared<FakeBackend>(std::move(listing));
    // Each install replaces the desktop, so every case starts with a fresh fake and a call count
    // of 0.
    desktop_ = std::make_unique<Desktop>(fake, platform::unavailable_input("test"),
                                         platform::unavailable_accessibility());
    return fake;
  }
  const Desktop& desktop() const { return *desktop_; }

 private:
  std::unique_ptr<Desktop> desktop_;
};

TEST_F(AppWindowTest, WaitsForTheFamilysWindowThenTheTitle) {
  TempDir dir;
  Parent parent(dir);
  ASSERT_GT(parent.child, 0);
  const pid_t stranger = ::getppid();
  using Windows = std::vector<capture::OwnedWindow>;
  struct Case {
    const char* what;
    std::optional<pid_t> pid;
    std::string name;
    // Listing by call number; an error counts as no windows.
    std::function<error::Result<Windows>(int)> listing;
    std::optional<std::uint32_t> expected;
    std::optional<int> calls;  ///< how many listings it takes, when it is known
  };
  // Traced cases: with a pid, the stranger's window titled "parent" is passed over and the child's
  // window is taken on call 3; the title match 5 is returned only when the 200 ms wait ends; with
  // no pid, the title matches on call 2.
  const Case cases[] = {
      {"the child's window appears on the third listing", parent.pid, "parent",
       [&](int call) -> error::Result<Windows> {
         if (call == 1) return error::AppError::screenshot("display busy");
         if (call == 2) return Windows{window(1, "parent", stranger)};
         return Windows{window(1, "parent", stranger), window(2, "", parent.child)};
       },
       2, 3},
      {"a title match only once the wait is over", parent.pid, "Editor",
       [&](int) -> error::Result<Windows> {
         return Windows{window(1, "x", stranger), window(5, "My Editor", stranger)};
       },
       5, std::nullopt},
      {"without a pid the title is matched at once", std::nullopt, "Editor",
       [&](int call) -> error::Result<Windows> {
         if (call == 1) return Windows{window(1, "x", stranger)};
         return Windows{window(1, "x", stranger), window(6, "Editor", stranger)};
       },
       6, 2},
      {"an empty name matches no title", std::nullopt, "",
       [&](int) -> error::Result<Windows> { return Windows{window(1, "x", stranger)}; },
       std::nullopt, std::nullopt},
      {"nothing ever", parent.pid, "Editor",
       [&](int) -> error::Result<Windows> { return error::AppError::screenshot("no display"); },
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = install(c.listing);
    EXPECT_EQ(wait_for_app_window(*fake, c.pid, c.name, {.timeout = 200ms, .interval = 1ms}),
              c.expected);
    if (c.calls) {
      EXPECT_EQ(fake->calls.load(), *c.calls);
    }
  }
}

TEST_F(AppWindowTest, AFoundWindowIsKeptOnceShownOrWhenTheWaitIsOver) {
  const pid_t self = ::getpid();
  // 1000000 listings never happen within 200 ms, so the window is never shown.
  for (int shown_from : {3, 1000000}) {
    SCOPED_TRACE(shown_from);
    auto fake = install([&](int) -> error::Result<std::vector<capture::OwnedWindow>> {
      return std::vector<capture::OwnedWindow>{window(7, "app", self)};
    });
    fake->shown_from = shown_from;
    // With shown_from 3 the window is found on the first listing but kept only once it is shown on
    // the third.
    EXPECT_EQ(wait_for_app_window(*fake, self, "app", {.timeout = 200ms, .interval = 1ms}), 7u);
    if (shown_from == 3) {
      EXPECT_EQ(fake->calls.load(), 3);
    } else {
      // Never shown: polled to the end of the wait, then still answered.
      EXPECT_GT(fake->calls.load(), 3);
    }
  }
}

TEST_F(AppWindowTest, LaunchWithWindowTakesAnIdOnlyForALaunch) {
  TempDir dir;
  Probe probe(dir);
  const fs::path ran = probe.script.string() + ".ran";
  // The window belongs to whatever process the probe says it is.
  install([&](int) -> error::Result<std::vector<capture::OwnedWindow>> {
    std::istringstream in(read_text(ran));
    pid_t pid = 0;
    if (!(in >> pid)) return std::vector<capture::OwnedWindow>{};
    return std::vector<capture::OwnedWindow>{window(42, "", pid)};
  });

  // next_tracked_id takes an id itself, hence the steps of one and two.
  const std::uint32_t before = ProcessManager::next_tracked_id();
  auto failed = launch_app_with_window(desktop(), (dir / "missing").string());
  ASSERT_TRUE(failed.has_error());
  EXPECT_EQ(failed.error().payload(),
            fmt::format("App path does not exist: {}", (dir / "missing").string()));
  const std::uint32_t after_failure = ProcessManager::next_tracked_id();
  EXPECT_EQ(after_failure, before + 1);

  auto launched = launch_app_with_window(desktop(), probe.script.string());
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  // value_or(0) leaves the killer off when no pid was reported.
  GroupKiller killer{static_cast<pid_t>(launched->info.os_pid.value_or(0))};
  EXPECT_EQ(ProcessManager::next_tracked_id(), after_failure + 2);

  auto ids = probe.started();
  ASSERT_TRUE(ids);
  // The tracked id is the one between the two probes, the name is the script's stem, and the pid
  // is the probe's own.
  const ProcessInfo expected{after_failure + 1, static_cast<std::uint32_t>(ids->first), "probe",
                             probe.script.string(), true};
  EXPECT_EQ(launched->info, expected);
  EXPECT_EQ(launched->window_id, 42u);
}

}  // namespace
