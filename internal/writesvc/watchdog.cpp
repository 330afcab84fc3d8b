// Every other end of a hold: the watchdog, closed connections, ended sessions, the
// writes switch, shut-down; the lists of holds and failed releases; and the release of
// momentary tags left pressed before the server started.
#include <algorithm>
#include <set>
#include <thread>

#include "internal/core/supervise.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/formula.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace {

using namespace std::chrono_literals;

}  // namespace

// A background task uses this object through its captured pointer, so the members must outlive
// every one of them. The count in background_ reaches zero only after the last task has finished
// its function.
Service::~Service() {
  std::unique_lock lk(bgMu_);
  bgDone_.wait(lk, [&] { return background_ == 0; });
}

void Service::background(std::function<void()> fn) {
  {
    // Counted before the thread starts, not inside it; otherwise the destructor could see zero and
    // return while a task was still about to run.
    std::lock_guard lk(bgMu_);
    ++background_;
  }
  std::thread([this, fn = std::move(fn)] {
    core::Recover(log_, "momentary release", fn);
    // The lock is held through the notify. The destructor cannot leave its wait, and so cannot
    // destroy bgDone_, until this task has let go of bgMu_.
    std::lock_guard lk(bgMu_);
    if (--background_ == 0) bgDone_.notify_all();
  }).detach();
}

void Service::SetEnabled(bool on) {
  {
    std::lock_guard lk(mu_);
    cfg_.Enabled = on;
  }
  if (on) return;
  // The switch is already off when the table is emptied. The releases go to a task of their own,
  // which gets a background context because the caller has returned by then.
  std::vector<holdPtr> taken = take([](const detail::hold&) { return true; });
  if (taken.empty()) return;
  background([this, taken = std::move(taken)] {
    releaseAll(core::Context::Background(), taken, "writes_disabled");
  });
}

// Removes the matching holds and hands them over in one step under mu_. Whoever gets a hold from
// here is the only one to end it, since a second caller no longer finds it in the table. The
// filter runs with mu_ held, so it must not lock mu_ itself.
std::vector<Service::holdPtr> Service::take(
    const std::function<bool(const detail::hold&)>& filter) {
  std::vector<holdPtr> out;
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < holds_.size();) {
    if (filter(*holds_[i].h)) {
      out.push_back(holds_[i].h);
      // eraseAt moves the last slot into place i, so i stays put. With slots A, B, C and a match
      // on A, the table becomes C, B and the next turn looks at C.
      holds_.eraseAt(i);
    } else {
      ++i;
    }
  }
  return out;
}

// Ends the holds in parallel, one thread each, so a slow machine does not delay the release on
// another. Hold i takes reasons[i] when there is one and the common reason otherwise. The join at
// the end is what lets the tasks borrow ctx by reference.
void Service::releaseAll(const core::Context& ctx, const std::vector<holdPtr>& holds,
                         std::string_view reason, const std::vector<std::string>& reasons,
                         bool bounded) {
  std::vector<std::thread> tasks;
  tasks.reserve(holds.size());
  for (size_t i = 0; i < holds.size(); ++i) {
    std::string why = i < reasons.size() ? reasons[i] : std::string(reason);
    tasks.emplace_back([this, &ctx, h = holds[i], why = std::move(why), bounded] {
      core::Recover(log_, "momentary release", [&] { release(ctx, *h, why, bounded); });
    });
  }
  for (std::thread& t : tasks) t.join();
}

void Service::ReleaseConn(const core::Context& ctx, std::string_view connID) {
  std::vector<holdPtr> taken = take([&](const detail::hold& h) { return h.conn == connID; });
  if (!taken.empty()) releaseAll(ctx, taken, "connection_closed");
}

void Service::ReleaseUser(const core::Context& ctx, int64_t userID) {
  std::vector<holdPtr> taken = take([&](const detail::hold& h) { return h.user.ID == userID; });
  if (!taken.empty()) releaseAll(ctx, taken, "session_ended");
}

// --- The watchdog -------------------------------------------------------------------

void Service::Run(const core::Context& ctx, core::Duration period) {
  // A zero period would make the loop below spin without a pause.
  if (period <= core::Duration::zero()) period = 50ms;
  while (clock_.Sleep(ctx, period)) check(ctx);
}

