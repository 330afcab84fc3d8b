// Background CSV exports: a person starts a job, one supervised task writes every row
// of the period and filter into a file of the data folder's exports folder, and the
// finished file is offered for download for a day. Files are named by the server
// (job id and cleaned title), never by the request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <set>

#include "internal/api/csv.hpp"
#include "internal/api/history/history.hpp"
#include "internal/api/history/history_internal.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/datatables.hpp"
#include "internal/store/db.hpp"
#include "internal/tablelog/exports.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// startExportJob checks the request, tries the query without rows, records the job and hands it to
// spawn; runExportJob then works from its own copy of the parameters. Both sides meet in the
// export_jobs row and the file, which the list, status and download routes read. EnableExports has
// to come before RegisterExports, which registers nothing without a folder and a spawn function.
// Expired jobs are cleared when someone starts or lists exports, not by a timer.
constexpr size_t kMaxColumns = 500;
constexpr size_t kMaxTitleChars = 120;
constexpr int kListed = 20;
constexpr size_t kFileBuffer = 4096;
constexpr size_t kDownloadPiece = 64 * 1024;

constexpr std::string_view kTimedOut =
    "The export took too long and was stopped. Choose a shorter period and try again.";
constexpr std::string_view kStopped =
    "The export was stopped because the server stopped. Start it again.";
std::string failedText(int64_t id) {
  return fmt::format(
      "The export failed. Try again, or ask your administrator: the details are in the Kelvanor "
      "log (export {}).",
      id);
}

