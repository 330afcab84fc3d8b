// The machine routes: list, read, name check, create, change own fields, replace groups
// and tags, delete, switch on or off; the machine view every answer uses and the
// warnings of a change.
#include "internal/api/machines/machines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <set>

#include "internal/api/identity.hpp"
#include "internal/api/machines/connection.hpp"
#include "internal/api/machines/machines_internal.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/machines/changes.hpp"
#include "internal/machines/secrets.hpp"
#include "internal/model/json.hpp"
#include "internal/store/machines.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::api {

namespace machinesarea {

// Picks the answer for a body that could not be read. If the error carries model errors, the first
// one names the field; otherwise the body is reported as invalid JSON. The check for an empty list
// guards the access to its first element.
void badBody(Response& w, const kel::Err& err) {
  if (const auto* errs = kel::As<model::Errors>(err); errs && !errs->empty()) {
    const std::string& f = (*errs)[0].Field;
    writeError(w, "BAD_REQUEST", "Wrong type for " + f, f);
    return;
  }
  writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
}

// Builds the answer of a change around an already rendered machine view. viewJSON is inserted as
// it is, so it must be one complete JSON value.
void writeResult(Response& w, int status, const std::string& viewJSON,
                 const std::optional<std::vector<std::string>>& warnings,
                 const std::vector<std::string>& notices) {
  writeJSON(w, status, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("machine").Raw(viewJSON);
    j.Key("warnings");
    // No warnings value gives null, while an empty list gives []; clients can see the difference.
    if (warnings) {
      j.BeginArray();
      for (const std::string& s : *warnings) j.String(s);
      j.EndArray();
    } else {
      j.Null();
    }
    // Unlike warnings, the notices key is left out when there is nothing to report.
    if (!notices.empty()) {
      j.Key("notices").BeginArray();
      for (const std::string& s : notices) j.String(s);
      j.EndArray();
    }
    j.EndObject();
  });
}

}  // namespace machinesarea

using namespace machinesarea;

