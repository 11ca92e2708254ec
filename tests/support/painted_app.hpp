#pragma once
// A paint fixture (tests/fixtures/paint_window.py) that the daemon launches as an APP
// sandbox on a private display, told what to paint through a pipe the test holds open.

#include <filesystem>
#include <string>

#include "support/daemon_process.hpp"

namespace corvel_test {

class PaintedSandbox {
 public:
  /// Creates the sandbox (width x height screen) and waits until the window is shown.
  PaintedSandbox(const DaemonProcess& d, const std::filesystem::path& dir, int width, int height);
  /// Closes the sandbox.
  ~PaintedSandbox();
  PaintedSandbox(const PaintedSandbox&) = delete;
  PaintedSandbox& operator=(const PaintedSandbox&) = delete;

  const std::string& id() const { return id_; }
  /// Sends a command ("fill R G B", "patch X Y W H R G B") and waits for its frame.
  void paint(const std::string& command);
  /// Sends a command without waiting ("animate on").
  void send(const std::string& command);
  /// What the fixture printed so far.
  std::string log() const;

 private:
  std::size_t count(const std::string& word) const;
  const DaemonProcess& d_;
  std::filesystem::path log_;
  int fd_ = -1;
  std::string id_;
};

}  // namespace corvel_test
