#include "internal/api/logbook/logbook.hpp"

#include <date/tz.h>

#include <boost/json.hpp>
#include <map>

#include "internal/api/identity.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/reports/result.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/store.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

constexpr int kListLimit = 5000;
constexpr int kMaxTypes = 30;

struct logbookEntry {
  int64_t ID = 0;
  core::WallTime TS{};
  std::string Username, Category, Source, Note;
};

void writeEntry(core::JsonWriter& j, const logbookEntry& e) {
  j.BeginObject()
      .Field("id", e.ID)
      .Field("ts", core::FormatTime(e.TS))
      .Field("username", e.Username)
      .Field("category", e.Category)
      .Field("source", e.Source)
      .Field("note", e.Note)
      .EndObject();
}

void writeConfigFields(core::JsonWriter& j, const logbookConfig& c) {
  j.Key("types").BeginArray();
  for (const logbookType& t : c.Types)
    j.BeginObject().Field("value", t.Value).Field("label", t.Label).EndObject();
  j.EndArray().Field("retentionDays", c.RetentionDays).Key("exportRoles").BeginArray();
  for (const std::string& r : c.ExportRoles) j.String(r);
  j.EndArray();
}

std::string configJSON(const logbookConfig& c) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject();
  writeConfigFields(j, c);
  j.EndObject();
  return out;
}

void writeView(Response& w, const logbookConfig& c, std::string_view role) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    writeConfigFields(j, c);
    j.Field("canExport", c.canExport(role)).EndObject();
  });
}

// Decodes a stored or sent config; false when the JSON does not have its shape.
bool decodeConfig(const json::value& v, logbookConfig& c, bool& rolesGiven) {
  if (!v.is_object()) return false;
  const json::object& o = v.get_object();
  rolesGiven = false;
  if (const json::value* t = o.if_contains("types"); t && !t->is_null()) {
    if (!t->is_array()) return false;
    for (const json::value& e : t->get_array()) {
      if (!e.is_object()) return false;
      logbookType ty;
      for (auto [k, dst] : {std::pair{"value", &ty.Value}, {"label", &ty.Label}})
        if (const json::value* x = e.get_object().if_contains(k); x && !x->is_null()) {
          if (!x->is_string()) return false;
          *dst = std::string(x->get_string());
        }
      c.Types.push_back(std::move(ty));
    }
  }
  if (const json::value* d = o.if_contains("retentionDays"); d && !d->is_null()) {
    if (!d->is_int64() || d->get_int64() < INT32_MIN || d->get_int64() > INT32_MAX) return false;
    c.RetentionDays = static_cast<int>(d->get_int64());
  }
  if (const json::value* rs = o.if_contains("exportRoles"); rs && !rs->is_null()) {
    if (!rs->is_array()) return false;
    rolesGiven = true;
    for (const json::value& e : rs->get_array()) {
      if (!e.is_string()) return false;
      c.ExportRoles.emplace_back(e.get_string());
    }
  }
  return true;
}

bool validCode(std::string_view s) {
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || s.size() > 30 || !ok(s[0])) return false;
  for (char c : s)
    if (!ok(c) && c != '_' && c != '-') return false;
  return true;
}

std::string likeEsc(std::string_view s) {
  std::string out = "%";
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

struct logbookFilter {
  core::WallTime from{}, to{};
  std::string source;
  std::vector<std::string> categories;
  std::string user, search;
  int limit = kListLimit;
};

logbookFilter filterOf(const Request& r, core::WallTime from, core::WallTime to) {
  logbookFilter f;
  f.from = from;
  f.to = to;
  const std::string cats = r.Query("category");
  for (size_t start = 0; start <= cats.size();) {
    size_t comma = cats.find(',', start);
    if (comma == std::string::npos) comma = cats.size();
    std::string_view part = core::TrimSpace(std::string_view(cats).substr(start, comma - start));
    if (!part.empty()) f.categories.emplace_back(part);
    start = comma + 1;
  }
  f.source = r.Query("source");
  f.user = std::string(core::TrimSpace(r.Query("user")));
  f.search = std::string(core::TrimSpace(r.Query("q")));
  return f;
}

Result<std::vector<logbookEntry>> queryLogbook(const core::Context& ctx, store::Q& q,
                                               const logbookFilter& f) {
  std::string sql =
      "SELECT id, ts, username, category, source, note FROM logbook_entries WHERE ts >= $1 AND "
      "ts <= $2";
  store::Args args{f.from, f.to};
  auto next = [&] { return "$" + std::to_string(args.size() + 1); };
  if (!f.source.empty()) {
    sql += " AND source = " + next();
    args.emplace_back(f.source);
  }
  if (!f.categories.empty()) {
    sql += " AND category = ANY(" + next() + "::text[])";
    args.emplace_back(f.categories);
  }
  if (!f.user.empty()) {
    sql += " AND username ILIKE " + next() + " ESCAPE '\\'";
    args.emplace_back(likeEsc(f.user));
  }
  if (!f.search.empty()) {
    const std::string p = next();
    sql += " AND (note ILIKE " + p + " ESCAPE '\\' OR source ILIKE " + p + " ESCAPE '\\')";
    args.emplace_back(likeEsc(f.search));
  }
  sql += " ORDER BY ts DESC, id DESC LIMIT " + std::to_string(f.limit > 0 ? f.limit : kListLimit);
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<logbookEntry> out;
  while (rows->Next()) {
    logbookEntry e;
    if (kel::Err err = rows->Scan(e.ID, e.TS, e.Username, e.Category, e.Source, e.Note)) return err;
    out.push_back(std::move(e));
  }
  if (kel::Err err = rows->Error()) return err;
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  core::JsonWriter(out).String(s);
  return out;
}

}  // namespace

