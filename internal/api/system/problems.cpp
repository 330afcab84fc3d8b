// The problem rules of the diagnostics record, as one table, and the record's JSON.
#include <algorithm>
#include <unordered_set>

#include "internal/api/system/diagnostics.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::api {
namespace {

// Limits only the names listed; count still tells the full number.
constexpr size_t kMaxNames = 5;

// A rule fills p (id and severity already set) and says whether it applies.
struct rule {
  std::string_view id;
  // May leave p half filled when it returns false, because findProblems then discards it.
  std::function<bool(const problemInputs&, problem&)> check;
};

// Sorts before cutting, so the same set of names always yields the same five whatever order it
// arrives in.
void setNames(problem& p, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxNames) names.resize(kMaxNames);
  p.names = std::move(names);
}

// The table is built once, on first use. Its order is the order of the answer within each
// severity, so moving a row changes what the reader sees first. The rules read in.health without a
// null check, so the caller must set it; services and values may be null, and their rules then do
// not apply.
const std::vector<rule>& rules() {
  static const std::vector<rule> table = {
      {"database_down",
       [](const problemInputs& in, problem&) { return in.health->database != "ok"; }},
      {"logging_paused",
       [](const problemInputs& in, problem&) { return in.health->loggingPaused; }},
      {"release_failed",
       [](const problemInputs& in, problem& p) {
         const auto& f = in.health->releaseFailed;
         if (f.empty()) return false;
         p.count = static_cast<int64_t>(f.size());
         std::vector<std::string> names;
         for (const ReleaseFailure& r : f) names.push_back(r.text);
         setNames(p, std::move(names));
         return true;
       }},
      {"tables_failing",
       [](const problemInputs& in, problem& p) {
         std::vector<std::string> names;
         for (const TableStatus& t : in.health->tables)
           if (t.status == "error") names.push_back(t.name);
         if (names.empty()) return false;
         // Taken before names is moved into setNames, which also cuts the list to five.
         p.count = static_cast<int64_t>(names.size());
         p.of = static_cast<int64_t>(in.health->tables.size());
         setNames(p, std::move(names));
         return true;
       }},
      {"disk_low",
       [](const problemInputs& in, problem& p) {
         // No disk figures means no problem is reported. From 80 the rule applies; from 90 it
         // raises the severity itself, so 85 is a warning and 90 is critical. findProblems sorts
         // afterwards and so sees the raised value.
         if (!in.health->disk || in.health->disk->usedPercent < 80) return false;
         p.percent = in.health->disk->usedPercent;
         if (p.percent >= 90) p.severity = "critical";
         return true;
       }},
      {"services_stopped",
       [](const problemInputs& in, problem& p) {
         if (!in.services) return false;
         std::vector<std::string> names;
         // Any state other than "running" counts as stopped, not just the word "stopped".
         for (const serviceView& v : *in.services)
           if (v.status.state != "running") names.push_back(v.status.id);
         if (names.empty()) return false;
         p.count = static_cast<int64_t>(names.size());
         p.of = static_cast<int64_t>(in.services->size());
         setNames(p, std::move(names));
         return true;
       }},
      {"machines_offline",
       [](const problemInputs& in, problem& p) {
         std::vector<std::string> names;
         for (const live::Status& m : in.health->machines)
           if (m.Status == live::kOffline) names.push_back(m.Machine);
         if (names.empty()) return false;
         p.count = static_cast<int64_t>(names.size());
         p.of = static_cast<int64_t>(in.health->machines.size());
         setNames(p, std::move(names));
         return true;
       }},
      {"tags_bad",
       [](const problemInputs& in, problem& p) {
         if (!in.values) return false;
         // Holds views into the machine names in in.health, which stay in place while the rule
         // runs. Tags of a machine that is not online are left out, so an offline machine is
         // reported once by machines_offline and not again for each of its tags.
         std::unordered_set<std::string_view> online;
         for (const live::Status& m : in.health->machines)
           if (m.Status == live::kOnline) online.insert(m.Machine);
         int64_t all = 0;
         std::vector<std::string> names;
         for (const live::Value& v : *in.values) {
           if (v.Machine.empty() || !online.contains(v.Machine)) continue;
           // Counts good and bad tags of online machines, and becomes the "of" figure. With a.t1
           // bad, a.t2 good and b offline, the result is 1 of 2.
           ++all;
           if (v.Q != live::kGood) names.push_back(v.Machine + "." + v.Tag);
         }
         if (names.empty()) return false;
         p.count = static_cast<int64_t>(names.size());
         p.of = all;
         setNames(p, std::move(names));
         return true;
       }},
      {"recipe_variance",
       [](const problemInputs& in, problem& p) {
         if (in.stuckRecipes.empty()) return false;
         p.count = static_cast<int64_t>(in.stuckRecipes.size());
         // Copies the list, since the inputs are const; the copy is then sorted and cut.
         setNames(p, in.stuckRecipes);
         return true;
       }},
      {"buffer_waiting",
       [](const problemInputs& in, problem& p) {
         if (!in.health->buffer || in.health->buffer->rows <= 0) return false;
         p.count = in.health->buffer->rows;
         return true;
       }},
      {"recovered_errors",
       [](const problemInputs& in, problem& p) {
         if (in.panics == 0) return false;
         p.count = static_cast<int64_t>(in.panics);
         return true;
       }},
      {"failed_logins",
       [](const problemInputs& in, problem& p) {
         // 20 failed sign-ins is the first number that is reported; 19 is not.
         if (in.health->failedLogins < 20) return false;
         p.count = in.health->failedLogins;
         return true;
       }},
      {"memory_high",
       [](const problemInputs& in, problem& p) {
         if (in.app.memPercent < 80) return false;
         p.percent = in.app.memPercent;
         return true;
       }},
      {"cpu_high",
       [](const problemInputs& in, problem& p) {
         constexpr size_t kPoints = 20;  // about the last minute
         // Too little history gives no verdict, and the check also keeps the start index below
         // from wrapping around.
         if (in.history.size() < kPoints) return false;
         // The lowest of the last 20 points decides, so a short peak does not count: the load must
         // have stayed at 80 or more throughout. With 25 points the loop covers indexes 5 to 24.
         double low = in.history.back().cpu;
         for (size_t i = in.history.size() - kPoints; i < in.history.size(); ++i)
           low = std::min(low, in.history[i].cpu);
         if (low < 80) return false;
         p.percent = low;
         return true;
       }},
      {"database_connections",
       [](const problemInputs& in, problem& p) {
         // An unknown or zero maximum would mean dividing by zero, so the rule does not apply.
         if (in.database.maxConnections <= 0) return false;
         // For example, 135 of 150 connections give 90 percent, which is just enough to be
         // reported.
         double pct = 100.0 * static_cast<double>(in.database.connections) /
                      static_cast<double>(in.database.maxConnections);
         if (pct < 90) return false;
         p.percent = pct;
         return true;
       }},
  };
  return table;
}

