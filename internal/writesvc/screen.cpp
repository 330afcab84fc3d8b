// Screen writes: the confirmation offer with its token, the once-per-request-id
// execution, the write with its audit entry, and the watch for a PLC that puts the old
// value straight back.
#include <algorithm>
#include <cctype>

#include "internal/model/model.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace {

using namespace std::chrono_literals;
using detail::Action;
using detail::Msg;

// Returns a view into s, so s must outlive it. The cast matters because isspace is undefined for a
// negative char, as a byte of UTF-8 text can be.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The press value of a momentary control under the tag's own limits.
kel::Result<Any> pressValue(const detail::authorisation& a) {
  // The value comes from the control's stored constraints and not from the request, so a client
  // cannot choose it. No write step is applied.
  return detail::checkValue(*a.tag, detail::normalise(a.allowed->Constraints.Press, *a.tag),
                            std::nullopt, {});
}

}  // namespace

int64_t Service::msSince(core::SteadyTime start) const {
  // Measured on the steady clock, so a change of the wall time cannot distort it. Fractions are
  // cut off: 1.9 ms gives 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since(start)).count();
}

// The caller must hold mu_. Prepare and Execute call this on their way in, so expired entries go
// when the next request arrives.
void Service::gcLocked() {
  const core::WallTime now = clock_.Now();
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.expires < now; });
  std::erase_if(done_, [&](const auto& kv) {
    // An expiry of zero marks a write that is still running. Dropping it would let a repeat of the
    // same request id start a second write.
    return kv.second.expires != core::WallTime{} && kv.second.expires < now;
  });
}

// The counterpart of ++inflight_ in Execute, to be called exactly once for each. The write that
// brings the count to 0 takes the waiters and calls them after the lock is released, so they may
// use the service.
void Service::endInflight() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    if (--inflight_ == 0) wake.swap(drainWaiters_);
  }
  for (auto& fn : wake) fn();
}

// --- Prepare ------------------------------------------------------------------------

WritePreparation Service::Prepare(const core::Context& ctx, const User& u, const Request& req) {
  // Runs the same authorisation and value checks as the write, but sends nothing to the machine.
  // The offer shows the checked value, and the token is tied to that value.
  WritePreparation p;
  p.RID = req.RID;
  // Returns a copy of p that keeps the request id and leaves OK unset.
  auto fail = [&](const kel::Err& err) {
    auto [code, message] = detail::codeMessage(err);
    p.Code = code;
    p.Message = message;
    return p;
  };
  kel::Result<detail::authorisation> a = authorise(ctx, req.Op, u, req);
  if (!a) return fail(a.err());
  // A momentary control has a fixed press value; for the others the value is worked out from the
  // request.
  kel::Result<Any> value = req.Op == "momentary" ? pressValue(*a) : newValue(*a, req);
  if (!value) return fail(value.err());

  // If the present value cannot be read, the offer is still made, without a Current.
  if (kel::Result<Any> now = current(*a->tag)) p.Current = *now;
  p.ConfirmToken = detail::randomID();
  {
    std::lock_guard lk(mu_);
    gcLocked();
    // The token fits one user, page, component, action, tag and value, so a confirmation for 5
    // cannot be used to write 6. With the default of 30 s, one issued at 12:00:00 is still
    // accepted at 12:00:30 exactly.
    tokens_[p.ConfirmToken] = confirmToken{u.ID,
                                           req.PageID,
                                           req.ComponentID,
                                           req.ActionID,
                                           a->tag->ID,
                                           *value,
                                           clock_.Now() + cfg_.ConfirmTokenTTL};
  }
  p.OK = true;
  p.Confirm = a->confirm;
  p.New = *value;
  p.Unit = a->tag->Unit;
  p.Machine = a->tag->Machine;
  p.Tag = a->tag->Name;
  p.Description = a->tag->Description;
  p.Label = a->label;
  return p;
}

// --- Tokens -------------------------------------------------------------------------

