/*
 * Checks which terminal WebSocket texts parse_resize turns into a size: only a JSON object whose
 * type is resize gives one, a missing field defaults to 80 columns or 24 rows, and so do negative,
 * string, float and null values.
 */
#include <gtest/gtest.h>

#include "terminal/terminal_ws.hpp"

using corvel_core::terminal::parse_resize;

namespace {

TEST(ResizeMessageTest, DefaultsAndLow16Bits) {
  struct Case {
    const char* text;
    bool resize;
    std::uint16_t cols, rows;
  };
  // Oversized integers keep their low 16 bits: 65616 is 65536 + 80, so cols become 80, and
  // 18446744073709551615 leaves rows at 65535.
  const Case cases[] = {
      {R"({"type":"resize","cols":120,"rows":40})", true, 120, 40},
      {R"({"type":"resize"})", true, 80, 24},
      {R"({"type":"resize","cols":65616,"rows":40})", true, 80, 40},
      {R"({"type":"resize","cols":-1,"rows":"40"})", true, 80, 24},
      {R"({"type":"resize","cols":120.0,"rows":1e2})", true, 80, 24},
      {R"({"type":"resize","cols":null,"rows":18446744073709551615})", true, 80, 65535},
      {R"({"type":"input","cols":1})", false, 0, 0},
      {R"({"cols":1})", false, 0, 0},
      {R"(["resize"])", false, 0, 0},
      {"ls\r", false, 0, 0},
      {R"({"type":"resize")", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_resize(c.text);
    ASSERT_EQ(r.has_value(), c.resize);
    if (r) {
      EXPECT_EQ(r->cols, c.cols);
      EXPECT_EQ(r->rows, c.rows);
    }
  }
}

}  // namespace