// Runs of characters other than ASCII letters, digits, '.', '_', ' ' and '-' become one
// '_'; then white space is trimmed.
std::string cleanTitle(std::string_view t) {
  // Works on bytes, but a run gives one '_' however many bytes a character has: "Öl / Druck"
  // becomes "_l _ Druck". With no '/' left, a title cannot lead into another folder.
  std::string out;
  bool run = false;
  for (char c : t) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == ' ' || c == '-';
    if (keep) {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  return std::string(core::TrimSpace(out));
}

// The id keeps names apart when titles are equal. The result must stay the same for the same job,
// because FailStaleExports works the name out again to find a leftover file. Id 7 with the title
// "Day/Night" gives 7-Day_Night.csv.
std::string fileName(int64_t id, std::string_view title) {
  return fmt::format("{}-{}.csv", id, cleanTitle(title));
}

// The first n characters of s.
std::string firstChars(std::string_view s, size_t n) {
  // Counts UTF-8 characters, not bytes: each step takes one byte and the continuation bytes after
  // it, so the cut does not split a character. The first 2 characters of "aé€" are 3 of its 6
  // bytes.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string localSeconds(core::WallTime t) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void writeJob(core::JsonWriter& j, const ExportJob& e) {
  j.BeginObject()
      .Field("id", e.id)
      .Field("tableId", e.tableID)
      .Field("title", e.title)
      .Field("status", e.status)
      .Field("rows", e.rows)
      .Field("sizeBytes", e.sizeBytes);
  if (!e.error.empty()) j.Field("error", e.error);
  if (e.truncated) j.Field("truncated", true);
  j.Field("createdAt", core::FormatTime(e.createdAt));
  if (e.finishedAt) j.Field("finishedAt", core::FormatTime(*e.finishedAt));
  j.EndObject();
}

// A file descriptor closed when it goes out of scope.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void History::EnableExports(ExportOptions o) { exports_ = std::move(o); }

void History::RegisterExports(RouteSet& s) {
  if (exports_.dir.empty() || !exports_.spawn) return;  // no data folder: the routes wait
  auto h = [this](void (History::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("startExportJob", h(&History::startExportJob));
  s.Handle("listExportJobs", h(&History::listExportJobs));
  s.Handle("getExportJob", h(&History::getExportJob));
  s.Handle("downloadExportJob", h(&History::downloadExportJob));
}

// Run this while no export task is active. It cannot tell a live job from one left behind, and
// would mark the live one failed and delete the file it is writing.
kel::Err History::FailStaleExports(const core::Context& ctx) {
  auto rows = d_.db->Query(ctx,
                           "UPDATE export_jobs SET status = 'failed', error = $1, finished_at = "
                           "now() WHERE status IN ('queued', 'running') RETURNING id, title",
                           {kStopped});
  if (!rows) return rows.err();
  while (rows->Next()) {
    int64_t id = 0;
    std::string title;
    if (kel::Err e = rows->Scan(id, title)) return e;
    std::error_code ec;
    // The file column is written when a job ends as done, so for these jobs the name is built
    // again from id and title. A failed removal does not stop the loop.
    if (!exports_.dir.empty()) fs::remove(fs::path(exports_.dir) / fileName(id, title), ec);
  }
  return rows->Error();
}

// Age counts from the creation of the job, not from its end. RETURNING names the files of exactly
// the rows deleted. A failed query is passed over, and the next start or list tries again.
void History::cleanExports(const core::Context& ctx) {
  auto rows = d_.db->Query(
      ctx,
      "DELETE FROM export_jobs WHERE created_at < now() - interval '86400 seconds' RETURNING file");
  if (!rows) return;
  while (rows->Next()) {
    std::string file(rows->Current().Text(0));
    if (file.empty()) continue;
    std::error_code ec;
    // filename() drops any folder part, so the removal stays inside the exports folder.
    fs::remove(fs::path(exports_.dir) / fs::path(file).filename(), ec);
  }
}

void History::startExportJob(Response& w, Request& r) {
  int64_t id = 0;
  if (!allowedTable(w, r, "No table on your pages shows this data.", id)) return;
  ExportParams p;
  std::string from, to;
  const json::value* where = nullptr;
  json::value body;
  std::vector<std::string> columns;
  if (!readJSONLimit(
          w, r,
          [&](JsonIn& in) {
            in.Str("title", p.title).Str("from", from).Str("to", to).StrList("columns", columns);
            // Copied, so it can be used after the callback. Without "where" in the request, body
            // stays null, which means no filter.
            if (const json::value* v = in.Get("where")) body = *v;
            if (const json::value* h = in.Get("headings"); h && h->is_object())
              for (const auto& kv : h->as_object())
                if (kv.value().is_string())
                  p.headings[std::string(kv.key())] = std::string(kv.value().as_string());
          },
          kMaxJSONBody))
    return;
  where = &body;
  for (std::string* s : {&from, &to}) {
    if (s->empty()) continue;
    auto t = core::ParseTime(*s);
    if (!t) return validationError(w, "from", "from and to must be RFC 3339 times");
    (s == &from ? p.from : p.to) = *t;
  }
  if (!where->is_null()) {
    // A value that is not a list is turned into a failed result, so it shares the answer below
    // with a list that cannot be read; the error's own text is not shown.
    auto conds = where->is_array() ? reports::ReadConds(*where, 16)
                                   : Result<std::vector<reports::WhereCond>>(kel::Err::New("x"));
    if (!conds) return validationError(w, "where", "where must be a JSON list of conditions");
    std::string refusal;
    p.where = reports::CleanConds(*conds, refusal);
    if (!refusal.empty()) return validationError(w, "where", refusal);
  }
  if (columns.size() > kMaxColumns) return validationError(w, "columns", "Too many columns");
  p.columns = std::move(columns);
  cleanExports(r.ctx);
  const User& u = currentUser(r);
  if (kel::Err e = tablelog::CheckExportSlot(r.ctx, *d_.db, u.ID)) return srv_.fail(w, r, e);
  auto t = store::GetDataTable(r.ctx, *d_.db, id, false);
  if (!t) return srv_.fail(w, r, t.err());
  p.title = std::string(core::TrimSpace(p.title));
  if (p.title.empty()) p.title = t->Name;
  // Cut after trimming, so spaces at the front do not use up the 120 characters. A title taken
  // from the table's name is cut as well.
  p.title = firstChars(p.title, kMaxTitleChars);

  // A filter value that does not fit its column fails here, not in the job.
  TableQuery q = exportQuery(*t, p);
  if (!filterFits(w, q, p.where)) return;
  {
    // LIMIT 0 lets the database check the statement and its values without returning rows. The
    // loop has nothing to handle, but the result must be read to its end before Error() can tell
    // how the query went.
    auto sql = exportSQL(q, p, 0);
    if (!sql) return srv_.fail(w, r, sql.err());
    auto probe = d_.db->Query(r.ctx, sql->first, sql->second);
    if (!probe) return failRead(w, r, probe.err());
    while (probe->Next()) {
    }
    if (kel::Err e = probe->Error()) return failRead(w, r, e);
  }

  std::string params;
  {
    core::JsonWriter j(params);
    j.BeginObject().Key("from");
    p.from ? j.String(core::FormatTime(*p.from)) : j.Null();
    j.Key("to");
    p.to ? j.String(core::FormatTime(*p.to)) : j.Null();
    j.Key("where");
    // Null means that no filter was given; an empty list in the request is written as [].
    if (where->is_null()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const auto& c : p.where) reports::WriteJSON(j, c);
      j.EndArray();
    }
    j.Key("columns");
    if (p.columns.empty()) {
      j.Null();
    } else {
      j.BeginArray();
      for (const auto& c : p.columns) j.String(c);
      j.EndArray();
    }
    j.Key("headings");
    if (p.headings.empty()) {
      j.Null();
    } else {
      j.BeginObject();
      for (const auto& [k, v] : p.headings) j.Field(k, v);
      j.EndObject();
    }
    j.EndObject();
  }
  // Recorded before the task is spawned, which needs the id for its status updates and its file
  // name.
  auto job = tablelog::StartExport(r.ctx, *d_.db, {u.ID, u.Username, id, p.title, params});
  if (!job) return srv_.fail(w, r, job.err());

  const int64_t jobID = job->id;
  // id and p are captured by value, because this function's locals may be gone while the task
  // runs. The History object is captured by pointer and has to outlive the task.
  exports_.spawn(fmt::format("export {}", jobID), [this, jobID, id, p](const core::Context& ctx) {
    runExportJob(ctx, jobID, id, p);
  });
  writeJSON(w, 202, [&](core::JsonWriter& j) { writeJob(j, *job); });
}

TableQuery History::exportQuery(const model::DataTable& t, const ExportParams& p) const {
  TableQuery q;
  q.Table = t;
  q.From = p.from;
  q.To = p.to;
  std::set<std::string, std::less<>> wanted(p.columns.begin(), p.columns.end());
  // ts is kept even when it was not asked for, and names the table does not have are dropped
  // without an error. The order is the table's: asking for b and a of a table with ts, a, b gives
  // ts, a, b.
  for (RowColumn& c : RowColumns(t))
    if (c.Name == "ts" || wanted.empty() || wanted.contains(c.Name)) q.Columns.push_back(c);
  return q;
}

Result<std::pair<std::string, std::vector<store::Arg>>> History::exportSQL(const TableQuery& q,
                                                                           const ExportParams& p,
                                                                           int64_t limit) const {
  auto base = selectSQL(q);
  if (!base) return base.err();
  // The ends of the period take the first two places and CondSQL is handed the list to add the
  // filter's values, so the arguments must be built in this order to match the statement.
  store::Args args{store::Arg(q.From), store::Arg(q.To)};
  std::string filter = reports::CondSQL(q.Types(), p.where, args);
  std::string sql = *base;
  if (!filter.empty()) sql += " AND " + filter;
  sql += " ORDER BY ts LIMIT " + std::to_string(limit);
  return std::make_pair(std::move(sql), std::move(args));
}

void History::runExportJob(const core::Context& parent, int64_t id, int64_t tableID,
                           const ExportParams& p) {
  auto [ctx, cancel] = core::WithTimeout(parent, exports_.timeLimit);
  // The final status must be stored even when the time limit has passed or the parent was
  // cancelled, so those updates use a context without cancellation.
  const core::Context after = core::WithoutCancel(parent);
  const fs::path path = fs::path(exports_.dir) / fileName(id, p.title);
  int64_t written = 0;
  bool truncated = false;

  // Every failure inside returns to one place, which logs it, removes the file and marks the job.
  // The descriptor is closed when the lambda ends, before the file is removed or measured.
  auto run = [&]() -> kel::Err {
    if (auto e = d_.db->Exec(ctx, "UPDATE export_jobs SET status = 'running' WHERE id = $1", {id});
        !e)
      return e.err();
    auto t = store::GetDataTable(ctx, *d_.db, tableID, false);
    if (!t) return t.err();
    TableQuery q = exportQuery(*t, p);
    std::error_code ec;
    fs::create_directories(exports_.dir, ec);
    if (ec) return kel::Err::Newf("create {}: {}", exports_.dir, ec.message());
    ::chmod(exports_.dir.c_str(), 0750);
    FD f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640)};
    if (f.fd < 0) return kel::Err::Newf("create {}: {}", path.string(), std::strerror(errno));
    // write may take only part of the data or be interrupted by a signal, so the loop goes on
    // until all of it is written or another error comes.
    auto sink = [&f](std::string_view s) -> kel::Err {
      while (!s.empty()) {
        ssize_t n = ::write(f.fd, s.data(), s.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return kel::Err::Newf("write export: {}", std::strerror(errno));
        }
        s.remove_prefix(static_cast<size_t>(n));
      }
      return {};
    };
    // The UTF-8 byte order mark goes ahead of the header line, so that spreadsheet programs
    // recognise the encoding.
    if (kel::Err e = sink("\xEF\xBB\xBF")) return e;
    CSVWriter csv(sink, kFileBuffer);
    std::vector<std::string> rec;
    for (const RowColumn& c : q.Columns) {
      // A heading from the request replaces the column's name only if something is left of it
      // after trimming.
      std::string head = c.Name;
      if (auto h = p.headings.find(c.Name); h != p.headings.end())
        if (std::string_view t = core::TrimSpace(h->second); !t.empty()) head = std::string(t);
      rec.push_back(csvSafe(head));
    }
    if (kel::Err e = csv.Write(rec)) return e;
    // One row beyond the cap is asked for, to tell a full file from a cut one. With a cap of 3, a
    // fourth row sets truncated and is not written, while exactly 3 rows leave it false.
    auto sql = exportSQL(q, p, exports_.rowCap + 1);
    if (!sql) return sql.err();
    auto rows = d_.db->Query(ctx, sql->first, sql->second);
    if (!rows) return rows.err();
    const int n = static_cast<int>(q.Columns.size());
    while (rows->Next()) {
      if (written == exports_.rowCap) {
        truncated = true;
        break;
      }
      const store::Row& row = rows->Current();
      rec.clear();
      for (int c = 0; c < n; ++c) {
        const bool null = row.IsNull(c);
        std::string_view text = null ? std::string_view() : row.Text(c);
        // Relies on ts being the first of q.Columns: it is written as local time to the second,
        // while the other values go through csvValue and csvSafe.
        if (c == 0 && !null) {
          auto ts = row.Get<core::WallTime>(0);
          if (!ts) return ts.err();
          rec.push_back(localSeconds(*ts));
        } else {
          rec.push_back(csvSafe(csvValue(q.Columns[c].Type, null, text)));
        }
      }
      if (kel::Err e = csv.Write(rec)) return e;
      if (++written % exports_.progressRows == 0) {
        // Flushed first, so the stored row count does not run ahead of the file. A failed update
        // of the count does not stop the export.
        if (kel::Err e = csv.Flush()) return e;
        (void)d_.db->Exec(ctx, "UPDATE export_jobs SET rows = $2 WHERE id = $1", {id, written});
      }
    }
    // After a stop at the cap the rest of the result is unread, so the error is asked for only
    // when the loop ran to the end of the rows.
    if (!truncated)
      if (kel::Err e = rows->Error()) return e;
    rows->Close();
    if (kel::Err e = csv.Flush()) return e;
    // Synced before the job is recorded as done, so that a finished job does not rest on data
    // still held in memory.
    if (::fsync(f.fd) != 0) return kel::Err::Newf("sync export: {}", std::strerror(errno));
    return {};
  };

  if (kel::Err e = run()) {
    srv_.log().Error("background export failed", {{"job", id}, {"err", e.Text()}});
    std::error_code ec;
    fs::remove(path, ec);  // a partial file is of no use to anyone
    // The time limit is the cause only if this context has ended and its parent has not. A
    // cancelled parent leads to the general text with the job's id.
    const bool late = ctx.Err() && !parent.Err();
    (void)d_.db->Exec(after,
                      "UPDATE export_jobs SET status = 'failed', finished_at = now(), error = $2 "
                      "WHERE id = $1",
                      {id, late ? std::string(kTimedOut) : failedText(id)});
    cancel();
    return;
  }
  std::error_code ec;
  // A size that cannot be read is stored as 0, and the job still counts as done.
  const auto size = fs::file_size(path, ec);
  (void)d_.db->Exec(
      after,
      "UPDATE export_jobs SET status = 'done', rows = $2, size_bytes = $3, file = $4, "
      "truncated = $5, finished_at = now() WHERE id = $1",
      {id, written, ec ? int64_t{0} : static_cast<int64_t>(size), path.filename().string(),
       truncated});
  cancel();
}

