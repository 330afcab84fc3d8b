// Test helpers of the write service, for its own tests and those of its neighbours:
// access to the inner steps, an audit log in memory, fake access view, live cache and
// catalog, and the catalog rows of model machines.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/model/model.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace detail {
// Lets tests call single steps of the Service and replaces what the Service depends on with fakes
// held in memory. The peer class only forwards its arguments, filling in fixed ones where a test
// does not care. The fakes implement the service's interfaces: a test fills them through public
// fields or setters, runs the service, then reads back what was recorded. The audit log, live
// cache and banners lock a mutex, as the service may use them from other threads; the access view
// and catalog do not, so set those up before a call. SnapshotOf turns model machines into the
// snapshot that FixedCatalog serves.
class ServiceTestPeer {
 public:
  static kel::Result<authorisation> Authorise(const Service& s, const core::Context& ctx,
                                              std::string_view op, const User& u,
                                              const Request& req) {
    return s.authorise(ctx, op, u, req);
  }
  static kel::Result<Any> NewValue(const Service& s, const authorisation& a, const Request& r) {
    return s.newValue(a, r);
  }
  static kel::Err Rate(Service& s, int64_t user, int64_t tag, bool stop) {
    return s.rate(user, tag, stop);
  }
  static bool ShouldAuditRate(Service& s, int64_t user) { return s.shouldAuditRate(user); }
  // Entity, id and detail are fixed, so this suits tests of how an entry is kept or lost, not of
  // what it says. The step returns nothing; look at the audit log for the outcome.
  static void Audit(const Service& s, const core::Context& ctx, std::string_view action,
                    const User& u) {
    s.audit(ctx, action, "tag_value", "1", u, {});
  }
  static kel::Err RecordSignature(const Service& s, const core::Context& ctx, const User& u) {
    return s.recordSignature(ctx, "tag_value", "1", {}, u);
  }
  static void Check(Service& s) { s.check(core::Context()); }
  static bool HeldTag(const Service& s, int64_t tag) { return s.heldTag(tag); }
  static kel::Result<Any> Submit(const Service& s, const core::Context& ctx, const catalog::Tag& t,
                                 const catalog::Machine& m, const Any& v, bool release) {
    return s.submit(ctx, t, m, v, release);
  }
};
}  // namespace detail

namespace testing {

// Audit events in memory; every append fails with fail when set.
class MemoryAudit {
 public:
  // The returned function holds a pointer to this object, so the MemoryAudit must outlive the
  // service that was given it and must not be moved.
  Auditor Func() {
    return [this](const core::Context& ctx, const store::AuditEvent& ev) -> kel::Err {
      std::lock_guard lk(mu_);
      // Noted before the failure check, so refused appends are recorded too and this list can be
      // longer than events.
      ctxDone.push_back(ctx.Done());
      if (fail) return fail;
      events.push_back(ev);
      return {};
    };
  }
  // Returns a copy made under the lock, so a test can go through it while the service still
  // appends.
  std::vector<store::AuditEvent> Events() const {
    std::lock_guard lk(mu_);
    return events;
  }
  // Assigning it takes no lock: change it between calls, not during one. Assign {} to let appends
  // succeed again.
  kel::Err fail;
  std::vector<bool> ctxDone;  // whether each call's context had already ended

 private:
  mutable std::mutex mu_;
  std::vector<store::AuditEvent> events;
};

// Pages by id: a level per page (for everyone) and allowed writes by
// page/component/action.
class FakeAccess : public Access {
 public:
  // A page without an entry has level 0. The writesvc:: prefix is needed here, because inside this
  // class Level and AllowedWrite name the methods.
  std::map<std::string, writesvc::Level, std::less<>> levels;
  std::map<std::string, writesvc::AllowedWrite, std::less<>> writes;  // key: page/comp/action
  std::map<std::string, writesvc::Level, std::less<>> roleCap;        // role: highest level
  kel::Err fail;

  // Page p1, component sp and action value give "p1/sp/value".
  static std::string Key(std::string_view p, std::string_view c, std::string_view a) {
    return std::string(p) + "/" + std::string(c) + "/" + std::string(a);
  }
  // Allowing the same page, component and action again replaces the earlier entry, so a test can
  // tighten constraints midway.
  void Allow(writesvc::AllowedWrite aw) {
    writes[Key(aw.PageID, aw.ComponentID, aw.ActionID)] = aw;
  }