bool logbookConfig::canExport(std::string_view role) const {
  if (role == "admin") return true;
  for (const std::string& r : ExportRoles)
    if (r == role) return true;
  return false;
}

logbookConfig defaultLogbookConfig() {
  logbookConfig c;
  c.Types = {{"note", "Note"},
             {"handover", "Shift handover"},
             {"maintenance", "Maintenance"},
             {"quality", "Quality check"},
             {"safety", "Safety / near-miss"},
             {"incident", "Incident"}};
  c.ExportRoles = {"supervisor", "admin"};
  return c;
}

std::pair<logbookConfig, kel::Err> loadLogbookConfig(const core::Context& ctx, store::Q& q) {
  auto stored = store::GetSetting(ctx, q, "logbook_config");
  if (!stored) return {defaultLogbookConfig(), stored.err()};
  if (!*stored) return {defaultLogbookConfig(), {}};
  auto v = core::ParseJSON(**stored);
  logbookConfig c;
  bool rolesGiven = false;
  if (!v || !decodeConfig(*v, c, rolesGiven)) return {defaultLogbookConfig(), {}};
  if (c.Types.empty()) c.Types = defaultLogbookConfig().Types;
  return {std::move(c), {}};
}

Logbook::Logbook(Server& srv, LogbookDeps deps) : srv_(srv), d_(std::move(deps)) {}

void Logbook::Register(RouteSet& s) {
  auto h = [this](void (Logbook::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("listLogbook", h(&Logbook::listLogbook));
  s.Handle("addLogbook", h(&Logbook::addLogbook));
  s.Handle("appLogbookConfig", h(&Logbook::appLogbookConfig));
  s.Handle("logbookSources", h(&Logbook::logbookSources));
  s.Handle("logbookPDF", h(&Logbook::logbookPDF));
  s.Handle("putLogbookConfig", h(&Logbook::putLogbookConfig));
}

void Logbook::appLogbookConfig(Response& w, Request& r) {
  auto [c, err] = loadLogbookConfig(r.ctx, *d_.db);
  if (err) return srv_.fail(w, r, err);
  writeView(w, c, currentUser(r).Role);
}

void Logbook::putLogbookConfig(Response& w, Request& r) {
  logbookConfig c;
  bool shaped = true, rolesGiven = false;
  if (!readJSON(w, r, [&](JsonIn& in) {
        shaped = in.Value() && decodeConfig(*in.Value(), c, rolesGiven);
      }))
    return;
  if (!shaped) return writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
  if (c.Types.empty() || c.Types.size() > kMaxTypes)
    return validationError(w, "types", "Offer 1 to 30 entry types");
  for (size_t i = 0; i < c.Types.size(); ++i) {
    logbookType& t = c.Types[i];
    t.Label = std::string(core::TrimSpace(t.Label));
    const std::string at = "types[" + std::to_string(i) + "]";
    if (!validCode(t.Value))
      return validationError(
          w, at + ".value",
          "A type's code is lower-case letters, digits, - or _, up to 30, e.g. quality");
    for (size_t k = 0; k < i; ++k)
      if (c.Types[k].Value == t.Value)
        return validationError(w, at + ".value", "Type " + t.Value + " is listed twice");
    if (t.Label.empty() || t.Label.size() > 40)
      return validationError(w, at + ".label", "Give each type a name of up to 40 characters");
  }
  if (c.RetentionDays < 0 || c.RetentionDays > 36500)
    return validationError(w, "retentionDays", "Keep entries 0 (for ever) to 36500 days");
  for (const std::string& role : c.ExportRoles)
    if (role != "viewer" && role != "user" && role != "supervisor" && role != "admin")
      return validationError(w, "exportRoles", "Unknown role " + role);
  auto [before, err] = loadLogbookConfig(r.ctx, *d_.db);
  if (err) return srv_.fail(w, r, err);
  const User& u = currentUser(r);
  kel::Err e = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err pe = store::PutSetting(r.ctx, tx, "logbook_config", configJSON(c))) return pe;
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = "update";
    ev.Entity = "logbook_config";
    ev.Details = store::AuditDetails{{"before", configJSON(before)}, {"after", configJSON(c)}};
    return store::AppendAudit(r.ctx, tx, ev);
  });
  if (e) return srv_.fail(w, r, e);
  writeView(w, c, u.Role);
}

