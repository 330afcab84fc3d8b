// Momentary (hold-to-run) controls: the press that registers a hold before its value
// is written, the owner's heartbeats and release, and the one routine that ends any
// hold by writing its release value with retries.
#include <algorithm>

#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace {

using namespace std::chrono_literals;
using detail::Action;
using detail::Msg;

// The longest release() waits for a press of the same hold that is still running before it writes
// the release value anyway.
constexpr core::Duration kPressWait = 10s;
// The limit of one release write. With ReleaseRetries at 3, four writes that all hang take 12 s
// plus 300 ms of pauses.
constexpr core::Duration kAttempt = 3s;

HoldState state(std::string id, std::string_view st, std::string code = {},
                std::string message = {}) {
  return HoldState{std::move(id), std::string(st), std::move(code), std::move(message)};
}

}  // namespace

// Runs op once per user and key. The first caller runs it; later ones wait for its signal and get
// the stored answer, until the entry is gone from done_.
HoldState Service::onceHold(const core::Context& ctx, const std::string& key, int64_t userID,
                            const std::function<HoldState()>& op) {
  const idemKey k{userID, key};
  std::shared_ptr<detail::signal> sig;
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    gcLocked();
    auto it = done_.find(k);
    if (it != done_.end()) {
      sig = it->second.done;
    } else {
      sig = std::make_shared<detail::signal>();
      // Entered under the same lock as the lookup, so two callers cannot both become the one that
      // runs op.
      done_[k] = idemEntry{sig, {}, {}, {}};
      mine = true;
    }
  }
  if (!mine) {
    if (!sig->wait(ctx))
      return state({}, "failed", std::string(detail::Of(Msg::Cancelled).code),
                   detail::Text(Msg::Cancelled));
    std::lock_guard lk(mu_);
    auto it = done_.find(k);
    if (it != done_.end()) return it->second.hold;
    return state({}, "failed", std::string(detail::Of(Msg::Internal).code),
                 detail::Text(Msg::Internal));
  }
  // The outcome is stored before it is returned (a return would move it away first).
  HoldState out;
  {
    // The destructor also runs when op throws, so callers waiting on the signal are never left
    // hanging.
    struct Finish {
      Service* s;
      const idemKey& k;
      std::shared_ptr<detail::signal>& sig;
      HoldState& out;
      ~Finish() {
        {
          std::lock_guard lk(s->mu_);
          auto it = s->done_.find(k);
          if (it != s->done_.end()) {
            it->second.hold = out;
            // The window counts from the end of op, so a slow press or release does not shorten
            // it.
            it->second.expires = s->clock_.Now() + s->cfg_.IdempotencyWindow;
          }
        }
        // Raised after the outcome is stored and mu_ is let go, so a woken waiter finds the answer
        // in place.
        sig->raise();
      }
    } fin{this, k, sig, out};
    out = op();
  }
  return out;
}

HoldState Service::Press(const core::Context& ctx, std::string_view connID, const User& u,
                         const PressRequest& req) {
  // Presses without an id would all share the key "press:", so they skip onceHold and are refused
  // and audited one by one.
  if (req.HoldID.empty()) return press(ctx, connID, u, req);
  return onceHold(ctx, "press:" + req.HoldID, u.ID, [&] { return press(ctx, connID, u, req); });
}

// Takes a hold out without writing its release value, so it fits only a press whose value never
// went out.
void Service::dropHold(const std::string& id) {
  std::lock_guard lk(mu_);
  holds_.erase(id);
}

