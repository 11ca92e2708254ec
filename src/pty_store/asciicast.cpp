#include "pty_store/asciicast.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>

namespace corvel_core::pty_store {

namespace json = boost::json;

namespace {

std::string quoted(std::string_view text) { return json::serialize(json::string(text)); }

}  // namespace

std::string to_asciicast(const PtyRecording& recording, std::string_view title) {
  const auto& chunks = recording.chunks;
  const auto& resizes = recording.resizes;
  const std::uint64_t base = recording.trimmed && !chunks.empty() ? chunks.front().micros : 0;
  const auto start = recording.started + std::chrono::microseconds(base);

  json::object header;
  header["version"] = 2;
  header["width"] = resizes.empty() ? 80 : resizes.front().cols;
  header["height"] = resizes.empty() ? 24 : resizes.front().rows;
  header["timestamp"] =
      std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  header["title"] = title;
  header["env"] = json::object{{"TERM", "xterm-256color"}};

  std::string out = json::serialize(header);
  out += '\n';
  // Players expect times that never go back; a size set just before the oldest
  // retained chunk would otherwise come out below zero.
  std::uint64_t last = 0;
  auto line = [&](std::uint64_t micros, char code, std::string_view data) {
    last = std::max(last, micros > base ? micros - base : 0);
    fmt::format_to(std::back_inserter(out), "[{}.{:06}, \"{}\", {}]\n", last / 1000000,
                   last % 1000000, code, quoted(data));
  };
  // The first size is the header's; later ones go before the chunk they preceded.
  std::size_t r = resizes.empty() ? 0 : 1;
  for (const auto& chunk : chunks) {
    for (; r < resizes.size() && resizes[r].offset <= chunk.offset; ++r) {
      line(resizes[r].micros, 'r', fmt::format("{}x{}", resizes[r].cols, resizes[r].rows));
    }
    line(chunk.micros, 'o', chunk.data);
  }
  for (; r < resizes.size(); ++r) {
    line(resizes[r].micros, 'r', fmt::format("{}x{}", resizes[r].cols, resizes[r].rows));
  }
  return out;
}

}  // namespace corvel_core::pty_store
