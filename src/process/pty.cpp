#include "process/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

namespace corvel_core::process::pty {
namespace {

error_code last_error() { return {errno, boost::system::system_category()}; }

// The calling user's entry in the user database.
struct Account {
  std::string home;
  std::string shell;
};

std::optional<Account> account() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return Account{pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
}

// The file exec would run for program: a path as given, or the first executable
// regular file of that name on path (the search execvp does, done before fork).
Result<std::string> find_program(const std::string& program, const char* path) {
  if (program.empty()) return error_code(ENOENT, boost::system::system_category());
  if (program.find('/') != std::string::npos) return program;
  int err = ENOENT;
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        // The child changes directory before exec, so a relative PATH entry must
        // be resolved against ours.
        std::error_code ec;
        auto absolute = std::filesystem::absolute(candidate, ec);
        return ec ? candidate : absolute.string();
      }
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return error_code(err, boost::system::system_category());
}

// Reports errno through the exec-error pipe and ends the child.
[[noreturn]] void child_failed(int report) {
  int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child of a multi-threaded process: async-signal-safe calls only.
[[noreturn]] void exec_child(int slave, int report, const char* path, char* const* argv,
                             char* const* envp, const char* home) {
  // Keep both descriptors clear of 0-2, which are about to be replaced.
  if (report <= 2) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (slave <= 2) slave = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);

  // An ignored SIGPIPE would break every pipeline in a shell.
  reset_signals_in_child();

  if (::setsid() < 0) child_failed(report);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_failed(report);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(slave, fd) < 0) child_failed(report);
  }
  ::close(slave);
  // Descriptors that other parts of the daemon opened without close-on-exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // A missing home directory is no reason to refuse the command; it starts where we are.
  [[maybe_unused]] int ignored = home && *home ? ::chdir(home) : 0;
  ::execve(path, argv, envp);
  child_failed(report);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Pair> open_pair(std::uint16_t rows, std::uint16_t cols) {
  Pair pair;
  pair.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pair.master.get() < 0) return last_error();
  if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) {
    return last_error();
  }
  char name[128];
  if (int err = ::ptsname_r(pair.master.get(), name, sizeof name)) {
    return error_code(err, boost::system::system_category());
  }
  pair.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (pair.slave.get() < 0) return last_error();
  if (auto ec = resize(pair.master, rows, cols)) return ec;
  int flags = ::fcntl(pair.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pair.master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return last_error();
  }
  return pair;
}

Result<std::shared_ptr<Child>> spawn(const Fd& slave, const Command& command) {
  // Everything the child needs is made here: after fork it may not allocate.
  Environment env(command.env);
  auto user = account();
  if (!env.get("SHELL") && user && !user->shell.empty()) env.set("SHELL", user->shell);
  std::string home = env.get("HOME") ? env.get("HOME") : user ? user->home : "";
  auto path = find_program(command.program, env.get("PATH"));
  if (!path) return path.error();

  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = env.pointers();

  // Closed by a successful exec; otherwise the child writes its errno into it, so
  // a command that cannot start fails here instead of as a session that dies at once.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return last_error();
  Fd report_read(pipe_fds[0]);
  Fd report_write(pipe_fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return last_error();
  if (pid == 0) {
    exec_child(slave.get(), report_write.get(), path->c_str(), argv.data(), envp.data(),
               home.c_str());
  }
  report_write.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    // It exits at once; collect it here so it leaves no zombie behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error_code(child_errno, boost::system::system_category());
  }
  auto child = std::make_shared<Child>(pid);
  reap_when_exited(child);
  return child;
}

Result<Fd> clone(const Fd& master) {
  Fd fd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return last_error();
  return fd;
}

error_code resize(const Fd& master, std::uint16_t rows, std::uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return last_error();
  return {};
}

Result<std::size_t> read_some(const Fd& master, std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // Linux reports a master whose slave side has closed for good as EIO.
    if (errno == EIO) return std::size_t{0};
    if (errno != EAGAIN) return last_error();
    pollfd p{master.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) return last_error();
  }
}

Result<std::size_t> read_ready(const Fd& master, std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EIO) return std::size_t{0};
    if (errno != EINTR) return last_error();
  }
}

bool wait_readable(const Fd& master, std::chrono::microseconds timeout) {
  pollfd p{master.get(), POLLIN, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  const timespec limit{static_cast<time_t>(ns / 1'000'000'000),
                       static_cast<long>(ns % 1'000'000'000)};
  return ::ppoll(&p, 1, &limit, nullptr) > 0;
}

Result<std::size_t> Writer::write_ready(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    return last_error();
  }
  return written;
}

error_code Writer::write_all(std::string_view bytes, std::chrono::milliseconds stall) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return last_error();
    pollfd p{fd_.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(stall.count()));
    if (ready == 0) return make_error_code(boost::system::errc::timed_out);
    if (ready < 0 && errno != EINTR) return last_error();
    // The slave side has closed: nobody will read this input, yet the kernel answers
    // EAGAIN or even takes it, never EIO.
    if (ready > 0 && (p.revents & (POLLHUP | POLLERR))) {
      return error_code(EIO, boost::system::system_category());
    }
  }
  return {};
}

Writer::~Writer() {
  if (fd_.get() < 0) return;
  // With nothing left on the slave side, the terminal would only echo the farewell
  // back into the output.
  pollfd p{fd_.get(), 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) return;
  // On a master this reads the terminal's own settings, as its program set them.
  std::string farewell = "\n";
  termios t{};
  if (::tcgetattr(fd_.get(), &t) == 0 && t.c_cc[VEOF] != _POSIX_VDISABLE) {
    farewell += static_cast<char>(t.c_cc[VEOF]);
  }
  // One attempt without waiting: a program that does not read would never see it.
  [[maybe_unused]] auto n = ::write(fd_.get(), farewell.data(), farewell.size());
}

}  // namespace corvel_core::process::pty
