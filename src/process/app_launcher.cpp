#include "process/app_launcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/common.hpp"
#include "common/text.hpp"
#include "log/log.hpp"
#include "process/child.hpp"
#include "process/pty.hpp"

namespace corvel_core::process {
namespace {

using error::AppError;
using pty::Fd;

// How long an opener (xdg-open) may take to report failure before the launch counts
// as done: many openers stay in the foreground as long as the program they opened.
constexpr auto kOpenerWait = std::chrono::seconds(10);
// Where no pidfd is available the opener's exit is checked this often.
constexpr auto kOpenerRecheck = std::chrono::milliseconds(50);
// Most of an opener's standard error kept for the error message.
constexpr std::size_t kOpenerErrorLimit = 4096;

const std::shared_ptr<spdlog::logger>& logger() {
  static auto log = corvel_core::log::get("corvel_core::process");
  return log;
}

AppError launch_failed(const std::string& path, std::string_view reason) {
  return AppError::process(fmt::format("Failed to launch app: {} ({})", path, reason));
}

std::string errno_message(int err) { return std::system_category().message(err); }

// Reads and throws away what launched programs still write into a pipe of ours once
// nobody waits for it: closing our end instead would kill the next writer with
// SIGPIPE, and the writer may be the app the opener started.
class Drainer {
 public:
  Drainer() {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) {
      logger()->warn("pipe drainer unavailable: eventfd: {}", errno_message(errno));
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      logger()->warn("pipe drainer unavailable: {}", e.what());
    }
  }

  /// Takes the (non-blocking) reading end of a pipe and empties it until every writer is gone.
  void add(Fd fd) {
    // Without the thread the pipe closes here: writers may see EPIPE, nothing worse.
    if (!started_) return;
    {
      std::lock_guard lock(mutex_);
      added_.push_back(std::move(fd));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  // False once the pipe has no writer left (or cannot be read any more).
  static bool discard(int fd) {
    std::array<char, 4096> buf;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "pipe-drainer");
    std::vector<Fd> watched;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      for (const auto& fd : watched) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        // Out of kernel memory or similar: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::vector<Fd> open;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (fds[i + 1].revents == 0 || discard(watched[i].get())) {
          open.push_back(std::move(watched[i]));
        }
      }
      watched = std::move(open);
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      std::lock_guard lock(mutex_);
      for (auto& fd : added_) watched.push_back(std::move(fd));
      added_.clear();
    }
  }

  Fd wake_;
  bool started_ = false;
  std::mutex mutex_;
  std::vector<Fd> added_;
};

Drainer& drainer() {
  // Never destroyed: its thread runs until the process ends.
  static Drainer* d = new Drainer;
  return *d;
}

// posix_spawn's attributes and file actions, destroyed with their owner.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }

  /// A session of the child's own, no blocked signal and every signal at its default
  /// action (ignored ones stay ignored across exec, and the daemon ignores some);
  /// standard input and output on /dev/null, standard error on stderr_fd, else /dev/null.
  /// 0 or the errno.
  int prepare(int stderr_fd) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int err = ::posix_spawnattr_setflags(&attr_, flags)) return err;
    if (int err = ::posix_spawnattr_setsigmask(&attr_, &none)) return err;
    if (int err = ::posix_spawnattr_setsigdefault(&attr_, &all)) return err;
    // Standard error first: should the pipe have landed on descriptor 0 or 1, the
    // /dev/null opens below would replace it.
    if (stderr_fd >= 0) {
      if (int err = ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, 2)) return err;
    } else if (int err =
                   ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) {
      return err;
    }
    if (int err = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return err;
    }
    return ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
  }

  /// Starts program with args (args[0] included) and the daemon's environment with env
  /// applied. 0 or the errno, which covers a failed exec too.
  int spawn(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
            pid_t& pid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Environment environment(env);
    auto envp = environment.pointers();
    return ::posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), envp.data());
  }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Starts program detached from the daemon; 0 or the errno.
int spawn_detached(const std::string& program, const std::vector<std::string>& args,
                   const EnvChanges& env, int stderr_fd, pid_t& pid) {
  SpawnSetup setup;
  if (int err = setup.prepare(stderr_fd)) return err;
  return setup.spawn(program, args, env, pid);
}