// Checks everything that needs no hold first, then registers the hold, then writes. A failure
// before the insert leaves nothing behind; one after it must decide whether the hold stays.
HoldState Service::press(const core::Context& ctx, std::string_view connID, const User& u,
                         const PressRequest& pr) {
  const core::SteadyTime start = clock_.Steady();
  Request req;
  req.RID = "hold:" + pr.HoldID;
  req.PageID = pr.PageID;
  req.ComponentID = pr.ComponentID;
  req.ActionID = pr.ActionID;
  req.TagID = pr.TagID;
  req.Op = "momentary";
  req.Params = pr.Params;
  req.ConfirmToken = pr.ConfirmToken;
  req.Reason = pr.Reason;
  req.Password = pr.Password;
  req.Preview = pr.Preview;
  const std::string entityID = std::to_string(pr.TagID);
  // Null until authorisation succeeds. fail reads it by reference at the time of the call, so
  // early refusals are audited without a tag path.
  const catalog::Tag* found = nullptr;

  auto fail = [&](const kel::Err& err) {
    auto [code, message] = detail::codeMessage(err);
    Details d;
    d["holdId"] = detail::jsonText(pr.HoldID);
    d["page"] = detail::jsonText(pr.PageID);
    d["component"] = detail::jsonText(pr.ComponentID);
    d["tagId"] = entityID;
    d["result"] = detail::jsonText(code);
    d["latencyMs"] = std::to_string(msSince(start));
    if (found) d["tag"] = detail::jsonText(found->Path);
    audit(ctx, detail::failedAction(code), detail::Of(Action::Write).entity, entityID, u,
          std::move(d));
    return state(pr.HoldID, "failed", code, message);
  };

  if (pr.HoldID.empty()) return fail(detail::Refuse(Msg::HoldIDRequired));
  kel::Result<detail::authorisation> ar = authorise(ctx, "momentary", u, req);
  if (!ar) return fail(ar.err());
  const detail::authorisation& a = *ar;
  const catalog::Tag& t = *a.tag;
  found = &t;
  const Constraints& c = a.allowed->Constraints;
  kel::Result<Any> pressV = detail::checkValue(t, detail::normalise(c.Press, t), std::nullopt, {});
  if (!pressV) return fail(pressV.err());
  // The release value is checked before anything is written, so no press starts that could not be
  // ended with a valid value.
  kel::Result<Any> releaseV =
      detail::checkValue(t, detail::normalise(c.Release, t), std::nullopt, {});
  if (!releaseV) return fail(releaseV.err());
  // Only checked here. The token is spent after the hold is registered and the rate limit passed,
  // so a press refused as already held never gets that far.
  if (kel::Err err = checkToken(ctx, *pressV, u, a, req)) return fail(err);

  // Zero or less takes the default, and the site's maximum caps both: 120000 ms under a MaxHold of
  // 2 s gives 2 s.
  core::Duration maxHold = c.MaxHoldMs > 0 ? core::Duration(std::chrono::milliseconds(c.MaxHoldMs))
                                           : cfg_.DefaultMaxHold;
  maxHold = std::min(maxHold, cfg_.MaxHold);
  auto h = std::make_shared<detail::hold>();
  h->id = pr.HoldID;
  h->user = u;
  h->conn = std::string(connID);
  // The hold carries its own tag, machine and release value, so release() can write without
  // authorising again.
  h->tag = t;
  h->machine = *a.machine;
  h->release = *releaseV;
  h->lastBeat = clock_.Now();
  h->deadline = h->lastBeat + maxHold;
  h->pageID = pr.PageID;
  h->component = pr.ComponentID;
  h->label = a.label;
  h->pressed = std::make_shared<detail::signal>();
  // Every way out from here lets a release waiting for this press go on.
  struct Raise {
    std::shared_ptr<detail::signal> s;
    ~Raise() { s->raise(); }
  } raise{h->pressed};

  kel::Err refusal;
  {
    std::lock_guard lk(mu_);
    // Checks and insert share one locked section, so two racing presses cannot both get in. A hold
    // id may be in use once across all users, and a user may hold a tag once; two users may hold
    // the same tag under different ids.
    if (closing_) {
      refusal = detail::Refuse(Msg::ShuttingDown);
    } else if (holds_.contains(h->id) || std::ranges::any_of(holds_, [&](const holdSlot& s) {
                 return s.userID == u.ID && s.tagID == t.ID;
               })) {
      refusal = detail::Refuse(Msg::HoldActive);
    } else {
      holds_.insert(holdSlot{h->lastBeat, h->deadline, u.ID, t.ID, h, h->id});
    }
  }
  if (refusal) return fail(refusal);

  // From here until the write, each failure must drop the hold, or the user would stay locked out
  // of the tag and its end would write a release for a press that never happened.
  if (kel::Err err = rate(u.ID, t.ID, false)) {
    dropHold(h->id);
    return fail(err);
  }
  if (kel::Err err = spendToken(req.ConfirmToken, a)) {
    dropHold(h->id);
    return fail(err);
  }
  // The signature is recorded before the write, so a press that needs a password does not go out
  // without one.
  if (a.confirm == "confirm_with_password") {
    Details sd;
    sd["holdId"] = detail::jsonText(pr.HoldID);
    sd["page"] = detail::jsonText(pr.PageID);
    sd["component"] = detail::jsonText(pr.ComponentID);
    sd["tag"] = detail::jsonText(t.Path);
    sd["value"] = detail::jsonOf(*pressV);
    sd["reason"] = detail::jsonText(pr.Reason);
    if (kel::Err err = recordSignature(ctx, detail::Of(Action::Signature).entity,
                                       std::to_string(t.ID), std::move(sd), u)) {
      dropHold(h->id);
      return fail(err);
    }
  }
  if (kel::Result<Any> back = submit(ctx, t, *a.machine, *pressV, false); !back) {
    // A write that may have reached the machine keeps its hold, so that its end
    // writes the release value.
    if (detail::neverSent(back.err())) dropHold(h->id);
    return fail(back.err());
  }

  Details d;
  d["holdId"] = detail::jsonText(pr.HoldID);
  d["tag"] = detail::jsonText(t.Path);
  d["value"] = detail::jsonOf(*pressV);
  d["page"] = detail::jsonText(pr.PageID);
  d["component"] = detail::jsonText(pr.ComponentID);
  d["maxHoldMs"] =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(maxHold).count());
  d["label"] = detail::jsonText(a.label);
  d["latencyMs"] = std::to_string(msSince(start));
  audit(ctx, detail::Of(Action::MomentaryPress).name, detail::Of(Action::MomentaryPress).entity,
        std::to_string(t.ID), u, std::move(d));

  // The hold may have ended while the write ran. The pointer is compared as well as the id, since
  // another press may have registered the same id since.
  std::lock_guard lk(mu_);
  const holdSlot* s = holds_.find(h->id);
  return state(pr.HoldID, s && s->h == h ? "held" : "released");
}

