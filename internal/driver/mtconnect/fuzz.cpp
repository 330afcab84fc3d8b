// libFuzzer entry point for the agent's documents. The first byte picks the reader: even
// a current document, odd a probe document; the rest is the body. Its upper bits pick the
// data type the current document's values are read as, through the driver's conversion.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "internal/driver/mtconnect/mtconnect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace m = kel::driver::mtconnect;
  if (data[0] % 2 == 0) {
    auto values = m::ParseCurrent(body);
    if (!values) return 0;
    static const char* const types[] = {"BOOL",    "INT16",  "UINT16", "INT32",
                                        "UINT32",  "INT64",  "UINT64", "FLOAT32",
                                        "FLOAT64", "STRING", "BCD16",  "DATETIME"};
    const char* type = types[(data[0] >> 1) % std::size(types)];
    std::vector<kel::driver::Item> items;
    for (const char* id : {"Xpos", "exec", "", "a", " Xpos ", "<"})
      items.push_back({id, type, (data[0] >> 5) * 3});
    (void)m::ItemValues(*values, items);
  } else {
    (void)m::ParseProbe(body);
  }
  return 0;
}
