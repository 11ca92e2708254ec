#pragma once
// The files of the daemon's web pages (the live view, the sandbox index and the terminal
// emulator they use), built into the executable: the pages load nothing from elsewhere.

#include <optional>
#include <span>
#include <string_view>

namespace corvel_core::web {

struct Asset {
  std::string_view name;          ///< e.g. "view.js"
  std::string_view content_type;  ///< with its charset for text
  std::string_view bytes;
};

/// Every built-in file (generated at build time).
std::span<const Asset> built_in_assets();

/// The built-in file called name; none for any other.
std::optional<Asset> find_asset(std::string_view name);

}  // namespace corvel_core::web
