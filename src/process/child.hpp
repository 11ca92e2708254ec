#pragma once
// Children started by this process: reaped by pid only (other code in the daemon has
// children of its own, so waiting for any child is not ours to do), and never
// signalled after their pid has been given back to the system.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace corvel_core::process {

/// One child process; every wait and signal for it goes through here.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// The operating-system pid.
  pid_t pid() const { return pid_; }

  /// Collects the child if it has exited, without waiting; true once it is gone.
  bool try_reap();

  /// Whether the child has not exited yet.
  bool running() { return !try_reap(); }

  /// Sends sig to the child; 0 or the errno. A child already collected here counts as
  /// an exited one (signalling it succeeds and does nothing); one collected by someone
  /// else is reported as ESRCH, since its pid may belong to another process by now.
  int signal(int sig);

 private:
  const pid_t pid_;
  std::mutex mutex_;
  bool gone_ = false;
  bool lost_ = false;  ///< collected by someone else (waitpid said ECHILD)
};

/// Collects child as soon as it exits, on a process-wide reaper thread.
void reap_when_exited(std::shared_ptr<Child> child);

/// For a forked child before exec: no blocked signal and every signal at its default
/// action (ignored signals and the blocked mask survive exec, and the daemon's must not
/// reach what it starts). Async-signal-safe.
void reset_signals_in_child();

}  // namespace corvel_core::process
