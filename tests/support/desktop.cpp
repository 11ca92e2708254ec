/*
 * Starts and stops a private X desktop by running scripts/desktop.sh, then starts Python fixture
 * processes on it. The script runs in a process group of its own, with its output going to a log
 * file. PrivateDesktop's constructor runs "start" and reads the KEY=value lines of state/env and
 * the first number of state/pids; its destructor runs "stop". FixtureProcess forks python3 with
 * process_env() applied over this process's environment, keeping pipes to its standard input and
 * output and an unlinked temporary file for its standard error. read_ready_line takes that
 * standard output and waits for a "ready " line, which FixtureWindow parses into a window id.
 * run_command and the sandbox helpers cover one-shot commands and daemon requests.
 */
#include "support/desktop.hpp"

#include <spawn.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

// The current environment, passed to desktop.sh's execve and copied by environment_with.
extern char** environ;

namespace corvel_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long one desktop.sh start or stop may run before its whole process group is SIGKILLed.
constexpr auto kScriptTimeout = 60s;
// Deadline for a fixture's first line; read_ready_line's failure text says "20 s" to match.
constexpr auto kReadyTimeout = 20s;
// Time stop() gives a fixture between SIGTERM and SIGKILL.
constexpr auto kExitGrace = 5s;

// argv or envp for execve: pointers into strings that must outlive the call.
std::vector<char*> c_array(std::vector<std::string>& strings) {
  // The pointers stay valid only while strings is neither resized nor destroyed, so callers build
  // this array after their last change to the strings.
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  // execve and posix_spawn need a null pointer to end both argv and envp.
  out.push_back(nullptr);
  return out;
}

// Waits for child pid to end; its exit status (-signal when killed) or nullopt on time-out.
std::optional<int> wait_child(pid_t pid, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    // WNOHANG lets the loop check the deadline between polls, which are 5 ms apart.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // A normal exit gives its code (exit 3 gives 3); a signal death gives the signal negated
    // (SIGTERM, 15, gives -15).
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    if (r < 0 && errno != EINTR) return -1;  // not our child (any more)
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// status follows wait_child's convention, or -SIGKILL after a time-out; output is the whole log
// file.
struct ScriptResult {
  int status = 0;
  std::string output;
};

// Runs scripts/desktop.sh with args, its standard output and error going to log (a
// file, so that nothing the script leaves running holds a pipe of ours open).
ScriptResult run_desktop_script(std::vector<std::string> args, const std::filesystem::path& log) {
  // argv[0] must be a full path, because execve does not search PATH.
  args.insert(args.begin(), {"/bin/bash", source_path("scripts/desktop.sh").string()});
  auto argv = c_array(args);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Child branch: standard input comes from /dev/null and both output streams go to the truncated
  // log.
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 126 for an unopenable file keeps this case apart from 127, a failed execve.
    if (in < 0 || out < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  // setpgid(0, 0) in the child makes the group id equal pid, so kill(-pid) on time-out also
  // reaches everything the script started.
  auto status = wait_child(pid, kScriptTimeout);
  if (!status) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Reaped with a blocking waitpid so no zombie is left; the status reports a SIGKILL death as
    // wait_child would.
    return {-SIGKILL, slurp(log) + "\n(desktop.sh timed out and was killed)"};
  }
  return {*status, slurp(log)};
}

// For error messages: {"start", "/tmp/d/desktop", "--bus"} gives "desktop.sh start /tmp/d/desktop
// --bus".
std::string describe(const std::vector<std::string>& args) {
  std::string out = "desktop.sh";
  for (const auto& a : args) out += " " + a;
  return out;
}

}  // namespace

// CORVEL_SOURCE_DIR must be defined at compile time; relative is joined below it.
std::filesystem::path source_path(const std::string& relative) {
  return std::filesystem::path(CORVEL_SOURCE_DIR) / relative;
}

bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 only matches at the start, so this is a prefix test for the "State:"
    // line.
    if (line.rfind("State:", 0) != 0) continue;
    // Skips the blanks after the 6 characters of "State:"; Z is a zombie and X a dead task.
    auto state = line.find_first_not_of(" \t", 6);
    return state == std::string::npos || line[state] == 'Z' || line[state] == 'X';
  }
  // An unreadable status file (no such process) or one without a State line counts as gone.
  return true;
}

