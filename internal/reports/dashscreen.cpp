// What the dashboard screen draws of the widgets whose figures only the server can work
// out: a static table's cell texts, the most frequent alarms and a current value. Each
// is read exactly as the PDF reads it, so screen and print agree.
#include <cmath>

#include "internal/core/json.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/statictable.hpp"

namespace kel::reports {

namespace {

std::string noteJSON(std::string_view text) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Field("note", text).EndObject();
  return out;
}

kel::Result<std::string> staticJSON(dashDoc& d, const widgetProps& wp) {
  const staticProps p = readStaticProps(wp.raw);
  std::optional<staticRows> rows;
  if (wp.table.tableId != 0) {
    if (!d.rows().q || !d.rows().ctx) return noteJSON("The rows cannot be read.");
    auto [from, to] = d.window(wp);
    auto got = readLogged(d.rows(), wp.table.tableId, {}, from, to, 1000, false);
    if (!got) return noteJSON("The rows cannot be read.");
    rows = staticRows{std::move(got->names), std::move(got->rows)};
  }
  std::map<std::string, std::string> texts;
  try {
    texts =
        computeStatic(p, rows ? &*rows : nullptr, d.options().Loc, [&d] { return d.ctx().Done(); });
  } catch (const fStop&) {
    return d.ctx().Err();
  }
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Key("cells").BeginObject();
  for (const auto& [k, v] : texts) j.Field(k, v);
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

}  // namespace

bool HasScreenRead(std::string_view kind) {
  return kind == "static" || kind == "alarms" || kind == "gauge" || kind == "status" ||
         kind == "kpi";
}

kel::Result<std::string> ScreenWidget(const core::Context& ctx, DashboardOptions opts,
                                      const dashboards::Widget& w) {
  dashDoc d(ctx, std::move(opts), painters());
  const widgetProps wp = readWidgetProps(w.Props);
  if (w.Kind == "static") return staticJSON(d, wp);
  if (w.Kind == "alarms") return alarmsJSON(d, wp);
  return figureJSON(d, wp, w.Kind == "status" || (w.Kind == "gauge" && wp.live));
}

}  // namespace kel::reports
