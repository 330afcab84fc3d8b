// The write service: the one gate through which every write to a machine passes. It
// authorises the writer, works out and checks the value, counts the write against the
// rate windows, hands it to the machine's runner, reads it back and audits the outcome.
// Operations run on the caller's task; one mutex guards the switch and every table and
// is never held while a neighbour (access view, catalog, live cache, poller, audit
// store, password check, log) is called.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/decode/value.hpp"
#include "internal/live/live.hpp"
#include "internal/poller/poller.hpp"
#include "internal/store/audit.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::writesvc {

// --- Values -------------------------------------------------------------------------

// A value on its way to a tag: one of the codec's kinds (none, bool, integer, float,
// text), or a JSON object or array kept as its text, which no tag takes.
struct Any {
  decode::Value v;
  std::string json;  // set only for an object or an array

  Any() = default;
  Any(decode::Value val) : v(std::move(val)) {}
  template <class T>
  requires std::constructible_from<decode::Value, T> &&
      (!std::same_as<std::remove_cvref_t<T>, decode::Value>)Any(T&& t)
      : v(std::forward<T>(t)) {}
  static Any JSON(std::string text) {
    Any a;
    a.json = std::move(text);
    return a;
  }

  bool IsJSON() const noexcept { return !json.empty(); }
  bool IsNone() const noexcept { return !IsJSON() && v.IsNone(); }
  bool operator==(const Any& o) const { return v == o.v && json == o.json; }
};

// A JSON value as it came in a request: numbers become floats, null none, objects and
// arrays stay as their (compact) text. Bad JSON is an error.
kel::Result<Any> ValueFromJSON(std::string_view text);
// The value as JSON: none and non-finite numbers as null.
void WriteJSON(core::JsonWriter& j, const Any& a);
// Each value as text (booleans, integers and floats), the rest unchanged; lets control
// values be compared with tag values as text.
std::vector<Any> TextValues(const std::vector<Any>& values);

// --- Shared types -------------------------------------------------------------------

// The principal of a write.
struct User {
  int64_t ID = 0;  // 0: nobody is signed in (and a recipe rule's load)
  std::string Username;
  bool Admin = false;
  std::string Role;     // admin, supervisor, user or viewer
  bool System = false;  // started by the server itself for a recipe rule
  bool Remote = false;  // came through the remote-access relay
};

// A user's access level on a page: 0 none, 1 view, 2 operate.
using Level = int;
inline constexpr Level kLevelNone = 0;
inline constexpr Level kLevelView = 1;
inline constexpr Level kLevelOperate = 2;

// One screen-control write. JSON keys: rid, pageId, componentId, actionId, tagId, op,
// value, params, confirmToken, reason, password, preview (the last five left out when
// empty or false).
struct Request {
  std::string RID;
  std::string PageID;
  std::string ComponentID;
  std::string ActionID;
  int64_t TagID = 0;
  std::string Op;  // set, value, toggle, increment or momentary
  Any Value;
  std::map<std::string, std::string> Params;
  std::string ConfirmToken;
  std::string Reason;
  std::string Password;
  bool Preview = false;
};

// The outcome of a write. OK may be true together with a code (WRITE_UNVERIFIED).
// JSON keys: rid, ok, code and message (left out when empty), readBack (left out when
// none), latencyMs.
struct Result {
  std::string RID;
  bool OK = false;
  std::string Code;
  std::string Message;
  Any ReadBack;
  int64_t LatencyMs = 0;
};
void WriteJSON(core::JsonWriter& j, const Result& r);

// Machines a template control may write to. A write never goes through All.
// JSON keys, each left out when empty: machines, line, all.
struct AllowedMachines {
  std::vector<std::string> Machines;
  std::string Line;  // a line slug
  bool All = false;
};
void WriteJSON(core::JsonWriter& j, const AllowedMachines& m);

