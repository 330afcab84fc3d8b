// libFuzzer entry point for the agent's documents. The first byte picks the reader: even
// a current document, odd a probe document; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/driver/mtconnect/mtconnect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace m = kel::driver::mtconnect;
  if (data[0] % 2 == 0) {
    auto values = m::ParseCurrent(body);
    if (values)
      for (std::string_view id : {"Xpos", "exec", "", "a"}) (void)values->find(id);
  } else {
    (void)m::ParseProbe(body);
  }
  return 0;
}
