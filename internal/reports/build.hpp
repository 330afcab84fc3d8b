// Report periods (cut in local time, with the production-day offset of shift rows) and
// the building of a Result from logged history and the sections, and its CSV file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/reports/reports.hpp"
#include "internal/reports/result.hpp"
#include "internal/reports/taglabel.hpp"
#include "internal/store/db.hpp"

namespace kel::catalog {
class Catalog;
}

namespace kel::reports {

using aggregate::ShiftDef;
using core::WallTime;

// The offset of the production day: the earliest shift start for shift rows in a
// longer period, else 0.
core::Duration productionDay(const std::vector<ShiftDef>& shifts, const Report& r);
// The period of the report's kind holding t: start, end, label.
std::tuple<WallTime, WallTime, std::string> periodOf(WallTime t, const date::time_zone* loc,
                                                     const std::vector<ShiftDef>& shifts,
                                                     const Report& r);
// The period just before the one holding t.
std::pair<WallTime, WallTime> Previous(WallTime t, const date::time_zone* loc,
                                       const std::vector<ShiftDef>& shifts, const Report& r);

// The name a tag column without a label goes by: the tag's default label (taglabel.hpp),
// then the figure ("avg", "max", "increase", ...), so that a tag's average and maximum
// read apart. Descriptions are left to the column's own label: they are often sentences.
std::string defaultHeading(std::string_view label, std::string_view fn);

// "2026-12-14 06:00" of t in loc.
std::string minuteForm(WallTime t, const date::time_zone* loc);

// What a section step is given; series holds one bucket list per data column so far.
struct SectionEnv {
  const core::Context& ctx;
  store::Q& q;
  const catalog::Catalog* cat;
  const date::time_zone* loc;
  const std::vector<ShiftDef>& shifts;
  const aggregate::Bucketer& rows;
  WallTime from, to, now;
  WallTime made;  // the instant the report counts as made
  std::vector<std::vector<aggregate::Result>>& series;
};
using SectionStep = std::function<kel::Err(const SectionEnv&, const Report&, Result&)>;

// The steps of the optional sections (sections.hpp has those built here). A definition
// asking for a section that has no step fails its build with
// "<name>: this section is not available in this build".
struct SectionSteps {
  SectionStep oee, logbook, alarms, audit, utilities, form, calcs;
};
SectionSteps& Sections();
// "this section is not available in this build"; a build's error wraps it with the name.
const kel::Err& SectionUnavailable();

// made is the instant a form's "made" field shows; zero: now.
kel::Result<reports::Result> Build(const core::Context& ctx, store::Q& q,
                                   const catalog::Catalog* cat, WallTime t,
                                   const date::time_zone* loc, const Report& r,
                                   const std::vector<ShiftDef>& shifts, WallTime made = {});
kel::Result<reports::Result> BuildRange(const core::Context& ctx, store::Q& q,
                                        const catalog::Catalog* cat, WallTime from,
                                        const date::time_zone* loc, const Report& r, WallTime to,
                                        const std::vector<ShiftDef>& shifts, WallTime made = {});
// The common body; out keeps what was built when it fails.
kel::Err build(const core::Context& ctx, store::Q& q, const catalog::Catalog* cat,
               const date::time_zone* loc, const Report& r, const std::vector<ShiftDef>& shifts,
               WallTime from, WallTime to, const std::string& label, reports::Result& out,
               WallTime made = {});

// The preview JSON of a result (logos and signatures left out).
void WriteJSON(core::JsonWriter& w, const reports::Result& r);
void WriteJSON(core::JsonWriter& w, const Table& t);

// A cell that could start a spreadsheet formula gets an apostrophe in front; numbers
// (a leading minus included) stay as they are.
std::string SafeCSVCell(std::string_view cell);

// Writes records with the report files' quoting, every cell through SafeCSVCell.
class safeCSV {
 public:
  explicit safeCSV(std::string& out) : out_(out) {}
  void Write(const std::vector<std::string>& record);

 private:
  std::string& out_;
};

// The extra CSV blocks of the form and the logbook, written after the "Total" line; the
// form's is csvForm.
struct CSVBlocks {
  std::function<void(const reports::Result&, safeCSV&)> form, logbook;
};
CSVBlocks& CSVHooks();

// The CSV file of a result.
std::string CSV(const reports::Result& r);

}  // namespace kel::reports
