// The logbook's config and its reads.
#include "internal/logbook/logbook.hpp"

#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::logbook {

namespace json = boost::json;

namespace {

// Turns the config between its JSON and Config, and builds the queries that read entries.
// LoadConfig passes the setting's text through DecodeConfig and falls back to DefaultConfig, while
// ToJSON and WriteFields write the same three keys that DecodeConfig reads. List grows its SQL and
// its arguments side by side, with user text going in as arguments and through likeEsc where it is
// a pattern. Reading is stateless: what a function needs comes in with its parameters.
std::string likeEsc(std::string_view s) {
  std::string out = "%";
  for (char c : s) {
    // The backslash is the escape character of the queries, so it needs escaping itself: 50%_a
    // becomes %50\%\_a%, which finds that literal text anywhere in the column.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

}  // namespace

bool Config::CanExport(std::string_view role) const {
  // Holds even when the configured list leaves the role out or is empty, so saving a config cannot
  // lock administrators out of the export.
  if (role == "admin") return true;
  for (const std::string& r : ExportRoles)
    if (r == role) return true;
  return false;
}

Config DefaultConfig() {
  Config c;
  c.Types = {{"note", "Note"},
             {"handover", "Shift handover"},
             {"maintenance", "Maintenance"},
             {"quality", "Quality check"},
             {"safety", "Safety / near-miss"},
             {"incident", "Incident"}};
  c.ExportRoles = {"supervisor", "admin"};
  return c;
}

// Absent and null keys leave c as it is, and list items are appended to what c already holds, so
// pass a fresh Config to get just the JSON's content. After false, c may be partly filled and
// should be dropped.
bool DecodeConfig(const json::value& v, Config& c) {
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  if (const json::value* t = o.if_contains("types"); t && !t->is_null()) {
    if (!t->is_array()) return false;
    for (const json::value& e : t->get_array()) {
      if (!e.is_object()) return false;
      Type ty;
      // Pairs each key with the member it fills; a missing label leaves an empty string, not a
      // failure.
      for (auto [k, dst] : {std::pair{"value", &ty.Value}, {"label", &ty.Label}})
        if (const json::value* x = e.get_object().if_contains(k); x && !x->is_null()) {
          if (!x->is_string()) return false;
          *dst = std::string(x->get_string());
        }
      c.Types.push_back(std::move(ty));
    }
  }
  if (const json::value* d = o.if_contains("retentionDays"); d && !d->is_null()) {
    // The range is tested before the cast to int, which could otherwise change the number; a value
    // held as a double is refused as well.
    if (!d->is_int64() || d->get_int64() < INT32_MIN || d->get_int64() > INT32_MAX) return false;
    c.RetentionDays = static_cast<int>(d->get_int64());
  }
  if (const json::value* rs = o.if_contains("exportRoles"); rs && !rs->is_null()) {
    if (!rs->is_array()) return false;
    for (const json::value& e : rs->get_array()) {
      if (!e.is_string()) return false;
      c.ExportRoles.emplace_back(e.get_string());
    }
  }
  return true;
}

// Leaves the braces to the caller, so that the fields can stand inside a larger object.
void WriteFields(core::JsonWriter& j, const Config& c) {
  j.Key("types").BeginArray();
  for (const Type& t : c.Types)
    j.BeginObject().Field("value", t.Value).Field("label", t.Label).EndObject();
  j.EndArray().Field("retentionDays", c.RetentionDays).Key("exportRoles").BeginArray();
  for (const std::string& r : c.ExportRoles) j.String(r);
  j.EndArray();
}

std::string ToJSON(const Config& c) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject();
  WriteFields(j, c);
  j.EndObject();
  return out;
}

// A setting that was never stored, or that does not decode, gives the defaults without an error;
// an error is returned just for a failed read.
std::pair<Config, kel::Err> LoadConfig(const core::Context& ctx, store::Q& q) {
  auto stored = store::GetSetting(ctx, q, "logbook_config");
  if (!stored) return {DefaultConfig(), stored.err()};
  if (!*stored) return {DefaultConfig(), {}};
  auto v = core::ParseJSON(**stored);
  Config c;
  if (!v || !DecodeConfig(*v, c)) return {DefaultConfig(), {}};
  // Fills in the types alone: a stored retention and an empty role list stay as they were saved.
  if (c.Types.empty()) c.Types = DefaultConfig().Types;
  return {std::move(c), {}};
}

void WriteJSON(core::JsonWriter& j, const Entry& e) {
  j.BeginObject()
      .Field("id", e.ID)
      .Field("ts", core::FormatTime(e.TS))
      .Field("username", e.Username)
      .Field("category", e.Category)
      .Field("source", e.Source)
      .Field("note", e.Note)
      .EndObject();
}

Result<std::vector<Entry>> List(const core::Context& ctx, store::Q& q, const Filter& f) {
  std::string sql =
      "SELECT id, ts, username, category, source, note FROM logbook_entries WHERE ts >= $1 AND "
      "ts <= $2";
  store::Args args{f.From, f.To};
  // Gives the number of the argument about to be added, so call it before emplace_back: with From
  // and To in place it returns $3.
  auto next = [&] { return "$" + std::to_string(args.size() + 1); };
  if (!f.Source.empty()) {
    sql += " AND source = " + next();
    args.emplace_back(f.Source);
  }
  if (!f.Categories.empty()) {
    sql += " AND category = ANY(" + next() + "::text[])";
    args.emplace_back(f.Categories);
  }
  if (!f.User.empty()) {
    sql += " AND username ILIKE " + next() + " ESCAPE '\\'";
    args.emplace_back(likeEsc(f.User));
  }
  if (!f.Search.empty()) {
    // Both comparisons share one placeholder, because the text is added to the arguments once.
    const std::string p = next();
    sql += " AND (note ILIKE " + p + " ESCAPE '\\' OR source ILIKE " + p + " ESCAPE '\\')";
    args.emplace_back(likeEsc(f.Search));
  }
  // The id settles the order of entries with the same time; a limit of 0 or less means kListLimit.
  sql += " ORDER BY ts DESC, id DESC LIMIT " + std::to_string(f.Limit > 0 ? f.Limit : kListLimit);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<Entry> out;
  while (rows->Next()) {
    Entry e;
    // The order of the targets must match the columns of the SELECT.
    if (kel::Err err = rows->Scan(e.ID, e.TS, e.Username, e.Category, e.Source, e.Note)) return err;
    out.push_back(std::move(e));
  }
  // The loop also ends when reading fails, so without this check a broken read would pass for a
  // shorter list.
  if (kel::Err err = rows->Error()) return err;
  return out;
}

Result<std::vector<std::string>> Sources(const core::Context& ctx, store::Q& q) {
  auto rows = q.Query(ctx,
                      "SELECT DISTINCT source FROM logbook_entries WHERE source <> '' "
                      "ORDER BY source LIMIT 1000");
  if (!rows) return rows.err();
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string s;
    if (kel::Err e = rows->Scan(s)) return e;
    out.push_back(std::move(s));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

}  // namespace kel::logbook