error::Result<std::optional<pid_t>> launch_executable(const std::string& path,
                                                      const EnvChanges& env) {
  pid_t pid = 0;
  if (int err = spawn_detached(path, {path}, env, -1, pid)) {
    return launch_failed(path, errno_message(err));
  }
  reap_when_exited(std::make_shared<Child>(pid));
  logger()->debug("Started executable {} (os_pid={})", path, pid);
  return std::optional<pid_t>(pid);
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

// Runs in the launched child between fork and exec, so only async-signal-safe calls:
// the same detachment a direct launch gets from its spawn attributes.
void detach_in_child(gpointer) {
  ::setsid();
  reset_signals_in_child();
}

// Keeps the first pid the launch reports (one per started process; without URIs, one).
void record_pid(GDesktopAppInfo*, GPid pid, gpointer data) {
  auto* out = static_cast<std::optional<pid_t>*>(data);
  if (!*out) *out = pid;
}

error::Result<std::optional<pid_t>> launch_desktop_entry(const std::string& path,
                                                         const EnvChanges& env) {
  std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(
      g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info) return launch_failed(path, "not a valid desktop entry");
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the app through an intermediate child
  // it collects itself, so the app is never a child of ours to reap.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  std::optional<pid_t> pid;
  GError* raw_error = nullptr;
  // The launch context carries the sandbox's environment changes to the app.
  std::unique_ptr<GAppLaunchContext, GObjectUnref> context(g_app_launch_context_new());
  for (const auto& [key, value] : env) {
    if (value) {
      g_app_launch_context_setenv(context.get(), key.c_str(), value->c_str());
    } else {
      g_app_launch_context_unsetenv(context.get(), key.c_str());
    }
  }
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager(info.get(), nullptr, context.get(),
                                                                flags, detach_in_child, nullptr,
                                                                record_pid, &pid, &raw_error);
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!ok) return launch_failed(path, error ? error->message : "unknown error");
  // A D-Bus activated app reports no pid.
  logger()->debug("Launched desktop entry {} (os_pid={})", path,
                  pid ? std::to_string(*pid) : "unknown");
  return pid;
}

// Appends what the non-blocking fd has (keeping at most kOpenerErrorLimit bytes in
// out); false once it reached end of file or failed.
bool collect(int fd, std::string& out) {
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      std::size_t room = kOpenerErrorLimit - std::min(out.size(), kOpenerErrorLimit);
      out.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// How the opener ended, if it did within the wait.
struct OpenerEnd {
  bool exited = false;  ///< false: still running, or collected by someone else
  int status = 0;       ///< waitpid status when exited
};

// Waits up to kOpenerWait for the opener to exit, collecting its standard error from
// err_pipe meanwhile. err_pipe is reset once it has reached end of file.
OpenerEnd watch_opener(pid_t pid, Fd& err_pipe, std::string& err) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
  for (;;) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      // What it wrote before exiting is in the pipe already; anything more would come
      // from programs it started, which are not waited for.
      if (err_pipe.get() >= 0 && !collect(err_pipe.get(), err)) err_pipe.reset();
      return {true, status};
    }
    // ECHILD: collected elsewhere (SIGCHLD ignored), so its outcome is unknown.
    if (r < 0) return {};
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return {};

    std::vector<pollfd> fds;
    if (pidfd.get() >= 0) fds.push_back({pidfd.get(), POLLIN, 0});
    if (err_pipe.get() >= 0) fds.push_back({err_pipe.get(), POLLIN, 0});
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (pidfd.get() < 0) wait = std::min(wait, kOpenerRecheck);
    ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (err_pipe.get() >= 0 && !collect(err_pipe.get(), err)) err_pipe.reset();
  }
}

