// The demo plant's record, its load with the checks before it, the build and the removal.
#include "internal/demoplant/plant.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/alarms/defs.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/demoplant/catalog.hpp"
#include "internal/demoplant/page.hpp"
#include "internal/model/errors.hpp"
#include "internal/model/json.hpp"
#include "internal/model/validate.hpp"
#include "internal/reports/reports.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/lines.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/manage.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::demoplant {

namespace {

namespace json = boost::json;

// The one settings row that holds the record. Its presence is what counts as loaded, even when it
// names just the leftovers of a removal that failed part way.
constexpr std::string_view kSettingKey = "demo_plant";
constexpr std::string_view kSimOff =
    "The built-in simulator is turned off on this server (simulator.enabled in config.yaml), so "
    "the demo plant cannot run.";
constexpr std::string_view kStarting = "Pages are not available yet";
constexpr std::string_view kExists =
    "The demo plant is already loaded. Remove it first to load it again.";
constexpr std::string_view kLivePlant =
    "This server has real machines, so the demo plant was not loaded: it would raise demo "
    "alarms, publish a demo screen to every user and schedule a demo report on a live plant. "
    "Load it on a trial or training server instead.";
constexpr std::string_view kNotLoaded = "The demo plant is not loaded.";
// Limits a clean-up after a failed load, which no longer ends when the caller's context is
// cancelled.
constexpr auto kCleanUpTime = std::chrono::seconds(60);

// Writes the key even for an empty list, unlike the single ids, which ToJSON leaves out when they
// are 0.
void writeIDs(core::JsonWriter& j, std::string_view key, const std::vector<int64_t>& ids) {
  j.Key(key).BeginArray();
  for (int64_t id : ids) j.Int(id);
  j.EndArray();
}

// A missing or null key reads as 0, which the record uses for "no such part". A value of another
// kind is an error, so the text "3" is refused and not converted.
Result<int64_t> readID(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return int64_t{0};
  if (v->is_int64()) return v->as_int64();
  // The bound comes before the cast, as a larger value would turn negative. 9223372036854775808
  // fails it and ends in the error below.
  if (v->is_uint64() && v->as_uint64() <= INT64_MAX) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double() && v->as_double() == static_cast<double>(static_cast<int64_t>(v->as_double())))
    return static_cast<int64_t>(v->as_double());
  return Err::Newf("demo_plant: {} is not an id", key);
}

Result<std::vector<int64_t>> readIDs(const json::object& o, std::string_view key) {
  std::vector<int64_t> out;
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Err::Newf("demo_plant: {} is not a list", key);
  for (const json::value& e : v->as_array()) {
    // Wraps the element in a one-key object so that readID's number rules apply to list entries
    // too. The error then names the list, since the key "v" would mean nothing to a reader.
    json::object one;
    one["v"] = e;
    auto id = readID(one, "v");
    if (!id) return Err::Newf("demo_plant: {} holds a value that is not an id", key);
    out.push_back(*id);
  }
  return out;
}

Result<std::string> readText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Err::Newf("demo_plant: {} is not a text", key);
  return std::string(v->as_string());
}

// The two parts change places on the way: the pair's second part becomes the error's text and its
// first part the argument after it.
kel::Err validation(std::pair<std::string, std::string> fm) {
  return kel::Err::Of(core::Error("VALIDATION_FAILED", std::move(fm.second), std::move(fm.first)));
}

// Keeps the first error; a part already gone is no error.
void keep(kel::Err& first, const kel::Err& e) {
  if (e && !Plant::gone(e) && !first) first = e;
}

}  // namespace

// --- Record ---------------------------------------------------------------------------

bool demoPlant::namesPart() const {
  // Tells whether a record is still worth keeping after a removal. The slug, the creator and the
  // time do not count, since none of them is a part that could be removed.
  return lineId != 0 || tableId != 0 || pageId != 0 || reportId != 0 || !machineIds.empty() ||
         !alarmIds.empty();
}

