// The recipe changes, each one function: its checks, one transaction with the writes
// and the audit entry. A refusal is an error value (a core::Error, model::Errors or the
// store's errors) that rolls the transaction back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/recipes/csv.hpp"
#include "internal/recipes/recipes.hpp"
#include "internal/recipes/rules.hpp"
#include "internal/recipes/templates.hpp"
#include "internal/store/db.hpp"

namespace kel::catalog {
class Snapshot;
}

namespace kel::recipes {

class Invalidator;

// Who changes, and which machines' recipes they may see.
struct Editor {
  int64_t ID = 0;
  std::string Username;
  // Whether the editor sees the template's machine; none: every machine.
  std::function<bool(const Template&)> Sees;
};

// The refusal of a change to a recipe whose machine the editor cannot see.
inline constexpr std::string_view kNoView =
    "None of your screens shows this machine, so you cannot see its recipes.";

// ---- templates (administrators) ----

// Checks t against the catalogue and saves it (t.ID 0: a new one); the stored template.
Result<Template> SaveTemplate(const core::Context& ctx, store::Q& db, const Editor& by,
                              const catalog::Snapshot& snap, Template t);
kel::Err DeleteTemplate(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id);

// ---- recipes ----

Result<Recipe> CreateRecipe(const core::Context& ctx, store::Q& db, const Editor& by,
                            int64_t templateID, std::optional<int64_t> parentID,
                            const ValueMap& values, std::string_view reason);
// opened: the updatedAt of the recipe the editor opened.
Result<Recipe> OverwriteRecipe(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id,
                               const ValueMap& values, std::string_view reason,
                               core::WallTime opened);
kel::Err DeleteRecipe(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id);
Result<Recipe> UndeleteRecipe(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id);
// An empty reason is "Restored version N".
Result<Recipe> RestoreVersion(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id,
                              int version, std::string reason, core::WallTime opened);
Result<Recipe> ReviewVersion(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id,
                             int version, bool approve, std::string_view note);
// Checks a file of recipes of one template and, with apply, saves them; without apply,
// or when a record is refused, nothing is kept and the result says what would be.
Result<ImportResult> ImportRecipes(const core::Context& ctx, store::Q& db, const Editor& by,
                                   int64_t templateID, std::string_view csv,
                                   std::string_view reason, bool apply);

// ---- rules (administrators) ----

// Checks the rule against its template and the catalogue and saves it; monitor, when
// given, reloads the rules after.
Result<Rule> SaveRule(const core::Context& ctx, store::Q& db, const Editor& by,
                      const catalog::Snapshot& snap, Rule rule, Invalidator* monitor);
kel::Err DeleteRule(const core::Context& ctx, store::Q& db, const Editor& by, int64_t id,
                    Invalidator* monitor);

}  // namespace kel::recipes