error::Result<std::optional<pid_t>> launch_with_opener(const std::string& path,
                                                       const EnvChanges& env) {
  auto opener = find_on_path("xdg-open");
  if (!opener) return launch_failed(path, "no opener: xdg-open not found");

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return launch_failed(path, "pipe: " + errno_message(errno));
  }
  Fd reader(ends[0]);
  Fd writer(ends[1]);
  // Only our end is non-blocking: the opener's standard error must stay a normal one.
  // A blocking reader could hang on a pipe that a program left behind keeps open.
  const int fl = ::fcntl(reader.get(), F_GETFL);
  if (fl < 0 || ::fcntl(reader.get(), F_SETFL, fl | O_NONBLOCK) < 0) {
    return launch_failed(path, "pipe: " + errno_message(errno));
  }

  // A relative path starting with '-' would read as an option.
  std::string target = path.starts_with('-') ? "./" + path : path;
  pid_t pid = 0;
  int err = spawn_detached(*opener, {"xdg-open", target}, env, writer.get(), pid);
  writer.reset();
  if (err) return launch_failed(path, errno_message(err));

  std::string stderr_text;
  OpenerEnd end = watch_opener(pid, reader, stderr_text);
  // Programs the opener started may still hold its standard error.
  if (reader.get() >= 0) drainer().add(std::move(reader));
  if (!end.exited) {
    reap_when_exited(std::make_shared<Child>(pid));
    logger()->debug("Opener for {} still running after {}s; launch taken as done", path,
                    kOpenerWait.count());
    return std::optional<pid_t>();
  }
  if (WIFSIGNALED(end.status)) {
    int sig = WTERMSIG(end.status);
    const char* abbrev = ::sigabbrev_np(sig);
    return launch_failed(
        path, fmt::format("xdg-open killed by signal {} (SIG{})", sig, abbrev ? abbrev : "?"));
  }
  if (WIFEXITED(end.status) && WEXITSTATUS(end.status) != 0) {
    std::string text = common::utf8_lossy(common::trim(stderr_text));
    if (text.empty()) text = fmt::format("exit status {}", WEXITSTATUS(end.status));
    return launch_failed(path, text);
  }
  logger()->debug("Opened {} with {}", path, *opener);
  return std::optional<pid_t>();
}

// The parent pid from /proc/<pid>/stat, if the process still exists.
std::optional<pid_t> parent_of(std::string_view pid) {
  Fd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::array<char, 1024> buf;
  ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf.data(), static_cast<std::size_t>(n));
  // The command name may itself contain ") ", so the fields start after the last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // ") S 1234 ...": state, then the parent pid.
  stat.remove_prefix(close + 1);
  if (stat.size() < 4 || stat[0] != ' ' || stat[2] != ' ') return std::nullopt;
  stat.remove_prefix(3);
  pid_t parent = 0;
  auto [end, ec] = std::from_chars(stat.data(), stat.data() + stat.size(), parent);
  if (ec != std::errc()) return std::nullopt;
  return parent;
}

}  // namespace

error::Result<std::optional<pid_t>> launch_app(const std::string& path, const EnvChanges& env) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return AppError::process(fmt::format("App path does not exist: {}", path));
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular && path.ends_with(".desktop")) return launch_desktop_entry(path, env);
  if (regular && ::access(path.c_str(), X_OK) == 0) return launch_executable(path, env);
  return launch_with_opener(path, env);
}

std::set<pid_t> process_family(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      pid_t n = 0;
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
      if (ec != std::errc() || end != name.data() + name.size()) continue;
      // A process gone since the listing simply has no parent to report.
      if (auto parent = parent_of(name)) children[*parent].push_back(n);
    }
    ::closedir(dir);
  }
  std::set<pid_t> family{pid};
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      if (family.insert(c).second) todo.push_back(c);
    }
  }
  return family;
}

std::string app_name(const std::string& path) {
  std::string_view trimmed = path;
  // "/a/My Tool.app/" names the same thing as "/a/My Tool.app".
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return common::utf8_lossy(std::filesystem::path(trimmed).stem().native());
}

error::Result<LaunchedApp> ProcessManager::spawn_app(const std::string& path,
                                                     const EnvChanges& env) {
  std::string name = app_name(path);
  auto pid = launch_app(path, env);
  if (!pid) return pid.error();
  // Taken only now, so a failed launch leaves the id sequence alone.
  const std::uint32_t id = next_tracked_id();
  std::optional<std::uint32_t> os_pid;
  if (*pid) os_pid = static_cast<std::uint32_t>(**pid);
  return LaunchedApp{ProcessInfo{id, os_pid, std::move(name), path, true}, *pid};
}

}  // namespace corvel_core::process
