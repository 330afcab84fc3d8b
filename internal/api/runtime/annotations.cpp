// The trend-note routes over package annotations, with the access view's history rights
// as what the caller may see; a note is removed by its author's account (so a later
// account that takes a deleted author's name cannot) or by an administrator.
#include <charconv>
#include <vector>

#include "internal/access/access.hpp"
#include "internal/annotations/annotations.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/runtime/runtime.hpp"
#include "internal/api/runtime/user.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/db.hpp"

namespace kel::api {

namespace {

// Bounds the ids one list request is split into.
constexpr size_t kMaxListIDs = 1000;

std::optional<int64_t> signedInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

using runtime_detail::identity;

}  // namespace

annotations::Actor Runtime::noteActor(const Request& r) const {
  access::User u = identity(r);
  const access::Service* view = d_.view;
  return annotations::Actor{u.ID, u.Username, u.Admin,
                            [view, u](int64_t tag) { return view->HistoryAllowed(u, tag); }};
}

void Runtime::listAnnotations(Response& w, Request& r) {
  const annotations::Actor who = noteActor(r);
  std::vector<int64_t> ids;
  const std::string list = r.Query("tagIds");  // Query returns a copy: keep it
  for (size_t pos = 0; pos <= list.size() && ids.size() < kMaxListIDs;) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = core::TrimSpace(list.substr(pos, comma - pos));
    if (auto id = signedInt(piece); id && who.Sees(*id)) ids.push_back(*id);
    pos = comma + 1;
  }
  bool ok = false;
  std::optional<core::WallTime> to = timeParam(w, r, "to", ok);
  if (!ok) return;
  std::optional<core::WallTime> from = timeParam(w, r, "from", ok);
  if (!ok) return;
  if (!to) to = srv_.clock().Now();
  if (!from) from = *to - std::chrono::hours(24);
  auto notes = annotations::List(r.ctx, *d_.db, who, *from, *to, ids);
  if (!notes) return srv_.fail(w, r, notes.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const annotations::Annotation& a : *notes) annotations::WriteJSON(j, a);
    j.EndArray();
  });
}

void Runtime::createAnnotation(Response& w, Request& r) {
  if (currentUser(r).Role == "viewer")
    return writeError(w, "FORBIDDEN", "Viewers cannot add notes to trends.");
  std::optional<std::string> ts;
  std::string text;
  std::vector<int64_t> tagIds;
  if (!readJSONLimit(
          w, r, [&](JsonIn& in) { in.Str("ts", ts).Str("text", text).IntList("tagIds", tagIds); },
          kMaxJSONBody))
    return;
  // A moment that does not read is refused as none.
  std::optional<core::WallTime> when;
  if (ts)
    if (auto t = core::ParseTime(*ts)) when = *t;
  auto a =
      annotations::Add(r.ctx, *d_.db, noteActor(r), when, std::move(text), tagIds, srv_.clock());
  if (!a) return srv_.fail(w, r, a.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { annotations::WriteJSON(j, *a); });
}

void Runtime::deleteAnnotation(Response& w, Request& r) {
  auto id = signedInt(r.Param("id"));
  if (!id) return validationError(w, "id", "Bad id");
  if (kel::Err e = annotations::Remove(r.ctx, *d_.db, noteActor(r), *id, srv_.clock()))
    return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

}  // namespace kel::api
