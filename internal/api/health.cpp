/*
 * Collects the state of the server's parts into one HealthResponse and renders it as full JSON,
 * short JSON or Prometheus text. Both routes call collectHealth afresh, and it skips parts that
 * are not configured, leaving their fields at the defaults. While it reads the parts it appends
 * warnings and may set the status to "degraded"; its last step turns an "ok" that has warnings
 * into "warning". The health route then uses the session to choose between the two JSON forms,
 * while the metrics route writes a smaller set of numbers as text.
 */
#include "internal/api/health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "internal/api/hub.hpp"
#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/supervise.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/live/json.hpp"
#include "internal/services/services.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"
#include "internal/sysinfo/sysinfo.hpp"

namespace kel::api {

namespace {

// Bounds the database probe inside collectHealth and, separately, the whole collection plus
// session read in the health route. The metrics route sets no limit of its own, so there the inner
// one does the work.
constexpr auto kProbeDeadline = std::chrono::seconds(2);
// Both limits are inclusive: 20 failed sign-ins warn and 19 do not.
constexpr int64_t kFailedLoginWarning = 20;
constexpr double kDiskWarningPercent = 80;

void writeBuild(core::JsonWriter& j, const BuildInfo& b) {
  j.BeginObject();
  j.Field("version", b.version).Field("commit", b.commit).Field("buildDate", b.buildDate);
  j.EndObject();
}

void writeTable(core::JsonWriter& j, const TableStatus& t) {
  j.BeginObject();
  j.Field("id", t.id).Field("name", t.name).Field("status", t.status);
  j.Field("rowsWritten", t.rowsWritten);
  // The lastInsert key is always written, as null for a table without an insert, whereas lastError
  // is left out when it is empty.
  j.Key("lastInsert");
  if (t.lastInsert)
    j.String(core::FormatTime(*t.lastInsert));
  else
    j.Null();
  if (!t.lastError.empty()) j.Field("lastError", t.lastError);
  j.EndObject();
}

void writeBuffer(core::JsonWriter& j, const BufferHealth& b) {
  j.BeginObject();
  j.Field("bytes", b.bytes).Field("rows", b.rows).Field("batches", b.batches);
  j.Field("pendingRows", b.pendingRows).Field("droppedRows", b.droppedRows);
  j.Field("spilledRows", b.spilledRows);
  j.EndObject();
}

void writeHold(core::JsonWriter& j, const HoldInfo& h) {
  j.BeginObject();
  j.Field("holdId", h.holdId).Field("user", h.user).Field("tag", h.tag);
  j.Field("since", core::FormatTime(h.since)).Field("deadline", core::FormatTime(h.deadline));
  j.EndObject();
}

void writeReleaseFailure(core::JsonWriter& j, const ReleaseFailure& f) {
  j.BeginObject();
  j.Field("tagId", f.tagId).Field("tag", f.tag).Field("text", f.text);
  j.Field("since", core::FormatTime(f.since));
  j.EndObject();
}

// A finite number as itself; what JSON cannot carry as null.
void writeNumber(core::JsonWriter& j, double v) {
  if (std::isfinite(v))
    j.Double(v);
  else
    j.Null();
}

// Written once per metric name, before its samples, so that a metric with many machines has a
// single header.
void metricHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::string_view value) {
  metricHeader(out, name, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

}  // namespace

// An unknown id is returned as its own label. That result points into the argument, so it must not
// outlive the caller's string.
std::string_view serviceLabel(std::string_view id) {
  for (const auto& [k, label] : serviceLabels)
    if (k == id) return label;
  return id;
}

// Lists such as machines, holds and warnings are written even when empty, but broker, buffer,
// disk, releaseFailed and loggingPaused are left out when there is nothing to report. A reader has
// to take a missing loggingPaused as false.
void WriteJSON(core::JsonWriter& j, const HealthResponse& h) {
  j.BeginObject();
  j.Field("status", h.status).Field("site", h.site);
  j.Key("build");
  writeBuild(j, h.build);
  j.Field("uptimeSeconds", h.uptimeSeconds)
      .Field("serverTime", core::FormatLocalTime(h.serverTime));
  j.Field("database", h.database);
  if (h.broker) {
    j.Key("broker");
    broker::WriteJSON(j, *h.broker);
  }
  j.Key("machines").BeginArray();
  for (const live::Status& m : h.machines) live::WriteJSON(j, m);
  j.EndArray();
  j.Key("tables").BeginArray();
  for (const TableStatus& t : h.tables) writeTable(j, t);
  j.EndArray();
  if (h.buffer) {
    j.Key("buffer");
    writeBuffer(j, *h.buffer);
  }
  j.Key("holds").BeginArray();
  for (const HoldInfo& x : h.holds) writeHold(j, x);
  j.EndArray();
  if (!h.releaseFailed.empty()) {
    j.Key("releaseFailed").BeginArray();
    for (const ReleaseFailure& f : h.releaseFailed) writeReleaseFailure(j, f);
    j.EndArray();
  }
  if (h.loggingPaused) j.Field("loggingPaused", true);
  j.Field("wsClients", h.wsClients).Field("writesEnabled", h.writesEnabled);
  if (h.disk) {
    j.Key("disk").BeginObject();
    j.Field("totalBytes", h.disk->totalBytes).Field("freeBytes", h.disk->freeBytes);
    j.Key("usedPercent");
    writeNumber(j, h.disk->usedPercent);
    j.EndObject();
  }
  j.Key("memMb");
  writeNumber(j, h.memMb);
  j.Field("failedLoginsLastHour", h.failedLogins);
  j.Key("warnings").BeginArray();
  for (const std::string& s : h.warnings) j.String(s);
  j.EndArray();
  j.EndObject();
}

// The form for callers who are not admitted administrators: it has no site, machine names,
// warnings or disk figures.
void WriteShortHealth(core::JsonWriter& j, const HealthResponse& h) {
  j.BeginObject();
  j.Field("status", h.status);
  j.Key("build");
  writeBuild(j, h.build);
  j.Field("database", h.database).Field("serverTime", core::FormatLocalTime(h.serverTime));
  j.EndObject();
}

std::string MetricsText(const HealthResponse& h) {
  std::string out;
  // Only a starting size to save reallocations, for example 1024 + 10 * 160 = 2624 bytes for ten
  // machines; the string still grows if needed.
  out.reserve(1024 + h.machines.size() * 160);
  metric(out, "tolvane_up", "gauge", "1 when the database is reachable",
         h.database == "ok" ? "1" : "0");
  metric(out, "tolvane_uptime_seconds", "gauge", "Seconds since start",
         std::to_string(h.uptimeSeconds));
  metric(out, "tolvane_ws_clients", "gauge", "Connected runtime clients",
         std::to_string(h.wsClients));
  metric(out, "tolvane_holds", "gauge", "Active momentary holds", std::to_string(h.holds.size()));
  metric(out, "tolvane_mem_mb", "gauge", "Memory held from the OS", fmt::format("{:.1f}", h.memMb));
  // Without a buffer the metric is absent, which differs from a buffer that holds 0 rows.
  if (h.buffer)
    metric(out, "tolvane_buffer_rows", "gauge", "Rows waiting in the disk buffer",
           std::to_string(h.buffer->rows));

  // Sorts pointers and not the statuses, so the const response keeps its order. They point into
  // h.machines and are valid only as long as h is.
  std::vector<const live::Status*> ms;
  ms.reserve(h.machines.size());
  for (const live::Status& m : h.machines) ms.push_back(&m);
  std::stable_sort(ms.begin(), ms.end(), [](const live::Status* a, const live::Status* b) {
    return a->Machine < b->Machine;
  });
  // Built once because three families use them. labels[i] belongs to ms[i], so ms must not be
  // reordered after this point.
  std::vector<std::string> labels;
  labels.reserve(ms.size());
  for (const live::Status* m : ms) labels.push_back("{machine=" + core::Quote(m->Machine) + "}");

  // Writes one header and then a sample per machine, since the Prometheus text format wants the
  // samples of a metric in one group. With no machines just the header lines remain.
  auto family = [&](std::string_view name, std::string_view type, std::string_view help,
                    auto value) {
    metricHeader(out, name, type, help);
    for (size_t i = 0; i < ms.size(); ++i)
      fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, labels[i], value(*ms[i]));
  };
  // A status other than online counts as 0, so this does not tell offline from the remaining
  // states.
  family("tolvane_machine_online", "gauge", "1 when the machine is online",
         [](const live::Status& m) { return m.Status == live::kOnline ? 1 : 0; });
  family("tolvane_machine_latency_ms", "gauge", "Last read latency",
         [](const live::Status& m) { return m.LatencyMs; });
  family("tolvane_machine_overruns_total", "counter", "Scan overruns",
         [](const live::Status& m) { return m.Overruns; });
  return out;
}

HealthRoutes::HealthRoutes(HealthDeps deps) : d_(std::move(deps)) {}

// Reads the parts one after another, so the result is not a snapshot of a single instant. Nothing
// here sets the status back to "ok", so a later step cannot hide an earlier "degraded".
HealthResponse HealthRoutes::collectHealth(const core::Context& ctx) const {
  HealthResponse h;
  const core::Clock& clock = d_.server->clock();
  // Read once, so that the uptime, the server time and the one-hour window for failed sign-ins
  // refer to the same moment.
  core::WallTime now = clock.Now();

  // Kept in a named variable because the trimmed view points into it. A runtime name of nothing
  // but spaces trims to empty, and the configured site is used instead.
  std::string runtimeSite = d_.siteName ? d_.siteName() : std::string();
  std::string_view site = core::TrimSpace(runtimeSite);
  h.site = site.empty() ? d_.site : std::string(site);

  h.build = d_.build;
  h.uptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - d_.server->started()).count();
  h.serverTime = now;
  sysinfo::SystemSource& sys = d_.system ? *d_.system : sysinfo::LocalSource();
  h.memMb = sysinfo::MemMB(sys);

