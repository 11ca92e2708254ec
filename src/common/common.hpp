#pragma once
// Small helpers shared by the subsystems: the home directory rule, the UTC time
// text used in the state files, pretty JSON and atomic file replacement.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/value.hpp>

namespace corvel_core::common {

/// "HOME", else "USERPROFILE", else "/tmp"; recomputed on every call.
std::filesystem::path dirs_home();

/// The per-user state directory: <home>/.corvel.
std::filesystem::path state_dir();

/// UTC time as "YYYY-MM-DD HH:MM:SS"; times before 1970 are written as the epoch.
std::string format_utc_seconds(std::chrono::system_clock::time_point t);

/// JSON with two-space indentation, one key or element per line, "[]" and "{}" when
/// empty, no trailing newline; object keys keep their insertion order.
std::string to_pretty_json(const boost::json::value& v);

/// Replaces path with contents through a temporary file in the same directory and a
/// rename, so readers see either the old or the new file, never a partial one. The file
/// is readable and writable by its owner only.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view contents);

/// Makes dir (mode 0700, parents as needed) when it does not exist, and checks that it
/// is a directory of this user that no one else can write to; a directory of this user
/// that others may read is closed to 0700. Empty when all is well, else why dir cannot
/// be trusted, naming it ("Refusing to use /home/u/.corvel: ...").
std::string ensure_private_dir(const std::filesystem::path& dir);

/// Text preview for log lines: the first max_chars characters, quoted and escaped.
std::string debug_quote(std::string_view text, std::size_t max_chars = std::string_view::npos);

/// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// What a UTF-8 lead byte announces: the sequence length (0 when the byte cannot
/// start a sequence) and the range the second byte must fall in (strict UTF-8: no
/// overlong forms, surrogates or code points past U+10FFFF).
struct Utf8Lead {
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};
Utf8Lead utf8_lead(unsigned char c);

/// True when bytes are strict UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace corvel_core::common