// The limits of one allowed write. JSON keys, each left out when empty or absent:
// value, values, min, max, step, press, release, maxHoldMs, releaseOnRestart, confirm,
// label, allowedMachines.
struct Constraints {
  Any Value;                  // the fixed value of a "set" control
  std::vector<Any> Values;    // choices of a "value" control, cycle of a "toggle"
  std::optional<double> Min;  // bounds of the control
  std::optional<double> Max;
  std::optional<double> Step;  // increment, or rounding step of a "value" control
  Any Press;                   // momentary: held and let-go values
  Any Release;
  int64_t MaxHoldMs = 0;
  std::optional<bool> ReleaseOnRestart;
  std::string Confirm;  // confirm, confirm_with_reason or confirm_with_password
  std::string Label;
  std::optional<writesvc::AllowedMachines> AllowedMachines;
};
void WriteJSON(core::JsonWriter& j, const Constraints& c);

// A write that a page permits, as the access view reports it.
struct AllowedWrite {
  std::string PageID;
  std::string PageName;
  std::string ComponentID;
  std::string ActionID;
  int64_t TagID = 0;        // 0 for a template control
  std::string TagTemplate;  // "$" parameter "." tag name, for a template control
  std::string Op;           // set, value, toggle, increment or momentary
  writesvc::Constraints Constraints;
};

// --- Neighbours ---------------------------------------------------------------------
// Each is borrowed and called from any number of tasks at once.

// Page levels and the writes each published page allows.
class Access {
 public:
  virtual ~Access() = default;
  // Null when the page allows no such write; an error only when a draft cannot be read.
  // Shared and read-only: the pointer keeps what it points into alive, so a check hands
  // out the view's own entry instead of a copy of it.
  virtual kel::Result<std::shared_ptr<const writesvc::AllowedWrite>> AllowedWrite(
      const core::Context& ctx, std::string_view pageID, std::string_view componentID,
      std::string_view actionID, bool draft) = 0;
  virtual kel::Result<writesvc::Level> Level(const core::Context& ctx, const User& u,
                                             std::string_view pageID) = 0;
  virtual kel::Result<std::vector<writesvc::AllowedWrite>> MomentaryActions(
      const core::Context& ctx) = 0;
  virtual kel::Result<std::vector<writesvc::AllowedWrite>> WriteActions(
      const core::Context& ctx) = 0;
};

// Offered by an Access in addition: the first error-severity issue of a component in
// the page's draft, empty when none (or when the draft cannot be read).
class DraftErrors {
 public:
  virtual ~DraftErrors() = default;
  virtual std::string DraftError(const core::Context& ctx, std::string_view pageID,
                                 std::string_view componentID) = 0;
};

// Performs a write on a machine (the poller).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual poller::WriteResult Submit(const core::Context& ctx, int64_t machineID,
                                     poller::WriteJob job) = 0;
};

// The current catalog snapshot.
class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual std::shared_ptr<const catalog::Snapshot> Snapshot() const = 0;
};

// Latest tag values and machine states (the live cache).
class Live {
 public:
  virtual ~Live() = default;
  virtual std::optional<live::Value> Latest(int64_t tagID) const = 0;
  virtual bool Online(int64_t machineID) const = 0;
};

// Operator banners (the live-channel hub).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Banner(std::string_view level, std::string_view text,
                      const std::vector<int64_t>& tagIDs) = 0;
};

// Objects of the same shape (the poller, the catalog, the live cache) as neighbours;
// t must outlive the adapter.
template <class T>
class ExecutorOf final : public Executor {
 public:
  explicit ExecutorOf(T& t) : t_(t) {}
  poller::WriteResult Submit(const core::Context& ctx, int64_t machineID,
                             poller::WriteJob job) override {
    return t_.Submit(ctx, machineID, std::move(job));
  }

 private:
  T& t_;
};
template <class T>
class CatalogOf final : public Catalog {
 public:
  explicit CatalogOf(const T& t) : t_(t) {}
  std::shared_ptr<const catalog::Snapshot> Snapshot() const override { return t_.Snapshot(); }

 private:
  const T& t_;
};
template <class T>
class LiveOf final : public Live {
 public:
  explicit LiveOf(const T& t) : t_(t) {}
  std::optional<live::Value> Latest(int64_t tagID) const override { return t_.Latest(tagID); }
  bool Online(int64_t machineID) const override { return t_.Online(machineID); }

