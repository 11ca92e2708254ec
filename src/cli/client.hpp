#pragma once
// The client side of the daemon's HTTP API: finding the daemon through
// ~/.corvel/daemon.json and one request per connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/json/value.hpp>

namespace corvel_cli {

/// Exit status of a command that failed at the daemon or could not reach it.
inline constexpr int kExitFailure = 1;
/// Exit status of a command line that could not be parsed.
inline constexpr int kExitUsage = 2;
/// `corvel wait`: the program's output ended before a match.
inline constexpr int kExitEnded = 3;

/// A failure reported to the user as "corvel: <what>" with an exit status.
class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string& what, int status = kExitFailure)
      : std::runtime_error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

/// The daemon's port: the explicit one, else the one in ~/.corvel/daemon.json. Throws
/// CliError saying that no daemon runs when there is no usable file.
std::uint16_t find_daemon_port(std::optional<std::uint16_t> explicit_port);

/// What the daemon answered.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  bool ok() const { return status >= 200 && status < 300; }
  /// The body as JSON; throws CliError when it is not.
  boost::json::value json() const;
  /// The "error" text of a JSON error answer, else the plain body, else the status line.
  std::string error_text() const;
};

/// "/base?name=value" with the value percent-encoded (every byte but unreserved ones).
std::string with_query(std::string target, const std::string& name, const std::string& value);

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}
  std::uint16_t port() const { return port_; }

  /// One request; throws CliError when the daemon cannot be reached or does not answer
  /// in time. A non-2xx answer is returned, not thrown.
  Reply request(const std::string& method, const std::string& target,
                const std::string& json_body = "",
                std::chrono::seconds timeout = std::chrono::seconds(60)) const;
  /// request(), then CliError with the daemon's error text unless the answer is 2xx.
  Reply checked(const std::string& method, const std::string& target,
                const std::string& json_body = "") const;

 private:
  std::uint16_t port_;
};

}  // namespace corvel_cli
