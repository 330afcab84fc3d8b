#include "internal/recipes/monitor.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "internal/catalog/catalog.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/decode/decode.hpp"
#include "internal/recipes/internal.hpp"
#include "internal/store/audit.hpp"

namespace kel::recipes {

namespace json = boost::json;

namespace {

constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kReloadEvery = std::chrono::seconds(30);
constexpr auto kDefaultHold = std::chrono::seconds(5);

bool isNumber(const Value& v) { return v.IsFloat() || v.IsInt() || v.IsUint(); }
double number(const Value& v) {
  if (v.IsFloat()) return v.Float();
  if (v.IsInt()) return static_cast<double>(v.Int());
  return static_cast<double>(v.Uint());
}

void writeValue(core::JsonWriter& w, const Value& v) {
  if (!decode::WriteJSON(w, v)) w.Null();
}

std::string fieldsJSON(const std::vector<VarianceField>& fields) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const VarianceField& f : fields) WriteJSON(w, f);
  w.EndArray();
  return out;
}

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
  if (e.EndedAt)
    w.String(core::FormatTime(*e.EndedAt));
  else
    w.Null();
  w.Field("endedHow", e.EndedHow);
  w.EndObject();
}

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

bool sameValue(const Value& recipe, const Value& live, const catalog::Tag& tag) {
  if (decode::Equal(recipe, live, tag.Spec)) return true;
  if (isNumber(recipe) && isNumber(live) && tag.Deadband > 0)
    return std::fabs(number(recipe) - number(live)) <= tag.Deadband;
  return false;
}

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

Monitor::~Monitor() = default;

core::Duration Monitor::hold() const {
  return Hold > core::Duration::zero() ? Hold : core::Duration(kDefaultHold);
}

void Monitor::warn(const kel::Err& err) const {
  if (Log) Log->Warn("recipe variance log", {{"err", err}});
}

void Monitor::Run(const core::Context& ctx) {
  rules_.clear();
  stale_.store(true);
  while (!ctx.Done()) {
    Step(ctx, Clock->Now());
    if (!Clock->Sleep(ctx, kTick)) break;
  }
  Wait();
  std::unique_lock lk(mu_);
  states_.clear();
}

void Monitor::drainRuleDone() {
  std::lock_guard lk(doneMu_);
  // A finished firing frees its rule for the next one (the rule steps read rules_).
  ruleDone_.clear();
}

void Monitor::Wait() {
  std::unique_lock lk(doneMu_);
  doneCv_.wait(lk, [&] {
    ruleDone_.clear();  // a firing blocked on a full queue can then finish
    return inFlight_ == 0;
  });
  ruleDone_.clear();
}

kel::Err Monitor::reloadRules(const core::Context&) { return {}; }
void Monitor::stepRules(const core::Context&, core::WallTime) {}

void Monitor::Step(const core::Context& ctx, core::WallTime now) {
  drainRuleDone();
  const bool wasStale = stale_.exchange(false);
  if (wasStale || !loaded_ || now - lastLoad_ >= kReloadEvery) {
    if (kel::Err e = reload(ctx, now)) {
      stale_.store(true);
      if (Log && !ctx.Done()) Log->Warn("recipe monitor", {{"err", e}});
      if (!loaded_) return;
    }
  }
  stepRules(ctx, now);
  std::map<int64_t, Variance> next;
  auto snap = Catalog ? Catalog->Snapshot() : nullptr;
  if (snap) {
    for (auto& [id, a] : actives_) {
      Variance v = compare(*snap, a);
      track(ctx, a, v, now);
      next.emplace(id, std::move(v));
    }
  }
  std::unique_lock lk(mu_);
  states_ = std::move(next);
}

kel::Err Monitor::reload(const core::Context& ctx, core::WallTime now) {
  std::map<int64_t, activeRecipe> actives;
  {
    auto rows = DB->Query(ctx,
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
    auto t = GetTemplate(ctx, *DB, tid);
    if (!t) return t.err();
    a.tpl = std::move(*t);
    if (auto old = actives_.find(tid);
        old != actives_.end() && old->second.loadedAt == a.loadedAt) {
      a.diffSince = old->second.diffSince;
      a.okSince = old->second.okSince;
    }
  }
  std::map<int64_t, openVariance> opens;
  {
    auto rows = DB->Query(ctx,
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
  const bool online = a.tpl.MachineID && Live && Live->Online(*a.tpl.MachineID);
  bool unknown = false;
  for (const Field& f : a.tpl.Fields) {
    auto val = a.values.find(f.Key);
    if (val == a.values.end()) continue;
    VarianceField vf;
    vf.Key = f.Key;
    vf.Label = f.Label;
    vf.Unit = f.Unit;
    vf.Recipe = val->second;
    if (f.TagID) {
      if (const catalog::Tag* tag = snap.Tag(*f.TagID)) {
        vf.Tag = tag->Path;
        auto lv = Live ? Live->Latest(tag->ID) : std::nullopt;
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
  if (kel::Err e = store::AppendAudit(ctx, *DB, ev)) warn(e);
}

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
    auto r = DB->Exec(ctx,
                      "UPDATE recipe_variance_log SET ended_at = $2, ended_how = "
                      "'back_to_recipe' WHERE id = $1 AND ended_at IS NULL",
                      {open->second.id, now});
    if (!r) {
      warn(r.err());
      return;
    }
    opens_.erase(open);
    v.Since.reset();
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
      if (keys == open->second.keys) return;
      auto r = DB->Exec(ctx,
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
      open->second.keys = keys;
      return;
    }
    if (now - a.diffSince < hold()) return;
    int64_t id = 0;
    auto row = DB->QueryRow(ctx,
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
    opens_[tid] =
        openVariance{id, std::chrono::floor<std::chrono::microseconds>(a.diffSince), keys};
    v.Since = opens_[tid].started;
    audit(ctx, "recipe_variance_started", a, &list);
    return;
  }
  a.diffSince = {};
  a.okSince = {};
}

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

std::vector<std::string> Monitor::Stuck(core::WallTime now, core::Duration d) const {
  std::vector<std::string> out;
  for (const Variance& v : States())
    if (v.State == "variance" && v.Since && now - *v.Since >= d) out.push_back(v.Recipe);
  return out;
}

}  // namespace kel::recipes
