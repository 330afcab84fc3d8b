// Data tables on import: a table whose name exists here is kept with its data; a new one
// goes through the data-table save with the tags found here, on a savepoint so that a
// refused save undoes only itself.
#include "internal/pages/export_tables.hpp"

#include <fmt/format.h>

#include "internal/core/core.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/manage.hpp"

namespace kel::pages {

// The item is filled as a new table first and changed only when the query finds the name. On a
// failed query it still reads new/create, so the returned error has to be looked at before the
// item.
kel::Err dataTablePreview(const core::Context& ctx, store::Q& q, const ProjectDataTable& t,
                          ImportItem& item) {
  item.Key = "table:" + t.Name;
  item.Kind = "data table";
  item.Name = t.Name;
  item.Status = "new";
  item.Choice = "create";
  item.Detail = fmt::format("Data logging, {} tags", t.Columns.size());
  bool exists = false;
  if (kel::Err e =
          q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM data_tables WHERE name = $1)", {t.Name})
              .Scan(exists))
    return e;
  if (exists) {
    item.Status = "same";
    item.Choice = "skip";
    item.Detail = "A data table with this name exists here; it and its data are kept as they are.";
  }
  return {};
}

// Comparing in lower case can match several tags, such as Speed and speed on one machine; the
// order by id makes the lowest id win each time.
Result<tagLookup> tagIDByRef(const core::Context& ctx, store::Q& q, std::string_view machine,
                             std::string_view tag) {
  int64_t id = 0;
  kel::Err e = q.QueryRow(ctx,
                          "SELECT t.id FROM tags t JOIN machines m ON m.id = t.machine_id"
                          " WHERE lower(m.name) = lower($1) AND lower(t.name) = lower($2)"
                          " ORDER BY t.id LIMIT 1",
                          {machine, tag})
                   .Scan(id);
  // No row is an ordinary answer here, so it is split off before the general error test; otherwise
  // one absent tag would end the whole import.
  if (kel::Is(e, store::NoRows())) return tagLookup{};
  if (e) return e;
  return tagLookup{id, true};
}

Result<importedTable> importDataTable(const core::Context& ctx, store::Tx& tx,
                                      std::string_view user, const ProjectDataTable& t) {
  tablelog::Request req;
  req.Name = t.Name;
  req.Description = t.Description;
  req.LogMode = t.LogMode;
  req.IntervalMs = t.IntervalMs;
  req.RetentionDays = t.RetentionDays;
  req.RollupRetentionDays = t.RollupRetentionDays;
  req.Options = t.Options;
  // The tag ids copied with the options are dropped; each is set again only when its reference is
  // found below, so no copied id reaches the save.
  req.Options.FastTagID.reset();
  req.Options.TriggerTagID.reset();
  req.Options.InterlockTagID.reset();
  req.Enabled = t.Enabled;

  std::vector<std::string> missing;
  size_t found = 0;
  for (const ProjectColumn& c : t.Columns) {
    Result<tagLookup> r = tagIDByRef(ctx, tx, c.Ref.Machine, c.Ref.Tag);
    if (!r) return r.err();
    if (!r->found) {
      missing.push_back(c.Ref.String());
      continue;
    }
    ++found;
    req.Columns.push_back({0, r->id, c.ColumnName, c.IntervalMs});
  }
  // An absent reference leaves the id empty, and an unknown one also adds its name to missing.
  // These lookups do not raise found, which counts columns alone.
  auto option = [&](const std::optional<ProjectTagRef>& ref,
                    std::optional<int64_t>& id) -> kel::Err {
    if (!ref) return {};
    Result<tagLookup> r = tagIDByRef(ctx, tx, ref->Machine, ref->Tag);
    if (!r) return r.err();
    if (r->found)
      id = r->id;
    else
      missing.push_back(ref->String());
    return {};
  };
  if (kel::Err e = option(t.FastTag, req.Options.FastTagID)) return e;
  if (kel::Err e = option(t.TriggerTag, req.Options.TriggerTagID)) return e;
  if (kel::Err e = option(t.InterlockTag, req.Options.InterlockTagID)) return e;

  importedTable out;
  // With three columns and none found, the table is skipped before a savepoint is opened, even if
  // an option tag was found. A table that lists no columns passes this test and is left to the
  // save.
  if (!t.Columns.empty() && found == 0) {
    out.warnings.push_back(
        fmt::format("Data table {} skipped: none of its tags exist here ({}). Import or create the "
                    "machines first.",
                    t.Name, shortList(missing)));
    return out;
  }
  if (!missing.empty())
    out.warnings.push_back(fmt::format("Data table {}: tags not found here were left out: {}.",
                                       t.Name, shortList(missing)));

  Result<std::unique_ptr<store::Tx>> sp = tx.Begin(ctx);
  if (!sp) return sp.err();
  Result<tablelog::Saved> saved = tablelog::Save(ctx, **sp, user, 0, req);
  // An error of the save becomes a warning with id 0 and the import goes on, while errors of the
  // lookups, of Begin and of Commit are returned.
  if (!saved) {
    (void)(*sp)->Rollback(ctx);
    out.warnings.push_back(
        fmt::format("Data table {} skipped: {}", t.Name, importErrText(saved.err())));
    return out;
  }
  if (kel::Err e = (*sp)->Commit(ctx)) return e;
  out.id = saved->Table.ID;
  return out;
}

// Five names are shown in full, six give five and " and 1 more", and an empty list gives an empty
// text.
std::string shortList(const std::vector<std::string>& names) {
  std::string out;
  const size_t shown = names.size() < 6 ? names.size() : 5;
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + names[i];
  if (shown < names.size()) out += fmt::format(" and {} more", names.size() - shown);
  return out;
}

std::string importErrText(const kel::Err& err) {
  // An empty list of field errors falls through to the later tests, so element 0 is read only when
  // it exists.
  if (const model::Errors* fe = kel::As<model::Errors>(err); fe && !fe->empty())
    return (*fe)[0].Message;
  if (const store::Conflict* c = kel::As<store::Conflict>(err)) return c->Message;
  if (const core::Error* ce = kel::As<core::Error>(err)) return ce->Message;
  return err.Text();
}

}  // namespace kel::pages