  if (d_.tables) {
    h.tables = d_.tables->Status();
    h.buffer = d_.tables->Buffer();
    if (h.buffer && h.buffer->rows > 0)
      h.warnings.push_back(
          fmt::format("{} rows wait in the disk buffer for the database.", h.buffer->rows));
  }

  if (d_.broker) h.broker = d_.broker();

  if (d_.cache) {
    h.machines = d_.cache->Snapshot(live::Filter{}).Machines;
    // Only the offline state produces a warning; a machine in another state that is not online is
    // listed without one.
    for (const live::Status& m : h.machines)
      if (m.Status == live::kOffline) h.warnings.push_back("Machine " + m.Machine + " is offline.");
  }

  if (d_.writes) {
    h.holds = d_.writes->Holds();
    h.releaseFailed = d_.writes->ReleaseFailures();
    for (const ReleaseFailure& f : h.releaseFailed) h.warnings.push_back(f.text);
    h.writesEnabled = d_.writes->Enabled();
    if (!h.writesEnabled) h.warnings.emplace_back("Control is disabled (writes kill switch).");
  }

  if (d_.hub) h.wsClients = static_cast<int64_t>(d_.hub->Clients());

  if (!d_.dataDir.empty()) {
    // If the usage cannot be read, the disk section stays out of the answer and no warning is
    // added.
    if (Result<sysinfo::Disk> disk = sys.DiskUsage(d_.dataDir)) {
      // The percentage starts at 0 and stays there for a total of 0, which avoids a division by
      // zero. With a total of 200 and 30 free it becomes 170 * 100 / 200 = 85, which is over the
      // limit.
      DiskHealth dh{disk->totalBytes, disk->freeBytes, 0};
      // Free above total cannot come from a sane drive; it counts as empty, not as a
      // wrapped-around used figure.
      if (dh.totalBytes > 0 && dh.freeBytes <= dh.totalBytes)
        dh.usedPercent = static_cast<double>(dh.totalBytes - dh.freeBytes) * 100 /
                         static_cast<double>(dh.totalBytes);
      h.disk = dh;
      // Compares the unrounded value: 79.9 gives no warning, although it would be printed as 80.
      if (dh.usedPercent >= kDiskWarningPercent)
        h.warnings.push_back(fmt::format("The disk is {:.0f} % full.", dh.usedPercent));
    }
  }

