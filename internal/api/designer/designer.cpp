// The page routes and the routines the designer's routes share: the acting user, the
// If-Match protocol, raw documents, optional bodies and the change notices.
#include "internal/api/designer/designer.hpp"
#include "internal/api/designer/recipecheck.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <vector>

#include "internal/api/identity.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pages/api_support.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::api {

namespace json = boost::json;

// --- Shared routines ---

pages::Actor pageActor(const Request& r) {
  const User& u = currentUser(r);
  pages::Actor a;
  a.ID = u.ID;
  a.Username = u.Username;
  std::string_view s = r.header.Get("X-Edit-Session");
  // An empty value passes and leaves EditSession empty, the same result as for a value that is too
  // long or has other characters. A bad header is therefore treated like a missing one and does
  // not fail the request.
  bool ok = s.size() <= 64;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_'))
      ok = false;
  if (ok) a.EditSession = std::string(s);
  return a;
}

std::optional<int64_t> ifMatch(Response& w, const Request& r) {
  std::string_view v = r.header.Get("If-Match");
  // Accepts the forms an entity tag may arrive in: W/"7", "7" and a bare 7 all end as 7. The weak
  // prefix has to go first, because it stands outside the quotes.
  if (v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  // Nothing left covers both a missing header and a pair of quotes with nothing between them.
  // Passing this test also makes the front() call below valid.
  if (v.empty()) {
    writeError(w, "PRECONDITION_REQUIRED", "Send If-Match with the draft revision.");
    return std::nullopt;
  }
  std::string_view digits = v;
  // from_chars does not take a leading plus, so one is removed here and "+7" reads as 7. A lone
  // "+" leaves no digits, which the test below refuses.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t rev = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rev, 10);
  // The number must use up the whole text: "7a" parses as 7 but stops before the end, so it is
  // refused. A value too large for int64_t sets ec, and "*" fails as not being a number.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    writeError(w, "BAD_REQUEST", "If-Match must be the draft revision.");
    return std::nullopt;
  }
  return rev;
}

std::optional<std::string> readRaw(Response& w, const Request& r, int64_t limit) {
  // A body of exactly the limit is still accepted. As in ifMatch, the refusal is already written
  // when nullopt comes back, so the caller just returns.
  if (r.bodyTooLarge || static_cast<int64_t>(r.body.size()) > limit) {
    writeError(w, "PAYLOAD_TOO_LARGE", "The request body is too large");
    return std::nullopt;
  }
  // Depth is bounded by the page service's own checks; here only well-formedness.
  core::ParseLimits lim;
  lim.maxDepth = 512;
  lim.maxBytes = static_cast<size_t>(limit);
  // The parsed value is thrown away and the text returned as it was sent, so number spelling, key
  // order and spacing reach the page service unchanged.
  if (!core::ParseJSON(r.body, lim)) {
    writeError(w, "BAD_REQUEST", "The request body is not valid JSON");
    return std::nullopt;
  }
  return r.body;
}

bool hasBody(const Request& r) {
  // A negative length means the request did not state one; then the body that was actually read
  // decides.
  return r.contentLength > 0 || (r.contentLength < 0 && !r.body.empty());
}

// A sliding window for each user: at most ten starts within 60 seconds. With starts at seconds 0
// to 9, a try at 30 is refused; at 60 the start from second 0 drops out, nine are left and the try
// is accepted. Refused tries are not recorded, so they do not lengthen the wait.
bool UploadLimiter::allow(int64_t userID) {
  std::lock_guard lock(mu_);
  // Read under the lock, so times go into each list in order. The loop below depends on that: it
  // looks only at the front and stops at the first start that is still recent.
  core::SteadyTime now = clock_.Steady();
  std::deque<core::SteadyTime>& list = starts_[userID];
  while (!list.empty() && now - list.front() >= std::chrono::seconds(60)) list.pop_front();
  if (list.size() >= 10) return false;
  list.push_back(now);
  return true;
}

