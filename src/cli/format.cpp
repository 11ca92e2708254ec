/*
 * Turns the daemon's JSON answers into terminal text. format_table aligns rows of strings under a
 * header, and cell turns one JSON scalar into such a string. format_ui_outline walks an
 * accessibility element and its children depth first, one indented line each. The recursive
 * outline helper appends to one string that format_ui_outline starts empty and returns.
 */
#include "cli/format.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "common/common.hpp"

namespace corvel_cli {

namespace json = boost::json;

std::string format_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  // The header fixes the number of columns: cells past its length are neither measured nor
  // printed.
  std::vector<std::size_t> width(header.size());
  auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], row[i].size());
    }
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  std::string out;
  auto emit = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) {
      if (i + 1 == width.size()) {
        line += row[i];
      } else {
        line += row[i];
        // Pads to the column width plus two spaces. With widths {2,6}, the row {"7","editor"}
        // gives "7", then three spaces, then "editor".
        line.append(width[i] - row[i].size() + 2, ' ');
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  };
  emit(header);
  for (const auto& row : rows) emit(row);
  return out;
}

std::string cell(const json::value& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return std::string(v.as_string());
  // Shortest form without an exponent: 200.5, 3 for 3.0.
  if (v.is_double()) return fmt::format("{}", v.as_double());
  // Integers and booleans, and any array or object passed in, come out as compact JSON text.
  return json::serialize(v);
}

namespace {

// Escapes what would break the one-line-per-element layout.
std::string quoted(const json::string& s) {
  return corvel_core::common::debug_quote(std::string_view(s.data(), s.size()),
                                          std::numeric_limits<std::size_t>::max());
}

void outline(const json::value& v, int depth, std::string& out) {
  const json::object* e = v.if_object();
  // A value that is not an object prints no line, and its children are not visited.
  if (!e) return;
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  const json::value* role = e->if_contains("role");
  line += role && role->is_string() ? std::string(role->as_string()) : "?";
  if (const auto* title = e->if_contains("title"); title && title->is_string()) {
    line += ' ' + quoted(title->as_string());
  }
  if (const auto* value = e->if_contains("value"); value && value->is_string()) {
    line += " = " + quoted(value->as_string());
  }
  if (const auto* b = e->if_contains("bounds"); b && b->is_object()) {
    const auto& r = b->as_object();
    // A missing x, y, width or height key shows as "?" in its place; the other numbers still
    // print.
    auto n = [&](const char* k) { return r.contains(k) ? cell(r.at(k)) : std::string("?"); };
    line += fmt::format(" [{},{} {}x{}]", n("x"), n("y"), n("width"), n("height"));
  }
  if (const auto* id = e->if_contains("id"); id && id->is_string()) {
    line += " #" + std::string(id->as_string());
  }
  out += line;
  out += '\n';
  // Children follow their parent's line in array order, each one level deeper.
  if (const auto* children = e->if_contains("children"); children && children->is_array()) {
    for (const auto& child : children->as_array()) outline(child, depth + 1, out);
  }
}

}  // namespace

std::string format_ui_outline(const json::value& element) {
  std::string out;
  outline(element, 0, out);
  return out;
}

std::string json_line(const json::value& v) { return json::serialize(v) + '\n'; }

}  // namespace corvel_cli
