// Trend notes: listed through the tags whose history the caller may see, added against
// such tags, removed by their author (by account id, so a later account that takes a
// deleted author's name cannot) or by an administrator. Every addition and removal is
// audited in the same transaction.
#include <charconv>
#include <vector>

#include "internal/access/access.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/runtime/runtime.hpp"
#include "internal/api/runtime/user.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {

constexpr size_t kMaxNoteRunes = 500;
constexpr int64_t kMaxNotes = 500;
// Bounds the ids one list request is split into.
constexpr size_t kMaxListIDs = 1000;

struct annotation {
  int64_t id = 0;
  core::WallTime ts{};
  std::string text;
  std::vector<int64_t> tagIds;
  std::string createdBy;
};

void writeAnnotation(core::JsonWriter& j, const annotation& a) {
  j.BeginObject().Field("id", a.id).Field("ts", core::FormatTime(a.ts)).Field("text", a.text);
  j.Key("tagIds").BeginArray();
  for (int64_t id : a.tagIds) j.Int(id);
  j.EndArray();
  j.Field("createdBy", a.createdBy).EndObject();
}

std::string annotationJSON(const annotation& a) {
  std::string out;
  core::JsonWriter j(out);
  writeAnnotation(j, a);
  return out;
}

std::optional<int64_t> signedInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

using runtime_detail::identity;

}  // namespace

void Runtime::listAnnotations(Response& w, Request& r) {
  access::User u = identity(r);
  std::vector<int64_t> ids;
  const std::string list = r.Query("tagIds");  // Query returns a copy: keep it
  for (size_t pos = 0; pos <= list.size() && ids.size() < kMaxListIDs;) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = core::TrimSpace(list.substr(pos, comma - pos));
    if (auto id = signedInt(piece); id && d_.view->HistoryAllowed(u, *id)) ids.push_back(*id);
    pos = comma + 1;
  }
  bool ok = false;
  std::optional<core::WallTime> to = timeParam(w, r, "to", ok);
  if (!ok) return;
  std::optional<core::WallTime> from = timeParam(w, r, "from", ok);
  if (!ok) return;
  if (!to) to = srv_.clock().Now();
  if (!from) from = *to - std::chrono::hours(24);
  std::vector<annotation> notes;
  if (!ids.empty()) {
    auto rows = d_.db->Query(r.ctx,
                             "SELECT id, ts, text, tag_ids, created_by FROM trend_annotations"
                             " WHERE ts >= $1 AND ts < $2 AND tag_ids && $3"
                             " ORDER BY ts, id LIMIT $4",
                             {*from, *to, ids, kMaxNotes});
    if (!rows) return srv_.fail(w, r, rows.err());
    while (rows->Next()) {
      annotation a;
      if (kel::Err e = rows->Scan(a.id, a.ts, a.text, a.tagIds, a.createdBy))
        return srv_.fail(w, r, e);
      // Only the tags the caller may see are shown.
      if (!u.Admin)
        std::erase_if(a.tagIds, [&](int64_t id) { return !d_.view->HistoryAllowed(u, id); });
      notes.push_back(std::move(a));
    }
    if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  }
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const annotation& a : notes) writeAnnotation(j, a);
    j.EndArray();
  });
}

void Runtime::createAnnotation(Response& w, Request& r) {
  access::User u = identity(r);
  if (u.Role == "viewer") {
    writeError(w, "FORBIDDEN", "Viewers cannot add notes to trends.");
    return;
  }
  std::optional<std::string> ts;
  std::string text;
  std::vector<int64_t> tagIds;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("ts", ts).Str("text", text).IntList("tagIds", tagIds); },
          kMaxJSONBody))
    return;
  annotation a;
  a.text = std::string(core::TrimSpace(text));
  if (a.text.empty() || runes(a.text) > kMaxNoteRunes)
    return validationError(w, "text", "Write a note of up to 500 characters");
  Result<core::WallTime> when =
      ts ? core::ParseTime(*ts) : Result<core::WallTime>(kel::Err::New("no ts"));
  if (!when || *when > srv_.clock().Now() + std::chrono::seconds(60))
    return validationError(w, "ts", "Choose a moment that has passed");
  a.ts = *when;
  for (int64_t id : tagIds)
    if (d_.view->HistoryAllowed(u, id)) a.tagIds.push_back(id);
  if (a.tagIds.empty()) return validationError(w, "tagIds", "Choose a trend tag you may see");
  a.createdBy = u.Username;
  core::Context ctx = store::WithAuditUser(r.ctx, u.ID);
  kel::Err e = store::InTx(ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    std::optional<int64_t> by;
    if (u.ID > 0) by = u.ID;
    if (kel::Err ie = tx.QueryRow(ctx,
                                  "INSERT INTO trend_annotations"
                                  " (ts, text, tag_ids, created_by, created_by_id)"
                                  " VALUES ($1, $2, $3, $4, $5) RETURNING id",
                                  {a.ts, a.text, a.tagIds, a.createdBy, by})
                          .Scan(a.id))
      return ie;
    return store::Audit(ctx, tx, u.Username, "create", "annotation", a.id, std::nullopt,
                        annotationJSON(a), srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  writeJSON(w, 201, [&](core::JsonWriter& j) { writeAnnotation(j, a); });
}

void Runtime::deleteAnnotation(Response& w, Request& r) {
  auto id = signedInt(r.Param("id"));
  if (!id) return validationError(w, "id", "Bad id");
  access::User u = identity(r);
  core::Context ctx = store::WithAuditUser(r.ctx, u.ID);
  kel::Err e = store::InTx(ctx, *d_.db, [&](store::Tx& tx) -> kel::Err {
    std::optional<int64_t> author;
    kel::Err se = tx.QueryRow(ctx,
                              "SELECT created_by_id FROM trend_annotations WHERE id = $1"
                              " FOR UPDATE",
                              {*id})
                      .Scan(author);
    if (kel::Is(se, store::NoRows())) return core::E("NOT_FOUND", "Note not found.");
    if (se) return se;
    // A note whose author account is gone is left to administrators.
    if (!u.Admin && !(author && *author == u.ID))
      return core::E("FORBIDDEN", "Only its author or an administrator can remove a note.");
    if (auto d = tx.Exec(ctx, "DELETE FROM trend_annotations WHERE id = $1", {*id}); !d)
      return d.err();
    return store::Audit(ctx, tx, u.Username, "delete", "annotation", *id, std::nullopt,
                        std::nullopt, srv_.clock());
  });
  if (e) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

}  // namespace kel::api