void History::listExportJobs(Response& w, Request& r) {
  cleanExports(r.ctx);
  auto rows = d_.db->Query(r.ctx,
                           "SELECT " + std::string(tablelog::kExportJobColumns) +
                               " FROM export_jobs WHERE user_id = $1 ORDER BY created_at DESC, id "
                               "DESC LIMIT " +
                               std::to_string(kListed),
                           {currentUser(r).ID});
  if (!rows) return srv_.fail(w, r, rows.err());
  // The jobs are collected before any output, so a row that fails to scan can still be answered as
  // an error.
  std::vector<ExportJob> jobs;
  while (rows->Next()) {
    ExportJob e;
    if (kel::Err err = tablelog::ScanExportJob(rows->Current(), e)) return srv_.fail(w, r, err);
    jobs.push_back(std::move(e));
  }
  if (kel::Err e = rows->Error()) return srv_.fail(w, r, e);
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginArray();
    for (const ExportJob& e : jobs) writeJob(j, e);
    j.EndArray();
  });
}

bool History::myExportJob(Response& w, Request& r, ExportJob& out) {
  auto id = idParam(w, r, "id");
  if (!id) return false;
  auto row = d_.db->QueryRow(
      r.ctx,
      "SELECT " + std::string(tablelog::kExportJobColumns) + " FROM export_jobs WHERE id = $1",
      {*id});
  if (!row.Found()) {
    if (row.Error())
      srv_.fail(w, r, row.Error());
    else
      writeError(w, "NOT_FOUND", "Not found");
    return false;
  }
  if (kel::Err e = tablelog::ScanExportJob(row.Current(), out)) {
    srv_.fail(w, r, e);
    return false;
  }
  const User& u = currentUser(r);
  // Another person's job gets the same answer as a missing one, so an id does not reveal whether
  // someone else has an export. A job without a user is open to administrators alone.
  if (u.Role != "admin" && (!out.userID || *out.userID != u.ID)) {
    writeError(w, "NOT_FOUND", "Not found");
    return false;
  }
  return true;
}