// An unknown hold, an ended one and another user's all answer "released". A beat moves only the
// slot's lastBeat, never the deadline, so steady beats cannot stretch a hold past its maximum.
HoldState Service::Heartbeat(const User& u, std::string_view holdID) {
  // The time and the answer outside the lock, which every beat and pass share.
  const core::WallTime now = clock_.Now();
  bool held = false;
  {
    std::lock_guard lk(mu_);
    if (holdSlot* s = holds_.find(holdID); s && s->userID == u.ID) {
      s->lastBeat = now;
      held = true;
    }
  }
  return state(std::string(holdID), held ? "held" : "released");
}

HoldState Service::Release(const core::Context& ctx, std::string_view holdID, const User& u) {
  const std::string id(holdID);
  return onceHold(ctx, "release:" + id, u.ID, [&] {
    holdPtr h;
    {
      std::lock_guard lk(mu_);
      // Finding and erasing under one lock gives the hold to a single caller. The write follows
      // without mu_, as it can take seconds.
      if (holdSlot* s = holds_.find(id); s && s->userID == u.ID) {
        h = s->h;
        holds_.erase(id);
      }
    }
    if (!h) return state(id, "released");
    return release(ctx, *h, "release");
  });
}

HoldState Service::release(const core::Context& ctx, const detail::hold& h, std::string_view reason,
                           bool bounded) {
  // Unless bounded, the caller's cancellation is cut off, so a client that goes away cannot stop
  // its own release. When bounded, the end of ctx stops the wait and the retries.
  const core::Context base = bounded ? ctx : core::WithoutCancel(ctx);
  // Writing the release value while the press is still under way could let the press value land
  // last and leave the machine running.
  if (h.pressed && !h.pressed->raised()) {
    if (!h.pressed->waitFor(base, clock_, kPressWait) && !base.Done())
      log_.Warn("press still running; releasing anyway", {{"tag", h.tag.Path}});
  }
  const Action action = reason == "heartbeat_timeout" || reason == "max_hold"
                            ? Action::MomentaryTimeout
                            : Action::MomentaryRelease;
  kel::Err last;
  bool ok = false;
  // One first try plus ReleaseRetries more.
  for (int i = 0; i <= cfg_.ReleaseRetries; ++i) {
    if (base.Done()) {
      last = base.Err();
      break;
    }
    auto [actx, cancel] = core::WithTimeout(base, kAttempt);
    kel::Result<Any> back = submit(actx, h.tag, h.machine, h.release, true);
    cancel();
    if (back) {
      ok = true;
      break;
    }
    last = back.err();
    log_.Warn("release write failed", {{"tag", h.tag.Path}, {"attempt", i + 1}, {"err", last}});
    // The pause grows by 50 ms each time: 50, 100 and 150 ms for three retries, with none after
    // the last try.
    if (i < cfg_.ReleaseRetries && !clock_.Sleep(base, (i + 1) * 50ms)) {
      last = base.Err();
      break;
    }
  }

  Details d;
  d["holdId"] = detail::jsonText(h.id);
  d["tag"] = detail::jsonText(h.tag.Path);
  d["value"] = detail::jsonOf(h.release);
  d["reason"] = detail::jsonText(reason);
  d["page"] = detail::jsonText(h.pageID);
  d["component"] = detail::jsonText(h.component);
  d["label"] = detail::jsonText(h.label);
  const std::string entityID = std::to_string(h.tag.ID);
  if (ok) {
    {
      std::lock_guard lk(mu_);
      // Failures are kept by tag, not by hold, so a good release clears what an earlier hold left
      // on the same tag.
      failed_.erase(h.tag.ID);
    }
    d["result"] = detail::jsonText("OK");
    audit(base, detail::Of(action).name, detail::Of(action).entity, entityID, h.user, std::move(d));
    return state(h.id, "released");
  }

  auto [code, message] = detail::codeMessage(last);
  d["result"] = detail::jsonText(code);
  audit(base, detail::Of(action).name, detail::Of(action).entity, entityID, h.user, std::move(d));
  log_.Error("release failed after retries; the machine may still be running",
             {{"tag", h.tag.Path}, {"code", code}});
  ReleaseFailure f;
  f.TagID = h.tag.ID;
  f.Tag = h.tag.Path;
  f.Text = "Release of " + h.tag.Path + " failed (" + message + "). Check the machine now.";
  f.Since = clock_.Now();
  // The release value and the tag's spec stay with the failure, as the hold itself may be gone by
  // then.
  f.release = h.release;
  f.spec = h.tag.Spec;
  {
    std::lock_guard lk(mu_);
    failed_[h.tag.ID] = f;
  }
  if (d_.Notifier) d_.Notifier->Banner("error", f.Text, {h.tag.ID});
  return state(h.id, "release_failed", code, message);
}

}  // namespace kel::writesvc
