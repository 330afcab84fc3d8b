// What the dashboard screen draws of the widgets whose figures only the server can work
// out: a static table's cell texts, the most frequent alarms and a current value. Each
// is read exactly as the PDF reads it, so screen and print agree.
#include <cmath>

#include "internal/core/json.hpp"
#include "internal/history/series.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/statictable.hpp"
#include "internal/reports/taglabel.hpp"
#include "internal/store/errors.hpp"

namespace kel::reports {

namespace {

std::string noteJSON(std::string_view text) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Field("note", text).EndObject();
  return out;
}

kel::Result<std::string> staticJSON(dashDoc& d, const widgetProps& wp) {
  auto got = readStaticTexts(d, wp, readStaticProps(wp.raw));
  if (!got) return got.err();
  if (!got->note.empty()) return noteJSON(got->note);
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Key("cells").BeginObject();
  for (const auto& [k, v] : got->cells) j.Field(k, v);
  j.EndObject().EndObject();
  return out;
}

kel::Result<std::string> alarmsJSON(dashDoc& d, const widgetProps& wp) {
  const DashboardOptions& o = d.options();
  if (!o.Alarms || !o.DB) return noteJSON("The alarm history cannot be read.");
  auto [from, to] = d.window(wp);
  AlarmWidgetQuery section;
  section.Summary = true;
  auto tables = o.Alarms(d.ctx(), *o.DB, from, o.Loc, section, to);
  if (!tables || tables->empty()) return noteJSON("The alarm history cannot be read.");
  const Table& t = tables->front();
  if (t.Rows.empty()) return noteJSON(t.Empty);
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Key("header").BeginArray();
  for (const auto& h : t.Header) j.String(h);
  j.EndArray().Key("rows").BeginArray();
  for (const auto& row : t.Rows) {
    j.BeginArray();
    for (const auto& c : row) j.String(c);
    j.EndArray();
  }
  j.EndArray().EndObject();
  return out;
}

void number(core::JsonWriter& j, std::string_view key, std::optional<double> v) {
  j.Key(key);
  if (v && std::isfinite(*v))
    j.Double(*v);
  else
    j.Null();
}

// A lamp's or a live gauge's current value; else the figure of the window with the
// function, and for a comparing figure the one of the window before.
std::string figureJSON(const dashDoc& d, const widgetProps& wp, bool live) {
  if (wp.tags.empty()) return noteJSON("No tag chosen.");
  const int64_t tag = wp.tags[0].tagId;
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject();
  if (live) {
    number(j, "value", d.liveNumber(tag));
    j.Field("unit", d.tagOf(tag).unit);
    j.EndObject();
    return out;
  }
  auto [from, to] = d.window(wp);
  const std::string fn = wp.fn.empty() ? "avg" : wp.fn;
  auto fig = d.total(tag, fn, from, to);
  if (!fig) return noteJSON("No history for this tag.");
  number(j, "value", fig->value);
  j.Field("unit", fig->unit);
  if (wp.compare)
    if (auto before = d.total(tag, fn, from - (to - from), from))
      number(j, "before", before->value);
  j.EndObject();
  return out;
}

std::int64_t unixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The pens of a trend as the PDF plots them: the window cut into equal slots, each the
// mean of the samples in it; a slot without samples is null.
std::string trendJSON(const dashDoc& d, const widgetProps& wp) {
  if (wp.tags.empty()) return noteJSON("No tags chosen.");
  auto [from, to] = d.window(wp);
  const double span = std::chrono::duration<double>(to - from).count();
  const DashboardOptions& o = d.options();
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Key("series").BeginArray();
  const std::vector<std::string> names = d.penNames(wp);
  for (size_t i = 0; i < wp.tags.size(); ++i) {
    j.BeginObject().Field("name", names[i]);
    auto hist = o.DB && span > 0 ? history::Load(d.ctx(), *o.DB, wp.tags[i].tagId, from, to)
                                 : kel::Result<aggregate::Series>(store::NotFound());
    if (!hist) {
      j.Field("error", "No history for this tag.").EndObject();
      continue;
    }
    const std::vector<std::optional<double>> slots = trendSlots(*hist, from, span);
    j.Field("unit", hist->Unit).Key("points").BeginArray();
    for (size_t l = 0; l < slots.size(); ++l) {
      const double mid = (static_cast<double>(l) + 0.5) * span / kTrendSlots;
      j.BeginArray().Int(unixMs(from) + static_cast<int64_t>(mid * 1000));
      if (slots[l])
        j.Double(*slots[l]);
      else
        j.Null();
      j.EndArray();
    }
    j.EndArray().EndObject();
  }
  j.EndArray().EndObject();
  return out;
}

// Bars and the bucket table: one figure per bucket and tag; the pie: one per tag.
std::string bucketJSON(const dashDoc& d, const widgetProps& wp, std::string_view kind) {
  if (wp.tags.empty()) return noteJSON("No tags chosen.");
  auto [from, to] = d.window(wp);
  const bool table = kind == "table";
  const std::string fn = !wp.fn.empty() ? wp.fn : table ? "avg" : "delta";
  const std::string bucket = !wp.bucket.empty() ? wp.bucket : table ? "hour" : "shift";
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Field("fn", fn).Field("bucket", bucket).Key("series").BeginArray();
  std::vector<dashDoc::bucketRead> reads;
  const std::vector<std::string> names = d.penNames(wp);
  for (size_t i = 0; i < wp.tags.size(); ++i) {
    j.BeginObject().Field("name", names[i]);
    if (kind == "pie") {
      auto f = d.total(wp.tags[i].tagId, fn, from, to);
      if (!f)
        j.Field("error", "No history for this tag.");
      else {
        j.Field("unit", f->unit);
        number(j, "value", f->value);
      }
      j.EndObject();
      continue;
    }
    auto b = d.buckets(wp.tags[i].tagId, fn, bucket, from, to);
    if (!b) {
      j.Field("error", "No history for this tag.").EndObject();
      continue;
    }
    if (table) reads.push_back(*b);
    // The bucket table's column heading, as the PDF prints it.
    j.Field("unit", b->unit).Field("heading", columnHeading(names[i], b->unit));
    j.Key("buckets").BeginArray();
    for (const auto& r : b->results) {
      j.BeginObject().Field("start", unixMs(r.start)).Field("label", r.label);
      number(j, "value", r.value);
      j.EndObject();
    }
    j.EndArray().EndObject();
  }
  j.EndArray();
  // The table's first periods, before logging began, read as one row that says so.
  if (const dashDoc::notLogged none = d.notLoggedYet(reads, from); none.rows > 0)
    j.Field("notLoggedRows", static_cast<int64_t>(none.rows))
        .Field("loggingBegan", unixMs(none.began));
  j.EndObject();
  return out;
}

// A row table's column headings, as the PDF prints them.
kel::Result<std::string> headingsJSON(const dashDoc& d, const widgetProps& wp) {
  auto heads = rowHeadings(d, wp.table);
  if (!heads) return heads.err();
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Key("headings").BeginObject();
  for (const auto& [column, heading] : *heads) j.Field(column, heading);
  j.EndObject().EndObject();
  return out;
}

}  // namespace

bool HasScreenRead(std::string_view kind) {
  return kind == "rows" || kind == "static" || kind == "alarms" || kind == "gauge" ||
         kind == "status" || kind == "kpi" || kind == "trend" || kind == "area" || kind == "bar" ||
         kind == "table" || kind == "pie";
}

kel::Result<std::string> ScreenWidget(const core::Context& ctx, DashboardOptions opts,
                                      const dashboards::Widget& w) {
  dashDoc d(ctx, std::move(opts), painters());
  const widgetProps wp = readWidgetProps(w.Props);
  if (w.Kind == "rows") return headingsJSON(d, wp);
  if (w.Kind == "static") return staticJSON(d, wp);
  if (w.Kind == "alarms") return alarmsJSON(d, wp);
  if (w.Kind == "trend" || w.Kind == "area") return trendJSON(d, wp);
  if (w.Kind == "bar" || w.Kind == "table" || w.Kind == "pie") return bucketJSON(d, wp, w.Kind);
  return figureJSON(d, wp, w.Kind == "status" || (w.Kind == "gauge" && wp.live));
}

}  // namespace kel::reports
