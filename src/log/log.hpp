#pragma once
// Process-wide logging: one line per event on standard output,
// "<RFC 3339 UTC time> <LEVEL> <target>: <message>", filtered per target.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace corvel_core::log {

/// One "level" or "target=level" directive of the filter variable.
struct Directive {
  std::string target;  ///< empty for the default level
  spdlog::level::level_enum level;
};

/// Parses comma-separated directives; unknown levels and empty items are skipped.
std::vector<Directive> parse_directives(std::string_view text);

/// The level for a target: the most specific matching directive (a directive for
/// "a::b" covers "a::b" and "a::b::c" but not "a::bc"); ERROR when none matches.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target);

/// Installs the logger from CORVEL_LOG and NO_COLOR. Throws when it cannot.
void init();

/// The logger of one target (module path such as "corvel_core::process").
std::shared_ptr<spdlog::logger> get(std::string_view target);

/// Flushes every logger; called before the process exits on purpose.
void flush_all();

}  // namespace corvel_core::log
