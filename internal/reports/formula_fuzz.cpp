// The fuzz entry point of the formula language: the input is tokenised, parsed and
// evaluated alone, and as the formula of a cell of a small sheet whose other cells
// read it, so references, ranges and cycles through it are exercised too. The sheet holds
// its cells as the product's sheets do, so a range walks those, not every address in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/reports/statictable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::reports;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)tokenize(text);
  } catch (const fErr&) {
  }
  (void)parseFormula(text);
  fSheet sheet = newSheet([&](const std::string& key) {
    if (key == "B2") return cellSource{text, {}};
    if (key == "A1") return cellSource{std::nullopt, Cell(4.0)};
    if (key == "A2") return cellSource{std::nullopt, Cell(std::string("abc"))};
    if (key == "C1") return cellSource{std::string("B2+1"), {}};
    if (key == "C2") return cellSource{std::string("SUM(A1:C3)"), {}};
    return cellSource{};
  });
  // As the static table sets it: a range reads only the cells the sheet holds.
  sheet.holds({{0, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}});
  (void)sheet.evalSafe(text);
  try {
    (void)sheet.value("C2");
    (void)sheet.value("C1");
  } catch (const fErr&) {
  }
  (void)rowFormula(text, {{"load", Cell(int32_t{4})}, {"name", Cell(std::string("x"))}});
  return 0;
}
