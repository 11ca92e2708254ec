#include "server/query_filter.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace corvel_core::server {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
// An OSC or DCS string longer than this without its terminator is passed on as it is
// rather than held back any longer.
constexpr std::size_t kMaxHeld = 4096;

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool csi_query(std::string_view params, std::string_view inter, char final_byte) {
  switch (final_byte) {
    case 'n':  // DSR: status, cursor position
      return inter.empty() && (params == "5" || params == "6" || params == "?6");
    case 'c':  // primary, secondary, tertiary device attributes
      return inter.empty() && (params.empty() || params == "0" || params == ">" || params == ">0" ||
                               params == "=" || params == "=0");
    case 'p':  // DECRQM: ANSI and private mode requests
      return inter == "$" && (is_digits(params) || (params.size() > 1 && params[0] == '?' &&
                                                    is_digits(params.substr(1))));
    case 'q':  // XTVERSION
      return inter.empty() && (params == ">" || params == ">0");
    case 't': {  // window and text-area size reports
      if (!inter.empty()) return false;
      static constexpr std::array<std::string_view, 7> kReports = {"14", "14;2", "16", "18",
                                                                   "19", "20",   "21"};
      for (auto r : kReports) {
        if (params == r) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool osc_query(std::string_view data) {
  const auto f = split(data, ';');
  if (f.size() < 2) return false;
  if (f[0] == "4") {  // palette colours: 4;n;? (pairs)
    if (f.size() % 2 == 0) return false;
    for (std::size_t i = 1; i + 1 < f.size(); i += 2) {
      if (!is_digits(f[i]) || f[i + 1] != "?") return false;
    }
    return true;
  }
  if (f[0] == "10" || f[0] == "11" || f[0] == "12") {  // dynamic colours: 10;? ...
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (f[i] != "?") return false;
    }
    return true;
  }
  if (f[0] == "52") return f.size() == 3 && f[2] == "?";  // clipboard
  return false;
}

// The length of the escape sequence at the start of s (s[0] is ESC): none when s ends
// before the sequence does.
std::optional<std::size_t> sequence_length(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char kind = s[1];
  if (kind == '[') {
    for (std::size_t i = 2; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x40 && c <= 0x7e) return i + 1;
      // Anything but parameter and intermediate bytes ends a malformed sequence here.
      if (c < 0x20 || c > 0x3f) return i;
    }
    return s.size() > kMaxHeld ? std::optional<std::size_t>(s.size()) : std::nullopt;
  }
  if (kind == ']' || kind == 'P') {
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (kind == ']' && s[i] == kBel) return i + 1;
      if (s[i] == kEsc) {
        if (i + 1 >= s.size()) return std::nullopt;
        // ST ends the string; any other escape cuts it short.
        return s[i + 1] == '\\' ? i + 2 : i;
      }
    }
    return s.size() > kMaxHeld ? std::optional<std::size_t>(s.size()) : std::nullopt;
  }
  // Other escapes (ESC 7, ESC ( B, ...) pass through; only their first bytes matter.
  return 2;
}

}  // namespace

bool is_terminal_query(std::string_view seq) {
  if (seq.size() < 3 || seq[0] != kEsc) return false;
  if (seq[1] == '[') {
    const char final_byte = seq.back();
    std::string_view body = seq.substr(2, seq.size() - 3);
    std::size_t p = 0;
    while (p < body.size() && static_cast<unsigned char>(body[p]) >= 0x30 &&
           static_cast<unsigned char>(body[p]) <= 0x3f) {
      ++p;
    }
    return csi_query(body.substr(0, p), body.substr(p), final_byte);
  }
  std::string_view data;
  if (seq.size() >= 4 && seq.substr(seq.size() - 2) == "\x1b\\") {
    data = seq.substr(2, seq.size() - 4);
  } else if (seq.back() == kBel && seq[1] == ']') {
    data = seq.substr(2, seq.size() - 3);
  } else {
    return false;
  }
  if (seq[1] == 'P') return data.starts_with("$q") || data.starts_with("+q");
  if (seq[1] == ']') return osc_query(data);
  return false;
}

