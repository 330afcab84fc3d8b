// Recipe load checks: a plan checked as data, with every blocker, warning and item
// verdict, before anything is written; and the two machine tests a load repeats before
// each write.
#include "internal/core/json.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/model.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace {

using detail::Msg;

LoadProblem problem(std::string_view code, std::string message) {
  return LoadProblem{std::string(code), std::move(message)};
}
// Goes through codeMessage, so a blocker carries the same code and sentence that a single write
// refused for that reason would show.
LoadProblem problemOf(const kel::Err& err) {
  auto [code, message] = detail::codeMessage(err);
  return LoadProblem{std::move(code), std::move(message)};
}

}  // namespace

// --- JSON ---------------------------------------------------------------------------

void WriteJSON(core::JsonWriter& j, const LoadProblem& p) {
  j.BeginObject().Field("code", p.Code).Field("message", p.Message).EndObject();
}

void WriteJSON(core::JsonWriter& j, const LoadItemCheck& c) {
  j.BeginObject().Field("key", c.Key).Field("tagId", c.TagID).Field("tag", c.Tag);
  // current and new are written even when there is no value, then as null; code and message are
  // left out when empty.
  j.Key("current");
  WriteJSON(j, c.Current);
  j.Key("new");
  WriteJSON(j, c.New);
  j.Field("changed", c.Changed);
  if (!c.Code.empty()) j.Field("code", c.Code);
  if (!c.Message.empty()) j.Field("message", c.Message);
  j.EndObject();
}

void WriteJSON(core::JsonWriter& j, const LoadCheck& c) {
  j.BeginObject().Field("machine", c.Machine).Field("confirm", c.Confirm);
  // Worked out from the lists at this moment, so it cannot disagree with the blockers and items
  // written next to it.
  j.Field("ready", c.Ready());
  j.Key("blockers").BeginArray();
  for (const LoadProblem& p : c.Blockers) WriteJSON(j, p);
  j.EndArray().Key("warnings").BeginArray();
  for (const LoadProblem& p : c.Warnings) WriteJSON(j, p);
  j.EndArray().Key("items").BeginArray();
  for (const LoadItemCheck& i : c.Items) WriteJSON(j, i);
  j.EndArray().EndObject();
}

// Warnings do not count. An empty check would be ready, which is why checkPlan adds a blocker for
// a plan without items.
bool LoadCheck::Ready() const {
  if (!Blockers.empty()) return false;
  for (const LoadItemCheck& i : Items)
    if (!i.Code.empty()) return false;
  return true;
}

// Blockers come before items. An item's sentence gets its tag path in front; for a tag that was
// not found the path is empty, so the text starts with ": ". A ready check gives an empty problem.
LoadProblem LoadCheck::firstProblem() const {
  if (!Blockers.empty()) return Blockers.front();
  for (const LoadItemCheck& i : Items)
    if (!i.Code.empty()) return LoadProblem{i.Code, i.Tag + ": " + i.Message};
  return {};
}

// --- The check ----------------------------------------------------------------------

LoadCheck Service::CheckValues(const User& u, const LoadPlan& plan) {
  // Hands out only the findings; the accepted writes that checkPlan collects are dropped here.
  return checkPlan(core::Context::Background(), u, plan).check;
}

