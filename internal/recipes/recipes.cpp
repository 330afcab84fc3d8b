/*
 * Stores recipes and their sub-recipes, which keep only their own values and take the rest from a
 * master. Reads pass each row through scanRecipe, which merges the two with resolve; Finish then
 * adds the names, for which the template is needed. For a save, ValidateRecipe yields the values
 * to store and the merged ones, and CreateRecipe or OverwriteRecipe writes the first as data and
 * derives key_norm from the second. These writers run several statements on the given store::Q, so
 * the caller has to supply a transaction if they are to succeed or fail as one.
 */
#include "internal/recipes/recipes.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/recipes/internal.hpp"
#include "internal/recipes/names.hpp"
#include "internal/recipes/versions.hpp"
#include "internal/store/errors.hpp"

namespace kel::recipes {

namespace {

// The 17 columns every recipe query reads; the master is joined whether or not it is
// deleted.
constexpr std::string_view kRecipeSelect =
    "SELECT r.id, r.template_id, r.data::text, r.created_by, r.updated_by, r.created_at, "
    "r.updated_at, r.last_loaded_at, r.last_loaded_by, r.version, r.parent_id, r.deleted_at, "
    "r.deleted_by, r.approved_version, coalesce(v.status, ''), p.data::text, p.version "
    "FROM recipes r LEFT JOIN recipe_versions v ON v.recipe_id = r.id AND v.version = r.version "
    "LEFT JOIN recipes p ON p.id = r.parent_id ";

// The targets follow the column order of kRecipeSelect, so a column added there needs its target
// at the same place here. The master's columns are null for a recipe without one. Name and Parent
// stay empty.
Result<Recipe> scanRecipe(const store::Row& row) {
  Recipe r;
  std::string data;
  std::optional<std::string> parentData;
  std::optional<int> parentVersion;
  if (kel::Err e =
          row.Scan(r.ID, r.TemplateID, data, r.CreatedBy, r.UpdatedBy, r.CreatedAt, r.UpdatedAt,
                   r.LastLoadedAt, r.LastLoadedBy, r.Version, r.ParentID, r.DeletedAt, r.DeletedBy,
                   r.ApprovedVersion, r.Status, parentData, parentVersion))
    return e;
  auto own = ValuesFromJSON(data);
  if (!own) return kel::Err::Wrap(own.err(), "recipe {} data", r.ID);
  r.Values = std::move(*own);
  // parentValues is set only when there is a master, and resolve tells the two kinds of recipe
  // apart by that.
  if (parentData) {
    auto master = ValuesFromJSON(*parentData);
    if (!master) return kel::Err::Wrap(master.err(), "recipe {} master data", r.ID);
    r.parentValues = std::move(*master);
    r.ParentVersion = parentVersion.value_or(0);
  }
  auto [resolved, inherited] = resolve(r.parentValues, r.Values);
  r.Resolved = std::move(resolved);
  r.Inherited = std::move(inherited);
  return r;
}

// Writes null for a missing value, so the key is present in each answer.
template <class T>
void optionalField(core::JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v)
    w.Value(*v);
  else
    w.Null();
}

void optionalTime(core::JsonWriter& w, std::string_view key,
                  const std::optional<core::WallTime>& t) {
  w.Key(key);
  if (t)
    w.String(core::FormatTime(*t));
  else
    w.Null();
}

}  // namespace

// Lays the recipe's own values over the master's. Master {speed 10, temp 80} with own {speed 12}
// resolves to {speed 12, temp 80} and lists temp as inherited. An own value equal to the master's
// still counts as own. Without a master the own values are the result and nothing is inherited.
std::pair<ValueMap, std::vector<std::string>> resolve(const std::optional<ValueMap>& master,
                                                      const ValueMap& own) {
  if (!master) return {own, {}};
  ValueMap out = *master;
  std::vector<std::string> inherited;
  for (const auto& kv : *master)
    if (!own.contains(kv.first)) inherited.push_back(kv.first);  // map order is byte order
  for (const auto& [k, v] : own) out[k] = v;
  return {std::move(out), std::move(inherited)};
}

// The name comes from the resolved values, so a sub-recipe that inherits a key field still shows
// it.
void Recipe::Finish(const Template& t) {
  Name = t.DisplayName(Resolved);
  Parent = parentValues && ParentID ? t.DisplayName(*parentValues) : std::string();
}

