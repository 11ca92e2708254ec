// The strict base64 decoder of the renderer's answers: canonical padding, zero unused
// bits, the standard alphabet only.

#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>

#include "common/base64.hpp"

namespace {

using corvel_core::common::base64_decode;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, ValidInputsDecode) {
  struct Case {
    std::string_view text;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"Zg==", bytes("f")},
      {"Zm8=", bytes("fo")},
      {"Zm9v", bytes("foo")},
      {"Zm9vYg==", bytes("foob")},
      {"Zm9vYmE=", bytes("fooba")},
      {"Zm9vYmFy", bytes("foobar")},
      // The two symbols past Z, z and 9, and a zero byte inside.
      {"+/+/", {0xFB, 0xFF, 0xBF}},
      {"AP8A", {0x00, 0xFF, 0x00}},
      {"iVBORw0KGgo=", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(Base64Test, EveryByteValueAndTailLengthRoundTrips) {
  namespace b64 = boost::beast::detail::base64;
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  // 256, 257 and 258 bytes end with a full group, two padding symbols and one.
  for (std::size_t extra = 0; extra < 3; ++extra) {
    SCOPED_TRACE(extra);
    std::vector<std::uint8_t> data = all;
    data.insert(data.end(), extra, 0xA5);
    std::string text(b64::encoded_size(data.size()), '\0');
    text.resize(b64::encode(text.data(), data.data(), data.size()));
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Base64Test, EverySymbolInEveryPlaceDecodesAsBeastDoes) {
  namespace b64 = boost::beast::detail::base64;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    const std::string text = alphabet.substr(shift) + alphabet.substr(0, shift);
    std::vector<std::uint8_t> reference(b64::decoded_size(text.size()));
    reference.resize(b64::decode(reference.data(), text.data(), text.size()).first);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, reference);
  }
}

TEST(Base64Test, NonCanonicalAndMalformedInputsAreRefused) {
  struct Case {
    std::string_view text;
    std::string_view reason;  // part of the error text after the fixed prefix
  };
  const Case cases[] = {
      // Missing or extra padding.
      {"Zg", "invalid length 2"},
      {"Zm8", "invalid length 3"},
      {"Zg=", "invalid length 3"},
      {"Zg===", "invalid length 5"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      // Unused bits of the last symbol set: "f" is Zg==, "fo" is Zm8=.
      {"Zh==", "invalid last symbol at offset 1"},
      {"Zm9=", "invalid last symbol at offset 2"},
      {"Zm9vYmF=", "invalid last symbol at offset 6"},
      // Padding before the end, and bytes outside the standard alphabet.
      {"Zg==Zm8=", "invalid symbol '=' at offset 2"},
      {"=Zm8", "invalid symbol '=' at offset 0"},
      {"Zm9vYmF ", "invalid symbol 0x20 at offset 7"},
      {"Zm9\nYmE=", "invalid symbol 0x0A at offset 3"},
      {"Zm9vZ*==", "invalid symbol '*' at offset 5"},
      {"Zm9vY.8=", "invalid symbol '.' at offset 5"},
      {"-_-_", "invalid symbol '-' at offset 0"},
      {"Zm9vYm\xC3\xA9", "invalid symbol 0xC3 at offset 6"},
      {std::string_view("Zm\0v", 4), "invalid symbol 0x00 at offset 2"},
      {"data:img;base64,iVBORw0KGgo=", "invalid symbol ':' at offset 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().rfind("base64 decode error: ", 0), 0u) << decoded.error();
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << decoded.error();
  }
}

}  // namespace
