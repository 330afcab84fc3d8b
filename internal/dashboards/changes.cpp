// Dashboard, folder and saved-copy changes with their audit entries: each reads what it
// changes inside its transaction, so the write and the entry agree.
#include "internal/dashboards/changes.hpp"

#include <initializer_list>
#include <utility>

#include "internal/core/json.hpp"
#include "internal/model/text.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"

namespace kel::dashboards {

namespace {

// Writes one flat object of text fields in the order of the list. The views are only borrowed, so
// the texts must live until the call returns.
std::string objectJSON(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject();
  for (const auto& [k, v] : kv) j.Field(k, v);
  j.EndObject();
  return out;
}

// Puts the user's ID into the context and passes the username beside it, so every entry here names
// its author the same way. Given a transaction as q, the entry is kept or lost together with the
// write.
kel::Err audit(const core::Context& ctx, store::Q& q, const DashboardUser& by,
               std::string_view action, std::string_view entity, int64_t id,
               const std::optional<std::string>& before, const std::optional<std::string>& after,
               const core::Clock& clock) {
  return store::Audit(store::WithAuditUser(ctx, by.ID), q, by.Username, action, entity, id, before,
                      after, clock);
}

// A folder's audit form: its name and its parent (null at the top).
std::string folderJSON(std::string_view name, std::optional<int64_t> parent) {
  std::string out;
  core::JsonWriter j(out);
  j.BeginObject().Field("name", name).Key("parentId");
  if (parent)
    j.Int(*parent);
  else
    j.Null();
  j.EndObject();
  return out;
}

// The folder as stored, in its audit form; none when it does not exist.
Result<std::optional<std::string>> storedFolder(const core::Context& ctx, store::Q& q, int64_t id) {
  std::string name;
  std::optional<int64_t> parent;
  kel::Err e = q.QueryRow(ctx, "SELECT name, parent_id FROM report_folders WHERE id = $1", {id})
                   .Scan(name, parent);
  // A missing row is no error here. The callers go on to SaveFolder or DeleteFolder, whose refusal
  // then ends the change.
  if (kel::Is(e, store::NoRows())) return std::optional<std::string>{};
  if (e) return e;
  return std::optional<std::string>(folderJSON(name, parent));
}

}  // namespace

// ---- dashboards ----

Result<Dashboard> AddDashboard(const core::Context& ctx, store::Q& db, const DashboardUser& by,
                               std::optional<int64_t> folderID, std::string_view name,
                               Definition def, const core::Clock& clock) {
  Dashboard out;
  // The callback fills out, but it is returned only when InTx reports no error, so a change that
  // was rolled back never hands out a dashboard.
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto id = Create(ctx, tx, folderID, name, by.Username, std::move(def));
    if (!id) return id.err();
    auto d = Get(ctx, tx, *id, by);
    if (!d) return d.err();
    out = std::move(*d);
    return audit(ctx, tx, by, "create", "report_dashboard", *id, std::nullopt,
                 objectJSON({{"name", out.Name}}), clock);
  });
  if (e) return e;
  return out;
}

Result<Dashboard> ChangeDashboard(const core::Context& ctx, store::Q& db, const DashboardUser& by,
                                  int64_t id, int64_t version, std::optional<int64_t> folderID,
                                  std::string_view name, const Definition& def,
                                  const core::Clock& clock) {
  Dashboard out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Save compares against the version the editor opened and returns the new number, which goes
    // into the entry. On a conflict the callback ends here, before the entry is written.
    auto v = Save(ctx, tx, id, version, folderID, name, def, by.Username);
    if (!v) return v.err();
    auto d = Get(ctx, tx, id, by);
    if (!d) return d.err();
    out = std::move(*d);
    // The entry holds the name and version but not the definition, and has no earlier form beside
    // it.
    std::string after;
    core::JsonWriter j(after);
    j.BeginObject().Field("name", out.Name).Field("version", *v).EndObject();
    return audit(ctx, tx, by, "update", "report_dashboard", id, std::nullopt, after, clock);
  });
  if (e) return e;
  return out;
}

