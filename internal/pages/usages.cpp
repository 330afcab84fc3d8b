// Tag usages and find-and-replace over the stored pages and symbols: every page and
// symbol in a transaction of its own, with its row locked, the edit lock respected,
// changed published documents republished and one audit entry each.
#include "internal/pages/usages.hpp"

#include <algorithm>
#include <set>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/expr.hpp"
#include "internal/pages/publish.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

namespace {

// Finds where a tag or machine is used in stored pages and symbols, and renames it there.
// TagUsages only reads, folding each row's draft and published document into one record.
// ReplaceTags checks the renames, collects the ids, then handles pages before symbols, each in its
// own transaction through replaceInPage or replaceInSymbol. A failure therefore stops the run but
// leaves earlier items committed, with their results in the caller's list. Work that reaches
// beyond one item, such as republishing a symbol's users, follows after that item's transaction.
kel::Err renamesInvalid(std::string message) {
  return core::FieldErr("VALIDATION_FAILED", "renames", std::move(message));
}

// The renames as JSON text for the audit entries.
std::string renamesJSON(const std::vector<Rename>& renames) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, renames);
  return out;
}

// One stored row's draft and published document folded into a usage.
void collect(TagUsage& u, std::set<std::string>& seen, std::string_view doc, bool draft,
             std::string_view target) {
  Result<std::vector<TagRef>> refs = FindTagRefs(doc);
  // A document whose references cannot be read adds nothing and does not stop the search.
  if (!refs) return;
  auto [exact, templ] = RefsTo(*refs, target);
  if (exact.empty() && templ.empty()) return;
  (draft ? u.InDraft : u.InPublished) = true;
  // Draft and published document share seen, so a reference found in both is listed once while
  // both flags are set. The leading letter keeps exact and template references apart, and the NUL
  // marks where the path ends and the tag begins.
  auto add = [&](std::vector<TagRef>& to, std::vector<TagRef>& from, char tag) {
    for (TagRef& r : from) {
      std::string key = std::string(1, tag) + r.Path + '\0' + r.Tag;
      if (seen.insert(std::move(key)).second) to.push_back(std::move(r));
    }
  };
  add(u.Refs, exact, 'd');
  add(u.Templates, templ, 't');
}

struct pageOutcome {
  ReplaceResult r;
  std::string publicID;
};

}  // namespace

void WriteJSON(core::JsonWriter& w, const TagUsage& u) {
  w.BeginObject()
      .Field("kind", u.Kind)
      .Field("id", u.ID)
      .Field("publicId", u.PublicID)
      .Field("name", u.Name)
      .Key("refs");
  WriteJSON(w, u.Refs);
  w.Key("templates");
  WriteJSON(w, u.Templates);
  w.Field("inDraft", u.InDraft).Field("inPublished", u.InPublished).EndObject();
}

void WriteJSON(core::JsonWriter& w, const ReplaceResult& r) {
  w.BeginObject()
      .Field("kind", r.Kind)
      .Field("id", r.ID)
      .Field("name", r.Name)
      .Field("changes", r.Changes);
  if (r.Version != 0) w.Field("version", r.Version);
  if (!r.Skipped.empty()) w.Field("skipped", r.Skipped);
  if (!r.Issues.empty()) {
    w.Key("issues");
    WriteIssues(w, r.Issues);
  }
  w.Field("published", r.Published).EndObject();
}

// Stops at the first bad entry. The trimmed values stay in the list, so the rewriting and the
// audit entry use the same text that was checked.
kel::Err checkRenames(std::vector<Rename>& renames) {
  if (renames.empty()) return renamesInvalid("Enter the tag to find and its replacement.");
  for (Rename& r : renames) {
    r.From = std::string(core::TrimSpace(r.From));
    r.To = std::string(core::TrimSpace(r.To));
    // The flag decides the form: a machine rename takes bare names such as cnc_01, the other kind
    // a full path such as cnc_01.speed on both sides.
    if (r.Machine) {
      if (!IsMachineName(r.From) || !IsMachineName(r.To))
        return renamesInvalid("Machine names are 3\u201332 letters, digits, - or _.");
    } else if (!IsTagPath(r.From) || !IsTagPath(r.To)) {
      return renamesInvalid("Tags are written machine.tag, for example cnc_01.speed.");
    }
  }
  return {};
}

