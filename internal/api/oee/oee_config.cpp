// The OEE set-up: the configuration page, one machine's configuration with its tag
// checks and warnings, and the colour thresholds.
#include <boost/json/value.hpp>
#include <map>

#include "internal/api/jsonin.hpp"
#include "internal/api/oee/oee.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/shifts.hpp"
#include "internal/oee/changes.hpp"
#include "internal/store/db.hpp"
#include "internal/store/machines.hpp"

namespace kel::api {

namespace {

// Serves the OEE set-up: one page with everything the editor needs, saving or removing the
// configuration of one machine, and the colour thresholds. Bodies are read into plain structs
// here, while checks and storage are left to the oee functions, which also receive the acting user
// and the clock's time source. The save and remove handlers clear the result cache, because its
// keys hold just the machine and the period and would otherwise keep serving figures computed with
// the old configuration.
void readConfig(JsonIn& j, oee::Config& c) {
  j.Int("runningTagId", c.RunningTagID)
      .Int("countTagId", c.CountTagID)
      .Bool("countIsGood", c.CountIsGood)
      .Int("rejectTagId", c.RejectTagID)
      .Float("idealPerHour", c.IdealPerHour)
      .Int("reasonTagId", c.ReasonTagID)
      .Int("minStopMinutes", c.MinStopMinutes);
  // Missing and null both leave the value as it was, which for a new Config is its default; an
  // empty list is stored as a list with no names.
  if (j.Has("plannedShifts") && j.Get("plannedShifts") && !j.Get("plannedShifts")->is_null()) {
    std::vector<std::string> v;
    j.StrList("plannedShifts", v);
    c.PlannedShifts = std::move(v);
  }
  // The codes are an object with free keys, so they are taken as raw JSON and decoded into a map.
  // Missing or null leaves them as they were.
  if (j.Get("reasonCodes") && !j.Get("reasonCodes")->is_null()) {
    std::string raw;
    j.Raw("reasonCodes", raw);
    std::map<std::string, std::string> m;
    oee::decodeReasons(raw, m);
    c.ReasonCodes = std::move(m);
  }
}

oee::Actor oeeActor(const Request& r) {
  const User& u = currentUser(r);
  return oee::Actor{u.ID, u.Username};
}

}  // namespace

// Loads everything before writing starts, so that a failed query can still be answered as an error
// instead of breaking off a 200 response.
void OEERoutes::oeeConfig(Response& w, Request& r) {
  auto configs = oee::List(r.ctx, *d_.db);
  if (!configs) return srv_.fail(w, r, configs.err());
  auto machines = store::ListMachines(r.ctx, *d_.db, std::nullopt, false);
  if (!machines) return srv_.fail(w, r, machines.err());
  auto tags = oee::Tags(r.ctx, *d_.db);
  if (!tags) return srv_.fail(w, r, tags.err());
  const oee::Settings settings = oee::GetSettings(r.ctx, *d_.db);
  const auto shifts = Shifts(r.ctx, *d_.db);
  // Line names by id for the machine references.
  std::map<int64_t, std::string> lineNames;
  {
    // The block ends the result set before the response is written.
    auto rows = d_.db->Query(r.ctx, "SELECT id, name FROM lines");
    if (!rows) return srv_.fail(w, r, rows.err());
    while (rows->Next()) {
      int64_t id = 0;
      std::string name;
      if (kel::Err e = rows->Scan(id, name)) return srv_.fail(w, r, e);
      lineNames[id] = std::move(name);
    }
    // Next returns false at the end of the rows and also on a failure; this check tells the two
    // apart, so a shortened list of lines is not taken as complete.
    if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("configs").BeginArray();
    for (const oee::Config& c : *configs) oee::WriteJSON(j, c);
    j.EndArray();
    j.Key("settings");
    oee::WriteJSON(j, settings);
    j.Key("machines").BeginArray();
    for (const store::MachineSummary& m : *machines) {
      j.BeginObject();
      j.Field("id", m.ID);
      j.Field("name", m.Name);
      std::string line;
      // A machine without a line, or with a line that is not in the map, gets an empty lineName.
      if (m.LineID)
        if (auto it = lineNames.find(*m.LineID); it != lineNames.end()) line = it->second;
      j.Field("lineName", line);
      j.EndObject();
    }
    j.EndArray();
    j.Key("tags").BeginArray();
    for (const oee::TagOption& t : *tags) oee::WriteJSON(j, t);
    j.EndArray();
    j.Key("shifts").BeginArray();
    for (const aggregate::ShiftDef& s : shifts) aggregate::WriteJSON(j, s);
    j.EndArray();
    j.EndObject();
  });
}

void OEERoutes::putOEEConfig(Response& w, Request& r) {
  auto id = idParam(w, r, "machineId");
  if (!id) return;
  oee::Config c;
  if (!readJSON(w, r, [&c](JsonIn& j) { readConfig(j, c); })) return;
  // The machine comes from the path; readConfig does not read an id from the body.
  c.MachineID = *id;
  // SaveConfig gets the names of the current shifts along with the configuration, which refers to
  // its planned shifts by name.
  std::vector<std::string> names;
  for (const aggregate::ShiftDef& s : Shifts(r.ctx, *d_.db)) names.push_back(s.name);
  auto saved = oee::SaveConfig(r.ctx, *d_.db, oeeActor(r), std::move(c), names, srv_.clock());
  // Also on a failure: the read after the commit may be what failed.
  cache_.clear();
  if (!saved) return srv_.fail(w, r, saved.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("config");
    oee::WriteJSON(j, saved->Stored);
    j.Key("warnings").BeginArray();
    // Warnings come with a successful save: the configuration is stored and the status is 200.
    for (const std::string& s : saved->Warnings) j.String(s);
    j.EndArray();
    j.EndObject();
  });
}

void OEERoutes::deleteOEEConfig(Response& w, Request& r) {
  auto id = idParam(w, r, "machineId");
  if (!id) return;
  if (kel::Err e = oee::RemoveConfig(r.ctx, *d_.db, oeeActor(r), *id, srv_.clock()))
    return srv_.fail(w, r, e);
  // Drops results computed with the removed configuration; ended periods could otherwise be served
  // for up to 300 s more.
  cache_.clear();
  writeJSON(w, 200, std::string_view(R"({"deleted":true})"));
}

void OEERoutes::putOEESettings(Response& w, Request& r) {
  // A threshold missing from the body reaches SaveSettings as 0, not as the stored value, so a
  // client has to send both.
  oee::Settings s{0, 0};
  if (!readJSON(w, r, [&s](JsonIn& j) { j.Float("good", s.Good).Float("fair", s.Fair); })) return;
  // The cache can stay: machineOEE holds no thresholds, and the views read the settings anew on
  // each request.
  if (kel::Err e = oee::SaveSettings(r.ctx, *d_.db, oeeActor(r), s, srv_.clock()))
    return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) { oee::WriteJSON(j, s); });
}

}  // namespace kel::api