kel::Err Service::checkToken(const core::Context& ctx, const Any& value, const User& u,
                             const detail::authorisation& a, const Request& req) {
  // spendToken makes the same test; the two must agree, or a write that needs no token would be
  // refused there.
  if (model::ConfirmRank(a.confirm) == 0) return {};
  if (req.ConfirmToken.empty()) return detail::Refuse(Msg::ConfirmFirst);
  const std::string_view reason = req.Reason, password = req.Password;
  {
    std::lock_guard lk(mu_);
    auto it = tokens_.find(req.ConfirmToken);
    // The token is only looked at here and not used up. A missing reason, a wrong password or a
    // full rate window therefore leaves it valid for another try until it expires.
    const bool match = it != tokens_.end() && it->second.userID == u.ID &&
                       it->second.page == req.PageID && it->second.component == req.ComponentID &&
                       it->second.action == req.ActionID && it->second.tagID == a.tag->ID &&
                       !(clock_.Now() > it->second.expires) &&
                       detail::equalValue(it->second.value, value, *a.tag);
    if (!match) {
      // A token shown with anything that does not match, or too late, is dropped, so the operator
      // has to confirm again.
      if (it != tokens_.end()) tokens_.erase(it);
      return detail::Refuse(Msg::ConfirmFirst);
    }
  }
  // The password level asks for a reason too, and one made of blanks counts as missing.
  if ((a.confirm == "confirm_with_reason" || a.confirm == "confirm_with_password") &&
      trimmed(reason).empty())
    return detail::RefuseField(Msg::EnterReason, "reason", detail::Text(Msg::EnterReason));
  if (a.confirm == "confirm_with_password") {
    // Called after mu_ is released, so a slow check does not hold up other writes. With no
    // verifier set, every password is refused.
    if (password.empty() || !d_.VerifyPassword || !d_.VerifyPassword(ctx, u.ID, password))
      return detail::RefuseField(Msg::WrongPassword, "password", detail::Text(Msg::WrongPassword));
  }
  return {};
}

kel::Err Service::spendToken(std::string_view token, const detail::authorisation& a) {
  if (model::ConfirmRank(a.confirm) == 0) return {};
  std::lock_guard lk(mu_);
  // The erase decides who may write: if two requests passed checkToken with the same token, one
  // removes it and the other finds nothing and is refused.
  if (tokens_.erase(std::string(token)) == 0) return detail::Refuse(Msg::ConfirmFirst);
  return {};
}

// --- Execute ------------------------------------------------------------------------

Result Service::Execute(const core::Context& ctx, const User& u, const Request& req) {
  // The request id is what keeps a repeated request from writing twice, so there is no write
  // without one.
  if (req.RID.empty()) {
    Result r;
    r.Code = detail::Of(Msg::RidRequired).code;
    r.Message = detail::Text(Msg::RidRequired);
    return r;
  }
  // Paired with the user, so equal ids from two users do not meet.
  const idemKey key{u.ID, req.RID};
  std::shared_ptr<detail::signal> sig;
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    gcLocked();
    auto it = done_.find(key);
    // A known request is looked up before closing_ is tested, so a repeat still gets its result
    // while the service shuts down; only new writes are turned away.
    if (it != done_.end()) {
      sig = it->second.done;
    } else if (closing_) {
      Result r;
      r.RID = req.RID;
      r.Code = detail::Of(Msg::ShuttingDown).code;
      r.Message = detail::Text(Msg::ShuttingDown);
      return r;
    } else {
      sig = std::make_shared<detail::signal>();
      // The empty expiry keeps gcLocked away while the write runs. Entry and count change under
      // one lock, so a shutdown cannot see the write in one and miss it in the other.
      done_[key] = idemEntry{sig, {}, {}, {}};
      ++inflight_;
      mine = true;
    }
  }
  if (!mine) {
    // Returns at once if the first write has already finished. If ctx ends first, only this caller
    // gives up; the write itself goes on under the request that started it.
    if (!sig->wait(ctx)) {
      Result r;
      r.RID = req.RID;
      r.Code = detail::Of(Msg::Cancelled).code;
      r.Message = detail::Text(Msg::Cancelled);
      return r;
    }
    std::lock_guard lk(mu_);
    auto it = done_.find(key);
    if (it != done_.end()) return it->second.result;
    // Pruned in between: only after the window, so the write counts as new.
    Result r;
    r.RID = req.RID;
    r.Code = detail::Of(Msg::Internal).code;
    r.Message = detail::Text(Msg::Internal);
    return r;
  }

  // A destructor does this work so that it also runs if execute throws. Otherwise repeats would
  // wait until their own contexts end, and inflight_ would not fall back to 0.
  struct Finish {
    Service* s;
    const idemKey& key;
    std::shared_ptr<detail::signal>& sig;
    Result* out = nullptr;
    ~Finish() {
      {
        std::lock_guard lk(s->mu_);
        auto it = s->done_.find(key);
        if (it != s->done_.end()) {
          if (out) it->second.result = *out;
          // The window starts when the write ends and not when it began: with the default of 60 s,
          // a write that took 5 s is remembered for 65 s from its start.
          it->second.expires = s->clock_.Now() + s->cfg_.IdempotencyWindow;
        }
      }
      // Raised after the result is stored, because a woken repeat reads it straight away, and
      // after mu_ is released, because that repeat needs the lock.
      sig->raise();
      s->endInflight();
    }
  };
  Result r;
  {
    // The inner scope runs Finish before r is returned. fin.out points at r, so r has to be
    // declared outside it.
    Finish fin{this, key, sig};
    r = execute(ctx, u, req);
    fin.out = &r;
  }
  return r;
}

