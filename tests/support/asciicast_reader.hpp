#pragma once
// Reads an asciicast v2 recording the way a player does, for checking what the daemon
// writes: a JSON header line, then one [time, code, data] array per line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace corvel_test {

struct CastEvent {
  double time = 0;
  std::string code;  ///< "o" output, "r" resize
  std::string data;
};

struct Cast {
  boost::json::object header;
  std::vector<CastEvent> events;
  /// The "o" events' data, concatenated.
  std::string output() const;
  /// The "r" events' data, in order.
  std::vector<std::string> resizes() const;
};

/// The recording, or nullopt with why in error when a line is not what a player reads.
std::optional<Cast> read_cast(const std::string& text, std::string& error);

}  // namespace corvel_test