// Collects findings instead of stopping at the first, and writes nothing. out.writes holds just
// the items that passed, so it is a complete load only when check.Ready() is true.
Service::planChecked Service::checkPlan(const core::Context& ctx, const User& u,
                                        const LoadPlan& plan) {
  planChecked out;
  LoadCheck& c = out.check;
  // The plan's own blockers go in first, so firstProblem reports them ahead of anything found
  // here.
  c.Blockers = plan.Blockers;
  c.Warnings = plan.Warnings;

  // An administrator gets grade 3 whatever the role says. A user with ID 0 passes the next test
  // only as System, the way a rule loads.
  const int grade = u.Admin ? 3 : detail::roleRank(u.Role);
  if ((u.ID == 0 && !u.System) || grade == 0)
    c.Blockers.push_back(problem("FORBIDDEN", "Your account cannot load recipes."));
  if (!Enabled()) c.Blockers.push_back(problemOf(detail::Refuse(Msg::WritesOff)));
  if (kel::Err err = standby()) c.Blockers.push_back(problemOf(err));
  if (kel::Err err = remote(ctx, u)) c.Blockers.push_back(problemOf(err));

  // One snapshot serves the whole check, so the machine and its tags come from the same catalog
  // state, and holding it keeps the pointers m and t valid.
  std::shared_ptr<const catalog::Snapshot> snap = d_.Catalog ? d_.Catalog->Snapshot() : nullptr;
  const catalog::Machine* m = snap ? snap->Machine(plan.MachineID) : nullptr;
  if (!m) {
    c.Blockers.push_back(problem("NOT_FOUND", "The machine of this recipe no longer exists."));
  } else {
    // Copied, because the result outlives the snapshot.
    out.machine = *m;
    c.Machine = m->Name;
    if (!m->Enabled || !d_.Live || !d_.Live->Online(m->ID))
      c.Blockers.push_back(problemOf(detail::Refuse(Msg::MachineOffline, m->Name)));
    else if (std::optional<LoadProblem> held = machineHeld(m->ID))
      c.Blockers.push_back(std::move(*held));
  }

  if (plan.RunningTagID) {
    // Asked even when the machine was not found or is offline, so such a plan can get both
    // blockers.
    if (std::optional<LoadProblem> running = machineRunning(*plan.RunningTagID))
      c.Blockers.push_back(std::move(*running));
  } else if (u.System) {
    c.Blockers.push_back(problem("MACHINE_RUNNING",
                                 "This template has no running check, so a rule cannot load it."));
  } else {
    c.Warnings.push_back(problem(
        "NO_RUNNING_CHECK",
        "This template has no running check, so Kelvanor cannot tell whether the machine is "
        "running. Make sure it has stopped."));
  }

  // A plan that brings its own blockers already says why it cannot load, so an empty one gets no
  // second reason.
  if (plan.Items.empty() && plan.Blockers.empty())
    c.Blockers.push_back(
        problem("VALIDATION_FAILED",
                "This template has no field with a tag, so there is nothing to write."));

  for (const LoadItem& item : plan.Items) {
    // Added before any test, so c.Items has one entry per plan item in the same order, whatever
    // the verdict.
    LoadItemCheck& ic = c.Items.emplace_back();
    ic.Key = item.Key;
    ic.TagID = item.TagID;
    const catalog::Tag* t = snap ? snap->Tag(item.TagID) : nullptr;
    if (!t || t->System) {
      ic.Code = "NOT_FOUND";
      ic.Message = "This tag no longer exists.";
      continue;
    }
    ic.Tag = t->Path;
    // Confirm ends as the strictest level among the tags found. It is raised ahead of the refusals
    // below, so a tag refused for its role still counts.
    if (model::ConfirmRank(c.Confirm) < model::ConfirmRank(t->ConfirmRequired))
      c.Confirm = t->ConfirmRequired;
    // A failed reading is no refusal: Current stays empty, and the item later counts as changed.
    if (kel::Result<Any> now = current(*t)) ic.Current = *now;

    if (t->MachineID != plan.MachineID) {
      ic.Code = "WRITE_NOT_ALLOWED";
      ic.Message = "This tag belongs to another machine.";
      continue;
    }
    if (!t->Writable) {
      ic.Code = "TAG_NOT_WRITABLE";
      ic.Message = "This tag is not writable.";
      continue;
    }
    if (grade < detail::writeRoleRank(t->WriteRole)) {
      ic.Code = "FORBIDDEN";
      ic.Message = "Only a " + t->WriteRole + " may change this tag.";
      continue;
    }
    // The raw value goes in first, so a refused item shows what was asked: 500 on a tag that does
    // not allow it stays 500. Once the check passes, the checked form replaces it.
    ic.New = item.Value;
    kel::Result<Any> checked =
        detail::checkValue(*t, detail::normalise(item.Value, *t), t->WriteStep, {});
    if (!checked) {
      auto [code, message] = detail::codeMessage(checked.err());
      ic.Code = std::move(code);
      ic.Message = std::move(message);
      continue;
    }
    ic.New = *checked;
    ic.Changed = ic.Current.IsNone() || !detail::equalValue(*checked, ic.Current, *t);
    // Items whose value already matches are planned too; Changed only informs. Item, tag and value
    // are copied, so the plan needs no snapshot later.
    out.writes.push_back(plannedWrite{item, *t, *checked});
  }
  return out;
}

// No problem means that the machine is known to stand still. Doubt blocks: a missing reading or a
// stale false is refused like a running machine, though with its own sentence.
std::optional<LoadProblem> Service::machineRunning(int64_t runningTagID) const {
  std::optional<live::Value> v = d_.Live ? d_.Live->Latest(runningTagID) : std::nullopt;
  if (!v || v->Q != live::kGood)
    return problem("MACHINE_RUNNING",
                   "The running check has no good reading, so nobody can tell whether the "
                   "machine is running.");
  // Only a plain false or zero says the machine stands still.
  const decode::Value& x = v->V;
  // NaN does not equal 0.0, so it counts as running, and so do an unsigned 0, the text "0" and a
  // good reading without a value.
  if ((x.IsBool() && !x.Bool()) || (x.IsInt() && x.Int() == 0) || (x.IsFloat() && x.Float() == 0.0))
    return std::nullopt;
  return problem("MACHINE_RUNNING", "The machine is running. Load the recipe when it has stopped.");
}

// Takes mu_, so the caller must not hold it. The first hold found on the machine is reported, and
// the answer is true just for this moment, because a hold can begin once the lock is released.
std::optional<LoadProblem> Service::machineHeld(int64_t machineID) const {
  std::lock_guard lk(mu_);
  for (const holdSlot& slot : holds_) {
    if (slot.h->machine.ID != machineID) continue;
    return problem("HOLD_ACTIVE", slot.h->user.Username + " is holding " + slot.h->tag.Path +
                                      ". Load the recipe when it is released.");
  }
  return std::nullopt;
}

}  // namespace kel::writesvc
