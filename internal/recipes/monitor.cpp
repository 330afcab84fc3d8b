/*
 * Ticks over the active recipes: Step frees rules whose firings have finished, reloads from the
 * database when marked stale or when 30 s have passed, evaluates the rules, then compares and
 * tracks each active recipe and publishes the result. actives_, opens_ and rules_ have no lock, so
 * they belong to the one task that calls Run or Step. Readers share only states_, under mu_.
 * Firing threads share ruleDone_ and inFlight_ under doneMu_ and report back by rule id, which
 * keeps slow loads out of the tick.
 */
#include "internal/recipes/monitor.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/formula.hpp"
#include "internal/recipes/internal.hpp"
#include "internal/store/audit.hpp"

namespace kel::recipes {

namespace json = boost::json;

namespace {
// Ranks confirmation levels so that they can be compared. A string other than these three ranks 0,
// the same as no confirmation.
int weight(std::string_view c) {
  if (c == "confirm") return 1;
  if (c == "confirm_with_reason") return 2;
  if (c == "confirm_with_password") return 3;
  return 0;
}
}  // namespace

namespace {

constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kReloadEvery = std::chrono::seconds(30);
constexpr auto kDefaultHold = std::chrono::seconds(5);

// Guards number(), which takes whatever is neither float nor signed to be unsigned.
bool isNumber(const Value& v) { return v.IsFloat() || v.IsInt() || v.IsUint(); }
// Needs isNumber(v). Integers beyond 2^53 are rounded to the nearest double, so their last digits
// can be lost.
double number(const Value& v) {
  if (v.IsFloat()) return v.Float();
  if (v.IsInt()) return static_cast<double>(v.Int());
  return static_cast<double>(v.Uint());
}

// The caller has already written the key, so a value that cannot be written becomes null to keep
// the object well formed.
void writeValue(core::JsonWriter& w, const Value& v) {
  if (!decode::WriteJSON(w, v)) w.Null();
}

// Builds the text stored in the log's fields column, in the form that decodeFields reads back.
std::string fieldsJSON(const std::vector<VarianceField>& fields) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const VarianceField& f : fields) WriteJSON(w, f);
  w.EndArray();
  return out;
}