void Service::check(const core::Context&) {
  const core::WallTime now = clock_.Now();
  // Asked before mu_ is taken: the gate is a neighbour's.
  const bool onStandby = static_cast<bool>(standby());
  std::vector<holdPtr> taken;
  std::vector<std::string> reasons;
  {
    std::lock_guard lk(mu_);
    // With a timeout of 600 ms and now at 10.000 s, the limit is 9.400 s: a hold last heard at
    // 9.399 s ends, one heard at exactly 9.400 s stays.
    const core::WallTime silentSince = now - cfg_.HeartbeatTimeout;
    for (size_t i = 0; i < holds_.size();) {
      const holdSlot& h = holds_[i];
      std::string_view why;
      // The first match names the reason, so a hold that is both silent and past its deadline ends
      // as "heartbeat_timeout".
      if (h.lastBeat < silentSince)
        why = "heartbeat_timeout";
      else if (h.deadline < now)
        why = "max_hold";
      else if (onStandby)
        why = "standby";
      if (why.empty()) {
        ++i;
        continue;
      }
      // taken and reasons grow together, because releaseAll pairs them by index.
      taken.push_back(h.h);
      reasons.emplace_back(why);
      holds_.eraseAt(i);
    }
  }
  // A pass never waits for a device.
  if (!taken.empty()) {
    background([this, taken = std::move(taken), reasons = std::move(reasons)] {
      releaseAll(core::Context::Background(), taken, {}, reasons);
    });
  }
  clearReleased();
}

// Works in three steps: copy the failures under mu_, compare them with the live cache unlocked,
// then take the lock again to remove those that now read their release value.
void Service::clearReleased() {
  if (!d_.Live) return;
  std::vector<ReleaseFailure> failures;
  {
    std::lock_guard lk(mu_);
    if (failed_.empty()) return;
    for (const auto& [id, f] : failed_) failures.push_back(f);
  }
  // The live cache is asked with mu_ let go; an entry replaced meanwhile stays.
  std::vector<ReleaseFailure> cleared;
  for (ReleaseFailure& f : failures) {
    std::optional<live::Value> v = d_.Live->Latest(f.TagID);
    // An entry stays while the tag has no value or none of good quality. A release value held as
    // JSON text has no codec value to compare, so it never counts as read again.
    if (!v || v->Q != live::kGood || f.release.IsJSON() ||
        !decode::Equal(v->V, f.release.v, f.spec, model::ApplyFormula))
      continue;
    cleared.push_back(std::move(f));
  }
  if (cleared.empty()) return;
  {
    std::lock_guard lk(mu_);
    // Since tells whether the entry in failed_ is still the one that was compared. If it has gone
    // or been replaced, true drops it from cleared, so it is neither erased nor announced;
    // otherwise it leaves failed_ and stays in cleared for the banner.
    std::erase_if(cleared, [&](const ReleaseFailure& f) {
      auto it = failed_.find(f.TagID);
      if (it == failed_.end() || it->second.Since != f.Since) return true;
      failed_.erase(it);
      return false;
    });
  }
  for (const ReleaseFailure& f : cleared) {
    log_.Info("tag reads its release value again", {{"tag", f.Tag}});
    if (d_.Notifier) d_.Notifier->Banner("info", f.Tag + " is released.", {f.TagID});
  }
}

// --- Shut-down ----------------------------------------------------------------------

void Service::Shutdown(const core::Context& ctx, core::Duration wait) {
  {
    std::lock_guard lk(mu_);
    // Raised before the table is emptied, so that a press which checks the flag under mu_ cannot
    // add a hold after take has passed.
    closing_ = true;
  }
  std::vector<holdPtr> taken = take([](const detail::hold&) { return true; });
  if (!taken.empty()) releaseAll(ctx, taken, "shutdown", {}, true);

  auto [dctx, cancel] = core::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    if (inflight_ == 0) {
      cancel();
      return;
    }
    // Registered under the same lock as the test for zero, so a write that ends in between cannot
    // slip past unnoticed. The sleep then ends at the wait, at the end of ctx or at this cancel,
    // whichever comes first.
    drainWaiters_.push_back(cancel);
  }
  clock_.Sleep(dctx, wait);
  bool running;
  {
    std::lock_guard lk(mu_);
    running = inflight_ > 0;
  }
  cancel();
  if (running && !ctx.Done())
    log_.Warn("writes still running at shutdown",
              {{"waited", std::to_string(
                              std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
                              "ms"}});
}

// --- Lists --------------------------------------------------------------------------

std::vector<HoldInfo> Service::Holds() const {
  std::vector<HoldInfo> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(holds_.size());
    for (const holdSlot& slot : holds_)
      out.push_back(
          HoldInfo{slot.id, slot.h->user.Username, slot.h->tag.Path, slot.lastBeat, slot.deadline});
  }
  // The table's own order changes whenever a slot is removed, so the list is sorted to give
  // callers a steady one.
  std::ranges::sort(out, {}, &HoldInfo::HoldID);
  return out;
}

std::vector<ReleaseFailure> Service::ReleaseFailures() const {
  std::lock_guard lk(mu_);
  std::vector<ReleaseFailure> out;
  out.reserve(failed_.size());
  // failed_ is an ordered map keyed by tag id, which already gives the promised order.
  for (const auto& [id, f] : failed_) out.push_back(f);
  return out;
}

bool Service::heldTag(int64_t tagID) const {
  std::lock_guard lk(mu_);
  return std::ranges::any_of(holds_, [&](const holdSlot& s) { return s.tagID == tagID; });
}

// --- Restart release ----------------------------------------------------------------

