// Periods and the result builder: tag columns from logged history, then the sections
// in their fixed order, then the rows by exact bucket start.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/series.hpp"
#include "internal/model/text.hpp"
#include "internal/reports/build.hpp"
#include "internal/reports/form.hpp"
#include "internal/reports/logbook.hpp"
#include "internal/reports/reportpdf.hpp"
#include "internal/reports/sections.hpp"

namespace kel::reports {

const kel::Err& SectionUnavailable() {
  // One shared error, which notAvailable wraps with the section's name.
  static const kel::Err e = kel::Err::New("this section is not available in this build");
  return e;
}

SectionSteps& Sections() {
  // Filled from builtinSections on the first call. The reference is to the one table that build
  // reads, so a step replaced through it takes effect in later reports.
  static SectionSteps s = builtinSections();
  return s;
}

core::Duration productionDay(const std::vector<ShiftDef>& shifts, const Report& r) {
  // Only a longer period split into shift rows is moved, so that it starts with the first shift
  // and not at midnight.
  if (r.RowsPer != "shift" || r.Period == "shift") return core::Duration{0};
  std::optional<int> earliest;
  for (const auto& s : shifts) {
    const size_t colon = s.start.find(':');
    // A start without a colon, or whose parts std::stoi can't read, is left out of the search.
    if (colon == std::string::npos) continue;
    int h = 0, m = 0;
    try {
      h = std::stoi(s.start.substr(0, colon));
      m = std::stoi(s.start.substr(colon + 1));
    } catch (...) {
      continue;
    }
    const int v = h * 60 + m;
    if (!earliest || v < *earliest) earliest = v;
  }
  // With no usable start, or a first shift at 00:00, the period keeps its calendar bounds.
  if (!earliest || *earliest <= 0) return core::Duration{0};
  return std::chrono::minutes(*earliest);
}

std::tuple<WallTime, WallTime, std::string> periodOf(WallTime t, const date::time_zone* loc,
                                                     const std::vector<ShiftDef>& shifts,
                                                     const Report& r) {
  // The time is moved back by the offset, put in its bucket, and the bounds are moved forward
  // again. With a daily period and a first shift at 06:00, Tuesday 03:00 counts as Monday 21:00,
  // so the period runs from Monday 06:00 to Tuesday 06:00.
  const core::Duration off = productionDay(shifts, r);
  const aggregate::Bucketer b = aggregate::NewBucketer(r.Period, loc, shifts);
  auto [start, label] = b.Start(t - off);
  WallTime end = b.Next(start);
  return {start + off, end + off, label};
}

std::pair<WallTime, WallTime> Previous(WallTime t, const date::time_zone* loc,
                                       const std::vector<ShiftDef>& shifts, const Report& r) {
  auto [start, end, label] = periodOf(t, loc, shifts, r);
  // The instant just before this period's start lies in the one before it, so periods of unequal
  // length, such as months, need no arithmetic of their own.
  auto [ps, pe, pl] = periodOf(start - std::chrono::nanoseconds(1), loc, shifts, r);
  return {ps, pe};
}

std::string minuteForm(WallTime t, const date::time_zone* loc) {
  // Seconds are cut off, not rounded. Without a zone the text is in UTC.
  auto mins = std::chrono::floor<std::chrono::minutes>(t);
  if (!loc) return date::format("%Y-%m-%d %H:%M", mins);
  return date::format("%Y-%m-%d %H:%M", date::make_zoned(loc, mins).get_local_time());
}

kel::Result<reports::Result> Build(const core::Context& ctx, store::Q& q,
                                   const catalog::Catalog* cat, WallTime t,
                                   const date::time_zone* loc, const Report& r,
                                   const std::vector<ShiftDef>& shifts, WallTime made) {
  // The period is the one that holds t; BuildRange takes its bounds as given instead. Both hand
  // over to build and drop the partly filled result when it fails.
  auto [from, to, label] = periodOf(t, loc, shifts, r);
  reports::Result out;
  if (kel::Err e = build(ctx, q, cat, loc, r, shifts, from, to, label, out, made)) return e;
  return out;
}

kel::Result<reports::Result> BuildRange(const core::Context& ctx, store::Q& q,
                                        const catalog::Catalog* cat, WallTime from,
                                        const date::time_zone* loc, const Report& r, WallTime to,
                                        const std::vector<ShiftDef>& shifts, WallTime made) {
  // The label below is local time, and minuteForm would fall back to UTC without a zone.
  if (!loc) return kel::Err::New("report range: a time zone is required");
  const std::string label = minuteForm(from, loc) + " to " + minuteForm(to, loc);
  reports::Result out;
  if (kel::Err e = build(ctx, q, cat, loc, r, shifts, from, to, label, out, made)) return e;
  return out;
}

namespace {

kel::Err notAvailable(std::string_view name) {
  return kel::Err::Wrap(SectionUnavailable(), std::string(name));
}

// Runs a section's step with its error prefix.
kel::Err section(std::string_view name, const SectionStep& step, const SectionEnv& env,
                 const Report& r, reports::Result& out, bool wrap = true) {
  // A section that is asked for but has no step fails the report, named even when wrap is false;
  // wrap only decides whether the step's own error gets the name.
  if (!step) return notAvailable(name);
  kel::Err e = step(env, r, out);
  if (!e || !wrap) return e;
  return kel::Err::Wrap(e, std::string(name));
}

}  // namespace

namespace {

std::string_view figureWord(std::string_view fn) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"avg", "avg"},        {"min", "min"},           {"max", "max"},
      {"sum", "sum"},        {"last", "last"},         {"count", "count"},
      {"delta", "increase"}, {"integral", "integral"}, {"runtime", "hours on"},
  };
  // A function not in the table stands for itself in the heading.
  for (const auto& [f, word] : kWords)
    if (f == fn) return word;
  return fn;
}

}  // namespace

