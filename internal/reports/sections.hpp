// The alarm and audit sections of a report, read from the alarm history and the audit
// log, and the section steps this build has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/reports/build.hpp"
#include "internal/reports/reports.hpp"
#include "internal/store/db.hpp"

namespace kel::reports {

struct AlarmWidgetQuery;

// " AND ..." conditions of the section, numbered after the arguments already in args,
// which they are appended to; empty without conditions.
std::string alarmFilter(const AlarmSection& s, store::Args& args);
// "Most frequent alarms" when summary, then "Alarm events" when events.
kel::Result<std::vector<Table>> loadAlarms(const core::Context& ctx, store::Q& q,
                                           const AlarmSection& s, WallTime from, WallTime to,
                                           const date::time_zone* loc);
// loadAlarms for a dashboard's alarms widget.
kel::Result<std::vector<Table>> widgetAlarms(const core::Context& ctx, store::Q& q, WallTime from,
                                             const date::time_zone* loc, const AlarmWidgetQuery& w,
                                             WallTime to);
// 45 s, 2 min 5 s, 25 h 01 min.
std::string duration(double seconds);

// The "Changes (audit log)" table.
kel::Result<Table> loadAudit(const core::Context& ctx, store::Q& q, const AuditSection& s,
                             WallTime from, WallTime to, const date::time_zone* loc);
// One short text for an audit row's details (a JSON object); empty when unreadable.
std::string auditDetails(std::string_view details);

// The steps of every section: oee, logbook, alarms, audit, utilities, form and calcs.
SectionSteps builtinSections();

}  // namespace kel::reports
