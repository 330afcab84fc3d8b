// The report dashboard routes over package dashboards and the dashboard PDF renderer.
#include "internal/api/reports/dashboards.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>
#include <charconv>

#include "internal/api/jsonin.hpp"
#include "internal/api/params.hpp"
#include "internal/api/reports/reports.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/dashboards/changes.hpp"
#include "internal/live/live.hpp"
#include "internal/model/text.hpp"
#include "internal/platform/smtp/mail.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/sections.hpp"
#include "internal/reports/statictable.hpp"
#include "internal/reports/where/where.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace json = boost::json;

namespace {

// Base64 grows data by a third, so a picture of 3,145,728 bytes takes 4,194,304 characters. Six of
// those would fill the whole limit, so with the rest of the body at most five of full size fit.
constexpr int64_t kMaxPrintBody = 25'165'824;  // 24 MiB: pictures ride along
constexpr size_t kMaxPictures = 20;
constexpr size_t kMaxPictureBytes = 3'145'728;
// 400 times 86,400 seconds. readRange refuses only what is longer, so exactly 400 days passes.
constexpr auto kMaxPrintRange = std::chrono::seconds(34'560'000);  // 400 days
constexpr size_t kMaxRecipients = 50;
// Applies to the PDF and equally to a single widget's screen read.
constexpr auto kPDFDeadline = std::chrono::seconds(30);

// The definition is kept as raw JSON text for readBody to parse separately, which lets a wrong key
// be reported at its place inside it.
struct dashboardBody {
  std::optional<int64_t> folderID;
  std::string name;
  int64_t version = 0;
  std::string definition;
};

// Reads a dashboardBody; false after answering.
bool readBody(Response& w, const Request& r, dashboardBody& b, dashboards::Definition& def) {
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Int("folderId", b.folderID)
            .Str("name", b.name)
            .Int("version", b.version)
            .Raw("definition", b.definition);
      }))
    return false;
  // A missing, blank or null definition counts as an empty one and skips the checks below. On a
  // save, that empty definition is what goes to ChangeDashboard.
  if (model::detail::Trim(b.definition).empty() || b.definition == "null") {
    def = dashboards::Definition{};
    return true;
  }
  auto parsed = dashboards::ParseDefinition(b.definition);
  if (!parsed) {
    // The reader names the wrong key's place inside the definition.
    const core::Error* e = kel::As<core::Error>(parsed.err());
    // Prefixes the parser's place with "definition.", so "tabs" becomes "definition.tabs". An
    // error without a place, or one about the definition itself, is reported as plain
    // "definition".
    const std::string field = !e || e->Field.empty() || e->Field == "definition"
                                  ? "definition"
                                  : "definition." + e->Field;
    writeError(w, "BAD_REQUEST", "Wrong type for " + field, field);
    return false;
  }
  def = std::move(*parsed);
  // A static table's formula that cannot work is refused at its cell, so that the
  // designer shows it there; nothing is stored.
  for (size_t i = 0; i < def.Tabs.size(); ++i)
    for (size_t j = 0; j < def.Tabs[i].Widgets.size(); ++j) {
      const dashboards::Widget& wd = def.Tabs[i].Widgets[j];
      if (wd.Kind != "static" || wd.Props.empty()) continue;
      if (auto f = reports::staticFinding(wd.Props)) {
        validationError(w,
                        fmt::format("definition.tabs[{}].widgets[{}].props.cells.{}", i, j, f->key),
                        f->finding);
        return false;
      }
      // The formulas of one table together may read only so many cells.
      if (auto work = reports::staticWork(wd.Props); !work.over.empty()) {
        validationError(
            w, fmt::format("definition.tabs[{}].widgets[{}].props.cells.{}", i, j, work.over),
            fmt::format("The formulas of this table read more than {} cells in all; this cell "
                        "passes that. Use smaller ranges or fewer formulas.",
                        reports::kMaxStaticWork));
        return false;
      }
    }
  return true;
}

// One body shape for saving a document, printing and mailing; each handler uses the fields it
// needs. Values, filters, screenFilter and images hold raw JSON text and are parsed later, if at
// all.
struct dashboardCopy {
  std::string title;
  std::string from, to;
  std::string values, filters, screenFilter, images;
  std::vector<std::string> recipients;
  std::string subject;
};