void Logbook::listLogbook(Response& w, Request& r) {
  bool ok = true;
  // Checked in the order of the query's fields, so two bad times name "from".
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  const core::WallTime end = to ? *to : (d_.clock ? d_.clock->Now() : core::RealClock().Now());
  const core::WallTime start = from ? *from : end - std::chrono::hours(168);
  auto list = queryLogbook(r.ctx, *d_.db, filterOf(r, start, end));
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const logbookEntry& e : *list) writeEntry(j, e);
    j.EndArray();
  });
}

void Logbook::logbookSources(Response& w, Request& r) {
  auto rows = d_.db->Query(r.ctx,
                           "SELECT DISTINCT source FROM logbook_entries WHERE source <> '' "
                           "ORDER BY source LIMIT 1000");
  if (!rows) return srv_.fail(w, r, rows.err());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string s;
    if (kel::Err e = rows->Scan(s)) return srv_.fail(w, r, e);
    out.push_back(std::move(s));
  }
  if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const std::string& s : out) j.String(s);
    j.EndArray();
  });
}

void Logbook::addLogbook(Response& w, Request& r) {
  const User& u = currentUser(r);
  if (u.Role == "viewer") return writeError(w, "FORBIDDEN", "Viewers cannot write in the logbook");
  std::string category, source, note;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Str("category", category).Str("source", source).Str("note", note);
      }))
    return;
  note = std::string(core::TrimSpace(note));
  if (note.empty() || note.size() > 2000)
    return validationError(w, "note", "Write a note of 1 to 2000 characters");
  if (source.size() > 100)
    return validationError(w, "source", "The equipment name can be at most 100 characters");
  auto [c, err] = loadLogbookConfig(r.ctx, *d_.db);
  if (err) return srv_.fail(w, r, err);
  if (category.empty()) category = c.Types.front().Value;
  bool known = false;
  std::string labels;
  for (const logbookType& t : c.Types) {
    known = known || t.Value == category;
    labels += (labels.empty() ? "" : ", ") + t.Label;
  }
  if (!known) return validationError(w, "category", "Choose one of: " + labels);
  logbookEntry e;
  kel::Err txErr = store::InTx(r.ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err ie =
            tx.QueryRow(r.ctx,
                        "INSERT INTO logbook_entries (username, category, source, note) VALUES "
                        "($1, $2, $3, $4) RETURNING id, ts, username, category, source, note",
                        {u.Username, category, core::TrimSpace(source), note})
                .Scan(e.ID, e.TS, e.Username, e.Category, e.Source, e.Note))
      return ie;
    store::AuditEvent ev;
    ev.UserID = u.ID;
    ev.Username = u.Username;
    ev.Action = "create";
    ev.Entity = "logbook";
    ev.EntityID = std::to_string(e.ID);
    ev.Details = store::AuditDetails{{"id", std::to_string(e.ID)},
                                     {"ts", jsonString(core::FormatTime(e.TS))},
                                     {"username", jsonString(e.Username)},
                                     {"category", jsonString(e.Category)},
                                     {"source", jsonString(e.Source)},
                                     {"note", jsonString(e.Note)},
                                     {"record", jsonString("21 CFR Part 11")}};
    return store::AppendAudit(r.ctx, tx, ev);
  });
  if (txErr) return srv_.fail(w, r, txErr);
  writeJSON(w, 201, [&](core::JsonWriter& j) { writeEntry(j, e); });
}

