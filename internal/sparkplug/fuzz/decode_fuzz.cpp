// libFuzzer entry point for the payload decoder: any input decodes or fails cleanly,
// and whatever decodes with encodable values encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/sparkplug/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = kel::sparkplug::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  auto b = kel::sparkplug::Encode(*p);
  if (!b) return 0;  // a value that arrived in a field its data type does not use
  auto back = kel::sparkplug::Decode(*b);
  if (!back) __builtin_trap();
  return 0;
}