// The caller sets the limit, because a print body may carry pictures and is allowed more than a
// saved copy. False means that the answer has been written.
bool readCopy(Response& w, const Request& r, dashboardCopy& c, int64_t limit) {
  return readJSONLimit(
      w, r,
      [&](JsonIn& in) {
        in.Str("title", c.title)
            .Str("from", c.from)
            .Str("to", c.to)
            .Raw("values", c.values)
            .Raw("filters", c.filters)
            .Raw("screenFilter", c.screenFilter)
            .Raw("images", c.images)
            .StrList("recipients", c.recipients)
            .Str("subject", c.subject);
      },
      limit);
}

// The instant of a body field; false after answering.
bool bodyTime(Response& w, std::string_view field, const std::string& text, core::WallTime& out) {
  // An empty text is accepted as the zero time, so a saved document may leave out its range. In
  // readRange two empty texts are equal and are refused there as a start not before its end.
  if (text.empty()) {
    out = core::WallTime{};
    return true;
  }
  auto t = core::ParseTime(text);
  if (!t) {
    // timeRangeError answers by itself when the error is of its kind; the general message below is
    // for the rest, so that two answers are never written.
    if (timeRangeError(w, t.err(), field)) return false;
    validationError(w, field,
                    std::string(field) + " must be a date and time like 2026-10-22T08:00:00Z");
    return false;
  }
  out = *t;
  return true;
}

// Raw fields keep the JSON as text, so an explicit null arrives as the four letters and must be
// treated like a missing field.
bool absent(const std::string& raw) { return raw.empty() || raw == "null"; }

// Filter choices by filter id; what does not read counts as not chosen, as a person typed it.
std::map<std::string, reports::FilterChoice, std::less<>> readChoices(const std::string& raw) {
  std::map<std::string, reports::FilterChoice, std::less<>> out;
  if (absent(raw)) return out;
  auto v = core::ParseJSON(raw);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, val] : v->as_object()) {
    // Each entry is judged alone: one that is not an object is skipped and the others stay. For
    // {"a":{"op":"x","value":5}} the op is taken, while the numeric value is left at its default.
    if (!val.is_object()) continue;
    reports::FilterChoice fc;
    if (const auto* op = val.as_object().if_contains("op"); op && op->is_string())
      fc.op = std::string(op->as_string());
    if (const auto* vv = val.as_object().if_contains("value"); vv && vv->is_string())
      fc.value = std::string(vv->as_string());
    out[std::string(k)] = std::move(fc);
  }
  return out;
}

// The range of a print or a screen read; false after answering.
bool readRange(Response& w, const std::string& from, const std::string& to, core::WallTime& f,
               core::WallTime& t) {
  // The short circuit matters: when the first time is refused, its answer is already out and the
  // second must not write another.
  if (!bodyTime(w, "from", from, f) || !bodyTime(w, "to", to, t)) return false;
  // An empty range, with start equal to end, is refused too.
  if (!(f < t)) {
    validationError(w, "from", "The start must be before the end");
    return false;
  }
  if (t - f > kMaxPrintRange) {
    validationError(w, "from", "At most 400 days");
    return false;
  }
  return true;
}

}  // namespace

dashboards::DashboardUser viewer(const Request& r) {
  const User& u = currentUser(r);
  return dashboards::DashboardUser{u.ID, u.Username, u.Role};
}

