// Production lines and their slugs.
#include "internal/store/lines.hpp"

#include <optional>
#include <set>

#include "internal/core/gofmt.hpp"
#include "internal/store/machines_internal.hpp"

namespace kel::store {
namespace {

// The count is a subquery for each line, so a line without machines stays in the result with 0.
// The column order is the one scanLine reads; change both together.
constexpr std::string_view kLineSelect =
    "SELECT l.id, l.name, l.slug, l.description, l.sort_order, l.created_at, "
    "(SELECT count(*) FROM machines m WHERE m.line_id = l.id) FROM lines l";

kel::Err scanLine(const Row& r, model::Line& l) {
  return r.Scan(l.ID, l.Name, l.Slug, l.Description, l.SortOrder, l.CreatedAt, l.MachineCount);
}

// Turns a clash on the unique name into an error on the field name. The slug has no rule here
// because uniqueSlug picks a free one before the write.
kel::Err lineConflict(kel::Err err) {
  static constexpr UniqueRule kRules[] = {{"lines_name_ci", "lines", "VALIDATION_FAILED", "name",
                                           "A line with this name already exists"}};
  return ConflictFromUnique(std::move(err), kRules);
}

// The slug of name that no line but ignoreID holds: the base, else base-2, base-3 ...
// The taken candidates are read in one query, so the search is bounded by the lines.
Result<std::string> uniqueSlug(const core::Context& ctx, Q& q, std::string_view name,
                               int64_t ignoreID) {
  const std::string base = model::Slug(name);
  // Only the part from name is escaped; the final % stays a wildcard. The pattern may also match
  // slugs such as line-1-old, which does no harm because only exact candidates are looked up in
  // the set.
  auto rows = q.Query(ctx, "SELECT slug FROM lines WHERE id <> $2 AND (slug = $1 OR slug LIKE $3)",
                      {base, ignoreID, escapeLike(base) + "-%"});
  if (!rows) return rows.err();
  std::set<std::string> taken;
  while (rows->Next()) {
    std::string s;
    if (kel::Err e = rows->Scan(s)) return e;
    taken.insert(std::move(s));
  }
  if (kel::Err e = rows->Error()) return e;
  if (!taken.contains(base)) return base;
  // Takes the lowest free number, so gaps are filled: with line-1 and line-1-3 taken the result is
  // line-1-2. The loop ends because the set is finite.
  for (int64_t n = 2;; ++n) {
    std::string c = fmt::format("{}-{}", base, n);
    if (!taken.contains(c)) return c;
  }
}

}  // namespace

// The id as last sort key keeps the order fixed for lines whose sort order and lower-case name are
// equal.
Result<std::vector<model::Line>> ListLines(const core::Context& ctx, Q& q) {
  auto rows =
      q.Query(ctx, std::string(kLineSelect) + " ORDER BY l.sort_order, lower(l.name), l.id");
  if (!rows) return rows.err();
  std::vector<model::Line> out;
  while (rows->Next()) {
    model::Line l;
    if (kel::Err e = scanLine(rows->Current(), l)) return e;
    out.push_back(std::move(l));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<model::Line> GetLine(const core::Context& ctx, Q& q, int64_t id) {
  auto res = q.QueryRow(ctx, std::string(kLineSelect) + " WHERE l.id = $1", {id});
  if (kel::Err e = res.Error()) return e;
  if (!res.Found()) return NotFound();
  model::Line l;
  if (kel::Err e = scanLine(res.Current(), l)) return e;
  return l;
}

namespace {

// sortOrder none: the next one after every line.
Result<model::Line> createLine(const core::Context& ctx, Q& q, const model::Line& l,
                               std::optional<int64_t> sortOrder) {
  const std::string name(core::TrimSpace(l.Name));
  // The slug comes from the trimmed name that is stored, and 0 stands for no line to ignore.
  auto slug = uniqueSlug(ctx, q, name, 0);
  if (!slug) return slug.err();
  int64_t id = 0;
  // A null $4 falls through to the highest sort order plus one; on an empty table the inner
  // coalesce gives 0 + 1 = 1. The cast gives the parameter a type even when it is null.
  kel::Err e =
      q.QueryRow(ctx,
                 "INSERT INTO lines (name, slug, description, sort_order) VALUES ($1, $2, $3, "
                 "coalesce($4::bigint, (SELECT coalesce(max(sort_order), 0) + 1 FROM lines))) "
                 "RETURNING id",
                 {name, *slug, l.Description, sortOrder})
          .Scan(id);
  if (e) return lineConflict(e);
  // Read back so that the caller also gets the values the database filled in and the machine
  // count.
  return GetLine(ctx, q, id);
}

}  // namespace

Result<model::Line> CreateLine(const core::Context& ctx, Q& q, const model::Line& l) {
  return createLine(ctx, q, l, std::nullopt);
}

Result<model::Line> UpdateLine(const core::Context& ctx, Q& q, const model::Line& l) {
  const std::string name(core::TrimSpace(l.Name));
  // The line's own id is ignored, otherwise its present slug would count as taken. The slug is
  // worked out anew on each update, so line-1-2 can become line-1 once that is free, even if the
  // name did not change.
  auto slug = uniqueSlug(ctx, q, name, l.ID);
  if (!slug) return slug.err();
  auto r = q.Exec(ctx,
                  "UPDATE lines SET name = $2, slug = $3, description = $4, sort_order = $5 "
                  "WHERE id = $1",
                  {l.ID, name, *slug, l.Description, l.SortOrder});
  if (!r) return lineConflict(r.err());
  if (r->rowsAffected != 1) return NotFound();
  return GetLine(ctx, q, l.ID);
}

Result<model::Line> FindOrCreateLine(const core::Context& ctx, Q& q, const model::Line& l) {
  // Trimmed like CreateLine, so " Packing " finds Packing instead of failing to create
  // a second one.
  const std::string name(core::TrimSpace(l.Name));
  int64_t id = 0;
  kel::Err e =
      q.QueryRow(ctx, "SELECT id FROM lines WHERE lower(name) = lower($1::text)", {name}).Scan(id);
  if (!e) return GetLine(ctx, q, id);
  // Only a missing row leads on to creating the line; any other failure of the look-up is
  // returned.
  if (!Is(e, NoRows())) return e;
  // Created from the file's record, its place in the line order included.
  return createLine(ctx, q, l, l.SortOrder);
}

}  // namespace kel::store
