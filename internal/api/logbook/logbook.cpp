/*
 * Serves the shift logbook over HTTP: its settings, its list of entries and sources, new entries,
 * and an export as PDF. Each handler reads its parameters or body, calls the logbook functions
 * with the request's context and the database, and turns an error into an answer through the
 * server's fail(). The list and the export build their filter with the same helper and the same
 * default period, so equal queries cover the same entries up to the export's limit. Changes and
 * exports are made in the name of the signed-in user.
 */
#include "internal/api/logbook/logbook.hpp"

#include <date/tz.h>

#include <map>

#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/logbook/changes.hpp"
#include "internal/reports/result.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {

logbook::Actor logbookActor(const Request& r) {
  const User& u = currentUser(r);
  return logbook::Actor{u.ID, u.Username};
}

// canExport is worked out for the role passed in, so two users can get different answers from the
// same settings.
void writeView(Response& w, const logbook::Config& c, std::string_view role) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    logbook::WriteFields(j, c);
    j.Field("canExport", c.CanExport(role)).EndObject();
  });
}

logbook::Filter filterOf(const Request& r, core::WallTime from, core::WallTime to) {
  logbook::Filter f;
  f.From = from;
  f.To = to;
  const std::string cats = r.Query("category");
  // Splits at commas, trims each part and skips empty ones. For "a, b" the first pass takes "a"
  // and moves start to 2, the second finds no comma, takes "b" and sets start to 5, past the size
  // of 4, which ends the loop. An empty parameter runs once and adds nothing.
  for (size_t start = 0; start <= cats.size();) {
    size_t comma = cats.find(',', start);
    if (comma == std::string::npos) comma = cats.size();
    std::string_view part = core::TrimSpace(std::string_view(cats).substr(start, comma - start));
    if (!part.empty()) f.Categories.emplace_back(part);
    start = comma + 1;
  }
  // Taken exactly as sent, while user and q lose the spaces around them.
  f.Source = r.Query("source");
  f.User = std::string(core::TrimSpace(r.Query("user")));
  f.Search = std::string(core::TrimSpace(r.Query("q")));
  return f;
}

}  // namespace

Logbook::Logbook(Server& srv, LogbookDeps deps) : srv_(srv), d_(std::move(deps)) {}

void Logbook::Register(RouteSet& s) {
  // Turns a member function into a route handler. The handlers hold this pointer, so the Logbook
  // must outlive the routes it registers.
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
  auto [c, err] = logbook::LoadConfig(r.ctx, *d_.db);
  if (err) return srv_.fail(w, r, err);
  writeView(w, c, currentUser(r).Role);
}

void Logbook::putLogbookConfig(Response& w, Request& r) {
  logbook::Config c;
  // Tells two failures apart: readJSON returning false ends the handler at once, while shaped
  // turns false when the body was read but does not decode as a logbook configuration.
  bool shaped = true;
  if (!readJSON(w, r,
                [&](JsonIn& in) { shaped = in.Value() && logbook::DecodeConfig(*in.Value(), c); }))
    return;
  if (!shaped) return writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
  // c is moved from here, so the answer is written from what SaveConfig returned.
  auto saved = logbook::SaveConfig(r.ctx, *d_.db, logbookActor(r), std::move(c), srv_.clock());
  if (!saved) return srv_.fail(w, r, saved.err());
  writeView(w, *saved, currentUser(r).Role);
}

void Logbook::listLogbook(Response& w, Request& r) {
  bool ok = true;
  // Checked in the order of the query's fields, so two bad times name "from".
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  const core::WallTime end = to ? *to : clock().Now();
  // The default start is 168 hours, seven days, before the end and not before now: with only "to"
  // set to 15 January 12:00 the list begins on 8 January 12:00.
  const core::WallTime start = from ? *from : end - std::chrono::hours(168);
  auto list = logbook::List(r.ctx, *d_.db, filterOf(r, start, end));
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const logbook::Entry& e : *list) logbook::WriteJSON(j, e);
    j.EndArray();
  });
}

void Logbook::logbookSources(Response& w, Request& r) {
  auto list = logbook::Sources(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const std::string& s : *list) j.String(s);
    j.EndArray();
  });
}

