// Matching patterns against terminal output that arrives piece by piece.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "terminal/output_matcher.hpp"

using corvel_core::terminal::OutputMatcher;

namespace {

// Records a failure if the pattern does not compile; the window defaults to 1 << 20.
OutputMatcher compile(const std::string& pattern, bool strip, std::size_t window = 1 << 20) {
  auto m = OutputMatcher::compile(pattern, strip, window);
  EXPECT_TRUE(m.has_value()) << (m.has_value() ? "" : m.error());
  return std::move(*m);
}

// start and end are raw offsets of the match, counting from reset's base and including stripped
// escape bytes; groups lists capture groups in order, nullopt for one that did not take part.
struct Case {
  const char* name;
  std::string pattern;
  bool strip;
  std::vector<std::string> pieces;  ///< only the last one completes the match
  std::string text;
  std::uint64_t start;
  std::uint64_t end;
  std::vector<std::optional<std::string>> groups = {};
};

// Offsets count raw output from 1000, where each wait here starts.
TEST(OutputMatcherTest, MatchesOnlyOnceTheLastPieceArrivesWithRawOffsets) {
  const std::string esc = "\x1b";
  // Escapes may be cut across pieces, and a stripped sequence still advances raw offsets: the
  // prompt's match starts at 1007, after the seven-byte colour sequence, and its end adds up every
  // piece's length.
  const Case cases[] = {
      {"split across pieces", "world", false, {"hello wo", "rld!"}, "world", 1006, 1011},
      {"groups, one not taking part",
       R"((\d+) (x)?(y))",
       false,
       {"12 ", "y"},
       "12 y",
       1000,
       1004,
       {"12", std::nullopt, "y"}},
      {"coloured prompt, stripped",
       R"(user@host:~\$ )",
       true,
       {esc + "[1;32muser@host" + esc + "[0m:", esc + "[34m~" + esc + "[0m$ "},
       "user@host:~$ ",
       1007,
       1000 + 7 + 9 + 4 + 1 + 5 + 1 + 4 + 2},
      {"sequence split between pieces", "ab", true, {"a" + esc + "[3", "1mb"}, "ab", 1000, 1007},
      {"title string and BEL",
       R"(^\$ )",
       true,
       {esc + "]0;a title" + "\x07", "$ "},
       "$ ",
       1012,
       1014},
      {"string ended by ST", "ok", true, {esc + "P1$r" + esc, "\\ok"}, "ok", 1007, 1009},
      {"line feed inside CSI is kept",
       "a\nb",
       true,
       {"a" + esc + "[\n", "1mb"},
       "a\nb",
       1000,
       1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = compile(c.pattern, c.strip);
    // reset sets the raw offset of the next appended byte; every case starts at 1000.
    m.reset(1000);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // find must fail before each piece, so neither a partial match nor half a sequence is
      // reported early.
      EXPECT_FALSE(m.find()) << "before piece " << i;
      m.append(c.pieces[i]);
    }
    auto found = m.find();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text, c.text);
    EXPECT_EQ(found->start, c.start);
    EXPECT_EQ(found->end, c.end);
    EXPECT_EQ(found->groups, c.groups);
  }
}

TEST(OutputMatcherTest, EscapesStayInTheTextUnlessStripped) {
  const std::string coloured = "\x1b[31mred\x1b[0m";
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip);
    // With strip the escapes are removed before matching, so this pattern naming them fails and
    // ^red$ matches; without strip it is the other way round.
    auto m = compile("\\x1b\\[31mred", strip);
    m.append(coloured);
    EXPECT_EQ(m.find().has_value(), !strip);
    auto plain = compile("^red$", strip);
    plain.append(coloured);
    EXPECT_EQ(plain.find().has_value(), strip);
  }
}

// Past the window the oldest text is dropped, and offsets still refer to the raw output.
TEST(OutputMatcherTest, DroppedTextKeepsOffsetsExact) {
  for (bool strip : {false, true}) {
    SCOPED_TRACE(strip);
    // A window of 64 is far smaller than the 40 pieces appended, so early text is dropped before
    // the needle arrives.
    auto m = compile("needle", strip, 64);
    m.reset(5);
    std::uint64_t raw = 5;
    for (int i = 0; i < 40; ++i) {
      const std::string piece = "\x1b[1mhay" + std::to_string(i) + "\x1b[0m ";
      m.append(piece);
      raw += piece.size();
    }
    EXPECT_FALSE(m.find());
    m.append("\x1b[7mneedle");
    auto found = m.find();
    ASSERT_TRUE(found);
    // The needle follows a four-byte escape, so it starts at raw + 4 whether or not escapes are
    // stripped.
    EXPECT_EQ(found->start, raw + 4);
    EXPECT_EQ(found->end, raw + 10);
    // end() is the raw offset just past everything appended.
    EXPECT_EQ(m.end(), raw + 10);
  }
}

// RE2 runs in linear time: the classic exponential-backtracking pattern on 1 MB.
TEST(OutputMatcherTest, PathologicalPatternStaysLinear) {
  // The 4 << 20 window holds the whole run of a's plus the b, and with no reset offsets count from
  // 0, so the match spans the whole input.
  auto m = compile("(a*)*b", false, 4 << 20);
  const std::string as(1 << 20, 'a');
  m.append(as);
  EXPECT_FALSE(m.find());
  m.append("b");
  auto found = m.find();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, 0u);
  EXPECT_EQ(found->end, as.size() + 1);
}

// compile passes RE2's error text through unchanged, with the offending fragment after the colon;
// the (?<name>) group form is refused.
TEST(OutputMatcherTest, BadPatternsGiveRe2sError) {
  const std::pair<std::string, std::string> cases[] = {
      {"(abc", "missing ): (abc"},
      {"a**", "bad repetition operator: **"},
      {"(?<name>x)", "invalid perl operator: (?<"},
  };
  for (const auto& [pattern, error] : cases) {
    SCOPED_TRACE(pattern);
    auto m = OutputMatcher::compile(pattern, false);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), error);
  }
}

}  // namespace