  if (d_.tables && d_.tables->Paused()) {
    h.loggingPaused = true;
    h.status = "degraded";
    h.warnings.emplace_back("Data-table logging is paused because the disk is almost full.");
  }

  {
    // The ping and the count of failed sign-ins share this one limit, so a slow ping leaves less
    // time for the count.
    auto [pctx, cancel] = core::WithTimeout(ctx, kProbeDeadline);
    // Ping returns an error, so the negation means success. A server without a store is reported
    // like one whose database does not answer.
    bool reachable = d_.store != nullptr && !d_.store->Pool().Ping(pctx);
    if (!reachable) {
      h.status = "degraded";
      h.database = "error";
      h.warnings.emplace_back(
          "The database is not reachable. Live values and control keep working; configuration "
          "changes are paused.");
    } else {
      Result<int64_t> n =
          store::FailedLoginsSince(pctx, d_.store->Pool(), now - std::chrono::hours(1));
      // If the count fails, the default stays and no warning is added; the ping has already
      // decided the database status.
      if (n) h.failedLogins = *n;
      if (h.failedLogins >= kFailedLoginWarning)
        h.warnings.push_back(fmt::format(
            "{} failed sign-ins in the last hour. Check the audit log.", h.failedLogins));
    }
    cancel();
  }

