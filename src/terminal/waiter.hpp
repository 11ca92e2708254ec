#pragma once
// Waiting for a pattern in a terminal session's output. One coroutine per wait: it
// reads the stored output from the starting offset, then matches new output as the
// session sends it. It is woken by the session's output, its end or its deadline,
// and holds no thread while it waits.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "error/app_error.hpp"
#include "terminal/output_matcher.hpp"

namespace corvel_core::terminal {

/// Longest wait a client may ask for.
inline constexpr std::chrono::milliseconds kMaxTimeout{600000};

/// How a wait ended.
struct WaitOutcome {
  std::optional<Match> match;  ///< set when the pattern matched
  /// Past the match, or past the last output looked at (a later wait's "from").
  std::uint64_t end = 0;
  bool exited = false;     ///< the session's output ended without a match
  bool truncated = false;  ///< the starting offset was already trimmed from the store
};

/// {"matched":true,"match","groups","start","end"} or {"matched":false,"end"}, with
/// "exited" and "truncated" when they hold.
boost::json::value to_json(const WaitOutcome& outcome);

/// Waits until matcher matches the output of session pid from offset from on (the end
/// of its output when absent), or timeout passes, or the output ends. Errors: an unknown
/// session (Instance) and an offset past the end of the output (BadRequest).
boost::asio::awaitable<error::Result<WaitOutcome>> wait_for_output(
    std::uint32_t pid, OutputMatcher matcher, std::optional<std::uint64_t> from,
    std::chrono::milliseconds timeout);

}  // namespace corvel_core::terminal