 private:
  const T& t_;
};

// Appends one audit event.
using Auditor = std::function<kel::Err(const core::Context&, const store::AuditEvent&)>;

// --- Configuration ------------------------------------------------------------------

struct Config {
  bool Enabled = false;  // the writes switch
  // Zero or negative fields take the defaults named.
  int MaxPerUserPerSec = 0;             // 10
  int MaxPerTagPerSec = 0;              // 2
  core::Duration HeartbeatTimeout{0};   // 600 ms
  core::Duration MaxHold{0};            // 60 s
  core::Duration DefaultMaxHold{0};     // 10 s
  core::Duration ConfirmTokenTTL{0};    // 30 s
  core::Duration IdempotencyWindow{0};  // 60 s
  int ReleaseRetries = 0;               // 3
  core::Duration OverwriteCheck{0};     // zero or less: no overwrite check
};

struct Deps {
  writesvc::Config Config;
  writesvc::Access* Access = nullptr;  // none: every page is level 0
  Executor* Exec = nullptr;
  writesvc::Catalog* Catalog = nullptr;
  writesvc::Live* Live = nullptr;
  Auditor Audit;  // none: nothing is audited, and a signature cannot be recorded
  writesvc::Notifier* Notifier = nullptr;
  // Checks the password of a signed write; none refuses every password.
  std::function<bool(const core::Context&, int64_t userID, std::string_view password)>
      VerifyPassword;
  core::Logger Log;                    // none: the process's default logger
  const core::Clock* Clock = nullptr;  // none: the real clock
  // False while this server must not write; none: always allowed.
  std::function<bool()> Active;
  // The remote-control gate for users who came through the relay; none refuses them.
  std::function<kel::Err(const core::Context&, const User&)> Remote;
  // The folder of the journals of recipe loads in progress; empty: none are kept.
  std::string LoadJournalDir;
};

// A recipe load that a crash cut short, as its journal told at the next start.
struct InterruptedLoad {
  core::WallTime At{};  // the last step the journal holds
  std::string User;
  std::string Detail;  // the load and the values that reached the machine
};
// The journals a crash left in dir, oldest first; each is removed once read.
std::vector<InterruptedLoad> TakeInterruptedLoads(const std::string& dir, const core::Logger& log);

// A momentary release that failed after all retries and whose tag has not read its
// release value since. JSON keys: tagId, tag, text, since.
struct ReleaseFailure {
  int64_t TagID = 0;
  std::string Tag;
  std::string Text;
  core::WallTime Since{};
  // Not serialised: what should have been written, and the tag's coding at that
  // moment, to recognise the release value when the tag reads it again.
  Any release;
  decode::Spec spec;
};

// The confirmation offer of a screen write.
struct WritePreparation {
  std::string RID;
  bool OK = false;
  std::string Code;
  std::string Message;
  std::string ConfirmToken;
  std::string Confirm;
  Any Current;  // none unless the tag's value is good
  Any New;
  std::string Unit;
  std::string Machine;
  std::string Tag;
  std::string Description;
  std::string Label;
};

// A momentary press as the live channel hands it on.
struct PressRequest {
  std::string HoldID;
  std::string PageID;
  std::string ComponentID;
  std::string ActionID;
  int64_t TagID = 0;
  std::map<std::string, std::string> Params;
  std::string ConfirmToken;
  std::string Reason;
  std::string Password;
  bool Preview = false;
};

// The answer about one hold: State is "held", "released", "failed" or
// "release_failed". JSON keys: holdId, state, code and message (left out when empty).
struct HoldState {
  std::string HoldID;
  std::string State;
  std::string Code;
  std::string Message;
};

// One active hold. JSON keys: holdId, user, tag, since, deadline.
struct HoldInfo {
  std::string HoldID;
  std::string User;  // the owner's user name
  std::string Tag;   // the tag's path
  core::WallTime Since{};
  core::WallTime Deadline{};
};

// --- Recipe loads -------------------------------------------------------------------