Result<std::vector<TagUsage>> Service::TagUsages(const core::Context& ctx,
                                                 std::string_view target) {
  const std::string t(core::TrimSpace(target));
  if (t.empty())
    return core::FieldErr("VALIDATION_FAILED", "tag", "Enter a tag path or machine name.");
  std::vector<TagUsage> out;
  // Serves both queries, so each must select kind, id, public id, name, draft and published
  // document in this order.
  auto scan = [&](std::string_view sql) -> kel::Err {
    Result<store::Rows> rows = db_.Query(ctx, sql);
    if (!rows) return rows.err();
    while (rows->Next()) {
      TagUsage u;
      std::string draft;
      // Null when the left join finds no published version; such a row is judged by its draft
      // alone.
      std::optional<std::string> published;
      if (kel::Err e = rows->Scan(u.Kind, u.ID, u.PublicID, u.Name, draft, published)) return e;
      // New for each row, since equal paths in two different pages are separate usages.
      std::set<std::string> seen;
      collect(u, seen, draft, true, t);
      if (published) collect(u, seen, *published, false, t);
      if (u.InDraft || u.InPublished) out.push_back(std::move(u));
    }
    return rows->Error();
  };
  if (kel::Err e = scan(
          "SELECT p.kind, p.id, p.public_id, p.name, p.draft::text, v.document::text FROM pages p"
          " LEFT JOIN page_versions v ON v.page_id = p.id AND v.version = p.published_version"
          " ORDER BY p.kind, lower(p.name), p.id"))
    return e;
  if (kel::Err e =
          scan("SELECT 'symbol', s.id, s.public_id, s.name, s.draft::text, v.document::text"
               " FROM symbols s LEFT JOIN symbol_versions v"
               " ON v.symbol_id = s.id AND v.version = s.current_version"
               " ORDER BY lower(s.name), s.id"))
    return e;
  return out;
}

// Rewrites one page's draft and published document. A return without error can also mean that
// nothing was written: out.Changes is 0 when the page is gone or has no match, and out.Skipped is
// set when someone else is editing it.
kel::Err Service::replaceInPage(const core::Context& ctx, const Actor& a, int64_t id,
                                const ReplaceRequest& req, ReplaceResult& out,
                                std::string& publicID) {
  return store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    std::string draft;
    std::optional<std::string> published;
    // The row lock holds off other writers until the transaction ends, so the texts read here are
    // still current when written back. OF p limits it to the page row, as PostgreSQL refuses such
    // a lock on the nullable side of an outer join.
    kel::Err err = tx.QueryRow(ctx,
                               "SELECT p.public_id, p.name, p.kind, p.draft::text,"
                               " v.document::text FROM pages p LEFT JOIN page_versions v"
                               " ON v.page_id = p.id AND v.version = p.published_version"
                               " WHERE p.id = $1 FOR UPDATE OF p",
                               {id})
                       .Scan(publicID, out.Name, out.Kind, draft, published);
    // The id list was read earlier, so the page may have been deleted since; with no changes
    // counted the caller passes over it.
    if (kel::Is(err, store::NoRows())) return {};
    if (err) return err;
    out.ID = id;
    // Starts as the unchanged text with 0 changes, so a document that cannot be rewritten is kept
    // as it is.
    Rewritten nd{draft, 0}, np;
    if (Result<Rewritten> r = RewriteTags(draft, req.Renames)) nd = std::move(*r);
    if (published) {
      np = {*published, 0};
      if (Result<Rewritten> r = RewriteTags(*published, req.Renames)) np = std::move(*r);
    }
    // The larger count, not the sum, because both documents usually hold the same references: 3 in
    // the draft and 2 in the published one are reported as 3.
    out.Changes = std::max(nd.Changes, np.Changes);
    // A dry run ends before the edit lock is looked at, so it reports counts but never a skipped
    // page.
    if (out.Changes == 0 || req.DryRun) return {};

    Result<lockState> st = lockStateSession(ctx, tx, id);
    if (!st) return st.err();
    // User id 0 means nobody holds the lock, and the caller's own lock is no obstacle.
    if (st->userID != 0 && st->userID != a.ID) {
      out.Skipped = st->username + " is editing this page; change it there or try again later.";
      return {};
    }
    // Compared before rewriting: it tells whether the draft had unpublished edits.
    const bool same = published && jsonEqual(draft, *published);
    bool justPublished = false;
    if (req.Publish && np.Changes > 0) {
      // A nested transaction, so that a refused publish can be rolled back alone while the outer
      // one goes on to save the draft.
      Result<std::unique_ptr<store::Tx>> sp = tx.Begin(ctx);
      if (!sp) return sp.err();
      PublishResult pr;
      kel::Err pe =
          publishDoc(ctx, **sp, id, publicID, true, a, np.Doc, "Tag rename", "publish", pr);
      if (pe) {
        if (kel::Err re = (*sp)->Rollback(ctx)) return re;
        out.Issues = std::move(pr.Issues);
        // A blocked publish is a result, not a failure: its issues are reported and the draft is
        // still rewritten. Other errors end the whole page's transaction.
        if (core::CodeOf(pe) != "PUBLISH_BLOCKED") return pe;
      } else {
        if (kel::Err ce = (*sp)->Commit(ctx)) return ce;
        out.Published = true;
        out.Version = pr.Version;
        justPublished = true;
      }
    }
    // After a publish with draft and published document equal, the draft is already right. If they
    // differed it is written even with no change of its own, or the unpublished edits would be
    // lost. Without a publish, only a changed draft is written.
    if (!(justPublished && same) && (nd.Changes > 0 || justPublished)) {
      // Publishing made the published document the draft; the draft's own text (its
      // unpublished edits, rewritten) goes back.
      if (auto r = tx.Exec(ctx,
                           "UPDATE pages SET draft = $2::jsonb, draft_rev = draft_rev + 1,"
                           " draft_updated_at = now(), draft_updated_by = $3 WHERE id = $1",
                           {id, nd.Doc, a.ID != 0 ? store::Arg(a.ID) : store::Arg(nullptr)});
          !r)
        return r.err();
    }
    return audit(ctx, tx, a, "replace_tags", "page", publicID,
                 {{"renames", renamesJSON(req.Renames)}, {"changes", std::to_string(out.Changes)}},
                 clock_);
  });
}

