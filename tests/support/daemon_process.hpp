#pragma once
// Starts the real corvel-daemon with a temporary HOME and talks HTTP and WebSocket
// to it, the way a client would.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace corvel_test {

/// The whole content of a file (empty when it cannot be read).
std::string slurp(const std::filesystem::path& p);

/// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  ///< names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  boost::json::value json() const;
  /// The "error" text of a JSON error body; "<no error in BODY>" for any other body.
  std::string error() const;
};

/// One HTTP request over a fresh loopback connection.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// Sends raw bytes and reads whatever comes back until the peer closes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Ports of their own for one daemon, so that tests can run side by side: a free block
/// of kBlock ports from 16000 on (outside the daemon's default range), whose first port
/// stays bound here as the claim while the rest go to the daemon through CORVEL_PORTS.
/// A bound port is taken for every process on the machine, and is let go when the
/// claim ends, with its process.
class PortClaim {
 public:
  static constexpr std::uint16_t kFirst = 16000;
  static constexpr std::uint16_t kBlock = 4;
  static constexpr std::uint16_t kBlocks = 1000;
  /// Throws std::runtime_error when every block is taken.
  PortClaim();
  ~PortClaim();
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  /// The daemon's ports as CORVEL_PORTS takes them: "first-last".
  std::string range() const;

 private:
  int fd_ = -1;
  std::uint16_t claimed_ = 0;
};

class DaemonProcess {
 public:
  struct Options {
    /// nullopt unsets; without a CORVEL_PORTS entry the daemon gets a PortClaim's range
    /// (nullopt there: the default range).
    std::map<std::string, std::optional<std::string>> env;
    bool wait_ready = true;
  };
  DaemonProcess() : DaemonProcess(Options{}) {}
  explicit DaemonProcess(Options options);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path discovery_file() const { return home() / ".corvel" / "daemon.json"; }
  std::filesystem::path instances_dir() const { return home() / ".corvel" / "instances"; }

  HttpResponse get(const std::string& target) const { return request("GET", target); }
  HttpResponse post_json(const std::string& target, const std::string& body) const;
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  /// Waits for exit; the exit status, or -signal when killed, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void send_signal(int sig) const;
  /// Everything the daemon wrote to standard output so far.
  std::string output() const;
  /// Everything the daemon wrote to standard error so far.
  std::string error_output() const;
  /// Waits until the output contains text.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir home_;
  std::optional<PortClaim> ports_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

/// Polls cond every 20 ms until it holds or the timeout passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A WebSocket client connection (binary and text frames).
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& target);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void close();
  /// Next message: {is_binary, payload}; nullopt when the connection ended or the
  /// timeout passed (ended() tells which).
  std::optional<std::pair<bool, std::string>> read(std::chrono::milliseconds timeout);
  bool ended() const { return ended_; }
  /// Reads messages until their concatenation contains text.
  bool read_until(const std::string& text, std::string& collected,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ended_ = false;
};

/// A CLI sandbox and its terminal session.
struct ScriptSandbox {
  std::string id;
  std::uint32_t pid = 0;
  std::string ws_path() const { return "/box/" + id + "/pty/ws/" + std::to_string(pid); }
};

/// Creates a CLI sandbox running `shell -c script`; throws std::runtime_error with the
/// daemon's answer when it refuses.
ScriptSandbox create_script_sandbox(const DaemonProcess& daemon, const std::string& script,
                                    const std::string& shell = "/bin/sh");

/// Status and body of a failed WebSocket upgrade attempt.
HttpResponse ws_upgrade_attempt(std::uint16_t port, const std::string& target);

}  // namespace corvel_test

#include "support/daemon_process_inl.hpp"
