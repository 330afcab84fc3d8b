/*
 * Deletes one asset row and writes its audit entry in a single transaction, passing failure out of
 * the lambda as a kel::Err.
 */
#include "internal/pages/api_support.hpp"

#include "internal/core/core.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

kel::Err DeleteAsset(const core::Context& ctx, store::Pool& db, const Actor& a, int64_t id) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    std::string publicID;
    // RETURNING supplies the public id for the audit entry; the caller holds only the numeric id.
    kel::Err e = tx.QueryRow(ctx, "DELETE FROM assets WHERE id = $1 RETURNING public_id", {id})
                     .Scan(publicID);
    if (kel::Is(e, store::NoRows())) return core::E("NOT_FOUND", "Image not found.");
    if (e) return e;
    return audit(ctx, tx, a, "delete", "asset", publicID, {});
  });
}

}  // namespace kel::pages
