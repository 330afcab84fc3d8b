// The records of data exports: the row of a background export job (table export_jobs)
// with its start and audit entry, and the audit entry of a report a screen exported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::tablelog {

// One row of export_jobs.
struct ExportJob {
  int64_t id = 0, tableID = 0, rows = 0, sizeBytes = 0;
  std::string title, status, error, file;
  bool truncated = false;
  core::WallTime createdAt{};
  std::optional<core::WallTime> finishedAt;
  std::optional<int64_t> userID;
};

// The columns ScanExportJob reads, in its order.
inline constexpr std::string_view kExportJobColumns =
    "id, table_id, title, status, rows, size_bytes, error, truncated, created_at, finished_at, "
    "user_id, file";
kel::Err ScanExportJob(const store::Row& row, ExportJob& e);

// Jobs one person may have queued or running at once.
inline constexpr int64_t kMaxRunningExports = 2;
// RATE_LIMITED when the person already has kMaxRunningExports jobs queued or running.
kel::Err CheckExportSlot(const core::Context& ctx, store::Q& db, int64_t userID);

// A background export to record.
struct NewExport {
  int64_t UserID = 0;
  std::string Username;
  int64_t TableID = 0;
  std::string Title;
  std::string Params;  // the export's parameters as a JSON object
};
// Inserts the job (queued) and appends its audit entry, whose failure is ignored: the
// export goes on without it. The job as inserted.
Result<ExportJob> StartExport(const core::Context& ctx, store::Q& db, const NewExport& n);

// A report a screen exported by itself (a file, a print or a picture).
struct ScreenExport {
  std::string Page, Title, Format, Period, Filter;
  std::optional<int64_t> Rows;
};
// Checks the format (xlsx, csv, pdf, print or png) and audits the export with its texts
// cut to their limits.
kel::Err RecordScreenExport(const core::Context& ctx, store::Q& db, std::string_view user,
                            const ScreenExport& x);

}  // namespace kel::tablelog
