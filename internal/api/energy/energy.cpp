/*
 * Serves the energy routes: meters, tariffs, settings, target events, period summaries and their
 * CSV export, plus a ready-made monthly report. Register ties handler names and two role filters
 * to the methods; a handler reads its input, calls the energy or reports functions on the shared
 * database, and answers with the result or hands the error to the server. Summary and export take
 * their range from the same period resolver, which answers a bad request itself, so its callers
 * just return. The current time comes from the server's clock, and days and labels follow the
 * configured time zone.
 */
#include "internal/api/energy/energy.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "internal/api/csv.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/shifts.hpp"
#include "internal/auth/auth.hpp"
#include "internal/energy/changes.hpp"
#include "internal/energy/energy.hpp"
#include "internal/energy/summary.hpp"
#include "internal/energy/watcher.hpp"
#include "internal/reports/changes.hpp"
#include "internal/reports/reports.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

using namespace std::chrono_literals;

namespace {

// T needs a WriteJSON overload in the energy namespace, since the call is qualified.
template <class T>
void answer(Response& w, int status, const T& v) {
  writeJSON(w, status, [&](core::JsonWriter& j) { energy::WriteJSON(j, v); });
}

// An empty list is sent as an empty array, not as null.
template <class T>
void answerList(Response& w, const std::vector<T>& list) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const T& v : list) energy::WriteJSON(j, v);
    j.EndArray();
  });
}

// The instant is cut to whole seconds and shown as wall time in loc: 18:30 UTC prints as 00:00 of
// the next day in a zone at +05:30.
std::string localText(core::WallTime t, const date::time_zone* loc, const char* f) {
  return date::format(f,
                      date::make_zoned(loc, std::chrono::time_point_cast<std::chrono::seconds>(t))
                          .get_local_time());
}

// A missing value gives an empty cell, which keeps "not known" apart from a true 0.00.
std::string fixed(const std::optional<double>& v, int decimals) {
  if (!v) return {};
  // With two decimals, -0.004 formats as "-0.00" and loses its sign below, while -0.006 becomes
  // "-0.01" and keeps it. The sign goes only when the text has nothing but zeros, the point and
  // the minus.
  std::string s = fmt::format("{:.{}f}", *v, decimals);
  // No "-0.00": a tiny negative rounds to plain zero.
  if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);
  return s;
}

energy::Actor energyActor(const Request& r) {
  const User& u = currentUser(r);
  return energy::Actor{u.ID, u.Username};
}

// The meter's id is not read from the body; saveEnergyMeter sets it afterwards, so a body cannot
// choose which meter is changed.
void readMeter(JsonIn& j, energy::Meter& m) {
  j.Str("name", m.Name)
      .Int("tagId", m.TagID)
      .Str("utility", m.Utility)
      .Str("unit", m.Unit)
      .Str("method", m.Method)
      .Float("factor", m.Factor)
      .Int("machineId", m.MachineID)
      .Int("lineId", m.LineID)
      .Str("area", m.Area)
      .Int("parentId", m.ParentID)
      .Int("partTagId", m.PartTagID)
      .Float("dailyTarget", m.DailyTarget)
      .Bool("alert", m.Alert)
      .Str("description", m.Description)
      .Int("sortOrder", m.SortOrder);
}

}  // namespace

// The handlers use the database pointer without a check of their own, so deps must hold one before
// requests arrive.
EnergyRoutes::EnergyRoutes(Server& srv, EnergyDeps deps) : srv_(srv), d_(deps) {}

void EnergyRoutes::Register(RouteSet& s) {
  // Turns a member function into a plain handler. It captures this, so the object must outlive the
  // handlers given to the route set.
  auto h = [this](void (EnergyRoutes::*fn)(Response&, Request&)) {
    return [this, fn](Response& w, Request& r) { (this->*fn)(w, r); };
  };
  s.Filter("requireEnergyEditor", [](Handler next) -> Handler {
    return [next](Response& w, Request& r) {
      // Rank 2 passes and rank 1 does not. On a refusal next is not called, so the handler behind
      // the filter never starts.
      if (auth::RoleRank(currentUser(r).Role) < 2)
        return writeError(w, "FORBIDDEN",
                          "Only supervisors and administrators set up energy meters and tariffs.");
      next(w, r);
    };
  });
  s.Filter("requireAdmin", [](Handler next) { return Server::requireAdmin(std::move(next)); });
  s.Handle("listEnergyMeters", h(&EnergyRoutes::listEnergyMeters));
  s.Handle("listEnergyTariffs", h(&EnergyRoutes::listEnergyTariffs));
  s.Handle("energySummary", h(&EnergyRoutes::energySummary));
  s.Handle("energyExport", h(&EnergyRoutes::energyExport));
  s.Handle("energyEvents", h(&EnergyRoutes::energyEvents));
  s.Handle("energyOptions", h(&EnergyRoutes::energyOptions));
  s.Handle("createEnergyMeter", h(&EnergyRoutes::createEnergyMeter));
  s.Handle("updateEnergyMeter", h(&EnergyRoutes::updateEnergyMeter));
  s.Handle("deleteEnergyMeter", h(&EnergyRoutes::deleteEnergyMeter));
  s.Handle("putEnergyTariff", h(&EnergyRoutes::putEnergyTariff));
  s.Handle("getEnergySettings", h(&EnergyRoutes::getEnergySettings));
  s.Handle("putEnergySettings", h(&EnergyRoutes::putEnergySettings));
  s.Handle("createEnergyReport", h(&EnergyRoutes::createEnergyReport));
}