// One value of a load plan.
struct LoadItem {
  std::string Key;  // the recipe field's key
  int64_t TagID = 0;
  Any Value;  // as the recipe stores it
};

// A blocker or a warning. JSON keys: code, message.
struct LoadProblem {
  std::string Code;
  std::string Message;
};
void WriteJSON(core::JsonWriter& j, const LoadProblem& p);

// The plan of one load, as the recipes subsystem builds it.
struct LoadPlan {
  int64_t RecipeID = 0;
  std::string Recipe;
  int Version = 0;
  double Factor = 1;
  int64_t MachineID = 0;
  std::optional<int64_t> RunningTagID;  // none: the template has no running check
  std::vector<LoadItem> Items;          // in field order
  std::vector<LoadProblem> Blockers;
  std::vector<LoadProblem> Warnings;
};

// The verdict on one item. JSON keys in this order: key, tagId, tag, current, new,
// changed, code and message (both left out when empty). Changed is false for an item
// that will not be written; for a planned one it is true when there is no good current
// value or the new value differs from it.
struct LoadItemCheck {
  std::string Key;
  int64_t TagID = 0;
  std::string Tag;  // the tag's path; empty when the tag is unknown
  Any Current;      // none unless good
  Any New;          // the checked value; as given when the value check failed
  bool Changed = false;
  std::string Code;
  std::string Message;
};
void WriteJSON(core::JsonWriter& j, const LoadItemCheck& c);

// The check of a plan; owns its lists. JSON keys in this order: machine, confirm,
// ready, blockers, warnings, items.
struct LoadCheck {
  std::string Machine;  // empty when the machine no longer exists
  std::string Confirm = "none";
  std::vector<LoadProblem> Blockers;
  std::vector<LoadProblem> Warnings;
  std::vector<LoadItemCheck> Items;  // one per plan item, in plan order

  // No blocker and no item with a code.
  bool Ready() const;
  // What refuses a load that is not ready: the first blocker, else the first item
  // with a code, its message prefixed with the item's tag path and ": ".
  LoadProblem firstProblem() const;
};
void WriteJSON(core::JsonWriter& j, const LoadCheck& c);

// The outcome of one planned write. Status: "not_written", "ok", "unverified" or
// "failed". JSON keys in this order: key, tagId, tag, status, old, new, readBack, code and
// message (both left out when empty).
struct LoadItemResult {
  std::string Key;
  int64_t TagID = 0;
  std::string Tag;
  std::string Status = "not_written";
  Any Old;
  Any New;
  Any ReadBack;
  std::string Code;
  std::string Message;
};
void WriteJSON(core::JsonWriter& j, const LoadItemResult& r);

// The answer of a load. JSON keys in this order: ok, code, message, field (the three
// left out when empty), items (never null), latencyMs, batchRecord (left out when 0),
// notice (left out when empty). BatchRecord and Notice belong to the recipes
// subsystem, which completes the result.
struct LoadResult {
  bool OK = false;
  std::string Code;
  std::string Message;
  std::string Field;
  std::vector<LoadItemResult> Items;
  int64_t LatencyMs = 0;
  int64_t BatchRecord = 0;
  std::string Notice;
};
void WriteJSON(core::JsonWriter& j, const LoadResult& r);

// --- The service --------------------------------------------------------------------

namespace detail {
class ServiceTestPeer;
struct authorisation;
struct hold;
class signal;
}  // namespace detail

class Service {
 public:
  // Cannot fail; absent optional dependencies behave as Deps says.
  explicit Service(Deps d);
  // Waits for the releases still running in the background.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The administrator's writes switch. Switching off ends every hold ("writes_disabled")
  // without waiting for the releases.
  void SetEnabled(bool on);
  bool Enabled() const;

  // --- Screen writes ---
  // The confirmation offer: the write checked as Execute would do it, with a token.
  WritePreparation Prepare(const core::Context& ctx, const User& u, const Request& req);
  // Performs each request id of a user once within the idempotency window.
  writesvc::Result Execute(const core::Context& ctx, const User& u, const Request& req);

