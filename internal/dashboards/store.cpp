// The dashboard library's SQL: one to four statements per operation on the caller's Q.
#include <fmt/format.h>

#include "internal/dashboards/dashboards.hpp"
#include "internal/model/text.hpp"
#include "internal/store/errors.hpp"

namespace kel::dashboards {

namespace {

// Gives every input refusal in these functions the same code, so callers can tell them from
// database errors; field names the input at fault.
kel::Err refuse(std::string field, std::string message) {
  return store::NewConflict("VALIDATION_FAILED", std::move(field), std::move(message));
}

// Returns the trimmed name, and callers must store that result, not their own argument, or outer
// spaces would reach the table. A name of spaces alone is refused as empty.
Result<std::string> checkName(std::string_view name) {
  std::string_view t = model::detail::Trim(name);
  if (t.empty() || t.size() > 80) return refuse("name", "Give it a name of 1 to 80 characters");
  return std::string(t);
}

// Turns the first failing check into a refusal whose path is seen from the request:
// tabs[0].widgets[0] becomes definition.tabs[0].widgets[0]. An empty Err means the definition is
// valid.
kel::Err checkDefinition(const Definition& d) {
  auto [path, message] = d.Validate();
  if (path.empty() && message.empty()) return {};
  return refuse("definition." + path, message);
}

// An absent id becomes SQL NULL, which for a folder or parent means the top level. An id of 0
// would be passed on as 0, not as NULL.
store::Arg optID(const std::optional<int64_t>& v) {
  return v ? store::Arg(*v) : store::Arg(nullptr);
}

// A query using these columns must name the dashboards table d and pass the user's id as $1, so
// its own parameters start at $2. The order must match the Scan calls in Library and Get, which
// read by position.
constexpr std::string_view kSummaryCols =
    "d.id, d.folder_id, d.name, d.version, d.updated_at, d.updated_by, "
    "EXISTS (SELECT 1 FROM report_dashboard_favourites f "
    "WHERE f.dashboard_id = d.id AND f.user_id = $1)";

}  // namespace

// Folders are returned to everyone, even those whose dashboards are all hidden from u; only the
// dashboards are filtered.
Result<LibraryList> Library(const core::Context& ctx, store::Q& q, const DashboardUser& u) {
  LibraryList out;
  {
    // The enclosing block ends the life of these rows before the second query starts on the same
    // Q.
    auto rows = q.Query(ctx, "SELECT id, parent_id, name FROM report_folders ORDER BY lower(name)");
    if (!rows) return rows.err();
    while (rows->Next()) {
      Folder f;
      if (kel::Err e = rows->Scan(f.ID, f.ParentID, f.Name)) return e;
      out.Folders.push_back(std::move(f));
    }
    // Next also returns false when reading fails, so without this check a broken read would pass
    // for a shorter list.
    if (kel::Err e = rows->Error()) return e;
  }
  // Only the share is taken out of each stored document, which spares parsing every definition for
  // a list.
  auto rows = q.Query(ctx,
                      fmt::format("SELECT {}, (d.definition->'share')::text "
                                  "FROM report_dashboards d ORDER BY lower(d.name)",
                                  kSummaryCols),
                      {u.ID});
  if (!rows) return rows.err();
  while (rows->Next()) {
    Summary s;
    std::optional<std::string> share;
    if (kel::Err e = rows->Scan(s.ID, s.FolderID, s.Name, s.Version, s.UpdatedAt, s.UpdatedBy,
                                s.Favourite, share))
      return e;
    std::optional<Share> sh;
    // A definition without a share key gives SQL NULL, and an explicit JSON null gives the text
    // "null". Both mean not shared.
    if (share && *share != "null") {
      // One stored share that does not parse fails the whole list; the dashboard is not silently
      // dropped.
      auto parsed = ParseShare(*share);
      if (!parsed) return parsed.err();
      sh = std::move(*parsed);
    }
    // Filtering happens here and not in the SQL because the matching of roles and folded user
    // names lives in VisibleShare.
    if (!VisibleShare(sh, u)) continue;
    // Only those who see every dashboard learn whom the others are shared with.
    if (u.Role == "admin" || u.Role == "supervisor") s.Share = std::move(sh);
    out.Dashboards.push_back(std::move(s));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Dashboard> Get(const core::Context& ctx, store::Q& q, int64_t id, const DashboardUser& u) {
  Dashboard d;
  std::string def;
  kel::Err e =
      q.QueryRow(ctx,
                 fmt::format("SELECT {}, d.definition::text FROM report_dashboards d "
                             "WHERE d.id = $2",
                             kSummaryCols),
                 {u.ID, id})
          .Scan(d.ID, d.FolderID, d.Name, d.Version, d.UpdatedAt, d.UpdatedBy, d.Favourite, def);
  // Has to come before the general error check, which would otherwise hand the caller a raw
  // database error for a missing id.
  if (kel::Is(e, store::NoRows())) return store::NotFound();
  if (e) return e;
  auto parsed = ParseDefinition(def);
  if (!parsed) return parsed.err();
  d.Definition = std::move(*parsed);
  // The share is part of the definition, so visibility can be decided only after parsing. The
  // answer equals that for a missing row, so a caller cannot learn that the id exists.
  if (!d.Definition.Visible(u)) return store::NotFound();
  return d;
}

// Writes the dashboard and its first version in two statements. If the second fails, the first has
// already run, so the caller needs a transaction around both to undo it.
Result<int64_t> Create(const core::Context& ctx, store::Q& q, std::optional<int64_t> folderID,
                       std::string_view name, std::string_view user, Definition def) {
  auto n = checkName(name);
  if (!n) return n.err();
  // Must run before the check, which refuses a definition without tabs.
  if (def.Tabs.empty()) def.Tabs.push_back(Tab{"t1", "Overview", {}});
  if (kel::Err e = checkDefinition(def)) return e;
  const std::string text = ToJSON(def);
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO report_dashboards (folder_id, name, definition, updated_by) "
                          "VALUES ($1, $2, $3::jsonb, $4) RETURNING id",
                          {optID(folderID), *n, text, user})
                   .Scan(id);
  // The table's unique index decides on duplicates, so two creators at the same moment cannot both
  // succeed. PostgreSQL aborts a transaction after such an error, so the caller has to roll back.
  if (store::UniqueViolation(e)) return DuplicateName("name");
  if (e) return e;
  // The insert above leaves the version column to the table, so its starting value has to agree
  // with the 1 written here.
  auto v = q.Exec(ctx,
                  "INSERT INTO report_dashboard_versions (dashboard_id, version, definition, "
                  "saved_by) VALUES ($1, 1, $2::jsonb, $3)",
                  {id, text, user});
  if (!v) return v.err();
  return id;
}

// Guards against lost updates by version number. Two users open version 3; the first save makes it
// 4, and the second, still sending 3, matches no row and gets the conflict.
Result<int64_t> Save(const core::Context& ctx, store::Q& q, int64_t id, int64_t version,
                     std::optional<int64_t> folderID, std::string_view name, const Definition& def,
                     std::string_view user) {
  auto n = checkName(name);
  if (!n) return n.err();
  if (kel::Err e = checkDefinition(def)) return e;
  const std::string text = ToJSON(def);
  int64_t next = 0;
  // Comparing and raising the version in one statement leaves no gap in which another save could
  // slip between them.
  auto row = q.QueryRow(ctx,
                        "UPDATE report_dashboards SET folder_id = $3, name = $4, "
                        "definition = $5::jsonb, version = version + 1, updated_at = now(), "
                        "updated_by = $6 WHERE id = $1 AND version = $2 RETURNING version",
                        {id, version, optID(folderID), *n, text, user});
  kel::Err e = row.Scan(next);
  if (store::UniqueViolation(e)) return DuplicateName("name");
  // No row means either that the dashboard is gone or that its version has moved on; the extra
  // query tells the two apart.
  if (kel::Is(e, store::NoRows())) {
    bool exists = false;
    if (kel::Err ee =
            q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM report_dashboards WHERE id = $1)", {id})
                .Scan(exists))
      return ee;
    if (!exists) return store::NotFound();
    return store::NewConflict(
        "VERSION_CONFLICT", "",
        "Someone else saved this dashboard meanwhile. Open it again to see their changes.");
  }
  if (e) return e;
  // Uses the number the update returned, so the history row and the dashboard carry the same
  // version and text.
  auto v = q.Exec(ctx,
                  "INSERT INTO report_dashboard_versions (dashboard_id, version, definition, "
                  "saved_by) VALUES ($1, $2, $3::jsonb, $4)",
                  {id, next, text, user});
  if (!v) return v.err();
  // Keeps the last five versions, the new one included: when next is 7, versions up to 2 go and 3
  // to 7 stay. Up to version 5 nothing matches.
  auto d =
      q.Exec(ctx, "DELETE FROM report_dashboard_versions WHERE dashboard_id = $1 AND version <= $2",
             {id, next - 5});
  if (!d) return d.err();
  return next;
}

// Newest first. An unknown dashboard gives an empty list, not an error.
Result<std::vector<Version>> Versions(const core::Context& ctx, store::Q& q, int64_t id) {
  auto rows = q.Query(ctx,
                      "SELECT version, saved_at, saved_by FROM report_dashboard_versions "
                      "WHERE dashboard_id = $1 ORDER BY version DESC",
                      {id});
  if (!rows) return rows.err();
  std::vector<Version> out;
  while (rows->Next()) {
    Version v;
    if (kel::Err e = rows->Scan(v.Number, v.SavedAt, v.SavedBy)) return e;
    out.push_back(std::move(v));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

// A version already pruned by Save is reported as not found. The stored text is parsed but not
// validated again.
Result<Definition> VersionDefinition(const core::Context& ctx, store::Q& q, int64_t id,
                                     int64_t version) {
  std::string def;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT definition::text FROM report_dashboard_versions "
                          "WHERE dashboard_id = $1 AND version = $2",
                          {id, version})
                   .Scan(def);
  if (kel::Is(e, store::NoRows())) return store::NotFound();
  if (e) return e;
  return ParseDefinition(def);
}

namespace {
// The statement must take the id as its only parameter. A delete that matches nothing is no SQL
// error, so the row count is what reveals a missing id.
kel::Err deleteOne(const core::Context& ctx, store::Q& q, std::string_view sql, int64_t id) {
  auto tag = q.Exec(ctx, sql, {id});
  if (!tag) return tag.err();
  if (tag->rowsAffected == 0) return store::NotFound();
  return {};
}
}  // namespace

// Names only the dashboard's own row; what becomes of its versions, favourites and saved copies is
// up to the tables' foreign keys.
kel::Err Delete(const core::Context& ctx, store::Q& q, int64_t id) {
  return deleteOne(ctx, q, "DELETE FROM report_dashboards WHERE id = $1", id);
}

// Can be repeated without harm: setting a favourite twice hits ON CONFLICT DO NOTHING, and
// clearing one that is not set removes no rows and still succeeds.
kel::Err SetFavourite(const core::Context& ctx, store::Q& q, int64_t userID, int64_t id, bool on) {
  auto tag = on ? q.Exec(ctx,
                         "INSERT INTO report_dashboard_favourites (user_id, dashboard_id) "
                         "VALUES ($1, $2) ON CONFLICT DO NOTHING",
                         {userID, id})
                : q.Exec(ctx,
                         "DELETE FROM report_dashboard_favourites WHERE user_id = $1 AND "
                         "dashboard_id = $2",
                         {userID, id});
  return tag ? kel::Err() : tag.err();
}

// Parent and name are written together, so a plain rename must also send the current parent;
// leaving it out moves the folder to the top level. A new folder has nothing below it and needs no
// loop check.
Result<int64_t> SaveFolder(const core::Context& ctx, store::Q& q, int64_t id,
                           std::optional<int64_t> parentID, std::string_view name) {
  auto n = checkName(name);
  if (!n) return n.err();
  if (id != 0) {
    if (parentID) {
      if (*parentID == id) return refuse("parentId", "A folder cannot be inside itself");
      // Walks up from the new parent; the folder count bounds the walk even if the
      // stored tree already had a loop.
      bool below = false;
      // With folder 1 holding 2 and 2 holding 3, moving 1 under 3 walks 3, 2, 1, meets the folder
      // itself and is refused. Moving 3 under 1 walks only 1 and is allowed.
      kel::Err e = q.QueryRow(ctx,
                              "WITH RECURSIVE up (id, parent_id, depth) AS ("
                              "SELECT id, parent_id, 1 FROM report_folders WHERE id = $1 "
                              "UNION ALL SELECT f.id, f.parent_id, up.depth + 1 "
                              "FROM report_folders f JOIN up ON f.id = up.parent_id "
                              "WHERE up.depth <= (SELECT count(*) FROM report_folders)) "
                              "SELECT EXISTS (SELECT 1 FROM up WHERE id = $2)",
                              {*parentID, id})
                       .Scan(below);
      if (e) return e;
      if (below) return refuse("parentId", "A folder cannot be inside itself");
    }
    auto tag = q.Exec(ctx, "UPDATE report_folders SET parent_id = $2, name = $3 WHERE id = $1",
                      {id, optID(parentID), *n});
    if (!tag) {
      if (store::UniqueViolation(tag.err())) return DuplicateName("name");
      return tag.err();
    }
    // Reached only when the id matched no folder, since an update to the same values still counts
    // its row.
    if (tag->rowsAffected == 0) return store::NotFound();
    return id;
  }
  int64_t newID = 0;
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO report_folders (parent_id, name) VALUES ($1, $2) "
                          "RETURNING id",
                          {optID(parentID), *n})
                   .Scan(newID);
  if (store::UniqueViolation(e)) return DuplicateName("name");
  if (e) return e;
  return newID;
}

// Subfolders and dashboards inside are not looked at here; the foreign keys decide whether they
// block the delete or change with it.
kel::Err DeleteFolder(const core::Context& ctx, store::Q& q, int64_t id) {
  return deleteOne(ctx, q, "DELETE FROM report_folders WHERE id = $1", id);
}

// Works on its own copy of doc and returns it as stored, with the trimmed title and the id and
// creation time the database assigned.
Result<Document> SaveDocument(const core::Context& ctx, store::Q& q, Document doc) {
  std::string_view title = model::detail::Trim(doc.Title);
  if (title.empty() || title.size() > 120)
    return refuse("title", "Give the copy a name of 1 to 120 characters");
  doc.Title = std::string(title);
  // Equal times are refused too, so a saved period is never empty.
  if (!(doc.From < doc.To)) return refuse("from", "The start must be before the end");
  // An empty text is not valid JSON and would fail the jsonb cast.
  if (doc.Values.empty()) doc.Values = "{}";
  // Only the size is checked here, at most 256 KiB; malformed JSON comes back as a database error
  // from the cast.
  if (doc.Values.size() > 262144) return refuse("values", "Too much typed text");
  kel::Err e = q.QueryRow(ctx,
                          "INSERT INTO report_documents (dashboard_id, title, period_from, "
                          "period_to, \"values\", created_by) VALUES ($1, $2, $3, $4, $5::jsonb, "
                          "$6) RETURNING id, created_at",
                          {doc.DashboardID, doc.Title, doc.From, doc.To, doc.Values, doc.CreatedBy})
                   .Scan(doc.ID, doc.CreatedAt);
  if (e) return e;
  return doc;
}

// The id settles the order of copies with the same creation time, so the cut at 200 is stable.
Result<std::vector<Document>> Documents(const core::Context& ctx, store::Q& q, int64_t id) {
  auto rows = q.Query(ctx,
                      "SELECT id, dashboard_id, title, period_from, period_to, created_at, "
                      "created_by FROM report_documents WHERE dashboard_id = $1 "
                      "ORDER BY created_at DESC, id DESC LIMIT 200",
                      {id});
  if (!rows) return rows.err();
  std::vector<Document> out;
  while (rows->Next()) {
    Document d;
    if (kel::Err e =
            rows->Scan(d.ID, d.DashboardID, d.Title, d.From, d.To, d.CreatedAt, d.CreatedBy))
      return e;
    out.push_back(std::move(d));
  }
  if (kel::Err e = rows->Error()) return e;
  return out;
}

Result<Document> GetDocument(const core::Context& ctx, store::Q& q, int64_t id,
                             const DashboardUser& u) {
  Document d;
  kel::Err e =
      q.QueryRow(ctx,
                 "SELECT id, dashboard_id, title, period_from, period_to, "
                 "\"values\"::text, created_at, created_by FROM report_documents "
                 "WHERE id = $1",
                 {id})
          .Scan(d.ID, d.DashboardID, d.Title, d.From, d.To, d.Values, d.CreatedAt, d.CreatedBy);
  if (kel::Is(e, store::NoRows())) return store::NotFound();
  if (e) return e;
  // A document has no share of its own and follows its dashboard's. Nothing read above may be
  // returned before this call succeeds.
  auto dash = Get(ctx, q, d.DashboardID, u);
  if (!dash) return dash.err();
  return d;
}

}  // namespace kel::dashboards
