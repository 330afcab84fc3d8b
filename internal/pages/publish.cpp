// Publishing: the shared publishing step (check, pin the symbol versions, number and
// store the version, rebuild the allowed-write index) and the three operations that
// move a page's published version: Publish, Rollback and Unpublish.
#include "internal/pages/publish.hpp"

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/editrun.hpp"
#include "internal/pages/schema.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

namespace {

namespace json = boost::json;

// Returns a pointer into the object, so it holds only until the object is changed. A missing "id"
// and one that is not a string both give null, which pinWalk treats as an empty id.
const json::string* idOf(const json::object& o) {
  auto it = o.find("id");
  return it != o.end() ? it->value().if_string() : nullptr;
}

// Sets symbolVersion where the decoded walk recorded one, building the same path keys.
void pinWalk(json::array& list, const std::string& prefix,
             const std::map<std::string, int64_t>& pins) {
  for (json::value& v : list) {
    json::object* o = v.if_object();
    if (!o) continue;
    const json::string* id = idOf(*o);
    // The id is copied into key before the insertion below, which may reallocate the object and
    // leave the pointer dangling.
    std::string key = prefix + (id ? std::string(id->data(), id->size()) : std::string());
    // No type check is needed here: recordPins enters a key only for components of type "symbol".
    // The assignment adds symbolVersion if it is missing and overwrites it otherwise.
    if (auto it = pins.find(key); it != pins.end()) (*o)["symbolVersion"] = it->second;
    // Looked up after the insertion above, since adding a member can invalidate iterators into the
    // object.
    if (auto c = o->find("children"); c != o->end())
      if (json::array* kids = c->value().if_array()) pinWalk(*kids, key + "/", pins);
  }
}

// The first half of pinning: it collects the versions from the decoded tree, and pinWalk then
// writes them into the raw JSON. Both must build keys in the same way, or a pin finds no target
// and the old symbolVersion stays.
void recordPins(const std::vector<std::optional<Component>>& comps, const std::string& prefix,
                std::map<std::string, int64_t>& pins) {
  for (const std::optional<Component>& c : comps) {
    if (!c) continue;
    // A symbol "s1" inside the group "g1" gets the key "g1/s1", and one at the top level just
    // "s1". The same id under different parents therefore keeps separate pins.
    std::string key = prefix + c->ID;
    if (c->Type == "symbol") pins[key] = c->SymbolVersion;
    recordPins(c->Children, key + "/", pins);
  }
}

}  // namespace

std::string issuesJSON(const std::vector<Issue>& issues) {
  std::string out;
  core::JsonWriter w(out);
  WriteIssues(w, issues);
  return out;
}

std::string quotedJSON(std::string_view s) {
  std::string out;
  core::JsonWriter(out).String(s);
  return out;
}

// The issues travel as ready JSON in the error's details, while publishDoc also leaves them in its
// result.
kel::Err publishBlocked(std::string message, const std::vector<Issue>& issues) {
  return kel::Err::Of(core::Error("PUBLISH_BLOCKED", std::move(message), {}, issuesJSON(issues)));
}

// The text is parsed a second time as plain JSON because encoding the decoded document would lose
// the members it does not model. doc must come from the same text, or the paths do not match.
Result<std::string> pinVersions(std::string_view text, const Document& doc) {
  std::map<std::string, int64_t> pins;
  recordPins(doc.Components, "", pins);
  Result<json::value> v = core::ParseJSON(text, {.maxDepth = 256, .maxBytes = 16 << 20});
  if (!v) return v.err();
  json::object* root = v->if_object();
  if (!root) return kel::Err::New("the document is not a JSON object");
  // Without a "components" array there is nothing to pin, and the text is merely brought into
  // canonical form.
  if (auto c = root->find("components"); c != root->end())
    if (json::array* list = c->value().if_array()) pinWalk(*list, "", pins);
  return core::CanonicalJSON(*v);
}

