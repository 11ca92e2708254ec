/*
 * Parses an asciicast text into a header object and a list of timed events, and reads them back by
 * event code. read_cast fills a Cast line by line, and output() and resizes() then filter its
 * events.
 */
#include "support/asciicast_reader.hpp"

#include <boost/json.hpp>

namespace corvel_test {

namespace json = boost::json;

std::string Cast::output() const {
  std::string out;
  for (const auto& e : events) {
    if (e.code == "o") out += e.data;
  }
  return out;
}

std::vector<std::string> Cast::resizes() const {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.code == "r") out.push_back(e.data);
  }
  return out;
}

// Lines are split on '\n' only. A final line without a newline is still read and a trailing
// newline adds no line, but an empty line in the middle fails to parse.
std::optional<Cast> read_cast(const std::string& text, std::string& error) {
  Cast cast;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string line =
        text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++line_no;
    json::error_code ec;
    const json::value v = json::parse(line, ec);
    if (ec) {
      error = "line " + std::to_string(line_no) + ": " + ec.message();
      return std::nullopt;
    }
    if (line_no == 1) {
      if (!v.is_object()) {
        error = "header is not an object";
        return std::nullopt;
      }
      cast.header = v.get_object();
      continue;
    }
    const auto* a = v.if_array();
    if (!a || a->size() != 3 || !(*a)[0].is_number() || !(*a)[1].is_string() ||
        !(*a)[2].is_string()) {
      error = "line " + std::to_string(line_no) + " is not [time, code, data]";
      return std::nullopt;
    }
    // For example [0.5, "o", "hi"] becomes the event {0.5, "o", "hi"}.
    cast.events.push_back({(*a)[0].to_number<double>(), std::string((*a)[1].get_string()),
                           std::string((*a)[2].get_string())});
  }
  // Only an empty text leaves line_no at 0.
  if (line_no == 0) {
    error = "empty recording";
    return std::nullopt;
  }
  return cast;
}

}  // namespace corvel_test
