/*
 * Stores the versions of a recipe, reads them back and records the decision on a pending one. A
 * new row starts as pending or approved depending on the template, and Review later moves a
 * pending row to approved or rejected. An approval also updates the recipe row, so the two
 * statements need a transaction from the caller to stand or fall together. Both readers share one
 * column list and one row scanner.
 */
#include "internal/recipes/versions.hpp"

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/recipes/names.hpp"
#include "internal/store/errors.hpp"

namespace kel::recipes {

namespace {
// Caps the list, which keeps the newest. Older versions can still be read one at a time through
// GetVersion.
constexpr int kMaxVersions = 200;

// The column order must match the Scan call in scanVersion. The data is cast to text because it is
// scanned into a string and parsed there, and the trailing space lets a WHERE clause follow
// directly.
constexpr std::string_view kVersionCols =
    "SELECT recipe_id, version, data::text, action, reason, created_by, created_at, status, "
    "reviewed_by, reviewed_at, review_note FROM recipe_versions ";
}  // namespace

void WriteJSON(core::JsonWriter& w, const recipes::Version& v) {
  w.BeginObject();
  w.Field("recipeId", v.RecipeID).Field("version", v.Version).Key("values");
  WriteJSON(w, v.Values);
  w.Field("action", v.Action)
      .Field("reason", v.Reason)
      .Field("createdBy", v.CreatedBy)
      .Field("createdAt", core::FormatTime(v.CreatedAt))
      .Field("status", v.Status)
      .Field("reviewedBy", v.ReviewedBy)
      .Key("reviewedAt");
  // An undecided version has no review time and is sent as null.
  if (v.ReviewedAt)
    w.String(core::FormatTime(*v.ReviewedAt));
  else
    w.Null();
  w.Field("reviewNote", v.ReviewNote);
  w.EndObject();
}

// Adds the history row and nothing else; the recipe row is left to the caller. Without required
// approval the version is approved at once. The data must be valid JSON, or the cast to jsonb
// fails.
kel::Err addVersion(const core::Context& ctx, store::Q& q, int64_t recipeID, int version,
                    std::string_view dataJSON, const Template& t, std::string_view action,
                    std::string_view reason, std::string_view user) {
  auto r = q.Exec(ctx,
                  "INSERT INTO recipe_versions (recipe_id, version, data, action, reason, "
                  "created_by, status) VALUES ($1, $2, $3::jsonb, $4, $5, $6, $7)",
                  {recipeID, version, dataJSON, action, Trim(reason), user,
                   t.ApprovalRequired ? "pending" : "approved"});
  return r ? kel::Err() : r.err();
}

Result<recipes::Version> scanVersion(const store::Row& row) {
  recipes::Version v;
  std::string data;
  if (kel::Err e = row.Scan(v.RecipeID, v.Version, data, v.Action, v.Reason, v.CreatedBy,
                            v.CreatedAt, v.Status, v.ReviewedBy, v.ReviewedAt, v.ReviewNote))
    return e;
  // The scan has already filled the recipe and version numbers, so the error can say which row
  // holds unreadable data.
  auto vals = ValuesFromJSON(data);
  if (!vals) return kel::Err::Wrap(vals.err(), "recipe {} version {} data", v.RecipeID, v.Version);
  v.Values = std::move(*vals);
  return v;
}

// A recipe without versions gives an empty list, not an error, while one unreadable row fails the
// whole list.
Result<std::vector<recipes::Version>> ListVersions(const core::Context& ctx, store::Q& q,
                                                   int64_t recipeID) {
  auto rows = q.Query(
      ctx, std::string(kVersionCols) + "WHERE recipe_id = $1 ORDER BY version DESC LIMIT $2",
      {recipeID, kMaxVersions});
  if (!rows) return rows.err();
  std::vector<recipes::Version> out;
  while (rows->Next()) {
    auto v = scanVersion(rows->Current());
    if (!v) return v.err();
    out.push_back(std::move(*v));
  }
  // The loop also ends when reading fails, so without this check a cut-off list would pass for a
  // complete one.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<recipes::Version> GetVersion(const core::Context& ctx, store::Q& q, int64_t recipeID,
                                    int version) {
  auto row = q.QueryRow(ctx, std::string(kVersionCols) + "WHERE recipe_id = $1 AND version = $2",
                        {recipeID, version});
  // A failed query also finds no row, so its error is returned ahead of NotFound.
  if (!row.Found()) return row.Error() ? row.Error() : store::NotFound();
  return scanVersion(row.Current());
}

// The order of the checks decides which refusal a caller sees when several apply.
kel::Err Review(const core::Context& ctx, store::Q& q, const Template& t, const Recipe& r,
                std::string_view user, int version, bool approve, std::string_view note) {
  const std::string trimmed = Trim(note);
  if (!t.ApprovalRequired)
    return store::NewConflict("REFERENCES_EXIST", "", "This template does not need approval.");
  auto v = GetVersion(ctx, q, r.ID, version);
  if (!v) return v.err();
  // Built once for two places: the status read beforehand, and the update that finds the row no
  // longer pending.
  const kel::Err decided =
      store::NewConflict("VERSION_CONFLICT", "", "This version has already been decided.");
  if (v->Status != "pending") return decided;
  // With r at version 4, a pending version 3 can no longer be decided.
  if (version != r.Version)
    return store::NewConflict("VERSION_CONFLICT", "",
                              "A newer version has been saved. Decide that one.");
  // Applies to rejecting as well as approving.
  if (SameFolded(v->CreatedBy, user))
    return core::E("FORBIDDEN", "You saved this version, so another person must decide it.");
  // An approval may go without a note; a rejection needs one that is not blank after trimming.
  if (!approve && trimmed.empty())
    return core::FieldErr("VALIDATION_FAILED", "note", "Say why it is rejected.");
  // Only a pending row changes, so of two deciders at once the second changes nothing.
  auto tag =
      q.Exec(ctx,
             "UPDATE recipe_versions SET status = $3, reviewed_by = $4, reviewed_at = now(), "
             "review_note = $5 WHERE recipe_id = $1 AND version = $2 AND status = 'pending'",
             {r.ID, version, approve ? "approved" : "rejected", user, trimmed});
  if (!tag) return tag.err();
  if (tag->rowsAffected == 0) return decided;
  // A rejection leaves the recipe row alone, so a version approved earlier stays the approved one.
  if (approve) {
    auto up =
        q.Exec(ctx, "UPDATE recipes SET approved_version = $2, updated_at = now() WHERE id = $1",
               {r.ID, version});
    if (!up) return up.err();
  }
  return {};
}

}  // namespace kel::recipes