void Logbook::addLogbook(Response& w, Request& r) {
  // Checked before the body is read, so a viewer gets the same refusal whatever was sent.
  if (currentUser(r).Role == "viewer")
    return writeError(w, "FORBIDDEN", "Viewers cannot write in the logbook");
  logbook::NewEntry n;
  if (!readJSON(w, r, [&](JsonIn& in) {
        // A key that is absent or null leaves the field of n as it was, so checking for missing
        // values is up to AddEntry.
        in.Str("category", n.Category).Str("source", n.Source).Str("note", n.Note);
      }))
    return;
  auto e = logbook::AddEntry(r.ctx, *d_.db, logbookActor(r), std::move(n), srv_.clock());
  if (!e) return srv_.fail(w, r, e.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { logbook::WriteJSON(j, *e); });
}

void Logbook::logbookPDF(Response& w, Request& r) {
  auto [c, err] = logbook::LoadConfig(r.ctx, *d_.db);
  if (err) return srv_.fail(w, r, err);
  const User& u = currentUser(r);
  // The right to export comes from the stored settings, so they have to be loaded before anything
  // else is decided.
  if (!c.CanExport(u.Role))
    return writeError(w, "FORBIDDEN", "Your role may not export the logbook");
  bool ok = true;
  // Checked in the order of the query's fields, so two bad times name "from".
  auto from = timeParam(w, r, "from", ok);
  if (!ok) return;
  auto to = timeParam(w, r, "to", ok);
  if (!ok) return;
  const core::WallTime end = to ? *to : clock().Now();
  const core::WallTime start = from ? *from : end - std::chrono::hours(168);
  logbook::Filter f = filterOf(r, start, end);
  // One more than is shown, so a cut list says so instead of passing for the whole period.
  f.Limit = logbook::kListLimit + 1;
  auto list = logbook::List(r.ctx, *d_.db, f);
  if (!list) return srv_.fail(w, r, list.err());
  // With a limit of 5000, 5001 rows mean that more exist; the extra row is then cut off and only
  // serves as the sign. Exactly 5000 rows count as complete.
  const bool truncated = list->size() > static_cast<size_t>(logbook::kListLimit);
  if (truncated) list->resize(logbook::kListLimit);

  std::map<std::string, std::string, std::less<>> labels;
  // emplace keeps the first label if a value occurs twice in the settings.
  for (const logbook::Type& t : c.Types) labels.emplace(t.Value, t.Label);
  // Formats in the site's time zone, or in UTC when no zone is set. The time is cut to whole
  // seconds first.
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
  // Walks the list backwards, so the document runs in the opposite order to the list answer. The
  // cut above has to come first, because it removes rows from the end of the original order.
  for (auto e = list->rbegin(); e != list->rend(); ++e) {
    auto l = labels.find(e->Category);
    // A category without a label in the current settings, such as one since removed, is printed by
    // its stored value.
    res.Logbook->push_back(
        {e->TS, l == labels.end() ? e->Category : l->second, e->Username, e->Source, e->Note});
  }
  // The number is part of the text, so it has to be changed together with kListLimit.
  if (truncated) res.LogbookNote = "Only the newest 5000 entries of the period are shown.";
  // Made in full before any header is set, so a failure can still be answered as an error and is
  // not audited as an export.
  auto doc = res.PDF();
  if (!doc) return srv_.fail(w, r, doc.err());
  // A failed audit is only logged and the user still gets the document. The count passed is the
  // one after the cut.
  if (kel::Err e = logbook::AuditExport(r.ctx, *d_.db, logbookActor(r), "pdf", start, end,
                                        list->size(), truncated, srv_.clock()))
    srv_.log().Warn("logbook export not audited", {{"err", e.Text()}});

  w.Header().Set("Content-Type", "application/pdf");
  // The dates in the file name are local ones, so near midnight they can differ from the UTC dates
  // of the query.
  w.Header().Set("Content-Disposition", "attachment; filename=\"logbook_" +
                                            local(start, "%Y-%m-%d") + "_to_" +
                                            local(end, "%Y-%m-%d") + ".pdf\"");
  w.WriteHeader(200);
  w.Write(*doc);
}

// Used for the default end of a period; saving and auditing are handed the server's clock instead.
const core::Clock& Logbook::clock() const { return d_.clock ? *d_.clock : core::RealClock(); }

}  // namespace kel::api
