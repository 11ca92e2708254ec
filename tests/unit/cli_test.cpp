// The client's pieces that need no daemon: the detach key and the text renderings.

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "cli/attach.hpp"
#include "cli/client.hpp"
#include "cli/format.hpp"

using namespace corvel_cli;

// Ctrl-] is 0x1d. A 0x1d at the end of a read is held until the next read. If "q" follows, nothing
// more is sent, even after the detach; a second 0x1d sends one literal 0x1d; any other byte sends
// both. In the last case, the pair "\x1d\x1d" is used up, so the following "q" is plain input.
TEST(CliDetachFilter, PassesInputAndStopsAtCtrlBracketQ) {
  struct Case {
    std::vector<std::string> reads;
    std::string sent;
    bool detached;
  };
  const Case cases[] = {
      {{"ls\r"}, "ls\r", false},
      {{"ab\x1dqcd"}, "ab", true},
      {{"ab\x1d", "q", "more"}, "ab", true},  // the sequence split across reads
      {{"\x1d\x1d"}, "\x1d", false},          // twice: one literal Ctrl-]
      {{"\x1dx", "q"}, "\x1dxq", false},      // anything else: both bytes go on
      {{"q\x1d", "\x1d", "q"}, "q\x1dq", false},
  };
  for (const auto& c : cases) {
    // Each case needs a new filter, because a held 0x1d carries over between feed calls.
    DetachFilter f;
    std::string sent;
    for (const auto& r : c.reads) sent += f.feed(r.data(), r.size());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(f.detached(), c.detached);
  }
}

TEST(CliFormat, TableAlignsColumns) {
  // Each column is as wide as its longest cell plus two spaces, and the last column gets no
  // padding: "abc" makes ID 3 wide, so the header reads "ID" and three spaces. With no rows, only
  // the header line remains.
  EXPECT_EQ(format_table({"ID", "KIND", "PID"}, {{"abc", "cli", "1000"}, {"d", "app", "-"}}),
            "ID   KIND  PID\n"
            "abc  cli   1000\n"
            "d    app   -\n");
  EXPECT_EQ(format_table({"A", "B"}, {}), "A  B\n");
}

TEST(CliFormat, UiOutlineShowsRoleTitleValueAndBounds) {
  const auto tree = boost::json::parse(R"({
    "role":"AXWindow","title":"Main \"one\"","value":null,"description":null,
    "bounds":{"x":10,"y":20,"width":300,"height":200.5},
    "children":[
      {"role":"AXGroup","title":null,"value":null,"description":null,"bounds":null,
       "children":[
         {"role":"AXTextField","title":null,"value":"a\nb","description":"d",
          "bounds":{"x":-5,"y":0,"width":1,"height":2},"children":[]}]},
      {"role":"AXButton","title":"OK","value":null,"description":null,"bounds":null,
       "children":[]}]})");
  // Each depth adds two spaces. The title and value are quoted with escapes, the value follows
  // "=", and bounds show as [x,y wxh] unless null. The description is not shown, and 200.5 keeps
  // its fraction.
  EXPECT_EQ(format_ui_outline(tree),
            "AXWindow \"Main \\\"one\\\"\" [10,20 300x200.5]\n"
            "  AXGroup\n"
            "    AXTextField = \"a\\nb\" [-5,0 1x2]\n"
            "  AXButton \"OK\"\n");
}

TEST(CliClient, QueryValuesArePercentEncoded) {
  // Both '+' and ':' are encoded.
  EXPECT_EQ(with_query("/box/a/ui/value", "element_id", "+12:0:3"),
            "/box/a/ui/value?element_id=%2B12%3A0%3A3");
  // A space becomes %20, and a path that already has '?' gets the pair after '&'.
  EXPECT_EQ(with_query("/p?x=1", "y", "a b"), "/p?x=1&y=a%20b");
}

TEST(CliClient, ErrorTextPrefersTheDaemonsErrorField) {
  // A JSON error field is shown as it is. A plain-text body is trimmed and gets the status
  // appended, and an empty body falls back to the status with its reason phrase.
  EXPECT_EQ((Reply{404, "application/json", R"({"error":"Sandbox 'x' not found"})"}.error_text()),
            "Sandbox 'x' not found");
  EXPECT_EQ((Reply{415, "text/plain", "Expected JSON\n"}.error_text()), "Expected JSON (HTTP 415)");
  EXPECT_EQ((Reply{404, "", ""}.error_text()), "HTTP 404 Not Found");
}
