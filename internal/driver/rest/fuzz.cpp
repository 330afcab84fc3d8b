// libFuzzer entry point for what a REST server answers: the JSON reader and the item
// reader over it. The first byte picks the item's data type and text length; the rest is
// the tag address, a newline and the reply's body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/driver/rest/rest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  namespace rest = kel::driver::rest;
  static constexpr std::array<const char*, 8> kTypes = {"BOOL",   "INT16",   "UINT32",  "INT64",
                                                        "UINT64", "FLOAT32", "FLOAT64", "STRING"};
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = in.find('\n');
  const std::string_view address = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);

  if (auto doc = rest::DecodeJSON(body)) (void)doc->Member("value");
  kel::driver::Item item;
  item.Address = std::string(address);
  item.DataType = kTypes[data[0] % kTypes.size()];
  item.StringLength = data[0] / kTypes.size();
  if (auto a = rest::Parse(address)) (void)rest::ReadItem(body, a->jsonPath, item);
  return 0;
}