void Service::ReleaseOnRestart(const core::Context& ctx, core::Duration period) {
  if (period <= core::Duration::zero()) period = 500ms;
  if (!d_.Access) return;
  kel::Result<std::vector<AllowedWrite>> momentary = d_.Access->MomentaryActions(ctx);
  if (!momentary) {
    log_.Error("release on restart: cannot list momentary actions", {{"err", momentary.err()}});
    return;
  }
  kel::Result<std::vector<AllowedWrite>> writes = d_.Access->WriteActions(ctx);
  if (!writes) {
    log_.Error("release on restart: cannot list write actions", {{"err", writes.err()}});
    return;
  }
  // The tag pointers that tagsOf returns point into this snapshot, so it must be held for as long
  // as they are used.
  std::shared_ptr<const catalog::Snapshot> snap = d_.Catalog ? d_.Catalog->Snapshot() : nullptr;
  if (!snap) return;

  // The tags a control writes: its own, or a template's for every machine it allows.
  auto tagsOf = [&](const AllowedWrite& aw) {
    std::vector<const catalog::Tag*> out;
    if (aw.TagID != 0) {
      if (const catalog::Tag* t = snap->Tag(aw.TagID)) out.push_back(t);
      return out;
    }
    const std::string_view tpl = aw.TagTemplate;
    const size_t dot = tpl.find('.');
    if (tpl.empty() || tpl.front() != '$' || dot == std::string_view::npos) return out;
    // For "$press.Start" the dot is at 6, so the parameter is the five characters "press". Each
    // allowed machine's name is then put in for it, and machines where the template does not
    // resolve are passed over.
    const std::string param(tpl.substr(1, dot - 1));
    for (const catalog::Machine& m : snap->Machines) {
      if (!detail::machineAllowed(aw.Constraints.AllowedMachines, m)) continue;
      kel::Result<const catalog::Tag*> t = detail::resolveTemplate(*snap, {{param, m.Name}}, aw);
      if (t) out.push_back(*t);
    }
    return out;
  };

  // Tags that a control other than a momentary one also writes. Their press value may have been
  // set on purpose, so a restart must not take it back.
  std::set<int64_t> others;
  for (const AllowedWrite& aw : *writes) {
    if (aw.Op == "momentary") continue;
    for (const catalog::Tag* t : tagsOf(aw)) others.insert(t->ID);
  }
  struct job {
    catalog::Tag tag;
    catalog::Machine machine;
    Any press, release;
  };
  std::vector<job> jobs;
  std::set<int64_t> seen;  // tags with a job or settled
  for (const AllowedWrite& aw : *momentary) {
    // An absent setting counts as yes; only an explicit false opts out.
    if (aw.Constraints.ReleaseOnRestart && !*aw.Constraints.ReleaseOnRestart) continue;
    for (const catalog::Tag* t : tagsOf(aw)) {
      if (seen.contains(t->ID) || !t->Writable) continue;
      if (others.contains(t->ID)) {
        seen.insert(t->ID);
        log_.Info("release on restart: another control writes this tag; left as it is",
                  {{"tag", t->Path}});
        continue;
      }
      const catalog::Machine* m = snap->Machine(t->MachineID);
      if (!m || !m->Enabled) continue;
      kel::Result<Any> p =
          detail::checkValue(*t, detail::normalise(aw.Constraints.Press, *t), std::nullopt, {});
      kel::Result<Any> r =
          detail::checkValue(*t, detail::normalise(aw.Constraints.Release, *t), std::nullopt, {});
      if (!p || !r) continue;
      // Marked only once both values pass the check, so a later control of the same tag can still
      // supply the job when this one's values are refused.
      seen.insert(t->ID);
      jobs.push_back(job{*t, *m, *p, *r});
    }
  }

  const User restartUser{0, "system", false, "", false, false};
  for (bool first = true; !jobs.empty(); first = false) {
    if (!first && !clock_.Sleep(ctx, period)) return;
    std::erase_if(jobs, [&](const job& j) {
      // False keeps the job for the next pass: nothing can be decided until the machine is online
      // and the tag has a good value.
      if (!d_.Live || !d_.Live->Online(j.machine.ID)) return false;
      std::optional<live::Value> v = d_.Live->Latest(j.tag.ID);
      if (!v || v->Q != live::kGood) return false;
      // A hold in force means somebody is pressing the button now, after the start, so the tag is
      // left to that hold.
      if (!j.press.IsJSON() && decode::Equal(v->V, j.press.v, j.tag.Spec, model::ApplyFormula) &&
          !heldTag(j.tag.ID)) {
        detail::hold h;
        h.id = "restart:" + j.tag.Path;
        h.user = restartUser;
        h.tag = j.tag;
        h.machine = j.machine;
        h.release = j.release;
        release(ctx, h, "restart");
        log_.Info("released a momentary tag left pressed before the restart",
                  {{"tag", j.tag.Path}});
      }
      // One good reading settles the tag, pressed or not. A press value that shows up later is not
      // this function's concern.
      return true;
    });
    if (ctx.Done()) return;
  }
}

}  // namespace kel::writesvc