// --- Reading ---------------------------------------------------------------------

void EnergyRoutes::listEnergyMeters(Response& w, Request& r) {
  auto list = energy::ListMeters(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  answerList(w, *list);
}

void EnergyRoutes::listEnergyTariffs(Response& w, Request& r) {
  auto list = energy::Tariffs(r.ctx, *d_.db);
  if (!list) return srv_.fail(w, r, list.err());
  answerList(w, *list);
}

// An empty result means the error has already been written, and the caller must not answer again.
std::optional<EnergyRoutes::period> EnergyRoutes::energyPeriod(Response& w, const Request& r) {
  const std::string word = r.Query("period");
  if (word == "custom") {
    bool ok = true;
    // A value that is present but malformed clears ok; one that is absent leaves ok set and from
    // empty, which the range check below catches. Stopping after from keeps a second error from
    // being written for to.
    auto from = timeParam(w, r, "from", ok);
    if (!ok) return std::nullopt;
    auto to = timeParam(w, r, "to", ok);
    if (!ok) return std::nullopt;
    // The tests run in this order because the later ones dereference both ends. Equal ends are
    // refused, and a range of exactly kMaxRange is accepted.
    std::string_view msg;
    if (!from || !to)
      msg = "Give from and to for a custom range";
    else if (!(*from < *to))
      msg = "from must be before to";
    else if (*to - *from > energy::kMaxRange)
      msg = "Choose a range of at most a year";
    // Each of the range messages is reported against from, even when to is the one missing.
    if (!msg.empty()) {
      validationError(w, "from", msg);
      return std::nullopt;
    }
    return period{*from, *to, energy::BucketFor(*to - *from),
                  localText(*from, d_.loc, "%Y-%m-%d %H:%M") + " to " +
                      localText(*to, d_.loc, "%Y-%m-%d %H:%M")};
  }
  // An absent period arrives here as empty text, and energySummary names that case "today". An
  // unknown word comes back with OK unset.
  const energy::PeriodRange p =
      energy::ResolvePeriod(word, srv_.clock().Now(), d_.loc, Shifts(r.ctx, *d_.db));
  if (!p.OK) {
    validationError(w, "period",
                    "period must be today, yesterday, shift, month, lastmonth or custom");
    return std::nullopt;
  }
  return period{p.From, p.To, p.Bucket, p.Label};
}

void EnergyRoutes::energySummary(Response& w, Request& r) {
  auto p = energyPeriod(w, r);
  if (!p) return;
  std::string bucket = p->bucket;
  const std::string asked = r.Query("bucket");
  // Anything other than hour or day is ignored without an error, and the period's own bucket
  // stays.
  if (asked == "hour" || asked == "day") bucket = asked;
  // The limit is tested on the final bucket, whether asked for or chosen by the period. Exactly 31
  // days, 744 hourly steps, still passes.
  if (bucket == "hour" && p->to - p->from > 31 * 24h)
    return validationError(w, "bucket", "Hourly trends cover at most 31 days");
  auto s = energy::Build(r.ctx, *d_.db, p->from, p->to, bucket, d_.loc);
  if (!s) return srv_.fail(w, r, s.err());
  const std::string word = r.Query("period");
  s->Period = word.empty() ? "today" : word;
  s->Label = p->label;
  // A currency already in the summary wins; the browser's language is only the fallback.
  if (s->Currency.empty()) s->Currency = energy::LanguageCurrency(r.header.Get("Accept-Language"));
  answer(w, 200, *s);
}

void EnergyRoutes::energyExport(Response& w, Request& r) {
  auto p = energyPeriod(w, r);
  if (!p) return;
  // The export keeps the period's own bucket and does not read a bucket parameter.
  auto s = energy::Build(r.ctx, *d_.db, p->from, p->to, p->bucket, d_.loc);
  if (!s) return srv_.fail(w, r, s.err());
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding; without it the
  // currency sign in the headers may come out garbled.
  std::string file = "\xEF\xBB\xBF";
  CSVWriter out([&file](std::string_view chunk) -> kel::Err {
    file.append(chunk);
    return {};
  });
  // Cells are taken by value because csvSafe's result replaces each one before writing. The sink
  // above only appends to file and reports no error.
  auto rec = [&out](std::vector<std::string> cells) {
    for (std::string& c : cells) c = csvSafe(c);
    (void)out.Write(cells);
  };
  // The plant's currency, else the browser's; the rupee sign while neither is known.
  std::string currency = s->Currency;
  if (currency.empty()) currency = energy::LanguageCurrency(r.header.Get("Accept-Language"));
  const std::string cost = "Cost (" + (currency.empty() ? std::string("₹") : currency) + ")";
  const char* kStamp = "%Y-%m-%d %H:%M";
  rec({"Energy and utilities", p->label});
  rec({"From", localText(s->From, d_.loc, kStamp), "To", localText(s->To, d_.loc, kStamp)});
  rec({});
  // Three tables follow, for utilities, meters and trend points. Each has its own header row, so a
  // column's meaning changes from one to the next.
  rec({"Utility", "Consumption", "Unit", cost, "Main meters"});
  for (const energy::UtilityTotal& u : s->Utilities)
    rec({u.Name, fixed(u.Consumption, 2), u.Unit, fixed(u.Cost, 2), std::to_string(u.Meters)});
  // The empty cells keep the total under the cost column.
  rec({"Total cost", "", "", fixed(s->Cost, 2), ""});
  rec({});
  rec({"Meter", "Utility", "Main meter", "Machine", "Line", "Area", "Consumption", "Unit", cost,
       "Parts", "Per part", "Target", "Over target", "Note"});
  // Names are gathered in a pass of their own, because a meter may come before its main meter. A
  // parent that is not in this summary leaves the cell empty.
  std::map<int64_t, std::string> names;
  for (const energy::MeterSummary& m : s->Meters) names[m.M.ID] = m.M.Name;
  for (const energy::MeterSummary& m : s->Meters) {
    std::string parent;
    if (m.M.ParentID)
      if (auto it = names.find(*m.M.ParentID); it != names.end()) parent = it->second;
    // Decimals differ by column: a cost per part can be tiny and gets four, a count of parts none.
    // Without a target, "Over target" stays empty instead of saying no.
    rec({m.M.Name, std::string(energy::UtilityName(m.M.Utility)), parent, m.M.MachineName,
         m.M.LineName, m.M.Area, fixed(m.Consumption, 3), m.M.Unit, fixed(m.Cost, 2),
         fixed(m.Parts, 0), fixed(m.PerPart, 4), fixed(m.Target, 2),
         m.Target ? (m.Over ? "yes" : "no") : "", m.Problem});
  }
  rec({});
  // One row per meter and bucket: 3 meters with 7 daily points each give 21 rows.
  rec({"Meter", "Period", "Consumption", "Unit", cost});
  for (const energy::MeterSummary& m : s->Meters)
    for (const energy::Point& pt : m.Series)
      rec({m.M.Name, pt.Label, fixed(pt.Consumption, 3), m.M.Unit, fixed(pt.Cost, 2)});
  // The file is complete in memory before a header is set, so a failure up to here can still be
  // answered as an error.
  if (kel::Err e = out.Flush()) return srv_.fail(w, r, e);
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  // The name carries the local day on which the range starts, not the UTC one.
  w.Header().Set("Content-Disposition", "attachment; filename=\"energy_" +
                                            localText(s->From, d_.loc, "%Y-%m-%d") + ".csv\"");
  w.WriteHeader(200);
  w.Write(file);
}

void EnergyRoutes::energyEvents(Response& w, Request& r) {
  const auto lt =
      date::make_zoned(d_.loc,
                       std::chrono::time_point_cast<std::chrono::seconds>(srv_.clock().Now()))
          .get_local_time();
  // Cut to the local day first, then stepped back by calendar days, so a clock change cannot shift
  // the result: at 09:00 on 1 April it gives 1 March.
  const auto since = date::floor<date::days>(lt) - date::days(31);
  auto list = energy::RecentTargetEvents(r.ctx, *d_.db, date::format("%F", since));
  if (!list) return srv_.fail(w, r, list.err());
  answerList(w, *list);
}

void EnergyRoutes::energyOptions(Response& w, Request& r) {
  auto o = energy::Options(r.ctx, *d_.db);
  if (!o) return srv_.fail(w, r, o.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    // The pairs hold pointers, so no list is copied. They share one type, so a further list must
    // hold the same kind of option to fit in this loop.
    for (auto [key, list] : {std::pair{"tags", &o->Tags}, std::pair{"machines", &o->Machines},
                             std::pair{"lines", &o->Lines}}) {
      j.Key(key).BeginArray();
      for (const energy::Option& e : *list) energy::WriteJSON(j, e);
      j.EndArray();
    }
    j.EndObject();
  });
}

