#include "common/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

namespace corvel_core::common {

std::filesystem::path dirs_home() {
  if (const char* home = std::getenv("HOME")) return home;
  if (const char* profile = std::getenv("USERPROFILE")) return profile;
  return "/tmp";
}

std::filesystem::path state_dir() { return dirs_home() / ".corvel"; }

std::string format_utc_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

void pretty(const boost::json::value& v, std::string& out, int indent) {
  auto pad = [&](int n) { out.append(static_cast<std::size_t>(n) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ",\n";
      first = false;
      pad(indent + 1);
      out += boost::json::serialize(boost::json::value(kv.key()));
      out += ": ";
      pretty(kv.value(), out, indent + 1);
    }
    out += "\n";
    pad(indent);
    out += "}";
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : a) {
      if (!first) out += ",\n";
      first = false;
      pad(indent + 1);
      pretty(e, out, indent + 1);
    }
    out += "\n";
    pad(indent);
    out += "]";
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string to_pretty_json(const boost::json::value& v) {
  std::string out;
  pretty(v, out, 0);
  return out;
}

std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto tmp = path;
  tmp += fmt::format(".{:016x}.tmp", rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::string_view rest = contents;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec{errno, std::generic_category()};
      ::close(fd);
      ::unlink(tmp.c_str());
      return ec;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    std::error_code ec{errno, std::generic_category()};
    ::unlink(tmp.c_str());
    return ec;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::error_code ec{errno, std::generic_category()};
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
}

std::string ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fmt::format("Refusing to use {}: cannot create it ({})", dir.string(),
                       std::generic_category().message(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return fmt::format("Refusing to use {}: {}", dir.string(),
                       std::generic_category().message(errno));
  }
  if (!S_ISDIR(st.st_mode))
    return fmt::format("Refusing to use {}: it is not a directory", dir.string());
  // Another user could point clients at a port of their own through the files here.
  if (st.st_uid != ::geteuid()) {
    return fmt::format("Refusing to use {}: it belongs to uid {}, not to this user (uid {})",
                       dir.string(), st.st_uid, ::geteuid());
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return fmt::format("Refusing to use {}: other users can write to it (mode {:04o})",
                       dir.string(), st.st_mode & 07777);
  }
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return {};
}

namespace {

constexpr Utf8Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {};
}

// Every byte's lead information, looked up once per character of text that is not ASCII.
constexpr auto kUtf8Leads = [] {
  std::array<Utf8Lead, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = lead_of(static_cast<unsigned char>(c));
  return table;
}();

// Length of the maximal prefix of an invalid sequence at s[i], replaced by one U+FFFD.
std::size_t invalid_prefix_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const Utf8Lead lead = kUtf8Leads[b(i)];
  if (lead.len == 0) return 1;
  std::size_t k = 1;
  if (i + k < s.size() && b(i + k) >= lead.lo && b(i + k) <= lead.hi) {
    ++k;
    while (k < lead.len && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
  }
  return k;
}

// The first index at or after i that holds a byte of 0x80 or more (or the end).
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // Terminal output is mostly long ASCII runs: 32 bytes a step, then 8, then 1.
  for (; i + 32 <= s.size(); i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, s.data() + i, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) & kHighBits) break;
  }
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The first index at or after i where an invalid sequence starts (or the end). Text that
// is not ASCII is checked a character at a time without leaving this loop: terminal
// output in other scripts is mostly such characters back to back.
std::size_t valid_run_end(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  auto continuation = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      i = ascii_run_end(s, i + 1);
      continue;
    }
    // The usual two- and three-byte forms first: their length follows from a comparison
    // the processor predicts, so the next character's check need not wait for a table.
    if (c >= 0xC2 && c <= 0xDF) {
      if (n - i < 2 || !continuation(i + 1)) return i;
      i += 2;
      continue;
    }
    if (c >= 0xE1 && c <= 0xEF && c != 0xED) {
      if (n - i < 3 || !continuation(i + 1) || !continuation(i + 2)) return i;
      i += 3;
      continue;
    }
    const Utf8Lead& lead = kUtf8Leads[c];
    if (lead.len == 0 || lead.len > n - i || p[i + 1] < lead.lo || p[i + 1] > lead.hi) return i;
    if (lead.len > 2 && !continuation(i + 2)) return i;
    if (lead.len > 3 && !continuation(i + 3)) return i;
    i += lead.len;
  }
  return n;
}

}  // namespace

Utf8Lead utf8_lead(unsigned char c) { return kUtf8Leads[c]; }

bool is_valid_utf8(std::string_view bytes) { return valid_run_end(bytes, 0) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid text is copied a whole run at a time; only invalid bytes break a run.
  std::size_t run = 0;
  for (std::size_t i = valid_run_end(bytes, 0); i < bytes.size(); i = valid_run_end(bytes, i)) {
    out.append(bytes.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    i += invalid_prefix_len(bytes, i);
    run = i;
  }
  out.append(bytes.data() + run, bytes.size() - run);
  return out;
}

std::string debug_quote(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < max_chars; ++chars) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace corvel_core::common
