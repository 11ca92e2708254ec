// Untrusted bytes as a JSON request body: the body reader (content type, depth,
// duplicate keys) and the typed field readers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/extract.hpp"

using namespace corvel_core::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Request req;
  req.method = "POST";
  req.headers.emplace_back("content-type", "application/json");
  req.body.assign(reinterpret_cast<const char*>(data), size);
  auto body = extract::json_body(req);
  if (!body) return 0;
  auto fields = extract::JsonFields::open(*body);
  if (!fields) return 0;
  (void)fields->required_string("command");
  (void)fields->optional_string("mode");
  (void)fields->required_u32("window_id");
  (void)fields->required_f64("x");
  (void)fields->required_i32("amount");
  (void)fields->string_list("modifiers");
  return 0;
}