  // --- Assistant writes ---
  // A write the person approved in a conversation with the assistant, with that
  // person's rights. Refusals come back inside the result, whose rid is "ai-write".
  writesvc::Result AssistantWrite(const core::Context& ctx, int64_t tagID, const Any& value,
                                  const User& u);

  // --- Recipe loads ---
  // The check of a plan before a load: every finding as data, nothing written.
  LoadCheck CheckValues(const User& u, const LoadPlan& plan);
  // Writes a plan value by value, stopping at the first value that fails or is not
  // confirmed; nothing written is undone. Never fails: refusals are in the result.
  LoadResult LoadValues(const core::Context& ctx, std::string_view reason,
                        std::string_view password, const User& u, const LoadPlan& plan);

  // --- Momentary holds ---
  HoldState Press(const core::Context& ctx, std::string_view connID, const User& u,
                  const PressRequest& req);
  // A lookup and an assignment; never audited, never writes.
  HoldState Heartbeat(const User& u, std::string_view holdID);
  HoldState Release(const core::Context& ctx, std::string_view holdID, const User& u);
  // End the holds pressed over a connection, or those of a user; return when their
  // releases have finished.
  void ReleaseConn(const core::Context& ctx, std::string_view connID);
  void ReleaseUser(const core::Context& ctx, int64_t userID);
  // The watchdog: one pass per period (50 ms when zero or less) until ctx ends.
  void Run(const core::Context& ctx, core::Duration period);
  // Refuses new screen writes and presses for good, ends every hold, then waits up to
  // wait for running writes and loads. Never outlasts ctx: releases cut short by its
  // deadline are recorded as failed releases.
  void Shutdown(const core::Context& ctx, core::Duration wait);
  // Sorted by hold id, byte order.
  std::vector<HoldInfo> Holds() const;
  // Sorted by tag id.
  std::vector<ReleaseFailure> ReleaseFailures() const;
  // Writes the release value to momentary tags left pressed before the start; a pass at
  // once, then one per period (500 ms when zero or less) while tags remain unsettled.
  void ReleaseOnRestart(const core::Context& ctx, core::Duration period);

  // An administrator's commissioning write of any coil, holding register or item tag.
  // Refusals come back inside the result, whose rid is always "test-write".
  writesvc::Result TestWrite(const core::Context& ctx, int64_t tagID, const Any& value,
                             const User& u);

  // The configuration after defaults, with the switch as it stands.
  writesvc::Config Config() const;

 private:
  friend class detail::ServiceTestPeer;

  // A sliding one-second window of accepted instants, oldest first.
  struct window {
    std::vector<core::WallTime> times;
    bool allow(core::WallTime now, int limit);
  };
  // A confirm token's binding.
  struct confirmToken {
    int64_t userID = 0;
    std::string page, component, action;
    int64_t tagID = 0;
    Any value;
    core::WallTime expires{};
  };
  struct idemKey {
    int64_t user = 0;
    std::string rid;
    bool operator<(const idemKey& o) const { return user != o.user ? user < o.user : rid < o.rid; }
  };
  struct idemEntry {
    std::shared_ptr<detail::signal> done;  // raised once the outcome is stored
    writesvc::Result result;
    HoldState hold;
    core::WallTime expires{};  // zero while the operation runs
  };
  using holdPtr = std::shared_ptr<detail::hold>;
  // A hold in the table: what heartbeats and watchdog passes touch lies in the slot
  // itself, so a pass walks the table without following a pointer per hold.
  struct holdSlot {
    core::WallTime lastBeat{};
    core::WallTime deadline{};
    int64_t userID = 0;
    int64_t tagID = 0;
    holdPtr h;
    std::string id;
  };
  // The holds in force: the slots side by side in one array, which a pass reads in
  // order (nodes of a hash map lie wherever they were allocated, and a pass over them
  // waits on memory at every hold), and an index from hold id to slot. Removing a slot
  // moves the last one into its place. A slot pointer lasts until the next change.
  class holdTable {
   public:
    holdSlot* find(std::string_view id) {
      auto it = index_.find(id);
      return it == index_.end() ? nullptr : &slots_[it->second];
    }
    bool contains(std::string_view id) const { return index_.find(id) != index_.end(); }
    // id must not be in the table.
    void insert(holdSlot s) {
      index_.emplace(s.id, slots_.size());
      slots_.push_back(std::move(s));
    }
    void erase(std::string_view id) {
      if (auto it = index_.find(id); it != index_.end()) eraseAt(it->second);
    }
    // Removes slot i; the slot that was last is at i afterwards.
    void eraseAt(size_t i) {
      index_.erase(index_.find(std::string_view(slots_[i].id)));
      if (i + 1 != slots_.size()) {
        slots_[i] = std::move(slots_.back());
        index_.find(std::string_view(slots_[i].id))->second = i;
      }
      slots_.pop_back();
    }
    holdSlot& operator[](size_t i) { return slots_[i]; }
    size_t size() const { return slots_.size(); }
    auto begin() const { return slots_.begin(); }
    auto end() const { return slots_.end(); }