// Differs from the page case in three ways: no edit lock is consulted, a missing symbol is an
// error, and publishing is done here, with the draft written separately.
kel::Err Service::replaceInSymbol(const core::Context& ctx, const Actor& a, int64_t id,
                                  const ReplaceRequest& req, ReplaceResult& out) {
  out.Kind = "symbol";
  out.ID = id;
  return store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    // Read under the row lock: a designer's save waits and then meets a newer revision.
    std::string publicID, draft;
    std::optional<std::string> published;
    bool builtIn = false;
    kel::Err err = tx.QueryRow(ctx,
                               "SELECT s.public_id, s.name, s.built_in, s.draft::text,"
                               " v.document::text FROM symbols s LEFT JOIN symbol_versions v"
                               " ON v.symbol_id = s.id AND v.version = s.current_version"
                               " WHERE s.id = $1 FOR UPDATE OF s",
                               {id})
                       .Scan(publicID, out.Name, builtIn, draft, published);
    if (kel::Is(err, store::NoRows())) return core::E("NOT_FOUND", "Symbol not found.");
    if (err) return err;
    // Built-in symbols are left alone; with 0 changes the caller drops the result.
    if (builtIn) return {};
    Rewritten nd{draft, 0}, np;
    if (Result<Rewritten> r = RewriteTags(draft, req.Renames)) nd = std::move(*r);
    if (published) {
      np = {*published, 0};
      if (Result<Rewritten> r = RewriteTags(*published, req.Renames)) np = std::move(*r);
    }
    out.Changes = std::max(nd.Changes, np.Changes);
    if (out.Changes == 0 || req.DryRun) return {};
    bool mayPublish = false;
    // The rewritten published document is checked, not the draft, so unpublished edits do not go
    // out with the rename.
    if (req.Publish && np.Changes > 0) {
      Result<checkedSymbol> checked = checkSymbol(ctx, np.Doc, publicID);
      if (!checked) return checked.err();
      out.Issues = std::move(checked->issues);
      // Only issues of severity "error" prevent publishing; lesser ones are reported and let it
      // through.
      mayPublish = std::none_of(out.Issues.begin(), out.Issues.end(),
                                [](const Issue& i) { return i.Severity == "error"; });
    }
    // Does not depend on mayPublish: the draft gets its renames even when the new version is held
    // back.
    if (nd.Changes > 0) {
      if (auto r = tx.Exec(ctx,
                           "UPDATE symbols SET draft = $2::jsonb, draft_rev = draft_rev + 1,"
                           " updated_at = now() WHERE id = $1",
                           {id, nd.Doc});
          !r)
        return r.err();
    }
    // The counter is raised first because the new row needs its number: from version 4 the update
    // returns 5, and the document is stored as 5. The row lock from the first query keeps two runs
    // from drawing the same number.
    if (mayPublish) {
      if (kel::Err ue = tx.QueryRow(ctx,
                                    "UPDATE symbols SET current_version ="
                                    " coalesce(current_version, 0) + 1, updated_at = now()"
                                    " WHERE id = $1 RETURNING current_version",
                                    {id})
                            .Scan(out.Version))
        return ue;
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO symbol_versions (symbol_id, version, document)"
                           " VALUES ($1, $2, $3::jsonb)",
                           {id, out.Version, np.Doc});
          !r)
        return r.err();
      out.Published = true;
    }
    return audit(ctx, tx, a, "replace_tags", "symbol", publicID,
                 {{"renames", renamesJSON(req.Renames)}, {"changes", std::to_string(out.Changes)}},
                 clock_);
  });
}

