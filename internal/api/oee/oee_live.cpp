// The OEE views: the period, the cached computation per machine, the machine and line
// cards and the details.
#include <date/date.h>
#include <date/tz.h>

#include "internal/api/oee/oee.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/shifts.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/history/series.hpp"
#include "internal/model/text.hpp"
#include "internal/store/db.hpp"
#include "internal/store/lines.hpp"

namespace kel::api {

using namespace std::chrono_literals;

namespace {

// Builds the OEE views: it turns the query into a period, gets one result per machine through the
// cache, and adds the live state while writing. Overview and details share this path; the details
// also merge machines hour by hour and list the stops. Cached results hold stored history alone,
// so the running state and the current stop reason stay fresh even when the figures are some
// seconds old. Two levels of locks keep a slow computation for one key from holding up requests
// for others.
constexpr size_t kSweepAbove = 1000;
// Has two uses: the age above which the sweep drops an entry, and how long the result of an ended
// period is reused.
constexpr core::Duration kOld = 300s;
constexpr core::Duration kRunningAge = 10s;
// Applied separately to the main computation and to loading the reasons, so one machine may take
// up to about 60 s.
constexpr core::Duration kComputeLimit = 30s;

int64_t nanos(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t secs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reduces a live value to a finite number: true becomes 1, false 0, and integers are converted. A
// missing value, a quality other than "good", another type, NaN or infinity gives nullopt, which
// callers treat as not known rather than as zero.
std::optional<double> liveNumber(const std::optional<live::Value>& v) {
  if (!v || v->Q != "good") return std::nullopt;
  const decode::Value& x = v->V;
  double d;
  if (x.IsBool())
    d = x.Bool() ? 1 : 0;
  else if (x.IsInt())
    d = static_cast<double>(x.Int());
  else if (x.IsUint())
    d = static_cast<double>(x.Uint());
  else if (x.IsFloat())
    d = x.Float();
  else
    return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

template <class T>
void list(core::JsonWriter& j, std::string_view k, const std::vector<T>& v) {
  j.Key(k).BeginArray();
  for (const T& e : v) oee::WriteJSON(j, e);
  j.EndArray();
}

}  // namespace

// --- Cache ---------------------------------------------------------------------------

Result<machineOEE> oeeCache::get(const Key& k, core::Duration maxAge, const core::Clock& clock,
                                 const std::function<Result<machineOEE>()>& compute) {
  // Shared ownership lets this call go on using the entry after a sweep or clear has removed it
  // from the map.
  std::shared_ptr<entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(k);
    if (it == entries_.end()) {
      const int64_t now = nanos(clock.Now());
      // Checked before inserting: with 1000 entries the new key becomes number 1001 without a
      // sweep, and the next new key triggers one. Entries that are 300 s old or younger stay, so
      // the map can still grow beyond 1000.
      if (entries_.size() > kSweepAbove) {
        const int64_t old = std::chrono::duration_cast<std::chrono::nanoseconds>(kOld).count();
        for (auto i = entries_.begin(); i != entries_.end();)
          i = now - i->second->at.load() > old ? entries_.erase(i) : std::next(i);
      }
      auto fresh = std::make_shared<entry>();
      // Set before the entry joins the map; with the initial 0 the next sweep would take it for
      // very old and drop it while its first computation runs.
      fresh->at.store(now);
      it = entries_.emplace(k, std::move(fresh)).first;
    }
    e = it->second;
  }
  // The map's mutex is released by now, so other keys go on. A second caller with the same key
  // waits here, then normally finds the new value below and does not compute again.
  std::lock_guard lk(e->mu);
  // The clock is read again after the wait, which may have been long. With a maxAge of 10 s, a
  // value 9.9 s old is reused and one exactly 10 s old is computed again.
  const int64_t age = nanos(clock.Now()) - e->at.load();
  if (e->val && age < std::chrono::duration_cast<std::chrono::nanoseconds>(maxAge).count())
    return *e->val;
  Result<machineOEE> r = compute();
  // The age counts from the end of the computation; counted from its start, a result that took 12
  // s would already be too old for a limit of 10 s.
  e->at.store(nanos(clock.Now()));
  if (r) {
    e->val = *r;
    e->err = {};
  } else {
    // A failure drops the earlier value, and since a hit needs a value, the next caller computes
    // again instead of getting the stored error.
    e->val.reset();
    e->err = r.err();
  }
  return r;
}

// A computation under way keeps its own entry and still answers its caller, but that entry is out
// of the map, so later requests do not find its result.
void oeeCache::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

size_t oeeCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// --- Routes ----------------------------------------------------------------------------

OEERoutes::OEERoutes(Server& srv, OEEDeps deps) : srv_(srv), d_(std::move(deps)) {}

void OEERoutes::Register(RouteSet& s) {
  auto h = [this](void (OEERoutes::*fn)(Response&, Request&)) {
    return [this, fn](Response& w, Request& r) { (this->*fn)(w, r); };
  };
  // A named filter for the routes that change or show the set-up; below rank 2 it answers
  // FORBIDDEN and the handler does not run.
  s.Filter("requireOEEConfig", [](Handler next) -> Handler {
    return [next](Response& w, Request& r) {
      if (auth::RoleRank(currentUser(r).Role) < 2)
        return writeError(w, "FORBIDDEN", "Only supervisors and administrators set up OEE.");
      next(w, r);
    };
  });
  s.Handle("oeeOverview", h(&OEERoutes::oeeOverview));
  s.Handle("oeeMachine", h(&OEERoutes::oeeMachine));
  s.Handle("oeeLine", h(&OEERoutes::oeeLine));
  s.Handle("oeeConfig", h(&OEERoutes::oeeConfig));
  s.Handle("putOEEConfig", h(&OEERoutes::putOEEConfig));
  s.Handle("deleteOEEConfig", h(&OEERoutes::deleteOEEConfig));
  s.Handle("putOEESettings", h(&OEERoutes::putOEESettings));
}

// Reads the "at" and "period" parameters. For a bad value it writes the error answer itself before
// returning nullopt, so callers simply return.
std::optional<oee::Period> OEERoutes::oeePeriod(Response& w, const Request& r,
                                                const std::vector<aggregate::ShiftDef>& shifts,
                                                core::WallTime now) {
  core::WallTime t = now;
  if (const std::string at = r.Query("at"); !at.empty()) {
    auto parsed = core::ParseTime(at);
    if (!parsed) {
      // timeRangeError answers by itself when it returns true; the general message covers the
      // remaining parse errors.
      if (timeRangeError(w, parsed.err(), "at")) return std::nullopt;
      validationError(w, "at", "at must be a time like 2026-11-18T06:00:00Z");
      return std::nullopt;
    }
    // A time in the future is pulled back to now, so asking for tomorrow shows the current shift
    // or day.
    t = std::min(*parsed, now);
  }
  const std::string kind = r.Query("period");
  if (kind.empty() || kind == "shift") return oee::ShiftAt(t, d_.loc, shifts);
  if (kind == "day") return oee::DayAt(t, d_.loc, shifts);
  validationError(w, "period", "period must be shift or day");
  return std::nullopt;
}

Result<machineOEE> OEERoutes::compute(const core::Context& rctx,
                                      const std::vector<aggregate::ShiftDef>& shifts,
                                      core::WallTime now, const oee::Machine& m,
                                      const oee::Period& p) {
  // Counted here and not in machineResult, so cache hits do not raise the number.
  ++computations_;
  // Detached from the request's cancellation: other requests may be waiting for this result, and
  // one client leaving should not fail them. The time limit takes over the job of ending it.
  auto [ctx, cancel] = core::WithTimeout(core::WithoutCancel(rctx), kComputeLimit);
  const oee::Config& c = m.Conf;
  const oee::PlannedFunc planned =
      oee::PlannedShifts(now, d_.loc, shifts, c.PlannedShifts.value_or(std::vector<std::string>{}));
  const aggregate::Bucketer hours = aggregate::NewBucketer("hour", d_.loc, {});
  auto f = oee::Compute(ctx, *d_.db, c.Inputs(), hours, p.Start, p.End, planned);
  // Called before the error check, so the timeout is released on both paths.
  cancel();
  if (!f) return f.err();
  machineOEE out;
  out.Total = f->Total;
  out.Hours = std::move(f->Buckets);
  out.Missing = std::move(f->Missing);
  // In a period still running, stops are looked for up to now; the rest of the shift has no data
  // yet and must not count as standing still.
  const core::WallTime end = std::min(now, p.End);
  out.Stops =
      oee::Stops(f->RunPoints, p.Start, end, f->RunMaxGap, std::chrono::minutes(c.MinStopMinutes));
  // Reasons are loaded only if there is a tag for them and at least one stop to attach them to.
  if (c.ReasonTagID > 0 && !out.Stops.empty()) {
    auto [lctx, rcancel] = core::WithTimeout(core::WithoutCancel(rctx), kComputeLimit);
    auto s = history::Load(lctx, *d_.db, c.ReasonTagID, p.Start, end);
    rcancel();
    if (!s) {
      // A reason tag without stored history is no failure: the figures stay valid, and the view
      // lists "reason tag" under missing. Other errors fail the whole result.
      if (core::CodeOf(s.err()) != "NOT_STORED") return s.err();
      out.Missing.emplace_back("reason tag");
    } else {
      oee::AddReasons(out.Stops, s->Points,
                      c.ReasonCodes.value_or(std::map<std::string, std::string>{}));
    }
  }
  return out;
}

Result<machineOEE> OEERoutes::machineResult(const core::Context& ctx,
                                            const std::vector<aggregate::ShiftDef>& shifts,
                                            core::WallTime now, const oee::Machine& m,
                                            const oee::Period& p) {
  const oeeCache::Key key{m.MachineID, secs(p.Start), secs(p.End)};
  // A period that ended before now may be reused for 300 s, one still running for 10 s. An end
  // exactly at now counts as running.
  const core::Duration age = p.End < now ? kOld : kRunningAge;
  // The lambda refers to this call's arguments, which is fine because get runs it before returning
  // and does not keep it.
  return cache_.get(key, age, srv_.clock(), [&] { return compute(ctx, shifts, now, m, p); });
}

// Writes one machine card from the cached result plus the live state. Offline and disabled take
// precedence over the running tag, whose last value may be outdated; without a usable live value
// the state is "unknown".
void OEERoutes::writeView(core::JsonWriter& j, const oee::Machine& m, const machineOEE& res,
                          core::WallTime now) const {
  const std::string status = srv_.machineStatus(m.MachineID, m.Enabled).status;
  std::string state = "unknown";
  if (status == "offline" || status == "disabled") {
    state = status;
  } else if (d_.latest) {
    if (auto v = liveNumber(d_.latest(m.Conf.RunningTagID)))
      state = *v != 0 ? "running" : "stopped";
  }
  j.BeginObject();
  oee::WriteFields(j, m);
  j.Field("state", state);
  j.Field("status", status);
  j.Key("missing").BeginArray();
  for (const std::string& s : res.Missing) j.String(s);
  j.EndArray();
  j.Key("stoppedMinutes");
  // Needs both sources to agree: the live tag says stopped and the last stored stop is still open.
  // A stop that began 90 s ago gives 1.5; otherwise the field is null.
  if (state == "stopped" && !res.Stops.empty() && res.Stops.back().Ongoing)
    j.Double(std::chrono::duration<double, std::ratio<60>>(now - res.Stops.back().Start).count());
  else
    j.Null();
  oee::WriteFields(j, res.Total);
  j.EndObject();
}

// Puts the live reason on the last stop if it is still open, since the stored history may lag
// behind. Takes the list by value, so the caller's result keeps its own reasons. A live code of 0
// or an unusable value leaves the stored reason.
std::vector<oee::Stop> OEERoutes::liveReason(std::vector<oee::Stop> stops,
                                             const oee::Machine& m) const {
  if (!d_.latest || m.Conf.ReasonTagID <= 0 || stops.empty() || !stops.back().Ongoing) return stops;
  auto v = liveNumber(d_.latest(m.Conf.ReasonTagID));
  if (!v || *v == 0) return stops;
  stops.back().Code = *v;
  stops.back().Reason =
      oee::ReasonText(m.Conf.ReasonCodes.value_or(std::map<std::string, std::string>{}), *v);
  return stops;
}

void OEERoutes::oeeOverview(Response& w, Request& r) {
  const core::WallTime now = srv_.clock().Now();
  const auto shifts = Shifts(r.ctx, *d_.db);
  auto p = oeePeriod(w, r, shifts, now);
  if (!p) return;
  auto machines = oee::Machines(r.ctx, *d_.db);
  if (!machines) return srv_.fail(w, r, machines.err());
  // Twice the number of shifts plus one: three shifts a day give 7 entries, two full rounds and
  // one more.
  const auto recent =
      oee::RecentShifts(now, d_.loc, shifts, static_cast<int>(2 * shifts.size() + 1));
  const oee::Settings settings = oee::GetSettings(r.ctx, *d_.db);
  const std::string filter = r.Query("machine");
  struct lineCard {
    int64_t id;
    std::string name;
    std::vector<int64_t> machines;
    std::vector<oee::Bucket> totals;
  };
  std::vector<lineCard> lines;
  // Points into *machines, which therefore has to stay unchanged until the response is written.
  std::vector<std::pair<const oee::Machine*, machineOEE>> shown;
  for (const oee::Machine& m : *machines) {
    // Names are compared without regard to letter case. A name that matches nothing gives an empty
    // machine list, not an error.
    if (!filter.empty() && !model::EqualFold(m.Name, filter)) continue;
    auto res = machineResult(r.ctx, shifts, now, m, *p);
    if (!res) return srv_.fail(w, r, res.err());
    // With a filter there are no line cards, because their totals would cover one machine instead
    // of the line.
    if (filter.empty() && m.LineID) {
      // A plain search keeps the lines in the order in which their machines first appear.
      auto it = std::find_if(lines.begin(), lines.end(),
                             [&](const lineCard& l) { return l.id == *m.LineID; });
      if (it == lines.end()) {
        lines.push_back(lineCard{*m.LineID, m.LineName, {}, {}});
        it = std::prev(lines.end());
      }
      it->machines.push_back(m.MachineID);
      // Copied before the result is moved into shown below.
      it->totals.push_back(res->Total);
    }
    shown.emplace_back(&m, std::move(*res));
  }
  // The same rank as in the requireOEEConfig filter; change both together, or the page offers a
  // set-up that the routes refuse.
  const bool canConfigure = auth::RoleRank(currentUser(r).Role) >= 2;
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("period");
    oee::WriteJSON(j, *p);
    list(j, "shifts", recent);
    j.Key("settings");
    oee::WriteJSON(j, settings);
    j.Key("machines").BeginArray();
    for (const auto& [m, res] : shown) writeView(j, *m, res, now);
    j.EndArray();
    j.Key("lines").BeginArray();
    for (const lineCard& l : lines) {
      j.BeginObject();
      j.Field("lineId", l.id);
      j.Field("name", l.name);
      j.Key("machines").BeginArray();
      for (int64_t id : l.machines) j.Int(id);
      j.EndArray();
      // The line's figures are combined from the machines' whole buckets, not averaged from their
      // finished percentages.
      oee::WriteFields(j, oee::Combine(l.totals));
      j.EndObject();
    }
    j.EndArray();
    j.Field("now", core::FormatTime(now));
    j.Field("canConfigure", canConfigure);
    j.EndObject();
  });
}