namespace {

// Writes ETag: the quoted decimal revision.
void setETag(Response& w, int64_t rev) {
  w.Header().Set("ETag", "\"" + std::to_string(rev) + "\"");
}

// Gives the new revision in both the header and the body, so the client has the If-Match value for
// its next save without reading the document again. The header is set before writeJSON sends the
// status.
void writeRev(Response& w, int64_t rev) {
  setETag(w, rev);
  writeJSON(w, 200,
            [&](core::JsonWriter& j) { j.BeginObject().Field("draftRev", rev).EndObject(); });
}

void writeIssuesAnswer(Response& w, const std::vector<pages::Issue>& issues) {
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject().Key("issues");
    pages::WriteIssues(j, issues);
    j.EndObject();
  });
}

// The WriteJSON overload is picked by the element type, so one routine serves versions,
// references, grants, symbols and usages. An empty list is answered as [] and not as null.
template <class T>
void writeList(Response& w, int status, const std::vector<T>& list) {
  writeJSON(w, status, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const T& v : list) pages::WriteJSON(j, v);
    j.EndArray();
  });
}

// A positive decimal version of the path, else 404 "Version not found".
std::optional<int64_t> versionParam(Response& w, const Request& r) {
  std::string_view s = r.Param("version");
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Text such as "3x", an overflowing number, zero and negative numbers all get the same 404 as a
  // version that does not exist, so the service is only asked for positive versions.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v <= 0) {
    writeError(w, "NOT_FOUND", "Version not found");
    return std::nullopt;
  }
  return v;
}

}  // namespace

// --- The area ---

Designer::Designer(Server& srv, DesignerDeps deps)
    : srv_(srv), d_(std::move(deps)), uploads_(srv.clock()) {}

void Designer::Register(RouteSet& s) {
  // Wraps each handler so that the page service is tested on every request, not once at
  // registration. This is why the handlers use d_.pages without a test of their own; a route
  // registered without h would have to make it itself. The closures keep this, so the Designer
  // must outlive the routes.
  auto h = [this](void (Designer::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) {
      if (!d_.pages) {
        writeError(w, "SERVICE_STARTING", "Pages are not available yet");
        return;
      }
      (this->*m)(w, q);
    };
  };
  s.Handle("listPages", h(&Designer::listPages));
  s.Handle("createPage", h(&Designer::createPage));
  s.Handle("getPage", h(&Designer::getPage));
  s.Handle("putDraft", h(&Designer::putDraft));
  s.Handle("lockPage", h(&Designer::lockPage));
  s.Handle("takeoverPage", h(&Designer::takeoverPage));
  s.Handle("unlockPage", h(&Designer::unlockPage));
  s.Handle("validatePage", h(&Designer::validatePage));
  s.Handle("publishPage", h(&Designer::publishPage));
  s.Handle("unpublishPage", h(&Designer::unpublishPage));
  s.Handle("rollbackPage", h(&Designer::rollbackPage));
  s.Handle("pageVersions", h(&Designer::pageVersions));
  s.Handle("pageVersion", h(&Designer::pageVersion));
  s.Handle("duplicatePage", h(&Designer::duplicatePage));
  s.Handle("pageReferences", h(&Designer::pageReferences));
  s.Handle("deletePage", h(&Designer::deletePage));
  s.Handle("getGrants", h(&Designer::getGrants));
  s.Handle("putGrants", h(&Designer::putGrants));

  s.Handle("listSymbols", h(&Designer::listSymbols));
  s.Handle("createSymbol", h(&Designer::createSymbol));
  s.Handle("getSymbol", h(&Designer::getSymbol));
  s.Handle("putSymbolDraft", h(&Designer::putSymbolDraft));
  s.Handle("publishSymbol", h(&Designer::publishSymbol));
  s.Handle("symbolUsages", h(&Designer::symbolUsages));
  s.Handle("republishUsages", h(&Designer::republishUsages));
  s.Handle("duplicateSymbol", h(&Designer::duplicateSymbol));
  s.Handle("deleteSymbol", h(&Designer::deleteSymbol));

  s.Handle("getNavigation", h(&Designer::getNavigation));
  s.Handle("putNavigation", h(&Designer::putNavigation));
  s.Handle("previewNavigation", h(&Designer::previewNavigation));

  s.Handle("listTemplates", h(&Designer::listTemplates));
  s.Handle("createTemplate", h(&Designer::createTemplate));
  s.Handle("deleteTemplate", h(&Designer::deleteTemplate));
  s.Handle("listAssets", h(&Designer::listAssets));
  s.Handle("uploadAsset", h(&Designer::uploadAsset));
  s.Handle("deleteAsset", h(&Designer::deleteAsset));
}