void DashboardRoutes::Register(RouteSet& s) {
  // Wraps a member function as a route handler. The handler holds this object's address, so the
  // object must live as long as the routes can be called.
  auto h = [this](void (DashboardRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Filter("requireSupervisor", requireSupervisor);
  s.Handle("dashboardLibrary", h(&DashboardRoutes::dashboardLibrary));
  s.Handle("getDashboard", h(&DashboardRoutes::getDashboard));
  s.Handle("favouriteDashboard", h(&DashboardRoutes::favouriteDashboard));
  s.Handle("createDashboard", h(&DashboardRoutes::createDashboard));
  s.Handle("saveDashboard", h(&DashboardRoutes::saveDashboard));
  s.Handle("deleteDashboard", h(&DashboardRoutes::deleteDashboard));
  s.Handle("dashboardVersions", h(&DashboardRoutes::dashboardVersions));
  s.Handle("dashboardVersion", h(&DashboardRoutes::dashboardVersion));
  s.Handle("saveDashboardFolder", h(&DashboardRoutes::saveDashboardFolder));
  s.Handle("deleteDashboardFolder", h(&DashboardRoutes::deleteDashboardFolder));
  s.Handle("dashboardDocuments", h(&DashboardRoutes::dashboardDocuments));
  s.Handle("saveDashboardDocument", h(&DashboardRoutes::saveDashboardDocument));
  s.Handle("dashboardDocument", h(&DashboardRoutes::dashboardDocument));
  s.Handle("dashboardPDF", h(&DashboardRoutes::dashboardPDF));
  s.Handle("dashboardWidget", h(&DashboardRoutes::dashboardWidget));
  s.Handle("emailDashboard", h(&DashboardRoutes::emailDashboard));
}

std::optional<dashboards::Dashboard> DashboardRoutes::visibleDashboard(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  // idParam has already answered when it returns nothing, as the bare returns after it throughout
  // this class rely on.
  if (!id) return std::nullopt;
  // The viewer goes into the read itself, so handlers that start here need no access check of
  // their own before using the dashboard.
  auto d = dashboards::Get(r.ctx, *d_.db, *id, viewer(r));
  if (!d) {
    srv_.fail(w, r, d.err());
    return std::nullopt;
  }
  return std::move(*d);
}

void DashboardRoutes::dashboardLibrary(Response& w, Request& r) {
  auto lib = dashboards::Library(r.ctx, *d_.db, viewer(r));
  // The whole library is read before writing starts, so a failed read can still be answered as an
  // error.
  if (!lib) return srv_.fail(w, r, lib.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("folders").BeginArray();
    for (const auto& f : lib->Folders) dashboards::WriteJSON(j, f);
    j.EndArray().Key("dashboards").BeginArray();
    for (const auto& d : lib->Dashboards) dashboards::WriteJSON(j, d);
    j.EndArray().EndObject();
  });
}

void DashboardRoutes::getDashboard(Response& w, Request& r) {
  auto d = visibleDashboard(w, r);
  if (!d) return;
  writeJSON(w, 200, core::JSONText(*d));
}

void DashboardRoutes::favouriteDashboard(Response& w, Request& r) {
  auto d = visibleDashboard(w, r);
  if (!d) return;
  if (kel::Err e =
          dashboards::SetFavourite(r.ctx, *d_.db, currentUser(r).ID, d->ID, r.method == "PUT"))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void DashboardRoutes::createDashboard(Response& w, Request& r) {
  dashboardBody b;
  dashboards::Definition def;
  if (!readBody(w, r, b, def)) return;
  // The body's version is read but not used here; it matters only for saveDashboard.
  auto d = dashboards::AddDashboard(r.ctx, *d_.db, viewer(r), b.folderID, b.name, std::move(def),
                                    srv_.clock());
  if (!d) return srv_.fail(w, r, d.err());
  writeJSON(w, 201, core::JSONText(*d));
}

void DashboardRoutes::saveDashboard(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  dashboardBody b;
  dashboards::Definition def;
  if (!readBody(w, r, b, def)) return;
  // The version the client sent goes along with the viewer and the id, and all three are judged in
  // ChangeDashboard; the dashboard is not read here first.
  auto d = dashboards::ChangeDashboard(r.ctx, *d_.db, viewer(r), *id, b.version, b.folderID, b.name,
                                       def, srv_.clock());
  if (!d) return srv_.fail(w, r, d.err());
  writeJSON(w, 200, core::JSONText(*d));
}

void DashboardRoutes::deleteDashboard(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = dashboards::RemoveDashboard(r.ctx, *d_.db, viewer(r), *id, srv_.clock()))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void DashboardRoutes::dashboardVersions(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto list = dashboards::Versions(r.ctx, *d_.db, *id);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const auto& v : *list) dashboards::WriteJSON(j, v);
    j.EndArray();
  });
}