namespace {

constexpr std::string_view kNamePattern = "3–32 characters: letters, numbers, _ or -, no spaces";

// ^[a-zA-Z0-9_-]{3,32}$
bool machineNameForm(std::string_view s) {
  // The length counts bytes. That equals letters here, because a byte of a non-ASCII letter fails
  // the test below anyway. "m1" is too short, "m_1" passes.
  if (s.size() < 3 || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12a" stops at the "a" and gives nothing, as do "", " 12",
  // "+12" and a value too large for 64 bits. "-5" is accepted.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The flat machine keys of the view, groups as given (null in lists).
void writeViewFields(core::JsonWriter& j, const model::Machine& m, const MachineStatus& st,
                     const std::vector<std::string>& secrets, bool groupsNull) {
  // Only keys are written; the caller opens and closes the object. That lets the list add its
  // tagCount to the same object.
  j.Field("id", m.ID).Field("name", m.Name);
  j.Key("lineId");
  // The id is present even without a line, as null, while an empty line name or slug leaves its
  // key out.
  if (m.LineID)
    j.Int(*m.LineID);
  else
    j.Null();
  if (!m.LineName.empty()) j.Field("lineName", m.LineName);
  if (!m.LineSlug.empty()) j.Field("lineSlug", m.LineSlug);
  j.Field("protocol", m.Protocol).Field("ip", m.IP);
  if (!m.Settings.empty()) {
    j.Key("settings").BeginObject();
    for (const auto& [k, v] : m.Settings) j.Field(k, v);
    j.EndObject();
  }
  if (!m.BackupIP.empty()) j.Field("backupIp", m.BackupIP);
  j.Field("port", m.Port)
      .Field("unitId", m.UnitID)
      .Field("scanMs", m.ScanMs)
      .Field("timeoutMs", m.TimeoutMs)
      .Field("addressBase", m.AddressBase)
      .Field("supportsMaskWrite", m.SupportsMaskWrite)
      .Field("enabled", m.Enabled)
      .Field("simulated", m.Simulated)
      .Field("internal", m.Internal)
      .Field("description", m.Description)
      .Field("createdAt", model::FormatTime(m.CreatedAt))
      .Field("updatedAt", model::FormatTime(m.UpdatedAt));
  j.Key("groups");
  // null means the groups were not sent, [] that the machine has none.
  if (groupsNull) {
    j.Null();
  } else {
    j.BeginArray();
    for (const model::Group& g : m.Groups) model::WriteJSON(j, g);
    j.EndArray();
  }
  // From here on the values come from the live status, not from the stored machine.
  j.Field("status", st.status);
  j.Key("lastSeen");
  if (st.lastSeen)
    j.String(core::FormatTime(*st.lastSeen));
  else
    j.Null();
  j.Key("latencyMs");
  if (st.latencyMs)
    j.Int(*st.latencyMs);
  else
    j.Null();
  j.Field("errorCode", st.errorCode);
  j.Key("secretsSet").BeginArray();
  for (const std::string& s : secrets) j.String(s);
  j.EndArray();
}

}  // namespace

// Tags are matched by id, so a new name on the same id is a rename and not a deletion plus an
// addition. Example: "press" becomes "line2_press" and its tag "speed" becomes "rpm". The result
// is "press.speed" to "line2_press.rpm", then "press" to "line2_press".
std::vector<Rename> deriveRenames(const model::Machine& before, const model::Machine& after) {
  std::vector<Rename> out;
  std::map<int64_t, const model::Tag*> now;
  for (const model::Group& g : after.Groups)
    for (const model::Tag& t : g.Tags) now[t.ID] = &t;
  for (const model::Group& g : before.Groups)
    for (const model::Tag& t : g.Tags) {
      auto it = now.find(t.ID);
      // Skipped are tags without an id, deleted tags and tags whose name stayed the same. When
      // only the machine was renamed, the machine entry added at the end covers their paths.
      if (t.ID == 0 || it == now.end() || it->second->Name == t.Name) continue;
      out.push_back({before.Name + "." + t.Name, after.Name + "." + it->second->Name});
    }
  // Only the tag renames are sorted; the machine's entry is appended after this.
  std::sort(out.begin(), out.end(),
            [](const Rename& a, const Rename& b) { return a.From < b.From; });
  // The machine rename last: "press" first would turn "press.speed" into
  // "line2_press.speed" before the tag's own rename could match it. Names are ASCII (the
  // name pattern), so ASCII case folding is all there is.
  if (!EqualFold(before.Name, after.Name)) out.push_back({before.Name, after.Name});
  return out;
}

// Compares ids, so a renamed tag does not count as deleted. With tags 1 "speed", 2 "temp" and 3
// "alarm" before and only id 1 after, the one warning is "Deleted 2 tag(s): alarm, temp".
std::vector<std::string> deletedTagWarnings(const model::Machine& before,
                                            const model::Machine& after) {
  std::set<int64_t> kept;
  for (const model::Group& g : after.Groups)
    for (const model::Tag& t : g.Tags) kept.insert(t.ID);
  std::vector<std::string> gone;
  for (const model::Group& g : before.Groups)
    for (const model::Tag& t : g.Tags)
      if (!kept.count(t.ID)) gone.push_back(t.Name);
  // Without this return the answer would carry a warning about 0 deleted tags.
  if (gone.empty()) return {};
  std::sort(gone.begin(), gone.end());
  std::string names;
  for (const std::string& n : gone) names += (names.empty() ? "" : ", ") + n;
  return {fmt::format("Deleted {} tag(s): {}", gone.size(), names)};
}

MachineRoutes::MachineRoutes(Server& srv, MachineDeps deps) : srv_(srv), d_(std::move(deps)) {}

void MachineRoutes::Register(RouteSet& s) {
  // Turns a member function into a handler. The handlers hold this object's address, so it must
  // live as long as the routes can be called.
  auto h = [this](void (MachineRoutes::*fn)(Response&, Request&)) {
    return [this, fn](Response& w, Request& r) { (this->*fn)(w, r); };
  };
  s.Handle("listMachines", h(&MachineRoutes::listMachines));
  s.Handle("nameAvailable", h(&MachineRoutes::nameAvailable));
  s.Handle("getMachine", h(&MachineRoutes::getMachine));
  s.Handle("createMachine", h(&MachineRoutes::createMachine));
  s.Handle("updateMachine", h(&MachineRoutes::updateMachine));
  s.Handle("replaceConfig", h(&MachineRoutes::replaceConfig));
  s.Handle("deleteMachine", h(&MachineRoutes::deleteMachine));
  s.Handle("enableMachine", h(&MachineRoutes::enableMachine));
  s.Handle("disableMachine", h(&MachineRoutes::disableMachine));
  s.Handle("retryMachine", h(&MachineRoutes::retryMachine));
  s.Handle("listLines", h(&MachineRoutes::listLines));
  s.Handle("createLine", h(&MachineRoutes::createLine));
  s.Handle("updateLine", h(&MachineRoutes::updateLine));
  s.Handle("deleteLine", h(&MachineRoutes::deleteLine));
  s.Handle("simulatorStatus", h(&MachineRoutes::simulatorStatus));
  s.Handle("createSimulatedMachine", h(&MachineRoutes::createSimulatedMachine));
  s.Handle("simulationControl", h(&MachineRoutes::simulationControl));
  // The connection routes are registered by their own function and share the store, the drivers
  // and the log with the routes above.
  RegisterConnection({.db = d_.db,
                      .drivers = d_.drivers,
                      .newDriver = d_.newDriver,
                      .clock = nullptr,
                      .log = srv_.log()},
                     s);
}

std::string MachineRoutes::view(const model::Machine& stored) const {
  model::Machine m = stored;  // value copy: groups and tags included
  m.ToDisplay();
  // This must come before writeViewFields, which writes the settings as it finds them. Both this
  // call and ToDisplay work on the copy, so the caller's machine stays usable for comparing names.
  std::vector<std::string> secrets = machines::HideSecrets(m);
  MachineStatus st = srv_.machineStatus(m.ID, m.Enabled);
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject();
  writeViewFields(j, m, st, secrets, false);
  j.EndObject();
  return out;
}

// Called once a change is stored, with the machine as it was and as it is now. Without a page
// service or without renames the outcome is empty, so callers can append its lists
// unconditionally.
RenameOutcome MachineRoutes::followRenames(const Request& r, const model::Machine& before,
                                           const model::Machine& after) {
  if (!d_.renamePages) return {};
  std::vector<Rename> renames = deriveRenames(before, after);
  if (renames.empty()) return {};
  // The change is already committed, so a client that hangs up must not cancel the page rewrite
  // that belongs to it.
  return d_.renamePages(core::WithoutCancel(r.ctx), renames);
}

// --- Reading ------------------------------------------------------------------------

void MachineRoutes::listMachines(Response& w, Request& r) {
  // The filter has three forms: absent or empty lists all machines, "none" those without a line,
  // and a number those of that line. Anything else is refused instead of being read as no filter.
  std::string line = r.Query("line");
  std::optional<int64_t> lineID;
  bool unassigned = false;
  if (line == "none") {
    unassigned = true;
  } else if (!line.empty()) {
    lineID = parseInt(line);
    if (!lineID) return validationError(w, "line", "line must be a line ID or \"none\"");
  }
  auto list = store::ListMachines(r.ctx, *d_.db, lineID, unassigned);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (store::MachineSummary& m : *list) {
      // The list shows no groups: the key is written as null and tagCount stands in for them. The
      // summaries belong to this request, so they can be changed in place without a copy.
      m.Groups.clear();
      std::vector<std::string> secrets = machines::HideSecrets(m);
      j.BeginObject();
      writeViewFields(j, m, srv_.machineStatus(m.ID, m.Enabled), secrets, true);
      j.Field("tagCount", m.TagCount);
      j.EndObject();
    }
    j.EndArray();
  });
}

