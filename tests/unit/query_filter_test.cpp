// The replay's query filter: which escape sequences are questions to the terminal, and
// that removing them leaves every other byte, wherever the chunks are split.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terminal/query_filter.hpp"

namespace {

using corvel_core::terminal::is_terminal_query;
using corvel_core::terminal::is_terminal_report;
using corvel_core::terminal::QueryFilter;
using corvel_core::terminal::strip_terminal_reports;

TEST(TerminalQueries, TellsQuestionsFromEverythingElse) {
  struct Case {
    const char* seq;
    bool query;
  };
  const Case cases[] = {
      // Questions.
      {"\x1b[5n", true},
      {"\x1b[6n", true},
      {"\x1b[?6n", true},
      {"\x1b[c", true},
      {"\x1b[0c", true},
      {"\x1b[>c", true},
      {"\x1b[>0c", true},
      {"\x1b[=c", true},
      {"\x1b[?12$p", true},
      {"\x1b[4$p", true},
      {"\x1b[>q", true},
      {"\x1b[14t", true},
      {"\x1b[16t", true},
      {"\x1b[18t", true},
      {"\x1b[19t", true},
      {"\x1b[20t", true},
      {"\x1b[21t", true},
      {"\x1bP$qm\x1b\\", true},
      {"\x1bP+q544e\x1b\\", true},
      {"\x1b]4;1;?\x07", true},
      {"\x1b]4;1;?;2;?\x1b\\", true},
      {"\x1b]10;?\x07", true},
      {"\x1b]11;?\x1b\\", true},
      {"\x1b]12;?\x07", true},
      {"\x1b]52;c;?\x07", true},
      // Drawing, modes and settings that rebuild the screen.
      {"\x1b[31m", false},
      {"\x1b[2J", false},
      {"\x1b[?1049h", false},
      {"\x1b[?25l", false},
      {"\x1b[10;20H", false},
      {"\x1b[6 q", false},       // cursor shape, not XTVERSION
      {"\x1b[8;24;80t", false},  // a resize request, not a report request
      {"\x1b[2n", false},
      {"\x1b[1c", false},
      {"\x1b[?1$pX", false},
      {"\x1bP1$r0m\x1b\\", false},  // a DECRQSS answer, not a request
      {"\x1b]0;title\x07", false},
      {"\x1b]4;1;#ff0000\x07", false},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", false},
      {"\x1b]52;c;aGVsbG8=\x07", false},
      {"\x1b]8;;https://example.com\x07", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.seq)));
    EXPECT_EQ(is_terminal_query(c.seq), c.query);
  }
}

std::string filter_in_pieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  QueryFilter f;
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    out += f.feed(std::string_view(text).substr(from, cut - from));
    from = cut;
  }
  out += f.feed(std::string_view(text).substr(from));
  out += f.finish();
  return out;
}

TEST(QueryFilterTest, RemovesQuestionsWhereverTheChunksAreSplit) {
  const std::string text =
      "vim\x1b[?1049h\x1b[6n\x1b[31mred\x1b[0m\x1b]11;?\x07 \xc3\xa9\x1b[>c"
      "\x1bP$qm\x1b\\\x1b(B\x1b]0;title\x1b\\\x1b[?12$p end\x1b[14t";
  const std::string expected =
      "vim\x1b[?1049h\x1b[31mred\x1b[0m \xc3\xa9\x1b(B\x1b]0;title\x1b\\ end";
  EXPECT_EQ(filter_in_pieces(text, {}), expected);
  // Every single split point, and every pair of them.
  for (std::size_t a = 0; a <= text.size(); ++a) {
    SCOPED_TRACE(a);
    ASSERT_EQ(filter_in_pieces(text, {a}), expected);
    for (std::size_t b = a; b <= text.size(); b += 3) {
      ASSERT_EQ(filter_in_pieces(text, {a, b}), expected) << "cut at " << a << " and " << b;
    }
  }
}

TEST(QueryFilterTest, UnfinishedSequencesAreHeldThenPassedOnUnchanged) {
  QueryFilter f;
  EXPECT_EQ(f.feed_string("plain text"), "plain text");
  EXPECT_EQ(f.feed("abc\x1b["), "abc");
  EXPECT_EQ(f.feed_string("?6"), "") << "a held sequence is judged whole, without an escape";
  EXPECT_EQ(f.finish(), "\x1b[?6");  // the end of the replay: passed on as it came
  EXPECT_EQ(f.feed("x\x1b"), "x");
  EXPECT_EQ(f.feed("7y"),
            "\x1b"
            "7y");
  // An OSC string that never ends is not held back for ever.
  const std::string long_osc = "\x1b]0;" + std::string(5000, 'a');
  EXPECT_EQ(f.feed(long_osc), long_osc);
  // A sequence cut short by another escape is kept; the next one is judged on its own.
  EXPECT_EQ(f.feed("\x1b]11;\x1b[6n\x1b[1m"), "\x1b]11;\x1b[1m");
}

TEST(TerminalReports, TellsAnswersFromKeys) {
  struct Case {
    const char* seq;
    bool report;
  };
  const Case cases[] = {
      // Answers a terminal gives.
      {"\x1b[12;40R", true},
      {"\x1b[1;1R", true},
      {"\x1b[1;17R", true},
      {"\x1b[?62;22c", true},
      {"\x1b[>0;276;0c", true},
      {"\x1b[?12;2$y", true},
      {"\x1b[4;1$y", true},
      {"\x1b[0n", true},
      {"\x1b[8;24;80t", true},
      {"\x1b[4;600;800t", true},
      {"\x1bP>|xterm.js(5.3.0)\x1b\\", true},
      {"\x1bP1$r0m\x1b\\", true},
      {"\x1bP1+r544e=787465726d\x1b\\", true},
      {"\x1b]11;rgb:0000/0000/0000\x1b\\", true},
      {"\x1b]4;1;rgb:cdcd/0000/0000\x07", true},
      // Keys, including the ones that look alike.
      {"\x1b[1;5R", false},  // Ctrl+F3
      {"\x1b[1;2R", false},  // Shift+F3
      {"\x1b[A", false},
      {"\x1b[1;5A", false},
      {"\x1b[3~", false},
      {"\x1b[200~", false},
      {"\x1b[I", false},
      {"\x1b[M !!", false},
      {"\x1b[<0;10;5M", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.seq)));
    EXPECT_EQ(is_terminal_report(c.seq), c.report);
  }
  EXPECT_EQ(strip_terminal_reports("ls\x1b[12;40R -l\x1b[A\x1b[?62;22c\x1bOP\r"),
            "ls -l\x1b[A\x1bOP\r");
  EXPECT_EQ(strip_terminal_reports("\x1b[1;5R\x1b"), "\x1b[1;5R\x1b");
}

}  // namespace