std::string defaultHeading(std::string_view label, std::string_view fn) {
  const std::string_view word = figureWord(fn);
  // "Flow" with delta gives "Flow increase"; an empty function leaves the label alone.
  return word.empty() ? std::string(label) : std::string(label) + " " + std::string(word);
}

kel::Err build(const core::Context& ctx, store::Q& q, const catalog::Catalog* cat,
               const date::time_zone* loc, const Report& r, const std::vector<ShiftDef>& shifts,
               WallTime from, WallTime to, const std::string& label, reports::Result& out,
               WallTime made) {
  // Fills out in an order that later parts rely on: columns, then sections, then rows, then calcs,
  // then the count of rows from before logging began. The header starts with the period's own
  // column, so column i has its heading at i + 1 but its unit, decimals and total at i.
  out.Report = r.Name;
  out.From = from;
  out.To = to;
  out.Loc = loc;
  out.Title = r.Name + " — " + label;
  out.Header = {"Period"};
  out.Brand = r.Brand;
  // A brand title replaces the whole title, period label included; one of blanks only doesn't
  // count.
  if (!model::detail::Trim(r.Brand.Title).empty()) out.Title = r.Brand.Title;

  const aggregate::Bucketer rows = aggregate::NewBucketer(r.RowsPer, loc, shifts);
  std::vector<std::vector<aggregate::Result>> series;
  // Taken once and kept for the whole build: the two column loops below must find the same tags,
  // or the default labels would go to the wrong columns.
  std::shared_ptr<const catalog::Snapshot> snap = cat ? cat->Snapshot() : nullptr;
  // The default labels of the columns' tags, read together: the table as a whole decides
  // whether they name their machines.
  std::vector<tagName> columnTags;
  for (const Column& c : r.Columns)
    if (const catalog::Tag* tag = snap ? snap->Tag(c.TagID) : nullptr)
      columnTags.push_back({tag->Machine, tag->Name});
  const std::vector<std::string> defaults = defaultTagLabels(columnTags);
  // Counts found tags, not columns, since defaults has no entry for a column whose tag is unknown.
  // With three columns and the second unknown, the third takes defaults[1].
  size_t nextDefault = 0;
  std::vector<std::pair<std::string, std::optional<WallTime>>> logged;  // table, first value
  for (const Column& c : r.Columns) {
    const catalog::Tag* tag = snap ? snap->Tag(c.TagID) : nullptr;
    // Hides the parameter of the same name inside the loop; the period's label has gone into the
    // title by now.
    std::string label = c.Label;
    // Moves on even when the column has a label of its own, because its tag was still added to
    // columnTags.
    const std::string byDefault = tag ? defaults[nextDefault++] : std::string();
    if (tag && label.empty()) {
      label = byDefault;
      // A tag without a name of its own (a system tag) goes by its path.
      label = defaultHeading(label.empty() ? tag->Path : label, c.Fn);
    }
    const std::string unit = tag ? aggregate::UnitFor(c.Fn, tag->Unit) : std::string();
    const std::string heading = columnHeading(label, unit);
    out.Header.push_back(heading);
    out.Units.push_back(unit);
    out.Decimals.push_back(static_cast<int>(c.Decimals));
    auto s = history::Load(ctx, q, c.TagID, from, to);
    if (!s) {
      // A tag without stored history doesn't fail the report. Its column gets an empty series and
      // an empty total, so that the lists stay level and later columns keep their index; any other
      // error ends the build.
      if (kel::Is(s.err(), history::NotStored())) {
        out.Missing.push_back(heading);
        series.emplace_back();
        out.Total.push_back(std::nullopt);
        continue;
      }
      return kel::Err::Wrap(s.err(), heading);
    }
    // Keeps the time of the first point in the range, or none, for loggingBegan at the end.
    // Columns without stored history don't get here.
    logged.emplace_back(
        s->Table, s->Points.empty() ? std::nullopt : std::optional<WallTime>(s->Points.front().T));
    series.push_back(aggregate::Compute(s->Points, rows, c.Fn, s->MaxGap, from, to));
    out.Total.push_back(aggregate::Total(s->Points, c.Fn, s->MaxGap, from, to));
  }

  // Stands in for the time of making when the caller passed a default made.
  const WallTime now = core::RealClock().Now();
  const SectionEnv env{
      ctx, q, cat, loc, shifts, rows, from, to, now, made == WallTime{} ? now : made, series};
  // Sections run in this order whatever the report's own order, and the first to fail ends the
  // build. They come after the column loop because env takes the finished series.
  const SectionSteps& steps = Sections();
  if (r.OEE)
    if (kel::Err e = section("oee", steps.oee, env, r, out, false)) return e;
  if (r.Logbook)
    if (kel::Err e = section("logbook", steps.logbook, env, r, out)) return e;
  if (r.Alarms)
    if (kel::Err e = section("alarms", steps.alarms, env, r, out)) return e;
  if (r.Audit)
    if (kel::Err e = section("audit", steps.audit, env, r, out)) return e;
  if (r.Utilities)
    if (kel::Err e = section("utilities", steps.utilities, env, r, out)) return e;
  if (r.Form)
    if (kel::Err e = section("form", steps.form, env, r, out)) return e;
  out.Draft = r.RequiresApproval;

  // Cells by exact bucket start.
  std::vector<std::map<WallTime, std::optional<double>>> byStart(series.size());
  // Indexed by start so that columns line up by time and not by position, as a series may lack
  // some buckets.
  for (size_t i = 0; i < series.size(); ++i)
    for (const auto& b : series[i]) byStart[i][b.start] = b.value;
  // from need not be a bucket's start. If it is 08:30 and rows are hourly, the first row is the
  // bucket that holds it, starting at 08:00.
  auto [start, first] = rows.Start(from);
  std::string lab = first;
  // The end is exclusive: a bucket that starts at to gets no row. kMaxBuckets bounds the rows of a
  // long range with short buckets.
  for (size_t n = 0; start < to && n < aggregate::kMaxBuckets; ++n) {
    out.Labels.push_back(lab);
    std::vector<std::optional<double>> row;
    row.reserve(series.size());
    for (const auto& m : byStart) {
      auto it = m.find(start);
      // A bucket that is absent and one without a value both become an empty cell.
      row.push_back(it == m.end() ? std::nullopt : it->second);
    }
    out.Rows.push_back(std::move(row));
    start = rows.Next(start);
    lab = rows.Start(start).second;
  }

  // Unlike the sections above, calcs waits until the rows are in out.
  if (!r.Calcs.empty())
    if (kel::Err e = section("calcs", steps.calcs, env, r, out, false)) return e;

  // An error ends the build, while an empty optional means there is no start of logging to report.
  auto began = loggingBegan(ctx, q, logged, from);
  if (!began) return began.err();
  if (*began) {
    size_t k = 0;
    WallTime s0 = rows.Start(from).first;
    // Counts the leading rows that are empty and end no later than the start of logging. With
    // hourly rows from 00:00 and logging from 02:30, the first two qualify; the third ends at
    // 03:00 and stops the count, as does any row with a value.
    for (; k < out.Rows.size(); ++k, s0 = rows.Next(s0)) {
      const bool empty = std::all_of(out.Rows[k].begin(), out.Rows[k].end(),
                                     [](const auto& v) { return !v.has_value(); });
      if (!empty || rows.Next(s0) > **began) break;
    }
    // Both fields are set together, and only for at least one such row; the JSON writer goes by
    // the count.
    if (k > 0) {
      out.LoggingBegan = **began;
      out.NotLoggedRows = k;
    }
  }
  return {};
}

