/*
 * Turns parts of an HTTP Request into typed values, or into a Rejection with a status and one of
 * the phrases below. json_body checks the content type and runs a streaming pass with
 * DuplicateKeyHandler, which reports syntax errors with a position and collects repeated top-level
 * keys. It then parses the body into a value. JsonFields::open keeps pointers into that JsonBody,
 * so the body must outlive it; every typed getter goes through lookup. QueryFields::parse decodes
 * the query into ordered pairs, and parse_unsigned serves both path and query numbers.
 */
#include "server/extract.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/params_encoded_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>

#include "common/text.hpp"

namespace corvel_core::server::extract {

namespace json = boost::json;

namespace {

// kParsePhrase leads 400 answers for bodies that are not JSON, kShapePhrase leads 422 answers for
// JSON of the wrong shape, and kQueryPhrase leads 400 answers for bad query strings.
constexpr std::string_view kParsePhrase = "Failed to parse the request body as JSON";
constexpr std::string_view kShapePhrase =
    "Failed to deserialize the JSON body into the target type";
constexpr std::string_view kQueryPhrase = "Failed to deserialize query string";

// Only the media type before any ';' counts, trimmed and lower-cased. "Application/Problem+JSON;
// charset=utf-8" becomes "application/problem+json" and passes the +json suffix rule, while
// "text/json" fails.
bool is_json_content_type(std::string_view value) {
  const std::string v = common::ascii_lower(common::trim(value.substr(0, value.find(';'))));
  if (v == "application/json") return true;
  return v.starts_with("application/") && v.ends_with("+json");
}

// Walks the document once to find top-level keys that occur twice (the value
// parser keeps only the last one) and to locate syntax errors.
struct DuplicateKeyHandler {
  // basic_parser reads these size bounds from its handler; at the largest size_t the checker sets
  // no length limit of its own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Counts open objects and arrays. A key is tracked only at depth 1, directly inside the
  // outermost object, so keys of nested objects are never reported; neither are keys of objects
  // inside a top-level array. key gathers a key that arrives in pieces until on_key completes it.
  int depth = 0;
  std::string key;
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> duplicates;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      // The second occurrence lands in duplicates; later repeats change nothing because both are
      // sets.
      if (!seen.insert(key).second) duplicates.insert(key);
      key.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// "line L column C" of a byte offset, for parse error messages.
std::string position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// Names a value in the wording of the invalid type messages: the string ab becomes string "ab",
// and an array becomes sequence.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return fmt::format("boolean `{}`", v.get_bool());
    case json::kind::int64:
      return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64:
      return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_:
      return fmt::format("floating point `{}`", v.get_double());
    case json::kind::string:
      return fmt::format("string \"{}\"", std::string_view(v.get_string()));
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "value";
}

Rejection invalid_type(std::string_view key, const json::value& v, std::string_view expected) {
  return shape_error(fmt::format("{}: invalid type: {}, expected {}", key, describe(v), expected));
}

// Accepts uint64 values and int64 values of zero or more. Negative integers and any floating point
// value, even 3.0, give none, which callers report as an invalid type.
std::optional<std::uint64_t> json_unsigned(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

}  // namespace

Rejection shape_error(std::string_view detail) {
  return {422, fmt::format("{}: {}", kShapePhrase, detail)};
}

Extracted<JsonBody> json_body(const Request& req) {
  auto ct = req.header("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    return Rejection{415, "Expected request with `Content-Type: application/json`"};
  }
  // With more set to false the input counts as complete, so a truncated document is an error. used
  // is the offset where parsing stopped, and it becomes the line and column in the message.
  json::basic_parser<DuplicateKeyHandler> checker{json::parse_options{}};
  json::error_code ec;
  std::size_t used = checker.write_some(false, req.body.data(), req.body.size(), ec);
  if (ec) {
    return Rejection{
        400, fmt::format("{}: {} at {}", kParsePhrase, ec.message(), position(req.body, used))};
  }
  JsonBody out;
  // The value comes from a second, ordinary parse; its error text is reported without a position.
  out.value = json::parse(req.body, ec);
  if (ec) return Rejection{400, fmt::format("{}: {}", kParsePhrase, ec.message())};
  // A duplicated key is rejected only when a getter later asks for it, so a repeated unknown key
  // passes.
  out.duplicate_keys = std::move(checker.handler().duplicates);
  return out;
}

// A top-level array fails with "invalid type: sequence, expected a JSON object". The result points
// into body.
Extracted<JsonFields> JsonFields::open(const JsonBody& body) {
  if (!body.value.is_object()) {
    return shape_error(
        fmt::format("invalid type: {}, expected a JSON object", describe(body.value)));
  }
  return JsonFields(body.value.get_object(), body.duplicate_keys);
}

// The duplicate check comes first, so a repeated key fails even for optional getters. A missing
// key that is not required yields a null pointer, which callers read as absent.
Extracted<const json::value*> JsonFields::lookup(std::string_view key, bool required) const {
  if (dups_->count(key)) return shape_error(fmt::format("duplicate field `{}`", key));
  const json::value* v = object_->if_contains(key);
  if (!v && required) return shape_error(fmt::format("missing field `{}`", key));
  return v;
}

// null counts as the wrong type here: "key: invalid type: null, expected a string".
Extracted<std::string> JsonFields::required_string(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return v.error();
  if (!(*v)->is_string()) return invalid_type(key, **v, "a string");
  return std::string((*v)->get_string());
}

Extracted<std::optional<std::string>> JsonFields::optional_string(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return v.error();
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  if (!(*v)->is_string()) return invalid_type(key, **v, "a string");
  return std::optional<std::string>(std::string((*v)->get_string()));
}

// A non-integer gives invalid type, and an integer beyond the range gives invalid value:
// 4294967296 yields "invalid value: integer `4294967296`, expected u32".
Extracted<std::uint32_t> JsonFields::required_u32(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return v.error();
  auto n = json_unsigned(**v);
  if (!n) return invalid_type(key, **v, "u32");
  if (*n > UINT32_MAX) {
    return shape_error(fmt::format("{}: invalid value: integer `{}`, expected u32", key, *n));
  }
  return static_cast<std::uint32_t>(*n);
}

// to_number<double> converts integers as well, so 7 reads as 7.0; integers beyond 2^53 may lose
// precision.
Extracted<double> JsonFields::required_f64(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return v.error();
  if (!(*v)->is_number()) return invalid_type(key, **v, "f64");
  return (*v)->to_number<double>();
}

Extracted<std::optional<double>> JsonFields::optional_f64(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return v.error();
  if (!*v || (*v)->is_null()) return std::optional<double>{};
  if (!(*v)->is_number()) return invalid_type(key, **v, "f64");
  return std::optional<double>((*v)->to_number<double>());
}

// In-range int64 values pass. Any other integer, such as 3000000000 or a value stored as uint64,
// gets invalid value; floats, strings and the rest get invalid type.
Extracted<std::int32_t> JsonFields::required_i32(std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return v.error();
  const json::value& n = **v;
  if (n.is_int64() && n.get_int64() >= INT32_MIN && n.get_int64() <= INT32_MAX) {
    return static_cast<std::int32_t>(n.get_int64());
  }
  if (n.is_int64() || n.is_uint64()) {
    return shape_error(fmt::format("{}: invalid value: {}, expected i32", key, describe(n)));
  }
  return invalid_type(key, n, "i32");
}

Extracted<std::optional<std::uint16_t>> JsonFields::optional_u16(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return v.error();
  if (!*v || (*v)->is_null()) return std::optional<std::uint16_t>{};
  auto n = json_unsigned(**v);
  if (!n) return invalid_type(key, **v, "u16");
  if (*n > UINT16_MAX) {
    return shape_error(fmt::format("{}: invalid value: integer `{}`, expected u16", key, *n));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n));
}

// Shared body of the optional unsigned getters: max bounds the value, and type is the word the
// messages use.
Extracted<std::optional<std::uint64_t>> JsonFields::optional_unsigned(std::string_view key,
                                                                      std::uint64_t max,
                                                                      std::string_view type) const {
  auto v = lookup(key, false);
  if (!v) return v.error();
  if (!*v || (*v)->is_null()) return std::optional<std::uint64_t>{};
  auto n = json_unsigned(**v);
  if (!n) return invalid_type(key, **v, type);
  if (*n > max) {
    return shape_error(fmt::format("{}: invalid value: integer `{}`, expected {}", key, *n, type));
  }
  return std::optional<std::uint64_t>(*n);
}

Extracted<std::optional<std::uint32_t>> JsonFields::optional_u32(std::string_view key) const {
  auto n = optional_unsigned(key, UINT32_MAX, "u32");
  if (!n) return n.error();
  if (!*n) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**n));
}