void DashboardRoutes::dashboardVersion(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  const std::string_view text = r.Param("version");
  int64_t version = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  // from_chars stops quietly at the first character that does not fit, so the end pointer must be
  // checked as well: "12x" parses as 12 but leaves "x" and is refused. A number too large for 64
  // bits is refused through ec.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return validationError(w, "version", "Not a version number");
  auto def = dashboards::VersionDefinition(r.ctx, *d_.db, *id, version);
  if (!def) return srv_.fail(w, r, def.err());
  writeJSON(w, 200, dashboards::ToJSON(*def));
}

void DashboardRoutes::saveDashboardFolder(Response& w, Request& r) {
  dashboards::Folder f;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Int("id", f.ID).Int("parentId", f.ParentID).Str("name", f.Name);
      }))
    return;
  // The id in the body is dropped and only the path counts. A body with id 7 sent to the route
  // without an id is still passed on with id 0, and so cannot reach folder 7.
  f.ID = 0;
  if (!r.Param("id").empty()) {
    auto id = idParam(w, r, "id");
    if (!id) return;
    f.ID = *id;
  }
  auto saved = dashboards::PutFolder(r.ctx, *d_.db, viewer(r), std::move(f), srv_.clock());
  if (!saved) return srv_.fail(w, r, saved.err());
  writeJSON(w, 200, core::JSONText(*saved));
}

void DashboardRoutes::deleteDashboardFolder(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = dashboards::RemoveFolder(r.ctx, *d_.db, viewer(r), *id, srv_.clock()))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void DashboardRoutes::dashboardDocuments(Response& w, Request& r) {
  // Goes through the dashboard first, so a viewer who may not see it does not get the list of its
  // copies; Documents itself is given only the id.
  auto d = visibleDashboard(w, r);
  if (!d) return;
  auto list = dashboards::Documents(r.ctx, *d_.db, d->ID);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const auto& doc : *list) dashboards::WriteJSON(j, doc);
    j.EndArray();
  });
}

void DashboardRoutes::saveDashboardDocument(Response& w, Request& r) {
  auto d = visibleDashboard(w, r);
  if (!d) return;
  dashboardCopy c;
  // 8,388,608 bytes, a third of what a print may send.
  if (!readCopy(w, r, c, 8 << 20)) return;
  dashboards::Document doc;
  doc.Title = c.title;
  if (!bodyTime(w, "from", c.from, doc.From) || !bodyTime(w, "to", c.to, doc.To)) return;
  // Stores an empty object instead of nothing or null; other text is passed on as the client sent
  // it.
  doc.Values = absent(c.values) ? "{}" : c.values;
  auto saved = dashboards::AddDocument(r.ctx, *d_.db, viewer(r), *d, std::move(doc), srv_.clock());
  if (!saved) return srv_.fail(w, r, saved.err());
  writeJSON(w, 201, core::JSONText(*saved));
}

void DashboardRoutes::dashboardDocument(Response& w, Request& r) {
  auto id = idParam(w, r, "docId");
  if (!id) return;
  // This route names the document alone, so the viewer is handed to GetDocument instead of going
  // through visibleDashboard.
  auto doc = dashboards::GetDocument(r.ctx, *d_.db, *id, viewer(r));
  if (!doc) return srv_.fail(w, r, doc.err());
  writeJSON(w, 200, core::JSONText(*doc));
}

// Gathers what does not depend on the single request's body; callers add name, range, choices and
// definition. The runner and the live cache may each be missing, and their fields then keep their
// defaults.
reports::DashboardOptions DashboardRoutes::printOptions(const Request& r) const {
  reports::DashboardOptions o;
  o.DB = d_.db;
  o.Alarms = reports::widgetAlarms;
  if (d_.runner) {
    o.Loc = d_.runner->Loc;
    // Called at once with the request's context, so the options carry the result and not the
    // function.
    if (d_.runner->Shifts) o.Shifts = d_.runner->Shifts(r.ctx);
    if (d_.runner->Logo) {
      // The function is copied into the lambda, which therefore does not reach back into the
      // runner. The cache below is captured as a bare pointer and must outlive the options.
      auto logo = d_.runner->Logo;
      o.Logo = [logo](const core::Context& ctx, const std::string& name) {
        return logo(ctx, name);
      };
    }
  }
  if (const live::Cache* cache = d_.live)
    o.Latest = [cache](int64_t tag) -> std::optional<live::Value> {
      auto v = cache->Latest(tag);
      // A cached entry that holds no value is reported as no entry, so the renderer has one empty
      // case to handle.
      if (!v || v->V.IsNone()) return std::nullopt;
      return v;
    };
  return o;
}

