// Tag aggregates: the checks in their order, the bucket count, the history load and
// the buckets.
#include "internal/api/history/aggregate.hpp"

#include <date/tz.h>

#include "internal/aggregate/aggregate.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/shifts.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/history/series.hpp"

namespace kel::api {

namespace {

// Serves two routes with one handler: the operator route first needs a published access view that
// allows the tag, then runs the same code as the administrator route. That code fills in defaults,
// refuses bad parameters and walks the bucket starts to bound their number before it loads any
// points. The same bucketer then groups the points, so the count and the answer agree on where
// buckets begin. Failures of the load are answered by summaryError.
constexpr size_t kMaxBucketCount = 400;

// Seven calendar days before t in loc: the same local time a week earlier (the earlier
// instant when it occurs twice, the first after a gap when it does not exist).
core::WallTime weekBefore(core::WallTime t, const date::time_zone* loc) {
  if (!loc) return t - std::chrono::hours(24 * 7);
  // Seven local days need not be 168 hours: in Berlin, 10:00 on 28 October 2026 goes back to 10:00
  // on 21 October, 169 hours earlier, because summer time ends between them.
  auto local = loc->to_local(t) - date::days(7);
  date::local_info info = loc->get_info(date::floor<std::chrono::seconds>(local));
  // In Berlin, 02:30 on 5 April 2026 goes back to 02:30 on 29 March, which the clocks skip; the
  // result is the end of the gap, 03:00 local time.
  if (info.result == date::local_info::nonexistent)
    return core::WallTime(info.first.end.time_since_epoch());
  return loc->to_sys(local, date::choose::earliest);
}

}  // namespace

Aggregates::Aggregates(Server& srv, AggregateDeps deps) : srv_(srv), d_(deps) {}

void Aggregates::Register(RouteSet& s) {
  s.Handle("tagAggregate", [this](Response& w, Request& r) { tagAggregate(w, r); });
  s.Handle("appTagAggregate", [this](Response& w, Request& r) { appTagAggregate(w, r); });
}

void Aggregates::appTagAggregate(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Loaded once, so the null check and the call below use the same pointer even if SetAccess runs
  // meanwhile.
  const HistoryAccess* a = access_.load();
  if (!a) return writeError(w, "SERVICE_STARTING", "Pages are not available yet");
  if (!a->HistoryAllowed(writer(r), *id))
    return writeError(w, "FORBIDDEN", "No chart on your pages shows this tag.");
  tagAggregate(w, r);
}

void Aggregates::tagAggregate(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::string bucket = r.Query("bucket");
  if (bucket.empty()) bucket = "day";
  if (!aggregate::ValidBucket(bucket))
    return validationError(w, "bucket", "bucket must be hour, shift, day, week or month");
  std::string fn = r.Query("fn");
  if (fn.empty()) fn = "avg";
  if (!aggregate::ValidFn(fn))
    return validationError(
        w, "fn", "fn must be avg, min, max, sum, delta, integral, runtime, count or last");
  bool ok = true;
  std::optional<core::WallTime> from = timeParam(w, r, "from", ok);
  if (!ok) return;
  std::optional<core::WallTime> to = timeParam(w, r, "to", ok);
  if (!ok) return;
  const core::WallTime now = (d_.clock ? *d_.clock : core::RealClock()).Now();
  if (!to) to = now;
  // Counted back from to, not from now, so a request with to alone gets the week before it.
  if (!from) from = weekBefore(*to, d_.loc);
  if (!(*from < *to)) return validationError(w, "from", "from must be before to");

  const core::Context& ctx = r.ctx;
  const date::time_zone* loc = d_.loc ? d_.loc : date::locate_zone("UTC");
  aggregate::Bucketer b = aggregate::NewBucketer(bucket, loc, Shifts(ctx, *d_.db));
  size_t n = 0;
  // A partial first or last bucket counts too. Hours from 1 to 18 October give 17 * 24 = 408
  // starts; the walk stops at the 401st, before the history is read.
  for (core::WallTime s = b.Start(*from).first; s < *to; s = b.Next(s)) {
    if (++n > kMaxBucketCount)
      return validationError(w, "from",
                             "Too many " + bucket +
                                 "s in this range (more than 400); choose a larger bucket or a "
                                 "shorter range");
  }
  Result<aggregate::Series> series = history::Load(ctx, *d_.db, *id, *from, *to);
  // On false the failure has been answered, and series holds no value that the lines below could
  // read.
  if (!summaryError(srv_, w, r, series ? kel::Err() : series.err())) return;
  std::string unit = aggregate::UnitFor(fn, series->Unit);
  std::vector<aggregate::Result> out =
      aggregate::Compute(series->Points, b, fn, series->MaxGap, *from, *to);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("tagId", *id)
        .Field("table", series->Table)
        .Field("bucket", bucket)
        .Field("fn", fn)
        .Field("unit", unit);
    j.Key("buckets").BeginArray();
    for (const aggregate::Result& res : out) aggregate::WriteJSON(j, res);
    j.EndArray().EndObject();
  });
}

bool summaryError(Server& srv, Response& w, const Request& r, const kel::Err& err) {
  if (!err) return true;
  if (kel::Is(err, history::NotStored())) {
    const core::Error* e = kel::As<core::Error>(err);
    writeError(w, "NOT_STORED", e ? e->Message : err.Text());
    return false;
  }
  if (const core::Error* e = kel::As<core::Error>(err); e && e->Code == "VALIDATION_FAILED") {
    validationError(w, "from", e->Message);
    return false;
  }
  srv.fail(w, r, err);
  return false;
}

}  // namespace kel::api
