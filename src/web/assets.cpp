/*
 * Finds a built-in web file by exact name with a linear scan; the first match wins.
 */
#include "web/assets.hpp"

namespace corvel_core::web {

std::optional<Asset> find_asset(std::string_view name) {
  for (const auto& a : built_in_assets()) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

}  // namespace corvel_core::web