// One widget's figures for the screen, under the same access as the dashboard and its
// PDF: whoever may print the dashboard sees on screen what the print shows them.
void DashboardRoutes::dashboardWidget(Response& w, Request& r) {
  auto d = visibleDashboard(w, r);
  if (!d) return;
  // Points into the dashboard's definition, so it is valid only until that is moved below. The
  // search runs to the end: if two widgets share an id, the last one is taken.
  const dashboards::Widget* found = nullptr;
  for (const auto& t : d->Definition.Tabs)
    for (const auto& x : t.Widgets)
      if (x.ID == r.Param("widgetId")) found = &x;
  // A widget whose kind has no screen read gets the same answer as an unknown id.
  if (!found || !reports::HasScreenRead(found->Kind))
    return writeError(w, "NOT_FOUND", "Not found");
  reports::DashboardOptions o = printOptions(r);
  if (!readRange(w, r.Query("from"), r.Query("to"), o.From, o.To)) return;
  o.Choices = readChoices(r.Query("filters"));
  o.Name = d->Name;
  // Copied before the next line moves the definition away, since found points into it.
  const dashboards::Widget widget = *found;
  o.Definition = std::move(d->Definition);
  auto [pctx, cancel] = core::WithTimeout(r.ctx, kPDFDeadline);
  auto got = reports::ScreenWidget(pctx, std::move(o), widget);
  // Releases the deadline's timer as soon as the work is done; the answer is written under the
  // request's own context.
  cancel();
  if (!got) return srv_.fail(w, r, got.err());
  writeJSON(w, 200, *got);
}

// The common path of printing and mailing: access, body, range, options, then rendering. Access
// comes first, so a large body is not read for a dashboard the viewer may not see. Nothing
// returned means that the answer is written.
std::optional<DashboardRoutes::printed> DashboardRoutes::dashboardPDFOf(Response& w, Request& r) {
  auto d = visibleDashboard(w, r);
  if (!d) return std::nullopt;
  dashboardCopy c;
  if (!readCopy(w, r, c, kMaxPrintBody)) return std::nullopt;
  printed out;
  if (!readRange(w, c.from, c.to, out.from, out.to)) return std::nullopt;
  reports::DashboardOptions o = printOptions(r);
  o.Name = d->Name;
  // Copied, unlike in dashboardWidget, because the whole dashboard is still returned to the caller
  // below.
  o.Definition = d->Definition;
  // A view into c.title, used again after rendering; c.title must not be moved or changed before
  // then. A title of blanks falls back to the dashboard's name.
  const std::string_view title = model::detail::Trim(c.title);
  o.Title = title.empty() ? d->Name : std::string(title);
  o.From = out.from;
  o.To = out.to;
  // Bad parts of the copy print as if absent: the copy is typed by a person.
  if (!absent(c.values))
    if (auto v = core::ParseJSON(c.values); v && v->is_object())
      for (const auto& [k, val] : v->as_object()) o.Values[std::string(k)] = core::ToJSON(val);
  o.Choices = readChoices(c.filters);
  if (!absent(c.screenFilter))
    if (auto v = core::ParseJSON(c.screenFilter)) {
      auto conds = reports::ReadConds(*v);
      if (!conds) {
        srv_.fail(w, r, conds.err());
        return std::nullopt;
      }
      // The screen's conditions reach SQL: the history routes' cleaning applies.
      std::string refusal;
      o.ScreenFilter = reports::CleanConds(*conds, refusal);
      // A refused condition stops the print instead of being left out, since the PDF would
      // otherwise show more than the screen's filter allows.
      if (!refusal.empty()) {
        validationError(w, "screenFilter", refusal);
        return std::nullopt;
      }
    }
  if (!absent(c.images))
    if (auto v = core::ParseJSON(c.images); v && v->is_object())
      for (const auto& [k, val] : v->as_object()) {
        // Counts accepted pictures: entries that are not strings, do not decode or are too large
        // are skipped without using a place. After 20 the rest are ignored, and the PDF is still
        // made.
        if (o.Images.size() >= kMaxPictures) break;
        if (!val.is_string()) continue;
        auto bytes = core::Base64Decode(val.as_string(), core::B64::Std, core::B64Pad::Optional);
        // Measured on the decoded bytes, not on the longer Base64 text.
        if (!bytes || bytes->size() > kMaxPictureBytes) continue;
        o.Images[std::string(k)] = std::move(*bytes);
      }
  // A document that takes longer than this is stopped and answered as such, so one
  // request never holds a worker for minutes.
  auto [pctx, cancel] = core::WithTimeout(r.ctx, kPDFDeadline);
  auto pdf = reports::DashboardPDF(pctx, std::move(o));
  cancel();
  if (!pdf) {
    srv_.fail(w, r, pdf.err());
    return std::nullopt;
  }
  out.pdf = std::move(*pdf);
  // Must come before the dashboard is moved on the next line, because the fallback reads its name.
  out.title = title.empty() ? d->Name : std::string(title);
  out.dash = std::move(*d);
  out.recipients = std::move(c.recipients);
  out.subject = std::move(c.subject);
  return out;
}