// The delete and the copy share the caller's transaction, so a later failure brings the old rows
// back.
kel::Err rebuildIndex(const core::Context& ctx, store::Tx& tx, int64_t pageID,
                      const std::vector<IndexEntry>& entries) {
  if (auto r = tx.Exec(ctx, "DELETE FROM page_allowed_writes WHERE page_id = $1", {pageID}); !r)
    return r.err();
  // Unpublish passes no entries and relies on the delete alone to clear the index.
  if (entries.empty()) return {};
  size_t next = 0;
  store::CopyTarget target{.schema = "",
                           .table = "page_allowed_writes",
                           .columns = {"page_id", "component_id", "action_id", "tag_id",
                                       "tag_template", "op", "constraints"}};
  // Called once per row until it returns false; next lives outside the lambda to keep the position
  // between calls.
  Result<int64_t> n = tx.CopyFrom(ctx, target, [&](store::Args& row) {
    if (next >= entries.size()) return false;
    const IndexEntry& e = entries[next++];
    std::string constraints;
    core::JsonWriter w(constraints);
    writesvc::WriteJSON(w, e.Constraints);
    // One of tag_id and tag_template is NULL in each row. TagID 7 gives (7, NULL), while TagID 0
    // marks a templated tag and gives (NULL, template).
    row = {pageID,
           e.ComponentID,
           e.ActionID,
           e.TagID != 0 ? store::Arg(e.TagID) : store::Arg(nullptr),
           e.TagID != 0 ? store::Arg(nullptr) : store::Arg(e.TagTemplate),
           e.Op,
           std::move(constraints)};
    return true;
  });
  if (!n) return n.err();
  return {};
}

Result<std::vector<Issue>> reachWarnings(const core::Context& ctx, store::Q& q, int64_t pageID) {
  // The other pages are searched for the quoted id with strpos: in LIKE the "_" of every
  // public id would be a wildcard.
  std::string kind;
  bool inMenu = false, home = false, linked = false, granted = false;
  // Links count only from the published version of another page, so a link in a draft does not
  // make this page reachable. The quotes around the id keep it from matching inside a longer one.
  kel::Err e = q.QueryRow(ctx,
                          "SELECT p.kind,"
                          " EXISTS (SELECT 1 FROM navigation_items n WHERE n.page_id = p.id),"
                          " EXISTS (SELECT 1 FROM users u WHERE u.home_page_id = p.id),"
                          " EXISTS (SELECT 1 FROM pages o JOIN page_versions v"
                          "   ON v.page_id = o.id AND v.version = o.published_version"
                          "   WHERE o.id <> p.id"
                          "   AND strpos(v.document::text, '\"' || p.public_id || '\"') > 0),"
                          " EXISTS (SELECT 1 FROM page_grants g WHERE g.page_id = p.id)"
                          " FROM pages p WHERE p.id = $1",
                          {pageID})
                   .Scan(kind, inMenu, home, linked, granted);
  if (e) return e;
  std::vector<Issue> out;
  if (kind != "page") return out;
  // One way in is enough: a menu entry, a home page setting or a link each suppress the warning.
  if (!inMenu && !home && !linked)
    out.push_back({.Severity = "warning",
                   .Code = "NOT_IN_MENU",
                   .ComponentID = {},
                   .Path = {},
                   .Message = "The page is in no menu, no user's home page and no other page "
                              "links to it. Users with access find it only under \"Other "
                              "screens\"; add it under Navigation to put it in the right place.",
                   .Schema = {}});
  if (!granted)
    out.push_back({.Severity = "warning",
                   .Code = "NO_ACCESS",
                   .ComponentID = {},
                   .Path = {},
                   .Message = "Nobody has been granted access, so only administrators can open "
                              "the page. Grant view or operate access on the Access tab.",
                   .Schema = {}});
  return out;
}

