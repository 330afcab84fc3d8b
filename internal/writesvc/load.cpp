// Recipe loads: a checked plan written value by value with read-back, under one lock
// per machine, the confirmation its tags ask for and the tag rates; the machine checked
// again before each write. The first value that fails stops the load; nothing written
// is undone and nothing is retried.
#include <cctype>

#include "internal/core/json.hpp"
#include "internal/model/model.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/journal.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace {

using namespace std::chrono_literals;
using detail::Action;
using detail::Msg;

// Carries out a recipe load from claim to final audit row. LoadValues claims the machine through
// beginLoad, checks the plan, the confirmation and the tag rates, and records a signature where
// one is asked for; a refusal up to there is audited as rejected and sends nothing. Then each
// value passes gate, is journalled, submitted, compared with its read-back and audited. The first
// value that is not confirmed ends the loop. Guards release the claim, the timeout and the journal
// on each way out.
constexpr core::Duration kLoadDeadline = 60s;

// Empty text counts as blank too. The cast is needed because isspace is undefined for negative
// char values.
bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

void writeAnyField(core::JsonWriter& j, std::string_view key, const Any& a) {
  j.Key(key);
  WriteJSON(j, a);
}

}  // namespace

// Status and the three values are always present, so a reader can rely on them; code and message
// appear only when set.
void WriteJSON(core::JsonWriter& j, const LoadItemResult& r) {
  j.BeginObject().Field("key", r.Key).Field("tagId", r.TagID).Field("tag", r.Tag);
  j.Field("status", r.Status);
  writeAnyField(j, "old", r.Old);
  writeAnyField(j, "new", r.New);
  writeAnyField(j, "readBack", r.ReadBack);
  if (!r.Code.empty()) j.Field("code", r.Code);
  if (!r.Message.empty()) j.Field("message", r.Message);
  j.EndObject();
}

// The items array is written even when empty, as after a refusal before the plan was checked.
void WriteJSON(core::JsonWriter& j, const LoadResult& r) {
  j.BeginObject().Field("ok", r.OK);
  if (!r.Code.empty()) j.Field("code", r.Code);
  if (!r.Message.empty()) j.Field("message", r.Message);
  if (!r.Field.empty()) j.Field("field", r.Field);
  j.Key("items").BeginArray();
  for (const LoadItemResult& i : r.Items) WriteJSON(j, i);
  j.EndArray().Field("latencyMs", r.LatencyMs);
  if (r.BatchRecord != 0) j.Field("batchRecord", r.BatchRecord);
  if (!r.Notice.empty()) j.Field("notice", r.Notice);
  j.EndObject();
}

// Tests and marks under one lock, so two loads cannot both claim a machine and none slips in once
// closing_ is set. Each success needs exactly one endLoad; a refusal needs none.
kel::Err Service::beginLoad(int64_t machineID) {
  std::lock_guard lk(mu_);
  if (closing_) return detail::Refuse(Msg::ShuttingDown);
  if (loading_.contains(machineID))
    return kel::Err::Of(core::Error(
        "SERVICE_BUSY",
        "Another recipe is being loaded on this machine. Try again when it has finished."));
  loading_[machineID] = true;
  ++inflight_;
  return {};
}

// The inner block lets go of mu_ before endInflight is called.
void Service::endLoad(int64_t machineID) {
  {
    std::lock_guard lk(mu_);
    loading_.erase(machineID);
  }
  endInflight();
}

// Charges all writes of the plan or none of them.
kel::Err Service::rateTags(const std::vector<plannedWrite>& writes) {
  std::lock_guard lk(mu_);
  const core::WallTime now = clock_.Now();
  // Tried in plan order on copies, so a plan that writes one tag too often, or a tag
  // whose window is nearly full, is refused before anything counts.
  std::unordered_map<int64_t, window> trial;
  for (const plannedWrite& w : writes) {
    auto it = trial.find(w.tag.ID);
    if (it == trial.end()) {
      auto real = tagRate_.find(w.tag.ID);
      // The trial starts from a copy of the tag's real window, or from an empty one for a tag not
      // yet counted. Repeats of a tag in the plan share that copy and so add up.
      it = trial.emplace(w.tag.ID, real == tagRate_.end() ? window{} : real->second).first;
    }
    if (!it->second.allow(now, cfg_.MaxPerTagPerSec)) return detail::Refuse(Msg::RateLimited);
  }
  // Same lock, same time and same order as in the trial, so the real windows give the answers
  // already seen and the results need no check.
  for (const plannedWrite& w : writes) tagRate_[w.tag.ID].allow(now, cfg_.MaxPerTagPerSec);
  return {};
}

