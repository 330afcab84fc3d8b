// The spreadsheet workbook of a report result: hand-written SpreadsheetML parts (summary,
// data, logbook and extra-table sheets, styles, a chart and the logo) in a zip archive
// built in memory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/reports/result.hpp"

namespace kel::reports {

// The parts of the workbook that come from the sections owning them: the form's table
// and the logbook sheet. A result carrying a form or a logbook without its hook is
// refused.
struct xlsxHooks {
  std::function<Table(const FormResult&)> formTable{};
  std::function<std::string(const Result&)> logbookSheet{};  // the whole sheet part
};
// What this build has of them: the form table; the logbook sheet comes with its section.
xlsxHooks& defaultXLSXHooks();

kel::Result<std::string> XLSX(const Result& r, const xlsxHooks& hooks);

// 0 -> "A", 25 -> "Z", 26 -> "AA" (bijective base 26).
std::string colName(int64_t col);
// XML text: the five references, tab, line feed and carriage return as character
// references, invalid UTF-8 and characters outside XML as U+FFFD.
std::string esc(std::string_view s);
std::string textCell(int64_t col, int64_t row, std::string_view text, int style);
// No cell for null, NaN and infinities; style 4 + decimals clamped to 0..6.
std::string numCell(int64_t col, int64_t row, std::optional<double> v, int decimals);
std::string sheetRow(int64_t row, const std::vector<std::string>& cells);
std::string xlsxStyles(std::string_view colour);
// The rows of the summary sheet and the row the chart starts under.
std::pair<std::vector<std::string>, int64_t> summaryTop(const Result& r);
std::string summarySheet(const Result& r);
std::string dataSheet(const Result& r);
std::string xlsxDrawing(const Result& r, std::string_view logoExt);
std::string xlsxChart(const Result& r);
std::string xlsxTableSheet(const Table& t);
// Brackets, colon, asterisk, question mark and slashes removed, cut to 31 bytes, escaped.
std::string sheetName(std::string_view title);

}  // namespace kel::reports