PrivateDesktop::PrivateDesktop(bool with_bus) : with_bus_(with_bus) {
  // Everything the script writes lives in dir_, the per-object temporary directory, under
  // "desktop".
  auto state = dir_.path() / "desktop";
  std::vector<std::string> args = {"start", state.string()};
  if (with_bus) args.push_back("--bus");
  auto result = run_desktop_script(args, dir_.path() / "start.log");
  if (result.status != 0) {
    // The script stops what it started when it fails, but not when it was killed.
    run_desktop_script({"stop", state.string()}, dir_.path() / "stop.log");
    throw std::runtime_error(describe(args) + " failed (status " + std::to_string(result.status) +
                             "):\n" + result.output);
  }
  // Only lines with an '=' count; the key is everything before the first '=', and a later
  // duplicate key overwrites an earlier one.
  std::istringstream env(slurp(state / "env"));
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::istringstream pids(slurp(state / "pids"));
  // Takes the first whitespace-separated number; a missing or unparsable one leaves x_server_ at
  // zero or below, which the next check rejects.
  pids >> x_server_;
  if (!env_.count("DISPLAY") || x_server_ <= 0) {
    // The destructor does not run when a constructor throws, so the desktop has to be stopped here
    // by hand.
    run_desktop_script({"stop", state.string()}, dir_.path() / "stop.log");
    throw std::runtime_error(describe(args) + " left no env or pids file; output:\n" +
                             result.output);
  }
}

// Never throws; a failed stop is only reported on standard error.
PrivateDesktop::~PrivateDesktop() {
  std::vector<std::string> args = {"stop", (dir_.path() / "desktop").string()};
  auto result = run_desktop_script(args, dir_.path() / "stop.log");
  if (result.status != 0) {
    std::fprintf(stderr, "%s failed (status %d):\n%s\n", describe(args).c_str(), result.status,
                 result.output.c_str());
  }
}

std::map<std::string, std::optional<std::string>> PrivateDesktop::process_env() const {
  // Every desktop variable becomes a set value; callers apply the result over their own
  // environment with environment_with.
  std::map<std::string, std::optional<std::string>> out(env_.begin(), env_.end());
  // The accessibility bus is the desktop's own, found through its session bus.
  out["AT_SPI_BUS_ADDRESS"] = std::nullopt;
  if (!with_bus_) {
    out["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    // Without a bus, disabling the accessibility bridge stops GTK from looking for a session bus
    // it would not find.
    out.insert_or_assign("NO_AT_BRIDGE", std::string("1"));
  }
  return out;
}

void PrivateDesktop::kill_x_server() {
  // Zero or below means no X server pid is known, so there is nothing to kill.
  if (x_server_ <= 0) return;
  ::kill(x_server_, SIGKILL);
  if (!eventually([&] { return process_gone(x_server_); })) {
    throw std::runtime_error("the X server " + std::to_string(x_server_) +
                             " is still there after SIGKILL");
  }
}

// The std::map sorts the result by key and collapses duplicates. With environ {"A=1","B=2"} and
// changes {A:"3", B:nullopt, C:"4"}, the result is {"A=3","C=4"}. Entries without '=' are dropped.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env_map[k] = *v;
    } else {
      env_map.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env_map) out.push_back(k + "=" + v);
  return out;
}

CommandResult run_command(const std::vector<std::string>& argv_strings, const EnvChanges& changes) {
  std::vector<std::string> args = argv_strings;
  std::vector<std::string> env_strings = environment_with(changes);
  auto argv = c_array(args);
  auto envp = c_array(env_strings);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on fd 1 survives exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Standard error is left alone, so the child's diagnostics go to the test's own stderr.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int rc = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  CommandResult result;
  // A spawn failure gives exit_status -1 and empty output.
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  // Reads until every holder of the write end has closed it, which may include processes the
  // command left running.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Retries only on EINTR; a death by signal leaves exit_status at -1.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

FixtureProcess::FixtureProcess(const PrivateDesktop& desktop, const std::string& script,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings = {"/usr/bin/python3",
                                           source_path("tests/fixtures/" + script).string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  // The environment and argv arrays are built before fork, so the child only calls dup2, execve
  // and _exit.
  std::vector<std::string> env_strings = environment_with(desktop.process_env());
  auto argv = c_array(argv_strings);
  auto envp = c_array(env_strings);

  std::string err_template =
      (std::filesystem::temp_directory_path() / "corvel-fixture-XXXXXX").string();
  // mkostemp replaces the XXXXXX in place, so err_template then names the created file for the
  // unlink.
  stderr_fd_ = ::mkostemp(err_template.data(), O_CLOEXEC);
  if (stderr_fd_ < 0) throw std::runtime_error("mkostemp failed");
  ::unlink(err_template.c_str());
  int in[2];
  int out[2];
  // Each failure branch closes exactly the descriptors opened so far.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(stderr_fd_);
    throw std::runtime_error("pipe2 failed");
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], stderr_fd_}) ::close(fd);
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    for (int fd : {in[0], in[1], out[0], out[1], stderr_fd_}) ::close(fd);
    throw std::runtime_error("fork failed");
  }
  // dup2 copies do not keep O_CLOEXEC, so fds 0, 1 and 2 survive execve while the originals close.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(stderr_fd_, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps the write end of standard input and the read end of standard output.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

