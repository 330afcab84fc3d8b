// Saving a draft against the revision it started from, and checking a draft or an
// unsaved document with the schema and the page analysis.
#include <set>
#include <unordered_map>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/pages/editrun.hpp"
#include "internal/pages/schema.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/store/db.hpp"

namespace kel::pages {

namespace {

// Builds the refusal from the schema's findings: the first issue supplies the message and the
// whole list goes into the details as JSON. The fallback serves a text that failed to parse
// although the schema reported nothing.
kel::Err schemaRefusal(const std::vector<Issue>& issues, std::string_view fallback) {
  if (issues.empty()) return core::E("VALIDATION_FAILED", std::string(fallback));
  std::string details;
  core::JsonWriter w(details);
  WriteIssues(w, issues);
  return kel::Err::Of(core::Error("VALIDATION_FAILED", issues.front().Message, "", details));
}

}  // namespace

// Stores the text as the new draft if baseRev is still the page's revision, and returns the raised
// revision. The page row and the audit entries of this save are written in one transaction; the
// in-memory editing session in runs_ is updated after the commit, so a failed save adds nothing to
// it.
Result<int64_t> Service::SaveDraft(const core::Context& ctx, const Actor& a, int64_t id,
                                   int64_t baseRev, std::string_view text) {
  if (text.size() > kMaxDraftBytes)
    return core::E("PAYLOAD_TOO_LARGE", "The page is larger than 5 MB.");
  auto doc = Parse(text);
  // The schema runs just to explain a failed parse. A draft that parses is not held back by schema
  // issues; those come from Validate.
  if (!doc) return schemaRefusal(ValidateSchema(text, false), "The page document is not valid.");
  if (!validSlug(doc->Slug))
    return core::FieldErr("VALIDATION_FAILED", "slug",
                          "The page address (URL slug) must be 2 to 63 lowercase letters, "
                          "numbers or dashes, starting with a letter or number. Change it on "
                          "the Page tab.");
  core::WallTime now = clock_.Now();

  int64_t newRev = 0;
  bool changed = false;
  bool startNew = false;
  docDiff diff;
  endedRun ended;
  kel::Err e = store::InTx(ctx, db_, [&](store::Tx& tx) -> kel::Err {
    std::string publicID, kind, oldDraft;
    int64_t rev = 0;
    // The row lock makes two saves of one page take turns. At PostgreSQL's default isolation, if
    // both start from revision 7, the first stores 8 and the second then reads 8 and is refused
    // with currentRev 8.
    kel::Err se = tx.QueryRow(ctx,
                              "SELECT public_id, kind, draft_rev, draft::text FROM pages "
                              "WHERE id = $1 FOR UPDATE",
                              {id})
                      .Scan(publicID, kind, rev, oldDraft);
    if (kel::Is(se, store::NoRows())) return core::E("NOT_FOUND", "Page not found.");
    if (se) return se;
    auto st = lockStateSession(ctx, tx, id);
    if (!st) return st.err();
    // Checked before the revision, so a user who is both locked out and out of date is told about
    // the lock.
    if (kel::Err held = lockHeldAgainst(*st, a)) return held;
    if (baseRev != rev) {
      std::string details;
      core::JsonWriter w(details);
      w.BeginObject().Field("currentRev", rev).EndObject();
      return kel::Err::Of(core::Error("VERSION_CONFLICT",
                                      "The page was changed elsewhere. Reload it to continue.", "",
                                      details));
    }
    if (doc->ID != publicID || doc->Kind != kind)
      return core::E("VALIDATION_FAILED", "The document id or kind does not match the page.");

    // The tab id stays only while the lock stays with the same user; a lock taken from
    // someone else (or after it lapsed) never keeps their tab.
    auto up = tx.QueryRow(
        ctx,
        "UPDATE pages SET draft = $2::jsonb, name = $3, slug = $4, icon = $5, "
        "  draft_rev = draft_rev + 1, draft_updated_at = now(), draft_updated_by = $6, "
        "  edit_lock_user = $6, edit_lock_expires = now() + interval '60 seconds', "
        "  edit_lock_session = CASE WHEN $7 <> '' THEN $7 "
        "    WHEN edit_lock_user IS DISTINCT FROM $6 THEN NULL ELSE edit_lock_session END "
        "WHERE id = $1 RETURNING draft_rev",
        {id, text, doc->Name, doc->Slug, doc->Icon,
         a.ID > 0 ? store::Arg(a.ID) : store::Arg(nullptr), a.EditSession});
    if (kel::Err ue = up.Scan(newRev)) return slugConflict(ue);

    diff = diffDocs(oldDraft, text);
    // The UPDATE has already run, so saving an identical draft still raises the revision and
    // renews the lock, but it leaves no audit entry and does not touch the session.
    changed = !jsonEqual(oldDraft, text);
    if (!changed) return {};

    uint64_t seenSeq = 0;
    bool exists = false, own = false;
    {
      // runMu_ is held just for this look, not during the database work below, so seenSeq records
      // which session the decision was based on.
      std::lock_guard lk(runMu_);
      auto it = runs_.find(id);
      if (it != runs_.end()) {
        exists = true;
        seenSeq = it->second->seq;
        own = it->second->user.ID == a.ID;
        // Another user's save or a pause longer than kRunIdle ends the session; a pause of exactly
        // kRunIdle still continues it.
        startNew = !own || now - it->second->last > kRunIdle;
      } else {
        startNew = true;
      }
    }
    if (!startNew) return {};
    if (exists) {
      // Takes the session only if it is still the one seen above; one started in the meantime has
      // a different seq and stays.
      auto old = takeRun(id, [&](const editRun& r) { return r.seq == seenSeq; });
      auto sr = summariseInTx(ctx, tx, id, std::move(old), own ? "idle" : "another admin saved");
      if (!sr) return sr.err();
      ended = std::move(*sr);
    }
    store::AuditDetails det = diff.details();
    det["name"] = jsonText(doc->Name);
    det["rev"] = jsonInt(newRev);
    det["bytes"] = jsonInt(static_cast<int64_t>(text.size()));
    // Counts top-level entries, null ones included; a component with three children adds 1.
    det["components"] = jsonInt(static_cast<int64_t>(doc->Components.size()));
    det["session"] = jsonText("started");
    return audit(ctx, tx, a, "save", "page", publicID, std::move(det), clock_);
  });
  if (e) return e;  // ended (if any) goes back into runs here
  // Must follow the error check: once marked, the old session is no longer put back into runs_.
  ended.Committed();
  if (!changed) return newRev;

  std::unique_ptr<editRun> displaced;
  {
    std::lock_guard lk(runMu_);
    // The map may have changed since the transaction looked, and indexing creates a null entry for
    // a missing id, hence the test for an empty slot even when a session was to be continued.
    auto& slot = runs_[id];
    if (startNew || !slot) {
      // A session put back meanwhile by a failed publication is summarised on its own.
      displaced = std::move(slot);
      slot = std::make_unique<editRun>();
      slot->user = a;
      slot->pid = doc->ID;
      slot->name = doc->Name;
      slot->start = slot->last = now;
      // The range starts at the revision before this save: when 7 becomes 8 it starts at 7, and
      // merge below is given 8.
      slot->fromRev = slot->toRev = newRev - 1;
      slot->seq = ++runSeq_;
    }
    slot->merge(diff.added, diff.removed, diff.changed, newRev, doc->Name, now);
  }
  // Written after runMu_ is released. The draft is already committed, so a failure here is logged
  // instead of returned, and a cancelled request does not stop the write.
  if (displaced) {
    bool own = displaced->user.ID == a.ID;
    if (kel::Err we = writeSummary(core::WithoutCancel(ctx), db_, displaced.get(),
                                   own ? "idle" : "another admin saved", clock_))
      log_.WarnCtx(ctx, "audit editing session", {{"page", displaced->pid}, {"err", we}});
  }
  return newRev;
}

Result<std::vector<Issue>> Service::Validate(const core::Context& ctx, int64_t id) {
  auto p = Get(ctx, id);
  if (!p) return p.err();
  return ValidateDocument(ctx, p->Draft);
}

// Works in two stages: schema issues are returned alone, and the analysis runs just when there are
// none. A text that passes the schema but does not parse is an error, not an issue list.
Result<std::vector<Issue>> Service::ValidateDocument(const core::Context& ctx,
                                                     std::string_view text) {
  auto doc = Parse(text);
  std::vector<Issue> issues = ValidateSchema(text, false);
  if (!issues.empty()) return doc ? DraftIssues(*doc, issues) : issues;
  if (!doc) return doc.err();
  auto in = env(ctx, db_);
  if (!in) return in.err();
  Document copy = *doc;
  // Analyze gets plain pointers into in, which therefore has to live until the call returns.
  Analysis an = Analyze(copy, in->snap.get(), in->symbols.get(), in->pageKind, in->tableExists,
                        in->urlAllowed, in->symbol, in->logged, false);
  return std::move(an.Issues);
}

// Loads pages, tables and logged tags up front, so the analysis can look them up without a query
// each time. Symbols are fetched on demand through ctx and q, which must stay usable while the
// result is in use.
Result<analysisEnv> Service::env(const core::Context& ctx, store::Q& q) {
  analysisEnv out;
  if (cat_) out.snap = cat_->Snapshot();
  out.symbols = std::make_unique<dbSymbols>(ctx, q);
  out.urlAllowed = URLAllowed;

  auto kinds = std::make_shared<std::unordered_map<std::string, std::string>>();
  {
    auto rows = q.Query(ctx, "SELECT public_id, kind FROM pages");
    if (!rows) return rows.err();
    while (rows->Next()) {
      std::string pid, kind;
      if (kel::Err e = rows->Scan(pid, kind)) return e;
      (*kinds)[pid] = kind;
    }
    // Next also returns false on a failure; without this check a list cut short would make
    // existing pages look missing.
    if (kel::Err e = rows->Error()) return e;
  }
  auto tables = std::make_shared<std::set<int64_t>>();
  {
    auto rows = q.Query(ctx, "SELECT id FROM data_tables");
    if (!rows) return rows.err();
    while (rows->Next()) {
      int64_t tid = 0;
      if (kel::Err e = rows->Scan(tid)) return e;
      tables->insert(tid);
    }
    if (kel::Err e = rows->Error()) return e;
  }
  auto logged = std::make_shared<std::set<int64_t>>();
  {
    // A tag counts as logged through an active column of an enabled table; columns without a tag
    // are left out.
    auto rows = q.Query(ctx,
                        "SELECT DISTINCT c.tag_id FROM data_table_columns c "
                        "JOIN data_tables t ON t.id = c.data_table_id "
                        "WHERE c.active AND t.enabled AND c.tag_id IS NOT NULL");
    if (!rows) return rows.err();
    while (rows->Next()) {
      int64_t tid = 0;
      if (kel::Err e = rows->Scan(tid)) return e;
      logged->insert(tid);
    }
    if (kel::Err e = rows->Error()) return e;
  }
  // The lambdas share ownership of the sets, which keeps them alive after env returns.
  out.pageKind = [kinds](std::string_view pid) -> std::optional<std::string> {
    auto it = kinds->find(std::string(pid));
    if (it == kinds->end()) return std::nullopt;
    return it->second;
  };
  out.tableExists = [tables](int64_t tid) { return tables->count(tid) > 0; };
  out.logged = [logged](int64_t tid) { return logged->count(tid) > 0; };
  return out;
}

// Version 0 asks for the current version, and is cached apart from the same version asked for by
// number: "sym_Motor1@0" and "sym_Motor1@3" are two entries.
SymbolSource::Found dbSymbols::Symbol(std::string_view publicID, int64_t version) {
  std::string key = std::string(publicID) + "@" + std::to_string(version);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Found& entry = cache_[key];  // a failed lookup stays a miss for this analysis
  int64_t current = 0;
  std::string doc;
  kel::Err e = q_.QueryRow(ctx_,
                           "SELECT coalesce(s.current_version, 0), v.document::text "
                           "  FROM symbols s JOIN symbol_versions v ON v.symbol_id = s.id "
                           " WHERE s.public_id = $1 "
                           "   AND v.version = CASE WHEN $2::integer = 0 "
                           "                        THEN s.current_version ELSE $2 END",
                           {publicID, version})
                   .Scan(current, doc);
  // A missing symbol, a database error and a document that does not parse all end as the same
  // miss, with OK not set.
  if (e) return entry;
  auto parsed = Parse(doc);
  if (!parsed) return entry;
  entry.Doc = std::make_shared<const Document>(std::move(*parsed));
  entry.Current = current;
  entry.OK = true;
  return entry;
}

}  // namespace kel::pages
