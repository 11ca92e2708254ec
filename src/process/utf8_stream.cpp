#include "process/utf8_stream.hpp"

#include "common/common.hpp"

namespace corvel_core::process {

std::size_t incomplete_utf8_tail(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t n = bytes.size();
  // Walk back over at most three continuation bytes to the lead byte.
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const unsigned char c = at(n - k);
    if ((c & 0xC0) == 0x80) continue;
    const common::Utf8Lead lead = common::utf8_lead(c);
    if (k >= lead.len) return 0;
    // Only a prefix the next bytes can still complete is worth holding back; the
    // second byte's range is narrower for some lead bytes.
    if (k >= 2 && (at(n - k + 1) < lead.lo || at(n - k + 1) > lead.hi)) return 0;
    return k;
  }
  return 0;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // text[cut] is the first byte left out: back off while it continues a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string Utf8Stream::feed(std::string_view bytes) {
  std::string joined;
  if (held_len_ > 0) {
    joined.reserve(held_len_ + bytes.size());
    joined.append(held_, held_len_);
    joined.append(bytes);
    bytes = joined;
  }
  held_len_ = incomplete_utf8_tail(bytes);
  bytes.copy(held_, held_len_, bytes.size() - held_len_);
  return common::utf8_lossy(bytes.substr(0, bytes.size() - held_len_));
}

std::string Utf8Stream::finish() {
  std::string text = common::utf8_lossy(std::string_view(held_, held_len_));
  held_len_ = 0;
  return text;
}

}  // namespace corvel_core::process