void MachineRoutes::nameAvailable(Response& w, Request& r) {
  std::string name = r.Query("name");
  // A missing or unreadable exceptId counts as 0 and is not reported as an error.
  int64_t except = parseInt(r.Query("exceptId")).value_or(0);
  auto answer = [&](bool available, bool valid, std::string_view msg) {
    writeJSON(w, 200, [&](core::JsonWriter& j) {
      j.BeginObject()
          .Field("available", available)
          .Field("valid", valid)
          .Field("message", msg)
          .EndObject();
    });
  };
  // A badly formed name is answered without asking the database. It is still a 200, since the
  // check itself worked; valid tells a wrong form from a name already taken.
  if (!machineNameForm(name)) return answer(false, false, kNamePattern);
  auto free = store::NameAvailable(r.ctx, *d_.db, name, except);
  if (!free) return srv_.fail(w, r, free.err());
  answer(*free, true, *free ? "Available" : "Name already taken");
}

void MachineRoutes::getMachine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto m = store::GetMachine(r.ctx, *d_.db, *id);
  if (!m) return srv_.fail(w, r, m.err());
  writeJSON(w, 200, view(*m));
}

// --- Changes ------------------------------------------------------------------------

void MachineRoutes::createMachine(Response& w, Request& r) {
  model::Machine m;
  if (!readModel(w, r, m)) return;
  // The received machine is moved into the call, so everything after it uses the saved one.
  auto saved =
      machines::CreateMachine(r.ctx, *d_.db, currentUser(r).Username, d_.drivers, std::move(m));
  if (!saved) return srv_.fail(w, r, saved.err());
  // Announced only after the save succeeded, and before view asks for the live status.
  srv_.machineChanged(saved->Machine.ID);
  writeResult(w, 201, view(saved->Machine), saved->Warnings, {});
}

