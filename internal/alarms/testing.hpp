// Fakes for tests of the alarm engine and its API: live values and machine states in
// memory, a query interface that records statements and can be switched to fail, and
// a catalogue snapshot builder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/alarms/engine.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::alarms::testing {

// Every method takes the mutex and the readers return copies, so a test may change values while an
// engine reads them on another thread. An id that was never set yields nullopt, not a default
// value.
class FakeLive final : public LiveSource {
 public:
  std::optional<live::Value> Latest(int64_t id) const override {
    std::lock_guard lk(mu);
    auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::optional<live::Status> MachineStatus(int64_t id) const override {
    std::lock_guard lk(mu);
    auto it = states.find(id);
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
  // Replaces the whole entry: a quality given in an earlier call does not carry over, and leaving
  // out q makes the value "good" again.
  void Set(int64_t tagID, decode::Value v, std::string q = "good") {
    std::lock_guard lk(mu);
    live::Value lv;
    lv.TagID = tagID;
    lv.V = std::move(v);
    lv.Q = std::move(q);
    values[tagID] = std::move(lv);
  }
  // Puts the tag back to having no value at all, which differs from a value of bad quality.
  // Forgetting an unknown tag does nothing.
  void Forget(int64_t tagID) {
    std::lock_guard lk(mu);
    values.erase(tagID);
  }
  // Like Set, it overwrites the complete status, so omitting code clears an earlier error code.
  void SetStatus(int64_t machineID, std::string status, std::string code = {}) {
    std::lock_guard lk(mu);
    live::Status s;
    s.MachineID = machineID;
    s.Status = std::move(status);
    s.ErrorCode = std::move(code);
    states[machineID] = std::move(s);
  }

  // Mutable so that the const readers can lock it. Code that reaches into the public maps directly
  // has to hold it as well.
  mutable std::mutex mu;
  std::map<int64_t, live::Value> values;
  std::map<int64_t, live::Status> states;
};

// Statements go to inner when there is one (else they succeed doing nothing); while
// failing every statement fails as an unreachable database. Counts what reached it.
class SwitchQ final : public store::Q, public store::Beginner {
 public:
  // inner is borrowed and must outlive this object.
  explicit SwitchQ(store::Q* inner = nullptr) : inner_(inner) {}

  struct Call {
    std::string sql;
    std::vector<std::string> args;  // texts; "<null>" for NULL
  };

  Result<store::CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                                 const store::Args& args = {}) override {
    // Recording comes first, so a statement made to fail is listed in Calls but never reaches
    // inner.
    if (kel::Err e = note(sql, args)) return e;
    if (inner_) return inner_->Exec(ctx, sql, args);
    // Without inner a write reports one affected row, enough for callers that check for it.
    return store::CommandTag{"OK", 1};
  }
  Result<store::Rows> Query(const core::Context& ctx, std::string_view sql,
                            const store::Args& args = {}) override {
    if (kel::Err e = note(sql, args)) return e;
    if (inner_) return inner_->Query(ctx, sql, args);
    // There are no rows to invent, so without inner a query returns an error even when nothing is
    // set to fail.
    return kel::Err::New("fake query interface: no rows");
  }
  store::RowResult QueryRow(const core::Context& ctx, std::string_view sql,
                            const store::Args& args = {}) override {
    // The error travels inside the result and shows when the caller scans it.
    if (kel::Err e = note(sql, args)) return store::RowResult(e);
    if (inner_) return inner_->QueryRow(ctx, sql, args);
    return store::RowResult(kel::Err::New("fake query interface: no rows"));
  }
  Result<std::unique_ptr<store::Tx>> Begin(const core::Context& ctx) override {
    // Recorded as the text "BEGIN", so FailMatching can target the start of a transaction. What
    // runs inside goes to the transaction that inner returned and is neither recorded nor failed
    // here.
    if (kel::Err e = note("BEGIN", {})) return e;
    // The cast gives null both when inner is absent and when it cannot start transactions; either
    // case ends in CannotBegin.
    if (auto* b = dynamic_cast<store::Beginner*>(inner_)) return b->Begin(ctx);
    return store::CannotBegin();
  }

  // Takes effect with the next statement and leaves the text set by FailMatching alone, so after
  // Fail(false) matching statements still fail.
  void Fail(bool on) {
    std::lock_guard lk(mu_);
    failing_ = on;
  }
  // Fails only the statements whose SQL holds text (empty: none).
  void FailMatching(std::string text) {
    std::lock_guard lk(mu_);
    failText_ = std::move(text);
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  // Returns a copy made under the lock, so the caller can go through it while statements keep
  // arriving.
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Calls whose SQL holds text.
  std::vector<Call> With(std::string_view text) const {
    std::vector<Call> out;
    // Calls takes the lock itself. Holding mu_ around this loop would deadlock, since std::mutex
    // is not recursive.
    for (const Call& c : Calls())
      if (c.sql.find(text) != std::string::npos) out.push_back(c);
    return out;
  }
  // Empties the record only; the failure settings stay in force.
  void Reset() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  // Every statement passes through here, so recording and the decision to fail happen under one
  // lock. Arguments keep their order: args[0] is $1.
  kel::Err note(std::string_view sql, const store::Args& args) {
    std::lock_guard lk(mu_);
    Call c{std::string(sql), {}};
    for (const store::Arg& a : args) c.args.push_back(a.IsNull() ? "<null>" : a.Text());
    // Has to be worked out before c is moved into the list. The test for empty is needed because
    // find reports an empty text as present in every statement.
    bool match = !failText_.empty() && c.sql.find(failText_) != std::string::npos;
    calls_.push_back(std::move(c));
    // A connection error rather than a plain one, so code that tells the two apart sees an outage.
    if (failing_ || match) return kel::Err::Of(store::ConnError("connection refused"));
    return {};
  }

  store::Q* inner_;
  mutable std::mutex mu_;
  bool failing_ = false;
  std::string failText_;
  std::vector<Call> calls_;
};

// The default comes last so that {1, "press1"} is enough for an enabled machine.
struct MachineSpec {
  int64_t id;
  std::string name;
  bool enabled = true;
};
struct TagSpec {
  int64_t id;
  int64_t machineID;
  std::string name;
  std::string unit;
};

// Tags are tied to machines by id alone, so machineID in a TagSpec should be the id of a machine
// in ms. For database tests the ids must be those of the inserted rows, or the engine's
// definitions would not find their tag.
inline std::shared_ptr<const catalog::Snapshot> Snapshot(const std::vector<MachineSpec>& ms,
                                                         const std::vector<TagSpec>& ts) {
  std::vector<catalog::Machine> machines;
  for (const MachineSpec& m : ms) {
    catalog::Machine cm;
    cm.ID = m.id;
    cm.Name = m.name;
    cm.Enabled = m.enabled;
    machines.push_back(std::move(cm));
  }
  std::vector<catalog::Tag> tags;
  for (const TagSpec& t : ts) {
    catalog::Tag ct;
    ct.ID = t.id;
    ct.MachineID = t.machineID;
    ct.Name = t.name;
    ct.Unit = t.unit;
    tags.push_back(std::move(ct));
  }
  return catalog::Snapshot::Build(std::move(machines), std::move(tags));
}

// An enabled definition of priority 2 on tagID (or, for comm, on machineID).
inline Def NewDef(std::string name, std::string cond, int64_t tagID, int64_t machineID = 0) {
  // The setpoint keeps the default of Def, so a test of a limit has to set its own.
  Def d;
  d.Name = std::move(name);
  d.Condition = std::move(cond);
  d.TagID = tagID;
  d.MachineID = machineID;
  d.Priority = 2;
  d.Enabled = true;
  return d;
}

// A machine row and a tag row of it, for database tests; their ids (0 on a failure).
inline int64_t InsertMachine(const core::Context& ctx, store::Q& q, std::string_view name) {
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO machines (name, protocol, ip) VALUES ($1, 'modbus_tcp', "
                          "'10.0.0.1') RETURNING id",
                          {name})
                   .Scan(id);
  return e ? 0 : id;
}
// The tag row needs the id of a register group, so a group for addresses 0 to 10 is inserted first
// and the tag placed at address 0 within it. Each call creates another group.
inline int64_t InsertTag(const core::Context& ctx, store::Q& q, int64_t machineID,
                         std::string_view name, std::string_view unit = "") {
  int64_t g = 0, id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO register_groups (machine_id, register_type, start_address, "
                          "end_address) VALUES ($1, 'holding_register', 0, 10) RETURNING id",
                          {machineID})
                   .Scan(g);
  // Skipped when the group failed; e then still holds that first error and the result is 0.
  if (!e)
    e = q.QueryRow(ctx,
                   "INSERT INTO tags (group_id, machine_id, name, address, data_type, unit) "
                   "VALUES ($1, $2, $3, 0, 'INT16', $4) RETURNING id",
                   {g, machineID, name, unit})
            .Scan(id);
  return e ? 0 : id;
}

}  // namespace kel::alarms::testing
