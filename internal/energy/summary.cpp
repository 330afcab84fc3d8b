/*
 * Turns logged meter history into consumption and cost figures and writes them as JSON. Build
 * loads each meter's history and passes it through Hourly, which prices it hour by hour, then
 * through Rebucket, which folds those hours into display points and, for a daily target, into
 * local days. Meter totals come from the same hours, so series and sums agree. Summary::finish
 * runs last, over the complete meter list, because it has to match sub-meters with their parents
 * before it can total utilities, machines and lines without counting energy twice. An absent
 * optional means "no data" throughout and is kept apart from zero.
 */
#include "internal/energy/summary.hpp"

#include <algorithm>
#include <map>

#include "internal/core/core.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/series.hpp"

namespace kel::energy {

using namespace std::chrono_literals;

namespace {

// An absent sum starts at 0 with the first value added, so a sum stays absent only while nothing
// has been added, and a measured 0 makes it present.
void add(std::optional<double>& into, double v) { into = into.value_or(0) + v; }

template <class T>
void list(core::JsonWriter& w, std::string_view k, const std::vector<T>& v) {
  w.Key(k).BeginArray();
  for (const T& e : v) WriteJSON(w, e);
  w.EndArray();
}

// Hourly hands aggregate::Compute at most this span per call: a range of 366 days (8784 h) takes
// six calls, the last covering 1284 h.
constexpr core::Duration kChunk = 1500h;

}  // namespace

void WriteJSON(core::JsonWriter& w, const Point& p) {
  w.BeginObject();
  w.Field("start", core::FormatTime(p.Start));
  w.Field("label", p.Label);
  w.Field("consumption", p.Consumption);
  w.Field("cost", p.Cost);
  // The key appears only when true, so a reader of the JSON has to take a missing "over" as false.
  if (p.Over) w.Field("over", true);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const MeterSummary& m) {
  w.BeginObject();
  WriteFields(w, m.M);
  w.Field("consumption", m.Consumption);
  w.Field("cost", m.Cost);
  w.Field("parts", m.Parts);
  w.Field("perPart", m.PerPart);
  w.Field("target", m.Target);
  w.Field("over", m.Over);
  w.Field("overDays", m.OverDays);
  w.Field("subMeters", m.SubMeters);
  if (!m.Problem.empty()) w.Field("problem", m.Problem);
  list(w, "series", m.Series);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const UtilityTotal& t) {
  w.BeginObject();
  w.Field("utility", t.Utility);
  w.Field("name", t.Name);
  w.Field("unit", t.Unit);
  w.Field("consumption", t.Consumption);
  w.Field("cost", t.Cost);
  w.Field("meters", t.Meters);
  list(w, "series", t.Series);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Group& g) {
  w.BeginObject();
  w.Field("id", g.ID);
  w.Field("name", g.Name);
  w.Field("utility", g.Utility);
  w.Field("unit", g.Unit);
  w.Field("consumption", g.Consumption);
  w.Field("cost", g.Cost);
  if (g.Parts) w.Field("parts", *g.Parts);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Summary& s) {
  w.BeginObject();
  w.Field("period", s.Period);
  w.Field("label", s.Label);
  w.Field("from", core::FormatTime(s.From));
  w.Field("to", core::FormatTime(s.To));
  w.Field("bucket", s.Bucket);
  w.Field("cost", s.Cost);
  w.Field("currency", s.Currency);
  list(w, "utilities", s.Utilities);
  list(w, "meters", s.Meters);
  list(w, "machines", s.Machines);
  list(w, "lines", s.Lines);
  w.EndObject();
}

// --- Periods ---------------------------------------------------------------------

PeriodRange ResolvePeriod(std::string_view word, WallTime now, const date::time_zone* loc,
                          const std::vector<aggregate::ShiftDef>& shifts) {
  PeriodRange p;
  const aggregate::Bucketer day = aggregate::NewBucketer("day", loc, {});
  const aggregate::Bucketer month = aggregate::NewBucketer("month", loc, {});
  // Fills p with the bucket of b that holds t. It is the one place that sets OK, so a word
  // matching no branch below returns with OK false.
  auto within = [&](const aggregate::Bucketer& b, WallTime t, std::string_view prefix,
                    std::string bucket) {
    auto [start, label] = b.Start(t);
    p.From = start;
    p.To = b.Next(start);
    p.Label = std::string(prefix) + label;
    p.Bucket = std::move(bucket);
    p.OK = true;
  };
  if (word.empty() || word == "today") {
    within(day, now, "Today, ", "hour");
  } else if (word == "yesterday") {
    // One hour before today's start lies in the previous local day whether that day has 23, 24 or
    // 25 hours; stepping back a fixed 24 h from now would not be certain to. To is then set to
    // today's start, so the two days meet without gap or overlap.
    const WallTime today = day.Start(now).first;
    within(day, today - 1h, "Yesterday, ", "hour");
    p.To = today;
  } else if (word == "shift") {
    within(aggregate::NewBucketer("shift", loc, shifts), now, "Shift ", "hour");
  } else if (word == "month") {
    within(month, now, "", "day");
  } else if (word == "lastmonth") {
    // Same step back as for yesterday: an hour before this month began is in the previous month,
    // whatever its length.
    const WallTime thisMonth = month.Start(now).first;
    within(month, thisMonth - 1h, "", "day");
    p.To = thisMonth;
  }
  return p;
}

std::string BucketFor(core::Duration length) { return length > 48h ? "day" : "hour"; }

// Splits load errors in two: those that concern one tag, whose text is shown beside the meter, and
// the rest, for which the flag is false and Build gives up with the error itself.
std::pair<std::string, bool> problem(const kel::Err& err) {
  if (kel::Is(err, history::NotStored()))
    return {
        "The tag is not logged in any data table, so it has no history. Add it to a data "
        "table.",
        true};
  if (const auto* e = kel::As<core::Error>(err)) return {e->Message, true};
  return {{}, false};
}

// --- Hours and buckets -----------------------------------------------------------

std::vector<Hour> Hourly(const Meter& m, const Tariff& t, const std::vector<aggregate::Point>& pts,
                         core::Duration maxGap, WallTime from, WallTime to,
                         const date::time_zone* loc) {
  const aggregate::Bucketer hb = aggregate::NewBucketer("hour", loc, {});
  const std::string_view fn = m.Fn();
  std::vector<Hour> out;
  for (WallTime start = from; start < to;) {
    const WallTime end = std::min(start + kChunk, to);
    for (const aggregate::Result& r : aggregate::Compute(pts, hb, fn, maxGap, start, end)) {
      // Should two adjoining chunks both return the hour at their seam, the first one stays.
      // Starts therefore rise strictly, which Rebucket depends on.
      if (!out.empty() && r.start <= out.back().Start) continue;
      Hour h{r.start, std::nullopt, std::nullopt};
      // An hour without a value is still listed, with both figures absent, so gaps keep their
      // place in the series.
      if (r.value) {
        h.Consumption = *r.value * m.Factor;
        // The whole hour takes the price at its start. With factor 0.5, an hourly value of 2
        // becomes 1, and at a price of 10 it costs 10.
        h.Cost = *h.Consumption * t.PriceAt(r.start, loc);
      }
      out.push_back(h);
    }
    start = end;
  }
  return out;
}

// Compares each hour with the last point only, so the hours must be in ascending order. Hours
// without data open a point too, which gives meters over the same range the same positions for
// mergeSeries.
std::vector<Point> Rebucket(const std::vector<Hour>& hours, const aggregate::Buckets& b) {
  std::vector<Point> out;
  for (const Hour& h : hours) {
    auto [start, label] = b.Start(h.Start);
    if (out.empty() || out.back().Start != start) out.push_back(Point{start, label, {}, {}, false});
    if (h.Consumption) {
      add(out.back().Consumption, *h.Consumption);
      add(out.back().Cost, h.Cost.value_or(0));
    }
  }
  return out;
}

std::vector<Point> mergeSeries(std::vector<Point> total, const std::vector<Point>& meter) {
  // Positions match because both series come from the same range and bucket. The total keeps its
  // own length, and a meter's point without data leaves the total's point as it was.
  const size_t n = std::min(total.size(), meter.size());
  for (size_t i = 0; i < n; ++i) {
    if (!meter[i].Consumption) continue;
    add(total[i].Consumption, *meter[i].Consumption);
    add(total[i].Cost, meter[i].Cost.value_or(0));
  }
  return total;
}

// --- Build -----------------------------------------------------------------------

Result<Summary> Build(const core::Context& ctx, store::Q& q, WallTime from, WallTime to,
                      std::string_view bucket, const date::time_zone* loc) {
  // An empty range is refused as well as a reversed one, so rangeHours below is above zero.
  if (!(from < to)) return fieldErr("from", "from must be before to");
  if (to - from > kMaxRange) return fieldErr("from", "Choose a range of at most a year");
  Summary s;
  s.From = from;
  s.To = to;
  s.Bucket = std::string(bucket);
  auto meters = ListMeters(ctx, q);
  if (!meters) return meters.err();
  auto tariffs = Tariffs(ctx, q);
  if (!tariffs) return tariffs.err();
  auto settings = LoadSettings(ctx, q);
  if (!settings) return settings.err();
  s.Currency = settings->Currency;
  const aggregate::Bucketer display = aggregate::NewBucketer(std::string(bucket), loc, {});
  const aggregate::Bucketer day = aggregate::NewBucketer("day", loc, {});
  // Part count per tag, so meters sharing a counter load it once. An entry holding no value
  // records that the load had a problem.
  std::map<int64_t, std::optional<double>> partCounts;
  const double rangeHours = std::chrono::duration<double, std::ratio<3600>>(to - from).count();

  for (Meter& m : *meters) {
    MeterSummary ms;
    ms.M = std::move(m);
    // Refers to the meter inside ms, so it must not be used once ms has been moved into s.Meters.
    const Meter& mt = ms.M;
    auto series = history::Load(ctx, q, mt.TagID, from, to);
    if (!series) {
      auto [text, isProblem] = problem(series.err());
      // A meter with a problem stays in the list with its text and no figures; finish leaves it
      // out of the totals because its consumption is absent.
      if (!isProblem) return series.err();
      ms.Problem = std::move(text);
      s.Meters.push_back(std::move(ms));
      continue;
    }
    const Tariff t = TariffOf(*tariffs, mt.Utility);
    const std::vector<Hour> hours = Hourly(mt, t, series->Points, series->MaxGap, from, to, loc);
    ms.Series = Rebucket(hours, display);
    if (mt.DailyTarget) {
      const double target = *mt.DailyTarget;
      // The daily target is scaled to the length of the range: 24 a day over a 23-hour day gives
      // 23.
      ms.Target = rangeHours * target / 24;
      // Days are held against the full daily target, not the scaled one, and a day cut off by the
      // range counts with only the hours inside it.
      for (const Point& d : Rebucket(hours, day))
        if (d.Consumption && *d.Consumption > target) ++ms.OverDays;
      // The target is per day, so only day points can be compared with it.
      if (bucket == "day")
        for (Point& p : ms.Series) p.Over = p.Consumption && *p.Consumption > target;
    }
    for (const Hour& h : hours) {
      if (!h.Consumption) continue;
      add(ms.Consumption, *h.Consumption);
      add(ms.Cost, h.Cost.value_or(0));
    }
    if (ms.Consumption) ms.Over = ms.Target && *ms.Consumption > *ms.Target;
    if (mt.PartTagID) {
      auto it = partCounts.find(*mt.PartTagID);
      if (it == partCounts.end()) {
        std::optional<double> count;
        auto ps = history::Load(ctx, q, *mt.PartTagID, from, to);
        if (!ps) {
          auto [text, isProblem] = problem(ps.err());
          if (!isProblem) return ps.err();
          // Only the meter that first loads the shared counter carries the text; later ones just
          // have no part count.
          ms.Problem = "Part counter: " + text;
        } else {
          // Part tags are counted as "delta" whatever method the meter itself uses.
          count = aggregate::Total(ps->Points, "delta", ps->MaxGap, from, to);
        }
        it = partCounts.emplace(*mt.PartTagID, count).first;
      }
      ms.Parts = it->second;
      if (ms.Parts && *ms.Parts > 0 && ms.Consumption) ms.PerPart = *ms.Consumption / *ms.Parts;
    }
    s.Meters.push_back(std::move(ms));
  }
  s.finish();
  return s;
}

namespace {

// Adds one meter into a group keyed by (id, utility).
void addGroup(std::vector<Group>& groups, std::map<std::pair<int64_t, std::string>, size_t>& idx,
              int64_t id, const std::string& name, const MeterSummary& ms) {
  auto key = std::make_pair(id, ms.M.Utility);
  auto it = idx.find(key);
  if (it == idx.end()) {
    Group g;
    g.ID = id;
    g.Name = name;
    g.Utility = ms.M.Utility;
    g.Unit = ms.M.Unit;
    groups.push_back(std::move(g));
    // Stores a position, not a pointer, since push_back may move the groups.
    it = idx.emplace(key, groups.size() - 1).first;
  }
  Group& g = groups[it->second];
  // Once cleared, the unit differs from any named unit that follows, and mixed stays set for
  // sortGroups.
  if (g.Unit != ms.M.Unit) {
    g.Unit.clear();
    g.mixed = true;
  }
  add(g.Consumption, ms.Consumption.value_or(0));
  g.Cost += ms.Cost.value_or(0);
  // Part counts are not summed: the first one present stands for the group, so two meters sharing
  // a counter of 472 give 472, not 944.
  if (!g.Parts) g.Parts = ms.Parts;
}

void sortGroups(std::vector<Group>& groups) {
  // Mixed sums are dropped only here, because addGroup would make the consumption present again
  // with the next meter.
  for (Group& g : groups)
    if (g.mixed) g.Consumption.reset();
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.Cost != b.Cost) return a.Cost > b.Cost;
    return a.Name < b.Name;
  });
}

}  // namespace

