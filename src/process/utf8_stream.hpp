#pragma once
// Terminal output arrives in reads of arbitrary size, so a multi-byte character can be
// cut between two reads. This decoder holds back such a cut-off tail until the next
// read completes it, so every piece of text it hands out is whole characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel_core::process {

/// Decodes a byte stream piece by piece into UTF-8 text.
class Utf8Stream {
 public:
  /// The text of the held-back bytes plus bytes, less an incomplete character at the
  /// end (held back for the next call); invalid bytes become U+FFFD.
  std::string feed(std::string_view bytes);

  /// The text of whatever is still held back (U+FFFD: the stream ended mid-character).
  std::string finish();

 private:
  char held_[3] = {};
  std::size_t held_len_ = 0;
};

/// Length of the incomplete but so far valid UTF-8 sequence that ends bytes (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view bytes);

/// Where to cut valid UTF-8 text into pieces of at most limit bytes: the length of the
/// longest prefix that is no longer than limit and ends between two characters (the
/// whole text when it fits; never 0 for a limit of 4 or more).
std::size_t utf8_cut(std::string_view text, std::size_t limit);

}  // namespace corvel_core::process
