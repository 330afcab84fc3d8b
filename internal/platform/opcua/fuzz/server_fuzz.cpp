// The libFuzzer program of the server's entry point: each input is one connection's bytes
// to a fresh server.
#include <cstddef>
#include <cstdint>

namespace kel::platform::opcua {
int ServerFuzzOne(const uint8_t* data, size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kel::platform::opcua::ServerFuzzOne(data, size);
}
