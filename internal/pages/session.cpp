// Editing sessions: component signatures and document comparison, folding saves into a
// session, and ending sessions with one summary entry in the audit log.
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pages/editrun.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

namespace json = boost::json;

namespace {

// Flattens the component tree into one map by id. Each signature leaves the children out, so an
// edit inside a group marks the child and not the group, and a component moved unaltered to
// another parent counts as unchanged. If an id occurs twice, the one walked last wins.
void sigWalk(const json::array& comps, std::map<std::string, componentSig>& out, int depth) {
  // Documents are bounded in size (5 MiB) and the JSON parser in depth, so this
  // recursion is bounded too; the depth guard is for documents from elsewhere.
  if (depth > 64) return;
  for (const auto& v : comps) {
    if (!v.is_object()) continue;
    // A copy, because children is erased below while the source array is const; the children are
    // copied out first for the recursion.
    json::object o = v.as_object();
    std::string id;
    if (const auto* p = o.if_contains("id"); p && p->is_string()) id = p->as_string();
    json::array children;
    if (const auto* p = o.if_contains("children"); p && p->is_array()) children = p->as_array();
    o.erase("children");
    std::string label;
    if (const auto* p = o.if_contains("name"); p && p->is_string() && !p->as_string().empty())
      label = p->as_string();
    else if (const auto* t = o.if_contains("type"); t && t->is_string())
      label = t->as_string();
    // A component without an id gets no entry of its own, but its children are still walked. The
    // canonical form keeps key order, spacing and 2 against 2.0 from counting as a change.
    if (!id.empty()) out[id] = componentSig{label, core::CanonicalJSON(o)};
    sigWalk(children, out, depth + 1);
  }
}

// Fractions of a second are cut, not rounded: 08:15:00.731 is written as 08:15:00.
std::string timeUTCSeconds(core::WallTime t) {
  return core::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

std::map<std::string, componentSig> componentSigs(std::string_view doc) {
  std::map<std::string, componentSig> out;
  auto v = core::ParseJSON(doc);
  if (!v || !v->is_object()) return out;
  const auto* comps = v->as_object().if_contains("components");
  if (!comps || !comps->is_array()) return out;
  sigWalk(comps->as_array(), out, 0);
  return out;
}

// Labels of added and changed components come from the new document, those of removed ones from
// the old, where alone they exist. An unreadable side acts as an empty document.
docDiff diffDocs(std::string_view oldDoc, std::string_view newDoc) {
  auto a = componentSigs(oldDoc);
  auto b = componentSigs(newDoc);
  docDiff d;
  for (const auto& [id, s] : b) {
    auto it = a.find(id);
    if (it == a.end())
      d.added[id] = s.label;
    else if (it->second.sig != s.sig)
      d.changed[id] = s.label;
  }
  for (const auto& [id, s] : a)
    if (!b.count(id)) d.removed[id] = s.label;
  return d;
}

std::vector<std::string> names(const labelMap& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [id, label] : m) out.push_back(label);
  // Sorting comes before the cut, so the 50 names kept are the first in byte order: 51 labels give
  // 50 names and the ellipsis. Equal labels of different ids are all kept.
  std::sort(out.begin(), out.end());  // std::string compares as bytes
  if (out.size() > 50) {
    out.resize(50);
    out.push_back("…");
  }
  return out;
}

std::string namesJSON(const labelMap& m) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& n : names(m)) w.String(n);
  w.EndArray();
  return out;
}

store::AuditDetails docDiff::details() const {
  return {{"added", namesJSON(added)},
          {"removed", namesJSON(removed)},
          {"changed", namesJSON(changed)}};
}

// Folds one save into the net effect since the session began. An id stays in at most one of the
// three maps, which is why each loop consults the others before it inserts.
void editRun::merge(const labelMap& a, const labelMap& r, const labelMap& c, int64_t rev,
                    std::string_view pageName, core::WallTime at) {
  for (const auto& [id, label] : a) {
    // Removed earlier in the session and now back: the component existed at the start, so it is
    // listed as changed.
    if (removed.erase(id))
      changed[id] = label;
    else
      added[id] = label;
  }
  for (const auto& [id, label] : r) {
    // Added and removed within the same session cancels out and leaves no trace.
    if (added.erase(id)) continue;
    changed.erase(id);
    removed[id] = label;
  }
  // A component added in this session stays added under its first label, even when later saves
  // change it.
  for (const auto& [id, label] : c)
    if (!added.count(id)) changed[id] = label;
  // fromRev is left alone, so the summary spans from the session's start to its latest save.
  toRev = rev;
  last = at;
  name = std::string(pageName);
  ++saves;
}

store::AuditDetails editRun::summary(std::string_view reason) const {
  return {
      {"name", jsonText(name)},
      {"session", jsonText("ended")},
      {"ended", jsonText(reason)},
      {"fromRev", jsonInt(fromRev)},
      {"toRev", jsonInt(toRev)},
      {"saves", jsonInt(saves)},
      {"started", jsonText(timeUTCSeconds(start))},
      {"lastSave", jsonText(timeUTCSeconds(last))},
      {"added", namesJSON(added)},
      {"removed", namesJSON(removed)},
      {"changed", namesJSON(changed)},
  };
}

kel::Err writeSummary(const core::Context& ctx, store::Q& q, const editRun* r,
                      std::string_view reason, const core::Clock& clock) {
  // A session with fewer than two saves writes nothing and still reports success, so callers treat
  // it as finished.
  if (!r || r->saves < 2) return {};
  return audit(ctx, q, r->user, "save", "page", r->pid, r->summary(reason), clock);
}

