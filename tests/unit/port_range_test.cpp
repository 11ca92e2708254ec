/*
 * Checks that parse_port_range accepts only "first-last" with both ports in 1..65535 and first not
 * above last, returning nullopt for anything else, and that PortRange::end is one past the last
 * port.
 */
#include <gtest/gtest.h>

#include "daemon/port_range.hpp"

using corvel_core::daemon::parse_port_range;
using corvel_core::daemon::PortRange;

namespace {

TEST(PortRangeTest, ParsesFirstDashLastAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    std::optional<PortRange> range;
  };
  const Case cases[] = {
      {"16000-16007", PortRange{16000, 16007}},
      {"1-65535", PortRange{1, 65535}},
      {"20000-20000", PortRange{20000, 20000}},
      {"16007-16000", std::nullopt},  // reversed
      {"0-10", std::nullopt},
      {"1-65536", std::nullopt},
      {"16000", std::nullopt},
      {"16000-", std::nullopt},
      {"-16000", std::nullopt},
      {"+16000-16001", std::nullopt},
      {"16000 -16001", std::nullopt},
      {"16000-16001x", std::nullopt},
      {"16000-16001-16002", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Tags any failure with the case's text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port_range(c.text), c.range);
  }
}

TEST(PortRangeTest, EndIsJustPastTheLastPortEvenAtTheTop) {
  EXPECT_EQ((PortRange{15801, 15898}.end()), 15899u);
  // 65535 + 1 = 65536 does not fit in 16 bits, so end must still report it.
  EXPECT_EQ((PortRange{65535, 65535}.end()), 65536u);
}

}  // namespace
