// Whether a signed-in user may write a tag through one control of a page, which tag and
// machine that is, and which confirmation the write needs.
#include <algorithm>
#include <cctype>

#include "internal/model/model.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace detail {

namespace {

// Takes the characters as unsigned because std::tolower is undefined for negative values other
// than EOF. Strings of different length are never equal.
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// With "$m.speed" and m = "press1", the machine Press1 is found and the path "Press1.speed" is
// resolved. Each failure gives the same refusal, so the caller does not learn which part was
// wrong.
kel::Result<const catalog::Tag*> resolveTemplate(const catalog::Snapshot& snap,
                                                 const std::map<std::string, std::string>& params,
                                                 const AllowedWrite& aw) {
  const std::string_view tpl = aw.TagTemplate;
  if (tpl.empty() || tpl.front() != '$') return Refuse(Msg::NotAllowed);
  const std::string_view rest = tpl.substr(1);
  // The first dot splits the template, so the tag part may hold dots itself: "$m.a.b" is parameter
  // m and tag "a.b".
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot + 1 == rest.size()) return Refuse(Msg::NotAllowed);
  auto param = params.find(std::string(rest.substr(0, dot)));
  if (param == params.end() || param->second.empty()) return Refuse(Msg::NotAllowed);
  // The catalog's name and path lookups ignore case.
  const catalog::Machine* m = snap.MachineByName(param->second);
  // The parameter comes with the request, so the control's own machine list decides here how far
  // it may reach, before a tag is looked up.
  if (!m || !machineAllowed(aw.Constraints.AllowedMachines, *m)) return Refuse(Msg::NotAllowed);
  const catalog::Tag* t = snap.Resolve(m->Name + "." + std::string(rest.substr(dot + 1)));
  if (!t) return Refuse(Msg::NotAllowed);
  return t;
}

bool machineAllowed(const std::optional<AllowedMachines>& allowed, const catalog::Machine& m) {
  // A write never goes to "all machines".
  if (!allowed || allowed->All) return false;
  // Both sides must have a line: without the empty check, a control with no line could match a
  // machine whose slug is empty.
  if (!allowed->Line.empty() && m.LineID && equalFold(m.LineSlug, allowed->Line)) return true;
  return std::ranges::any_of(allowed->Machines,
                             [&](const std::string& n) { return equalFold(n, m.Name); });
}

// Ranks decide, not the words: at an equal or higher rank the control's word is returned, with an
// empty one spelled out as "none".
std::string stricter(std::string_view control, std::string_view tag) {
  if (model::ConfirmRank(control) >= model::ConfirmRank(tag))
    return control.empty() ? "none" : std::string(control);
  return std::string(tag);
}

// Never returns 3: an administrator's rank comes from the user's Admin flag in authorise, not from
// the role text.
int roleRank(std::string_view role) {
  if (role == "user") return 1;
  if (role == "supervisor") return 2;
  return 0;
}

int writeRoleRank(std::string_view writeRole) {
  if (writeRole == "supervisor") return 2;
  if (writeRole == "admin") return 3;
  return 0;
}

}  // namespace detail

using detail::Msg;

// The first failed check returns, so the order decides which reason the operator reads. The tag
// and machine in the result point into the snapshot stored beside them and are valid only while it
// is held.
kel::Result<detail::authorisation> Service::authorise(const core::Context& ctx, std::string_view op,
                                                      const User& u, const Request& req) const {
  if (u.ID == 0) return detail::Refuse(Msg::SignIn);
  if (!Enabled()) return detail::Refuse(Msg::WritesOff);
  if (kel::Err err = standby()) return err;
  if (kel::Err err = remote(ctx, u)) return err;

  // Preview counts only for an administrator; from anyone else it is ignored and the page level is
  // checked as usual.
  const bool draft = req.Preview && u.Admin;
  if (!draft) {
    // Without an access view no page can be operated.
    if (!d_.Access) return detail::Refuse(Msg::ViewOnly);
    kel::Result<Level> level = d_.Access->Level(ctx, u, req.PageID);
    if (!level) return level.err();
    if (*level < kLevelOperate) return detail::Refuse(Msg::ViewOnly);
  }

  std::shared_ptr<const AllowedWrite> aw;
  if (d_.Access) {
    kel::Result<std::shared_ptr<const AllowedWrite>> found =
        d_.Access->AllowedWrite(ctx, req.PageID, req.ComponentID, req.ActionID, draft);
    if (!found) return found.err();
    aw = std::move(*found);
  }
  if (!aw && draft) {
    // Explaining a broken draft is an optional ability of the access view. A view without it, or
    // no view at all, gives a null cast and falls through to the plain refusal.
    if (auto* drafts = dynamic_cast<DraftErrors*>(d_.Access)) {
      std::string issue = drafts->DraftError(ctx, req.PageID, req.ComponentID);
      if (!issue.empty()) return detail::Refuse(Msg::DraftBroken, issue);
    }
  }
  // The caller's op must be the one stored for the control. The op in the request is compared too,
  // unless it is empty or the call is momentary.
  if (!aw || aw->Op != op || (op != "momentary" && !req.Op.empty() && req.Op != aw->Op))
    return detail::Refuse(Msg::NotAllowed);

  detail::authorisation a;
  // One snapshot serves every lookup below.
  a.snap = d_.Catalog ? d_.Catalog->Snapshot() : nullptr;
  if (!a.snap) return detail::Refuse(Msg::NotAllowed);
  const catalog::Tag* t = nullptr;
  // A tag id of 0 marks a template control, whose tag depends on the page's parameters.
  if (aw->TagID == 0) {
    kel::Result<const catalog::Tag*> r = detail::resolveTemplate(*a.snap, req.Params, *aw);
    if (!r) return r.err();
    t = *r;
  } else {
    t = a.snap->Tag(aw->TagID);
  }
  // The request's tag must equal the one found from the control: a request for tag 12 through a
  // control bound to tag 11 stops here.
  if (!t || t->ID != req.TagID || t->System) return detail::Refuse(Msg::NotAllowed);
  if (!t->Writable) return detail::Refuse(Msg::NotWritable);
  // A user (1) is refused a supervisor tag (2), a supervisor passes, and an administrator (3)
  // meets each write role. A tag without such a role requires 0.
  const int weight = u.Admin ? 3 : detail::roleRank(u.Role);
  if (weight < detail::writeRoleRank(t->WriteRole))
    return detail::Refuse(Msg::RoleNeeded, t->WriteRole, t->Path);
  const catalog::Machine* m = a.snap->Machine(t->MachineID);
  // The Enabled check stands beside the live state because the live view may still show a disabled
  // machine as online.
  if (!m || !m->Enabled || !d_.Live || !d_.Live->Online(m->ID))
    return detail::Refuse(Msg::MachineOffline, t->Machine);

  a.confirm = detail::stricter(aw->Constraints.Confirm, t->ConfirmRequired);
  a.label = aw->Constraints.Label;
  a.tag = t;
  a.machine = m;
  // The move empties aw, so it comes after the last read of its constraints.
  a.allowed = std::move(aw);
  return a;
}

}  // namespace kel::writesvc