void Logbook::logbookPDF(Response& w, Request& r) {
  auto [c, err] = loadLogbookConfig(r.ctx, *d_.db);
  if (err) return srv_.fail(w, r, err);
  const User& u = currentUser(r);
  if (!c.canExport(u.Role))
    return writeError(w, "FORBIDDEN", "Your role may not export the logbook");
  bool ok = true;
  // Checked in the order of the query's fields, so two bad times name "from".
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  const core::WallTime end = to ? *to : (d_.clock ? d_.clock->Now() : core::RealClock().Now());
  const core::WallTime start = from ? *from : end - std::chrono::hours(168);
  logbookFilter f = filterOf(r, start, end);
  // One more than is shown, so a cut list says so instead of passing for the whole period.
  f.limit = kListLimit + 1;
  auto list = queryLogbook(r.ctx, *d_.db, f);
  if (!list) return srv_.fail(w, r, list.err());
  const bool truncated = list->size() > static_cast<size_t>(kListLimit);
  if (truncated) list->resize(kListLimit);

  std::map<std::string, std::string, std::less<>> labels;
  for (const logbookType& t : c.Types) labels.emplace(t.Value, t.Label);
  auto local = [this](core::WallTime t, const char* format) {
    const auto s = std::chrono::time_point_cast<std::chrono::seconds>(t);
    if (!d_.zone) return date::format(format, s);
    return date::format(format, date::make_zoned(d_.zone, s).get_local_time());
  };
  reports::Result res;
  res.Report = "Logbook";
  res.From = start;
  res.To = end;
  res.Title = "Shift handover logbook";
  res.Header = {"Period"};
  res.Loc = d_.zone;
  if (d_.siteName) res.Brand.Company = d_.siteName();
  res.Logbook.emplace();
  res.Logbook->reserve(list->size());
  for (auto e = list->rbegin(); e != list->rend(); ++e) {
    auto l = labels.find(e->Category);
    res.Logbook->push_back(
        {e->TS, l == labels.end() ? e->Category : l->second, e->Username, e->Source, e->Note});
  }
  if (truncated) res.LogbookNote = "Only the newest 5000 entries of the period are shown.";
  auto doc = res.PDF();
  if (!doc) return srv_.fail(w, r, doc.err());

  store::AuditEvent ev;
  ev.UserID = u.ID;
  ev.Username = u.Username;
  ev.Action = "export";
  ev.Entity = "logbook";
  ev.Details = store::AuditDetails{{"format", jsonString("pdf")},
                                   {"from", jsonString(core::FormatTime(start))},
                                   {"to", jsonString(core::FormatTime(end))},
                                   {"entries", std::to_string(list->size())}};
  if (truncated) (*ev.Details)["truncated"] = "true";
  if (kel::Err e = store::AppendAudit(r.ctx, *d_.db, ev))
    srv_.log().Warn("logbook export not audited", {{"err", e.Text()}});

  w.Header().Set("Content-Type", "application/pdf");
  w.Header().Set("Content-Disposition", "attachment; filename=\"logbook_" +
                                            local(start, "%Y-%m-%d") + "_to_" +
                                            local(end, "%Y-%m-%d") + ".pdf\"");
  w.WriteHeader(200);
  w.Write(*doc);
}

Result<int64_t> PruneLogbook(const core::Context& ctx, store::Q& q) {
  auto [c, err] = loadLogbookConfig(ctx, q);
  if (err) return err;
  if (c.RetentionDays <= 0) return int64_t{0};
  int64_t rows = 0;
  kel::Err e = store::InTx(ctx, q, [&](store::Tx& tx) -> kel::Err {
    // The guard lets deletes through only while this transaction-local flag is on.
    if (auto s = tx.Exec(ctx, "SELECT set_config('tolvane.retention', 'on', true)"); !s)
      return s.err();
    auto d =
        tx.Exec(ctx, "DELETE FROM logbook_entries WHERE ts < now() - make_interval(days => $1)",
                {c.RetentionDays});
    if (!d) return d.err();
    rows = d->rowsAffected;
    if (rows == 0) return {};
    store::AuditEvent ev;
    ev.Username = "system";
    ev.Action = "delete";
    ev.Entity = "logbook";
    ev.Details = store::AuditDetails{{"reason", jsonString("retention")},
                                     {"olderThanDays", std::to_string(c.RetentionDays)},
                                     {"rows", std::to_string(rows)}};
    return store::AppendAudit(ctx, tx, ev);
  });
  if (e) return e;
  return rows;
}

}  // namespace kel::api