void Designer::change(const Request& r, std::string_view text) {
  // Notices are optional: without a receiver nothing is built or sent, and the routes answer just
  // the same.
  if (!d_.changeNotice) return;
  const std::string& by = currentUser(r).Username;
  d_.changeNotice(std::string(text) + " by " + (by.empty() ? "someone" : by));
}

// Called once the work is done, so a failed lookup must not fail the request: the label falls back
// to the id. A page named Oven gives: Page "Oven" published version 3 by ann; without the name it
// begins with: Page #12.
void Designer::pageChange(const Request& r, int64_t id, std::string_view what) {
  auto p = d_.pages->Get(r.ctx, id);
  std::string label = p ? core::Quote(p->Summary.Name) : "#" + std::to_string(id);
  change(r, "Page " + label + " " + std::string(what));
}

void Designer::listPages(Response& w, Request& r) {
  auto list = d_.pages->List(r.ctx);
  if (!list) return srv_.fail(w, r, list.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    // Only the summary of each page is written, which keeps the list free of the documents;
    // getPage answers with the full page.
    for (const pages::Page& p : *list) pages::WriteJSON(j, p.Summary);
    j.EndArray();
  });
}

void Designer::createPage(Response& w, Request& r) {
  pages::CreateRequest req;
  // When readJSON gives false it has already written the refusal, so returning is enough; a second
  // answer must not follow.
  if (!readJSON(w, r, [&](JsonIn& in) {
        in.Str("name", req.Name)
            .Str("slug", req.Slug)
            .Str("kind", req.Kind)
            .Str("icon", req.Icon)
            .Int("width", req.Width)
            .Int("height", req.Height)
            .Int("templateId", req.TemplateID);
      }))
    return;
  auto p = d_.pages->Create(r.ctx, pageActor(r), req);
  if (!p) return srv_.fail(w, r, p.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { pages::WriteJSON(j, *p); });
}

void Designer::getPage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto p = d_.pages->Get(r.ctx, *id);
  if (!p) return srv_.fail(w, r, p.err());
  // The revision comes from the same read as the body, so the ETag belongs to exactly the document
  // the client gets and can be sent back as If-Match.
  setETag(w, p->Summary.DraftRev);
  writeJSON(w, 200, [&](core::JsonWriter& j) { pages::WriteJSON(j, *p); });
}

void Designer::putDraft(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The revision the client started from goes to SaveDraft together with the document, so the
  // service can tell whether the draft has moved on since. It is checked before the body, so a
  // request without it is refused without parsing a large document.
  auto base = ifMatch(w, r);
  if (!base) return;
  auto doc = readRaw(w, r, kRawDocumentLimit);
  if (!doc) return;
  auto rev = d_.pages->SaveDraft(r.ctx, pageActor(r), *id, *base, *doc);
  if (!rev) return srv_.fail(w, r, rev.err());
  writeRev(w, *rev);
}

