/*
 * Works out which tag values a recipe would write, has them written and keeps the records of the
 * load. PlanFor lets Effective choose the version that counts under the approval rule, then lets
 * Plan turn its values into tag items. Reasons not to load travel inside the plan as blockers,
 * while a returned error means that a lookup failed. Loader::Load passes the plan to the write
 * service, then updates the recipe's last load, the template's active recipe and the batch record.
 */
#include "internal/recipes/load.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "internal/core/context.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/recipes/versions.hpp"

namespace kel::recipes {

namespace {
writesvc::LoadProblem problem(std::string code, std::string message) {
  return writesvc::LoadProblem{std::move(code), std::move(message)};
}
}  // namespace

writesvc::Any ToAny(const Value& v) { return writesvc::Any(v); }

ValueMap Scaled(const Template& t, const ValueMap& values, double factor) {
  ValueMap out = values;
  // Returning before the loop keeps unscaled values exact, as they skip the rounding below.
  if (factor == 1) return out;
  for (const Field& f : t.Fields) {
    if (!f.Scalable) continue;
    auto it = out.find(f.Key);
    if (it == out.end() || !it->second.IsFloat() || !std::isfinite(it->second.Float())) continue;
    // Rounding to six decimals removes floating-point residue: 0.1 times 3 gives
    // 0.30000000000000004, which becomes 0.3.
    it->second = Value(std::round((it->second.Float() * factor) * 1e6) / 1e6);
  }
  return out;
}

Result<Effect> Effective(const core::Context& ctx, store::Q& q, const Template& t,
                         const recipes::Recipe& r) {
  // Starts with the recipe as it stands, so the early returns still carry a named recipe for the
  // plan and the records.
  Effect out{r, {}, {}};
  out.Recipe.Finish(t);  // the name goes into the plan and the batch record
  if (!t.ApprovalRequired) return out;
  if (!r.ApprovedVersion) {
    out.Blockers.push_back(
        problem("APPROVAL_REQUIRED", "No version of this recipe has been approved yet."));
    return out;
  }
  auto own = GetVersion(ctx, q, r.ID, *r.ApprovedVersion);
  if (!own) return own.err();
  // A warning does not stop the load. With version 5 current and version 3 approved, the values of
  // 3 are used and the message names both.
  if (r.Version != *r.ApprovedVersion)
    out.Warnings.push_back(problem(
        "APPROVAL_REQUIRED",
        fmt::format("Version {} is not approved, so approved version {} is what would be loaded.",
                    r.Version, *r.ApprovedVersion)));
  recipes::Recipe loaded = r;
  loaded.Values = own->Values;
  loaded.Version = own->Version;
  if (r.ParentID) {
    // A sub-recipe needs two approvals, its own and its master's. The master's values come from
    // its approved version, even when a newer one exists.
    auto master = getRecipe(ctx, q, *r.ParentID, false);
    if (!master) return master.err();
    if (!master->ApprovedVersion) {
      out.Blockers.push_back(problem("APPROVAL_REQUIRED",
                                     "No version of this recipe's master has been approved yet."));
      return out;
    }
    auto mv = GetVersion(ctx, q, master->ID, *master->ApprovedVersion);
    if (!mv) return mv.err();
    if (master->Version != *master->ApprovedVersion)
      out.Warnings.push_back(problem(
          "APPROVAL_REQUIRED",
          fmt::format("Version {} of the master is not approved, so its approved version {} is "
                      "what would be used.",
                      master->Version, *master->ApprovedVersion)));
    loaded.parentValues = mv->Values;
    loaded.ParentVersion = mv->Version;
  } else {
    loaded.parentValues.reset();
    loaded.ParentVersion = 0;
  }
  // The copied Resolved and Inherited belong to the current version, so both are worked out again
  // from the approved values. Finish follows, because the name has to match the new values.
  auto [resolved, inherited] = resolve(loaded.parentValues, loaded.Values);
  loaded.Resolved = std::move(resolved);
  loaded.Inherited = std::move(inherited);
  loaded.Finish(t);
  out.Recipe = std::move(loaded);
  return out;
}

// Collects every blocker instead of stopping at the first, so an operator sees all of them at
// once. The factor must already be settled: Load turns 0 into 1 before planning.
writesvc::LoadPlan Plan(const recipes::Recipe& loaded, const Template& t, double factor) {
  writesvc::LoadPlan p;
  p.RecipeID = loaded.ID;
  p.Recipe = loaded.Name;
  p.Version = loaded.Version;
  p.Factor = factor;
  p.MachineID = t.MachineID.value_or(0);
  p.RunningTagID = t.InterlockTagID;
  if (t.InterlockRequired && !t.InterlockTagID)
    p.Blockers.push_back(problem("NOT_FOUND",
                                 "The tag of the running check was deleted. An administrator "
                                 "must choose another on the recipe template."));
  if (factor != 1 && !t.HasScalable())
    p.Blockers.push_back(problem("VALIDATION_FAILED",
                                 "No field of this template scales, so a factor would change "
                                 "nothing."));
  // Validation sees the scaled values, so a value that is valid as stored can still block the load
  // once the factor is applied. The tail of the message tells the two cases apart.
  auto [clean, errs] = t.ValidateValues(Scaled(t, loaded.Resolved, factor));
  const std::string tail = factor == 1
                               ? std::string(". Overwrite the recipe with a valid value.")
                               : fmt::format(" with a factor of {}.", core::FormatFloatV(factor));
  for (const auto& e : errs) p.Blockers.push_back(problem("VALIDATION_FAILED", e.Message + tail));
  for (const Field& f : t.Fields) {
    // A field with a tag but no clean value adds no item, so nothing is planned for that tag. A
    // field without a tag blocks the load only when TagRequired is set.
    if (f.TagID) {
      if (auto it = clean.find(f.Key); it != clean.end())
        p.Items.push_back(writesvc::LoadItem{f.Key, *f.TagID, ToAny(it->second)});
    } else if (f.TagRequired) {
      p.Blockers.push_back(problem(
          "NOT_FOUND", fmt::format("The tag of {} was deleted. An administrator must choose "
                                   "another on the recipe template.",
                                   f.Label)));
    }
  }
  return p;
}

Result<Planned> PlanFor(const core::Context& ctx, store::Q& q, const Template& t,
                        const recipes::Recipe& r, double factor) {
  auto eff = Effective(ctx, q, t, r);
  if (!eff) return eff.err();
  writesvc::LoadPlan p = Plan(eff->Recipe, t, factor);
  std::vector<writesvc::LoadProblem> blockers = std::move(eff->Blockers);
  // Approval blockers come first, then those found by Plan. The joined list is built aside because
  // p.Blockers is one of its sources.
  blockers.insert(blockers.end(), p.Blockers.begin(), p.Blockers.end());
  p.Blockers = std::move(blockers);
  // Plan sets no warnings of its own, so this assignment loses none.
  p.Warnings = std::move(eff->Warnings);
  return Planned{std::move(eff->Recipe), std::move(p)};
}

void Loader::warn(std::string_view msg, int64_t recipeID, const kel::Err& err) const {
  // A cancelled request is not logged as a failure, and a Loader without a log stays silent.
  if (!d_.Log || kel::Is(err, core::Canceled())) return;
  d_.Log->Warn(msg, {{"recipe", recipeID}, {"err", err}});
}

writesvc::LoadResult Loader::Load(const core::Context& ctx, const writesvc::User& u,
                                  const recipes::Recipe& r, const Template& t,
                                  std::string_view reason, std::string_view password,
                                  std::string_view rule, double factor) const {
  const core::WallTime start = std::chrono::system_clock::now();
  // A factor of 0 counts as none given, so it cannot scale the values to zero.
  if (factor == 0) factor = 1;
  auto planned = PlanFor(ctx, *d_.DB, t, r, factor);
  // The cause goes to the log, and the user gets only a general message. Nothing has been written
  // to tags and no batch record is made at this point.
  if (!planned) {
    warn("recipe plan", r.ID, planned.err());
    writesvc::LoadResult res;
    res.Code = "INTERNAL";
    res.Message = "Something failed on the server. The details are in the log.";
    return res;
  }
  writesvc::LoadResult res = d_.Writes->LoadValues(ctx, reason, password, u, planned->Plan);
  // The bookkeeping finishes even when the request that asked for the load has gone.
  const core::Context bg = core::WithoutCancel(ctx);
  if (res.OK) {
    auto stamp = d_.DB->Exec(bg,
                             "UPDATE recipes SET last_loaded_at = now(), last_loaded_by = $2 "
                             "WHERE id = $1",
                             {r.ID, u.Username});
    if (!stamp) warn("recipe last loaded", r.ID, stamp.err());
  }
  // One item that is "ok" or "unverified" is enough to replace the active recipe, whereas the
  // last-loaded stamp above needs the whole load to succeed. If one of two items fails, the active
  // row is saved with complete false and the stamp stays as it was.
  bool reached = false;
  for (const auto& it : res.Items)
    reached = reached || it.Status == "ok" || it.Status == "unverified";
  if (reached)
    if (kel::Err e = setActive(bg, u.Username, planned->Recipe, t, res))
      warn("recipe active", r.ID, e);
  // Runs for failed loads as well. If saving the record fails, only Notice is added, and the
  // outcome of the writes stays as reported.
  auto [id, err] = record(bg, u, planned->Recipe, t, planned->Plan, res, start, reason, rule);
  res.BatchRecord = id;
  if (err) {
    warn("recipe batch record", r.ID, err);
    res.Notice = "The load's batch record could not be saved. The details are in the log.";
  }
  return res;
}

kel::Err Loader::setActive(const core::Context& ctx, std::string_view user,
                           const recipes::Recipe& loaded, const Template& t,
                           const writesvc::LoadResult& res) const {
  std::string data;
  core::JsonWriter w(data);
  w.BeginObject();
  for (const auto& it : res.Items) {
    w.Key(it.Key);
    writesvc::WriteJSON(w, it.New);
  }
  w.EndObject();
  // template_id is the conflict target, so a template has one active row and each load replaces
  // the one before it.
  auto up = d_.DB->Exec(
      ctx,
      "INSERT INTO recipe_active (template_id, recipe_id, recipe_name, version, "
      "parent_version, complete, data, loaded_at, loaded_by) VALUES ($1, $2, $3, "
      "$4, $5, $6, $7::jsonb, now(), $8) ON CONFLICT (template_id) DO UPDATE SET "
      "recipe_id = EXCLUDED.recipe_id, recipe_name = EXCLUDED.recipe_name, "
      "version = EXCLUDED.version, parent_version = EXCLUDED.parent_version, "
      "complete = EXCLUDED.complete, data = EXCLUDED.data, loaded_at = now(), "
      "loaded_by = EXCLUDED.loaded_by",
      {t.ID, loaded.ID, loaded.Name, loaded.Version, loaded.ParentVersion, res.OK, data, user});
  if (!up) return up.err();
  // Variances still open were measured against the recipe just replaced, so they end here. Entries
  // that already have an end keep it.
  auto end = d_.DB->Exec(ctx,
                         "UPDATE recipe_variance_log SET ended_at = now(), ended_how = "
                         "'recipe_loaded' WHERE template_id = $1 AND ended_at IS NULL",
                         {t.ID});
  if (!end) return end.err();
  // Comes last, so the monitor is told only after both statements have succeeded.
  if (d_.Monitor) d_.Monitor->Invalidate();
  return {};
}

}  // namespace kel::recipes
