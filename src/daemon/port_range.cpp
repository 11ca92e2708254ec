/*
 * Parses a "first-last" port range: the text is split at its first dash, and each side must be a
 * whole decimal number from 1 to 65535, with first no greater than last.
 */
#include "daemon/port_range.hpp"

#include <charconv>

namespace corvel_core::daemon {

namespace {

// A whole decimal port number 1..65535 (no sign, no spaces).
std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // A failed parse, trailing text such as "80x", or 0 are each rejected.
  if (text.empty() || ec != std::errc{} || ptr != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<PortRange> parse_port_range(std::string_view text) {
  // Only the first dash splits, so "1-2-3" leaves "2-3" as last, which port_number rejects.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = port_number(text.substr(0, dash));
  auto last = port_number(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return PortRange{*first, *last};
}

}  // namespace corvel_core::daemon