// ---- JSON ----

void WriteJSON(core::JsonWriter& w, const Table& t) {
  w.BeginObject().Field("title", t.Title).Key("header").BeginArray();
  for (const auto& h : t.Header) w.String(h);
  w.EndArray().Key("rows").BeginArray();
  for (const auto& row : t.Rows) {
    w.BeginArray();
    for (const auto& c : row) w.String(c);
    w.EndArray();
  }
  w.EndArray();
  // The text for a table without rows is written only when there is one.
  if (!t.Empty.empty()) w.Field("empty", t.Empty);
  w.EndObject();
}

namespace {
void optNum(core::JsonWriter& w, const std::optional<double>& v) {
  // A missing number is written as null so that the values after it keep their place in the array.
  if (v)
    w.Double(*v);
  else
    w.Null();
}
}  // namespace

void WriteJSON(core::JsonWriter& w, const reports::Result& r) {
  // Rows hold values only, and their period names go in the separate labels array, so the header
  // has the extra first entry "Period". Missing columns, the not-logged count, logbook, tables,
  // draft and form are left out when there is nothing to tell.
  w.BeginObject()
      .Field("report", r.Report)
      .Field("from", core::FormatTime(r.From))
      .Field("to", core::FormatTime(r.To))
      .Field("title", r.Title);
  w.Key("header").BeginArray();
  for (const auto& h : r.Header) w.String(h);
  w.EndArray().Key("rows").BeginArray();
  for (const auto& row : r.Rows) {
    w.BeginArray();
    for (const auto& c : row) optNum(w, c);
    w.EndArray();
  }
  w.EndArray().Key("labels").BeginArray();
  for (const auto& l : r.Labels) w.String(l);
  w.EndArray().Key("total").BeginArray();
  for (const auto& t : r.Total) optNum(w, t);
  w.EndArray().Key("decimals").BeginArray();
  for (int d : r.Decimals) w.Int(d);
  w.EndArray();
  if (!r.Missing.empty()) {
    w.Key("missing").BeginArray();
    for (const auto& m : r.Missing) w.String(m);
    w.EndArray();
  }
  if (r.NotLoggedRows > 0)
    w.Field("notLoggedRows", static_cast<int64_t>(r.NotLoggedRows))
        .Field("loggingBegan", core::FormatTime(r.LoggingBegan));
  w.Key("brand");
  WriteJSON(w, r.Brand);
  // A logbook that was asked for but has no entries is left out, like one not asked for.
  if (r.Logbook && !r.Logbook->empty()) {
    w.Key("logbook").BeginArray();
    for (const auto& e : *r.Logbook)
      w.BeginObject()
          .Field("ts", core::FormatTime(e.At))
          .Field("username", e.User)
          .Field("category", e.Type)
          .Field("source", e.Equipment)
          .Field("note", e.Note)
          .EndObject();
    w.EndArray();
  }
  if (!r.Tables.empty()) {
    w.Key("tables").BeginArray();
    for (const auto& t : r.Tables) WriteJSON(w, t);
    w.EndArray();
  }
  if (r.Draft) w.Field("draft", true);
  if (r.Form) {
    w.Key("form");
    WriteJSON(w, *r.Form);
  }
  w.EndObject();
}

