// The logbook and OEE sections of a report: the shift-logbook entries of the range and
// the four OEE columns; the logbook's block in the CSV, the PDF and the workbook.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/reports/build.hpp"
#include "internal/reports/reports.hpp"
#include "internal/store/db.hpp"

namespace kel::reports {

// The entries of [from, to), earliest first, at most 2000; types replaced by their labels.
// cut, when given, tells whether the period holds more.
kel::Result<std::vector<LogbookEntry>> loadLogbook(const core::Context& ctx, store::Q& q,
                                                   const std::vector<std::string>& categories,
                                                   const std::string& source, WallTime from,
                                                   WallTime to, bool* cut = nullptr);
// The note of a cut logbook section.
inline constexpr const char* kLogbookCut = "Only the first 2000 entries of the period are shown.";
// Entry type -> label: the built-in six, then the types of the setting logbook_config.
std::map<std::string, std::string> logbookLabels(const core::Context& ctx, store::Q& q);
// Time (date and 24-hour time in loc), type, user, equipment, note.
std::vector<std::string> cells(const LogbookEntry& e, const date::time_zone* loc);
// The logbook block of the CSV file.
void csvLogbook(const reports::Result& r, safeCSV& w);
// The logbook worksheet: the worksheet element alone.
std::string xlsxLogbookSheet(const reports::Result& r);

// Appends the four OEE columns: headings, decimals, series by row bucket and totals;
// inputs without history are named in Missing.
kel::Err addOEE(const core::Context& ctx, store::Q& q, const OEEConfig& c, reports::Result& r,
                std::vector<std::vector<aggregate::Result>>& series,
                const aggregate::Bucketer& rows, WallTime from, WallTime to, WallTime now);

}  // namespace kel::reports
