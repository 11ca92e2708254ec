#pragma once
// `corvel attach`: the local terminal joined to a sandbox's terminal WebSocket.

#include <string>

#include "cli/client.hpp"

namespace corvel_cli {

struct AttachOptions {
  std::string sandbox_id;
  bool read_only = false;  ///< watch only: nothing typed, no resize sent
};

/// The byte that starts the detach sequence (Ctrl-]); the next byte 'q' detaches.
inline constexpr char kDetachPrefix = '\x1d';

/// Runs until the user detaches or the sandbox's terminal ends; 0 in both cases. The
/// local terminal is in raw mode meanwhile and is restored on every way out, including
/// SIGTERM, SIGINT, SIGHUP and SIGQUIT (after which the signal is raised again).
int attach(const Client& client, const AttachOptions& options);

/// The detach-key filter over typed input, kept across reads.
class DetachFilter {
 public:
  /// The bytes to send for input; sets detached() once Ctrl-] q is seen (the rest of
  /// the input is dropped). Ctrl-] twice sends one Ctrl-].
  std::string feed(const char* data, std::size_t n);
  bool detached() const { return detached_; }

 private:
  bool prefix_ = false;
  bool detached_ = false;
};

}  // namespace corvel_cli
