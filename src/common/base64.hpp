#pragma once
// Strict base64 decoding, for data whose sender must use the canonical form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace corvel_core::common {

/// The decoded bytes, or the text of what is wrong with the input.
using Base64Result = boost::system::result<std::vector<std::uint8_t>, std::string>;

/// Strict standard base64 (RFC 4648 alphabet with + and /): length a multiple of four,
/// '=' only as canonical padding, unused bits of the last symbol zero, no whitespace.
/// The error is "base64 decode error: " and what is wrong.
Base64Result base64_decode(std::string_view text);

}  // namespace corvel_core::common