// Runs once per request key. Each return passes through finish or fail, so each write leaves an
// audit entry, apart from rate refusals that shouldAuditRate mutes.
Result Service::execute(const core::Context& ctx, const User& u, const Request& req) {
  const core::SteadyTime start = clock_.Steady();
  const std::string entityID = std::to_string(req.TagID);
  Result r;
  r.RID = req.RID;

  Details d;
  d["rid"] = detail::jsonText(req.RID);
  d["page"] = detail::jsonText(req.PageID);
  d["component"] = detail::jsonText(req.ComponentID);
  d["action"] = detail::jsonText(req.ActionID);
  d["tagId"] = entityID;
  d["op"] = detail::jsonText(req.Op);
  d["preview"] = req.Preview && u.Admin ? "true" : "false";
  if (u.Remote) d["remote"] = "true";
  if (!trimmed(req.Reason).empty()) d["reason"] = detail::jsonText(req.Reason);
  // Until the value has passed its checks, finish records the raw input as "requested"; afterwards
  // the entry has "value" instead.
  bool valueKnown = false;

  // Moves d into the audit entry, so it can run once and must be the last step of each path.
  auto finish = [&](std::string_view action) {
    d["result"] = detail::jsonText(detail::orOK(r.Code));
    if (!valueKnown && !req.Value.IsNone()) d["requested"] = detail::jsonOf(req.Value);
    audit(ctx, action, detail::Of(Action::Write).entity, entityID, u, std::move(d));
    return r;
  };
  auto fail = [&](const kel::Err& err) {
    auto [code, message] = detail::codeMessage(err);
    r.OK = false;
    r.Code = code;
    r.Message = message;
    r.LatencyMs = msSince(start);
    if (r.Code == detail::Of(Msg::RateLimited).code && !shouldAuditRate(u.ID)) return r;
    return finish(detail::failedAction(r.Code));
  };

  kel::Result<detail::authorisation> ar = authorise(ctx, req.Op, u, req);
  if (!ar) return fail(ar.err());
  const detail::authorisation& a = *ar;
  const catalog::Tag& t = *a.tag;
  // Replaces the operation that the request claimed with the one that the authorisation found.
  d["op"] = detail::jsonText(a.allowed->Op);
  d["tag"] = detail::jsonText(t.Path);
  if (!a.label.empty()) d["label"] = detail::jsonText(a.label);
  if (a.allowed->Op == "momentary") return fail(detail::Refuse(Msg::UseMomentary));

  kel::Result<Any> value = newValue(a, req);
  if (!value) return fail(value.err());
  valueKnown = true;
  d["value"] = detail::jsonOf(*value);

  // The order matters: the token is checked, then the rate, and only then is the token spent. A
  // write refused for its rate can be tried again with the same confirmation.
  if (kel::Err err = checkToken(ctx, *value, u, a, req)) return fail(err);
  if (kel::Err err = rate(u.ID, t.ID, detail::isStop(a.allowed->Op, *value))) return fail(err);
  if (kel::Err err = spendToken(req.ConfirmToken, a)) return fail(err);

  Any old;
  // Read before the write, since afterwards the live value may already be the new one. A failed
  // reading leaves "old" out of the entry.
  if (kel::Result<Any> now = current(t)) {
    old = *now;
    d["old"] = detail::jsonOf(old);
  }
  const bool signedWrite = a.confirm == "confirm_with_password";
  // The signature is stored before anything is sent; if that fails, the write does not happen.
  if (signedWrite) {
    Details sd;
    sd["rid"] = detail::jsonText(req.RID);
    sd["page"] = detail::jsonText(req.PageID);
    sd["component"] = detail::jsonText(req.ComponentID);
    sd["tag"] = detail::jsonText(t.Path);
    sd["value"] = detail::jsonOf(*value);
    sd["old"] = detail::jsonOf(old);
    sd["reason"] = detail::jsonText(req.Reason);
    if (kel::Err err =
            recordSignature(ctx, detail::Of(Action::Signature).entity, entityID, std::move(sd), u))
      return fail(err);
  }

  // From here on the machine may have changed, so a failure goes through failedAction, which keeps
  // an unknown outcome apart from a rejection.
  kel::Result<Any> back = write(ctx, t, *a.machine, *value);
  r.LatencyMs = msSince(start);
  if (!back) return fail(back.err());
  r.OK = true;
  r.ReadBack = *back;
  if (!back->IsNone()) d["readBack"] = detail::jsonOf(*back);
  if (signedWrite) d["signedBy"] = detail::jsonText(u.Username);

  // The write went through, but the read-back is missing or differs. OK stays true and the code
  // Unverified tells the operator; the overwrite watch is skipped, as there is no confirmed value
  // to compare with.
  if (back->IsNone() || !detail::equalValue(*value, *back, t)) {
    r.Code = detail::Of(Msg::Unverified).code;
    r.Message = detail::Text(Msg::Unverified);
    return finish(detail::Of(Action::Write).name);
  }
  if (std::optional<Any> seen = overwritten(ctx, *value, a)) {
    // This entry reports a value that did not stay, so it carries no signer; the signature entry
    // stored before the write remains.
    d.erase("signedBy");
    r.OK = false;
    r.ReadBack = *seen;
    d["readBack"] = detail::jsonOf(*seen);
    r.Code = detail::Of(Msg::Overwritten).code;
    r.Message = detail::Text(Msg::Overwritten, t.Path, detail::fmtValue(*seen));
    r.LatencyMs = msSince(start);
    return finish(detail::Of(Action::WriteOverwritten).name);
  }
  return finish(detail::Of(Action::Write).name);
}