// Ids of 0 and an empty slug are left out, and parseDemoPlant reads their absence back as 0 and
// empty, so a record survives the round trip unchanged.
std::string ToJSON(const demoPlant& p) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Field("createdAt", core::FormatTime(p.createdAt)).Field("createdBy", p.createdBy);
  if (p.lineId != 0) j.Field("lineId", p.lineId);
  writeIDs(j, "machineIds", p.machineIds);
  if (p.tableId != 0) j.Field("tableId", p.tableId);
  writeIDs(j, "alarmIds", p.alarmIds);
  if (p.pageId != 0) j.Field("pageId", p.pageId);
  if (!p.pageSlug.empty()) j.Field("pageSlug", p.pageSlug);
  if (p.reportId != 0) j.Field("reportId", p.reportId);
  j.EndObject();
  return out;
}

// One malformed field fails the whole record, and Current, Load and Remove then return that error.
// Treating a damaged record as "not loaded" would lose track of the parts it names. Unknown keys
// are ignored.
Result<demoPlant> parseDemoPlant(std::string_view text) {
  auto v = core::ParseJSON(text);
  if (!v) return Err::Wrap(v.err(), "demo_plant");
  if (!v->is_object()) return Err::New("demo_plant: not an object");
  const json::object& o = v->as_object();
  demoPlant p;
  auto at = readText(o, "createdAt");
  if (!at) return at.err();
  // An absent or empty createdAt keeps the default time of a new record.
  if (!at->empty()) {
    auto t = core::ParseTime(*at);
    if (!t) return Err::Wrap(t.err(), "demo_plant: createdAt");
    p.createdAt = *t;
  }
  auto by = readText(o, "createdBy");
  auto slug = readText(o, "pageSlug");
  auto line = readID(o, "lineId");
  auto table = readID(o, "tableId");
  auto page = readID(o, "pageId");
  auto report = readID(o, "reportId");
  auto machines = readIDs(o, "machineIds");
  auto alarms = readIDs(o, "alarmIds");
  // The results are dereferenced below without another check, so a field read above must also be
  // in this list. With several bad fields the first in the list's order is reported.
  for (const kel::Err& e : {by.err(), slug.err(), line.err(), table.err(), page.err(), report.err(),
                            machines.err(), alarms.err()})
    if (e) return e;
  p.createdBy = std::move(*by);
  p.pageSlug = std::move(*slug);
  p.lineId = *line;
  p.tableId = *table;
  p.pageId = *page;
  p.reportId = *report;
  p.machineIds = std::move(*machines);
  p.alarmIds = std::move(*alarms);
  return p;
}

// --- Operations -----------------------------------------------------------------------

Plant::Plant(Deps deps) : d_(std::move(deps)) {}

// Recognises both forms of "not found": the store's own error value and an error that carries the
// code NOT_FOUND. No error at all is not "gone", so callers test for success separately.
bool Plant::gone(const kel::Err& e) {
  return e && (kel::Is(e, store::NotFound()) || core::CodeOf(e) == "NOT_FOUND");
}

// Gives the fault function, when one is set, the chance to fail the load at a named point. An
// error from it takes the same path as a real failure there; without the function the step passes.
kel::Err Plant::step(std::string_view name) const { return d_.fault ? d_.fault(name) : Err(); }

// Callers hand over the complete list, not just the machine that was added or removed.
void Plant::setQuiet(const std::vector<int64_t>& ids) const {
  if (d_.setQuietMachines) d_.setQuietMachines(ids);
}

void Plant::defsChanged() const {
  if (d_.defsChanged) d_.defsChanged();
}

// Both the getter and the object it returns may be null; in either case nobody is told and the
// table itself is unaffected.
void Plant::tableChanged(int64_t id) const {
  if (!d_.tables) return;
  if (tablelog::Tables* t = d_.tables()) t->TableChanged(id);
}