// Runs inside the caller's transaction, and the caller must already hold the page row lock. On an
// error the caller has to return it so that everything written here is rolled back; the findings
// stay in out.Issues for display.
kel::Err Service::publishDoc(const core::Context& ctx, store::Tx& tx, int64_t pageID,
                             std::string_view publicID, bool latestSymbols, const Actor& a,
                             std::string_view doc, std::string_view note, std::string_view action,
                             PublishResult& out) {
  out = {};
  if (std::vector<Issue> schema = ValidateSchema(doc, false); !schema.empty()) {
    // If the text can still be decoded, DraftIssues replaces the raw schema findings; otherwise
    // they are reported as they are.
    if (Result<Document> d = Parse(doc)) schema = DraftIssues(*d, schema);
    std::string first = schema.empty() ? std::string() : schema.front().Message;
    out.Issues = schema;
    return publishBlocked("Fix the errors before publishing: " + first, out.Issues);
  }
  Result<Document> parsed = Parse(doc);
  if (!parsed) return parsed.err();
  Result<analysisEnv> in = env(ctx, tx);
  if (!in) return in.err();
  // With latestSymbols the analysis moves the instances in parsed to the current symbol versions;
  // without it they keep the versions in the text.
  Analysis an = Analyze(*parsed, in->snap.get(), in->symbols.get(), in->pageKind, in->tableExists,
                        in->urlAllowed, false, in->logged, latestSymbols);
  out.Issues = an.Issues;
  // Only errors stop here; warnings go on into the result.
  if (an.HasErrors()) return publishBlocked("Fix the errors before publishing.", out.Issues);

  // Must follow Analyze, which settles the symbol versions that are copied into the text.
  Result<std::string> pinned = pinVersions(doc, *parsed);
  if (!pinned) return pinned.err();
  int64_t number = 0;
  // Counts from the stored versions, not from published_version, so numbers are not reused after
  // an unpublish: with 1 and 2 stored the next is 3, and with none it is 1. The page lock keeps
  // two publications from computing the same number.
  if (kel::Err e = tx.QueryRow(ctx,
                               "SELECT coalesce(max(version), 0) + 1 FROM page_versions"
                               " WHERE page_id = $1",
                               {pageID})
                       .Scan(number))
    return e;
  if (auto r = tx.Exec(
          ctx,
          "INSERT INTO page_versions (page_id, version, document, published_by, note)"
          " VALUES ($1, $2, $3::jsonb, $4, $5)",
          {pageID, number, *pinned, a.ID != 0 ? store::Arg(a.ID) : store::Arg(nullptr), note});
      !r)
    return r.err();
  // The draft is replaced by the pinned text too, so draft and published version are equal
  // afterwards. Raising draft_rev makes a revision that an editor still holds stale.
  if (auto r = tx.Exec(ctx,
                       "UPDATE pages SET published_version = $2, draft = $3::jsonb,"
                       " draft_rev = draft_rev + 1 WHERE id = $1",
                       {pageID, number, *pinned});
      !r)
    return r.err();
  if (kel::Err e = rebuildIndex(ctx, tx, pageID, an.Index)) return e;
  Result<std::vector<Issue>> reach = reachWarnings(ctx, tx, pageID);
  if (!reach) return reach.err();
  std::vector<Issue> issues = out.Issues;
  issues.insert(issues.end(), reach->begin(), reach->end());
  // The detail values are JSON fragments: numbers can go in as they are, but the note has to be
  // quoted and escaped.
  if (kel::Err e = audit(ctx, tx, a, action, "page", publicID,
                         {{"version", std::to_string(number)},
                          {"note", quotedJSON(note)},
                          {"writes", std::to_string(an.Index.size())}},
                         clock_))
    return e;
  out.Version = number;
  out.Issues = std::move(issues);
  return {};
}

