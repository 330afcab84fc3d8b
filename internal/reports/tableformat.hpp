// Display formats of table cells: whether a format applies, instants read from texts,
// fixed decimals with thousands, the clamp of decimals and the core font of a cell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/reports/cells.hpp"

namespace kel::reports {

// Present, with a kind other than empty or "auto", or thousands, a prefix or a suffix.
bool hasFormat(const std::optional<dataFormat>& f);
// An instant, or a text of one of the five date forms (zone-less ones wall time in loc;
// null: UTC); none for anything else.
std::optional<core::WallTime> asTime(const Cell& v, const date::time_zone* loc);
// Exactly d decimals, halves away from zero after a 1e-9 nudge; "," every three integer
// digits with thousands.
std::string fixedText(int d, bool thousands, double x);
// The decimals clamped to 0..10, or def when absent.
int clampDec(std::optional<int> decimals, int def);
// "Courier" for mono, "Times" for serif, else "Helvetica".
std::string pdfFont(std::string_view font);

}  // namespace kel::reports