// Has three outcomes: an error, no record (loaded false and no error), or a record in p with
// loaded true. Check the error first, then loaded, as p is filled just in the last case.
kel::Err Plant::loadDemoSetting(const core::Context& ctx, store::Q& q, bool& loaded, demoPlant& p) {
  loaded = false;
  auto v = store::GetSetting(ctx, q, kSettingKey);
  if (!v) return v.err();
  if (!*v) return {};
  auto got = parseDemoPlant(**v);
  if (!got) return got.err();
  p = std::move(*got);
  loaded = true;
  return {};
}

// Writes straight to the database without an audit entry. Load and Remove instead write the
// setting inside a transaction of their own.
kel::Err Plant::saveDemoSetting(const core::Context& ctx, const demoPlant& p) {
  return store::PutSetting(ctx, *d_.db, kSettingKey, ToJSON(p));
}

// Collects the clashes instead of stopping at the first, so the user can clear them in one go.
// Lines, machines and reports are compared without regard to case, the data table's name and the
// page's slug exactly.
Result<std::vector<std::string>> Plant::demoNamesTaken(const core::Context& ctx) {
  std::vector<std::string> taken;
  store::Q& q = *d_.db;
  // Expects a query with one parameter that returns a single boolean row, which SELECT EXISTS does
  // whether or not something matches.
  auto exists = [&](std::string_view sql, std::string_view name) -> Result<bool> {
    bool found = false;
    if (kel::Err e = q.QueryRow(ctx, sql, {name}).Scan(found)) return e;
    return found;
  };
  auto line =
      exists("SELECT EXISTS (SELECT 1 FROM lines WHERE lower(name) = lower($1))", kDemoLineName);
  if (!line) return line.err();
  if (*line) taken.push_back(fmt::format("line {}", kDemoLineName));
  for (const demoMachineSpec& m : demoMachineSpecs()) {
    auto got =
        exists("SELECT EXISTS (SELECT 1 FROM machines WHERE lower(name) = lower($1))", m.name);
    if (!got) return got.err();
    if (*got) taken.push_back(fmt::format("machine {}", m.name));
  }
  auto table = exists("SELECT EXISTS (SELECT 1 FROM data_tables WHERE name = $1)", kDemoTableName);
  if (!table) return table.err();
  bool tableTaken = *table;
  // A physical table can exist without a row in data_tables, and creating the demo table would
  // then collide with it. Either finding adds the same single entry to the list.
  if (!tableTaken) {
    auto physical = store::PhysicalTableExists(ctx, q, kDemoTableName);
    if (!physical) return physical.err();
    tableTaken = *physical;
  }
  if (tableTaken) taken.push_back(fmt::format("data table {}", kDemoTableName));
  auto page = exists("SELECT EXISTS (SELECT 1 FROM pages WHERE slug = $1)", kDemoPageSlug);
  if (!page) return page.err();
  if (*page) taken.push_back(fmt::format("screen /{}", kDemoPageSlug));
  auto report = exists("SELECT EXISTS (SELECT 1 FROM reports WHERE lower(name) = lower($1))",
                       kDemoReportName);
  if (!report) return report.err();
  if (*report) taken.push_back(fmt::format("report {}", kDemoReportName));
  return taken;
}

// Reads the record without taking the lock. Since Load writes the record last, a plant still being
// built shows as not loaded.
Result<Status> Plant::Current(const core::Context& ctx) {
  Status s;
  if (kel::Err e = loadDemoSetting(ctx, *d_.db, s.loaded, s.plant)) return e;
  s.available = d_.sim && d_.sim->Enabled();
  return s;
}

