#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/common.hpp"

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

TEST(DebugQuoteTest, EscapesAndTruncatesByCharacter) {
  EXPECT_EQ(debug_quote("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u{1}\"");
  EXPECT_EQ(debug_quote("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\"\xC3\xA9\xC3\xA9\"");
}

}  // namespace