// With UINT64_MAX as the bound the range check never fails, so json_unsigned alone decides.
Extracted<std::optional<std::uint64_t>> JsonFields::optional_u64(std::string_view key) const {
  return optional_unsigned(key, UINT64_MAX, "u64");
}

Extracted<std::optional<bool>> JsonFields::optional_bool(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return v.error();
  if (!*v || (*v)->is_null()) return std::optional<bool>{};
  if (!(*v)->is_bool()) return invalid_type(key, **v, "a boolean");
  return std::optional<bool>((*v)->get_bool());
}

// A bad element is named with its index, for example tags[2].
Extracted<std::vector<std::string>> JsonFields::string_list(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return v.error();
  std::vector<std::string> out;
  if (!*v) return out;
  const auto* arr = (*v)->if_array();
  if (!arr) return invalid_type(key, **v, "a sequence");
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const auto& e = (*arr)[i];
    if (!e.is_string()) return invalid_type(fmt::format("{}[{}]", key, i), e, "a string");
    out.emplace_back(e.get_string());
  }
  return out;
}

// Twenty digits is the length of UINT64_MAX, so longer text is rejected before the loop. The test
// before each step keeps n*10+d within max without overflow. With max 255, "256" reaches n 25 and
// d 6, and 25 > (255-6)/10 = 24 rejects it. Leading zeros are accepted.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A missing parameter reads as empty text, so it fails with an empty value in the message.
Extracted<std::uint32_t> path_u32(const Request& req, std::string_view name) {
  auto text = req.param(name);
  auto n = parse_unsigned(text, UINT32_MAX);
  if (!n) {
    return Rejection{
        400, fmt::format("Invalid URL: Cannot parse `{}` with value `{}` to a `u32`", name, text)};
  }
  return static_cast<std::uint32_t>(*n);
}