kel::Err RemoveDashboard(const core::Context& ctx, store::Q& db, const DashboardUser& by,
                         int64_t id, const core::Clock& clock) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // The removal comes first, so a refused one leaves before an entry is made.
    if (kel::Err err = Delete(ctx, tx, id)) return err;
    return audit(ctx, tx, by, "delete", "report_dashboard", id, std::nullopt, std::nullopt, clock);
  });
}

// ---- folders ----

Result<Folder> PutFolder(const core::Context& ctx, store::Q& db, const DashboardUser& by, Folder f,
                         const core::Clock& clock) {
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    std::optional<std::string> before;
    // The old form must be read before SaveFolder overwrites it. A new folder, ID 0, has none, and
    // before stays empty.
    if (f.ID != 0) {
      auto b = storedFolder(ctx, tx, f.ID);
      if (!b) return b.err();
      before = std::move(*b);
    }
    auto id = SaveFolder(ctx, tx, f.ID, f.ParentID, f.Name);
    if (!id) return id.err();
    // Taken before f.ID receives the stored id. Asked afterwards, a new folder would be logged as
    // an update.
    const bool created = f.ID == 0;
    f.ID = *id;
    // f still holds the name as the caller typed it. Trimming it here makes the returned folder
    // and the entry match the stored name.
    f.Name = std::string(model::detail::Trim(f.Name));
    return audit(ctx, tx, by, created ? "create" : "update", "report_folder", f.ID, before,
                 folderJSON(f.Name, f.ParentID), clock);
  });
  if (e) return e;
  return f;
}

kel::Err RemoveFolder(const core::Context& ctx, store::Q& db, const DashboardUser& by, int64_t id,
                      const core::Clock& clock) {
  return store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    // Read while the row still exists, as the entry of a removal carries only the earlier form.
    auto before = storedFolder(ctx, tx, id);
    if (!before) return before.err();
    if (kel::Err err = DeleteFolder(ctx, tx, id)) return err;
    // The star opens the Result. What it yields is itself an optional text.
    return audit(ctx, tx, by, "delete", "report_folder", id, *before, std::nullopt, clock);
  });
}

// ---- saved copies and mail ----

Result<Document> AddDocument(const core::Context& ctx, store::Q& db, const DashboardUser& by,
                             const Dashboard& d, Document doc, const core::Clock& clock) {
  // The copy's dashboard and author come from d and by, whatever the caller had put into doc.
  doc.DashboardID = d.ID;
  doc.CreatedBy = by.Username;
  Document out;
  kel::Err e = store::InTx(ctx, db, [&](store::Tx& tx) -> kel::Err {
    auto saved = SaveDocument(ctx, tx, std::move(doc));
    if (!saved) return saved.err();
    out = std::move(*saved);
    // The title is taken from the stored copy, the report name from the dashboard the caller
    // passed in.
    return audit(ctx, tx, by, "create", "report_document", out.ID, std::nullopt,
                 objectJSON({{"report", d.Name}, {"title", out.Title}}), clock);
  });
  if (e) return e;
  return out;
}

kel::Err AuditMailed(const core::Context& ctx, store::Q& db, const DashboardUser& by, int64_t id,
                     std::string_view title, const std::vector<std::string>& to,
                     const core::Clock& clock) {
  // There is no write to pair with, so the entry goes straight to db without a transaction of its
  // own. An empty list of addresses is written as an empty array.
  std::string after;
  core::JsonWriter j(after);
  j.BeginObject().Field("title", title).Key("to").BeginArray();
  for (const std::string& a : to) j.String(a);
  j.EndArray().EndObject();
  return audit(ctx, db, by, "email", "report_dashboard", id, std::nullopt, after, clock);
}

}  // namespace kel::dashboards
