#include "support/input_window.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>

#include <boost/json.hpp>

extern char** environ;

namespace corvel_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadyTimeout = 20s;
constexpr auto kExitGrace = 5s;

std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// This process's environment with the desktop's changes applied, as KEY=VALUE.
std::vector<std::string> desktop_environment(const PrivateDesktop& desktop) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : desktop.process_env()) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::string decode_json_string(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) throw std::invalid_argument("no " + prefix + " in " + line);
  return std::string(boost::json::parse(line.substr(prefix.size())).as_string());
}

InputWindow::InputWindow(const PrivateDesktop& desktop, Options o) : options_(o) {
  std::vector<std::string> args = {
      "/usr/bin/python3",
      source_path("tests/fixtures/input_window.py").string(),
      "--x=" + std::to_string(o.x),
      "--y=" + std::to_string(o.y),
      "--width=" + std::to_string(o.width),
      "--height=" + std::to_string(o.height),
      "--pad-height=" + std::to_string(o.pad_height),
  };
  std::vector<std::string> env = desktop_environment(desktop);
  auto argv = c_array(args);
  auto envp = c_array(env);

  std::string err_template =
      (std::filesystem::temp_directory_path() / "corvel-input-fixture-XXXXXX").string();
  stderr_fd_ = ::mkostemp(err_template.data(), O_CLOEXEC);
  if (stderr_fd_ < 0) throw std::runtime_error("mkostemp failed");
  ::unlink(err_template.c_str());
  int in[2];
  int out[2];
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
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(stderr_fd_, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });

  std::string ready;
  wait_for(
      [&](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
          if (l.rfind("ready ", 0) == 0) ready = l;
        }
        return !ready.empty();
      },
      kReadyTimeout);
  try {
    if (ready.empty()) throw std::runtime_error("no ready line within 20 s");
    xid_ = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));
  } catch (const std::exception& e) {
    close();
    throw std::runtime_error(std::string("input fixture on ") + desktop.display() + ": " +
                             e.what() + "; stderr:\n" + error_output());
  }
  clear();
}

InputWindow::~InputWindow() {
  close();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void InputWindow::read_lines(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> complete;
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      complete.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    if (complete.empty()) continue;
    std::lock_guard lock(mutex_);
    for (auto& l : complete) lines_.push_back(std::move(l));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::vector<std::string> InputWindow::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void InputWindow::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool InputWindow::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(lines_) || ended_; }) && done(lines_);
}

std::string inserted_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (l.rfind("insert ", 0) == 0) out += decode_json_string(l, "insert ");
  }
  return out;
}

std::string InputWindow::inserted() const { return inserted_text(lines()); }

std::string InputWindow::ask(const std::string& command, const std::string& answer) {
  std::size_t before = lines().size();
  const std::string line = command + "\n";
  if (stdin_fd_ < 0 ||
      ::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("input fixture: cannot send " + command);
  }
  std::string found;
  wait_for([&](const std::vector<std::string>& lines) {
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].rfind(answer, 0) == 0) {
        found = lines[i];
        return true;
      }
    }
    return false;
  });
  if (found.empty()) {
    throw std::runtime_error("input fixture: no answer to " + command + "; stderr:\n" +
                             error_output());
  }
  return found;
}

std::string InputWindow::text() { return decode_json_string(ask("text", "text "), "text "); }

void InputWindow::clear_text() {
  ask("clear", "cleared");
  clear();
}

std::string InputWindow::error_output() const {
  std::string out;
  if (stderr_fd_ < 0) return out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(stderr_fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

void InputWindow::close() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + kExitGrace;
    for (;;) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

}  // namespace corvel_test
