#include "common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace corvel_core::common {

namespace {

// Four decoding tables, one per place in a group of four symbols: each holds a symbol's
// six bits already shifted to where they land in the group's 24 bits. Bytes outside the
// alphabet ('=' included) hold kBadSymbol, so one OR over a group says whether any of
// its four symbols is bad. Decoding a group costs four loads, not a branch per byte:
// screenshots arrive as about a megabyte of this text.
constexpr std::uint32_t kBadSymbol = 0x80000000u;
using DecodeTable = std::array<std::uint32_t, 256>;

constexpr DecodeTable decode_table(int shift) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  DecodeTable table{};
  table.fill(kBadSymbol);
  for (std::uint32_t v = 0; v < alphabet.size(); ++v) {
    table[static_cast<unsigned char>(alphabet[v])] = v << shift;
  }
  return table;
}

constexpr std::array<DecodeTable, 4> kDecode = {decode_table(18), decode_table(12), decode_table(6),
                                                decode_table(0)};

// The 24 bits of the first n symbols at p (the others count as zero bits).
std::uint32_t group_bits(const char* p, std::size_t n) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits |= kDecode[i][static_cast<unsigned char>(p[i])];
  return bits;
}

}  // namespace

Base64Result base64_decode(std::string_view text) {
  auto fail = [](const std::string& what) {
    return Base64Result(boost::system::in_place_error, "base64 decode error: " + what);
  };
  if (text.size() % 4 != 0) {
    return fail(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  }
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return fail(fmt::format("invalid padding at offset {}", text.size() - pad));

  // The first offending byte of a group known to hold one.
  auto bad_symbol = [&](std::size_t group) {
    std::size_t at = group;
    while (kDecode[0][static_cast<unsigned char>(text[at])] != kBadSymbol && at + 1 < text.size()) {
      ++at;
    }
    const auto c = static_cast<unsigned char>(text[at]);
    const std::string shown = c > 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                                   : fmt::format("0x{:02X}", c);
    return fail(fmt::format("invalid symbol {} at offset {}", shown, at));
  };

  const std::size_t full = pad ? text.size() - 4 : text.size();
  std::vector<std::uint8_t> out(full / 4 * 3 + (pad ? 3 - pad : 0));
  const char* in = text.data();
  std::uint8_t* o = out.data();
  for (std::size_t at = 0; at < full; at += 4, in += 4, o += 3) {
    const std::uint32_t bits = group_bits(in, 4);
    if (bits & kBadSymbol) return bad_symbol(at);
    o[0] = static_cast<std::uint8_t>(bits >> 16);
    o[1] = static_cast<std::uint8_t>(bits >> 8);
    o[2] = static_cast<std::uint8_t>(bits);
  }
  if (pad) {
    // The last group: 4 - pad symbols carry 3 - pad bytes; only the canonical encoding
    // is accepted, so the bits past those bytes must be zero.
    const std::uint32_t bits = group_bits(in, 4 - pad);
    if (bits & kBadSymbol) return bad_symbol(full);
    const std::uint32_t unused = pad == 1 ? bits & 0xFFu : bits & 0xFFFFu;
    if (unused) {
      return fail(fmt::format("invalid last symbol at offset {} (unused bits not zero)",
                              text.size() - pad - 1));
    }
    o[0] = static_cast<std::uint8_t>(bits >> 16);
    if (pad == 1) o[1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return out;
}

}  // namespace corvel_core::common