bool is_terminal_report(std::string_view seq) {
  if (seq.size() < 3 || seq[0] != kEsc) return false;
  if (seq[1] == '[') {
    const char final_byte = seq.back();
    std::string_view body = seq.substr(2, seq.size() - 3);
    std::size_t p = 0;
    while (p < body.size() && static_cast<unsigned char>(body[p]) >= 0x30 &&
           static_cast<unsigned char>(body[p]) <= 0x3f) {
      ++p;
    }
    const std::string_view params = body.substr(0, p), inter = body.substr(p);
    const auto f = split(params, ';');
    switch (final_byte) {
      case 'R': {  // cursor position: CSI row ; col R
        if (!inter.empty() || f.size() != 2 || !is_digits(f[0]) || !is_digits(f[1])) return false;
        // CSI 1 ; m R is also F3 with modifiers m (2..16): a key.
        const bool modified_f3 = f[0] == "1" && f[1].size() <= 2 &&
                                 std::stoi(std::string(f[1])) >= 2 &&
                                 std::stoi(std::string(f[1])) <= 16;
        return !modified_f3;
      }
      case 'c':  // device attributes: CSI ? ... c, CSI > ... c
        return inter.empty() && !params.empty() && (params[0] == '?' || params[0] == '>');
      case 'y':  // mode reports: CSI ? Ps ; Pm $ y, CSI Ps ; Pm $ y
        return inter == "$";
      case 'n':  // status report: CSI 0 n, CSI 3 n
        return inter.empty() && (params == "0" || params == "3");
      case 't':  // size reports: CSI 4/6/8/9 ; a ; b t
        return inter.empty() && f.size() == 3 &&
               (f[0] == "4" || f[0] == "6" || f[0] == "8" || f[0] == "9") && is_digits(f[1]) &&
               is_digits(f[2]);
      default:
        return false;
    }
  }
  std::string_view data;
  if (seq.size() >= 4 && seq.substr(seq.size() - 2) == "\x1b\\") {
    data = seq.substr(2, seq.size() - 4);
  } else if (seq.back() == kBel && seq[1] == ']') {
    data = seq.substr(2, seq.size() - 3);
  } else {
    return false;
  }
  if (seq[1] == 'P') {
    // XTVERSION (DCS > | text), DECRQSS (DCS 0/1 $ r), XTGETTCAP (DCS 0/1 + r).
    return data.starts_with(">|") || data.starts_with("1$r") || data.starts_with("0$r") ||
           data.starts_with("1+r") || data.starts_with("0+r");
  }
  if (seq[1] == ']') {
    const auto f = split(data, ';');
    if (f.size() < 2) return false;
    if (f[0] == "4") return f.size() == 3 && is_digits(f[1]) && f[2].starts_with("rgb");
    if (f[0] == "10" || f[0] == "11" || f[0] == "12") return f[1].starts_with("rgb");
  }
  return false;
}

std::string strip_terminal_reports(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  while (i < input.size()) {
    const auto esc = input.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(input.substr(i));
      break;
    }
    out.append(input.substr(i, esc - i));
    const auto length = sequence_length(input.substr(esc)).value_or(input.size() - esc);
    const auto seq = input.substr(esc, length);
    if (!is_terminal_report(seq)) out.append(seq);
    i = esc + length;
  }
  return out;
}

std::string QueryFilter::feed(std::string_view chunk) {
  std::string input;
  std::string_view s = chunk;
  if (!held_.empty()) {
    input = std::move(held_);
    held_.clear();
    input.append(chunk);
    s = input;
  }
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto esc = s.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    const auto length = sequence_length(s.substr(esc));
    if (!length) {
      held_.assign(s.substr(esc));
      break;
    }
    const auto seq = s.substr(esc, *length);
    if (!is_terminal_query(seq)) out.append(seq);
    i = esc + *length;
  }
  return out;
}

std::string QueryFilter::finish() {
  std::string out = std::move(held_);
  held_.clear();
  return out;
}

}  // namespace corvel_core::server
