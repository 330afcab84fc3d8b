// Recipes of a template: the shared reader, the merge of master and own values, the
// value check, and the store functions that list, read, create, overwrite (guarded by
// the updatedAt the editor opened), delete and bring back recipes. Every create and
// overwrite appends a version. Functions take the caller's query interface and write no
// audit entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/recipes/templates.hpp"

namespace kel::recipes {

struct Recipe {
  int64_t ID = 0;
  int64_t TemplateID = 0;
  std::string Name;  // DisplayName of Resolved; set by Finish
  ValueMap Values;   // own values: all of them, or a sub-recipe's overrides
  ValueMap Resolved;
  std::vector<std::string> Inherited;  // byte order
  std::optional<int64_t> ParentID;
  std::string Parent;  // the master's display name; set by Finish
  int ParentVersion = 0;
  int Version = 0;
  std::optional<int> ApprovedVersion;
  std::string Status;
  std::optional<core::WallTime> DeletedAt;
  std::string DeletedBy;
  std::string CreatedBy;
  std::string UpdatedBy;
  core::WallTime CreatedAt{};
  core::WallTime UpdatedAt{};
  std::optional<core::WallTime> LastLoadedAt;
  std::string LastLoadedBy;
  // The master's stored values as read (not sent); absent without a master.
  std::optional<ValueMap> parentValues;

  // Fills Name and Parent.
  void Finish(const Template& t);
};

void WriteJSON(core::JsonWriter& w, const Recipe& r);

// The outcome of ValidateRecipe.
struct CheckedValues {
  ValueMap Store;     // what the recipe stores: all values, or the overrides
  ValueMap Resolved;  // the clean values in force
  model::Errors Errors;
};

// Own values over the master's values with the inherited keys in byte order.
std::pair<ValueMap, std::vector<std::string>> resolve(const std::optional<ValueMap>& master,
                                                      const ValueMap& own);
// Checks own values entered over the master's (blank own values are inherited).
CheckedValues ValidateRecipe(const Template& t, const std::optional<ValueMap>& master,
                             const ValueMap& own);

// One recipe, not finished; store::NotFound() when no row matches. liveOnly leaves out
// deleted recipes.
Result<Recipe> getRecipe(const core::Context& ctx, store::Q& q, int64_t id, bool liveOnly);
// The live recipes matching a where-clause over the reader's alias r ($1.. in args).
Result<std::vector<Recipe>> readRecipes(const core::Context& ctx, store::Q& q,
                                        std::string_view where, const store::Args& args);
// The chosen master, or model::Errors at parentId.
Result<Recipe> ParentOf(const core::Context& ctx, store::Q& q, const Template& t, int64_t masterID);
// The duplicate-identity refusal.
kel::Err duplicate(std::string_view displayName, const Template& t);

// Inserts the recipe and its version 1; the new id.
Result<int64_t> CreateRecipe(const core::Context& ctx, store::Q& q, const ValueMap& store,
                             const ValueMap& resolved, std::optional<int64_t> masterID,
                             const Template& t, std::string_view action, std::string_view reason,
                             std::string_view user);
// Replaces the values when the recipe is live and still has the updatedAt the editor
// opened; adds a version; keeps the sub-recipes consistent.
kel::Err OverwriteRecipe(const core::Context& ctx, store::Q& q, int64_t id, const ValueMap& store,
                         const ValueMap& resolved, const Template& t, core::WallTime opened,
                         std::string_view action, std::string_view reason, std::string_view user);
// Re-checks and re-keys every live sub-recipe of a master over its new values.
kel::Err checkSubs(const core::Context& ctx, store::Q& q, int64_t masterID,
                   const ValueMap& resolved, const Template& t);

// Recipes of the template whose identity contains the search text (trimmed, lower-case),
// deleted ones only when deleted is set; by identity, at most limit rows, finished.
Result<std::vector<Recipe>> ListRecipes(const core::Context& ctx, store::Q& q,
                                        std::string_view search, bool deleted, int limit,
                                        const Template& t);
kel::Err DeleteRecipe(const core::Context& ctx, store::Q& q, int64_t id, std::string_view user);
// Brings back a deleted recipe (r as read with deleted ones) under a fresh identity.
kel::Err UndeleteRecipe(const core::Context& ctx, store::Q& q, const Template& t, const Recipe& r);

}  // namespace kel::recipes
