/*
 * Turns the stored history of a running tag, a count tag and a reject tag into availability,
 * performance, quality and OEE. Compute loads and aggregates the tags, matches the results to time
 * buckets and passes them to newBucket, which settles the part counts and gets the percentages
 * from Values. Combine adds up finished buckets and calls Values again on the sums, so percentages
 * are not averaged. An empty optional means "not known" throughout; it is kept apart from zero and
 * written as null.
 */
#include "internal/oee/calc.hpp"

#include "internal/core/timefmt.hpp"
#include "internal/history/series.hpp"

namespace kel::oee {

namespace {

void opt(core::JsonWriter& w, std::string_view k, const std::optional<double>& v) {
  w.Key(k);
  if (v)
    w.Double(*v);
  else
    w.Null();
}

// The value of the result starting at start; results are in bucket order.
std::optional<double> valueAt(const std::vector<aggregate::Result>& rs, size_t& pos,
                              WallTime start) {
  while (pos < rs.size() && rs[pos].start < start) ++pos;
  // Only an exact start counts. A later result stays at pos for its own bucket, so one forward
  // pass serves the whole range.
  if (pos < rs.size() && rs[pos].start == start) return rs[pos].value;
  return std::nullopt;
}

constexpr size_t kMaxBuckets = 2000;

}  // namespace

void WriteJSON(core::JsonWriter& w, const Bucket& b) {
  w.BeginObject();
  WriteFields(w, b);
  w.EndObject();
}

// Leaves opening and closing the object to the caller, who can add keys of its own beside these.
void WriteFields(core::JsonWriter& w, const Bucket& b) {
  w.Field("start", core::FormatTime(b.Start));
  w.Field("end", core::FormatTime(b.End));
  w.Field("label", b.Label);
  w.Field("plannedHours", b.PlannedHours);
  opt(w, "runHours", b.RunHours);
  opt(w, "parts", b.Parts);
  opt(w, "rejects", b.Rejects);
  opt(w, "good", b.Good);
  opt(w, "availability", b.R.Availability);
  opt(w, "performance", b.R.Performance);
  opt(w, "quality", b.R.Quality);
  opt(w, "oee", b.R.OEE);
}

// Fills in as much as the inputs allow and returns early at the first gap. With 6 of 8 planned
// hours run, 540 parts, 27 rejects and an ideal of 100 per hour: availability 75, performance
// 540/600 = 90, quality 513/540 = 95, OEE 64.125.
Row Values(std::optional<double> run, std::optional<double> parts, std::optional<double> rejects,
           double planned, double ideal, bool hasRejects) {
  Row r;
  // Written as a negation so that NaN is turned away along with zero and negative hours.
  if (!run || !(planned > 0)) return r;
  const double a = *run / planned;
  r.Availability = 100 * a;
  // A reject counter that is configured but has no value ends it here; going on would report a
  // quality of 100.
  if (!parts || (hasRejects && !rejects)) return r;
  std::optional<double> p;
  if (*run > 0 && ideal > 0) {
    p = *parts / (ideal * *run);
    r.Performance = 100 * *p;
  }
  // Without parts quality would divide by zero; a performance of 0 may already be set and is kept.
  if (!(*parts > 0)) return r;
  double q = 1;
  if (hasRejects) {
    q = (*parts - *rejects) / *parts;
    if (q < 0) q = 0;
  }
  r.Quality = 100 * q;
  if (p) r.OEE = 100 * (q * (*p * a));
  return r;
}

Bucket newBucket(WallTime start, WallTime end, std::string label, std::optional<double> run,
                 double planned, std::optional<double> count, std::optional<double> rejects,
                 const Inputs& in) {
  Bucket b;
  b.Start = start;
  b.End = end;
  b.Label = std::move(label);
  b.HasRejects = in.RejectTagID > 0;
  // A counter of good parts needs the rejects added to give all parts: 95 good and 5 rejects make
  // 100. Without a reject value the count stands alone, and Good stays empty if a reject tag is
  // configured.
  if (in.CountIsGood && count)
    b.Parts = b.HasRejects && rejects ? *count + *rejects : *count;
  else if (!in.CountIsGood)
    b.Parts = count;
  if (b.HasRejects) b.Rejects = rejects;
  if (b.Parts) {
    std::optional<double> good;
    if (!b.HasRejects)
      good = b.Parts;
    else if (rejects)
      good = *b.Parts - *rejects;
    // More rejects than parts would give a negative number, which is left out.
    if (good && *good >= 0) b.Good = good;
  }
  b.PlannedHours = planned;
  b.RunHours = run;
  b.Ideal = in.IdealPerHour;
  b.R = Values(run, b.Parts, rejects, planned, in.IdealPerHour, b.HasRejects);
  return b;
}

Result<Figures> Compute(const core::Context& ctx, store::Q& q, const Inputs& in,
                        const aggregate::Buckets& bs, WallTime from, WallTime to,
                        const PlannedFunc& planned) {
  struct tag {
    int64_t id;
    std::string_view fn, label;
    std::vector<aggregate::Result> per;
    std::optional<double> total;
  };
  // The order matters: index 0 is the running tag, whose points are kept, and the indexes are used
  // again when the buckets are built.
  tag tags[3] = {{in.RunningTagID, "runtime", "running tag", {}, {}},
                 {in.CountTagID, "delta", "count tag", {}, {}},
                 {in.RejectTagID, "delta", "reject tag", {}, {}}};
  Figures f;
  bool missing[3] = {false, false, false};
  // The counters first and the running tag last: its points are kept, and loading a
  // counter on top of them made the heap grow and shrink again on every machine.
  for (size_t i : {size_t{1}, size_t{2}, size_t{0}}) {
    tag& t = tags[i];
    // No such tag configured: its values stay empty and it is not listed as missing.
    if (t.id <= 0) continue;
    auto s = history::Load(ctx, q, t.id, from, to);
    if (!s) {
      // A tag without stored history is noted and the others still give figures; any other error
      // ends the computation.
      if (kel::Is(s.err(), history::NotStored())) {
        missing[i] = true;
        continue;
      }
      return kel::Err::Wrap(s.err(), "OEE {}", t.label);
    }
    t.per = aggregate::Compute(s->Points, bs, t.fn, s->MaxGap, from, to);
    t.total = aggregate::Total(s->Points, t.fn, s->MaxGap, from, to);
    if (i == 0) {
      // Moves the points away, so it has to follow both aggregations, which read them.
      f.RunPoints = std::move(s->Points);
      f.RunMaxGap = s->MaxGap;
    }
  }
  // A separate pass, so the labels come out in table order and not in loading order.
  for (size_t i = 0; i < 3; ++i)
    if (missing[i]) f.Missing.emplace_back(tags[i].label);
  size_t pos[3] = {0, 0, 0};
  auto [start, label] = bs.Start(from);
  while (start < to) {
    const WallTime next = bs.Next(start);
    // The first and last bucket can reach beyond the range; planned time is cut to it, while the
    // bucket keeps its full bounds.
    const double ph = planned(std::max(start, from), std::min(next, to));
    f.Buckets.push_back(newBucket(start, next, label, valueAt(tags[0].per, pos[0], start), ph,
                                  valueAt(tags[1].per, pos[1], start),
                                  valueAt(tags[2].per, pos[2], start), in));
    label = bs.Start(next).second;
    // Checked after the push, so the list ends at 2001 buckets at most. The total below still
    // covers the whole range.
    if (f.Buckets.size() > kMaxBuckets) break;
    start = next;
  }
  f.Total =
      newBucket(from, to, "", tags[0].total, planned(from, to), tags[1].total, tags[2].total, in);
  return f;
}

Bucket Combine(const std::vector<Bucket>& list) {
  Bucket out;
  if (list.empty()) return out;
  out.Start = list[0].Start;
  out.End = list[0].End;
  out.Label = list[0].Label;
  double planned = 0, run = 0, weighted = 0, parts = 0, rejects = 0;
  bool anyRun = false, anyParts = false, anyRejects = false;
  for (const Bucket& b : list) {
    // Skips the bucket entirely, planned hours included, so that missing data does not lower
    // availability.
    if (!b.RunHours) continue;
    anyRun = true;
    planned += b.PlannedHours;
    run += *b.RunHours;
    // Weights the ideal rate by run time: 2 h at 100 and 6 h at 60 give 560/8 = 70 per hour, which
    // keeps the ideal output at 560 parts.
    weighted += *b.RunHours * b.Ideal;
    if (b.Parts) {
      anyParts = true;
      parts += *b.Parts;
    }
    if (b.Rejects) {
      anyRejects = true;
      rejects += *b.Rejects;
    }
  }
  if (!anyRun) return out;
  out.RunHours = run;
  out.Ideal = run > 0 ? weighted / run : 0;
  if (anyParts) {
    out.Parts = parts;
    out.Good = anyRejects ? parts - rejects : parts;
  }
  if (anyRejects) out.Rejects = rejects;
  // Follows the values found, so Values is not told to expect rejects when there is no sum for
  // them.
  out.HasRejects = anyRejects;
  out.PlannedHours = planned;
  out.R = Values(out.RunHours, out.Parts, out.Rejects, planned, out.Ideal, out.HasRejects);
  return out;
}

}  // namespace kel::oee
