// The system diagnostics page: the record over the health check, the service controls
// and the writes switch, the server restart, the system events and the log.
#include <malloc.h>

#include <boost/json.hpp>

#include <charconv>
#include <fstream>

#include "internal/api/hub.hpp"
#include "internal/api/jsonin.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/system/system.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/supervise.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/diagnostics/diagnostics.hpp"
#include "internal/live/live.hpp"
#include "internal/settings/settings.hpp"
#include "internal/store/db.hpp"
#include "internal/store/events.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace kel::api {
namespace {

// Applied per timeout context, not per page: dbFigures opens one for its two queries and the
// sessions count opens another, so a slow database can hold the record up for about twice this, on
// top of the health check.
constexpr auto kFigureDeadline = std::chrono::seconds(2);

// Threads of this process from /proc/self/status; at least 1.
int64_t threadCount() {
  // A line such as "Threads:\t12" loses its first 8 characters and is trimmed to "12"; the trim is
  // needed because from_chars does not skip leading white space. If the file cannot be opened, the
  // loop never runs and the answer is 1.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) {
      int64_t n = 0;
      std::string_view v = core::TrimSpace(std::string_view(line).substr(8));
      std::from_chars(v.data(), v.data() + v.size(), n);
      return n > 0 ? n : 1;
    }
  return 1;
}

// Blocks that malloc maps directly (hblkhd) are counted outside the arenas, so they are added to
// both sums: to the bytes in use and to the bytes obtained from the system.
runtimeFigures processFigures() {
  runtimeFigures r;
  r.tasks = threadCount();
  struct mallinfo2 mi = ::mallinfo2();
  r.heapBytes = mi.uordblks + mi.hblkhd;
  r.sysBytes = mi.arena + mi.hblkhd;
  return r;
}

// The user's confirm; answers 409 and gives false without it.
bool confirmed(Response& w, const Request& r, std::string_view message) {
  bool confirm = false;
  // A body that cannot be read ends here, before the confirmation check, so it never also gets the
  // CONFIRMATION_REQUIRED answer. A body without the key leaves confirm false and is refused
  // below.
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Bool("confirm", confirm); }, kMaxJSONBody))
    return false;
  if (confirm) return true;
  writeError(w, "CONFIRMATION_REQUIRED", message, "confirm");
  return false;
}

// A time query parameter; answers 422 on a bad one.
bool timeQuery(Response& w, const Request& r, std::string_view name,
               std::optional<core::WallTime>& out) {
  std::string v = r.Query(name);
  // An absent parameter is no error: out keeps its empty value, which leaves that end of the range
  // open in the filter.
  if (v.empty()) return true;
  Result<core::WallTime> t = core::ParseTime(v);
  if (!t) {
    // The details are JSON text built by hand, so the name goes through AppendJSONString for its
    // quotes and escapes. For "from" the text begins [{"field":"from","message":
    writeErrorDetails(
        w, "VALIDATION_FAILED", "Use an RFC 3339 time", name, "[{\"field\":" + [&] {
          std::string q;
          core::AppendJSONString(q, name);
          return q;
        }() + ",\"message\":\"Use an RFC 3339 time\"}]");
    return false;
  }
  out = *t;
  return true;
}

// limit: 1 to 2000, else 500.
size_t limitOf(const Request& r) {
  std::string v = r.Query("limit");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Out-of-range values are not clamped: "2001" gives 500, not 2000. The check on p rejects
  // trailing text, so "50x" gives 500 too, and a number too large for int64_t is caught by ec.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 2000) return 500;
  return static_cast<size_t>(n);
}

}  // namespace

// --- The record ---------------------------------------------------------------------