// Needs Finish to have run, or name and parent are written empty. "values" holds what the recipe
// stores itself, "resolved" what it amounts to with its master.
void WriteJSON(core::JsonWriter& w, const Recipe& r) {
  w.BeginObject();
  w.Field("id", r.ID).Field("templateId", r.TemplateID).Field("name", r.Name);
  w.Key("values");
  WriteJSON(w, r.Values);
  w.Key("resolved");
  WriteJSON(w, r.Resolved);
  w.Key("inherited").BeginArray();
  for (const std::string& k : r.Inherited) w.String(k);
  w.EndArray();
  optionalField(w, "parentId", r.ParentID);
  w.Field("parent", r.Parent).Field("parentVersion", r.ParentVersion).Field("version", r.Version);
  optionalField(w, "approvedVersion", r.ApprovedVersion);
  w.Field("status", r.Status);
  // Unlike the optional members above, these two are left out entirely when they are not set.
  if (r.DeletedAt) w.Field("deletedAt", core::FormatTime(*r.DeletedAt));
  if (!r.DeletedBy.empty()) w.Field("deletedBy", r.DeletedBy);
  w.Field("createdBy", r.CreatedBy)
      .Field("updatedBy", r.UpdatedBy)
      .Field("createdAt", core::FormatTime(r.CreatedAt))
      .Field("updatedAt", core::FormatTime(r.UpdatedAt));
  optionalTime(w, "lastLoadedAt", r.LastLoadedAt);
  w.Field("lastLoadedBy", r.LastLoadedBy);
  w.EndObject();
}

// Checks the merged values, since a sub-recipe is often incomplete alone. A blank own value means
// "inherit": with master {speed 10, temp 80} and own {speed blank, temp 90}, the check sees speed
// 10 and temp 90, and only temp is stored.
CheckedValues ValidateRecipe(const Template& t, const std::optional<ValueMap>& master,
                             const ValueMap& own) {
  ValueMap merged = master.value_or(ValueMap{});
  for (const auto& [k, v] : own)
    if (!IsBlank(v)) merged[k] = v;
  auto [clean, errs] = t.ValidateValues(merged);
  CheckedValues out;
  if (!master) {
    out.Store = clean;
  } else {
    // Only the keys the sub-recipe sets itself are stored, in their checked form. Storing
    // inherited ones as well would cut them off from later changes to the master.
    for (const auto& [k, v] : own) {
      if (IsBlank(v)) continue;
      if (auto it = clean.find(k); it != clean.end()) out.Store[k] = it->second;
    }
  }
  out.Resolved = std::move(clean);
  out.Errors = std::move(errs);
  return out;
}