// --- The overwrite watch ------------------------------------------------------------

std::optional<Any> Service::overwritten(const core::Context& ctx, const Any& written,
                                        const detail::authorisation& a) const {
  if (cfg_.OverwriteCheck <= core::Duration::zero() || !a.machine || a.machine->Internal ||
      !d_.Live)
    return std::nullopt;
  // A push button that the PLC resets is normal.
  if (a.allowed->Op == "set" && !written.IsJSON() && written.v.IsBool()) return std::nullopt;
  core::Duration watch = cfg_.OverwriteCheck;
  // A slow watch is cut to one scan plus 500 ms: with a scan of 1000 ms and a check of 2 s it
  // lasts 1.5 s. A scan of 5000 ms would need 5.5 s, so the 2 s stay.
  if (a.machine->ScanMs > 0) {
    const core::Duration scan = std::chrono::milliseconds(a.machine->ScanMs) + 500ms;
    if (scan < watch) watch = scan;
  }
  const core::WallTime begin = clock_.Now();
  // Readings stamped up to 100 ms after the start are skipped, as they may still show the value
  // from before the write. The end moves by the same 100 ms, so the watch keeps its full length.
  const core::WallTime after = begin + 100ms;
  const core::WallTime end = begin + watch + 100ms;
  const catalog::Tag& t = *a.tag;
  while (clock_.Now() < end) {
    // A caller who gives up ends the watch without a finding, and the write counts as successful.
    if (!clock_.Sleep(ctx, 25ms)) return std::nullopt;
    std::optional<live::Value> v = d_.Live->Latest(t.ID);
    if (!v) continue;
    const core::WallTime stamp{std::chrono::milliseconds(v->TS)};
    if (stamp <= after) continue;
    // The first fresh reading decides. Bad quality proves nothing, and a match ends the watch at
    // once; a value put back later than that is not looked for.
    if (v->Q != live::kGood) return std::nullopt;
    if (detail::equalValue(written, detail::normalise(Any(v->V), t), t)) return std::nullopt;
    return Any(v->V);
  }
  // No fresh reading arrived in time, so there is no evidence of an overwrite.
  return std::nullopt;
}

}  // namespace kel::writesvc