// Call it only once the transaction has committed, so that listeners reading the page find the new
// state. Version 0 stands for "no longer published".
void Service::afterPublish(const core::Context& ctx, std::string_view publicID, int64_t version) {
  if (!listener_) return;
  listener_->PagesChanged(ctx);
  listener_->PagePublished(publicID, version);
}

kel::Err Service::Publish(const core::Context& ctx, const Actor& a, int64_t id,
                          std::string_view note, PublishResult& out) {
  out = {};
  std::string publicID;
  std::optional<endedRun> ended;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    std::string draft;
    // FOR UPDATE holds the page row until the transaction ends, so the draft read here is the one
    // that gets published.
    kel::Err err =
        tx.QueryRow(ctx, "SELECT public_id, draft::text FROM pages WHERE id = $1 FOR UPDATE", {id})
            .Scan(publicID, draft);
    if (kel::Is(err, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
    if (err) return err;
    // The summary of the editing run is written in the same transaction, so a refused publication
    // takes it back as well.
    Result<endedRun> run = summariseInTx(ctx, tx, id, takeRun(id, nullptr), "published");
    if (!run) return run.err();
    ended.emplace(std::move(*run));
    return publishDoc(ctx, tx, id, publicID, true, a, draft, note, "publish", out);
  });
  if (e) {
    // publishDoc may have set the number before the commit failed. The issues are left for the
    // caller.
    out.Version = 0;
    return e;
  }
  // The run may count as finished only now that its summary is committed.
  if (ended) ended->Committed();
  afterPublish(ctx, publicID, out.Version);
  return {};
}

// Does not point back to the old version but publishes its document again under a new number: with
// only version 1 stored, rolling back to 1 creates version 2. The draft is overwritten as well.
kel::Err Service::Rollback(const core::Context& ctx, const Actor& a, int64_t id, int64_t version,
                           PublishResult& out) {
  out = {};
  std::string publicID;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    std::string doc;
    // The join gives no row for an unknown page or an unknown version, so both end in the same
    // error. OF p limits the lock to the page row.
    kel::Err err = tx.QueryRow(ctx,
                               "SELECT p.public_id, v.document::text FROM pages p"
                               " JOIN page_versions v ON v.page_id = p.id AND v.version = $2"
                               " WHERE p.id = $1 FOR UPDATE OF p",
                               {id, version})
                       .Scan(publicID, doc);
    if (kel::Is(err, store::NoRows())) return core::E("NOT_FOUND", "Version not found.");
    if (err) return err;
    // Passing false keeps the symbol versions that the old document pinned.
    return publishDoc(ctx, tx, id, publicID, false, a, doc,
                      fmt::format("Rollback to version {}", version), "rollback", out);
  });
  if (e) {
    out.Version = 0;
    return e;
  }
  afterPublish(ctx, publicID, out.Version);
  return {};
}

// The stored versions and the draft stay untouched. changed may be null and is written only on
// success.
kel::Err Service::Unpublish(const core::Context& ctx, const Actor& a, int64_t id, bool* changed) {
  std::string publicID;
  std::optional<int64_t> was;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    kel::Err err = tx.QueryRow(ctx,
                               "SELECT public_id, published_version FROM pages WHERE id = $1"
                               " FOR UPDATE",
                               {id})
                       .Scan(publicID, was);
    if (kel::Is(err, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
    if (err) return err;
    // Already unpublished: leaving was empty also skips the audit entry and the listener call
    // below.
    if (!was) return {};
    if (auto r = tx.Exec(ctx, "UPDATE pages SET published_version = NULL WHERE id = $1", {id}); !r)
      return r.err();
    if (kel::Err ie = rebuildIndex(ctx, tx, id, {})) return ie;
    return audit(ctx, tx, a, "unpublish", "page", publicID, {{"version", std::to_string(*was)}},
                 clock_);
  });
  if (e) return e;
  if (changed) *changed = was.has_value();
  if (was) afterPublish(ctx, publicID, 0);
  return {};
}

}  // namespace kel::pages
