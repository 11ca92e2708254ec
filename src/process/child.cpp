#include "process/child.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace corvel_core::process {

bool Child::try_reap() {
  std::lock_guard lock(mutex_);
  if (gone_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    gone_ = true;
  } else if (r < 0 && errno == ECHILD) {
    gone_ = true;
    lost_ = true;
  }
  return gone_;
}

int Child::signal(int sig) {
  std::lock_guard lock(mutex_);
  // Until we collect it the pid cannot be reused, so under this lock it is still ours.
  if (!gone_) return ::kill(pid_, sig) == 0 ? 0 : errno;
  return lost_ ? ESRCH : 0;
}

namespace {

// Waits on a pidfd per child, so each is collected the moment it exits without a
// handler for SIGCHLD (which belongs to the whole process). Where pidfds are not
// available the children without one are retried once a second.
class Reaper {
 public:
  Reaper() {
    static auto log = corvel_core::log::get("corvel_core::process");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      log->warn("child reaper unavailable: eventfd: {}", std::strerror(errno));
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error& e) {
      log->warn("child reaper unavailable: {}", e.what());
    }
  }

  void add(std::shared_ptr<Child> child) {
    if (!started_) return;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
    {
      std::lock_guard lock(mutex_);
      added_.push_back({std::move(child), pidfd});
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  struct Watched {
    std::shared_ptr<Child> child;
    int pidfd;  ///< -1 when the system gave none
  };

  void run() {
    ::pthread_setname_np(::pthread_self(), "child-reaper");
    std::vector<Watched> watched;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      bool retry_on_timer = false;
      for (const auto& w : watched) {
        if (w.pidfd >= 0) {
          fds.push_back({w.pidfd, POLLIN, 0});
        } else {
          retry_on_timer = true;
        }
      }
      if (::poll(fds.data(), fds.size(), retry_on_timer ? 1000 : -1) < 0 && errno != EINTR) {
        // Out of kernel memory or similar: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      {
        std::lock_guard lock(mutex_);
        for (auto& w : added_) watched.push_back(std::move(w));
        added_.clear();
      }
      std::erase_if(watched, [](const Watched& w) {
        if (!w.child->try_reap()) return false;
        if (w.pidfd >= 0) ::close(w.pidfd);
        return true;
      });
    }
  }

  int wake_ = -1;
  bool started_ = false;
  std::mutex mutex_;
  std::vector<Watched> added_;
};

Reaper& reaper() {
  // Never destroyed: its thread runs until the process ends.
  static Reaper* r = new Reaper;
  return *r;
}

}  // namespace

void reap_when_exited(std::shared_ptr<Child> child) { reaper().add(std::move(child)); }

void reset_signals_in_child() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
}

}  // namespace corvel_core::process
