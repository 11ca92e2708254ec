#include "display/tied_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"

namespace corvel_core::display {

namespace {

using error::AppError;

// The kernel's parent-death signal follows the thread that forked, not the process:
// children are forked from one thread that lives as long as the daemon.
class Spawner {
 public:
  Spawner() {
    std::thread([this] { run(); }).detach();
  }

  template <class F>
  auto call(F f) -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

Spawner& spawner() {
  // Never destroyed: its thread runs until the process ends.
  static auto* s = new Spawner;
  return *s;
}

// Reports errno through the exec-error pipe and ends the child.
[[noreturn]] void child_failed(int report) {
  int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void exec_child(pid_t parent, int null_in, int log, int extra, int report,
                             const char* path, char* const* argv, char* const* envp) {
  process::reset_signals_in_child();
  if (::setsid() < 0) child_failed(report);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_failed(report);
  // The daemon may have ended between fork and prctl.
  if (::getppid() != parent) ::_exit(127);
  // Everything to be kept is moved above 3 first, so the dup2s below cannot clobber it.
  const int base = 10;
  null_in = ::fcntl(null_in, F_DUPFD_CLOEXEC, base);
  log = ::fcntl(log, F_DUPFD_CLOEXEC, base);
  if (extra >= 0) extra = ::fcntl(extra, F_DUPFD_CLOEXEC, base);
  report = ::fcntl(report, F_DUPFD_CLOEXEC, base);
  if (null_in < 0 || log < 0 || report < 0) child_failed(report);
  if (::dup2(null_in, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) child_failed(report);
  if (extra >= 0 && ::dup2(extra, 3) < 0) child_failed(report);
  ::close_range(extra >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  child_failed(report);
}

error::Result<std::shared_ptr<process::Child>> spawn_now(const TiedCommand& command) {
  const std::string& program = command.argv.front();
  // Everything the child needs is made here: after fork it may not allocate.
  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  auto failed = [&](std::string_view what, int err) {
    return AppError::process(fmt::format("{}: {}: {}", program, what, common::errno_text(err)));
  };
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log = ::open(command.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int report[2] = {-1, -1};
  if (null_in < 0 || log < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {null_in, log}) {
      if (fd >= 0) ::close(fd);
    }
    return failed("cannot prepare", err);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(parent, null_in, log, command.pass_as_3.value_or(-1), report[1], program.c_str(),
               argv.data(), envp.data());
  }
  const int fork_errno = errno;
  ::close(null_in);
  ::close(log);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return failed("fork", fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  auto child = std::make_shared<process::Child>(pid);
  process::reap_when_exited(child);
  if (n == sizeof child_errno) return failed("cannot start", child_errno);
  return child;
}

}  // namespace

error::Result<std::shared_ptr<process::Child>> spawn_tied(const TiedCommand& command) {
  if (command.argv.empty()) return AppError::process("nothing to start");
  return spawner().call([&command] { return spawn_now(command); });
}

std::optional<unsigned long long> start_time_of(pid_t pid) {
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> buf;
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf.data(), static_cast<std::size_t>(n));
  // The command name may itself contain ") ": the fields start after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(close + 2);
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    const std::size_t space = stat.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(space + 1);
  }
  unsigned long long ticks = 0;
  auto [end, ec] = std::from_chars(stat.data(), stat.data() + stat.size(), ticks);
  if (ec != std::errc()) return std::nullopt;
  return ticks;
}

bool group_alive(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return ::kill(-pgid, 0) == 0;
  bool alive = false;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::array<char, 512> buf;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (n <= 0) continue;
    std::string_view stat(buf.data(), static_cast<std::size_t>(n));
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) continue;
    stat.remove_prefix(close + 2);
    // "S ppid pgrp ...": a zombie or dead entry does not count.
    const char state = stat.front();
    if (state == 'Z' || state == 'X') continue;
    stat.remove_prefix(std::min(stat.size(), stat.find(' ') + 1));
    stat.remove_prefix(std::min(stat.size(), stat.find(' ') + 1));
    pid_t group = 0;
    std::from_chars(stat.data(), stat.data() + stat.size(), group);
    if (group == pgid) {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

bool stop_groups(const std::vector<pid_t>& groups, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  auto any_left = [&] {
    return std::any_of(groups.begin(), groups.end(), [](pid_t g) { return group_alive(g); });
  };
  auto wait_until = [&](Clock::time_point deadline) {
    while (any_left()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  for (pid_t g : groups) ::kill(-g, SIGTERM);
  if (wait_until(Clock::now() + grace)) return true;
  for (pid_t g : groups) {
    if (group_alive(g)) ::kill(-g, SIGKILL);
  }
  return wait_until(Clock::now() + grace);
}

}  // namespace corvel_core::display