Result<demoPlant> Plant::Load(const core::Context& ctx, const demoActor& a) {
  if (!d_.sim || !d_.sim->Enabled()) return core::E("NOT_SUPPORTED", std::string(kSimOff));
  if (!d_.pages || !d_.catalog) return core::E("SERVICE_STARTING", std::string(kStarting));
  // Held from the check for a record to the writing of it. Without it two loads could both find no
  // record and build side by side.
  std::lock_guard lock(demoMu);
  bool loaded = false;
  demoPlant stored;
  if (kel::Err e = loadDemoSetting(ctx, *d_.db, loaded, stored)) return e;
  // This comes before the name check, because a loaded plant's own parts hold those names and the
  // user would be told to rename them. The leftovers of a failed removal also end here until
  // Remove has finished.
  if (loaded) return core::E("DEMO_EXISTS", std::string(kExists));
  bool live = false;
  // One machine that is neither simulated nor internal is enough to refuse; existing simulated or
  // internal machines do not prevent a load.
  if (kel::Err e = d_.db
                       ->QueryRow(ctx,
                                  "SELECT EXISTS (SELECT 1 FROM machines WHERE NOT simulated "
                                  "AND NOT internal)",
                                  {})
                       .Scan(live))
    return e;
  if (live) return core::E("LIVE_PLANT", std::string(kLivePlant));
  auto taken = demoNamesTaken(ctx);
  if (!taken) return taken.err();
  if (!taken->empty()) {
    // The names go out twice: joined by commas in the message, and as a JSON array in the details
    // for a program to read.
    std::string names, details;
    core::JsonWriter j(details);
    j.BeginArray();
    for (const std::string& n : *taken) {
      if (!names.empty()) names += ", ";
      names += n;
      j.String(n);
    }
    j.EndArray();
    return kel::Err::Of(core::Error("NAME_TAKEN",
                                    fmt::format("These names are already used, so the demo "
                                                "plant was not loaded: {}. Rename or delete "
                                                "them first.",
                                                names),
                                    "", details));
  }
  demoPlant p;
  p.createdAt =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  p.createdBy = a.Username;
  // p is filled in as parts come into being, so after a failure it names what has to be taken away
  // again.
  if (kel::Err e = buildDemoPlant(ctx, a, p)) {
    cleanUp(ctx, a, p);
    return e;
  }
  // The record and its audit entry share a transaction, so neither is stored without the other.
  kel::Err e = store::InTx(ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    if (kel::Err err = store::PutSetting(ctx, tx, kSettingKey, ToJSON(p))) return err;
    if (kel::Err err = step("record")) return err;
    return store::Audit(ctx, tx, p.createdBy, "load", "demo_plant", 0, std::nullopt, ToJSON(p));
  });
  if (e) {
    // Without the record nothing would name the parts: take them away again.
    cleanUp(ctx, a, p);
    return e;
  }
  return p;
}

// Has no result: Load returns the error that stopped it, and trouble during the clean-up goes to
// the log.
void Plant::cleanUp(const core::Context& ctx, const demoActor& a, const demoPlant& p) {
  // The load may have failed because the caller's context was cancelled, and with that context the
  // deletions would fail too. The new one drops the cancellation but sets its own time limit.
  auto [c, cancel] = core::WithTimeout(core::WithoutCancel(ctx), kCleanUpTime);
  demoPlant left;
  if (kel::Err e = removeDemo(c, a, p, left)) {
    d_.log.ErrorCtx(ctx, "demo plant: clean-up after a failed load", {{"err", e}});
    // Saving the leftovers makes the plant count as loaded, so a later Remove can try them again.
    // Without this record nothing would link them to the demo plant.
    if (left.namesPart()) (void)saveDemoSetting(c, left);
  }
  cancel();
}