FixtureProcess::~FixtureProcess() {
  // stop() first, so the child is reaped before the descriptors go; stdout_fd_ is already -1 once
  // take_stdout ran.
  stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

// Leaves -1 behind, so the destructor does not close a descriptor the caller now owns; a second
// call returns -1.
int FixtureProcess::take_stdout() { return std::exchange(stdout_fd_, -1); }

bool FixtureProcess::send(const std::string& text) {
  // One write only: a short write counts as failure.
  return stdin_fd_ >= 0 &&
         ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string FixtureProcess::error_output() const {
  std::string out;
  if (stderr_fd_ < 0) return out;
  char buf[4096];
  // pread at explicit offsets leaves the file offset the child shares through dup2 untouched, so
  // its writes keep appending.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(stderr_fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

void FixtureProcess::stop() {
  // Closing standard input first gives the fixture its end-of-input signal before SIGTERM.
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // wait_child returns nullopt only on time-out; then SIGKILL and a blocking waitpid reap it.
  if (!wait_child(pid_, kExitGrace)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // With pid_ at -1, later calls return right after the standard input check.
  pid_ = -1;
}

std::string FixtureProcess::read_ready_line(const std::string& display) {
  // Standard output is taken over for good and closed below, whatever the outcome.
  const int out = take_stdout();
  std::string line;
  std::string failure;
  auto deadline = Clock::now() + kReadyTimeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure = "no ready line within 20 s";
      break;
    }
    pollfd p{out, POLLIN, 0};
    // Waits at most the milliseconds left; a poll time-out loops back to the deadline check.
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EOF or a read error before any newline means the fixture is gone.
    if (n <= 0) {
      failure = "it ended before it was ready";
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  if (failure.empty()) {
    // Only the first line counts; bytes after its newline are dropped.
    line = line.substr(0, line.find('\n'));
    // "ready 123 x" returns "123 x".
    if (line.rfind("ready ", 0) == 0) return line.substr(6);
    failure = "unexpected first line";
  }
  // The fixture is stopped before throwing, so error_output() holds all it wrote.
  stop();
  throw std::runtime_error("fixture on " + display + ": " + failure + "; stdout so far \"" + line +
                           "\"; stderr:\n" + error_output());
}

std::uint32_t parse_xid(const std::string& text) {
  std::size_t end = 0;
  unsigned long xid = 0;
  try {
    // stoul reads base-10 digits after optional leading whitespace and sets end to the count
    // consumed. "123 x" gives 123 with end 3; no digits or an out-of-range value throws, which
    // becomes end 0.
    xid = std::stoul(text, &end);
  } catch (const std::exception&) {
    end = 0;
  }
  // Rejects unparsable text, window id 0, and values that do not fit 32 bits.
  if (end == 0 || xid == 0 || xid > UINT32_MAX) {
    throw std::runtime_error("fixture: not a window id: \"" + text + "\"");
  }
  return static_cast<std::uint32_t>(xid);
}

DaemonProcess::Options on_desktop(const PrivateDesktop& desktop) {
  DaemonProcess::Options o;
  o.env = desktop.process_env();
  return o;
}

std::string create_shell_sandbox(const DaemonProcess& daemon) {
  // Any status other than 200 throws with the daemon's response body.
  auto res = daemon.post_json("/box/create", R"({"mode":"cli","command":"/bin/sh"})");
  if (res.status != 200) throw std::runtime_error("creating a sandbox failed: " + res.body);
  return std::string(res.json().at("sandbox_id").as_string());
}

void set_sandbox_window(const DaemonProcess& daemon, const std::string& id, std::uint32_t window) {
  // A window of 42 posts {"window_id":42}.
  auto res =
      daemon.post_json("/box/" + id + "/window", "{\"window_id\":" + std::to_string(window) + "}");
  if (res.status != 200) throw std::runtime_error("setting the window failed: " + res.body);
}

FixtureWindow::FixtureWindow(const PrivateDesktop& desktop, Options o) {
  // Each option becomes one python flag; without a title "--no-title" is passed instead.
  std::vector<std::string> args = {
      "--width=" + std::to_string(o.width),
      "--height=" + std::to_string(o.height),
      "--x=" + std::to_string(o.x),
      "--y=" + std::to_string(o.y),
      "--color=" + o.color,
      o.title ? "--title=" + *o.title : "--no-title",
  };
  if (o.hidden) args.push_back("--hidden");
  // The delay is passed in milliseconds: 500 ms gives "--map-after" "500".
  if (o.map_after) args.insert(args.end(), {"--map-after", std::to_string(o.map_after->count())});
  process_ = std::make_unique<FixtureProcess>(desktop, "window.py", args);
  const std::string ready = process_->read_ready_line(desktop.display());
  try {
    // parse_xid accepts a leading number followed by other text; the space check rejects a ready
    // line with more than one field.
    xid_ = parse_xid(ready);
    if (ready.find(' ') != std::string::npos) throw std::runtime_error("trailing text");
  } catch (const std::exception&) {
    // Catches parse_xid's error too; the fixture is stopped before the clearer error is thrown.
    process_->stop();
    throw std::runtime_error("fixture window: unexpected ready line \"" + ready + "\"");
  }
}

}  // namespace corvel_test
