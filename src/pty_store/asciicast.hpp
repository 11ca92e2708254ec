#pragma once
// A session's retained output as an asciicast v2 recording: a JSON header line, then
// one JSON array per line for every output chunk and size change.

#include <string>
#include <string_view>

#include "pty_store/pty_store.hpp"

namespace corvel_core::pty_store {

/// Content type of a recording.
inline constexpr std::string_view kAsciicastType = "application/x-asciicast";

/// The header (version 2, the starting size, the start as a Unix timestamp, title) and
/// the events [seconds, "o", text] and [seconds, "r", "COLSxROWS"], in stream order.
/// Times count from the store's opening, or from the oldest retained chunk when older
/// output was trimmed.
std::string to_asciicast(const PtyRecording& recording, std::string_view title);

}  // namespace corvel_core::pty_store
