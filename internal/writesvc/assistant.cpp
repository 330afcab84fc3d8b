// The assistant's writes: a tag written for the person in the conversation, once that
// person approved it there, with the person's own rights. A screen control that writes
// the tag is the permission and its limits; the approval counts as a plain "confirm".
#include "internal/model/model.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace {

using detail::Action;
using detail::Msg;

// Stands in every Result of AssistantWrite, accepted or refused, where no single screen control is
// being used.
constexpr std::string_view kAssistantRID = "ai-write";

// The tag of a template control on the machine m, if it resolves.
const catalog::Tag* templateTag(const catalog::Snapshot& snap, const AllowedWrite& aw,
                                const catalog::Machine& m) {
  // The template must look like "$name.rest". For "$press.jog" the dot is at 6, so substr(1, 5)
  // gives "press", which is then bound to this machine's name. The empty check comes before
  // front(), which needs at least one character.
  const std::string_view tpl = aw.TagTemplate;
  const size_t dot = tpl.find('.');
  if (tpl.empty() || tpl.front() != '$' || dot == std::string_view::npos) return nullptr;
  if (!detail::machineAllowed(aw.Constraints.AllowedMachines, m)) return nullptr;
  kel::Result<const catalog::Tag*> t =
      detail::resolveTemplate(snap, {{std::string(tpl.substr(1, dot - 1)), m.Name}}, aw);
  return t ? *t : nullptr;
}

// v must already be normalised to the tag's type; only the listed values are converted here. An
// empty list matches nothing, so callers test for emptiness first where it means "no list".
bool listed(const std::vector<Any>& values, const Any& v, const catalog::Tag& t) {
  for (const Any& c : values)
    if (detail::equalValue(detail::normalise(c, t), v, t)) return true;
  return false;
}

kel::Err notThatValue() {
  return detail::RefuseField(Msg::ValueNotAllowed, "value", detail::Text(Msg::ValueNotAllowed));
}

}  // namespace

// True when a momentary control writes this tag, either by its id or through a template that
// resolves to it on the tag's own machine. A TagID of 0 marks a template control.
bool Service::holdToRun(const core::Context& ctx, const catalog::Snapshot& snap,
                        const catalog::Tag& t) const {
  if (!d_.Access) return false;
  kel::Result<std::vector<AllowedWrite>> actions = d_.Access->MomentaryActions(ctx);
  if (!actions) return false;
  const catalog::Machine* m = snap.Machine(t.MachineID);
  for (const AllowedWrite& aw : *actions) {
    if (aw.TagID == t.ID) return true;
    if (aw.TagID == 0 && m) {
      const catalog::Tag* resolved = templateTag(snap, aw, *m);
      if (resolved && resolved->ID == t.ID) return true;
    }
  }
  return false;
}

// Returns the controls that could write this tag for this user: bound to it by a fixed id, not
// momentary, on a page the user may operate. If the controls cannot be read the list is empty, and
// AssistantWrite then refuses anyone but an administrator.
std::vector<AllowedWrite> Service::operableControls(const core::Context& ctx, int64_t tagID,
                                                    const User& u) const {
  std::vector<AllowedWrite> out;
  if (!d_.Access) return out;
  kel::Result<std::vector<AllowedWrite>> actions = d_.Access->WriteActions(ctx);
  if (!actions) return out;
  for (AllowedWrite& aw : *actions) {
    // The test for 0 keeps template controls out even if tagID itself is 0.
    if (aw.TagID == 0 || aw.TagID != tagID || aw.Op == "momentary") continue;
    // Rights are looked up per page, so a failed lookup drops that control and leaves the others.
    kel::Result<Level> level = d_.Access->Level(ctx, u, aw.PageID);
    if (level && *level >= kLevelOperate) out.push_back(std::move(aw));
  }
  return out;
}