// where is pasted into the statement, so it must be fixed text with its values in args; it may go
// on with ORDER BY and LIMIT, as ListRecipes does. A single unreadable row fails the whole read.
Result<std::vector<Recipe>> readRecipes(const core::Context& ctx, store::Q& q,
                                        std::string_view where, const store::Args& args) {
  std::string sql(kRecipeSelect);
  sql += "WHERE ";
  sql += where;
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return rows.err();
  std::vector<Recipe> out;
  while (rows->Next()) {
    auto r = scanRecipe(rows->Current());
    if (!r) return r.err();
    out.push_back(std::move(*r));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Recipe> getRecipe(const core::Context& ctx, store::Q& q, int64_t id, bool liveOnly) {
  std::string sql(kRecipeSelect);
  sql += liveOnly ? "WHERE r.id = $1 AND r.deleted_at IS NULL" : "WHERE r.id = $1";
  auto row = q.QueryRow(ctx, sql, {id});
  // A query error also leaves the row missing, so it is looked at before the answer becomes
  // NotFound.
  if (!row.Found()) return row.Error() ? row.Error() : store::NotFound();
  return scanRecipe(row.Current());
}

// Allows one level of inheritance only, which is why resolve needs to look at just one master. A
// deleted master counts as missing. The refusals are tied to the field parentId, while other
// database errors pass through unchanged.
Result<Recipe> ParentOf(const core::Context& ctx, store::Q& q, const Template& t,
                        int64_t masterID) {
  auto m = getRecipe(ctx, q, masterID, true);
  auto refuse = [](const char* msg) {
    model::Errors errs;
    errs.add("parentId", msg);
    return model::AsError(std::move(errs));
  };
  if (!m) {
    if (kel::Is(m.err(), store::NotFound())) return refuse("This master recipe no longer exists");
    return m.err();
  }
  if (m->TemplateID != t.ID) return refuse("The master must use the same template");
  if (m->ParentID)
    return refuse("A sub-recipe cannot be the master of another: choose its master instead");
  return m;
}

// The conflict is tied to the first key field, though the message names all key labels.
kel::Err duplicate(std::string_view displayName, const Template& t) {
  return store::NewConflict(
      "VALIDATION_FAILED", "values." + t.firstKey(),
      fmt::format("A recipe for {} already exists (same {}). Open it and overwrite it, or change "
                  "the name.",
                  displayName, t.keyLabels()));
}

// stored becomes the data, while resolved supplies the key, so that an inherited key field counts
// towards the identity. Duplicates show up through the unique index and not through a lookup
// beforehand, which also covers two users saving at the same moment.
Result<int64_t> CreateRecipe(const core::Context& ctx, store::Q& q, const ValueMap& stored,
                             const ValueMap& resolved, std::optional<int64_t> masterID,
                             const Template& t, std::string_view action, std::string_view reason,
                             std::string_view user) {
  const std::string data = ValuesJSON(stored);
  // Without an approval step version 1 is approved from the start; otherwise the column stays
  // null.
  std::optional<int64_t> approved;
  if (!t.ApprovalRequired) approved = 1;
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO recipes (template_id, key_norm, data, created_by, "
                          "updated_by, parent_id, approved_version) "
                          "VALUES ($1, $2, $3::jsonb, $4, $4, $5, $6) RETURNING id",
                          {t.ID, t.KeyNorm(resolved), data, user, masterID, approved})
                   .Scan(id);
  if (e) {
    if (store::UniqueViolation(e)) return duplicate(t.DisplayName(resolved), t);
    return e;
  }
  if (kel::Err e2 = addVersion(ctx, q, id, 1, data, t, action, reason, user)) return e2;
  return id;
}

// Saves only if updated_at still equals the time the user opened the recipe. If somebody else has
// saved since then, the WHERE clause matches no row and nothing is overwritten.
kel::Err OverwriteRecipe(const core::Context& ctx, store::Q& q, int64_t id, const ValueMap& stored,
                         const ValueMap& resolved, const Template& t, core::WallTime opened,
                         std::string_view action, std::string_view reason, std::string_view user) {
  const std::string data = ValuesJSON(stored);
  int version = 0;
  // In an UPDATE the right-hand sides see the old row, so both uses of version + 1 give the same
  // number: from version 3, version becomes 4 and, without an approval step, so does
  // approved_version.
  auto row = q.QueryRow(ctx,
                        "UPDATE recipes SET key_norm = $3, data = $4::jsonb, updated_by = $5, "
                        "updated_at = now(), version = version + 1, approved_version = CASE "
                        "WHEN $6::boolean THEN version + 1 ELSE approved_version END "
                        "WHERE id = $1 AND updated_at = $2 AND deleted_at IS NULL "
                        "RETURNING version",
                        {id, opened, t.KeyNorm(resolved), data, user, !t.ApprovalRequired});
  if (kel::Err e = row.Error()) {
    if (store::UniqueViolation(e)) return duplicate(t.DisplayName(resolved), t);
    return e;
  }
  if (!row.Found()) {
    // Finds out why no row matched: a recipe that is gone or deleted gives NotFound, one that is
    // still there was changed by someone else.
    auto cur = getRecipe(ctx, q, id, true);
    if (!cur) return cur.err();
    return store::NewConflict(
        "VERSION_CONFLICT", "",
        "Someone changed this recipe after you opened it. Open it again to see the new values.");
  }
  if (kel::Err e = row.Scan(version)) return e;
  if (kel::Err e = addVersion(ctx, q, id, version, data, t, action, reason, user)) return e;
  // Runs after the recipe has been written, so an error from here means that the caller must roll
  // back the whole save.
  return checkSubs(ctx, q, id, resolved, t);
}

// Checks each live sub-recipe against the master's new values and renews its key, which may
// contain inherited values. Deleted sub-recipes are passed over; UndeleteRecipe renews theirs. A
// recipe without sub-recipes passes at once.
kel::Err checkSubs(const core::Context& ctx, store::Q& q, int64_t masterID,
                   const ValueMap& resolved, const Template& t) {
  auto subs = readRecipes(ctx, q, "r.parent_id = $1 AND r.deleted_at IS NULL", {masterID});
  if (!subs) return subs.err();
  for (const Recipe& sub : *subs) {
    CheckedValues c = ValidateRecipe(t, resolved, sub.Values);
    const std::string name = t.DisplayName(sub.Resolved);
    if (!c.Errors.empty())
      return store::NewConflict(
          "REFERENCES_EXIST", c.Errors[0].Field,
          fmt::format("Sub-recipe {} would no longer be valid: {}. Change it first.", name,
                      c.Errors[0].Message));
    // Leaves version and updated_at alone, so someone who has the sub-recipe open can still save
    // it.
    auto r = q.Exec(ctx, "UPDATE recipes SET key_norm = $2 WHERE id = $1",
                    {sub.ID, t.KeyNorm(c.Resolved)});
    if (!r) {
      // Two recipes can collide without an edit of their own, for instance when the master takes
      // on a key value that another recipe already uses.
      if (store::UniqueViolation(r.err()))
        return store::NewConflict(
            "REFERENCES_EXIST", "values." + t.firstKey(),
            fmt::format("Sub-recipe {} would have the same identity as another recipe. Change it "
                        "first.",
                        name));
      return r.err();
    }
  }
  return {};
}

// Searches in the normalised key, so the needle is lower-cased in the same way. An empty search
// matches every recipe, and a limit of 0 or less gives an empty list.
Result<std::vector<Recipe>> ListRecipes(const core::Context& ctx, store::Q& q,
                                        std::string_view search, bool deleted, int limit,
                                        const Template& t) {
  // The search is a bound parameter, never part of a pattern: % and _ match themselves.
  const std::string needle = Lower(Trim(search));
  auto list = readRecipes(ctx, q,
                          deleted ? "r.template_id = $1 AND r.deleted_at IS NOT NULL AND "
                                    "($2 = '' OR strpos(r.key_norm, $2) > 0) "
                                    "ORDER BY r.key_norm, r.id LIMIT $3"
                                  : "r.template_id = $1 AND r.deleted_at IS NULL AND "
                                    "($2 = '' OR strpos(r.key_norm, $2) > 0) "
                                    "ORDER BY r.key_norm, r.id LIMIT $3",
                          {t.ID, needle, static_cast<int64_t>(limit < 0 ? 0 : limit)});
  if (!list) return list.err();
  // Names are built last, because the query returns only values.
  for (Recipe& r : *list) r.Finish(t);
  return list;
}

// Marks the recipe as deleted and keeps its row. Live sub-recipes block this, as they would lose
// their master; deleted ones do not count.
kel::Err DeleteRecipe(const core::Context& ctx, store::Q& q, int64_t id, std::string_view user) {
  int64_t subs = 0;
  if (kel::Err e = q.QueryRow(ctx,
                              "SELECT count(*) FROM recipes WHERE parent_id = $1 "
                              "AND deleted_at IS NULL",
                              {id})
                       .Scan(subs))
    return e;
  if (subs > 0)
    return store::NewConflict(
        "REFERENCES_EXIST", "",
        fmt::format("This master has {} sub-recipes. Delete them first.", subs));
  auto tag = q.Exec(ctx,
                    "UPDATE recipes SET deleted_at = now(), deleted_by = $2 "
                    "WHERE id = $1 AND deleted_at IS NULL",
                    {id, user});
  if (!tag) return tag.err();
  // No row changed: the id is unknown or the recipe was already deleted.
  if (tag->rowsAffected == 0) return store::NotFound();
  return {};
}

// Brings a deleted recipe back. A sub-recipe needs its master live first, and a recipe without a
// master skips that check.
kel::Err UndeleteRecipe(const core::Context& ctx, store::Q& q, const Template& t, const Recipe& r) {
  if (r.ParentID) {
    auto m = getRecipe(ctx, q, *r.ParentID, true);
    if (!m) {
      if (kel::Is(m.err(), store::NotFound()))
        return store::NewConflict(
            "REFERENCES_EXIST", "",
            "The master of this sub-recipe is deleted. Bring the master back first.");
      return m.err();
    }
  }
  // The key is worked out again because the master may have changed while this recipe was deleted.
  // Another recipe may have taken the same identity in that time, which then shows up as a unique
  // violation.
  auto tag = q.Exec(ctx,
                    "UPDATE recipes SET deleted_at = NULL, deleted_by = '', key_norm = $2, "
                    "updated_at = now() WHERE id = $1 AND deleted_at IS NOT NULL",
                    {r.ID, t.KeyNorm(r.Resolved)});
  if (!tag) {
    if (store::UniqueViolation(tag.err())) return duplicate(t.DisplayName(r.Resolved), t);
    return tag.err();
  }
  if (tag->rowsAffected == 0) return store::NotFound();
  return {};
}

}  // namespace kel::recipes
