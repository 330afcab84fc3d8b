// libFuzzer entry point for the plain-topic reader: a broker's message read through a
// tag's JSON path, turned into the tag's words, and listed for browsing. The first line
// is the path after "#" (empty: the whole message), the rest is the message; the first
// byte also picks the tag's data type.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "internal/driver/mqtt/inner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace m = kel::driver::mqtt;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view path =
      nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  const std::string_view message = nl == std::string_view::npos ? in : in.substr(nl + 1);
  const std::string address = "plant/line1/x" + (path.empty() ? "" : "#" + std::string(path));
  if (!m::parse(address)) {
    auto v = m::payloadValue(message, path);
    if (v) {
      static const char* const types[] = {"BOOL",  "INT16",   "UINT16",  "INT32",
                                          "INT64", "FLOAT32", "FLOAT64", "STRING"};
      kel::driver::Item item{address, types[size % std::size(types)], 12};
      (void)m::toWords(item, *v);
      (void)m::plainText(*v);
    }
  }
  std::vector<kel::driver::BrowseNode> nodes;
  m::topicNodes("plant/line1", message, nodes);
  return 0;
}