  // A configured hook replaces the process-wide counter. One recovered error is enough to make the
  // status "degraded".
  uint64_t panics = d_.panics ? d_.panics() : core::Panics();
  if (panics > 0) {
    h.status = "degraded";
    h.warnings.push_back(
        fmt::format("{} internal error(s) were recovered and the affected task restarted. "
                    "Download diagnostics and send them to support.",
                    panics));
  }

  if (d_.services) {
    for (const services::Status& s : d_.services->List())
      if (s.state != "running")
        h.warnings.push_back(fmt::format("{} stopped by {}.", serviceLabel(s.id), s.stoppedBy));
  }

  // Has to come after the last warning is added. Twenty failed sign-ins alone give "warning",
  // while an unreachable database stays "degraded".
  if (!h.warnings.empty() && h.status == "ok") h.status = "warning";
  return h;
}

void HealthRoutes::health(Response& w, Request& r) {
  // One limit for the probe and the session read together: whatever the database does,
  // the answer comes within it.
  const core::Context outer = r.ctx;
  auto [hctx, cancel] = core::WithTimeout(outer, kProbeDeadline);
  HealthResponse h = collectHealth(hctx);
  // sessionUser takes its context from the request, so the limited one is swapped in for that call
  // and the original put back before the answer is written. The session read gets whatever time
  // the collection has left.
  r.ctx = hctx;
  Server::SessionCheck sc = d_.server->sessionUser(r);
  r.ctx = outer;
  cancel();
  // The detail only for an administrator the session gate admits to this route, with
  // or without the database.
  bool full =
      !sc.err && sc.refusal.empty() && sc.denied.empty() && sc.user.Role == auth::kRoleAdmin;
  // The HTTP status is 200 even when the health is "degraded", so a monitor has to read the status
  // field in the body.
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    if (full)
      WriteJSON(j, h);
    else
      WriteShortHealth(j, h);
  });
}

void HealthRoutes::metrics(Response& w, Request& r) const {
  std::string text = MetricsText(collectHealth(r.ctx));
  // Names version 0.0.4 of the Prometheus text format, which tells the scraper how to parse the
  // body.
  w.Header().Set("Content-Type", "text/plain; version=0.0.4");
  w.WriteHeader(200);
  w.MutableBody() = std::move(text);
}

// The handlers capture this, so the HealthRoutes object must outlive their use by the router.
void HealthRoutes::Register(RouteSet& s) {
  s.Handle("health", [this](Response& w, Request& r) { health(w, r); });
  s.Handle("metrics", [this](Response& w, Request& r) { metrics(w, r); });
}

}  // namespace kel::api