// Reads leniently: anything but an array gives an empty list, elements that are not objects are
// skipped, and a missing or non-string text member keeps its default, so a field without a state
// stays "unknown".
std::vector<VarianceField> decodeFields(const json::value& v) {
  std::vector<VarianceField> out;
  if (!v.is_array()) return out;
  for (const json::value& e : v.get_array()) {
    if (!e.is_object()) continue;
    const json::object& o = e.get_object();
    VarianceField f;
    auto str = [&](std::string_view k, std::string& dst) {
      if (auto p = o.find(k); p != o.end() && p->value().is_string())
        dst = std::string(p->value().get_string());
    };
    str("key", f.Key);
    str("label", f.Label);
    str("unit", f.Unit);
    str("tag", f.Tag);
    str("state", f.State);
    if (auto p = o.find("recipe"); p != o.end()) f.Recipe = detail::FromJSONValue(p->value());
    if (auto p = o.find("live"); p != o.end()) f.Live = detail::FromJSONValue(p->value());
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Serves the API and the stored log column alike. A key renamed here must be renamed in
// decodeFields too, and rows already stored keep the old key.
void WriteJSON(core::JsonWriter& w, const VarianceField& f) {
  w.BeginObject();
  w.Field("key", f.Key).Field("label", f.Label).Field("unit", f.Unit).Field("tag", f.Tag);
  w.Key("recipe");
  writeValue(w, f.Recipe);
  w.Key("live");
  writeValue(w, f.Live);
  w.Field("state", f.State);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Variance& v) {
  w.BeginObject();
  w.Field("templateId", v.TemplateID)
      .Field("template", v.Template)
      .Field("recipeId", v.RecipeID)
      .Field("recipe", v.Recipe)
      .Field("version", v.Version)
      .Field("complete", v.Complete)
      .Field("loadedAt", core::FormatTime(v.LoadedAt))
      .Field("loadedBy", v.LoadedBy)
      .Field("state", v.State)
      .Key("since");
  // Null means that no log entry is open for this template, which includes a difference still
  // inside its hold time.
  if (v.Since)
    w.String(core::FormatTime(*v.Since));
  else
    w.Null();
  w.Key("fields").BeginArray();
  for (const VarianceField& f : v.Fields) WriteJSON(w, f);
  w.EndArray();
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const VarianceEntry& e) {
  w.BeginObject();
  w.Field("id", e.ID)
      .Field("templateId", e.TemplateID)
      .Field("recipeId", e.RecipeID)
      .Field("recipe", e.Recipe)
      .Field("version", e.Version);
  w.Key("fields").BeginArray();
  for (const VarianceField& f : e.Fields) WriteJSON(w, f);
  w.EndArray();
  w.Field("startedAt", core::FormatTime(e.StartedAt)).Key("endedAt");
  // Null marks an entry that is still running.
  if (e.EndedAt)
    w.String(core::FormatTime(*e.EndedAt));
  else
    w.Null();
  w.Field("endedHow", e.EndedHow);
  w.EndObject();
}

// A negative limit becomes 0 and gives an empty list, because PostgreSQL rejects a negative LIMIT.
// Entries with the same start are ordered by id. One row whose fields are not valid JSON fails the
// whole call.
Result<std::vector<VarianceEntry>> VarianceLog(const core::Context& ctx, store::Q& q,
                                               int64_t templateID, int limit) {
  auto rows = q.Query(ctx,
                      "SELECT id, template_id, recipe_id, recipe_name, version, fields::text, "
                      "started_at, ended_at, ended_how FROM recipe_variance_log "
                      "WHERE template_id = $1 ORDER BY started_at DESC, id DESC LIMIT $2",
                      {templateID, static_cast<int64_t>(std::max(limit, 0))});
  if (!rows) return rows.err();
  std::vector<VarianceEntry> out;
  while (rows->Next()) {
    VarianceEntry e;
    std::string fields;
    if (kel::Err err = rows->Scan(e.ID, e.TemplateID, e.RecipeID, e.Recipe, e.Version, fields,
                                  e.StartedAt, e.EndedAt, e.EndedHow))
      return err;
    auto doc = core::ParseJSON(fields);
    if (!doc) return kel::Err::Wrap(doc.err(), "variance log {} fields", e.ID);
    e.Fields = decodeFields(*doc);
    out.push_back(std::move(e));
  }
  if (kel::Err err = rows->Error()) return err;
  return out;
}

// Equality under the tag's own spec comes first and works for values of any type. The deadband
// helps only two numbers, and its edge still counts as equal: with recipe 50 and a deadband of
// 0.5, live 50.5 matches and 50.75 differs.
bool sameValue(const Value& recipe, const Value& live, const catalog::Tag& tag) {
  if (decode::Equal(recipe, live, tag.Spec, model::ApplyFormula)) return true;
  if (isNumber(recipe) && isNumber(live) && tag.Deadband > 0)
    return std::fabs(number(recipe) - number(live)) <= tag.Deadband;
  return false;
}

// Gives "speed\ntemp\n" for the fields speed and temp, exactly as track builds it, since the two
// strings are compared whole and in order. Unreadable text gives an empty string, so the next
// logged difference rewrites the row's fields.
std::string fieldKeys(std::string_view text) {
  auto doc = core::ParseJSON(text);
  if (!doc || !doc->is_array()) return {};
  std::string out;
  for (const VarianceField& f : decodeFields(*doc)) {
    out += f.Key;
    out += '\n';
  }
  return out;
}

// The monitor passes itself as the loader's Invalidator. Without a write gate loader_ stays empty,
// and stepRules returns before it looks at a rule.
Monitor::Monitor(const MonitorDeps& d) : d_(d) {
  if (d_.Writes) loader_.emplace(LoaderDeps{d_.DB, d_.Writes, this, d_.Log});
}

// Firing threads use this object, and destroying a std::thread that is still joinable terminates
// the process, so they are joined before the members go.
Monitor::~Monitor() { Wait(); }

// The one hold time applies both to opening a log entry and to ending it.
core::Duration Monitor::hold() const {
  return d_.Hold > core::Duration::zero() ? d_.Hold : core::Duration(kDefaultHold);
}

void Monitor::warn(const kel::Err& err) const {
  if (d_.Log) d_.Log->Warn("recipe variance log", {{"err", err}});
}

void Monitor::Run(const core::Context& ctx) {
  // Forgetting the rule states makes the first good value of each selector a new baseline, so a
  // change that happened between two runs does not fire. The stale mark makes the first Step read
  // the rules again.
  rules_.clear();
  stale_.store(true);
  while (!ctx.Done()) {
    Step(ctx, d_.Clock->Now());
    if (!d_.Clock->Sleep(ctx, kTick)) break;
  }
  // Firings run on a context that ctx does not cancel, so the end of the loop alone does not stop
  // them.
  Wait();
  std::unique_lock lk(mu_);
  states_.clear();
}

namespace {
// A firing that finds this many finished ids queued blocks in its own thread until Step or Wait
// empties the queue.
constexpr size_t kRuleDoneCap = 1024;
}  // namespace

// Runs on the ticking task because rules_ has no lock. An id whose rule a reload has dropped is
// ignored.
void Monitor::markDone(const std::vector<int64_t>& ids) {
  for (int64_t id : ids)
    if (auto it = rules_.find(id); it != rules_.end()) it->second.busy = false;
}

// Copies the ids out under doneMu_ and updates the rules after releasing it. The notify wakes
// firings that wait for room in the queue.
void Monitor::drainRuleDone() {
  std::vector<int64_t> ids;
  {
    std::lock_guard lk(doneMu_);
    ids.assign(ruleDone_.begin(), ruleDone_.end());
    ruleDone_.clear();
  }
  doneCv_.notify_all();
  markDone(ids);
}

// A firing queues its id before it lowers inFlight_, so once the count is 0 ids holds every
// finished rule not yet drained by a tick.
void Monitor::Wait() {
  std::vector<int64_t> ids;
  {
    std::unique_lock lk(doneMu_);
    // Emptying the queue while waiting lets a firing blocked on a full queue finish.
    doneCv_.wait(lk, [&] {
      ids.insert(ids.end(), ruleDone_.begin(), ruleDone_.end());
      ruleDone_.clear();
      doneCv_.notify_all();
      return inFlight_ == 0;
    });
  }
  // A thread still calls notify_all after lowering inFlight_, so only the join proves that it no
  // longer touches the monitor.
  for (std::thread& t : firings_)
    if (t.joinable()) t.join();
  firings_.clear();
  markDone(ids);
}

// Replaces the rule table but carries a rule's timers over when it was and still is enabled on the
// same selector tag. Otherwise the state starts afresh, so a rule just enabled or moved to another
// tag takes the present value as its baseline and does not fire on it. A failed read leaves rules_
// as it was.
kel::Err Monitor::reloadRules(const core::Context& ctx) {
  auto list = ListRules(ctx, *d_.DB);
  if (!list) return list.err();
  std::map<int64_t, ruleState> next;
  for (Rule& r : *list) {
    ruleState st;
    if (auto old = rules_.find(r.ID); old != rules_.end() && old->second.rule.Enabled &&
                                      r.Enabled &&
                                      old->second.rule.SelectorTagID == r.SelectorTagID)
      st = old->second;
    // The stored rule overwrites the copied one, so an edited debounce, cooldown or template
    // applies at once while the timers run on.
    st.rule = std::move(r);
    next.emplace(st.rule.ID, std::move(st));
  }
  // A firing in flight keeps its rule busy until it reports back.
  for (auto& [id, st] : next)
    if (auto old = rules_.find(id); old != rules_.end() && old->second.busy) st.busy = true;
  rules_ = std::move(next);
  return {};
}

// Fires a rule once its selector has held a new value for the debounce time. With DebounceMs 2000
// and "A" handled, "B" first seen at second 10 is held back at 11 and fires at 12. If the selector
// returns to "A" before that, text equals handled again and nothing fires.
void Monitor::stepRules(const core::Context& ctx, core::WallTime now) {
  if (!loader_ || !d_.Live) return;
  for (auto& [id, st] : rules_) {
    const Rule& r = st.rule;
    if (!r.Enabled || !r.SelectorTagID) continue;
    auto v = d_.Live->Latest(*r.SelectorTagID);
    // A missing or bad reading changes no state: it neither counts as a new value nor restarts the
    // debounce.
    if (!v || v->Q != live::kGood) continue;
    const std::string text = selectorText(v->V);
    // The value found at the start counts as handled, so starting the service does not load a
    // recipe by itself.
    if (!st.started) {
      st.started = true;
      st.seen = st.handled = text;
      st.changedAt = now;
      continue;
    }
    if (text != st.seen) {
      st.seen = text;
      st.changedAt = now;
    }
    if (text == st.handled || st.busy ||
        now - st.changedAt < std::chrono::milliseconds(r.DebounceMs))
      continue;
    // A rule in its cooldown stays pending, because handled still holds the old value and a later
    // tick tries again. A zero lastFire means that it has not fired yet.
    if (st.lastFire != core::WallTime{} &&
        now - st.lastFire < std::chrono::milliseconds(r.CooldownMs))
      continue;
    // Set before the test for an empty or "0" selector, so that these count as handled without a
    // firing or a cooldown. A selector going 7, 0, 7 can therefore fire for 7 twice, provided the
    // 0 outlasts the debounce.
    st.handled = text;
    if (text.empty() || text == "0") continue;
    st.lastFire = now;
    st.busy = true;
    {
      // Counted before the thread exists, so Wait cannot see 0 while a firing is about to start.
      std::lock_guard lk(doneMu_);
      ++inFlight_;
    }
    // Ending the service must not cut off a load half way, so the firing gets a context without
    // the cancellation.
    const core::Context fctx = core::WithoutCancel(ctx);
    // The rule and the text are captured by value, because a reload may replace rules_ while the
    // thread runs.
    firings_.emplace_back([this, fctx, rule = r, text] {
      std::pair<std::string, std::string> out;
      // An exception that leaves a thread function terminates the process, so one from fire
      // becomes a "failed" outcome.
      try {
        out = fire(fctx, rule, text);
      } catch (const std::exception& e) {
        warn(kel::Err::Newf("recipe rule {}: {}", rule.Name, e.what()));
        out = {"failed", "The recipe could not be read. The details are in the log."};
      }
      {
        std::unique_lock lk(doneMu_);
        doneCv_.wait(lk, [&] { return ruleDone_.size() < kRuleDoneCap; });
        ruleDone_.push_back(rule.ID);
      }
      auto up = d_.DB->Exec(fctx,
                            "UPDATE recipe_rules SET last_value = $2, last_at = now(), "
                            "last_result = $3, last_message = $4 WHERE id = $1",
                            {rule.ID, text, out.first, out.second});
      if (!up) warn(up.err());
      {
        // Lowered only after the outcome has been stored, so Wait covers that write too.
        std::lock_guard lk(doneMu_);
        --inFlight_;
      }
      doneCv_.notify_all();
    });
  }
}

// The detail values are JSON text, so plain strings are quoted and escaped first. recipeID is 0
// when the refusal comes before a recipe was found.
void Monitor::refuseAudit(const core::Context& ctx, const Rule& r, int64_t recipeID,
                          const std::string& text, const std::string& message) {
  store::AuditEvent ev;
  ev.Username = "rule: " + r.Name;
  ev.Action = "recipe_rule_rejected";
  ev.Entity = "recipe";
  ev.EntityID = std::to_string(recipeID);
  std::string name, value, msg;
  core::AppendJSONString(name, r.Name);
  core::AppendJSONString(value, text);
  core::AppendJSONString(msg, message);
  ev.Details = store::AuditDetails{{"rule", name}, {"value", value}, {"message", msg}};
  if (kel::Err e = store::AppendAudit(core::WithoutCancel(ctx), *d_.DB, ev)) warn(e);
}

// The checks run in order and the first one to object decides the message. "refused" is a decision
// of these checks and leaves an audit entry through refuse; "failed" is a read error or a load
// that did not succeed.
std::pair<std::string, std::string> Monitor::fire(const core::Context& ctx, const Rule& r,
                                                  const std::string& text) {
  auto refuse = [&](int64_t recipeID, std::string message) {
    refuseAudit(ctx, r, recipeID, text, message);
    return std::pair<std::string, std::string>{"refused", std::move(message)};
  };
  auto t = GetTemplate(ctx, *d_.DB, r.TemplateID);
  if (!t) return refuse(0, "The rule's template no longer exists.");
  auto snap = d_.Catalog ? d_.Catalog->Snapshot() : nullptr;
  if (snap && t->MachineID)
    if (const catalog::Machine* m = snap->Machine(*t->MachineID)) t->Machine = m->Name;
  // The selector text is matched through the normalised key, not through the display name.
  auto found =
      readRecipes(ctx, *d_.DB, "r.template_id = $1 AND r.deleted_at IS NULL AND r.key_norm = $2",
                  {t->ID, masterKey(text)});
  if (!found) {
    warn(found.err());
    return {"failed", "The recipe could not be read. The details are in the log."};
  }
  if (found->empty()) return refuse(0, fmt::format("No recipe is named {}.", core::Quote(text)));
  Recipe rec = std::move(found->front());
  // readRecipes leaves the name empty; it takes the template to build it.
  rec.Finish(*t);
  if (!t->InterlockTagID)
    return refuse(rec.ID,
                  "This template has no running check, so a rule does not load it: nobody would "
                  "see whether the machine is running.");
  if (t->ApprovalRequired && rec.Status != "approved")
    return refuse(rec.ID,
                  "The latest version of this recipe is not approved, so a rule does not load it.");
  // A plain confirm ranks 1 and passes. The levels that want typed input rank 2 and 3.
  if (snap && weight(strictestConfirm(*snap, *t)) >= 2)
    return refuse(rec.ID,
                  "This recipe has tags that need a person's reason or signature, so a rule does "
                  "not load it.");
  const writesvc::User u{0, "rule: " + r.Name, false, "user", true, false};
  writesvc::LoadResult res = loader_->Load(ctx, u, rec, *t, "", "", r.Name, 1);
  if (res.OK) return {"loaded", ""};
  return {"failed", res.Message};
}

void Monitor::Step(const core::Context& ctx, core::WallTime now) {
  // Drained first, so a rule whose firing has just finished can fire again in this same tick.
  drainRuleDone();
  // The mark is cleared before the database is read. An Invalidate that arrives during the reload
  // sets it again and causes another reload on the next tick, so no change is lost.
  const bool wasStale = stale_.exchange(false);
  if (wasStale || !loaded_ || now - lastLoad_ >= kReloadEvery) {
    if (kel::Err e = reload(ctx, now)) {
      // A failed reload is tried again on the next tick. Meanwhile the tick goes on with the data
      // it holds, unless nothing has been loaded yet.
      stale_.store(true);
      if (d_.Log && !ctx.Done()) d_.Log->Warn("recipe monitor", {{"err", e}});
      if (!loaded_) return;
    }
  }
  stepRules(ctx, now);
  std::map<int64_t, Variance> next;
  auto snap = d_.Catalog ? d_.Catalog->Snapshot() : nullptr;
  // Without a catalog snapshot next stays empty, and so does the published list.
  if (snap) {
    for (auto& [id, a] : actives_) {
      Variance v = compare(*snap, a);
      // Must come before the move into next, because track fills in v.Since.
      track(ctx, a, v, now);
      next.emplace(id, std::move(v));
    }
  }
  // All comparing and database work is done by now, so readers wait only for the exchange of the
  // map.
  std::unique_lock lk(mu_);
  states_ = std::move(next);
}

// Collects active recipes and open entries in local maps and swaps them in only when both are
// complete, so an error on the way leaves the old data whole. The rules follow last; if they fail,
// the new recipes stay in use and the error still asks for another reload.
kel::Err Monitor::reload(const core::Context& ctx, core::WallTime now) {
  std::map<int64_t, activeRecipe> actives;
  {
    // The block destroys the result set before GetTemplate runs its own queries on the same
    // database handle.
    auto rows = d_.DB->Query(ctx,
                             "SELECT a.template_id, a.recipe_id, a.recipe_name, a.version, "
                             "a.complete, a.data::text, a.loaded_at, a.loaded_by "
                             "FROM recipe_active a JOIN recipe_templates t ON t.id = a.template_id "
                             "WHERE t.deleted_at IS NULL");
    if (!rows) return rows.err();
    while (rows->Next()) {
      int64_t tid = 0;
      activeRecipe a;
      std::string data;
      if (kel::Err e = rows->Scan(tid, a.recipeID, a.recipe, a.version, a.complete, data,
                                  a.loadedAt, a.loadedBy))
        return e;
      auto vals = ValuesFromJSON(data);
      if (!vals) return kel::Err::Wrap(vals.err(), "active recipe of template {}", tid);
      a.values = std::move(*vals);
      actives.emplace(tid, std::move(a));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  for (auto& [tid, a] : actives) {
    auto t = GetTemplate(ctx, *d_.DB, tid);
    if (!t) return t.err();
    a.tpl = std::move(*t);
    // The same loadedAt means the same load, so its hold timers continue. A new load starts them
    // from zero.
    if (auto old = actives_.find(tid);
        old != actives_.end() && old->second.loadedAt == a.loadedAt) {
      a.diffSince = old->second.diffSince;
      a.okSince = old->second.okSince;
    }
  }
  std::map<int64_t, openVariance> opens;
  {
    // Entries left open by an earlier run are taken up again here, so a variance that outlasts a
    // restart keeps its row and its start time.
    auto rows = d_.DB->Query(ctx,
                             "SELECT id, template_id, started_at, fields::text FROM "
                             "recipe_variance_log WHERE ended_at IS NULL");
    if (!rows) return rows.err();
    while (rows->Next()) {
      openVariance o;
      int64_t tid = 0;
      std::string fields;
      if (kel::Err e = rows->Scan(o.id, tid, o.started, fields)) return e;
      o.keys = fieldKeys(fields);
      opens.emplace(tid, std::move(o));
    }
    if (kel::Err e = rows->Error()) return e;
  }
  actives_ = std::move(actives);
  opens_ = std::move(opens);
  lastLoad_ = now;
  loaded_ = true;
  return reloadRules(ctx);
}

// Fields start as "unknown" and become "match" or "differs" only with a good live value from an
// online machine. For the whole recipe a difference outranks an unknown, and an unknown outranks
// "ok": one differing and one unknown field give "variance", a matching and an unknown one give
// "unknown".
Variance Monitor::compare(const catalog::Snapshot& snap, const activeRecipe& a) const {
  Variance v;
  v.TemplateID = a.tpl.ID;
  v.Template = a.tpl.Name;
  v.RecipeID = a.recipeID;
  v.Recipe = a.recipe;
  v.Version = a.version;
  v.Complete = a.complete;
  v.LoadedAt = a.loadedAt;
  v.LoadedBy = a.loadedBy;
  // The last reading of a machine that is offline may be old, so it is not compared even if its
  // quality is good. A template without a machine never counts as online.
  const bool online = a.tpl.MachineID && d_.Live && d_.Live->Online(*a.tpl.MachineID);
  bool unknown = false;
  for (const Field& f : a.tpl.Fields) {
    auto val = a.values.find(f.Key);
    // A template field without a value in the loaded recipe has nothing to compare with and is
    // left out.
    if (val == a.values.end()) continue;
    VarianceField vf;
    vf.Key = f.Key;
    vf.Label = f.Label;
    vf.Unit = f.Unit;
    vf.Recipe = val->second;
    if (f.TagID) {
      if (const catalog::Tag* tag = snap.Tag(*f.TagID)) {
        vf.Tag = tag->Path;
        auto lv = d_.Live ? d_.Live->Latest(tag->ID) : std::nullopt;
        if (online && lv && lv->Q == live::kGood) {
          vf.Live = lv->V;
          vf.State = sameValue(vf.Recipe, lv->V, *tag) ? "match" : "differs";
          if (vf.State == "differs") v.State = "variance";
        }
      }
    }
    if (vf.State == "unknown") unknown = true;
    v.Fields.push_back(std::move(vf));
  }
  if (unknown && v.State == "ok") v.State = "unknown";
  return v;
}

// fields is already a JSON list and goes in unquoted; it is null when an entry ends.
void Monitor::audit(const core::Context& ctx, std::string_view action, const activeRecipe& a,
                    const std::string* fields) {
  store::AuditEvent ev;
  ev.Username = "system";
  ev.Action = std::string(action);
  ev.Entity = "recipe";
  ev.EntityID = std::to_string(a.recipeID);
  std::string name, tpl;
  core::AppendJSONString(name, a.recipe);
  core::AppendJSONString(tpl, a.tpl.Name);
  store::AuditDetails d{
      {"recipe", name}, {"version", std::to_string(a.version)}, {"template", tpl}};
  if (fields) d["fields"] = *fields;
  ev.Details = std::move(d);
  if (kel::Err e = store::AppendAudit(ctx, *d_.DB, ev)) warn(e);
}

// Turns the state of each tick into log entries, with the hold time as a filter. With 5 s, a
// difference first seen at second 100 is logged at 105 with start 100; if it is gone from second
// 200 on, the entry ends at 205. opens_ mirrors the open rows, and stale_ is set wherever the
// database turns out to disagree.
void Monitor::track(const core::Context& ctx, activeRecipe& a, Variance& v, core::WallTime now) {
  const int64_t tid = a.tpl.ID;
  auto open = opens_.find(tid);
  if (open != opens_.end()) v.Since = open->second.started;
  if (v.State == "ok") {
    a.diffSince = {};
    if (open == opens_.end()) return;
    if (a.okSince == core::WallTime{}) a.okSince = now;
    if (now - a.okSince < hold()) return;
    // The loader may have ended the entry meanwhile; then it is no longer ours to end.
    auto r = d_.DB->Exec(ctx,
                         "UPDATE recipe_variance_log SET ended_at = $2, ended_how = "
                         "'back_to_recipe' WHERE id = $1 AND ended_at IS NULL",
                         {open->second.id, now});
    // The entry and okSince stay as they are, so the next tick tries again.
    if (!r) {
      warn(r.err());
      return;
    }
    opens_.erase(open);
    v.Since.reset();
    // No row changed, so the entry had already been ended elsewhere. It is not audited a second
    // time; a reload fetches the real state.
    if (r->rowsAffected == 0) {
      stale_.store(true);
      return;
    }
    audit(ctx, "recipe_variance_ended", a, nullptr);
    return;
  }
  if (v.State == "variance") {
    a.okSince = {};
    if (a.diffSince == core::WallTime{}) a.diffSince = now;
    std::vector<VarianceField> differing;
    for (const VarianceField& f : v.Fields)
      if (f.State == "differs") differing.push_back(f);
    const std::string list = fieldsJSON(differing);
    std::string keys;
    for (const VarianceField& f : differing) keys += f.Key + "\n";
    if (open != opens_.end()) {
      // The row is rewritten only when the set of differing fields changes. New live values in the
      // same fields leave the stored ones as they were.
      if (keys == open->second.keys) return;
      auto r = d_.DB->Exec(ctx,
                           "UPDATE recipe_variance_log SET fields = $2::jsonb "
                           "WHERE id = $1 AND ended_at IS NULL",
                           {open->second.id, list});
      if (!r) {
        warn(r.err());
        return;
      }
      if (r->rowsAffected == 0) {
        opens_.erase(open);
        v.Since.reset();
        stale_.store(true);
        return;
      }
      // Remembered only after the update succeeded, so a failed one is repeated on the next tick.
      open->second.keys = keys;
      return;
    }
    if (now - a.diffSince < hold()) return;
    int64_t id = 0;
    // If the template already has an open entry, the insert does nothing and returns no row. The
    // reload asked for below then picks up the existing entry.
    auto row =
        d_.DB->QueryRow(ctx,
                        "INSERT INTO recipe_variance_log (template_id, recipe_id, recipe_name, "
                        "version, fields, started_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6) "
                        "ON CONFLICT (template_id) WHERE ended_at IS NULL DO NOTHING "
                        "RETURNING id",
                        {tid, a.recipeID, a.recipe, a.version, list, a.diffSince});
    if (kel::Err e = row.Error()) {
      warn(e);
      stale_.store(true);
      return;
    }
    if (!row.Found() || row.Scan(id)) {
      stale_.store(true);
      return;
    }
    // PostgreSQL keeps microseconds, so the start is cut to the same precision as the value a
    // later reload reads back.
    opens_[tid] =
        openVariance{id, std::chrono::floor<std::chrono::microseconds>(a.diffSince), keys};
    v.Since = opens_[tid].started;
    audit(ctx, "recipe_variance_started", a, &list);
    return;
  }
  // An unknown state breaks both hold times, which must pass without a gap. An entry that is open
  // stays open.
  a.diffSince = {};
  a.okSince = {};
}

// Copies under the shared lock and sorts after releasing it. Equal template names keep the order
// of their ids, because the map is ordered by id and the sort is stable.
std::vector<Variance> Monitor::States() const {
  std::vector<Variance> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& kv : states_) out.push_back(kv.second);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Variance& a, const Variance& b) { return a.Template < b.Template; });
  return out;
}

// Since is set only for a logged variance, so a difference still in its hold time is not reported.
// One that has lasted exactly d is.
std::vector<std::string> Monitor::Stuck(core::WallTime now, core::Duration d) const {
  std::vector<std::string> out;
  for (const Variance& v : States())
    if (v.State == "variance" && v.Since && now - *v.Since >= d) out.push_back(v.Recipe);
  return out;
}

}  // namespace kel::recipes
