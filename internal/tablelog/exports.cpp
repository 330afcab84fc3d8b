// Export jobs' rows and the audit entries of exports.
#include "internal/tablelog/exports.hpp"

#include <set>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/model/errors.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"

namespace kel::tablelog {

namespace {

// The longest prefix of s within max bytes that ends on a whole UTF-8 character.
std::string cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  // Step back over continuation bytes to the start of the character cut in two.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace

kel::Err ScanExportJob(const store::Row& row, ExportJob& e) {
  return row.Scan(e.id, e.tableID, e.title, e.status, e.rows, e.sizeBytes, e.error, e.truncated,
                  e.createdAt, e.finishedAt, e.userID, e.file);
}

kel::Err CheckExportSlot(const core::Context& ctx, store::Q& db, int64_t userID) {
  int64_t running = 0;
  if (kel::Err e = db.QueryRow(ctx,
                               "SELECT count(*) FROM export_jobs WHERE user_id = $1 AND status "
                               "IN ('queued', 'running')",
                               {userID})
                       .Scan(running))
    return e;
  if (running >= kMaxRunningExports)
    return kel::Err::Of(core::Error(
        "RATE_LIMITED", "Two of your exports are still running. Wait for one to finish."));
  return {};
}

Result<ExportJob> StartExport(const core::Context& ctx, store::Q& db, const NewExport& n) {
  ExportJob job;
  auto row = db.QueryRow(ctx,
                         "INSERT INTO export_jobs (user_id, username, table_id, title, params) "
                         "VALUES ($1, $2, $3, $4, $5::jsonb) RETURNING " +
                             std::string(kExportJobColumns),
                         {n.UserID, n.Username, n.TableID, n.Title, n.Params});
  if (!row.Found()) return row.Error() ? row.Error() : store::NoRows();
  if (kel::Err e = ScanExportJob(row.Current(), job)) return e;

  std::string title;
  core::JsonWriter(title).String(n.Title);
  store::AuditEvent ev;
  ev.UserID = n.UserID;
  ev.Username = n.Username;
  ev.Action = "export";
  ev.Entity = "data_table";
  ev.EntityID = std::to_string(n.TableID);
  ev.Details = store::AuditDetails{
      {"job", std::to_string(job.id)}, {"title", title}, {"background", "true"}};
  (void)store::AppendAudit(ctx, db, ev);  // the export goes on without its entry
  return job;
}

kel::Err RecordScreenExport(const core::Context& ctx, store::Q& db, std::string_view user,
                            const ScreenExport& x) {
  static const std::set<std::string, std::less<>> formats = {"xlsx", "csv", "pdf", "print", "png"};
  if (!formats.contains(x.Format)) {
    model::Errors errs;
    errs.add("format", "xlsx, csv, pdf, print or png");
    return model::AsError(std::move(errs));
  }
  std::string after;
  core::JsonWriter j(after);
  j.BeginObject()
      .Field("page", cutUTF8(x.Page, 120))
      .Field("title", cutUTF8(x.Title, 120))
      .Field("format", x.Format)
      .Field("period", cutUTF8(x.Period, 120))
      .Field("filter", cutUTF8(x.Filter, 500))
      .Key("rows");
  if (x.Rows)
    j.Int(*x.Rows);
  else
    j.Null();
  j.EndObject();
  return store::Audit(ctx, db, user, "export", "screen_report", 0, std::nullopt, after);
}

}  // namespace kel::tablelog