void DashboardRoutes::dashboardPDF(Response& w, Request& r) {
  // Headers and status wait until the PDF exists, so a failed rendering can still be answered as
  // an error.
  auto p = dashboardPDFOf(w, r);
  if (!p) return;
  w.Header().Set("Content-Type", "application/pdf");
  // The title is typed by a person and goes through fileSafe before it stands inside the quoted
  // header value.
  w.Header().Set("Content-Disposition", "inline; filename=\"" + fileSafe(p->title) + ".pdf\"");
  w.WriteHeader(200);
  w.Write(p->pdf);
}

void DashboardRoutes::emailDashboard(Response& w, Request& r) {
  // The recipients arrive in the body that dashboardPDFOf reads, so they are checked only after
  // the rendering.
  auto p = dashboardPDFOf(w, r);
  if (!p) return;
  std::vector<std::string> to;
  for (const auto& e : p->recipients) {
    const std::string t(model::detail::Trim(e));
    if (t.empty()) continue;
    // Tested before adding, so the 51st address is refused and exactly 50 pass. Blank entries were
    // skipped above and do not count; repeated ones do.
    if (to.size() >= kMaxRecipients)
      return validationError(w, "recipients", "Give 1 to 50 addresses");
    if (!platform::smtp::ParseAddress(t))
      return validationError(w, "recipients", t + " is not an email address");
    to.push_back(t);
  }
  if (to.empty()) return validationError(w, "recipients", "Give 1 to 50 addresses");
  // The lines below use the runner's zone without asking again, so this check must stay ahead of
  // them.
  if (!d_.runner || !d_.runner->Mail)
    return writeError(w, "SERVICE_STARTING", "Mail is not available yet");
  std::string subject(model::detail::Trim(p->subject));
  if (subject.empty()) subject = p->title;
  // The subject becomes a mail header, where a line break would end it and begin another. "Week
  // 12\nLine A" is sent as "Week 12 Line A".
  for (char& ch : subject)
    if (ch == '\r' || ch == '\n') ch = ' ';
  const std::string text = p->title + "\n" + reports::minuteForm(p->from, d_.runner->Loc) + " to " +
                           reports::minuteForm(p->to, d_.runner->Loc) +
                           "\n\nThe report is attached as a PDF.";
  // Takes the PDF out of p, so p->pdf must not be used afterwards; the title and the dashboard
  // stay usable for the audit entry.
  std::vector<reports::Attachment> files{
      reports::Attachment{fileSafe(p->title) + ".pdf", "application/pdf", std::move(p->pdf)}};
  // A failed send is answered as 502 with the mailer's own text, and no audit entry is written.
  if (kel::Err e = d_.runner->Mail(r.ctx, to, subject, text, files))
    return writeErrorAs(w, 502, "INTERNAL", "Not sent: " + e.Text());
  // The mail is gone: a failed entry does not turn it into a failure.
  (void)dashboards::AuditMailed(r.ctx, *d_.db, viewer(r), p->dash.ID, p->title, to, srv_.clock());
  w.WriteHeader(204);
}

}  // namespace kel::api
