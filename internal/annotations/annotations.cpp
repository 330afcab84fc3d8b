// Trend notes: their reads, additions and removals.
#include "internal/annotations/annotations.hpp"

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::annotations {

namespace {

// Stores, lists and removes trend notes in PostgreSQL, filtering by what the acting account may
// see. Add and Remove each run their change and its audit entry in one store::InTx callback, under
// a context that carries the actor's ID, so an error from either step is the error of the whole.
// List narrows the requested tags before it queries and the returned tags afterwards. Tag checks
// go through sees, and WriteJSON also produces the text kept in the audit entry.
constexpr size_t kMaxNoteRunes = 500;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// masks to 0x80 and does not, so the result is 1.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string toJSON(const Annotation& a) {
  std::string out;
  core::JsonWriter j(out);
  WriteJSON(j, a);
  return out;
}

// The first test matters: calling an empty std::function throws, whereas here an actor without
// Sees simply sees no tag.
bool sees(const Actor& by, int64_t tag) { return by.Sees && by.Sees(tag); }

}  // namespace

// Field names and their order end up in the audit entries too, and the tests compare that text
// exactly.
void WriteJSON(core::JsonWriter& j, const Annotation& a) {
  j.BeginObject().Field("id", a.ID).Field("ts", core::FormatTime(a.TS)).Field("text", a.Text);
  j.Key("tagIds").BeginArray();
  for (int64_t id : a.TagIDs) j.Int(id);
  j.EndArray();
  j.Field("createdBy", a.CreatedBy).EndObject();
}

Result<std::vector<Annotation>> List(const core::Context& ctx, store::Q& q, const Actor& by,
                                     core::WallTime from, core::WallTime to,
                                     const std::vector<int64_t>& tagIDs) {
  // Filtering before the query keeps a note from being found through a hidden tag. With {1, 2, 3}
  // asked and only 2 visible, the query gets {2}; with nothing left, the answer is an empty list,
  // not an error.
  std::vector<int64_t> ids;
  for (int64_t id : tagIDs)
    if (sees(by, id)) ids.push_back(id);
  std::vector<Annotation> out;
  if (ids.empty()) return out;
  // && is PostgreSQL's array overlap: one shared tag is enough. The id breaks ties between equal
  // moments, and the limit keeps the oldest notes of the range.
  auto rows = q.Query(ctx,
                      "SELECT id, ts, text, tag_ids, created_by FROM trend_annotations"
                      " WHERE ts >= $1 AND ts < $2 AND tag_ids && $3"
                      " ORDER BY ts, id LIMIT $4",
                      {from, to, ids, kMaxNotes});
  if (!rows) return rows.err();
  while (rows->Next()) {
    Annotation a;
    if (kel::Err e = rows->Scan(a.ID, a.TS, a.Text, a.TagIDs, a.CreatedBy)) return e;
    // Only the tags the caller may see are shown.
    if (!by.Admin) std::erase_if(a.TagIDs, [&](int64_t id) { return !sees(by, id); });
    out.push_back(std::move(a));
  }
  // The loop also ends when reading fails, so a partial list must not be returned before this
  // check.
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Annotation> Add(const core::Context& ctx, store::Q& db, const Actor& by,
                       std::optional<core::WallTime> ts, std::string text,
                       const std::vector<int64_t>& tagIDs, const core::Clock& clock) {
  Annotation a;
  // Trimming comes first, so a note of blanks is refused as empty and outer blanks do not count
  // towards the limit.
  a.Text = std::string(core::TrimSpace(text));
  if (a.Text.empty() || runes(a.Text) > kMaxNoteRunes)
    return model::Invalid("text", "Write a note of up to 500 characters");
  if (!ts || *ts > clock.Now() + std::chrono::seconds(60))
    return model::Invalid("ts", "Choose a moment that has passed");
  a.TS = *ts;
  // Hidden tags are dropped without an error; the note is refused only when none remains. This
  // holds for administrators too, as Sees alone decides.
  for (int64_t id : tagIDs)
    if (sees(by, id)) a.TagIDs.push_back(id);
  if (a.TagIDs.empty()) return model::Invalid("tagIds", "Choose a trend tag you may see");
  a.CreatedBy = by.Username;
  const core::Context actx = store::WithAuditUser(ctx, by.ID);
  kel::Err e = store::InTx(actx, db, [&](store::Tx& tx) -> kel::Err {
    // An ID of 0 or less is stored as NULL, and Remove then leaves the note to administrators.
    std::optional<int64_t> author;
    if (by.ID > 0) author = by.ID;
    if (kel::Err ie = tx.QueryRow(actx,
                                  "INSERT INTO trend_annotations"
                                  " (ts, text, tag_ids, created_by, created_by_id)"
                                  " VALUES ($1, $2, $3, $4, $5) RETURNING id",
                                  {a.TS, a.Text, a.TagIDs, a.CreatedBy, author})
                          .Scan(a.ID))
      return ie;
    // Must follow the insert: the Scan above fills a.ID, which both the entry and its JSON
    // contain.
    return store::Audit(actx, tx, by.Username, "create", "annotation", a.ID, std::nullopt,
                        toJSON(a), clock);
  });
  if (e) return e;
  return a;
}

kel::Err Remove(const core::Context& ctx, store::Q& db, const Actor& by, int64_t id,
                const core::Clock& clock) {
  const core::Context actx = store::WithAuditUser(ctx, by.ID);
  return store::InTx(actx, db, [&](store::Tx& tx) -> kel::Err {
    std::optional<int64_t> author;
    // FOR UPDATE holds the row until the transaction ends, so the author checked below is still
    // the author when the row is deleted.
    kel::Err se = tx.QueryRow(actx,
                              "SELECT created_by_id FROM trend_annotations WHERE id = $1"
                              " FOR UPDATE",
                              {id})
                      .Scan(author);
    if (kel::Is(se, store::NoRows())) return core::E("NOT_FOUND", "Note not found.");
    if (se) return se;
    // A note whose author account is gone is left to administrators.
    if (!by.Admin && !(author && *author == by.ID))
      return core::E("FORBIDDEN", "Only its author or an administrator can remove a note.");
    if (auto d = tx.Exec(actx, "DELETE FROM trend_annotations WHERE id = $1", {id}); !d)
      return d.err();
    return store::Audit(actx, tx, by.Username, "delete", "annotation", id, std::nullopt,
                        std::nullopt, clock);
  });
}

}  // namespace kel::annotations