databaseFigures SystemRoutes::dbFigures(const core::Context& ctx, std::string_view status) const {
  // Works only when the health check found the database "ok"; otherwise the status is passed on,
  // the figures stay 0 and no query waits on a database already known to be failing. A query that
  // fails here leaves its own figures at their defaults and does not fail the page.
  databaseFigures f;
  f.status = std::string(status);
  if (status != "ok" || !d_.db) return f;
  auto [dctx, cancel] = core::WithTimeout(ctx, kFigureDeadline);
  // Read before the queries below, so the connections they borrow do not show up as pool use.
  const store::PoolStats st = d_.db->Stats();
  f.poolInUse = st.total - st.idle;
  f.poolMax = st.max;
  int64_t size = 0, conns = 0, maxConns = 0;
  // Scan gives an error, so the negated test means success. The values land in locals first and
  // are copied only together, so a failed scan cannot leave half of the figures set.
  if (!d_.db
           ->QueryRow(dctx,
                      "SELECT pg_database_size(current_database()), "
                      "(SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()), "
                      "current_setting('max_connections')::bigint")
           .Scan(size, conns, maxConns)) {
    f.sizeBytes = size;
    f.connections = conns;
    f.maxConnections = maxConns;
  }
  // The ten largest tables, with indexes and TOAST data counted in the size. The row count
  // n_live_tup is PostgreSQL's running estimate, not an exact count. This query has only what is
  // left of the deadline shared with the one above.
  auto rows = d_.db->Query(dctx,
                           "SELECT relname::text, pg_total_relation_size(relid), n_live_tup "
                           "FROM pg_stat_user_tables ORDER BY 2 DESC LIMIT 10");
  if (rows) {
    while (rows->Next()) {
      tableSize t;
      if (!rows->Scan(t.name, t.bytes, t.rows)) f.tables.push_back(std::move(t));
    }
  }
  cancel();
  return f;
}

std::vector<serviceView> SystemRoutes::serviceViews() const {
  std::vector<serviceView> out;
  if (d_.diag.services)
    for (services::Status& s : d_.diag.services->List()) out.push_back({std::move(s), true});
  // The writes switch is not run by the service manager, so it gets a made-up row with the id
  // "control", placed last. serviceAction recognises the same id.
  if (srv_.hasWriteSwitch()) {
    serviceView c;
    c.status.id = "control";
    c.status.state = srv_.writesEnabled() ? "running" : "stopped";
    c.status.since = srv_.controlSince();
    out.push_back(std::move(c));
  }
  return out;
}