// Expects Cost at 0 and Machines and Lines empty, as Build leaves them, since it adds to all
// three. The pointers in byID stay valid because Meters is not resized here.
void Summary::finish() {
  std::map<int64_t, const MeterSummary*> byID;
  for (const MeterSummary& ms : Meters) byID[ms.M.ID] = &ms;
  for (MeterSummary& ms : Meters) {
    ms.SubMeters.reset();
    // Takes direct sub-meters only; a deeper one is already measured by the meter between.
    for (const MeterSummary& sub : Meters)
      if (sub.M.ParentID && *sub.M.ParentID == ms.M.ID && sub.M.Utility == ms.M.Utility &&
          sub.Consumption)
        add(ms.SubMeters, *sub.Consumption);
  }
  // One slot per utility kind, which gives Utilities the order of kUtilities.
  std::vector<UtilityTotal> totals(kUtilities.size());
  std::vector<bool> used(kUtilities.size(), false);
  std::map<std::pair<int64_t, std::string>, size_t> machineIdx, lineIdx;
  for (const MeterSummary& ms : Meters) {
    if (!ms.Consumption) continue;
    const MeterSummary* parent = nullptr;
    if (ms.M.ParentID) {
      auto it = byID.find(*ms.M.ParentID);
      // A main meter of another utility does not count as parent. One without figures does, so its
      // sub-meters do not take its place in the total.
      if (it != byID.end() && it->second->M.Utility == ms.M.Utility) parent = it->second;
    }
    // A main meter's reading includes its sub-meters: with 35 on the main and 1 below it, the
    // utility total is 35, not 36.
    if (!parent) {
      const size_t i = UtilityIndex(ms.M.Utility);
      if (i < totals.size()) {
        UtilityTotal& t = totals[i];
        if (!used[i]) {
          used[i] = true;
          t.Utility = ms.M.Utility;
          t.Name = std::string(UtilityName(ms.M.Utility));
          t.Unit = ms.M.Unit;
          for (const Point& p : ms.Series)
            t.Series.push_back(Point{p.Start, p.Label, p.Consumption, p.Cost, false});
        } else {
          t.Series = mergeSeries(std::move(t.Series), ms.Series);
        }
        if (t.Unit != ms.M.Unit) {
          t.Unit.clear();
          t.mixed = true;
        }
        add(t.Consumption, *ms.Consumption);
        t.Cost += ms.Cost.value_or(0);
        ++t.Meters;
        Cost += ms.Cost.value_or(0);
      }
    }
    // A sub-meter is left out only if its parent already counts for the same machine. Under a
    // parent on another machine, or on none, it is added here although the utility total skips it.
    if (ms.M.MachineID &&
        (!parent || !parent->M.MachineID || *parent->M.MachineID != *ms.M.MachineID))
      addGroup(Machines, machineIdx, *ms.M.MachineID, ms.M.MachineName, ms);
    if (ms.M.EffectiveLineID && (!parent || !parent->M.EffectiveLineID ||
                                 *parent->M.EffectiveLineID != *ms.M.EffectiveLineID))
      addGroup(Lines, lineIdx, *ms.M.EffectiveLineID, ms.M.LineName, ms);
  }
  Utilities.clear();
  for (size_t i = 0; i < totals.size(); ++i) {
    if (!used[i]) continue;
    UtilityTotal& t = totals[i];
    // Costs remain for mixed units, as money still adds up.
    if (t.mixed) {
      t.Consumption.reset();
      for (Point& p : t.Series) p.Consumption.reset();
    }
    Utilities.push_back(std::move(t));
  }
  sortGroups(Machines);
  sortGroups(Lines);
}

}  // namespace kel::energy