Extracted<QueryFields> QueryFields::parse(const Request& req) {
  QueryFields q;
  if (req.query.empty()) return q;
  std::string_view rest = req.query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty items, as in a=1&&b=2, are skipped, and an item without '=' has an empty value. A
    // repeated key is kept each time, in order.
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    // '+' becomes a space before percent decoding, so %2B still decodes to a literal plus.
    // make_pct_string_view rejects a malformed escape such as %G1.
    auto decode = [](std::string_view s) -> std::optional<std::string> {
      std::string plus(s);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      auto checked = boost::urls::make_pct_string_view(plus);
      if (!checked) return std::nullopt;
      std::string out;
      checked->decode({}, boost::urls::string_token::assign_to(out));
      return out;
    };
    auto dk = decode(k);
    auto dv = decode(v);
    // One bad escape in any key or value rejects the whole query, quoting the raw item.
    if (!dk || !dv) {
      return Rejection{400,
                       fmt::format("{}: invalid percent-encoding in `{}`", kQueryPhrase, item)};
    }
    q.pairs_.emplace_back(std::move(*dk), std::move(*dv));
  }
  return q;
}

// A linear search, so with a repeated key the first pair wins.
std::optional<std::string> QueryFields::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// A key with an empty value, as in n=, is present, not absent, so parse_unsigned rejects it with
// 400.
Extracted<std::optional<std::uint32_t>> QueryFields::optional_u32(std::string_view key) const {
  auto v = get(key);
  if (!v) return std::optional<std::uint32_t>{};
  auto n = parse_unsigned(*v, UINT32_MAX);
  if (!n) {
    return Rejection{400, fmt::format("{}: {}: invalid digit or out of range for u32: `{}`",
                                      kQueryPhrase, key, *v)};
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

Extracted<std::uint32_t> QueryFields::required_u32(std::string_view key) const {
  auto v = optional_u32(key);
  if (!v) return v.error();
  if (!*v) return Rejection{400, fmt::format("{}: missing field `{}`", kQueryPhrase, key)};
  return **v;
}

Extracted<std::int32_t> QueryFields::required_i32(std::string_view key) const {
  auto v = get(key);
  if (!v) return Rejection{400, fmt::format("{}: missing field `{}`", kQueryPhrase, key)};
  // "-" alone leaves no digits and is rejected; "+5" fails on the sign.
  const bool negative = !v->empty() && v->front() == '-';
  const std::string_view digits = std::string_view(*v).substr(negative ? 1 : 0);
  // The magnitude of INT32_MIN is one more than INT32_MAX.
  auto n = parse_unsigned(digits, negative ? std::uint64_t{INT32_MAX} + 1 : INT32_MAX);
  if (!n) {
    return Rejection{400, fmt::format("{}: {}: invalid digit or out of range for i32: `{}`",
                                      kQueryPhrase, key, *v)};
  }
  // Negation happens in 64 bits, so the magnitude 2147483648 of "-2147483648" becomes INT32_MIN
  // without overflow.
  const auto magnitude = static_cast<std::int64_t>(*n);
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// No validation: a key given as k= yields an empty string, not none.
Extracted<std::optional<std::string>> QueryFields::optional_string(std::string_view key) const {
  return get(key);
}

Extracted<std::string> QueryFields::required_string(std::string_view key) const {
  auto v = get(key);
  if (!v) return Rejection{400, fmt::format("{}: missing field `{}`", kQueryPhrase, key)};
  return *v;
}

}  // namespace corvel_core::server::extract
