/*
 * Starts the corvel client in a forked child in one of two ways: with its output sent to files and
 * collected after it exits, or on the slave side of a pseudo-terminal whose master the test reads
 * and writes. In both, the child gets an argv and environment built in the parent before fork, and
 * exit statuses are decoded the same way. CliTerminal keeps everything read from the master in one
 * buffer, so read_until and wait_exit both search and extend the same output.
 */
#include "support/cli_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace corvel_test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the strings' own buffers, so the strings must outlive the array and stay
// unchanged until execve; the trailing nullptr ends the list as execve requires.
std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> cli_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CORVEL_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A normal exit gives its code; death by a signal gives the signal negated, e.g. SIGKILL gives -9.
int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st); }

}  // namespace

CliResult run_cli(const std::filesystem::path& home, const std::vector<std::string>& args,
                  const EnvChanges& changes) {
  TempDir dir;
  const auto out_path = dir.path() / "out";
  const auto err_path = dir.path() / "err";
  EnvChanges env = changes;
  env["HOME"] = home.string();
  std::vector<std::string> argv_strings = cli_argv(args);
  std::vector<std::string> env_strings = environment_with(env);
  auto argv = c_array(argv_strings);
  auto envp = c_array(env_strings);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // A child that cannot open its files or exec the client exits with 127, which run_cli then
  // reports as the status.
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  CliResult result;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Polls every 5 ms; output goes to files rather than pipes, so the child never waits on a full
  // pipe while this loop waits on the child.
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      result.status = decode(st);
      break;
    }
    // After 60 s the child is killed and reaped, so the status becomes -9 unless it ended first.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      result.status = decode(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

CliTerminal::CliTerminal(const std::filesystem::path& home, const std::vector<std::string>& args,
                         int cols, int rows) {
  std::vector<std::string> argv_strings = cli_argv(args);
  std::vector<std::string> env_strings = environment_with({{"HOME", home.string()}});
  auto argv = c_array(argv_strings);
  auto envp = c_array(env_strings);
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Taken before the child runs, so that nothing it does can show here.
  ::tcgetattr(master_, &initial_);
  // The parent closes its copy of the slave after fork, so once the child side has closed its
  // descriptors, reads on the master fail and pump stops getting data.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(master_);
    // login_tty makes the slave the child's controlling terminal and its standard input, output
    // and error.
    if (::login_tty(slave) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

CliTerminal::~CliTerminal() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void CliTerminal::type(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, so the loop cannot spin without progress.
    if (n <= 0) throw std::runtime_error("cannot write to the terminal");
    done += static_cast<std::size_t>(n);
  }
}

bool CliTerminal::pump(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  // Returns false when nothing arrives within the timeout; each call reads at most 64 KiB.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // The other side is gone (EIO): nothing more to read.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return false;
}

bool CliTerminal::read_until(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The whole output so far is searched each time, so text split across reads, or already read
  // before the call, is found.
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

void CliTerminal::resize(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

struct termios CliTerminal::settings() const {
  // On Linux the master reports the terminal side's settings.
  struct termios t {};
  ::tcgetattr(master_, &t);
  return t;
}

std::optional<int> CliTerminal::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!exited_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = decode(st);
      // What it wrote last may still wait in the terminal.
      while (pump(std::chrono::milliseconds(0))) {
      }
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    pump(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace corvel_test
