// Record rows through the static tables' formula language, as the record tables' formula
// columns read them.
#pragma once

#include <string_view>

#include "internal/records/values.hpp"

namespace kel::reports {

// Texts, numbers and on/off go in as cells (a number kept as text goes as its text); the
// result comes back as a row value.
records::Value RecordRowFormula(std::string_view formula, const records::RowMap& row);

}  // namespace kel::reports
