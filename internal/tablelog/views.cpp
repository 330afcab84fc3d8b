// Saved table views: the checks, and the saves that lock the view's row and clear the
// other defaults of its scope in the same transaction.
#include "internal/tablelog/views.hpp"

#include "internal/auth/auth.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/errors.hpp"

namespace kel::tablelog {

namespace {

// Compared with size(), so this limit is in bytes: a key with accented letters reaches it with
// fewer than 200 characters.
constexpr size_t kMaxKeyBytes = 200;
constexpr size_t kMaxNameChars = 80;
constexpr size_t kMaxLayoutBytes = 65536;
const int kSupervisor = auth::RoleRank("supervisor");

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For example
// "é" is the bytes C3 A9: C3 is counted and A9 is not, which gives 1.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// An empty role passes, because a view that is not shared is stored with none.
bool knownRole(std::string_view r) {
  return r.empty() || r == "user" || r == "admin" || r == "viewer" || r == "supervisor";
}

// Whether by may change or delete a view with this owner (none: shared).
bool mayChange(const Viewer& by, std::optional<int64_t> owner) {
  // A shared view goes by rank alone, an owned one by identity alone, so a supervisor's rank gives
  // no right over another person's own view.
  if (!owner) return auth::RoleRank(by.Role) >= kSupervisor;
  return *owner == by.ID;
}

// Puts a single field's message into the error form that model::AsError builds.
kel::Err refuse(std::string field, std::string message) {
  model::Errors errs;
  errs.add(std::move(field), std::move(message));
  return model::AsError(std::move(errs));
}

const kel::Err& notFound() {
  static const kel::Err e = kel::Err::Of(core::Error("NOT_FOUND", "Not found"));
  return e;
}
const kel::Err& notYours() {
  static const kel::Err e = kel::Err::Of(core::Error("FORBIDDEN", "This view is someone else's."));
  return e;
}

}  // namespace

// Stops at the first refusal, so the order of the checks decides which message a request with
// several mistakes gets.
kel::Err CheckView(const Viewer& by, ViewSave& v) {
  v.Key = std::string(core::TrimSpace(v.Key));
  v.Name = std::string(core::TrimSpace(v.Name));
  if (v.Key.empty() || v.Key.size() > kMaxKeyBytes) return refuse("key", "Which table?");
  // Measured after trimming, so a name of spaces counts 0 characters and is refused.
  const size_t chars = runeCount(v.Name);
  if (chars == 0 || chars > kMaxNameChars)
    return refuse("name", "Give the view a name (at most 80 characters).");
  if (v.Layout.empty() || v.Layout.size() > kMaxLayoutBytes)
    return refuse("layout", "The view's layout is not valid.");
  // Tested before the role of an unshared view is cleared below, so an unknown role is refused
  // there too.
  if (!knownRole(v.Role)) return refuse("role", "Unknown role.");
  if (v.Shared && auth::RoleRank(by.Role) < kSupervisor)
    return kel::Err::Of(
        core::Error("FORBIDDEN", "Supervisors and administrators share views.", "shared"));
  if (!v.Shared) v.Role.clear();
  return {};
}

// v is a copy, so the trimming and the cleared role never reach the caller's object.
Result<int64_t> SaveView(const core::Context& ctx, store::Q& db, const Viewer& by, int64_t id,
                         ViewSave v) {
  if (kel::Err e = CheckView(by, v)) return e;
  std::optional<int64_t> owner;
  // An empty owner is stored as NULL, and that NULL is what marks the row as shared.
  if (!v.Shared) owner = by.ID;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    if (id != 0) {
      std::optional<int64_t> was;
      // The row lock keeps the owner that is checked here from changing before the update below.
      kel::Err se =
          tx.QueryRow(ctx, "SELECT owner_id FROM table_views WHERE id = $1 FOR UPDATE", {id})
              .Scan(was);
      if (kel::Is(se, store::NoRows())) return notFound();
      if (se) return se;
      // Judges the stored owner, while CheckView has judged the requested sharing. Both are
      // needed, as a save may move a view between own and shared.
      if (!mayChange(by, was)) return notYours();
      auto ex = tx.Exec(ctx,
                        "UPDATE table_views SET name = $2, owner_id = $3, role = $4, is_default = "
                        "$5, layout = $6::jsonb, updated_at = now() WHERE id = $1",
                        {id, v.Name, owner, v.Role, v.IsDefault, v.Layout});
      if (!ex) return ex.err();
    } else {
      // The scan replaces the 0 in id with the new row's id, which the clearing below and the
      // return value rely on.
      kel::Err ie = tx.QueryRow(ctx,
                                "INSERT INTO table_views (table_key, name, owner_id, role, "
                                "is_default, layout, created_by) VALUES ($1, $2, $3, $4, $5, "
                                "$6::jsonb, $7) RETURNING id",
                                {v.Key, v.Name, owner, v.Role, v.IsDefault, v.Layout, by.Username})
                        .Scan(id);
      if (ie) return ie;
    }
    // An own view's scope is key and owner, a shared one's is key and role, so a shared default
    // for "viewer" leaves the one for "admin" alone. The id test spares the row just saved.
    if (v.IsDefault) {
      auto ex = owner ? tx.Exec(ctx,
                                "UPDATE table_views SET is_default = false WHERE table_key = $1 "
                                "AND owner_id = $2 AND id <> $3",
                                {v.Key, *owner, id})
                      : tx.Exec(ctx,
                                "UPDATE table_views SET is_default = false WHERE table_key = $1 "
                                "AND owner_id IS NULL AND role = $2 AND id <> $3",
                                {v.Key, v.Role, id});
      if (!ex) return ex.err();
    }
    return {};
  });
  if (e) return e;
  return id;
}

kel::Err DeleteView(const core::Context& ctx, store::Q& db, const Viewer& by, int64_t id) {
  std::optional<int64_t> owner;
  kel::Err e = db.QueryRow(ctx, "SELECT owner_id FROM table_views WHERE id = $1", {id}).Scan(owner);
  // A missing row is told apart from a row whose owner is NULL, which scans without an error and
  // means shared.
  if (kel::Is(e, store::NoRows())) return notFound();
  if (e) return e;
  if (!mayChange(by, owner)) return notYours();
  auto ex = db.Exec(ctx, "DELETE FROM table_views WHERE id = $1", {id});
  return ex ? kel::Err() : ex.err();
}

}  // namespace kel::tablelog
