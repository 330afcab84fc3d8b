// Time buckets (hour, shift, day, week, month, cut in a given zone) and the folding of a
// tag's history into them with one of nine aggregate functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace date {
class time_zone;
struct local_t;
}  // namespace date

namespace kel::aggregate {

using core::WallTime;
// A local clock time (no zone attached).
using LocalTime = std::chrono::time_point<date::local_t, core::Duration>;

// The server's zone: TZ's zone when TZ is set, else the system's. Resolve it once at
// start and pass it on; an unknown zone name is an error.
Result<const date::time_zone*> LocalZone();

// One shift as stored in the "shifts" setting: a name and a start "HH:MM".
struct ShiftDef {
  std::string name;
  std::string start;
};
void WriteJSON(core::JsonWriter& w, const ShiftDef& s);

// 1 to 6 shifts with names of 1 to 20 bytes, "HH:MM" starts, names and starts all
// different; the error's text is the message for the administrator.
kel::Err ValidateShifts(const std::vector<ShiftDef>& shifts);

// "HH:MM" as minutes after midnight; none when invalid ("6:5" is 365, "06:00:00" none).
std::optional<int> minutes(std::string_view hhmm);

// "hour", "shift", "day", "week" or "month".
bool ValidBucket(std::string_view kind);

// A bucket sequence: where the bucket holding t starts (and its label), and where the
// bucket after the one starting at s begins (always after s).
class Buckets {
 public:
  virtual ~Buckets() = default;
  virtual std::pair<WallTime, std::string> Start(WallTime t) const = 0;
  virtual WallTime Next(WallTime s) const = 0;
};

struct shift {
  std::string name;
  int start = 0;  // minutes after midnight
};

// Buckets cut in local time of Loc. A plain value, never changed once made.
//
// Daylight-saving choices: an "hour" bucket is t's own local hour under the offset in
// force at t, so a repeated hour gives two one-hour buckets. Every other computed local
// time that occurs twice takes the earlier instant; one that does not exist takes the
// first instant after the gap.
class Bucketer final : public Buckets {
 public:
  std::string Kind;
  const date::time_zone* Loc = nullptr;

  std::pair<WallTime, std::string> Start(WallTime t) const override;
  WallTime Next(WallTime s) const override;
  const std::vector<shift>& Shifts() const { return shifts_; }

 private:
  friend Bucketer NewBucketer(std::string kind, const date::time_zone* loc,
                              const std::vector<ShiftDef>& shifts);
  // One shift on one local date.
  struct shiftPos {
    std::chrono::time_point<date::local_t, std::chrono::duration<int, std::ratio<86400>>> day;
    size_t idx = 0;
  };
  shiftPos shiftAt(LocalTime lt) const;
  shiftPos nextShift(shiftPos p) const;
  WallTime shiftInstant(shiftPos p) const;

  std::vector<shift> shifts_;  // ascending by start
};

// Never fails: shifts with an invalid start are dropped, and kind "shift" without any
// left gets one "Day" shift from 00:00. loc must not be null.
Bucketer NewBucketer(std::string kind, const date::time_zone* loc,
                     const std::vector<ShiftDef>& shifts);

// One fixed bucket from `from` to `to` with an empty label.
class span final : public Buckets {
 public:
  span(WallTime from, WallTime to) : from_(from), to_(to) {}
  std::pair<WallTime, std::string> Start(WallTime) const override { return {from_, {}}; }
  WallTime Next(WallTime) const override { return to_; }

 private:
  WallTime from_, to_;
};

// --- Aggregation ---------------------------------------------------------------------

// One hour of one column from the roll-up table.
struct Summary {
  int64_t N = 0;
  double Avg = 0, Min = 0, Max = 0, Last = 0;
  // The time the hour's samples cover, at most the hour; 0: unknown, the whole hour. An
  // hour a table started or stopped logging in is only partly covered.
  core::Duration Span{0};
  // The hour's first sample and its counter increase up to Last; none in summaries
  // written before they were kept, whose increase then counts against Last alone.
  std::optional<double> First{}, Rise{};
};

// One sample; a roll-up point carries S and V = its average.
struct Point {
  WallTime T;
  std::optional<double> V;
  std::optional<Summary> S;
};

// A tag's history as Load reads it: roll-up points first, then raw rows, in time order.
struct Series {
  std::string Table;
  std::string Unit;
  core::Duration MaxGap{0};  // 0: no limit
  std::vector<Point> Points;
};

// One bucket.
struct Result {
  WallTime start;
  WallTime end;
  std::string label;
  std::optional<double> value;
  int64_t n = 0;
};
// Keys start, end, label, value (null when none), n.
void WriteJSON(core::JsonWriter& w, const Result& r);

// The most buckets one call makes.
inline constexpr size_t kMaxBuckets = 2001;

// "avg", "sum", "min", "max", "last", "count", "delta", "integral" or "runtime".
bool ValidFn(std::string_view fn);
// The unit of fn's values for a tag of unit tagUnit.
std::string UnitFor(std::string_view fn, std::string_view tagUnit);

// Folds points (ascending by time) into the buckets from the one holding `from` up to
// `to`, in one pass. maxGap > 0 bounds how long a raw value counts in "integral" and
// "runtime". Never fails.
std::vector<Result> Compute(const std::vector<Point>& points, const Buckets& b, std::string_view fn,
                            core::Duration maxGap, WallTime from, WallTime to);

// Compute over one fixed span; none when from is not before to or the bucket has no
// value.
std::optional<double> Total(const std::vector<Point>& points, std::string_view fn,
                            core::Duration maxGap, WallTime from, WallTime to);

}  // namespace kel::aggregate
