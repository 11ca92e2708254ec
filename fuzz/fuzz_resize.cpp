// Untrusted bytes as a terminal client's text frame: the resize message reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "terminal/terminal_ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvel_core::terminal::parse_resize(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