void History::getExportJob(Response& w, Request& r) {
  ExportJob e;
  if (!myExportJob(w, r, e)) return;
  writeJSON(w, 200, [&](core::JsonWriter& j) { writeJob(j, e); });
}

void History::downloadExportJob(Response& w, Request& r) {
  ExportJob e;
  if (!myExportJob(w, r, e)) return;
  if (e.status != "done" || e.file.empty())
    return writeError(w, "SERVICE_BUSY", "The export is not ready yet.");
  const fs::path path = fs::path(exports_.dir) / fs::path(e.file).filename();
  FD f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  // Size and type come from the open descriptor, so they describe the very file the bytes are read
  // from. If cleanExports removes the name meanwhile, the content stays readable until the
  // descriptor is closed.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return writeError(w, "NOT_FOUND",
                      "The file was removed (exports are kept for a day). Start the export again.");
  std::string name = path.filename().string();
  std::erase(name, '"');
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Accept-Ranges", "bytes");
  const size_t size = static_cast<size_t>(st.st_size);
  size_t start = 0, length = size;
  if (std::string_view h = r.header.Get("Range"); !h.empty()) {
    // There are three outcomes: a range that cannot be served gives 416 with the file's size, a
    // good one sets start and length, and no value leaves the whole file selected.
    auto br = ParseByteRange(h, size);
    if (br && !br->ok) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write("invalid range: failed to overlap\n");
      return;
    }
    if (br) {
      start = br->start;
      length = br->length;
      w.Header().Set("Content-Range",
                     fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
    }
  }
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(length == size ? 200 : 206);
  // Sending in pieces of at most 64 KiB keeps the memory for a download small, however large the
  // file is.
  std::string buf(kDownloadPiece, '\0');
  size_t left = length;
  off_t at = static_cast<off_t>(start);
  while (left > 0) {
    ssize_t n = ::pread(f.fd, buf.data(), std::min(left, buf.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank: the answer ends short
    w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (w.Flush()) return;  // the client has gone
    left -= static_cast<size_t>(n);
    at += n;
  }
}

// "bytes=a-b", "bytes=a-", "bytes=-n" (RFC 9110 14.1.2); nullopt for several ranges
// (the whole file is sent then).
std::optional<ByteRange> ParseByteRange(std::string_view h, size_t size) {
  if (h.substr(0, 6) != "bytes=") return ByteRange{};
  std::string_view spec = h.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return ByteRange{};
  // The whole text must be digits: parsing has to end at its last character, so "12x" is refused,
  // and so is an empty text.
  auto num = [](std::string_view s, size_t& out) {
    if (s.empty() || s.size() > 19) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  size_t from = 0, to = 0;
  // The form "-n" asks for the last n bytes: of 1000 bytes, "-200" gives start 800 and length 200,
  // and "-5000" is cut down to the whole file.
  if (a.empty()) {
    if (!num(b, to) || to == 0 || size == 0) return ByteRange{};
    to = std::min(to, size);
    return ByteRange{true, size - to, to};
  }
  if (!num(a, from) || from >= size) return ByteRange{};
  if (b.empty()) return ByteRange{true, from, size - from};
  if (!num(b, to) || to < from) return ByteRange{};
  // The end is inclusive, hence the + 1: of 1000 bytes, "900-2000" ends at 999 and gives 100
  // bytes. size - 1 cannot wrap here, because from < size means that size is at least 1.
  to = std::min(to, size - 1);
  return ByteRange{true, from, to - from + 1};
}

}  // namespace kel::api