// --- Meters ----------------------------------------------------------------------

void EnergyRoutes::createEnergyMeter(Response& w, Request& r) { saveEnergyMeter(w, r, 0); }

void EnergyRoutes::updateEnergyMeter(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  saveEnergyMeter(w, r, *id);
}

// Serves both create and update; an id of 0 means a new meter.
void EnergyRoutes::saveEnergyMeter(Response& w, Request& r, int64_t id) {
  // Starts from a blank meter and not from the stored one, so a field left out of an update
  // reaches SaveMeter with its default value.
  energy::Meter m;
  if (!readJSON(w, r, [&m](JsonIn& j) { readMeter(j, m); })) return;
  m.ID = id;
  auto saved = energy::SaveMeter(r.ctx, *d_.db, energyActor(r), std::move(m), srv_.clock());
  if (!saved) return srv_.fail(w, r, saved.err());
  // The status follows the id that was passed in: 201 for a new meter, 200 for a changed one.
  answer(w, id != 0 ? 200 : 201, *saved);
}

void EnergyRoutes::deleteEnergyMeter(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = energy::RemoveMeter(r.ctx, *d_.db, energyActor(r), *id, srv_.clock()))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

// --- Tariffs and settings ----------------------------------------------------------

void EnergyRoutes::putEnergyTariff(Response& w, Request& r) {
  energy::Tariff t;
  if (!readJSON(w, r, [&t](JsonIn& j) {
        // The callback runs for each element of bands and appends one band, which keeps the order
        // of the request.
        j.Float("price", t.Price).Array("bands", [&t](JsonIn& b) {
          energy::Band band;
          b.Str("name", band.Name)
              .Int("from", band.From)
              .Int("to", band.To)
              .Float("price", band.Price);
          t.Bands.push_back(std::move(band));
        });
      }))
    return;
  // The utility comes from the route and is set after the body is read; a utility in the body is
  // not looked at.
  t.Utility = std::string(r.Param("utility"));
  auto saved = energy::SaveTariff(r.ctx, *d_.db, energyActor(r), std::move(t), srv_.clock());
  if (!saved) return srv_.fail(w, r, saved.err());
  answer(w, 200, *saved);
}

