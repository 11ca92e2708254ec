#include <cerrno>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/common.hpp"
#include "common/text.hpp"

using namespace corvel_core::common;

namespace {

TEST(PrettyJsonTest, MatchesTheStateFileLayout) {
  auto v = boost::json::parse(R"({"id":"a","args":["x","y"],"empty":[],"obj":{},"n":null})");
  EXPECT_EQ(to_pretty_json(v),
            "{\n  \"id\": \"a\",\n  \"args\": [\n    \"x\",\n    \"y\"\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {},\n  \"n\": null\n}");
}

TEST(UtcTimeTest, FormatsSecondsAndClampsBeforeEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(format_utc_seconds(system_clock::time_point(seconds(1700000000))),
            "2023-11-14 22:13:20");
  EXPECT_EQ(format_utc_seconds(system_clock::time_point(seconds(-5))), "1970-01-01 00:00:00");
}

TEST(Utf8LossyTest, ReplacesOnlyInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated three-byte character
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC\xEF\xBF\xBD"},          // euro sign then a cut lead byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

// Strict UTF-8 decoded the long way: code point arithmetic, shortest form, no
// surrogates, nothing past U+10FFFF.
bool reference_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    std::uint32_t cp = c;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07;
      } else {
        return false;
      }
      if (len > s.size() - i) return false;
      for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = cp << 6 | (b & 0x3F);
      }
      constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < kShortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    i += len;
  }
  return true;
}

// Every text of one to three bytes that starts with a byte of 0x80 or more, and every
// four-byte sequence with a lead that could start one, behind an ASCII byte so that no
// check happens to start aligned: the validator agrees with the long way on all of them.
TEST(Utf8ValidTest, AgreesWithCodePointDecodingOnEveryShortText) {
  std::size_t disagreements = 0;
  auto check = [&](const std::string& text) {
    const bool expected = reference_valid(text);
    if (is_valid_utf8(text) != expected && ++disagreements <= 5) {
      ADD_FAILURE() << testing::PrintToString(text) << " should be "
                    << (expected ? "valid" : "invalid");
    }
    if (expected && utf8_lossy(text) != text) ADD_FAILURE() << testing::PrintToString(text);
  };
  for (unsigned a = 0x80; a < 0x100; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 0x100; ++b) {
      check({static_cast<char>(a), static_cast<char>(b)});
      for (unsigned c = 0; c < 0x100; ++c) {
        check({'x', static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  for (unsigned a = 0xF0; a < 0xF8; ++a) {
    for (unsigned b = 0x80; b < 0xC0; ++b) {
      for (unsigned c : {0x7Fu, 0x80u, 0xBFu, 0xC0u}) {
        for (unsigned d : {0x7Fu, 0x80u, 0xBFu, 0xC0u}) {
          check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                 static_cast<char>(d)});
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

TEST(DebugQuoteTest, EscapesAndTruncatesByCharacter) {
  EXPECT_EQ(debug_quote("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u{1}\"");
  EXPECT_EQ(debug_quote("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\"\xC3\xA9\xC3\xA9\"");
}

}  // namespace

namespace {

TEST(TextHelpersTest, LowerTrimAndErrnoText) {
  // Protocol text: only A-Z change, every other byte stays (a UTF-8 capital too).
  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x89t\xC3\xA9"), "content-type: \xC3\x89t\xC3\xA9");
  // Human text: Unicode lower case when valid UTF-8, else A-Z only.
  EXPECT_EQ(lower("\xC3\x89T\xC3\xA9 OK"), "\xC3\xA9t\xC3\xA9 ok");
  EXPECT_EQ(lower("AB\xFF"), "ab\xFF");

  EXPECT_EQ(trim(" \t info\r\n\v\f"), "info");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(trim(""), "");

  EXPECT_EQ(errno_text(ESRCH), "ESRCH: No such process");
  EXPECT_EQ(errno_text(99999), "E99999: Unknown error");
}

}  // namespace
