// The logbook and OEE sections: reading the shift logbook and its type labels, the
// logbook's CSV block, and the OEE columns from the OEE computation.
#include "internal/reports/logbook.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"
#include "internal/model/text.hpp"
#include "internal/oee/calc.hpp"
#include "internal/oee/periods.hpp"
#include "internal/store/store.hpp"

namespace kel::reports {

namespace json = boost::json;

namespace {

constexpr int kMaxEntries = 2000;

}  // namespace

std::map<std::string, std::string> logbookLabels(const core::Context& ctx, store::Q& q) {
  std::map<std::string, std::string> labels = {
      {"note", "Note"},
      {"handover", "Shift handover"},
      {"maintenance", "Maintenance"},
      {"quality", "Quality check"},
      {"safety", "Safety / near-miss"},
      {"incident", "Incident"},
  };
  auto stored = store::GetSetting(ctx, q, "logbook_config");
  if (!stored || !*stored) return labels;
  auto v = core::ParseJSON(**stored);
  if (!v || !v->is_object()) return labels;
  const json::value* types = v->as_object().if_contains("types");
  if (!types || !types->is_array()) return labels;
  for (const auto& t : types->as_array()) {
    if (!t.is_object()) continue;
    const json::value* value = t.as_object().if_contains("value");
    const json::value* label = t.as_object().if_contains("label");
    if (!value || !value->is_string() || !label || !label->is_string()) continue;
    const std::string key(value->as_string());
    // Values match without regard to case: a listed value replaces a built-in one.
    for (auto it = labels.begin(); it != labels.end();)
      it = model::EqualFold(it->first, key) ? labels.erase(it) : std::next(it);
    labels[key] = std::string(label->as_string());
  }
  return labels;
}

kel::Result<std::vector<LogbookEntry>> loadLogbook(const core::Context& ctx, store::Q& q,
                                                   const std::vector<std::string>& categories,
                                                   const std::string& source, WallTime from,
                                                   WallTime to) {
  store::Args args{from, to};
  std::string sql =
      "SELECT ts, username, category, source, note FROM logbook_entries WHERE ts >= $1 AND ts "
      "< $2";
  if (!categories.empty()) {
    args.emplace_back(categories);
    sql += fmt::format(" AND category = ANY(${})", args.size());
  }
  if (!source.empty()) {
    args.emplace_back(source);
    sql += fmt::format(" AND source = ${}", args.size());
  }
  sql += fmt::format(" ORDER BY ts, id LIMIT {}", kMaxEntries);
  const auto labels = logbookLabels(ctx, q);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<LogbookEntry> out;
  while (rows->Next()) {
    LogbookEntry e;
    if (kel::Err err = rows->Scan(e.At, e.User, e.Type, e.Equipment, e.Note)) return err;
    for (const auto& [value, label] : labels)
      if (model::EqualFold(value, e.Type)) {
        e.Type = label;
        break;
      }
    out.push_back(std::move(e));
  }
  if (kel::Err err = rows->Error()) return err;
  return out;
}

void csvLogbook(const reports::Result& r, safeCSV& w) {
  if (!r.Logbook) return;
  w.Write({""});
  w.Write({"Logbook"});
  w.Write({"Time", "Type", "User", "Equipment", "Note"});
  for (const auto& e : *r.Logbook) w.Write(cells(e, r.Loc));
}

kel::Err addOEE(const core::Context& ctx, store::Q& q, const OEEConfig& c, reports::Result& r,
                std::vector<std::vector<aggregate::Result>>& series,
                const aggregate::Bucketer& rows, WallTime from, WallTime to, WallTime now) {
  const oee::Inputs in{c.RunningTagID, c.CountTagID, c.RejectTagID, false, c.IdealPerHour};
  auto f = oee::Compute(ctx, q, in, rows, from, to, oee::Elapsed(now));
  if (!f) return f.err();
  for (const auto& m : f->Missing) r.Missing.push_back("OEE " + m);
  using field = std::optional<double> oee::Row::*;
  const field fields[4] = {&oee::Row::Availability, &oee::Row::Performance, &oee::Row::Quality,
                           &oee::Row::OEE};
  const char* names[4] = {"Availability (%)", "Performance (%)", "Quality (%)", "OEE (%)"};
  for (size_t k = 0; k < 4; ++k) {
    std::vector<aggregate::Result> s;
    s.reserve(f->Buckets.size());
    for (const auto& b : f->Buckets)
      s.push_back(aggregate::Result{b.Start, b.End, b.Label, b.R.*fields[k], 0});
    r.Header.push_back(names[k]);
    r.Decimals.push_back(1);
    series.push_back(std::move(s));
    r.Total.push_back(f->Total.R.*fields[k]);
  }
  return {};
}

}  // namespace kel::reports