// Every refusal leaves through fail and happens before the write, apart from an error of the write
// itself. Both ways out make one audit call, under AIWriteRejected or AIWrite.
Result Service::AssistantWrite(const core::Context& ctx, int64_t tagID, const Any& value,
                               const User& u) {
  const core::SteadyTime start = clock_.Steady();
  const std::string entityID = std::to_string(tagID);
  // Set only once a visible tag is known, so earlier refusals are audited with an empty tag. A
  // system tag is reported as not found and its path is not recorded.
  const catalog::Tag* found = nullptr;

  auto fail = [&](const kel::Err& err) {
    auto [code, message] = detail::codeMessage(err);
    Result r{std::string(kAssistantRID), false, code, message, {}, msSince(start)};
    Details d;
    d["tag"] = detail::jsonText(found ? found->Path : std::string());
    d["requested"] = detail::jsonOf(value);
    d["result"] = detail::jsonText(code);
    audit(ctx, detail::Of(Action::AIWriteRejected).name, detail::Of(Action::AIWriteRejected).entity,
          entityID, u, std::move(d));
    return r;
  };

  // A user without a writing role is refused before the lookup, so the answer is the same whether
  // or not the tag exists.
  const int grade = u.Admin ? 3 : detail::roleRank(u.Role);
  if (grade == 0) return fail(detail::Refuse(Msg::ViewersCannot));
  if (!Enabled()) return fail(detail::Refuse(Msg::WritesOff));
  if (kel::Err err = standby()) return fail(err);
  if (kel::Err err = remote(ctx, u)) return fail(err);

  // Held until the end of the call because t and m point into this snapshot.
  std::shared_ptr<const catalog::Snapshot> snap = d_.Catalog ? d_.Catalog->Snapshot() : nullptr;
  const catalog::Tag* t = snap ? snap->Tag(tagID) : nullptr;
  if (!t || t->System) return fail(detail::Refuse(Msg::TagNotFound));
  found = t;
  if (!t->Writable) return fail(detail::Refuse(Msg::NotReleased, t->Path));
  const std::string& rt = t->RegisterType.Name();
  if (rt != "coil" && rt != "holding_register" && rt != "items")
    return fail(detail::Refuse(Msg::OnlyCoils));
  if (grade < detail::writeRoleRank(t->WriteRole))
    return fail(detail::Refuse(Msg::RoleNeeded, t->WriteRole, t->Path));
  // A hold-to-run control must be held: a single write could leave it pressed.
  if (holdToRun(ctx, *snap, *t)) return fail(detail::Refuse(Msg::HoldToRun, t->Path));

  // The controls whose limits apply; an administrator's write has the tag's only.
  std::vector<Constraints> controls;
  // Runs parallel to controls: ops[i] is the operation of controls[i], so both must be filled and
  // filtered together.
  std::vector<std::string> ops;
  if (!u.Admin) {
    for (AllowedWrite& aw : operableControls(ctx, tagID, u)) {
      controls.push_back(std::move(aw.Constraints));
      ops.push_back(std::move(aw.Op));
    }
    if (controls.empty()) return fail(detail::Refuse(Msg::OnlyFromScreen, t->Path));
  } else {
    // One empty entry lets the steps below run once for an administrator, with no control limits
    // added.
    controls.emplace_back();
    ops.emplace_back();
  }
  // The approval in the conversation is a plain confirmation, nothing more.
  auto asksMore = [&](const Constraints& c) {
    // The stricter of the control's and the tag's demand counts; for an administrator only the
    // tag's does.
    const std::string eff =
        u.Admin ? std::string(t->ConfirmRequired) : detail::stricter(c.Confirm, t->ConfirmRequired);
    return eff == "confirm_with_reason" || eff == "confirm_with_password";
  };
  {
    // Drops only the controls that ask for more than a plain confirmation; one that does not is
    // enough to go on. Past the empty check at least one entry is left, which controls.front()
    // below relies on.
    std::vector<Constraints> keep;
    std::vector<std::string> keepOps;
    for (size_t i = 0; i < controls.size(); ++i) {
      if (asksMore(controls[i])) continue;
      keep.push_back(std::move(controls[i]));
      keepOps.push_back(std::move(ops[i]));
    }
    if (keep.empty()) return fail(detail::Refuse(Msg::ScreenOnlyConfirm, t->Path));
    controls = std::move(keep);
    ops = std::move(keepOps);
  }

  const catalog::Machine* m = snap->Machine(t->MachineID);
  if (!m || !m->Enabled || !d_.Live || !d_.Live->Online(m->ID))
    return fail(detail::Refuse(Msg::MachineOffline, t->Machine));

  // Brought to the tag's type first, so that it can be compared with the controls' values.
  const Any wanted = detail::normalise(value, *t);
  // What one control could send, within its limits.
  auto through = [&](const Constraints& c, std::string_view op) -> kel::Result<Any> {
    // Each operation narrows the value in its own way: set allows its one value, value its list if
    // it has one. Free entry and increment need both write limits on the tag, except for BOOL or
    // text types and internal machines. A toggle without a list is refused on a numeric tag.
    if (!u.Admin) {
      const bool numeric = t->DataType.Id() != decode::Type::BOOL && !t->DataType.IsText();
      if (op == "set") {
        if (!detail::equalValue(detail::normalise(c.Value, *t), wanted, *t)) return notThatValue();
      } else if (op == "value" && !c.Values.empty()) {
        if (!listed(c.Values, wanted, *t)) return notThatValue();
      } else if (op == "value" || op == "increment") {
        const std::string& type = t->DataType.Name();
        if (type != "BOOL" && type != "STRING" && type != "WSTRING" && !m->Internal &&
            (!t->WriteMin || !t->WriteMax))
          return detail::Refuse(Msg::NeedLimits, t->Path);
      } else if (op == "toggle") {
        if (!c.Values.empty()) {
          if (!listed(c.Values, wanted, *t)) return notThatValue();
        } else if (numeric) {
          return detail::Refuse(Msg::ToggleNeedsValues);
        }
      } else {
        return detail::Refuse(Msg::UnknownOp);
      }
    }
    return detail::checkValue(*t, wanted, t->WriteStep, c);
  };
  // The first control that accepts the value decides. If all refuse, the first one's reason is
  // reported, as the errors of later ones are discarded.
  kel::Result<Any> checked = through(controls.front(), ops.front());
  for (size_t i = 1; !checked && i < controls.size(); ++i) {
    kel::Result<Any> other = through(controls[i], ops[i]);
    if (other) checked = std::move(other);
  }
  if (!checked) return fail(checked.err());
  // Comes after all other checks, so a value refused above never reaches the rate check.
  if (kel::Err err = rate(u.ID, t->ID, false)) return fail(err);

  kel::Result<Any> back = write(ctx, *t, *m, *checked);
  if (!back) return fail(back.err());
  Result r{std::string(kAssistantRID), true, {}, {}, *back, msSince(start)};
  // The device took the write, so OK stays true; a missing or different read-back only sets the
  // Unverified code.
  if (back->IsNone() || !detail::equalValue(*checked, *back, *t)) {
    r.Code = detail::Of(Msg::Unverified).code;
    r.Message = detail::Text(Msg::Unverified);
  }
  Details d;
  d["tag"] = detail::jsonText(t->Path);
  d["value"] = detail::jsonOf(*checked);
  d["readBack"] = detail::jsonOf(*back);
  d["result"] = detail::jsonText(detail::orOK(r.Code));
  audit(ctx, detail::Of(Action::AIWrite).name, detail::Of(Action::AIWrite).entity, entityID, u,
        std::move(d));
  return r;
}

}  // namespace kel::writesvc
