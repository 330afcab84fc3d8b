// libFuzzer entry point for the tag import over every kind of file it reads. The first
// byte picks the uploaded file's name (CSV, text, L5X or workbook); the rest is the file.
// What a file yields is also written as the JSON answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/json.hpp"
#include "internal/tagimport/tagimport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<const char*, 4> kNames = {"tags.csv", "comments.txt", "project.l5x",
                                                        "tags.xlsx"};
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = kel::tagimport::Parse(kNames[data[0] % kNames.size()], bytes);
  if (r) {
    std::string out;
    kel::core::JsonWriter w(out);
    kel::tagimport::WriteJSON(w, *r);
  }
  return 0;
}
