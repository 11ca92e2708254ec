#pragma once
// Terminal queries in replayed output. A program asks its terminal things (the cursor
// position, the device attributes, a mode, a colour) by writing escape sequences; a
// client that attaches later and replays the scrollback would answer those old
// questions, and its answers would be typed into the program. The filter drops them
// from the replay and leaves every other byte as it was.

#include <string>
#include <string_view>

namespace corvel_core::terminal {

/// True when seq, one whole CSI ("ESC [ ..."), DCS ("ESC P ... ST") or OSC
/// ("ESC ] ... BEL/ST") sequence, asks the terminal for an answer.
bool is_terminal_query(std::string_view seq);

/// True when seq, one whole escape sequence from a client's input, is a terminal's
/// answer to a query (a cursor position, device attributes, a mode, a colour, a size)
/// rather than a key. A cursor position report that is also a modified F3
/// ("CSI 1 ; m R") counts as a key.
bool is_terminal_report(std::string_view seq);

/// input without the terminal reports in it; keys and text are kept byte for byte.
/// Sequences are judged within one piece of input.
std::string strip_terminal_reports(std::string_view input);

/// Removes terminal queries from output given chunk by chunk, also when a query is
/// split across chunks.
class QueryFilter {
 public:
  /// The bytes of chunk to pass on. An escape sequence still unfinished at its end is
  /// held back and judged with the next chunk.
  std::string feed(std::string_view chunk);
  /// The same, handing back chunk itself when it holds no escape sequence.
  std::string feed_string(std::string&& chunk);
  /// What is still held back (an unfinished sequence), unchanged; the filter is then empty.
  std::string finish();

 private:
  std::string held_;
};

}  // namespace corvel_core::terminal
