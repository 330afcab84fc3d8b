// Shifts and production days of the plant, planned production time, and the stops of a
// machine with their reasons, cut in the zone the caller passes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/aggregate/aggregate.hpp"
#include "internal/core/json.hpp"
#include "internal/oee/calc.hpp"

namespace kel::oee {

struct Period {
  std::string Kind;  // "shift" or "day"
  WallTime Start{};
  WallTime End{};
  std::string Label;
  std::string Shift;  // empty for a day
};
void WriteJSON(core::JsonWriter& w, const Period& p);

struct Stop {
  WallTime Start{};
  WallTime End{};
  double Minutes = 0;
  bool Ongoing = false;
  std::string Reason;
  std::optional<double> Code;
  std::string Machine;    // left out when empty
  int64_t MachineID = 0;  // left out when 0
};
void WriteJSON(core::JsonWriter& w, const Stop& s);

// The text after the last " · "; the whole label when there is none.
std::string shiftName(std::string_view label);

Period ShiftAt(WallTime t, const date::time_zone* loc,
               const std::vector<aggregate::ShiftDef>& shifts);
Period DayAt(WallTime t, const date::time_zone* loc,
             const std::vector<aggregate::ShiftDef>& shifts);
std::vector<Period> RecentShifts(WallTime t, const date::time_zone* loc,
                                 const std::vector<aggregate::ShiftDef>& shifts, int n);
PlannedFunc PlannedShifts(WallTime now, const date::time_zone* loc,
                          const std::vector<aggregate::ShiftDef>& shifts,
                          const std::vector<std::string>& planned);
PlannedFunc Elapsed(WallTime now);

std::vector<Stop> Stops(const std::vector<aggregate::Point>& pts, WallTime from, WallTime to,
                        core::Duration maxGap, core::Duration minStop);
void AddReasons(std::vector<Stop>& stops, const std::vector<aggregate::Point>& reason,
                const std::map<std::string, std::string>& texts);
std::string ReasonText(const std::map<std::string, std::string>& texts, double code);

}  // namespace kel::oee