// Asks for the page service, through which the screen is deleted, but not for the simulator, so a
// plant can be removed after the simulator was turned off.
kel::Err Plant::Remove(const core::Context& ctx, const demoActor& a) {
  if (!d_.pages) return core::E("SERVICE_STARTING", std::string(kStarting));
  std::lock_guard lock(demoMu);
  bool loaded = false;
  demoPlant stored;
  if (kel::Err e = loadDemoSetting(ctx, *d_.db, loaded, stored)) return e;
  if (!loaded) return core::E("NOT_FOUND", std::string(kNotLoaded));
  demoPlant left;
  // The error is held back and not returned here, because the record must first be brought in line
  // with what was in fact removed.
  kel::Err removal = removeDemo(ctx, a, stored, left);
  kel::Err e = store::InTx(ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    // After a partial removal the record shrinks to the remaining parts and the next Remove starts
    // from those. The "remove" audit entry is written when nothing is left.
    if (left.namesPart()) return store::PutSetting(ctx, tx, kSettingKey, ToJSON(left));
    auto del = tx.Exec(ctx, "DELETE FROM settings WHERE key = $1", {kSettingKey});
    if (!del) return del.err();
    return store::Audit(ctx, tx, a.Username, "remove", "demo_plant", 0, ToJSON(stored),
                        std::nullopt);
  });
  // A failed removal takes precedence over a failed write of the record, as it is the earlier
  // cause.
  return removal ? removal : e;
}

// --- Build ----------------------------------------------------------------------------

