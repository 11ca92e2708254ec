#pragma once
// Plain-text renderings of the daemon's JSON answers: aligned tables and the
// accessibility tree as an indented outline.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace corvel_cli {

/// Rows under a header, each column padded to its widest cell, two spaces apart, one
/// line each; the last column is not padded.
std::string format_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

/// A JSON scalar as a table cell: strings bare, null as "-", numbers and booleans as
/// JSON writes them.
std::string cell(const boost::json::value& v);

/// One line per element, two spaces of indent per level:
/// `ROLE "title" = "value" [x,y WxH]`, leaving out what is null.
std::string format_ui_outline(const boost::json::value& element);

/// The JSON text with a trailing newline, as --json prints it.
std::string json_line(const boost::json::value& v);

}  // namespace corvel_cli
