// libFuzzer entry point for what an agent's response turns into: the PDU's variables read
// as one item each. The first byte picks the item's data type and text length, the rest
// is the PDU.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/driver/snmp/snmp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<const char*, 10> kTypes = {"BOOL",    "INT16", "UINT16", "INT32",
                                                         "UINT32",  "INT64", "UINT64", "FLOAT32",
                                                         "FLOAT64", "STRING"};
  kel::driver::Item item;
  item.Address = ".1.3.6.1.2.1.1.3.0";
  item.DataType = kTypes[data[0] % kTypes.size()];
  item.StringLength = data[0] / kTypes.size();
  (void)kel::driver::snmp::DecodeReply(std::span(data + 1, size - 1), item);
  return 0;
}