void EnergyRoutes::getEnergySettings(Response& w, Request& r) {
  auto s = energy::LoadSettings(r.ctx, *d_.db);
  if (!s) return srv_.fail(w, r, s.err());
  answer(w, 200, *s);
}

void EnergyRoutes::putEnergySettings(Response& w, Request& r) {
  energy::SettingsChange in;
  if (!readJSON(w, r, [&](JsonIn& j) {
        j.StrList("alertEmails", in.AlertEmails)
            .Bool("systemRules", in.SystemRules)
            .Str("currency", in.Currency);
      }))
    return;
  // The reply is built from what ChangeSettings returns, not from the request.
  auto s = energy::ChangeSettings(r.ctx, *d_.db, energyActor(r), in, srv_.clock());
  if (!s) return srv_.fail(w, r, s.err());
  answer(w, 200, *s);
}

// Reads no body: the report's content is fixed here, and only the actor depends on the request.
void EnergyRoutes::createEnergyReport(Response& w, Request& r) {
  reports::Report t;
  t.Name = "Monthly utility report";
  t.Period = "month";
  t.RowsPer = "day";
  t.Enabled = true;
  t.Brand.Orientation = "landscape";
  t.Brand.Title = "Monthly utility consumption and cost";
  t.Brand.Chart = "none";
  // A default section is assigned on purpose, to give the report its utility part with no settings
  // chosen.
  t.Utilities = reports::UtilitySection{};
  t.Attach = {"pdf", "xlsx"};
  const User& u = currentUser(r);
  // The reports package has its own Actor type, so energyActor does not serve here. The reply uses
  // the returned report, since t has been moved from.
  auto saved = reports::AddNumbered(r.ctx, *d_.db, reports::Actor{u.ID, u.Username}, std::move(t),
                                    srv_.clock());
  if (!saved) return srv_.fail(w, r, saved.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { reports::WriteJSON(j, *saved); });
}

}  // namespace kel::api
