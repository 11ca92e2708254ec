/*
 * Checks how parse_directives and level_for choose a target's level from a filter string: a bare
 * level sets the default, target=level overrides it for that target and targets below it, and the
 * most specific match wins.
 */
#include <gtest/gtest.h>

#include "log/log.hpp"

using namespace corvel_core::log;
using spdlog::level::level_enum;

namespace {

TEST(LogFilterTest, DirectivesPickTheMostSpecificTarget) {
  struct Case {
    const char* filter;
    const char* target;
    level_enum expected;
  };
  // An empty filter leaves err; a target must match at a :: boundary, so corvel_core::pro covers
  // nothing; case is ignored, spaces are trimmed and an unknown level is skipped.
  const Case cases[] = {
      {"", "corvel_core::daemon", spdlog::level::err},
      {"info", "corvel_core::daemon", spdlog::level::info},
      {"DEBUG", "corvel_daemon", spdlog::level::debug},
      {"corvel_core=debug", "corvel_core::process", spdlog::level::debug},
      {"corvel_core=debug", "corvel_daemon", spdlog::level::err},
      {"corvel_core::pro=trace", "corvel_core::process", spdlog::level::err},
      {"warn,corvel_core::process=trace", "corvel_core::process", spdlog::level::trace},
      {"warn,corvel_core::process=trace", "corvel_core::daemon", spdlog::level::warn},
      {"corvel_core=info,corvel_core::server=off", "corvel_core::server", spdlog::level::off},
      {" info , bogus=loud ", "x", spdlog::level::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(level_for(parse_directives(c.filter), c.target), c.expected);
  }
}

}  // namespace
