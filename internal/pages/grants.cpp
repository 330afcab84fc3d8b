// Page grants: who may view or operate a page, one user or all users.
#include <fmt/format.h>

#include <set>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::pages {

// An all-users grant has no UserID and is written as "userId": null, so the key is present either
// way. The username is dropped when empty, as it is for such a grant read by Grants.
void WriteJSON(core::JsonWriter& w, const Grant& g) {
  w.BeginObject().Key("userId");
  if (g.UserID) {
    w.Int(*g.UserID);
  } else {
    w.Null();
  }
  if (!g.Username.empty()) w.Field("username", g.Username);
  w.Field("level", g.Level).EndObject();
}

// The LEFT JOIN keeps the all-users row, whose null user_id matches no user. NULLS FIRST puts that
// row ahead of the per-user ones.
Result<std::vector<Grant>> Service::Grants(const core::Context& ctx, int64_t pageID) {
  Result<store::Rows> rows = db_.Query(ctx,
                                       "SELECT g.user_id, coalesce(u.username, ''), g.level"
                                       " FROM page_grants g LEFT JOIN users u ON u.id = g.user_id"
                                       " WHERE g.page_id = $1 ORDER BY g.user_id NULLS FIRST",
                                       {pageID});
  if (!rows) return rows.err();
  std::vector<Grant> out;
  while (rows->Next()) {
    Grant g;
    if (kel::Err e = rows->Scan(g.UserID, g.Username, g.Level)) return e;
    out.push_back(std::move(g));
  }
  // The end of the loop alone does not prove a complete read, so a late error discards the rows
  // gathered so far.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// Replaces the page's whole set of grants; an empty list leaves none. Checks run after the DELETE,
// so a refused list keeps the old grants only because InTx gets the error.
kel::Err Service::PutGrants(const core::Context& ctx, const Actor& a, int64_t pageID,
                            const std::vector<Grant>& grants) {
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    std::string publicID;
    // FOR UPDATE makes two replacements for one page take turns. The public id is fetched for the
    // audit entry.
    kel::Err err =
        tx.QueryRow(ctx, "SELECT public_id FROM pages WHERE id = $1 FOR UPDATE", {pageID})
            .Scan(publicID);
    if (kel::Is(err, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
    if (err) return err;
    if (auto r = tx.Exec(ctx, "DELETE FROM page_grants WHERE page_id = $1", {pageID}); !r)
      return r.err();
    std::set<int64_t> seen;
    for (size_t i = 0; i < grants.size(); ++i) {
      const Grant& g = grants[i];
      if (g.Level != "view" && g.Level != "operate")
        return core::FieldErr("VALIDATION_FAILED", fmt::format("grants[{}].level", i),
                              "Level must be view or operate.");
      // A missing user counts as key 0, so a second all-users grant is refused just like a
      // repeated id.
      if (!seen.insert(g.UserID.value_or(0)).second)
        return core::FieldErr("VALIDATION_FAILED", fmt::format("grants[{}].userId", i),
                              "A user is listed twice.");
      auto r = tx.Exec(ctx, "INSERT INTO page_grants (page_id, user_id, level) VALUES ($1, $2, $3)",
                       {pageID, g.UserID, g.Level});
      kel::Err ie = r ? kel::Err() : r.err();
      // 23503 is PostgreSQL's foreign key violation. The page row is locked and known to exist,
      // which leaves the user as the missing side.
      if (store::SQLState(ie) == "23503")
        return core::FieldErr("VALIDATION_FAILED", fmt::format("grants[{}].userId", i),
                              "The user does not exist.");
      if (ie) return ie;
    }
    std::string list;
    core::JsonWriter w(list);
    w.BeginArray();
    for (const Grant& g : grants) WriteJSON(w, g);
    w.EndArray();
    return audit(ctx, tx, a, "grant", "page", publicID, {{"grants", list}}, clock_);
  });
  if (e) return e;
  // Runs after InTx has returned without error, so a failed replacement notifies nobody.
  if (listener_) listener_->PagesChanged(ctx);
  return {};
}

}  // namespace kel::pages
