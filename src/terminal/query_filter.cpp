#include "terminal/query_filter.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace corvel_core::terminal {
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

// One whole escape sequence taken apart: a CSI's parameters, intermediates and final
// byte, or the string of a DCS or OSC.
struct Parts {
  char kind = 0;  ///< '[', 'P' or ']'
  std::string_view params, inter;
  char final_byte = 0;
  std::string_view data;
};

std::optional<Parts> take_apart(std::string_view seq) {
  if (seq.size() < 3 || seq[0] != kEsc) return std::nullopt;
  Parts p;
  p.kind = seq[1];
  if (p.kind == '[') {
    p.final_byte = seq.back();
    const std::string_view body = seq.substr(2, seq.size() - 3);
    std::size_t n = 0;
    while (n < body.size() && static_cast<unsigned char>(body[n]) >= 0x30 &&
           static_cast<unsigned char>(body[n]) <= 0x3f) {
      ++n;
    }
    p.params = body.substr(0, n);
    p.inter = body.substr(n);
    return p;
  }
  if (p.kind != 'P' && p.kind != ']') return std::nullopt;
  if (seq.size() >= 4 && seq.substr(seq.size() - 2) == "\x1b\\") {
    p.data = seq.substr(2, seq.size() - 4);
  } else if (seq.back() == kBel && p.kind == ']') {
    p.data = seq.substr(2, seq.size() - 3);
  } else {
    return std::nullopt;
  }
  return p;
}

// s without the whole escape sequences drop picks. With held, a sequence still
// unfinished at the end of s goes there instead of into the result; without, it is
// judged as it stands.
template <class Drop>
std::string without(std::string_view s, Drop drop, std::string* held) {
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
    auto length = sequence_length(s.substr(esc));
    if (!length && held) {
      held->assign(s.substr(esc));
      break;
    }
    const auto seq = s.substr(esc, length.value_or(s.size() - esc));
    if (!drop(seq)) out.append(seq);
    i = esc + seq.size();
  }
  return out;
}

}  // namespace

bool is_terminal_query(std::string_view seq) {
  const auto p = take_apart(seq);
  if (!p) return false;
  if (p->kind == '[') return csi_query(p->params, p->inter, p->final_byte);
  if (p->kind == 'P') return p->data.starts_with("$q") || p->data.starts_with("+q");
  return osc_query(p->data);
}

bool is_terminal_report(std::string_view seq) {
  const auto p = take_apart(seq);
  if (!p) return false;
  if (p->kind == '[') {
    const auto f = split(p->params, ';');
    switch (p->final_byte) {
      case 'R': {  // cursor position: CSI row ; col R
        if (!p->inter.empty() || f.size() != 2 || !is_digits(f[0]) || !is_digits(f[1])) {
          return false;
        }
        // CSI 1 ; m R is also F3 with modifiers m (2..16): a key.
        const bool modified_f3 = f[0] == "1" && f[1].size() <= 2 &&
                                 std::stoi(std::string(f[1])) >= 2 &&
                                 std::stoi(std::string(f[1])) <= 16;
        return !modified_f3;
      }
      case 'c':  // device attributes: CSI ? ... c, CSI > ... c
        return p->inter.empty() && !p->params.empty() &&
               (p->params[0] == '?' || p->params[0] == '>');
      case 'y':  // mode reports: CSI ? Ps ; Pm $ y, CSI Ps ; Pm $ y
        return p->inter == "$";
      case 'n':  // status report: CSI 0 n, CSI 3 n
        return p->inter.empty() && (p->params == "0" || p->params == "3");
      case 't':  // size reports: CSI 4/6/8/9 ; a ; b t
        return p->inter.empty() && f.size() == 3 &&
               (f[0] == "4" || f[0] == "6" || f[0] == "8" || f[0] == "9") && is_digits(f[1]) &&
               is_digits(f[2]);
      default:
        return false;
    }
  }
  if (p->kind == 'P') {
    // XTVERSION (DCS > | text), DECRQSS (DCS 0/1 $ r), XTGETTCAP (DCS 0/1 + r).
    for (std::string_view lead : {">|", "1$r", "0$r", "1+r", "0+r"}) {
      if (p->data.starts_with(lead)) return true;
    }
    return false;
  }
  const auto f = split(p->data, ';');
  if (f.size() < 2) return false;
  if (f[0] == "4") return f.size() == 3 && is_digits(f[1]) && f[2].starts_with("rgb");
  return (f[0] == "10" || f[0] == "11" || f[0] == "12") && f[1].starts_with("rgb");
}

std::string strip_terminal_reports(std::string_view input) {
  return without(input, is_terminal_report, nullptr);
}

std::string QueryFilter::feed(std::string_view chunk) {
  if (held_.empty()) return without(chunk, is_terminal_query, &held_);
  std::string input = std::move(held_);
  held_.clear();
  input.append(chunk);
  return without(input, is_terminal_query, &held_);
}

std::string QueryFilter::feed_string(std::string&& chunk) {
  if (held_.empty() && chunk.find(kEsc) == std::string::npos) return std::move(chunk);
  return feed(std::string_view(chunk));
}

std::string QueryFilter::finish() {
  std::string out = std::move(held_);
  held_.clear();
  return out;
}

}  // namespace corvel_core::terminal
