// Kiosk rotations: the pages a kiosk account shows one after another, and for how long.
#include <fmt/format.h>

#include <set>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::pages {

// The slug is present on entries read from the database; entries to be stored may lack it, and the
// audit text then omits the key.
void WriteJSON(core::JsonWriter& w, const RotationEntry& e) {
  w.BeginObject().Field("pageId", e.PageID).Field("seconds", e.Seconds);
  if (!e.Slug.empty()) w.Field("slug", e.Slug);
  w.EndObject();
}

// The user is not looked up, so an unknown id gives an empty list, the same as a user without a
// rotation.
Result<std::vector<RotationEntry>> Service::KioskRotation(const core::Context& ctx,
                                                          int64_t userID) {
  Result<store::Rows> rows = db_.Query(ctx,
                                       "SELECT p.public_id, k.seconds, p.slug FROM kiosk_rotation k"
                                       " JOIN pages p ON p.id = k.page_id"
                                       " WHERE k.user_id = $1 ORDER BY k.sort_order",
                                       {userID});
  if (!rows) return rows.err();
  std::vector<RotationEntry> out;
  while (rows->Next()) {
    RotationEntry e;
    if (kel::Err err = rows->Scan(e.PageID, e.Seconds, e.Slug)) return err;
    out.push_back(std::move(e));
  }
  if (kel::Err err = rows->Error()) return err;
  return out;
}

// Replaces the whole rotation in one transaction; an empty list clears it. The old rows go before
// the new entries are checked, so every refusal must leave the lambda as an error.
kel::Err Service::PutKioskRotation(const core::Context& ctx, const Actor& a, int64_t userID,
                                   const std::vector<RotationEntry>& entries) {
  return store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // The user's row lock orders two replacements of one rotation.
    int one = 0;
    // Locking the user rather than the rotation rows also works when the rotation is still empty.
    // NO KEY UPDATE lets other transactions insert rows that refer to this user meanwhile.
    kel::Err found =
        tx.QueryRow(ctx, "SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE", {userID}).Scan(one);
    if (kel::Is(found, store::NoRows())) return store::NotFound();
    if (found) return found;
    if (auto r = tx.Exec(ctx, "DELETE FROM kiosk_rotation WHERE user_id = $1", {userID}); !r)
      return r.err();
    std::set<int64_t> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
      const RotationEntry& e = entries[i];
      // Both ends are allowed: 5 and 3600 pass, 4 and 3601 are refused.
      if (e.Seconds < 5 || e.Seconds > 3600)
        return core::FieldErr("VALIDATION_FAILED", fmt::format("entries[{}].seconds", i),
                              "Show each page for 5–3600 seconds.");
      int64_t pageID = 0;
      // Turns the public id into the row id that the table stores. The kind filter makes a
      // document of another kind count as missing.
      kel::Err pe = tx.QueryRow(ctx, "SELECT id FROM pages WHERE public_id = $1 AND kind = 'page'",
                                {e.PageID})
                        .Scan(pageID);
      if (kel::Is(pe, store::NoRows()))
        return core::FieldErr("VALIDATION_FAILED", fmt::format("entries[{}].pageId", i),
                              "The page does not exist.");
      if (pe) return pe;
      // Duplicates are compared by row id, so this check has to follow the lookup.
      if (!seen.insert(pageID).second)
        return core::FieldErr("VALIDATION_FAILED", fmt::format("entries[{}].pageId", i),
                              "A page is listed twice.");
      // The list index becomes sort_order (0, 1, 2 and so on), which KioskRotation sorts by to
      // give back the same order.
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO kiosk_rotation (user_id, page_id, seconds, sort_order)"
                           " VALUES ($1, $2, $3, $4)",
                           {userID, pageID, e.Seconds, static_cast<int64_t>(i)});
          !r)
        return r.err();
    }
    std::string list;
    core::JsonWriter w(list);
    w.BeginArray();
    for (const RotationEntry& e : entries) WriteJSON(w, e);
    w.EndArray();
    // The audit entry is written through the same transaction as the rows and carries the list as
    // the caller passed it.
    return audit(ctx, tx, a, "update", "user", std::to_string(userID), {{"kioskRotation", list}},
                 clock_);
  });
}

}  // namespace kel::pages
