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

// Supplies two optional report sections from the store. loadLogbook builds one query from the
// filters, swaps each entry's type for its label from logbookLabels and reports whether the list
// was cut; csvLogbook then prints what the report holds of it. addOEE turns one OEE computation
// into four more columns, appended to the report's parallel lists and to the caller's series.
constexpr int kMaxEntries = 2000;

// The member whose key matches k: exactly, else regardless of case (as the logbook's own
// settings are read).
const json::value* member(const json::object& o, std::string_view k) {
  // The exact key wins over one that differs in case, wherever the two stand in the object.
  if (const json::value* v = o.if_contains(k)) return v;
  for (const auto& kv : o)
    if (model::EqualFold(kv.key(), k)) return &kv.value();
  return nullptr;
}

}  // namespace

std::map<std::string, std::string> logbookLabels(const core::Context& ctx, store::Q& q) {
  const std::map<std::string, std::string> builtIn = {
      {"note", "Note"},
      {"handover", "Shift handover"},
      {"maintenance", "Maintenance"},
      {"quality", "Quality check"},
      {"safety", "Safety / near-miss"},
      {"incident", "Incident"},
  };
  // A failed read and an unset setting are treated alike: the report goes on with the built-in
  // labels instead of returning an error.
  auto stored = store::GetSetting(ctx, q, "logbook_config");
  if (!stored || !*stored) return builtIn;
  auto v = core::ParseJSON(**stored);
  if (!v || !v->is_object()) return builtIn;
  const json::value* types = member(v->as_object(), "types");
  if (!types || !types->is_array()) return builtIn;
  // Stored types are laid over the built-in ones: a stored value "note" replaces the label "Note",
  // and an unknown value adds a label.
  std::map<std::string, std::string> labels = builtIn;
  for (const auto& t : types->as_array()) {
    // A setting of the wrong shape is not half used.
    if (!t.is_object()) return builtIn;
    const json::value* value = member(t.as_object(), "value");
    const json::value* label = member(t.as_object(), "label");
    // Only a wrong type, such as a number, drops the whole setting. An absent or null member
    // passes here, and the next check skips that one entry.
    if ((value && !value->is_null() && !value->is_string()) ||
        (label && !label->is_null() && !label->is_string()))
      return builtIn;
    if (!value || !value->is_string() || !label || !label->is_string()) continue;
    labels[std::string(value->as_string())] = std::string(label->as_string());
  }
  return labels;
}

kel::Result<std::vector<LogbookEntry>> loadLogbook(const core::Context& ctx, store::Q& q,
                                                   const std::vector<std::string>& categories,
                                                   const std::string& source, WallTime from,
                                                   WallTime to, bool* cut) {
  // The end is exclusive, so an entry exactly on the boundary of two adjoining periods is listed
  // in one of them only.
  store::Args args{from, to};
  std::string sql =
      "SELECT ts, username, category, source, note FROM logbook_entries WHERE ts >= $1 AND ts "
      "< $2";
  if (!categories.empty()) {
    // The argument is appended first, so that args.size() is its placeholder number: source
    // becomes $4 after categories, or $3 without them.
    args.emplace_back(categories);
    sql += fmt::format(" AND category = ANY(${})", args.size());
  }
  if (!source.empty()) {
    args.emplace_back(source);
    sql += fmt::format(" AND source = ${}", args.size());
  }
  // One more than is printed, so that a cut list can say so.
  sql += fmt::format(" ORDER BY ts, id LIMIT {}", kMaxEntries + 1);
  const auto labels = logbookLabels(ctx, q);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<LogbookEntry> out;
  while (rows->Next()) {
    LogbookEntry e;
    if (kel::Err err = rows->Scan(e.At, e.User, e.Type, e.Equipment, e.Note)) return err;
    // A type without a label keeps its stored key.
    if (auto l = labels.find(e.Type); l != labels.end()) e.Type = l->second;
    out.push_back(std::move(e));
  }
  if (kel::Err err = rows->Error()) return err;
  // 2001 rows fetched means there are more: the extra one is dropped and 2000 remain.
  const bool more = out.size() > static_cast<size_t>(kMaxEntries);
  if (more) out.resize(kMaxEntries);
  if (cut) *cut = more;
  return out;
}

void csvLogbook(const reports::Result& r, safeCSV& w) {
  // An unset Logbook means the section was not asked for; one that is set but empty still gets its
  // headings.
  if (!r.Logbook) return;
  w.Write({""});
  w.Write({"Logbook"});
  w.Write({"Time", "Type", "User", "Equipment", "Note"});
  for (const auto& e : *r.Logbook) w.Write(cells(e, r.Loc));
  if (!r.LogbookNote.empty()) w.Write({r.LogbookNote});
}

kel::Err addOEE(const core::Context& ctx, store::Q& q, const OEEConfig& c, reports::Result& r,
                std::vector<std::vector<aggregate::Result>>& series,
                const aggregate::Bucketer& rows, WallTime from, WallTime to, WallTime now) {
  const oee::Inputs in{c.RunningTagID, c.CountTagID, c.RejectTagID, false, c.IdealPerHour};
  auto f = oee::Compute(ctx, q, in, rows, from, to, oee::Elapsed(now));
  // Returns before r or series is touched, so a failed computation adds no partial columns.
  if (!f) return f.err();
  for (const auto& m : f->Missing) r.Missing.push_back("OEE " + m);
  using field = std::optional<double> oee::Row::*;
  const field fields[4] = {&oee::Row::Availability, &oee::Row::Performance, &oee::Row::Quality,
                           &oee::Row::OEE};
  const char* names[4] = {"Availability (%)", "Performance (%)", "Quality (%)", "OEE (%)"};
  // Each pass adds one element to every list, which keeps a column at the same index in Units,
  // Decimals, Total and series. A value that could not be computed stays an empty optional.
  for (size_t k = 0; k < 4; ++k) {
    std::vector<aggregate::Result> s;
    s.reserve(f->Buckets.size());
    for (const auto& b : f->Buckets)
      s.push_back(aggregate::Result{b.Start, b.End, b.Label, b.R.*fields[k], 0});
    r.Header.push_back(names[k]);
    r.Units.push_back("%");
    r.Decimals.push_back(1);
    series.push_back(std::move(s));
    r.Total.push_back(f->Total.R.*fields[k]);
  }
  return {};
}

}  // namespace kel::reports