// The severity a rule starts with; disk_low may raise its own.
std::string_view severityOf(std::string_view id) {
  // These ids must match the rule table letter for letter. An id that is not listed here becomes a
  // warning, so a new critical rule needs an entry in both places.
  static constexpr std::string_view critical[] = {"database_down", "logging_paused",
                                                  "release_failed", "tables_failing"};
  for (std::string_view c : critical)
    if (c == id) return "critical";
  return "warning";
}

void writeTime(core::JsonWriter& w, core::WallTime t) { w.String(core::FormatTime(t)); }

}  // namespace

// Runs every rule on a fresh problem, keeps those that apply, then moves the critical ones to the
// front.
std::vector<problem> findProblems(const problemInputs& in) {
  std::vector<problem> out;
  for (const rule& r : rules()) {
    problem p;
    p.id = std::string(r.id);
    p.severity = std::string(severityOf(r.id));
    if (r.check(in, p)) out.push_back(std::move(p));
  }
  // Stable, so each group keeps the table order. With machines offline, disk at 95 and the
  // database down, the result is database_down, disk_low, machines_offline.
  std::stable_partition(out.begin(), out.end(),
                        [](const problem& p) { return p.severity == "critical"; });
  return out;
}

void WriteJSON(core::JsonWriter& w, const std::vector<serviceView>& views) {
  w.BeginArray();
  for (const serviceView& v : views) {
    w.BeginObject()
        .Field("id", v.status.id)
        .Field("label", serviceLabel(v.status.id))
        .Field("state", v.status.state)
        .Key("since");
    // The key "since" was written at the end of the chain above, so its value must come next.
    writeTime(w, v.status.since);
    // stoppedBy and lastStoppedAt are left out when they have no value, so a reader of the JSON
    // must treat both as optional.
    if (!v.status.stoppedBy.empty()) w.Field("stoppedBy", v.status.stoppedBy);
    if (v.status.lastStoppedAt) {
      w.Key("lastStoppedAt");
      writeTime(w, *v.status.lastStoppedAt);
    }
    w.Field("stoppable", v.stoppable).EndObject();
  }
  w.EndArray();
}