// ---- CSV ----

CSVBlocks& CSVHooks() {
  // The blocks that CSV calls for the form and the logbook. The reference is to one shared object,
  // so replacing a hook changes every later export.
  static CSVBlocks b{csvForm, csvLogbook};
  return b;
}

std::string SafeCSVCell(std::string_view cell) {
  if (cell.empty()) return std::string(cell);
  const char c = cell[0];
  // Spreadsheets may read a cell with one of these first characters as a formula, so such text
  // gets a leading apostrophe: "=1+2" becomes "'=1+2".
  if (c != '=' && c != '+' && c != '-' && c != '@' && c != '\t' && c != '\r')
    return std::string(cell);
  // A number stays a number.
  const std::string s(cell);
  char* end = nullptr;
  errno = 0;
  (void)std::strtod(s.c_str(), &end);
  // Only a cell that parses to its end counts as a number: "-5.2" stays, "-5 kg" gets the
  // apostrophe. The tab and return are tested again because strtod skips leading white space and
  // would accept a tab followed by 5.
  if (end && end != s.c_str() && *end == '\0' && c != '\t' && c != '\r') return s;
  return "'" + s;
}

void safeCSV::Write(const std::vector<std::string>& record) {
  for (size_t i = 0; i < record.size(); ++i) {
    if (i) out_ += ',';
    // The apostrophe goes in before the test for quoting, so the quotes enclose the finished cell.
    const std::string cell = SafeCSVCell(record[i]);
    // Leading white space is quoted too, so that a reader which trims bare cells keeps it.
    const bool quote = cell.find_first_of(",\"\r\n") != std::string::npos ||
                       (!cell.empty() && std::isspace(static_cast<unsigned char>(cell[0])));
    if (!quote) {
      out_ += cell;
      continue;
    }
    out_ += '"';
    for (char ch : cell) {
      // A quote inside a quoted cell is doubled, so a"b is written as "a""b".
      if (ch == '"') out_ += '"';
      out_ += ch;
    }
    out_ += '"';
  }
  out_ += '\n';
}

