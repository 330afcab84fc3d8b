// The built-in symbol library: the hand-written faceplates carried in the program and
// the equipment pictograms generated from one table, in the order they are seeded.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel::pages {

// One row of the equipment table: the public id's suffix, the display name, the
// category and the pictogram as SVG path data in a 64 x 64 box.
struct equipmentSymbol {
  std::string_view id;
  std::string_view name;
  std::string_view category;
  std::string_view path;
};

// The 230 rows, Valves first, Piping last.
std::span<const equipmentSymbol> EquipmentTable();

// The document of one equipment symbol ("sym_e" + id), compact with sorted keys.
std::string equipmentJSON(std::string_view id, std::string_view name, std::string_view category,
                          std::string_view path);

// The 14 hand-written documents ("Built-in", then "ISA-101") as carried in the program.
std::vector<std::string> HandWrittenSymbols();

// The whole library in seeding order: the hand-written documents, then one document per
// equipment row. Built on the first call (before anything is served); thread-safe.
const std::vector<std::string>& BuiltinLibrary();

}  // namespace kel::pages
