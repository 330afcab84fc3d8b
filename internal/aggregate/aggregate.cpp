/*
 * Cuts time into buckets along a zone's local clock and folds a tag's raw samples and hourly
 * summaries into them. A bucket sequence answers where the bucket holding an instant starts and
 * where the next one begins; Compute walks it to lay out all buckets, then passes once over the
 * points and finally picks the requested function's value. Total does the same over a single fixed
 * span. Points must come in ascending time, because neither the bucket position nor the previous
 * counter value ever moves back.
 */
#include "internal/aggregate/aggregate.hpp"

#include <date/date.h>
#include <date/iso_week.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>

#include "internal/core/timefmt.hpp"

namespace kel::aggregate {

using namespace std::chrono;

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by the weekday's C encoding, in which Sunday is 0.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

LocalTime toLocal(const date::time_zone* z, WallTime t) {
  return z->to_local(date::sys_time<core::Duration>(t.time_since_epoch()));
}

// A local clock time as an instant: the earlier one when it occurs twice, the first
// instant after the gap when it does not exist.
WallTime fromLocal(const date::time_zone* z, LocalTime lt) {
  // For a repeated time, info.first is the offset before the change, which gives the earlier
  // instant: 02:30 when clocks go from +02:00 back to +01:00 becomes 00:30 UTC, not 01:30. For a
  // skipped time, info.first.end is the moment of the change itself.
  const auto info = z->get_info(date::floor<seconds>(lt));
  if (info.result == date::local_info::nonexistent)
    return WallTime(duration_cast<core::Duration>(info.first.end.time_since_epoch()));
  return WallTime((lt - info.first.offset).time_since_epoch());
}

date::year_month_day localDate(LocalTime lt) {
  return date::year_month_day(date::floor<date::days>(lt));
}

// The clock reading, not the time elapsed since midnight: 06:00 is 360 even on a day that lost an
// hour.
int minuteOfDay(LocalTime lt) {
  const auto tod = lt - date::floor<date::days>(lt);
  return static_cast<int>(duration_cast<std::chrono::minutes>(tod).count());
}

LocalTime atMinute(date::local_days d, int minute) {
  return LocalTime(d) + std::chrono::minutes(minute);
}

std::string dayMonth(const date::year_month_day& d) {
  return fmt::format("{:02d} {}", static_cast<unsigned>(d.day()),
                     kMonths[static_cast<unsigned>(d.month()) - 1]);
}

bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits always fit in int64_t, so the conversion below cannot overflow. On failure out
  // keeps its old value.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  out = neg ? -v : v;
  return true;
}

