/*
 * Places an instant in its shift or production day, measures planned hours in a window, and turns
 * a machine's on/off readings into stops with reasons. Shift limits come from the aggregate
 * Bucketer, whose label also supplies the shift's name. Elapsed and PlannedShifts return functions
 * that keep now, so a window reaching into the future is cut there. Stops has to run before
 * AddReasons, which fills in the code and text of the stops it is given.
 */
#include "internal/oee/periods.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/core/timefmt.hpp"

namespace kel::oee {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSep = " · ";

double hoursOf(core::Duration d) {
  return std::chrono::duration<double, std::ratio<3600>>(d).count();
}

// Exact match, case included.
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A local date at 00:00 as an instant (the earlier one when repeated, after the gap when
// skipped), plus m minutes of elapsed time.
WallTime dayStart(date::local_days d, const date::time_zone* loc, int m) {
  const date::local_seconds lt(d);
  WallTime base;
  // Some zones change their clocks at midnight, so 00:00 may not exist or may come twice on a
  // date.
  const date::local_info li = loc->get_info(lt);
  if (li.result == date::local_info::nonexistent)
    base = li.second.begin;
  else
    base = loc->to_sys(lt, date::choose::earliest);
  return base + std::chrono::minutes(m);
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const Period& p) {
  w.BeginObject();
  w.Field("kind", p.Kind);
  w.Field("start", core::FormatTime(p.Start));
  w.Field("end", core::FormatTime(p.End));
  w.Field("label", p.Label);
  if (!p.Shift.empty()) w.Field("shift", p.Shift);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Stop& s) {
  w.BeginObject();
  w.Field("start", core::FormatTime(s.Start));
  w.Field("end", core::FormatTime(s.End));
  w.Field("minutes", s.Minutes);
  w.Field("ongoing", s.Ongoing);
  w.Field("reason", s.Reason);
  // The key is written even without a code, as null.
  w.Key("code");
  if (s.Code)
    w.Double(*s.Code);
  else
    w.Null();
  if (!s.Machine.empty()) w.Field("machine", s.Machine);
  if (s.MachineID != 0) w.Field("machineId", s.MachineID);
  w.EndObject();
}

std::string shiftName(std::string_view label) {
  const size_t i = label.rfind(kSep);
  return std::string(i == std::string_view::npos ? label : label.substr(i + kSep.size()));
}

Period ShiftAt(WallTime t, const date::time_zone* loc,
               const std::vector<aggregate::ShiftDef>& shifts) {
  const aggregate::Bucketer b = aggregate::NewBucketer("shift", loc, shifts);
  // The end is the start of the next shift, so no time is left between the two. From the label "04
  // Mar · Night" come "Shift 04 Mar · Night" and the name "Night".
  auto [start, label] = b.Start(t);
  return Period{"shift", start, b.Next(start), "Shift " + label, shiftName(label)};
}

Period DayAt(WallTime t, const date::time_zone* loc,
             const std::vector<aggregate::ShiftDef>& shifts) {
  std::vector<std::string> starts;
  for (const aggregate::ShiftDef& s : shifts) starts.push_back(s.start);
  // Text order equals clock order as long as the times are zero-padded, as in "06:00" before
  // "14:00".
  std::sort(starts.begin(), starts.end());
  // Stays at midnight without shifts, or when the earliest start cannot be parsed.
  int m = 0;
  if (!starts.empty())
    if (auto v = aggregate::minutes(starts[0])) m = *v;
  const auto lt = loc->to_local(std::chrono::time_point_cast<std::chrono::seconds>(t));
  date::local_days d = date::floor<date::days>(lt);
  WallTime start = dayStart(d, loc, m);
  // Before the first shift the previous date's production day still runs: with m = 360, 03:00 on 5
  // March belongs to 4 March.
  if (t < start) {
    d -= date::days(1);
    start = dayStart(d, loc, m);
  }
  Period p;
  p.Kind = "day";
  p.Start = start;
  // Taken from the next date instead of adding 24 hours, since a clock change makes a day of 23 or
  // 25 hours.
  p.End = dayStart(d + date::days(1), loc, m);
  p.Label = "Day " + date::format("%a %d %b", d);
  return p;
}

std::vector<Period> RecentShifts(WallTime t, const date::time_zone* loc,
                                 const std::vector<aggregate::ShiftDef>& shifts, int n) {
  std::vector<Period> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(ShiftAt(t, loc, shifts));
    // A minute before the start lies in the preceding shift, which the next round then looks up.
    t = out.back().Start - 1min;
  }
  return out;
}

PlannedFunc Elapsed(WallTime now) {
  return [now](WallTime from, WallTime to) {
    // Time after now does not count yet; a window wholly in the future gives 0.
    const WallTime end = std::min(to, now);
    return end > from ? hoursOf(end - from) : 0.0;
  };
}

PlannedFunc PlannedShifts(WallTime now, const date::time_zone* loc,
                          const std::vector<aggregate::ShiftDef>& shifts,
                          const std::vector<std::string>& planned) {
  // No shift chosen means that all time is planned.
  if (planned.empty()) return Elapsed(now);
  return
      [now, b = aggregate::NewBucketer("shift", loc, shifts), planned](WallTime from, WallTime to) {
        const WallTime end = std::min(to, now);
        // This start may lie before the window, so each shift is clipped below. For a window from
        // midnight with now at 10:00, the walk begins at 22:00 the day before, and a planned 06:00
        // to 14:00 shift adds 4 hours.
        auto [s, label] = b.Start(from);
        double sum = 0;
        while (s < end) {
          const WallTime next = b.Next(s);
          if (contains(planned, shiftName(label))) {
            const WallTime a = std::max(s, from), e = std::min(next, end);
            if (e > a) sum += hoursOf(e - a);
          }
          label = b.Start(next).second;
          s = next;
        }
        return sum;
      };
}

std::vector<Stop> Stops(const std::vector<aggregate::Point>& pts, WallTime from, WallTime to,
                        core::Duration maxGap, core::Duration minStop) {
  // At most one stop is open at a time, and prev is the time of the last reading. The points must
  // be in time order, since the loop ends at the first one at or after to.
  std::vector<Stop> out;
  std::optional<Stop> open;
  std::optional<WallTime> prev;
  auto close = [&](WallTime e, bool ongoing) {
    Stop s = *open;
    open.reset();
    s.End = e;
    s.Ongoing = ongoing;
    s.Minutes = std::chrono::duration<double, std::ratio<60>>(e - s.Start).count();
    // Shorter stops are dropped here. The second test keeps out stops of zero length when minStop
    // is 0.
    if (e - s.Start >= minStop && e > s.Start) out.push_back(std::move(s));
  };
  const bool gapped = maxGap > core::Duration(0);
  for (const aggregate::Point& p : pts) {
    // A reading from before the window sets the state at its beginning.
    const WallTime t = std::max(p.T, from);
    if (!(t < to)) break;
    // Comes before the reading is judged, so that an off reading after the gap opens a new stop of
    // its own.
    if (open && gapped && prev && t - *prev > maxGap) close(*prev + maxGap, false);
    // A reading without a value proves that logging went on but leaves the state as it was.
    if (!p.V) {
      prev = t;
      continue;
    }
    bool runs;
    if (p.S)
      runs = p.S->Max != 0 && p.S->Avg != 0;
    else
      runs = *p.V != 0;  // NaN counts as not 0
    if (!runs && !open) {
      open = Stop{};
      open->Start = t;
    } else if (runs && open) {
      close(t, false);
    }
    prev = t;
  }
  if (open) {
    // Silence up to the end of the window closes the stop at the gap limit, and it is then not
    // ongoing.
    if (gapped && prev && to - *prev > maxGap)
      close(*prev + maxGap, false);
    else
      close(to, true);
  }
  return out;
}

void AddReasons(std::vector<Stop>& stops, const std::vector<aggregate::Point>& reason,
                const std::map<std::string, std::string>& texts) {
  for (Stop& s : stops) {
    // The last code other than 0 during the stop wins, its end included; failing that, the last
    // value before the start. The readings must be in time order.
    std::optional<double> cand;
    for (const aggregate::Point& p : reason) {
      if (!p.V || p.T > s.End) continue;
      if (p.T < s.Start)
        cand = p.V;
      else if (*p.V != 0)
        cand = p.V;
    }
    if (cand && *cand != 0) {
      s.Code = cand;
      s.Reason = ReasonText(texts, *cand);
    }
  }
}

std::string ReasonText(const std::map<std::string, std::string>& texts, double code) {
  char buf[64];
  // Gives "7" for 7.0, which is how the keys of texts must be written. A number too long for the
  // buffer, such as 1e100, takes the std::to_string form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code, std::chars_format::fixed);
  std::string key = ec == std::errc() ? std::string(buf, end) : std::to_string(code);
  // Shortest form that reads back: to_chars fixed without precision gives it.
  auto it = texts.find(key);
  if (it != texts.end() && !it->second.empty()) return it->second;
  return "Code " + key;
}

}  // namespace kel::oee
