// libFuzzer entry point for rackbench's request handling: the input is cut into frames
// by the TPKT lengths as the device server cuts them, and every payload is answered.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/driver/s7/rackbench/server.hpp"
#include "internal/platform/s7/pdu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver::s7::rackbench;
  namespace s7 = kel::platform::s7;
  static Server* srv = [] {
    auto* s = new Server(240);
    const uint8_t db1[40] = {};
    s->Set(s7::kAreaDB, 1, 0, db1);
    const uint8_t m[16] = {};
    s->Set(s7::kAreaFlags, 0, 0, m);
    return s;
  }();
  const std::span<const uint8_t> in(data, size);
  for (size_t at = 0; at + 4 <= in.size();) {
    const size_t len = size_t{in[at + 2]} << 8 | in[at + 3];
    if (len < 4 || at + len > in.size()) break;
    auto reply = srv->Answer(in.subspan(at + 4, len - 4));
    if (!reply) break;  // the connection would close here
    at += len;
  }
  // Memory never grows from a client's write.
  if (srv->Get(s7::kAreaDB, 1, 40, 1) || srv->Get(s7::kAreaFlags, 0, 16, 1)) __builtin_trap();
  return 0;
}