// req is taken by value because checkRenames trims it in place. out is filled as the run goes, so
// after an error it still holds the results of the items finished before.
kel::Err Service::ReplaceTags(const core::Context& ctx, const Actor& a, ReplaceRequest req,
                              std::vector<ReplaceResult>& out) {
  out.clear();
  if (kel::Err e = checkRenames(req.Renames)) return e;
  bool changed = false;
  // Exits after the first page go through here, so the listener hears of changes already committed
  // even when a later item fails.
  auto finish = [&](kel::Err e) {
    if (changed && listener_) listener_->PagesChanged(ctx);
    return e;
  };
  std::vector<int64_t> ids;
  {
    Result<store::Rows> rows =
        db_.Query(ctx, "SELECT id FROM pages ORDER BY kind, lower(name), id");
    if (!rows) return rows.err();
    while (rows->Next()) {
      int64_t id = 0;
      if (kel::Err e = rows->Scan(id)) return e;
      // An empty list selects every page. Otherwise the query still sets the order, and ids that
      // match no page are silently ignored.
      if (req.PageIDs.empty() ||
          std::find(req.PageIDs.begin(), req.PageIDs.end(), id) != req.PageIDs.end())
        ids.push_back(id);
    }
    if (kel::Err e = rows->Error()) return e;
  }
  for (int64_t id : ids) {
    ReplaceResult r;
    std::string publicID;
    if (kel::Err e = replaceInPage(ctx, a, id, req, r, publicID)) return finish(e);
    if (r.Changes == 0) continue;
    // Runs only once replaceInPage has returned, when the new version is committed.
    if (r.Published) afterPublish(ctx, publicID, r.Version);
    // Skipped pages and dry runs are listed in out but wrote nothing, so they do not alert the
    // listener.
    if (r.Skipped.empty() && !req.DryRun) changed = true;
    out.push_back(std::move(r));
  }
  if (req.Symbols) {
    std::vector<int64_t> syms;
    Result<store::Rows> rows =
        db_.Query(ctx, "SELECT id FROM symbols WHERE NOT built_in ORDER BY lower(name), id");
    if (!rows) return finish(rows.err());
    while (rows->Next()) {
      int64_t id = 0;
      if (kel::Err e = rows->Scan(id)) return finish(e);
      syms.push_back(id);
    }
    if (kel::Err e = rows->Error()) return finish(e);
    // rows would otherwise live to the end of this block, while the loop below runs transactions
    // of its own.
    rows->Close();
    for (int64_t id : syms) {
      ReplaceResult r;
      if (kel::Err e = replaceInSymbol(ctx, a, id, req, r)) return finish(e);
      if (r.Changes == 0) continue;
      // Kept aside because r is moved into out on the next line.
      const bool published = r.Published;
      out.push_back(std::move(r));
      if (published) {
        // Pages that use the symbol are republished after its new version is committed. If that
        // fails, the symbol's change stands and its result is already in out.
        Result<std::vector<RepublishResult>> rep = RepublishUsages(ctx, a, id);
        if (!rep) return finish(rep.err());
      }
    }
  }
  return finish({});
}

}  // namespace kel::pages
