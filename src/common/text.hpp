#pragma once
// Text helpers shared by the subsystems: case, white space and errno values.

#include <string>
#include <string_view>

namespace corvel_core::common {

/// text with the ASCII letters A-Z lowered and every other byte kept: for protocol
/// text (header names, schemes, host names, level names).
std::string ascii_lower(std::string_view text);

/// text in lower case: valid UTF-8 by Unicode's rules (GLib), anything else as
/// ascii_lower does: for human text (titles, key names).
std::string lower(std::string_view text);

/// text without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);

/// An errno value as its name and description: "ESRCH: No such process" ("E<n>: Unknown
/// error" for a value without a name).
std::string errno_text(int err);

}  // namespace corvel_core::common
