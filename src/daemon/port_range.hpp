#pragma once
// The ports the daemon may listen on: 15801..15898, or the range CORVEL_PORTS names
// ("first-last"), which lets tests run daemons side by side without probing the same
// ports.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel_core::daemon {

/// Ports first..last, both included.
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  /// Just past last (65536 for a range that ends at 65535).
  std::uint32_t end() const { return std::uint32_t{last} + 1; }
  bool operator==(const PortRange&) const = default;
};

/// "first-last" in decimal with 1 <= first <= last <= 65535; nullopt for anything else.
std::optional<PortRange> parse_port_range(std::string_view text);

}  // namespace corvel_core::daemon