// t in RFC 3339 form with z's offset at t.
std::string rfc3339Local(const date::time_zone* z, WallTime t) {
  const auto st = date::sys_time<core::Duration>(t.time_since_epoch());
  const auto info = z->get_info(date::floor<seconds>(st));
  const auto local = st + info.offset;
  const auto secs = date::floor<seconds>(local);
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  const auto frac = duration_cast<nanoseconds>(local - secs).count();
  // Trailing zeros go, so 250 ms prints as ".25". Since frac is not zero, a nonzero digit stops
  // the trimming before the string is empty.
  if (frac) {
    std::string f = fmt::format(".{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const auto off = duration_cast<std::chrono::minutes>(info.offset).count();
  if (off == 0) return out + "Z";
  // The sign is taken off before the split, so -210 minutes gives "-03:30" and not a negative
  // remainder.
  const auto a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 60, a % 60);
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

kel::Result<const date::time_zone*> LocalZone() {
  try {
    const char* tz = std::getenv("TZ");
    // An empty TZ counts as unset. An unknown name makes locate_zone throw, which the handler
    // below turns into an error.
    if (tz && *tz) {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      return date::locate_zone(name);
    }
    return date::current_zone();
  } catch (const std::exception& e) {
    return kel::Err::Newf("local time zone: {}", e.what());
  }
}

void WriteJSON(core::JsonWriter& w, const ShiftDef& s) {
  w.BeginObject().Field("name", s.name).Field("start", s.start).EndObject();
}

std::optional<int> minutes(std::string_view hhmm) {
  const auto colon = hhmm.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int64_t h = 0, m = 0;
  // Only the first colon splits, so a second one ends up in the minutes part and fails the digit
  // check.
  if (!parseInt(hhmm.substr(0, colon), h) || !parseInt(hhmm.substr(colon + 1), m))
    return std::nullopt;
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  return static_cast<int>(h * 60 + m);
}

kel::Err ValidateShifts(const std::vector<ShiftDef>& shifts) {
  if (shifts.empty() || shifts.size() > 6) return kel::Err::New("define 1 to 6 shifts");
  std::vector<int> starts;
  for (size_t i = 0; i < shifts.size(); ++i) {
    const auto& s = shifts[i];
    if (trimSpace(s.name).empty() || s.name.size() > 20)
      return kel::Err::Newf("shift {} needs a name of 1 to 20 characters", i + 1);
    auto m = minutes(s.start);
    if (!m) return kel::Err::Newf("shift {}: start must be HH:MM", s.name);
    // Starts are compared as minutes, not text, so "6:00" and "06:00" clash. starts[j] exists for
    // every j below i because each shift that passed has added its own.
    for (size_t j = 0; j < i; ++j)
      if (shifts[j].name == s.name || starts[j] == *m)
        return kel::Err::Newf("shift {}: names and start times must be different", s.name);
    starts.push_back(*m);
  }
  return {};
}

bool ValidBucket(std::string_view kind) {
  return kind == "hour" || kind == "shift" || kind == "day" || kind == "week" || kind == "month";
}

Bucketer NewBucketer(std::string kind, const date::time_zone* loc,
                     const std::vector<ShiftDef>& shifts) {
  Bucketer b;
  b.Kind = std::move(kind);
  b.Loc = loc;
  for (const auto& s : shifts)
    if (auto m = minutes(s.start)) b.shifts_.push_back(shift{s.name, *m});
  // shiftAt and nextShift rely on ascending starts.
  std::stable_sort(b.shifts_.begin(), b.shifts_.end(),
                   [](const shift& x, const shift& y) { return x.start < y.start; });
  // shiftAt takes the last shift of the list as its fallback, so the list must not be empty for
  // this kind.
  if (b.Kind == "shift" && b.shifts_.empty()) b.shifts_.push_back(shift{"Day", 0});
  return b;
}

Bucketer::shiftPos Bucketer::shiftAt(LocalTime lt) const {
  const int m = minuteOfDay(lt);
  const date::local_days day = date::floor<date::days>(lt);
  // The size stands for "none found". With starts 06:00, 14:00 and 22:00, 15:30 (minute 930) finds
  // index 1, while 03:00 finds none and belongs to the 22:00 shift of the day before.
  size_t idx = shifts_.size();
  for (size_t i = 0; i < shifts_.size(); ++i)
    if (shifts_[i].start <= m) idx = i;
  if (idx == shifts_.size()) return {day - date::days(1), shifts_.size() - 1};
  return {day, idx};
}

Bucketer::shiftPos Bucketer::nextShift(shiftPos p) const {
  if (p.idx + 1 < shifts_.size()) return {p.day, p.idx + 1};
  return {p.day + date::days(1), 0};
}

WallTime Bucketer::shiftInstant(shiftPos p) const {
  return fromLocal(Loc, atMinute(p.day, shifts_[p.idx].start));
}

std::pair<WallTime, std::string> Bucketer::Start(WallTime t) const {
  if (Kind == "hour") {
    // t's own local hour under the offset in force at t.
    const auto off =
        Loc->get_info(date::floor<seconds>(date::sys_time<core::Duration>(t.time_since_epoch())))
            .offset;
    // Cutting the shifted time keeps zones with part-hour offsets on local hours: 10:45 at +05:30
    // starts at 10:00 local, which is 04:30 UTC. Cutting in UTC would give 10:30 local.
    const auto local = t.time_since_epoch() + off;
    const WallTime s(date::floor<hours>(local) - off);
    const LocalTime ls = toLocal(Loc, s);
    const auto d = localDate(ls);
    return {s, fmt::format("{} {:02d}:00", dayMonth(d), minuteOfDay(ls) / 60)};
  }
  const LocalTime lt = toLocal(Loc, t);
  const date::local_days day = date::floor<date::days>(lt);
  if (Kind == "day") {
    const date::year_month_day d(day);
    return {fromLocal(Loc, LocalTime(day)),
            fmt::format("{} {}", kWeekdays[date::weekday(day).c_encoding()], dayMonth(d))};
  }
  if (Kind == "week") {
    // Weekday subtraction wraps to 0 to 6, so a Sunday goes back six days to its own week's
    // Monday.
    const date::local_days monday = day - (date::weekday(day) - date::Monday);
    // Only the day count is reused here, with no zone conversion. The ISO week can belong to the
    // next year: a Monday 29 December before a Thursday 1 January is labelled "Week 1 (29 Dec)".
    const iso_week::year_weeknum_weekday iw{date::sys_days(monday.time_since_epoch())};
    return {fromLocal(Loc, LocalTime(monday)),
            fmt::format("Week {} ({})", static_cast<unsigned>(iw.weeknum()),
                        dayMonth(date::year_month_day(monday)))};
  }
  if (Kind == "month") {
    const date::year_month_day d(day);
    const date::local_days first(d.year() / d.month() / 1);
    return {fromLocal(Loc, LocalTime(first)),
            fmt::format("{} {}", kMonths[static_cast<unsigned>(d.month()) - 1],
                        static_cast<int>(d.year()))};
  }
  if (Kind == "shift") {
    shiftPos pos = shiftAt(lt);
    // A shift start in a repeated hour takes the earlier instant, so an instant in the
    // second pass of that hour may already lie in the following shift.
    for (int i = 0; i < 8; ++i) {
      const shiftPos n = nextShift(pos);
      if (shiftInstant(n) > t) break;
      pos = n;
    }
    return {shiftInstant(pos), fmt::format("{} \u00b7 {}", dayMonth(date::year_month_day(pos.day)),
                                           shifts_[pos.idx].name)};
  }
  // Any other kind starts a bucket at t itself; Next then steps by one hour.
  return {t, rfc3339Local(Loc, t)};
}

WallTime Bucketer::Next(WallTime s) const {
  WallTime next;
  if (Kind == "hour") {
    const WallTime cand = s + hours(1);
    // Cutting again at cand puts the boundary back on a local hour after a change by part of an
    // hour. Where that does not get past s, the plain hour is used.
    const WallTime st = Start(cand).first;
    next = st > s ? st : cand;
  } else if (Kind == "day" || Kind == "week" || Kind == "month") {
    const LocalTime ls = toLocal(Loc, s);
    const date::local_days day = date::floor<date::days>(ls);
    // The date moves while the clock time stays, so a day bucket lasts 23 or 25 hours across a
    // one-hour change.
    const auto tod = ls - day;
    date::local_days to;
    if (Kind == "day") {
      to = day + date::days(1);
    } else if (Kind == "week") {
      to = day + date::days(7);
    } else {
      const date::year_month_day d(day);
      auto ym = date::year_month(d.year(), d.month()) + date::months(1);
      // The last day of a shorter month stands in for a day it does not have.
      const auto last = date::year_month_day_last(ym.year(), date::month_day_last(ym.month()));
      // From 31 January this gives the last day of February. The month addition above carries
      // December into the next year.
      to = date::local_days(ym / std::min(d.day(), last.day()));
    }
    next = fromLocal(Loc, LocalTime(to) + tod);
  } else if (Kind == "shift") {
    shiftPos p = nextShift(shiftAt(toLocal(Loc, s)));
    // Two starts inside a skipped hour, such as 02:00 and 02:30, both resolve to the instant after
    // the gap. The loop steps over such starts, which would give a bucket of no length.
    for (int i = 0; i < 16 && shiftInstant(p) <= s; ++i) p = nextShift(p);
    next = shiftInstant(p);
  } else {
    next = s + hours(1);
  }
  // A clock change can map a computed local time onto or before s; never go backwards.
  return next > s ? next : s + hours(1);
}

// --- Aggregation ---------------------------------------------------------------------

namespace {

enum class Fn { Avg, Sum, Min, Max, Last, Count, Delta, Integral, Runtime, Other };

Fn fnOf(std::string_view fn) {
  static constexpr std::pair<std::string_view, Fn> kFns[] = {
      {"avg", Fn::Avg},     {"sum", Fn::Sum},           {"min", Fn::Min},
      {"max", Fn::Max},     {"last", Fn::Last},         {"count", Fn::Count},
      {"delta", Fn::Delta}, {"integral", Fn::Integral}, {"runtime", Fn::Runtime}};
  for (auto [n, f] : kFns)
    if (n == fn) return f;
  return Fn::Other;
}

// Gathers what all the functions need for one bucket. n counts samples, including those inside
// summaries; min, max and last mean nothing while it is 0. Compute fills delta and integral
// itself, as they depend on neighbouring points.
struct accum {
  int64_t n = 0;
  double sum = 0, min = 0, max = 0, last = 0, delta = 0, integral = 0;

  void add(double x) {
    // The first sample sets both limits; starting from the initial 0 would give 5 and 8 a minimum
    // of 0.
    if (n == 0) {
      min = max = x;
    } else {
      min = std::min(min, x);
      max = std::max(max, x);
    }
    ++n;
    sum += x;
    last = x;
  }
  void addSummary(const Summary& s) {
    if (s.N < 1) return;
    if (n == 0) {
      min = s.Min;
      max = s.Max;
    } else {
      min = std::min(min, s.Min);
      max = std::max(max, s.Max);
    }
    n += s.N;
    // Weighting by N keeps the average right: 60 samples averaging 2 and 20 averaging 6 give 240 /
    // 80 = 3, not 4.
    sum += static_cast<double>(s.N) * s.Avg;
    last = s.Last;
  }
};

double hoursOf(core::Duration d) {
  const auto whole = duration_cast<hours>(d);
  return static_cast<double>(whole.count()) + duration<double>(d - whole).count() / 3600.0;
}

}  // namespace

bool ValidFn(std::string_view fn) { return fnOf(fn) != Fn::Other; }

std::string UnitFor(std::string_view fn, std::string_view tagUnit) {
  const Fn f = fnOf(fn);
  if (f == Fn::Count) return {};
  if (f == Fn::Runtime) return "h";
  if (f == Fn::Integral) return tagUnit.empty() ? std::string() : std::string(tagUnit) + "\u00b7h";
  return std::string(tagUnit);
}

void WriteJSON(core::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.Field("start", core::FormatTime(r.start));
  w.Field("end", core::FormatTime(r.end));
  w.Field("label", r.label);
  w.Key("value");
  if (r.value)
    w.Double(*r.value);
  else
    w.Null();
  w.Field("n", r.n);
  w.EndObject();
}

std::vector<Result> Compute(const std::vector<Point>& points, const Buckets& b, std::string_view fn,
                            core::Duration maxGap, WallTime from, WallTime to) {
  std::vector<Result> out;
  // The first bucket may start before from and the last may end after to; neither is clipped.
  // Hours from 10:20 to 12:10 give the buckets 10:00, 11:00 and 12:00.
  auto [s, label] = b.Start(from);
  while (s < to && out.size() < kMaxBuckets) {
    const WallTime e = b.Next(s);
    if (e <= s) break;  // a sequence that does not move forward ends the walk
    out.push_back(Result{s, e, std::move(label), std::nullopt, 0});
    // Taking the end as the next start leaves no gap or overlap between buckets; the later Start
    // call serves only for the label.
    s = e;
    if (s < to && out.size() < kMaxBuckets) label = b.Start(e).second;
  }
  if (out.empty()) return out;

  const Fn f = fnOf(fn);
  const bool timed = f == Fn::Integral || f == Fn::Runtime;
  std::vector<accum> acc(out.size());
  std::optional<double> prev;
  // prev outlives the bucket, so a step across a boundary counts in the bucket of the later
  // sample. Values 10, 14, 3, 5 give 4 + 3 + 2 = 9; the very first sample has nothing to compare
  // with and adds nothing.
  auto delta = [&prev](accum& a, double x) {
    if (prev) {
      if (x >= *prev)
        a.delta += x - *prev;
      else if (x > 0)
        a.delta += x;  // the counter restarted from zero
    }
    prev = x;
  };

  size_t cur = 0;
  const size_t nb = out.size();
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    while (cur < nb && p.T >= out[cur].end) ++cur;
    if (cur == nb) break;
    // Points before the first bucket only set the counter's baseline, so that bucket's increase is
    // measured from the last of them.
    if (p.T < out[cur].start) {
      if (p.S)
        prev = p.S->Last;
      else if (p.V)
        prev = *p.V;
      continue;
    }
    accum& a = acc[cur];
    const WallTime bucketEnd = out[cur].end;
    const bool hasNext = i + 1 < points.size();
    if (p.S) {
      const Summary& sm = *p.S;
      a.addSummary(sm);
      if (sm.N > 0 && sm.First && sm.Rise) {
        // As the hour's rows would: its first sample against the one before, then the
        // rise within the hour.
        delta(a, *sm.First);
        // With 100 before, First 103, Rise 20 and Last 123, the hour adds 3 + 20 = 23. prev must
        // then move from First to Last, or the next point would count the rise again.
        a.delta += *sm.Rise;
        prev = sm.Last;
      } else {
        delta(a, sm.Last);
      }
      if (timed) {
        const core::Duration covers =
            sm.Span > core::Duration(0) && sm.Span < hours(1) ? sm.Span : core::Duration(hours(1));
        // The hour is cut at the bucket's end and at the next point, so raw rows that begin within
        // it are not counted twice: with a row at 10:40, a summary at 10:00 covers 40 minutes.
        WallTime end = std::min(bucketEnd, p.T + covers);
        if (hasNext) end = std::min(end, points[i + 1].T);
        if (end > p.T) {
          const double h = hoursOf(end - p.T);
          // An average of 5 over half an hour integrates to 2.5. For runtime, values within 0 to 1
          // count by their average, so 0.25 over an hour is 0.25 h; other ranges count the full
          // time unless the average is 0.
          if (f == Fn::Integral)
            a.integral += h * sm.Avg;
          else if (sm.Min >= 0 && sm.Max <= 1)
            a.integral += h * sm.Avg;  // a running flag: the share of the hour it was on
          else if (sm.Avg != 0)
            a.integral += h;
        }
      }
      continue;
    }
    // A point without a value adds nothing, yet its time still ends the hold of the point before
    // it. prev stays, so a counter's increase carries across it.
    if (!p.V) continue;
    const double x = *p.V;
    a.add(x);
    delta(a, x);
    if (timed) {
      // A raw value holds until the next point, the bucket's end or maxGap, whichever comes first,
      // and is not carried into the next bucket. A 6 at 10:00 with the next point at 10:30 and a
      // maxGap of 10 minutes integrates to 1.
      WallTime end = bucketEnd;
      if (hasNext) end = std::min(end, points[i + 1].T);
      core::Duration d = end - p.T;
      if (maxGap > core::Duration(0) && maxGap < d) d = maxGap;
      if (d > core::Duration(0)) {
        const double h = hoursOf(d);
        if (f == Fn::Integral)
          a.integral += x * h;
        else if (x != 0)
          a.integral += h;
      }
    }
  }

  for (size_t k = 0; k < nb; ++k) {
    const accum& a = acc[k];
    out[k].n = a.n;
    // Count is settled before the empty check: an empty bucket reports 0 here and no value for the
    // other functions.
    if (f == Fn::Count) {
      out[k].value = static_cast<double>(a.n);
      continue;
    }
    if (a.n == 0) continue;
    switch (f) {
      case Fn::Avg:
        out[k].value = a.sum / static_cast<double>(a.n);
        break;
      case Fn::Sum:
        out[k].value = a.sum;
        break;
      case Fn::Min:
        out[k].value = a.min;
        break;
      case Fn::Max:
        out[k].value = a.max;
        break;
      case Fn::Last:
        out[k].value = a.last;
        break;
      case Fn::Delta:
        out[k].value = a.delta;
        break;
      case Fn::Integral:
      case Fn::Runtime:
        out[k].value = a.integral;
        break;
      // An unknown function name ends here: n is filled in, the value stays absent.
      default:
        break;
    }
  }
  return out;
}

std::optional<double> Total(const std::vector<Point>& points, std::string_view fn,
                            core::Duration maxGap, WallTime from, WallTime to) {
  if (!(from < to)) return std::nullopt;
  // span returns to as the next start, so Compute makes exactly one bucket and r.front() is the
  // whole result. Points before from still serve as the baseline for "delta".
  auto r = Compute(points, span(from, to), fn, maxGap, from, to);
  if (r.empty()) return std::nullopt;
  return r.front().value;
}

}  // namespace kel::aggregate
