// Import files as a grid of texts: CSV saved from a spreadsheet program, or the first
// worksheet of an Excel workbook. No cell is interpreted here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::records {

using Grid = std::vector<std::vector<std::string>>;

// At most maxRows lines. The error is a plain message for the person.
Result<Grid> ReadGrid(std::string_view fileName, std::string_view bytes, size_t maxRows);

// A cell reference's column from its leading upper-case letters (A is 0, AA 26); −1
// when it starts with anything else.
int colIndex(std::string_view ref);

}  // namespace kel::records