void MachineRoutes::updateMachine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The machine as it was before the change serves twice: the update gets it along with the new
  // values, and followRenames compares it with the result. It must be read before UpdateMachine
  // runs.
  auto stored = store::GetMachine(r.ctx, *d_.db, *id);
  if (!stored) return srv_.fail(w, r, stored.err());
  model::Machine m;
  if (!readModel(w, r, m)) return;
  auto saved = machines::UpdateMachine(r.ctx, *d_.db, currentUser(r).Username, d_.drivers, *stored,
                                       std::move(m));
  if (!saved) return srv_.fail(w, r, saved.err());
  srv_.machineChanged(*id);
  // The machine is already saved here, so trouble with the pages is added to the warnings and does
  // not turn the answer into a failure.
  RenameOutcome ren = followRenames(r, *stored, saved->Machine);
  std::vector<std::string>& warnings = saved->Warnings;
  warnings.insert(warnings.end(), ren.warnings.begin(), ren.warnings.end());
  writeResult(w, 200, view(saved->Machine), warnings, ren.notices);
}

// Replaces groups and tags as a whole. The stored machine is read first because the renames and
// the deletion warning are worked out by comparing it with the result.
void MachineRoutes::replaceConfig(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto stored = store::GetMachine(r.ctx, *d_.db, *id);
  if (!stored) return srv_.fail(w, r, stored.err());
  std::vector<model::Group> groups;
  bool confirm = false;
  // The callback below returns nothing, so an error in the groups is carried out through this
  // variable.
  kel::Err bad;
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Bool("deleteTagsOutsideGroups", confirm);
        const boost::json::value* gv = in.Get("groups");
        // Missing or null groups leave the list empty, and the replace goes ahead with no groups.
        if (!gv || gv->is_null()) return;
        auto g = model::FromJSON<std::vector<model::Group>>(*gv, "groups");
        if (g)
          groups = std::move(*g);
        else
          bad = g.err();
      }))
    return;
  // readJSON has answered for a body it could not read. Groups of the wrong type inside valid JSON
  // do not stop it, so they are answered here.
  if (bad) return badBody(w, bad);
  auto updated = machines::ReplaceConfig(r.ctx, *d_.db, currentUser(r).Username, d_.drivers,
                                         *stored, std::move(groups), confirm, d_.syncTagTypes);
  if (!updated) return srv_.fail(w, r, updated.err());
  // The simulator gets the new configuration before the change is announced, so whoever reacts to
  // the announcement finds it already set.
  if (d_.sim) d_.sim->Configure(*updated);
  srv_.machineChanged(*id);
  RenameOutcome ren = followRenames(r, *stored, *updated);
  // Deleted tags are named first, then whatever the page rewrite has to warn about.
  std::vector<std::string> warnings = deletedTagWarnings(*stored, *updated);
  warnings.insert(warnings.end(), ren.warnings.begin(), ren.warnings.end());
  writeResult(w, 200, view(*updated), warnings, ren.notices);
}

void MachineRoutes::deleteMachine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Only the exact text "true" detaches; a missing value, "1" or "True" does not.
  const bool detach = r.Query("detachFromTables") == "true";
  auto gone = machines::DeleteMachine(r.ctx, *d_.db, currentUser(r).Username, *id, detach);
  if (!gone) return srv_.fail(w, r, gone.err());
  srv_.machineChanged(*id);
  // Whether the machine was simulated is read from the deletion's result, as the store no longer
  // has it.
  if (gone->Machine.Simulated && d_.sim) d_.sim->Stop(*id);
  // The pointer is loaded once into a local, so the test and the calls see the same value even if
  // SetTables clears it meanwhile.
  if (tablelog::Tables* t = tables_.load())
    for (int64_t tid : gone->Tables) t->TableChanged(tid);
  w.WriteHeader(204);
}

// Switching on and off share this path. The answer is the bare machine view, without the warnings
// wrapper, as no names or tags change here.
void MachineRoutes::setEnabled(Response& w, Request& r, bool on) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto m = machines::SetEnabled(r.ctx, *d_.db, currentUser(r).Username, *id, on);
  if (!m) return srv_.fail(w, r, m.err());
  srv_.machineChanged(*id);
  writeJSON(w, 200, view(*m));
}

}  // namespace kel::api
