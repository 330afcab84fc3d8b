// libFuzzer entry point for the project file reader. The first byte picks the layer:
// even, the archive alone under small bounds (so the bounds themselves are reached);
// odd, the whole project read with project.json decoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pages/project.hpp"
#include "internal/pages/project_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    (void)kel::pages::readProjectArchive(bytes, {}, {.entry = 4096, .total = 16384, .entries = 8});
  else
    (void)kel::pages::ReadProject(bytes);
  return 0;
}