void Designer::lock(Response& w, Request& r, bool takeover) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Kept in a variable because the answer needs it too: after a successful lock the holder is the
  // acting user, so lockedBy is taken from here and not read back.
  pages::Actor a = pageActor(r);
  auto until = d_.pages->Lock(r.ctx, a, *id, takeover);
  if (!until) return srv_.fail(w, r, until.err());
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("lockedBy", a.Username)
        .Field("expires", core::FormatTime(*until))
        .EndObject();
  });
}

void Designer::unlockPage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = d_.pages->Unlock(r.ctx, pageActor(r), *id)) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

void Designer::validatePage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Starts as an empty list only because a Result needs a value or an error; both branches below
  // replace it.
  Result<std::vector<pages::Issue>> issues = std::vector<pages::Issue>{};
  std::string doc;
  // A body means "check this unsaved document" and no body means "check the stored draft". Either
  // way doc ends up with the text that the recipe check needs further down.
  if (hasBody(r)) {
    auto body = readRaw(w, r, kRawDocumentLimit);
    if (!body) return;
    doc = std::move(*body);
    issues = d_.pages->ValidateDocument(r.ctx, doc);
  } else {
    issues = d_.pages->Validate(r.ctx, *id);
    // Validate returns issues but not the draft's text, so it is read separately here. A null
    // draft, or a page deleted in the meantime, leaves doc empty and so skips the recipe check
    // instead of failing the request.
    if (issues && d_.db) {
      auto draft = d_.db->QueryRow(
          r.ctx, "SELECT coalesce(draft::text, '') FROM pages WHERE id = $1", {*id});
      if (kel::Err e = draft.Scan(doc); e && !kel::Is(e, store::NoRows()))
        return srv_.fail(w, r, e);
    }
  }
  if (!issues) return srv_.fail(w, r, issues.err());
  // Runs only when the database and the view are both there and there is a document; otherwise the
  // answer holds the page service's issues alone. Recipe issues are appended after those, so the
  // service's own order is kept.
  if (d_.db && d_.view && !doc.empty()) {
    auto recipes = RecipeAudienceIssues(r.ctx, *d_.db, *d_.view, *id, doc);
    if (!recipes) return srv_.fail(w, r, recipes.err());
    issues->insert(issues->end(), recipes->begin(), recipes->end());
  }
  writeIssuesAnswer(w, *issues);
}

void Designer::publishPage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::string note;
  // The note is optional: without a body it stays empty and the publish goes ahead. A body that is
  // there but wrong still stops the request before anything is published.
  if (hasBody(r) && !readJSON(w, r, [&](JsonIn& in) { in.Str("note", note); })) return;
  pages::PublishResult out;
  if (kel::Err e = d_.pages->Publish(r.ctx, pageActor(r), *id, note, out))
    return srv_.fail(w, r, e);
  // Trimming is for the notice only; Publish gets the note as sent. A note of " new pens " for
  // version 4 gives: published version 4: new pens. A blank note adds no colon.
  std::string_view trimmed = core::TrimSpace(note);
  std::string what = "published version " + std::to_string(out.Version);
  if (!trimmed.empty()) what += ": " + std::string(trimmed);
  // Sent after Publish has succeeded, so a refused publish is never announced.
  pageChange(r, *id, what);
  writeJSON(w, 200, [&](core::JsonWriter& j) { pages::WriteJSON(j, out); });
}

void Designer::unpublishPage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // The notice only when the page was on the runtime: unpublishing a page that is not
  // published changes nothing. The service says so from inside its transaction, so two
  // unpublishes at once send one notice.
  bool changed = false;
  if (kel::Err e = d_.pages->Unpublish(r.ctx, pageActor(r), *id, &changed))
    return srv_.fail(w, r, e);
  if (changed) pageChange(r, *id, "unpublished (operators no longer see it)");
  w.WriteHeader(204);
}