// Asks again, before each value, what may have changed since the plan was checked. The first
// problem found is returned; nothing means the write may go out.
std::optional<LoadProblem> Service::gate(const catalog::Machine& m, const LoadPlan& plan) const {
  if (!Enabled())
    return LoadProblem{"WRITES_DISABLED", "Control was disabled by the administrator."};
  if (kel::Err err = standby()) {
    auto [code, message] = detail::codeMessage(err);
    return LoadProblem{code, message};
  }
  // Without a live view the machine counts as offline, so nothing is written blind.
  if (!d_.Live || !d_.Live->Online(m.ID))
    return LoadProblem{"MACHINE_OFFLINE", "Machine " + m.Name + " went offline."};
  // A plan without a running tag skips this check here.
  if (plan.RunningTagID) {
    if (std::optional<LoadProblem> p = machineRunning(*plan.RunningTagID)) return p;
  }
  return machineHeld(m.ID);
}

LoadResult Service::LoadValues(const core::Context& ctx, std::string_view reason,
                               std::string_view password, const User& u, const LoadPlan& plan) {
  const core::SteadyTime start = clock_.Steady();
  LoadResult res;
  const std::string entityID = std::to_string(plan.RecipeID);
  // A factor of 0 or 1 changes nothing worth recording, so the audit rows leave it out.
  const bool hasFactor = plan.Factor != 0 && plan.Factor != 1;
  int written = 0;

  // Reads res and written when it is called, so code, message and count have to be set before.
  auto loadDetails = [&] {
    Details d;
    d["recipe"] = detail::jsonText(plan.Recipe);
    d["result"] = detail::jsonText(detail::orOK(res.Code));
    d["written"] = std::to_string(written);
    d["of"] = std::to_string(plan.Items.size());
    if (plan.Version != 0) d["version"] = std::to_string(plan.Version);
    if (hasFactor) d["factor"] = detail::jsonOf(Any(plan.Factor));
    if (!res.Message.empty()) d["message"] = detail::jsonText(res.Message);
    if (!reason.empty()) d["reason"] = detail::jsonText(reason);
    return d;
  };
  // Returns a copy of res as filled so far: a refusal before checkPlan has no items, a later one
  // lists them all as not written.
  auto reject = [&](const kel::Err& err) {
    auto [code, message] = detail::codeMessage(err);
    res.OK = false;
    res.Code = code;
    res.Message = message;
    if (const core::Error* e = kel::As<core::Error>(err)) res.Field = e->Field;
    res.LatencyMs = msSince(start);
    written = 0;
    audit(ctx, detail::Of(Action::RecipeLoadRejected).name,
          detail::Of(Action::RecipeLoadRejected).entity, entityID, u, loadDetails());
    return res;
  };

  if (kel::Err err = beginLoad(plan.MachineID)) return reject(err);
  // Released on every way out, a fault included.
  struct End {
    Service* s;
    int64_t id;
    ~End() { s->endLoad(id); }
  } end{this, plan.MachineID};

  planChecked pc = checkPlan(ctx, u, plan);
  // Filled before the readiness check so that a refusal still shows the planned values. The order
  // is that of pc.writes, which lets the loop below pair the two by index.
  for (const plannedWrite& w : pc.writes) {
    LoadItemResult& r = res.Items.emplace_back();
    r.Key = w.item.Key;
    r.TagID = w.tag.ID;
    r.Tag = w.tag.Path;
    r.New = w.value;
  }
  if (!pc.check.Ready()) {
    LoadProblem p = pc.check.firstProblem();
    return reject(kel::Err::Of(core::Error(p.Code, p.Message)));
  }
  const std::string& confirm = pc.check.Confirm;
  const bool signedLoad = confirm == "confirm_with_password";
  // The reason is asked for before the password, so a blank reason never leads to a password
  // check.
  if (model::ConfirmRank(confirm) >= 2 && blank(reason))
    return reject(
        detail::RefuseField(Msg::EnterReason, "reason", "Enter a reason for loading this recipe."));
  // With no verifier set up, a load that needs a password is refused.
  if (signedLoad &&
      (password.empty() || !d_.VerifyPassword || !d_.VerifyPassword(ctx, u.ID, password)))
    return reject(detail::RefuseField(Msg::WrongPassword, "password",
                                      "The password is not correct; the recipe was not loaded."));
  // Comes after the confirmations, so a wrong password uses up no rate, and before the signature,
  // so a rate refusal leaves no signature behind.
  if (kel::Err err = rateTags(pc.writes)) return reject(err);
  if (signedLoad) {
    Details sd;
    sd["recipe"] = detail::jsonText(plan.Recipe);
    sd["version"] = std::to_string(plan.Version);
    sd["machine"] = detail::jsonText(pc.check.Machine);
    sd["of"] = std::to_string(pc.writes.size());
    sd["reason"] = detail::jsonText(reason);
    // The signature is stored before the first value goes out; if that fails, the load is refused.
    if (kel::Err err =
            recordSignature(ctx, detail::Of(Action::RecipeLoad).entity, entityID, std::move(sd), u))
      return reject(err);
  }

  // A closed browser does not cut a load short; the whole load is still bounded.
  auto [wctx, cancel] = core::WithTimeout(core::WithoutCancel(ctx), kLoadDeadline);
  // The timeout bounds all values together, 60 seconds in total and not per value; this guard
  // calls its cancel function on each way out.
  struct Cancel {
    core::CancelFunc& c;
    ~Cancel() { c(); }
  } cancelLater{cancel};
  const catalog::Machine& m = *pc.machine;
  // On disk before the first value goes out: a crash from here on leaves a trace.
  std::unique_ptr<detail::loadJournal> journal =
      detail::loadJournal::Start(d_.LoadJournalDir, plan, m.Name, u, clock_, log_);
  // Only a confirmed value continues the loop. Any other outcome falls through to the common
  // message and the break, and the items after it keep their not written status.
  for (size_t i = 0; i < pc.writes.size(); ++i) {
    const plannedWrite& w = pc.writes[i];
    LoadItemResult& item = res.Items[i];
    if (std::optional<LoadProblem> p = gate(m, plan)) {
      // Nothing was sent, so the status stays untouched and there is neither a journal line nor a
      // write audit row.
      item.Code = p->Code;
      item.Message = p->Message;
      res.Code = p->Code;
    } else {
      // Has to be read before the write replaces it. A failed read leaves it empty and does not
      // stop the load.
      if (kel::Result<Any> now = current(w.tag)) item.Old = *now;
      // Must come before submit: a crash in between then reports the value as perhaps written
      // instead of not at all.
      if (journal) journal->Sending(w.tag.Path, w.value);
      kel::Result<Any> back = submit(wctx, w.tag, m, w.value, false);
      Details d;
      d["recipe"] = detail::jsonText(plan.Recipe);
      d["recipeId"] = entityID;
      d["tag"] = detail::jsonText(w.tag.Path);
      d["tagId"] = std::to_string(w.tag.ID);
      d["value"] = detail::jsonOf(w.value);
      d["op"] = detail::jsonText("recipe");
      if (hasFactor) d["factor"] = detail::jsonOf(Any(plan.Factor));
      if (!item.Old.IsNone()) d["old"] = detail::jsonOf(item.Old);
      if (!reason.empty()) d["reason"] = detail::jsonText(reason);
      if (signedLoad) d["signedBy"] = detail::jsonText(u.Username);
      const std::string tagEntity = std::to_string(w.tag.ID);
      if (!back) {
        auto [code, message] = detail::codeMessage(back.err());
        item.Status = "failed";
        item.Code = code;
        item.Message = message;
        res.Code = code;
        d["result"] = detail::jsonText(code);
        // The code goes along because readJournal needs it to tell a refused write from one whose
        // outcome is unknown.
        if (journal) journal->Result(w.tag.Path, w.value, item.Status, code);
        audit(ctx, detail::failedAction(code), detail::Of(Action::Write).entity, tagEntity, u,
              std::move(d));
      } else {
        item.ReadBack = *back;
        d["readBack"] = detail::jsonOf(*back);
        // An empty read-back is never a confirmation.
        const bool confirmed = !back->IsNone() && detail::equalValue(w.value, *back, w.tag);
        item.Status = confirmed ? "ok" : "unverified";
        if (!confirmed) {
          item.Code = detail::Of(Msg::Unverified).code;
          item.Message = detail::Text(Msg::Unverified);
          res.Code = item.Code;
        }
        d["result"] = detail::jsonText(detail::orOK(item.Code));
        if (journal) journal->Result(w.tag.Path, w.value, item.Status, item.Code);
        audit(ctx, detail::Of(Action::Write).name, detail::Of(Action::Write).entity, tagEntity, u,
              std::move(d));
        if (confirmed) {
          ++written;
          continue;
        }
      }
    }
    // Counts confirmed values only. If the second of three comes back different, the text says 1
    // of 3 values were written, though the second was sent.
    res.Message = "Stopped at " + w.tag.Path + ": " + item.Message + " " + std::to_string(written) +
                  " of " + std::to_string(pc.writes.size()) +
                  " values were written. Nothing was undone.";
    break;
  }
  res.OK = res.Code.empty();
  res.LatencyMs = msSince(start);
  // The journal object lives until the return, so a crash before this row is stored still leaves
  // the load on disk.
  audit(ctx, detail::Of(Action::RecipeLoad).name, detail::Of(Action::RecipeLoad).entity, entityID,
        u, loadDetails());
  return res;
}

}  // namespace kel::writesvc
