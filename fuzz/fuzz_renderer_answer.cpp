// Untrusted bytes as a renderer's text frame (answers matched to no request are
// dropped), and as the base64 text of a screenshot.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>

#include "common/base64.hpp"
#include "daemon/renderer_channel.hpp"
#include "daemon/state.hpp"
#include "log/log.hpp"

using namespace corvel_core;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto state = std::make_shared<daemon::StateCell>(15801);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  daemon::handle_renderer_text(state, text);
  auto decoded = common::base64_decode(text);
  if (decoded) {
    // Decoding is exact: what came out re-encodes to the same length, and Beast's
    // (lenient, slower) decoder reads the same bytes from it.
    if (decoded->size() !=
        size / 4 * 3 - (size && text[size - 1] == '=') - (size > 1 && text[size - 2] == '=')) {
      __builtin_trap();
    }
    namespace b64 = boost::beast::detail::base64;
    std::vector<std::uint8_t> reference(b64::decoded_size(size));
    reference.resize(b64::decode(reference.data(), text.data(), size).first);
    if (reference != *decoded) __builtin_trap();
  }
  return 0;
}