kel::Err Plant::buildDemoPlant(const core::Context& ctx, const demoActor& a, demoPlant& p) {
  // The order follows the ids: machines need the line's id, and the table, alarms and report need
  // the tag ids the machines receive. Parts are committed one by one, so an error part way leaves
  // earlier parts in the database. This method does not undo them; Load does, from the ids in p.
  store::Q& db = *d_.db;
  const std::string& user = a.Username;
  // 1. The line.
  if (kel::Err e = step("line")) return e;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    model::Line l;
    l.Name = std::string(kDemoLineName);
    l.Description = std::string(kDemoLineDescription);
    auto got = store::CreateLine(ctx, tx, l);
    if (!got) return got.err();
    p.lineId = got->ID;
    return store::Audit(ctx, tx, user, "create", "line", got->ID, std::nullopt,
                        model::ToJSON(*got));
  });
  if (e) {
    p.lineId = 0;  // rolled back with the transaction
    return e;
  }

  // 2. The machines, each quiet from the moment it exists.
  demoTagIndex tags;
  for (const demoMachineSpec& spec : demoMachineSpecs()) {
    if (kel::Err err = step("machines")) return err;
    model::Machine m = demoMachineModel(p.lineId, spec);
    if (model::Errors errs = model::ValidateMachine(m); !errs.empty())
      return model::AsError(std::move(errs));
    simhost::Simulator* sim = d_.sim;
    auto stored = d_.addSimulated(
        ctx, user, [sim]() { return sim->LaunchInternal(); }, std::move(m));
    if (!stored) return stored.err();
    // Noted at once, before another step can fail, so that a clean-up finds this machine too.
    p.machineIds.push_back(stored->ID);
    setQuiet(p.machineIds);
    // The keys use the catalogue's machine name, because the table, alarm and report builders look
    // tags up by it, for example demo_press.temperature.
    for (const model::Group& g : stored->Groups)
      for (const model::Tag& t : g.Tags) tags[demoTagKey(spec.name, t.Name)] = t.ID;
  }

  // 3. The data table.
  if (kel::Err err = step("table")) return err;
  e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto saved = tablelog::Save(ctx, tx, user, 0, demoTableRequest(tags));
    if (!saved) return saved.err();
    p.tableId = saved->Table.ID;
    return {};
  });
  if (e) {
    // The id was set inside the transaction; left in place, it would have the clean-up look for a
    // table that was rolled back.
    p.tableId = 0;
    return e;
  }
  // Told after the commit, when the new table can be read by others.
  tableChanged(p.tableId);

  // 4. The alarms.
  for (const demoAlarmSpec& spec : demoAlarmSpecs()) {
    if (kel::Err err = step("alarms")) return err;
    alarms::Def d = demoAlarmDef(spec, tags);
    if (auto fm = d.Validate(); !fm.first.empty() || !fm.second.empty())
      return validation(std::move(fm));
    // Held in a local and added to p after the commit, so a rolled back alarm needs no reset,
    // unlike the line, table and report ids.
    int64_t id = 0;
    e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
      auto created = alarms::CreateDef(ctx, tx, d);
      if (!created) return created.err();
      // Read back so that the audit entry shows the alarm as stored, not as it was asked for.
      auto back = alarms::GetDef(ctx, tx, *created);
      if (!back) return back.err();
      id = *created;
      return store::Audit(ctx, tx, user, "create", "alarm", id, std::nullopt,
                          alarms::ToJSON(*back));
    });
    if (e) return e;
    p.alarmIds.push_back(id);
  }
  // Called once after the loop. If an alarm fails this is not reached, but the clean-up makes the
  // same call through removeDemo.
  defsChanged();

  // 5. The report.
  if (kel::Err err = step("report")) return err;
  reports::Report rep = demoReportDef(tags);
  if (auto fm = rep.Validate(); !fm.first.empty() || !fm.second.empty())
    return validation(std::move(fm));
  e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto id = reports::Save(ctx, tx, rep);
    if (!id) return id.err();
    p.reportId = *id;
    auto back = reports::Get(ctx, tx, *id);
    if (!back) return back.err();
    return store::Audit(ctx, tx, user, "create", "report", *id, std::nullopt,
                        reports::ToJSON(*back));
  });
  if (e) {
    p.reportId = 0;
    return e;
  }

  // 6. The screen, published to every user.
  if (kel::Err err = step("screen")) return err;
  pages::Service& svc = *d_.pages;
  auto page = svc.Create(ctx, a,
                         pages::CreateRequest{.Name = std::string(kDemoPageName),
                                              .Slug = std::string(kDemoPageSlug),
                                              .Kind = "page",
                                              .Icon = "building-factory",
                                              .Width = 1280,
                                              .Height = 720,
                                              .TemplateID = 0});
  if (!page) return page.err();
  // Noted before the draft is saved, because the page already exists and a failure from here on
  // must lead to its deletion.
  p.pageId = page->Summary.ID;
  p.pageSlug = page->Summary.Slug;
  // The document needs the public id that Create has just given, which is why page and content are
  // stored in two steps.
  auto doc = demoPageDocument(page->Summary.PublicID);
  if (!doc) return doc.err();
  // The draft is saved against the revision Create returned.
  auto rev = svc.SaveDraft(ctx, a, p.pageId, page->Summary.DraftRev, *doc);
  if (!rev) return rev.err();
  if (kel::Err err = svc.Unlock(ctx, a, p.pageId)) return err;
  if (kel::Err err = step("publish")) return err;
  pages::PublishResult published;
  if (kel::Err err = svc.Publish(ctx, a, p.pageId, kDemoPageName, published)) return err;
  // The grant comes last. If it fails the page is already published, but the error makes Load take
  // the whole plant away again.
  return svc.PutGrants(ctx, a, p.pageId, {pages::Grant{std::nullopt, "", "view"}});
}

// --- Removal --------------------------------------------------------------------------

