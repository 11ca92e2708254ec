#pragma once
// The shared request readers: JSON body, typed JSON fields, path and query
// parameters. Their rejections carry the fixed leading phrases clients rely on.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "server/http.hpp"

namespace corvel_core::server::extract {

template <class T>
using Extracted = boost::system::result<T, Rejection>;

/// Largest accepted request body.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

/// A parsed JSON body and the top-level keys that appeared more than once.
struct JsonBody {
  boost::json::value value;
  std::set<std::string, std::less<>> duplicate_keys;
};

/// Checks the content type (415), parses the body (400) and notes duplicate keys.
Extracted<JsonBody> json_body(const Request& req);

/// Typed access to the top-level object of a JSON body; failures are 422 rejections
/// naming the field. Unknown keys are ignored.
class JsonFields {
 public:
  /// Fails with 422 when the body is not an object.
  static Extracted<JsonFields> open(const JsonBody& body);

  Extracted<std::string> required_string(std::string_view key) const;
  Extracted<std::optional<std::string>> optional_string(std::string_view key) const;
  Extracted<std::uint32_t> required_u32(std::string_view key) const;
  /// Any JSON number, as a 64-bit float.
  Extracted<double> required_f64(std::string_view key) const;
  /// Any JSON number, as a 64-bit float; none when missing or null.
  Extracted<std::optional<double>> optional_f64(std::string_view key) const;
  /// An integer that fits in 32 signed bits.
  Extracted<std::int32_t> required_i32(std::string_view key) const;
  Extracted<std::optional<std::uint16_t>> optional_u16(std::string_view key) const;
  Extracted<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  Extracted<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  Extracted<std::optional<bool>> optional_bool(std::string_view key) const;
  /// A missing key gives an empty list; null is rejected.
  Extracted<std::vector<std::string>> string_list(std::string_view key) const;

 private:
  JsonFields(const boost::json::object& o, const std::set<std::string, std::less<>>& dups)
      : object_(&o), dups_(&dups) {}
  Extracted<const boost::json::value*> lookup(std::string_view key, bool required) const;
  Extracted<std::optional<std::uint64_t>> optional_unsigned(std::string_view key, std::uint64_t max,
                                                            std::string_view type) const;
  const boost::json::object* object_;
  const std::set<std::string, std::less<>>* dups_;
};

/// 422 with the fixed phrase, for shape errors found by request-type readers.
Rejection shape_error(std::string_view detail);

/// A path parameter parsed as an unsigned 32-bit decimal number (400 "Invalid URL: ").
Extracted<std::uint32_t> path_u32(const Request& req, std::string_view name);

/// Decoded query pairs in order; failures are 400 "Failed to deserialize query string: ".
class QueryFields {
 public:
  static Extracted<QueryFields> parse(const Request& req);
  std::optional<std::string> get(std::string_view key) const;
  Extracted<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  Extracted<std::uint32_t> required_u32(std::string_view key) const;
  /// A required signed 32-bit decimal number ("-" allowed, no "+", no spaces).
  Extracted<std::int32_t> required_i32(std::string_view key) const;
  Extracted<std::optional<std::string>> optional_string(std::string_view key) const;
  Extracted<std::string> required_string(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

/// Parses an unsigned decimal number that fits in max (no sign, no spaces).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace corvel_core::server::extract

/// Returns the rejection's response from the enclosing handler when an extraction failed.
#define CORVEL_EXTRACT(var, expr)                                     \
  auto var##_extracted = (expr);                                      \
  if (!var##_extracted) co_return var##_extracted.error().response(); \
  auto var = std::move(*var##_extracted)