void OEERoutes::oeeMachine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Without a name, a machine that has no OEE set-up is answered with NOT_FOUND.
  oeeDetailFor(
      w, r, [id = *id](const oee::Machine& m) { return m.MachineID == id; }, std::nullopt);
}

void OEERoutes::oeeLine(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Loaded first for its title and so that an unknown line fails here. A known line without OEE
  // machines still gets a 200 with empty lists.
  auto line = store::GetLine(r.ctx, *d_.db, *id);
  if (!line) return srv_.fail(w, r, line.err());
  oeeDetailFor(
      w, r, [id = *id](const oee::Machine& m) { return m.LineID && *m.LineID == id; }, line->Name);
}

// Shared by the machine and line details: pick selects the machines, and name, given for lines
// only, decides the title and whether an empty selection is an error.
void OEERoutes::oeeDetailFor(Response& w, Request& r,
                             const std::function<bool(const oee::Machine&)>& pick,
                             std::optional<std::string> name) {
  const core::WallTime now = srv_.clock().Now();
  const auto shifts = Shifts(r.ctx, *d_.db);
  auto p = oeePeriod(w, r, shifts, now);
  if (!p) return;
  auto machines = oee::Machines(r.ctx, *d_.db);
  if (!machines) return srv_.fail(w, r, machines.err());
  const oee::Settings settings = oee::GetSettings(r.ctx, *d_.db);
  std::vector<std::pair<const oee::Machine*, machineOEE>> shown;
  std::vector<oee::Stop> stops;
  bool hasReasons = false;
  for (const oee::Machine& m : *machines) {
    if (!pick(m)) continue;
    auto res = machineResult(r.ctx, shifts, now, m, *p);
    if (!res) return srv_.fail(w, r, res.err());
    // The adjusted copies go into the common list and carry their machine's name and id, since a
    // line's list mixes stops of several machines.
    for (oee::Stop s : liveReason(res->Stops, m)) {
      s.Machine = m.Name;
      s.MachineID = m.MachineID;
      stops.push_back(std::move(s));
    }
    if (m.Conf.ReasonTagID > 0) hasReasons = true;
    shown.emplace_back(&m, std::move(*res));
  }
  if (shown.empty() && !name)
    return writeError(w, "NOT_FOUND", "OEE is not set up for this machine.");
  oee::Bucket summary;
  std::vector<oee::Bucket> hours;
  std::string title;
  // A line is always combined, even with one machine or none. The other branch may read shown[0],
  // because an empty selection without a name has returned above.
  if (name || shown.size() > 1) {
    title = name.value_or("");
    std::vector<oee::Bucket> totals;
    for (const auto& s : shown) totals.push_back(s.second.Total);
    summary = oee::Combine(totals);
    // Combines by position: bucket i of the summary joins bucket i of every machine. The first
    // machine sets the number of hours, and a machine with fewer buckets is left out of the later
    // ones.
    if (!shown.empty())
      for (size_t i = 0; i < shown[0].second.Hours.size(); ++i) {
        std::vector<oee::Bucket> at;
        for (const auto& s : shown)
          if (i < s.second.Hours.size()) at.push_back(s.second.Hours[i]);
        hours.push_back(oee::Combine(at));
      }
  } else {
    title = shown[0].first->Name;
    summary = shown[0].second.Total;
    hours = shown[0].second.Hours;
  }
  // For a single machine this puts the latest stop first; until here it was at the back, where
  // liveReason expects it.
  std::reverse(stops.begin(), stops.end());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("period");
    oee::WriteJSON(j, *p);
    j.Key("settings");
    oee::WriteJSON(j, settings);
    j.Field("name", title);
    j.Key("summary");
    oee::WriteJSON(j, summary);
    j.Key("machines").BeginArray();
    for (const auto& [m, res] : shown) writeView(j, *m, res, now);
    j.EndArray();
    list(j, "hours", hours);
    list(j, "stops", stops);
    j.Field("hasReasons", hasReasons);
    j.Field("now", core::FormatTime(now));
    j.EndObject();
  });
}

}  // namespace kel::api