void Designer::rollbackPage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Both path values are checked before the service is called, so a rollback to "abc" ends as a
  // 404 without touching the page.
  auto version = versionParam(w, r);
  if (!version) return;
  pages::PublishResult out;
  if (kel::Err e = d_.pages->Rollback(r.ctx, pageActor(r), *id, *version, out))
    return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) { pages::WriteJSON(j, out); });
}

void Designer::pageVersions(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto list = d_.pages->Versions(r.ctx, *id);
  if (!list) return srv_.fail(w, r, list.err());
  writeList(w, 200, *list);
}

void Designer::pageVersion(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // A version that does not parse asks for version 0, which no page has.
  std::string_view s = r.Param("version");
  int64_t version = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), version, 10);
  // The reset is needed because "3x" has already put 3 into version by the time the trailing text
  // is noticed; without it the request would be answered with version 3.
  if (ec != std::errc() || ptr != s.data() + s.size()) version = 0;
  auto doc = d_.pages->VersionDocument(r.ctx, *id, version);
  if (!doc) return srv_.fail(w, r, doc.err());
  // The document is stored as JSON text and is sent as it is, so the content type has to be set by
  // hand, before WriteHeader sends the headers.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*doc);
}

void Designer::duplicatePage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::string name, slug;
  // Without a body both strings reach Duplicate empty, which leaves the choice of name and slug to
  // the service.
  if (hasBody(r) && !readJSON(w, r, [&](JsonIn& in) { in.Str("name", name).Str("slug", slug); }))
    return;
  auto p = d_.pages->Duplicate(r.ctx, pageActor(r), *id, name, slug);
  if (!p) return srv_.fail(w, r, p.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { pages::WriteJSON(j, *p); });
}

void Designer::pageReferences(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto list = d_.pages->References(r.ctx, *id);
  if (!list) return srv_.fail(w, r, list.err());
  writeList(w, 200, *list);
}

void Designer::deletePage(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::optional<std::string> name;
  // The name has to be read before the page is deleted, as it cannot be looked up afterwards. If
  // this read fails the deletion still goes ahead, only without a notice.
  if (auto p = d_.pages->Get(r.ctx, *id)) name = p->Summary.Name;
  // Only the exact text "true" counts as confirmation; "1", "TRUE" or a missing parameter leave
  // force false.
  bool force = r.Query("confirm") == "true";
  if (kel::Err e = d_.pages->Delete(r.ctx, pageActor(r), *id, force)) return srv_.fail(w, r, e);
  if (name) change(r, "Page " + core::Quote(*name) + " deleted");
  w.WriteHeader(204);
}

// Reads the grants from the service again, so the answer to a PUT shows what is now stored and not
// an echo of the request.
void Designer::writeGrants(Response& w, Request& r, int64_t id) {
  auto list = d_.pages->Grants(r.ctx, id);
  if (!list) return srv_.fail(w, r, list.err());
  writeList(w, 200, *list);
}

void Designer::getGrants(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  writeGrants(w, r, *id);
}

void Designer::putGrants(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::vector<pages::Grant> grants;
  // Each entry is read through a JsonIn of its own, whose failure the outer reader does not see.
  // The path is therefore carried out of the callback here and answered after readJSON has
  // returned.
  std::string wrong;
  if (!readJSON(w, r, [&](JsonIn& in) {
        const json::value* v = in.Value();
        // A null body counts as an empty list, so like [] it goes on to PutGrants with no grants
        // at all.
        if (v->is_null()) return;
        if (!v->is_array()) {
          wrong = "grants";
          return;
        }
        for (const json::value& e : v->as_array()) {
          JsonIn el(&e, "grants");
          pages::Grant g;
          el.Int("userId", g.UserID).Str("level", g.Level);
          if (el.Failed()) {
            wrong = el.ErrorPath();
            return;
          }
          grants.push_back(std::move(g));
        }
      }))
    return;
  // Has to come before PutGrants: after a wrong entry, grants holds only the entries read so far,
  // and storing that shortened list would lose the others.
  if (!wrong.empty()) {
    writeError(w, "BAD_REQUEST", "Wrong type for " + wrong, wrong);
    return;
  }
  if (kel::Err e = d_.pages->PutGrants(r.ctx, pageActor(r), *id, grants)) return srv_.fail(w, r, e);
  writeGrants(w, r, *id);
}

