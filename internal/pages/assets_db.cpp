// The asset library's storage: upload (checked, digested, audited), listing and reading
// the bytes of one asset.
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/publish.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

Result<Asset> Service::UploadAsset(const core::Context& ctx, const Actor& a,
                                   std::string_view filename, std::string_view bytes) {
  Result<CheckedAsset> checked = checkAsset(filename, bytes);
  if (!checked) return checked.err();
  // The digest covers the checked bytes, so for an SVG it matches the rewritten text in the row
  // and not the file that was uploaded.
  Result<std::string> digest = sha256Hex(checked->bytes);
  if (!digest) return digest.err();
  const std::string publicID = NewPublicID("as");
  const store::Bytes stored(checked->bytes.begin(), checked->bytes.end());
  Asset out;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // RETURNING fills out from the stored row, so Size is the length of the stored bytes; a
    // rewritten SVG can differ in size from its upload.
    kel::Err ie = tx.QueryRow(ctx,
                              "INSERT INTO assets (public_id, filename, mime, bytes, sha256)"
                              " VALUES ($1, $2, $3, $4, $5)"
                              " RETURNING id, public_id, filename, mime, octet_length(bytes),"
                              " created_at",
                              {publicID, checked->filename, checked->mime, stored, *digest})
                      .Scan(out.ID, out.PublicID, out.Filename, out.Mime, out.Size, out.CreatedAt);
    if (ie) return ie;
    // Must follow the Scan above, since out.Size is still 0 before it. The detail values are JSON
    // fragments: texts go through quotedJSON, the size is a bare number.
    return audit(ctx, tx, a, "create", "asset", publicID,
                 {{"filename", quotedJSON(checked->filename)},
                  {"mime", quotedJSON(checked->mime)},
                  {"size", std::to_string(out.Size)}},
                 clock_);
  });
  if (e) return e;
  return out;
}

Result<std::vector<Asset>> Service::ListAssets(const core::Context& ctx) {
  // octet_length gives the size without fetching the file contents. The id breaks ties between
  // equal creation times, which keeps the order stable.
  Result<store::Rows> rows = db_.Query(ctx,
                                       "SELECT id, public_id, filename, mime, octet_length(bytes),"
                                       " created_at FROM assets ORDER BY created_at DESC, id DESC");
  if (!rows) return rows.err();
  std::vector<Asset> out;
  while (rows->Next()) {
    Asset x;
    if (kel::Err e = rows->Scan(x.ID, x.PublicID, x.Filename, x.Mime, x.Size, x.CreatedAt))
      return e;
    out.push_back(std::move(x));
  }
  // Next() also stops on a failed read, so without this check a broken result would pass for a
  // complete, shorter list.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<std::pair<std::string, std::string>> Service::AssetBytes(const core::Context& ctx,
                                                                std::string_view publicID) {
  std::string mime;
  store::Bytes bytes;
  kel::Err e = db_.QueryRow(ctx, "SELECT mime, bytes FROM assets WHERE public_id = $1", {publicID})
                   .Scan(mime, bytes);
  // The missing row is tested before the general error, otherwise an unknown id would surface as a
  // database error instead of NOT_FOUND.
  if (kel::Is(e, store::NoRows())) return core::E("NOT_FOUND", "Image not found.");
  if (e) return e;
  return std::pair<std::string, std::string>(std::move(mime),
                                             std::string(bytes.begin(), bytes.end()));
}

}  // namespace kel::pages
