// The built-in library in seeding order. The hand-written documents are data files
// carried in the program; the equipment symbols are generated from their table.
#include "internal/pages/library.hpp"

#include <array>

#include "internal/core/embed.hpp"

namespace kel::pages {

namespace library {
const std::vector<core::EmbeddedFile>& EmbeddedFiles();
}

namespace {

// The seeding order of the hand-written documents (the file name is the id).
constexpr std::array<std::string_view, 14> kHandWritten = {
    "sym_bMotorFaceplate", "sym_bTankValves", "sym_bMachineCard", "sym_lAnalog", "sym_lDigital",
    "sym_lMotor",          "sym_lFan",        "sym_lConveyor",    "sym_lPump",   "sym_lValve",
    "sym_lControlValve",   "sym_lTank",       "sym_lLoop",        "sym_lHeater",
};

}  // namespace

std::vector<std::string> HandWrittenSymbols() {
  std::vector<std::string> out;
  out.reserve(kHandWritten.size());
  for (std::string_view id : kHandWritten) {
    const std::string file = std::string(id) + ".json";
    std::string text;
    for (const core::EmbeddedFile& f : library::EmbeddedFiles())
      if (f.path == file) text = std::string(f.data);
    // A missing file stays an empty document: the seeding reports it and goes on.
    out.push_back(std::move(text));
  }
  return out;
}

const std::vector<std::string>& BuiltinLibrary() {
  static const std::vector<std::string> lib = [] {
    std::vector<std::string> out = HandWrittenSymbols();
    for (const equipmentSymbol& e : EquipmentTable())
      out.push_back(equipmentJSON(e.id, e.name, e.category, e.path));
    return out;
  }();
  return lib;
}

}  // namespace kel::pages
