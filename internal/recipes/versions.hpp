// Recipe versions: the append-only history of saved values, and the decision by a
// second person on a pending version of a template that needs approval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/recipes/recipes.hpp"

namespace kel::recipes {

struct Version {
  int64_t RecipeID = 0;
  int Version = 0;
  ValueMap Values;
  std::string Action;  // "create", "overwrite", "restore" or "import"
  std::string Reason;
  std::string CreatedBy;
  core::WallTime CreatedAt{};
  std::string Status;  // "approved", "pending" or "rejected"
  std::string ReviewedBy;
  std::optional<core::WallTime> ReviewedAt;
  std::string ReviewNote;
};

void WriteJSON(core::JsonWriter& w, const recipes::Version& v);

// Appends a version, pending when the template needs approval.
kel::Err addVersion(const core::Context& ctx, store::Q& q, int64_t recipeID, int version,
                    std::string_view dataJSON, const Template& t, std::string_view action,
                    std::string_view reason, std::string_view user);
// Newest first, at most 200.
Result<std::vector<recipes::Version>> ListVersions(const core::Context& ctx, store::Q& q,
                                                   int64_t recipeID);
// store::NotFound() when there is no such version.
Result<recipes::Version> GetVersion(const core::Context& ctx, store::Q& q, int64_t recipeID,
                                    int version);
// The 11 columns in table order, data as text.
Result<recipes::Version> scanVersion(const store::Row& row);
// Approves or rejects the recipe's current pending version.
kel::Err Review(const core::Context& ctx, store::Q& q, const Template& t, const Recipe& r,
                std::string_view user, int version, bool approve, std::string_view note);

}  // namespace kel::recipes