// --- The sessions of the service ---

std::unique_ptr<editRun> Service::takeRun(int64_t pageID,
                                          const std::function<bool(const editRun&)>& test) {
  std::lock_guard lk(runMu_);
  auto it = runs_.find(pageID);
  // The test runs under runMu_, so it must not call anything that locks it again. Finding, testing
  // and removing under one lock lets only one caller obtain a session.
  if (it == runs_.end() || (test && !test(*it->second))) return nullptr;
  std::unique_ptr<editRun> r = std::move(it->second);
  runs_.erase(it);
  return r;
}

void Service::restoreRun(const core::Context& ctx, int64_t pageID, std::unique_ptr<editRun> r,
                         std::string_view reason) {
  if (!r) return;
  {
    std::lock_guard lk(runMu_);
    // The empty slot is filled before the lock is released, so no other holder of runMu_ sees a
    // null session. The fallback write happens after the lock is gone, and without the caller's
    // cancellation, since this often runs while a request is failing.
    auto [it, inserted] = runs_.try_emplace(pageID, nullptr);
    if (inserted) {
      it->second = std::move(r);
      return;
    }
  }
  // Another session is open on the page by now: this one cannot go back, so its summary
  // is written on its own.
  if (kel::Err e = writeSummary(core::WithoutCancel(ctx), db_, r.get(), reason, clock_))
    log_.WarnCtx(ctx, "audit editing session", {{"page", r->pid}, {"err", e}});
}

void Service::summariseOnPool(const core::Context& ctx, int64_t pageID, std::unique_ptr<editRun> r,
                              std::string_view reason) {
  if (!r) return;
  kel::Err e = writeSummary(ctx, db_, r.get(), reason, clock_);
  if (!e) return;
  log_.WarnCtx(ctx, "audit editing session", {{"page", r->pid}, {"err", e}});
  // Kept for the next ending to retry, unless the page has another session by now.
  std::lock_guard lk(runMu_);
  runs_.try_emplace(pageID, std::move(r));
}

Result<Service::endedRun> Service::summariseInTx(const core::Context& ctx, store::Q& q,
                                                 int64_t pageID, std::unique_ptr<editRun> r,
                                                 std::string_view reason) {
  if (!r) return endedRun();
  // The raw pointer stays valid after the move, because only ownership passes to ended.
  const editRun* run = r.get();
  // Made before the write, so a failed write puts the session back as well.
  endedRun ended(this, pageID, std::move(r), std::string(reason), ctx);
  if (kel::Err e = writeSummary(ctx, q, run, reason, clock_)) return e;
  return ended;
}

void Service::endIdleRuns(const core::Context& ctx) {
  core::WallTime now = clock_.Now();
  // Idle sessions are collected under the lock and written after it, because summariseOnPool takes
  // runMu_ itself when a write fails.
  std::vector<std::pair<int64_t, std::unique_ptr<editRun>>> idle;
  {
    std::lock_guard lk(runMu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      // A session idle for exactly the limit is kept.
      if (now - it->second->last > kRunIdle) {
        idle.emplace_back(it->first, std::move(it->second));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, r] : idle) summariseOnPool(ctx, id, std::move(r), "idle");
}

void Service::EndAllRuns(const core::Context& ctx) {
  std::map<int64_t, std::unique_ptr<editRun>> all;
  {
    std::lock_guard lk(runMu_);
    // Emptying the map in one step keeps the lock short. Unlike in summariseOnPool, a failed write
    // is only logged here and the session is not put back.
    all.swap(runs_);
  }
  for (auto& [id, r] : all) {
    if (kel::Err e = writeSummary(ctx, db_, r.get(), "server stopped", clock_))
      log_.WarnCtx(ctx, "audit editing session", {{"page", r->pid}, {"err", e}});
  }
}

// --- endedRun ---

Service::endedRun::endedRun(Service* s, int64_t pageID, std::unique_ptr<editRun> r,
                            std::string reason, core::Context ctx)
    : s_(s),
      pageID_(pageID),
      run_(std::move(r)),
      reason_(std::move(reason)),
      ctx_(std::move(ctx)) {}

Service::endedRun::endedRun(endedRun&& o) noexcept
    : s_(o.s_),
      pageID_(o.pageID_),
      run_(std::move(o.run_)),
      reason_(std::move(o.reason_)),
      ctx_(std::move(o.ctx_)) {
  o.s_ = nullptr;
}

Service::endedRun& Service::endedRun::operator=(endedRun&& o) noexcept {
  if (this != &o) {
    // The session this value still holds is given back first; overwriting run_ would destroy it
    // without a summary.
    if (s_ && run_) s_->restoreRun(ctx_, pageID_, std::move(run_), reason_);
    s_ = o.s_;
    pageID_ = o.pageID_;
    run_ = std::move(o.run_);
    reason_ = std::move(o.reason_);
    ctx_ = std::move(o.ctx_);
    o.s_ = nullptr;
  }
  return *this;
}

// Covers every exit without Committed, such as an early return or a rolled back transaction. It
// may lock runMu_ and write to the pool, so the value must not go while that mutex is held, nor
// outlive the service.
Service::endedRun::~endedRun() {
  if (s_ && run_) s_->restoreRun(ctx_, pageID_, std::move(run_), reason_);
}

void Service::endedRun::Committed() {
  run_.reset();
  s_ = nullptr;
}

}  // namespace kel::pages
