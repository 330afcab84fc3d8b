// libFuzzer entry point for what an agent's response turns into: the PDU's variables read
// as one item each, the same PDU taken as the answer to the write path's GET (with the
// SET it leads to), and as one step of a browse walk. The first byte picks the item's data
// type and text length, the rest is the PDU.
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
  namespace snmp = kel::driver::snmp;
  kel::driver::Item item;
  item.Address = ".1.3.6.1.2.1.1.3.0";
  item.DataType = kTypes[data[0] % kTypes.size()];
  item.StringLength = data[0] / kTypes.size();
  const std::span pdu(data + 1, size - 1);
  (void)snmp::DecodeReply(pdu, item);
  // Words the write takes from the tag: a value of every kind, and text.
  static constexpr std::array<uint16_t, 32> kWords = {0x4142, 0x8000, 0xFFFF, 0x0001,
                                                      0x7FFF, 0x4300, 0x0000, 0x3132};
  (void)snmp::DecodeWriteReply(pdu, item, kWords);
  (void)snmp::DecodeWalkReply(pdu, data[0] % 2 ? "1.3.6.1.2.1" : ".1.3.6.1.2.1.1.3.0");
  return 0;
}