// The health record comes first because later steps depend on it: its database status decides
// whether any query is made, and the problem rules read it. Each optional source in d_.diag is
// tested before use, and one that is not set leaves its part of the record at the defaults.
diagnosticsResponse SystemRoutes::collectDiagnostics(const core::Context& ctx) const {
  diagnosticsResponse d;
  HealthResponse h;
  if (d_.diag.health) h = d_.diag.health->collectHealth(ctx);
  d.server = srv_.runtimeSiteName();
  d.build = h.build;
  d.startedAt = srv_.started();
  d.uptimeSeconds = h.uptimeSeconds;
  d.serverTime = h.serverTime;

  if (d_.diag.monitor) {
    services::MonitorSnapshot snap = d_.diag.monitor->Snapshot();
    for (const services::Component& c : snap.components) {
      d.app.cpuPercent += c.cpuPercent;
      d.app.memBytes += c.memBytes;
    }
    // A totalMem hook that is set but gives no value does not fall back to the host figure;
    // memPercent then stays 0. With 512 MiB used of 8 GiB the result is 6.25.
    std::optional<uint64_t> total =
        d_.diag.totalMem ? d_.diag.totalMem() : std::optional<uint64_t>(snap.host.memTotalBytes);
    if (total && *total > 0)
      d.app.memPercent = 100.0 * static_cast<double>(d.app.memBytes) / static_cast<double>(*total);
    d.components = std::move(snap.components);
    d.history = std::move(snap.points);
    d.folders = std::move(snap.folders);
  }

  const uint64_t panics = d_.diag.panics ? d_.diag.panics() : core::Panics();
  d.runtime = d_.diag.runtime ? d_.diag.runtime() : processFigures();
  // Set after the whole runtime record is assigned, since that assignment would overwrite it. The
  // count therefore wins over whatever a runtime hook filled in.
  d.runtime.panics = static_cast<int64_t>(panics);
  if (h.buffer) {
    d.runtime.bufferRows = h.buffer->rows;
    d.runtime.bufferBytes = h.buffer->bytes;
  }

  d.database = dbFigures(ctx, h.database);
  // Storage is the database size plus all monitored folders, so it covers the folders alone when
  // the database size could not be read.
  d.app.storageBytes = d.database.sizeBytes;
  for (const services::Folder& f : d.folders) d.app.storageBytes += static_cast<int64_t>(f.bytes);

  d.connections.browsers = h.wsClients;
  if (h.broker) d.connections.mqttClients = static_cast<int64_t>(h.broker->Clients);
  if (h.database == "ok" && d_.db) {
    auto [sctx, cancel] = core::WithTimeout(ctx, kFigureDeadline);
    int64_t n = 0;
    if (!d_.db->QueryRow(sctx, "SELECT count(*) FROM sessions").Scan(n)) d.connections.sessions = n;
    cancel();
  }

  d.services = serviceViews();
  d.canRestart = static_cast<bool>(d_.diag.restart);
  if (d_.diag.remote) d.remoteAccess = d_.diag.remote();

  // Declared outside the condition because in.values points into it until findProblems returns. A
  // null pointer tells the rules that there is no cache, which differs from a cache holding no
  // values.
  live::Snapshot values;
  if (d_.diag.cache) values = d_.diag.cache->Snapshot(live::Filter{});
  problemInputs in;
  in.health = &h;
  in.services = &d.services;
  in.values = d_.diag.cache ? &values.Values : nullptr;
  in.app = d.app;
  in.history = d.history;
  in.database = d.database;
  if (d_.diag.stuck) in.stuckRecipes = d_.diag.stuck(srv_.clock().Now(), std::chrono::minutes(5));
  in.panics = panics;
  d.problems = findProblems(in);
  // findProblems puts critical findings first, so the front one decides the status. With no
  // findings the default "ok" stands.
  if (!d.problems.empty())
    d.status = d.problems.front().severity == "critical" ? "degraded" : "warning";
  return d;
}

void SystemRoutes::systemDiagnostics(Response& w, Request& r) {
  diagnosticsResponse d = collectDiagnostics(r.ctx);
  writeJSON(w, 200, [&](core::JsonWriter& j) { WriteJSON(j, d); });
}

// --- Services and the writes switch -------------------------------------------------

kel::Err SystemRoutes::setControl(const core::Context& ctx, bool on, int64_t userID,
                                  std::string_view user) {
  // Asking for the state already in force succeeds without writing a row or reloading settings.
  if (srv_.writesEnabled() == on) return {};
  // The row is saved before the switch moves: if saving fails, the running state is unchanged. A
  // reload error, by contrast, is returned after the switch has already moved.
  if (kel::Err e =
          settings::SaveWritesEnabled(ctx, *d_.db, {userID, std::string(user)}, on, srv_.clock()))
    return e;
  // Stored: the running switch follows even when the reload fails, so the row and the
  // switch agree after a restart.
  kel::Err reload = srv_.LoadSettings(ctx);
  srv_.applyWritesEnabled(on, user);
  return reload;
}