kel::Err Plant::removeDemo(const core::Context& ctx, const demoActor& a, const demoPlant& p,
                           demoPlant& left) {
  // Roughly the build in reverse: what refers to tags goes before the machines that own them, and
  // the line goes after its machines. An error does not stop the run, so one stuck part does not
  // keep the others in place. left ends up naming what still exists.
  store::Q& db = *d_.db;
  const std::string& user = a.Username;
  // Starts from the full record and drops parts as they go, so a part that fails or is not
  // attempted stays named.
  left = p;
  kel::Err first;
  // True also for a part that was already gone, so that it leaves the record. Otherwise an alarm
  // deleted by hand would keep the plant from ever being fully removed.
  auto removed = [&](const kel::Err& e) {
    keep(first, e);
    return !e || gone(e);
  };

  // 1. The screen (menu entries and other references do not hold it).
  if (p.pageId != 0) {
    // Without the page service the screen stays in left and the error is kept, while the other
    // parts are still removed.
    kel::Err e = d_.pages ? d_.pages->Delete(ctx, a, p.pageId, true)
                          : Err::New("the page service is not running");
    if (removed(e)) {
      left.pageId = 0;
      left.pageSlug.clear();
    }
  }
  // 2. The report.
  if (p.reportId != 0) {
    kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
      // Read before the deletion, since the audit entry needs the old content. A report that no
      // longer exists ends the transaction here and counts as removed.
      auto before = reports::Get(ctx, tx, p.reportId);
      if (!before) return before.err();
      if (kel::Err err = reports::Delete(ctx, tx, p.reportId)) return err;
      return store::Audit(ctx, tx, user, "delete", "report", p.reportId, reports::ToJSON(*before),
                          std::nullopt);
    });
    if (removed(e)) left.reportId = 0;
  }
  // 3. The alarms.
  left.alarmIds.clear();
  // The list is rebuilt from the failures: with alarms 4, 5 and 6, where 5 cannot be deleted, left
  // holds just 5.
  for (int64_t id : p.alarmIds) {
    kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
      auto before = alarms::GetDef(ctx, tx, id);
      if (!before) return before.err();
      if (kel::Err err = alarms::DeleteDef(ctx, tx, id)) return err;
      return store::Audit(ctx, tx, user, "delete", "alarm", id, alarms::ToJSON(*before),
                          std::nullopt);
    });
    if (!removed(e)) left.alarmIds.push_back(id);
  }
  defsChanged();
  // 4. The data table with its physical table.
  if (p.tableId != 0) {
    kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
      return tablelog::Delete(ctx, tx, user, p.tableId, true).err();
    });
    if (removed(e)) left.tableId = 0;
    // Told whether or not the deletion worked.
    tableChanged(p.tableId);
  }
  // 5. The machines; one whose tags another table logs stays.
  left.machineIds.clear();
  for (int64_t id : p.machineIds) {
    kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
      auto before = store::GetMachine(ctx, tx, id);
      if (!before) return before.err();
      if (kel::Err err = store::DeleteMachine(ctx, tx, id, false)) return err;
      // The audit entry gets the machine's redacted form, not the full one that was read.
      return store::Audit(ctx, tx, user, "delete", "machine", id, model::ToJSON(before->Redacted()),
                          std::nullopt);
    });
    // A machine that stays is skipped here, so its simulator is not stopped. For one removed or
    // already gone, the notice and the stop follow after the transaction has ended.
    if (!removed(e)) {
      left.machineIds.push_back(id);
      continue;
    }
    if (d_.machineChanged) d_.machineChanged(id);
    if (d_.sim) d_.sim->Stop(id);
  }
  // 6. Only the machines left stay quiet.
  setQuiet(left.machineIds);
  // 7. The line, once no machine is left on it.
  if (p.lineId != 0 && left.machineIds.empty()) {
    kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
      auto before = store::GetLine(ctx, tx, p.lineId);
      if (!before) return before.err();
      auto del = tx.Exec(ctx, "DELETE FROM lines WHERE id = $1", {p.lineId});
      if (!del) return del.err();
      // Covers a line that vanished between the read and the delete; the error counts as gone, so
      // the id is still cleared.
      if (del->rowsAffected == 0) return store::NotFound();
      return store::Audit(ctx, tx, user, "delete", "line", p.lineId, model::ToJSON(*before),
                          std::nullopt);
    });
    if (removed(e)) left.lineId = 0;
  }
  return first;
}

}  // namespace kel::demoplant
