#pragma once
// Matching a pattern against a terminal's output as it grows. RE2 has no streaming
// mode, so the matcher keeps the text seen since the wait's starting offset and runs
// the pattern over all of it again when more arrives; RE2's linear time keeps every
// run bounded by the text's length, whatever the pattern.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace re2 {
class RE2;
}

namespace corvel_core::terminal {

/// Removes escape sequences from output given piece by piece: CSI, OSC, DCS/SOS/PM/APC
/// strings and the short ESC sequences. A sequence split across pieces is removed as a
/// whole; controls inside a CSI sequence are kept, as a terminal executes them.
class AnsiStripper {
 public:
  /// Whether the byte is text; advances the state.
  bool step(unsigned char c);

 private:
  enum class State { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };
  State state_ = State::Ground;
};

/// A successful match, with offsets in the raw output.
struct Match {
  std::string text;                                ///< what the pattern matched
  std::vector<std::optional<std::string>> groups;  ///< capture groups; nullopt: took no part
  std::uint64_t start = 0;                         ///< raw offset of the match's first byte
  std::uint64_t end = 0;                           ///< raw offset just past its last byte
};

class OutputMatcher {
 public:
  /// Largest text kept; older text is dropped from the front past it.
  static constexpr std::size_t kDefaultWindow = 10 * 1024 * 1024;

  /// Compiles pattern (RE2 syntax); the error is RE2's description of what is wrong.
  static boost::system::result<OutputMatcher, std::string> compile(
      const std::string& pattern, bool strip_ansi, std::size_t window = kDefaultWindow);

  OutputMatcher(OutputMatcher&&) noexcept;
  OutputMatcher& operator=(OutputMatcher&&) noexcept;
  ~OutputMatcher();

  /// Starts over at raw offset start with no text.
  void reset(std::uint64_t start);
  /// Adds raw output that continues the stream at end().
  void append(std::string_view raw);
  /// Raw offset just past the last byte added.
  std::uint64_t end() const { return raw_end_; }
  /// The leftmost match in the text kept so far.
  std::optional<Match> find() const;

 private:
  OutputMatcher(std::unique_ptr<re2::RE2> re, bool strip_ansi, std::size_t window);
  // Raw offset of the text byte at pos; pos == text size gives the raw end.
  std::uint64_t raw_of(std::size_t pos) const;
  void drop_front();

  // A run of text bytes that were consecutive in the raw output.
  struct Run {
    std::size_t text_pos;
    std::uint64_t raw;
  };

  std::unique_ptr<re2::RE2> re_;
  bool strip_ansi_;
  std::size_t window_;
  AnsiStripper stripper_;
  std::string text_;
  std::vector<Run> runs_;
  std::uint64_t raw_end_ = 0;
};

}  // namespace corvel_core::terminal
