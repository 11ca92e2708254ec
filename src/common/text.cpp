#include "common/text.hpp"

#include <cstring>

#include <fmt/format.h>
#include <glib.h>

namespace corvel_core::common {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return ascii_lower(text);
  }
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered ? lowered : "");
  g_free(lowered);
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string errno_text(int err) {
  const char* name = ::strerrorname_np(err);
  const char* desc = ::strerrordesc_np(err);
  return fmt::format("{}: {}", name ? name : fmt::format("E{}", err),
                     desc ? desc : "Unknown error");
}

}  // namespace corvel_core::common
