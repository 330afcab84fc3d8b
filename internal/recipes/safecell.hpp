// The spreadsheet cell guard: a cell that a spreadsheet program would take as a
// formula gets an apostrophe in front, so opening an export runs nothing.
#pragma once

#include <string>
#include <string_view>

namespace kel::recipes {

// cell with "'" in front when it is not empty and begins with '=', '+', '-', '@', a
// tab or a carriage return; otherwise unchanged. Numbers are not exempt.
std::string SafeCell(std::string_view cell);

// Whether SafeCell puts an apostrophe before a cell starting with c.
bool FormulaStart(char c);

}  // namespace kel::recipes