std::string CSV(const reports::Result& r) {
  std::string out;
  safeCSV w(out);
  w.Write({r.Title});
  // Shown in the report's zone, or in UTC when it has none.
  w.Write({"From", minuteForm(r.From, r.Loc), "To", minuteForm(r.To, r.Loc)});
  w.Write(r.Header);
  for (size_t i = 0; i < r.Rows.size(); ++i) {
    // The label fills the "Period" column, which the rows themselves lack. A row without a label
    // gets an empty cell, and a column without a decimals entry prints with none.
    std::vector<std::string> rec{i < r.Labels.size() ? r.Labels[i] : std::string()};
    for (size_t j = 0; j < r.Rows[i].size(); ++j)
      rec.push_back(format(r.Rows[i][j], j < r.Decimals.size() ? r.Decimals[j] : 0));
    w.Write(rec);
  }
  // "Total" takes the place of the period label, so the totals stand under their own columns.
  std::vector<std::string> total{"Total"};
  for (size_t j = 0; j < r.Total.size(); ++j)
    total.push_back(format(r.Total[j], j < r.Decimals.size() ? r.Decimals[j] : 0));
  w.Write(total);
  // A hook may be empty; its block is then left out of the export without an error.
  if (r.Form && CSVHooks().form) CSVHooks().form(r, w);
  if (r.Logbook && CSVHooks().logbook) CSVHooks().logbook(r, w);
  for (const Table* t : allTables(r)) {
    // One empty cell makes a blank line, which sets each table apart from the block before it.
    w.Write({""});
    w.Write({t->Title});
    w.Write(t->Header);
    for (const auto& row : t->Rows) w.Write(row);
  }
  return out;
}

}  // namespace kel::reports
