/*
 * Runs the paint fixture inside a daemon app sandbox. Commands travel through a FIFO in dir that
 * the fixture reads as standard input, and everything it prints lands in paint.log, which the test
 * reads back. The constructor writes a shell wrapper, creates the sandbox with that wrapper as its
 * command, and waits for "ready" in the log. The destructor closes the sandbox and the FIFO.
 * paint() detects a new frame by counting "painted" in the log.
 */
#include "support/painted_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "support/desktop.hpp"

namespace corvel_test {

PaintedSandbox::PaintedSandbox(const DaemonProcess& d, const std::filesystem::path& dir, int width,
                               int height)
    : d_(d), log_(dir / "paint.log") {
  const auto fifo = dir / "paint.fifo";
  ::mkfifo(fifo.c_str(), 0600);
  // Read and write: opening does not wait for the fixture, and it never sees an end.
  fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  const auto app = dir / "paint";
  // The wrapper execs python with standard input from the FIFO and both standard output and
  // standard error into the log; paths are single-quoted for the shell.
  std::ofstream(app) << fmt::format(
      "#!/bin/sh\nexec /usr/bin/python3 '{}' --width {} --height {} < '{}' > '{}' 2>&1\n",
      source_path("tests/fixtures/paint_window.py").string(), width, height, fifo.string(),
      log_.string());
  // owner_all replaces the mode, making the wrapper readable, writable and executable by its owner
  // alone.
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  // The doubled braces are literal JSON braces under fmt; the daemon runs the wrapper on a private
  // display of the given size.
  auto res = d.post_json(
      "/box/create",
      fmt::format(
          R"({{"mode":"app","command":"{}","display":"private","screen":{{"width":{},"height":{}}}}})",
          app.string(), width, height));
  if (res.status != 200) throw std::runtime_error("create: " + res.body);
  // at throws when the answer has no sandbox_id.
  id_ = std::string(res.json().at("sandbox_id").as_string());
  if (!eventually([&] { return log().find("ready") != std::string::npos; })) {
    throw std::runtime_error("fixture not ready: " + log());
  }
}

PaintedSandbox::~PaintedSandbox() {
  d_.post_json("/box/" + id_ + "/close", "{}");
  ::close(fd_);
}

void PaintedSandbox::paint(const std::string& command) {
  // The log only grows, so a frame shows as a rise in the count: with 3 "painted" before sending,
  // it waits for 4 or more.
  const auto before = count("painted");
  send(command);
  if (!eventually([&] { return count("painted") > before; })) {
    throw std::runtime_error("not painted: " + command);
  }
}

void PaintedSandbox::send(const std::string& command) {
  const std::string line = command + "\n";
  // Each command is one newline-terminated line, which is how the fixture reads its input.
  [[maybe_unused]] auto n = ::write(fd_, line.data(), line.size());
}

std::string PaintedSandbox::log() const { return slurp(log_); }

std::size_t PaintedSandbox::count(const std::string& word) const {
  const std::string text = log();
  std::size_t n = 0;
  // Restarting at at + 1 counts every occurrence, overlapping ones included.
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace corvel_test