   private:
    struct hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
      }
    };
    std::vector<holdSlot> slots_;
    std::unordered_map<std::string, size_t, hash, std::equal_to<>> index_;
  };

  // The Active gate: WRITES_DISABLED on a Standby.
  kel::Err standby() const;
  // The remote-control gate for relay users.
  kel::Err remote(const core::Context& ctx, const User& u) const;
  // Whether u may write through the control of req; refusals are core Errors, a
  // dependency's error passes unchanged. Changes no state.
  kel::Result<detail::authorisation> authorise(const core::Context& ctx, std::string_view op,
                                               const User& u, const Request& req) const;
  // The value a screen control sends, checked.
  kel::Result<Any> newValue(const detail::authorisation& a, const Request& req) const;
  kel::Err requireLimits(const detail::authorisation& a) const;
  // The tag's latest value when its quality is exactly "good".
  kel::Result<Any> current(const catalog::Tag& t) const;

  // RATE_LIMITED unless both the user's and the tag's (or stop) window have room; a
  // refusal counts nowhere.
  kel::Err rate(int64_t userID, int64_t tagID, bool stop);
  // At most once a second per user.
  bool shouldAuditRate(int64_t userID);

  using Details = store::AuditDetails;
  // Records; a failure is logged as "audit failed" and never reaches the caller.
  void audit(const core::Context& ctx, std::string_view action, std::string_view entity,
             std::string_view entityID, const User& u, Details details) const;
  kel::Err auditErr(const core::Context& ctx, std::string_view action, std::string_view entity,
                    std::string_view entityID, const User& u, Details details) const;
  // The signature entry of a password-confirmed write; DATABASE_UNAVAILABLE when it
  // cannot be stored, and the caller then writes nothing.
  kel::Err recordSignature(const core::Context& ctx, std::string_view entity,
                           std::string_view entityID, Details details, const User& u) const;

  // The machine write every kind of write shares: the read-back value (none when none
  // came back) or the refusal.
  kel::Result<Any> submit(const core::Context& ctx, const catalog::Tag& t,
                          const catalog::Machine& m, const Any& value, bool release) const;
  kel::Result<Any> write(const core::Context& ctx, const catalog::Tag& t, const catalog::Machine& m,
                         const Any& value) const {
    return submit(ctx, t, m, value, false);
  }

  core::Duration since(core::SteadyTime start) const;
  int64_t msSince(core::SteadyTime start) const;

  // --- Screen writes (screen.cpp) ---
  writesvc::Result execute(const core::Context& ctx, const User& u, const Request& req);
  kel::Err checkToken(const core::Context& ctx, const Any& value, const User& u,
                      const detail::authorisation& a, const Request& req);
  kel::Err spendToken(std::string_view token, const detail::authorisation& a);
  void gcLocked();
  // The value the PLC put back straight after a verified write, if any.
  std::optional<Any> overwritten(const core::Context& ctx, const Any& written,
                                 const detail::authorisation& a) const;
  // inflight_ down by one, waking a drain wait at zero.
  void endInflight();

  // --- Assistant writes (assistant.cpp) ---
  // The controls of published pages the user may operate that write the tag by its
  // fixed id, in the access view's order; momentary controls are never among them.
  std::vector<AllowedWrite> operableControls(const core::Context& ctx, int64_t tagID,
                                             const User& u) const;
  // Whether a momentary control of a published page writes the tag (a template one
  // resolved for the tag's machine).
  bool holdToRun(const core::Context& ctx, const catalog::Snapshot& snap,
                 const catalog::Tag& t) const;

  // --- Recipe load checks (recipes.cpp) ---
  struct plannedWrite {
    LoadItem item;
    catalog::Tag tag;
    Any value;
  };
  struct planChecked {
    LoadCheck check;
    std::vector<plannedWrite> writes;         // in plan order
    std::optional<catalog::Machine> machine;  // none when unknown
  };
  // The context reaches only the remote-write gate.
  planChecked checkPlan(const core::Context& ctx, const User& u, const LoadPlan& plan);
  // Nothing when the running tag reads that the machine stands still.
  std::optional<LoadProblem> machineRunning(int64_t runningTagID) const;
  // Nothing when no hold is active on the machine.
  std::optional<LoadProblem> machineHeld(int64_t machineID) const;

  // --- Recipe loads (load.cpp) ---
  // One load per machine; raises inflight_ for Shutdown.
  kel::Err beginLoad(int64_t machineID);
  void endLoad(int64_t machineID);
  // RATE_LIMITED unless every planned write fits the tag windows in plan order; then
  // records exactly those writes.
  kel::Err rateTags(const std::vector<plannedWrite>& writes);
  // The machine check before each write of a load.
  std::optional<LoadProblem> gate(const catalog::Machine& m, const LoadPlan& plan) const;

  // --- Holds (holds.cpp) ---
  HoldState press(const core::Context& ctx, std::string_view connID, const User& u,
                  const PressRequest& req);
  // Runs op at most once per user and key within the idempotency window.
  HoldState onceHold(const core::Context& ctx, const std::string& key, int64_t userID,
                     const std::function<HoldState()>& op);
  // Ends a hold the caller has taken out of the table. Unbounded (nullptr): the caller
  // cannot cancel it and the press wait and attempts keep their own bounds; bounded
  // (shut-down): everything also ends at ctx's deadline.
  HoldState release(const core::Context& ctx, const detail::hold& h, std::string_view reason,
                    bool bounded = false);
  void dropHold(const std::string& id);

  // --- Ending holds (watchdog.cpp) ---
  std::vector<holdPtr> take(const std::function<bool(const detail::hold&)>& filter);
  void releaseAll(const core::Context& ctx, const std::vector<holdPtr>& holds,
                  std::string_view reason, const std::vector<std::string>& reasons = {},
                  bool bounded = false);
  void check(const core::Context& ctx);
  void clearReleased();
  bool heldTag(int64_t tagID) const;
  // Runs fn on a task of its own; the destructor waits for it.
  void background(std::function<void()> fn);

  writesvc::Config cfg_;
  Deps d_;
  core::Logger log_;
  const core::Clock& clock_;

  mutable std::mutex mu_;
  // Under mu_: the switch is cfg_.Enabled; everything below.
  std::unordered_map<std::string, confirmToken> tokens_;
  std::map<idemKey, idemEntry> done_;
  std::condition_variable idemDone_;
  std::unordered_map<int64_t, window> userRate_, tagRate_, stopRate_;
  std::unordered_map<int64_t, core::WallTime> lastRateAu_;
  holdTable holds_;
  bool closing_ = false;
  int inflight_ = 0;                                 // screen writes and recipe loads under way
  std::vector<std::function<void()>> drainWaiters_;  // woken when inflight_ reaches 0
  std::map<int64_t, ReleaseFailure> failed_;
  std::unordered_map<int64_t, bool> loading_;

  // Background release tasks still running.
  std::mutex bgMu_;
  std::condition_variable bgDone_;
  int background_ = 0;
};

// A service over d with the defaults applied.
std::unique_ptr<Service> New(Deps d);

}  // namespace kel::writesvc
