// Consumption and cost of the meters over a range: every meter's history is folded into
// hours, each hour priced by the tariff band holding its start, and the hours grouped
// into display buckets and into totals per utility, machine and line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/aggregate/aggregate.hpp"
#include "internal/energy/energy.hpp"

namespace kel::energy {

// One hour of one meter; both figures absent when the hour had no data.
struct Hour {
  WallTime Start;
  std::optional<double> Consumption;
  std::optional<double> Cost;
};

// One display bucket of a series.
struct Point {
  WallTime Start;
  std::string Label;
  std::optional<double> Consumption;
  std::optional<double> Cost;
  bool Over = false;
};
void WriteJSON(core::JsonWriter& w, const Point& p);

struct MeterSummary {
  Meter M;
  std::optional<double> Consumption;
  std::optional<double> Cost;
  std::optional<double> Parts;
  std::optional<double> PerPart;
  std::optional<double> Target;
  bool Over = false;
  int OverDays = 0;
  std::optional<double> SubMeters;
  std::string Problem;
  std::vector<Point> Series;
};
void WriteJSON(core::JsonWriter& w, const MeterSummary& m);

// The counted meters of one utility. Meters of different units leave the unit empty
// and the consumption (of the total and of its points) absent: kWh and MWh do not add.
struct UtilityTotal {
  std::string Utility;
  std::string Name;
  std::string Unit;
  std::optional<double> Consumption;
  double Cost = 0;
  int Meters = 0;
  std::vector<Point> Series;
  bool mixed = false;
};
void WriteJSON(core::JsonWriter& w, const UtilityTotal& t);

// One machine's or one line's use of one utility; mixed units as for UtilityTotal.
struct Group {
  int64_t ID = 0;
  std::string Name;
  std::string Utility;
  std::string Unit;
  std::optional<double> Consumption;
  double Cost = 0;
  std::optional<double> Parts;
  bool mixed = false;
};
void WriteJSON(core::JsonWriter& w, const Group& g);

struct Summary {
  std::string Period;
  std::string Label;
  WallTime From;
  WallTime To;
  std::string Bucket;
  double Cost = 0;
  // The currency of the costs, as the settings give it; empty while none is set.
  std::string Currency;
  std::vector<UtilityTotal> Utilities;
  std::vector<MeterSummary> Meters;
  std::vector<Group> Machines;
  std::vector<Group> Lines;

  // Sub-meter sums, utility totals and machine and line groups from Meters.
  void finish();
};
void WriteJSON(core::JsonWriter& w, const Summary& s);

struct PeriodRange {
  WallTime From;
  WallTime To;
  std::string Bucket;
  std::string Label;
  bool OK = false;
};

// today (or empty), yesterday, shift, month, lastmonth; OK false for any other word.
PeriodRange ResolvePeriod(std::string_view word, WallTime now, const date::time_zone* loc,
                          const std::vector<aggregate::ShiftDef>& shifts);
// "day" above 48 hours, else "hour".
std::string BucketFor(core::Duration length);

// The longest range a summary covers.
inline constexpr core::Duration kMaxRange = std::chrono::hours(366 * 24);

Result<Summary> Build(const core::Context& ctx, store::Q& q, WallTime from, WallTime to,
                      std::string_view bucket, const date::time_zone* loc);

// Every hour of [from, to) in loc, in order.
std::vector<Hour> Hourly(const Meter& m, const Tariff& t, const std::vector<aggregate::Point>& pts,
                         core::Duration maxGap, WallTime from, WallTime to,
                         const date::time_zone* loc);
// Each hour counts wholly in the bucket holding its start.
std::vector<Point> Rebucket(const std::vector<Hour>& hours, const aggregate::Buckets& b);
// Adds one meter's series into a total's, position by position.
std::vector<Point> mergeSeries(std::vector<Point> total, const std::vector<Point>& meter);
// The problem text of a history load error, and whether it is one (a database failure
// is none).
std::pair<std::string, bool> problem(const kel::Err& err);

}  // namespace kel::energy