void SystemRoutes::serviceAction(Response& w, Request& r) {
  const std::string id(r.Param("id"));
  const std::string action(r.Param("action"));
  // The action is checked before the confirmation is read, so an unknown one gets NOT_FOUND
  // whatever the body holds. The writes switch can only be started or stopped.
  if ((action != "stop" && action != "start" && action != "restart") ||
      (id == "control" && action == "restart"))
    return writeError(w, "NOT_FOUND", "No such action.");
  if (!confirmed(w, r, "Confirm this: it changes what the server is doing.")) return;
  const User& u = currentUser(r);

  kel::Err e;
  if (id == "control" && srv_.hasWriteSwitch()) {
    e = setControl(r.ctx, action == "start", u.ID, u.Username);
  } else if (id != "control" && d_.diag.services) {
    e = diagnostics::ServiceAction(r.ctx, *d_.db, *d_.diag.services, {u.ID, u.Username}, id, action,
                                   srv_.clock(), srv_.log());
  } else {
    // Reached for "control" when the server has no writes switch, and for every other id when
    // there is no service manager.
    e = services::ErrNoSuchService();
  }
  if (e) {
    // Known errors become answers the user can act on, and a refusal carries its own reason.
    // Anything else goes to the server's general failure answer.
    if (kel::Is(e, services::ErrNoSuchService()))
      return writeError(w, "NOT_FOUND", "No such service.");
    if (kel::Is(e, services::ErrShuttingDown()) || kel::Is(e, services::ErrStillStopping()))
      return writeError(w, "SERVICE_BUSY", e.Text());
    if (const services::RefusedError* refused = kel::As<services::RefusedError>(e))
      return writeError(w, "SERVICE_BUSY", refused->Reason);
    return srv_.fail(w, r, e);
  }
  if (id != "control") {
    if (Hub* hub = srv_.hub()) {
      const std::string_view done = action == "stop"    ? "stopped"
                                    : action == "start" ? "started"
                                                        : "restarted";
      hub->Banner(
          action == "stop" ? "warning" : "info",
          std::string(serviceLabel(id)) + " " + std::string(done) + " by " + u.Username + ".");
    }
  }
  // The list is read again after the action, so the answer shows the states as they now are.
  const std::vector<serviceView> views = serviceViews();
  writeJSON(w, 200, [&](core::JsonWriter& j) { WriteJSON(j, views); });
}

void SystemRoutes::restartServer(Response& w, Request& r) {
  if (!confirmed(w, r, "Confirm the restart: every screen disconnects for a moment.")) return;
  if (!d_.diag.restart)
    return writeError(w, "SERVICE_BUSY",
                      "This server cannot restart itself: it is not running as a service, or it "
                      "is one of a redundant pair.");
  const User& u = currentUser(r);
  // A failed audit entry is only logged; it does not hold back a restart the user has confirmed.
  if (kel::Err ae = diagnostics::AuditRestart(r.ctx, *d_.db, {u.ID, u.Username}, srv_.clock()))
    srv_.log().WarnCtx(r.ctx, "audit restart", {{"err", ae}});
  writeJSON(w, 202, R"({"restarting":true})");
  (void)w.Flush();  // the answer goes out before the process begins to stop
  d_.diag.restart(u.Username);
}

// --- Events and the log ---------------------------------------------------------------

void SystemRoutes::systemEvents(Response& w, Request& r) {
  store::SystemEventFilter f;
  f.Kind = r.Query("kind");
  f.Subject = r.Query("subject");
  f.ProblemsOnly = r.Query("problems") == "true";
  f.Limit = static_cast<int>(limitOf(r));
  // The || stops at the first bad time, so when both are bad only "from" is answered and a second
  // error is never written.
  if (!timeQuery(w, r, "from", f.From) || !timeQuery(w, r, "to", f.To)) return;
  Result<std::vector<store::SystemEvent>> events = store::ListSystemEvents(r.ctx, *d_.db, f);
  if (!events) return srv_.fail(w, r, events.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const store::SystemEvent& e : *events) store::WriteJSON(j, e);
    j.EndArray();
  });
}

void SystemRoutes::systemLogs(Response& w, Request& r) {
  std::string q(core::TrimSpace(r.Query("q")));
  // readLogs expects the search text in lower case. Only ASCII letters are folded ('A' is 65, plus
  // 32 gives 97, 'a'); the bytes of UTF-8 characters beyond ASCII fall outside the range and stay
  // as they are.
  for (char& c : q)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  Result<std::vector<logLine>> lines = readLogs(d_.diag.logPath, r.Query("level"), q, limitOf(r));
  if (!lines) return srv_.fail(w, r, lines.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const logLine& l : *lines) WriteJSON(j, l);
    j.EndArray();
  });
}

}  // namespace kel::api