  // An action that is not allowed gives a null pointer without an error; fail gives an error.
  // Callers must tell the two apart. The result is a copy, so a later Allow does not change one
  // already handed out. The last argument is ignored.
  kel::Result<std::shared_ptr<const writesvc::AllowedWrite>> AllowedWrite(const core::Context&,
                                                                          std::string_view p,
                                                                          std::string_view c,
                                                                          std::string_view a,
                                                                          bool) override {
    if (fail) return fail;
    auto it = writes.find(Key(p, c, a));
    if (it == writes.end()) return std::shared_ptr<const writesvc::AllowedWrite>();
    return std::make_shared<const writesvc::AllowedWrite>(it->second);
  }
  kel::Result<writesvc::Level> Level(const core::Context&, const User& u,
                                     std::string_view page) override {
    auto it = levels.find(page);
    writesvc::Level l = it == levels.end() ? 0 : it->second;
    // A cap can lower a level but never raise it: page level 3 with a role cap of 1 gives 1, and
    // page level 0 stays 0. Roles without a cap get the page's level. This method does not look at
    // fail.
    if (auto cap = roleCap.find(u.Role); cap != roleCap.end()) l = std::min(l, cap->second);
    return l;
  }
  // The published actions: the momentary ones, and every allowed write.
  kel::Result<std::vector<writesvc::AllowedWrite>> MomentaryActions(const core::Context&) override {
    if (fail) return fail;
    std::vector<writesvc::AllowedWrite> out;
    for (const auto& [k, aw] : writes)
      if (aw.Op == "momentary") out.push_back(aw);
    return out;
  }
  // Momentary actions are included here as well, in the order of their keys.
  kel::Result<std::vector<writesvc::AllowedWrite>> WriteActions(const core::Context&) override {
    if (fail) return fail;
    std::vector<writesvc::AllowedWrite> out;
    for (const auto& [k, aw] : writes) out.push_back(aw);
    return out;
  }
};

// The same, with a draft issue per page and component.
class FakeDraftAccess final : public FakeAccess, public DraftErrors {
 public:
  std::map<std::string, std::string, std::less<>> issues;  // key: page/comp
  // An empty string means that no issue was set for this page and component.
  std::string DraftError(const core::Context&, std::string_view p, std::string_view c) override {
    auto it = issues.find(std::string(p) + "/" + std::string(c));
    return it == issues.end() ? std::string() : it->second;
  }
};

class FakeLive final : public Live {
 public:
  // Nothing is returned for a tag that was never set, which differs from a value of bad quality.
  std::optional<live::Value> Latest(int64_t id) const override {
    std::lock_guard lk(mu_);
    auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  bool Online(int64_t id) const override {
    std::lock_guard lk(mu_);
    return online.contains(id);
  }
  // Replaces the tag's value as a whole. The default stamp 0 is the start of the epoch, so a test
  // that depends on how fresh a value is must pass its own, in milliseconds.
  void Set(int64_t tag, decode::Value v, std::string q = "good", int64_t ts = 0) {
    std::lock_guard lk(mu_);
    live::Value lv;
    lv.TagID = tag;
    lv.V = std::move(v);
    lv.Q = std::move(q);
    lv.TS = ts;
    values[tag] = lv;
  }
  // Machines start offline until a test puts them online; setting the same state twice does no
  // harm.
  void SetOnline(int64_t machine, bool on) {
    std::lock_guard lk(mu_);
    if (on)
      online.insert(machine);
    else
      online.erase(machine);
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, live::Value> values;
  std::set<int64_t> online;
};

// Banners as the hub would get them.
class Banners final : public Notifier {
 public:
  struct Sent {
    std::string level, text;
    std::vector<int64_t> tags;
  };
  void Banner(std::string_view level, std::string_view text,
              const std::vector<int64_t>& tagIDs) override {
    std::lock_guard lk(mu_);
    // The texts are copied into strings, because the views need not live longer than this call.
    sent_.push_back({std::string(level), std::string(text), tagIDs});
  }
  std::vector<Sent> All() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

class FixedCatalog final : public Catalog {
 public:
  // Null until a test sets it. Swap the whole snapshot to change the catalog; a holder of the old
  // pointer keeps its old rows.
  std::shared_ptr<const catalog::Snapshot> snap;
  std::shared_ptr<const catalog::Snapshot> Snapshot() const override { return snap; }
};

// The catalog machine and tag rows of model machines, as a reload would read them.
inline std::shared_ptr<const catalog::Snapshot> SnapshotOf(
    const std::vector<model::Machine>& machines) {
  std::vector<catalog::Machine> ms;
  std::vector<catalog::Tag> rows;
  for (const model::Machine& m : machines) {
    // Fields are copied one by one. A model field that is not listed here keeps its default in the
    // catalog row, so add it when a test starts to depend on it.
    catalog::Machine cm;
    cm.ID = m.ID;
    cm.Name = m.Name;
    cm.LineID = m.LineID;
    cm.LineName = m.LineName;
    cm.LineSlug = m.LineSlug;
    cm.Enabled = m.Enabled;
    cm.SupportsMaskWrite = m.SupportsMaskWrite;
    cm.AddressBase = m.AddressBase;
    cm.ScanMs = m.ScanMs;
    cm.Protocol = m.Protocol;
    cm.Internal = m.Internal;
    ms.push_back(cm);
    for (const model::Group& g : m.Groups) {
      for (const model::Tag& t : g.Tags) {
        catalog::Tag r;
        r.ID = t.ID;
        r.MachineID = m.ID;
        r.Name = t.Name;
        // Groups do not exist in the catalog rows: the register type moves down from the group to
        // each of its tags, and the machine's id links the tag to its machine.
        r.RegisterType = g.RegisterType;
        r.Address = t.Address;
        r.Item = t.Item;
        r.Spec = t.Spec();
        r.Unit = t.Unit;
        r.Description = t.Description;
        r.Writable = t.Writable;
        r.WriteMin = t.WriteMin;
        r.WriteMax = t.WriteMax;
        r.WriteStep = t.WriteStep;
        r.ConfirmRequired = t.ConfirmRequired;
        r.WriteRole = t.WriteRole;
        r.BitWriteMode = t.BitWriteMode;
        rows.push_back(r);
      }
    }
  }
  // Tags of all machines go into one list, in model order, and Build takes over both lists.
  return catalog::Snapshot::Build(std::move(ms), std::move(rows));
}

}  // namespace testing
}  // namespace kel::writesvc
