// Tag history for trends: the route's parameters, the history package's points, and the
// answer.
#include "internal/api/history/history.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/core.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/trend.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

void History::appTagHistory(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The access rules may not be set yet. Until they are, the request is answered as starting up,
  // not as forbidden, so the client can tell the two apart.
  const HistoryAccess* a = access_.load();
  if (!a) return writeError(w, "SERVICE_STARTING", "Pages are not available yet");
  if (!a->HistoryAllowed(writer(r), *id))
    return writeError(w, "FORBIDDEN", "No trend on your pages shows this tag.");
  // tagHistory reads the id from the request again, so it works on the same tag that was just
  // checked.
  tagHistory(w, r);
}

void History::tagHistory(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // An absent time and a malformed one both come back empty; ok separates them. Malformed means
  // that the answer is written, absent means that the default below applies.
  bool ok = true;
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  auto maxPoints = intParam(w, r, "maxPoints", 2000, 2, 20000);
  if (!maxPoints) return;
  const core::WallTime now = srv_.clock().Now();
  // The end is settled first, since the default start is counted from it: to=12:00 without from
  // gives 11:00 to 12:00. A lone from in the future meets an end of now and is refused below, as
  // is from equal to to.
  if (!to) to = now;
  if (!from) from = *to - std::chrono::hours(1);
  if (!(*from < *to)) return validationError(w, "from", "from must be before to");

  auto src = history::Find(r.ctx, *d_.db, *id);
  if (!src) {
    // A tag that is not stored gets its own error code; other failures take the general path. If
    // the error carries no core::Error, its plain text is used.
    if (!kel::Is(src.err(), history::NotStored())) return srv_.fail(w, r, src.err());
    const core::Error* e = kel::As<core::Error>(src.err());
    return writeError(w, "NOT_STORED", e ? e->Message : src.err().Text());
  }
  history::TrendQuery q{*from, *to, *maxPoints, r.Query("mode") == "changes"};
  auto t = history::ReadTrend(r.ctx, *d_.db, *src, q);
  if (!t) return srv_.fail(w, r, t.err());

  writeJSON(w, 200, [&](core::JsonWriter& j) {
    // from and to are the resolved times, so a client that sent neither learns which range it got.
    j.BeginObject()
        .Field("tagId", *id)
        .Field("table", src->Table)
        .Field("column", src->Column)
        .Field("from", core::FormatTime(*from))
        .Field("to", core::FormatTime(*to))
        .Field("bucketMs", t->BucketMs)
        .Field("gapMs", t->GapMs)
        .Key("points")
        .BeginArray();
    // The value is already JSON text, hence Raw.
    for (const history::TrendPoint& p : t->Points) j.BeginArray().Int(p.Ms).Raw(p.Value).EndArray();
    j.EndArray();
    // These three fields appear only when they say something; a zero or false value is left out.
    if (t->SummaryUntil != 0) j.Field("summaryUntil", t->SummaryUntil);
    if (t->SummaryBucketMs != 0) j.Field("summaryBucketMs", t->SummaryBucketMs);
    if (t->Truncated) j.Field("truncated", true);
    j.EndObject();
  });
}

}  // namespace kel::api
