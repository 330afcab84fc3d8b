// libFuzzer entry point for the import grid. The first byte picks the file's name (even
// "upload.csv", odd "upload.xlsx"; a zip signature reads as a workbook either way) and the
// row limit; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/records/grid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t maxRows = 1 + data[0] / 2;
  (void)kel::records::ReadGrid(data[0] % 2 ? "upload.xlsx" : "upload.csv", bytes, maxRows);
  return 0;
}