void WriteJSON(core::JsonWriter& w, const std::vector<problem>& problems) {
  w.BeginArray();
  for (const problem& p : problems) {
    w.BeginObject().Field("id", p.id).Field("severity", p.severity);
    // Zero stands for "not set by this rule", so the figure is left out. A rule such as
    // database_down therefore yields only id and severity.
    if (p.count != 0) w.Field("count", p.count);
    if (p.of != 0) w.Field("of", p.of);
    if (p.percent != 0) w.Field("percent", p.percent);
    if (!p.names.empty()) {
      w.Key("names").BeginArray();
      for (const std::string& n : p.names) w.String(n);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

void WriteJSON(core::JsonWriter& w, const appUsage& a) {
  w.BeginObject()
      .Field("cpuPercent", a.cpuPercent)
      .Field("memBytes", a.memBytes)
      .Field("memPercent", a.memPercent)
      .Field("storageBytes", a.storageBytes)
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const databaseFigures& db) {
  w.BeginObject()
      .Field("status", db.status)
      .Field("sizeBytes", db.sizeBytes)
      .Field("connections", db.connections)
      .Field("maxConnections", db.maxConnections)
      .Field("poolInUse", static_cast<int64_t>(db.poolInUse))
      .Field("poolMax", static_cast<int64_t>(db.poolMax));
  w.Key("tables").BeginArray();
  for (const tableSize& t : db.tables)
    w.BeginObject().Field("name", t.name).Field("bytes", t.bytes).Field("rows", t.rows).EndObject();
  w.EndArray().EndObject();
}

// Writes the whole record in a fixed key order. Where a value has its own WriteJSON, the key is
// written first and the overload adds exactly one value after it.
void WriteJSON(core::JsonWriter& w, const diagnosticsResponse& d) {
  w.BeginObject().Field("status", d.status).Field("server", d.server);
  w.Key("build")
      .BeginObject()
      .Field("version", d.build.version)
      .Field("commit", d.build.commit)
      .Field("buildDate", d.build.buildDate)
      .EndObject();
  w.Key("startedAt");
  writeTime(w, d.startedAt);
  w.Field("uptimeSeconds", d.uptimeSeconds).Key("serverTime");
  writeTime(w, d.serverTime);
  w.Key("problems");
  WriteJSON(w, d.problems);
  w.Key("app");
  WriteJSON(w, d.app);
  // Lists are written even when empty, so a reader always finds an array under these keys.
  w.Key("components").BeginArray();
  for (const services::Component& c : d.components) services::WriteJSON(w, c);
  w.EndArray();
  w.Key("history").BeginArray();
  for (const services::Point& p : d.history) services::WriteJSON(w, p);
  w.EndArray();
  w.Key("folders").BeginArray();
  for (const services::Folder& f : d.folders) services::WriteJSON(w, f);
  w.EndArray();
  const runtimeFigures& r = d.runtime;
  w.Key("runtime")
      .BeginObject()
      .Field("tasks", r.tasks)
      .Field("heapBytes", r.heapBytes)
      .Field("sysBytes", r.sysBytes)
      .Field("gcCount", static_cast<uint64_t>(r.gcCount))
      .Field("panics", r.panics)
      .Field("bufferRows", r.bufferRows)
      .Field("bufferBytes", r.bufferBytes)
      .EndObject();
  w.Key("database");
  WriteJSON(w, d.database);
  w.Key("connections")
      .BeginObject()
      .Field("browsers", d.connections.browsers)
      .Field("sessions", d.connections.sessions)
      .Field("mqttClients", d.connections.mqttClients)
      .EndObject();
  w.Key("services");
  WriteJSON(w, d.services);
  w.Field("canRestart", d.canRestart);
  // The key is absent when there is no remote access status. WriteRemoteStatusFields adds only the
  // fields, so the object is opened and closed here.
  if (d.remoteAccess) {
    w.Key("remoteAccess").BeginObject();
    WriteRemoteStatusFields(w, *d.remoteAccess);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace kel::api