// --- Symbols ---

void Designer::listSymbols(Response& w, Request& r) {
  auto list = d_.pages->ListSymbols(r.ctx);
  if (!list) return srv_.fail(w, r, list.err());
  // Empties both documents of each symbol so that the list stays small; getSymbol answers with
  // them. The comma makes the two calls one statement, so both belong to the loop.
  for (pages::Symbol& s : *list) s.Draft.clear(), s.Published.clear();
  writeList(w, 200, *list);
}

void Designer::createSymbol(Response& w, Request& r) {
  // The whole body is the symbol's document; there are no separate fields, so it goes on as raw
  // text and not through readJSON.
  auto doc = readRaw(w, r, kRawDocumentLimit);
  if (!doc) return;
  auto s = d_.pages->CreateSymbol(r.ctx, pageActor(r), *doc);
  if (!s) return srv_.fail(w, r, s.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { pages::WriteJSON(j, *s); });
}

void Designer::getSymbol(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto s = d_.pages->GetSymbol(r.ctx, *id);
  if (!s) return srv_.fail(w, r, s.err());
  // Symbols follow the same revision protocol as pages: this ETag is what putSymbolDraft expects
  // back in If-Match.
  setETag(w, s->DraftRev);
  writeJSON(w, 200, [&](core::JsonWriter& j) { pages::WriteJSON(j, *s); });
}

void Designer::putSymbolDraft(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto base = ifMatch(w, r);
  if (!base) return;
  auto doc = readRaw(w, r, kRawDocumentLimit);
  if (!doc) return;
  // On success the service returns the draft's new revision, which replaces the one the client
  // sent; saving again with the old value would name an outdated base.
  auto rev = d_.pages->SaveSymbolDraft(r.ctx, pageActor(r), *id, *base, *doc);
  if (!rev) return srv_.fail(w, r, rev.err());
  writeRev(w, *rev);
}

void Designer::publishSymbol(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  pages::PublishResult out;
  if (kel::Err e = d_.pages->PublishSymbol(r.ctx, pageActor(r), *id, out))
    return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) { pages::WriteJSON(j, out); });
}

void Designer::symbolUsages(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  auto list = d_.pages->Usages(r.ctx, *id);
  if (!list) return srv_.fail(w, r, list.err());
  writeList(w, 200, *list);
}

void Designer::republishUsages(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  // Needs the acting user, unlike symbolUsages, because it changes the pages that use the symbol
  // and does not just list them.
  auto list = d_.pages->RepublishUsages(r.ctx, pageActor(r), *id);
  if (!list) return srv_.fail(w, r, list.err());
  writeList(w, 200, *list);
}

void Designer::duplicateSymbol(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  std::string name;
  // As in duplicatePage, a missing body is accepted and gives an empty name, while a malformed one
  // ends the request here.
  if (hasBody(r) && !readJSON(w, r, [&](JsonIn& in) { in.Str("name", name); })) return;
  auto s = d_.pages->DuplicateSymbol(r.ctx, pageActor(r), *id, name);
  if (!s) return srv_.fail(w, r, s.err());
  writeJSON(w, 201, [&](core::JsonWriter& j) { pages::WriteJSON(j, *s); });
}

void Designer::deleteSymbol(Response& w, Request& r) {
  auto id = idParam(w, r, "id");
  if (!id) return;
  if (kel::Err e = d_.pages->DeleteSymbol(r.ctx, pageActor(r), *id)) return srv_.fail(w, r, e);
  w.WriteHeader(204);
}

}  // namespace kel::api
