// The report runner: the scheduling pass, the run rows, and delivery of a result as
// files beside each other, copies in a chosen folder and mails.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "internal/reports/runner.hpp"

#include "internal/reports/form.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/core/timefmt.hpp"
#include "internal/model/text.hpp"
#include "internal/store/errors.hpp"

namespace kel::reports {

namespace fs = std::filesystem;

// Gives a reference to one shared writer, so an assignment through it changes what every later run
// uses. deliver tests it for empty before the call, and an empty one fails the run at its XLSX
// step.
WorkbookWriter& Workbook() {
  static WorkbookWriter w = [](const reports::Result& r) { return r.XLSX(); };
  return w;
}

// One shared hook like the workbook writer. The Generate methods call it between build and
// deliver, so the typed values are already in the result when its files are drawn.
FormFiller& FormFill() {
  // Stored inputs that no longer read leave the form as it was built.
  static FormFiller f = [](reports::Result& r, std::string_view inputs) {
    if (!r.Form) return;
    if (auto in = ParseFormInput(inputs)) Fill(*r.Form, *in);
  };
  return f;
}

const kel::Err& Signed() {
  static const kel::Err e = kel::Err::New("this report is signed, so it cannot be made again");
  return e;
}

void WriteJSON(core::JsonWriter& w, const Signature& s) {
  w.BeginObject()
      .Field("id", s.ID)
      .Field("runId", s.RunID)
      .Field("username", s.Username)
      .Field("meaning", s.Meaning);
  if (!s.Reason.empty()) w.Field("reason", s.Reason);
  w.Field("fileHash", s.FileHash)
      .Field("signedAt", core::FormatTime(s.SignedAt))
      .Field("valid", s.Valid)
      .EndObject();
}

void WriteJSON(core::JsonWriter& w, const Run& r) {
  w.BeginObject()
      .Field("id", r.ID)
      .Field("reportId", r.ReportID)
      .Field("periodStart", core::FormatTime(r.PeriodStart))
      .Field("periodEnd", core::FormatTime(r.PeriodEnd))
      .Field("createdAt", core::FormatTime(r.CreatedAt))
      .Field("file", r.File)
      .Field("emailed", r.Emailed);
  if (!r.Error.empty()) w.Field("error", r.Error);
  // The stored text is already JSON, so it goes in raw; written as a field it would come out as
  // one quoted string. Absent, empty and JSON null inputs all leave the key out.
  if (r.Inputs && !r.Inputs->empty() && *r.Inputs != "null") w.Key("inputs").Raw(*r.Inputs);
  if (!r.Signatures.empty()) {
    w.Key("signatures").BeginArray();
    for (const auto& s : r.Signatures) WriteJSON(w, s);
    w.EndArray();
  }
  if (!r.Status.empty()) w.Field("status", r.Status);
  w.EndObject();
}

// ---- rows ----

namespace {

// The column order must match the order in scanRun, since the values are scanned by position. The
// closing newline lets a caller append its FROM clause directly.
constexpr std::string_view kRunCols =
    "SELECT id, report_id, period_start, period_end, created_at, file, emailed, error, "
    "inputs::text\n";

kel::Err scanRun(const store::Row& row, Run& r) {
  return row.Scan(r.ID, r.ReportID, r.PeriodStart, r.PeriodEnd, r.CreatedAt, r.File, r.Emailed,
                  r.Error, r.Inputs);
}

}  // namespace

kel::Result<std::vector<Run>> Runs(const core::Context& ctx, store::Q& q, int64_t reportID,
                                   int64_t limit) {
  auto rows = q.Query(ctx,
                      std::string(kRunCols) +
                          "FROM report_runs WHERE report_id = $1 ORDER BY period_start DESC, id "
                          "DESC LIMIT $2",
                      {reportID, limit});
  if (!rows) return rows.err();
  std::vector<Run> out;
  // A run whose period lies outside the server's range names no period: it is left out.
  store::UnreadableRows unread("report runs");
  while (rows->Next()) {
    Run r;
    if (kel::Err e = scanRun(rows->Current(), r)) {
      // Only an error that Skip accepts drops the single row; any other scan error ends the
      // listing. The id is scanned first, which lets the skipped row be named.
      if (unread.Skip(e, r.ID)) continue;
      return e;
    }
    out.push_back(std::move(r));
  }
  if (kel::Err e = rows->Error()) return e;
  unread.Log(ctx);
  return out;
}

kel::Result<Run> GetRun(const core::Context& ctx, store::Q& q, int64_t id) {
  auto rows = q.Query(ctx, std::string(kRunCols) + "FROM report_runs WHERE id = $1", {id});
  if (!rows) return rows.err();
  // Next gives false both for no row and for a broken read, so the error is asked for first and
  // only a clean end becomes NotFound.
  if (!rows->Next()) {
    if (kel::Err e = rows->Error()) return e;
    return store::NotFound();
  }
  Run r;
  if (kel::Err e = scanRun(rows->Current(), r)) return e;
  return r;
}

namespace {

// The path of a stored file below folder, or none when it climbs out.
std::optional<fs::path> inside(const fs::path& folder, std::string_view file) {
  // The check works on the text of the paths alone and never touches the disk, so links are not
  // resolved. Below /srv/reports the file "Line/a.csv" is kept, while "../x.csv" normalises to
  // /srv/x.csv and gives none. An absolute file replaces the base when joined and so must itself
  // lie below it.
  const fs::path base = folder.lexically_normal();
  const fs::path p = (base / fs::path(std::string(file))).lexically_normal();
  const std::string b = base.string(), s = p.string();
  // The closing slash keeps a neighbour such as /srv/reports2 from passing as a part of
  // /srv/reports. A path equal to the prefix is the folder itself and is refused too.
  const std::string prefix = b.ends_with('/') ? b : b + "/";
  if (!s.starts_with(prefix) || s.size() == prefix.size()) return std::nullopt;
  return p;
}

}  // namespace

kel::Result<std::pair<int64_t, std::vector<std::string>>> ClearRuns(
    const core::Context& ctx, store::Q& q, const std::string& folder,
    const std::vector<int64_t>& ids) {
  // An empty list means every report, not none. The flag goes into both statements as $1, which
  // makes their WHERE true for each row.
  const bool all = ids.empty();
  auto rows = q.Query(ctx, "DELETE FROM report_runs WHERE $1 OR report_id = ANY($2) RETURNING file",
                      {all, ids});
  if (!rows) return rows.err();
  std::vector<std::string> files;
  int64_t n = 0;
  while (rows->Next()) {
    std::string f;
    if (kel::Err e = rows->Current().Scan(f)) return e;
    ++n;
    if (!f.empty()) files.push_back(std::move(f));
  }
  if (kel::Err e = rows->Error()) return e;
  // The time of clearing is what keeps Tick from making the cleared period again: it skips a
  // period whose end is not after runs_cleared_at. With a clearing at 09:00 the period that ended
  // at 06:00 stays away, and the one ending the next day at 06:00 is made.
  auto up = q.Exec(ctx, "UPDATE reports SET runs_cleared_at = now() WHERE $1 OR id = ANY($2)",
                   {all, ids});
  if (!up) return up.err();
  std::vector<std::string> paths;
  // Without a folder the rows are still deleted and counted, but no paths are given back. Nothing
  // is removed from disk here, because a rolled back transaction would bring the rows back without
  // their files.
  if (!folder.empty()) {
    for (const auto& f : files) {
      auto p = inside(folder, f);
      if (!p) continue;
      paths.push_back(p->string());
      std::string s = p->string();
      // A row names only its CSV, so the names beside it are derived: "a/b.csv" also gives
      // "a/b.pdf" and "a/b.xlsx". They need not exist, as RemoveFiles passes over missing files.
      if (s.ends_with(".csv")) {
        s.resize(s.size() - 4);
        paths.push_back(s + ".pdf");
        paths.push_back(s + ".xlsx");
      }
    }
    // Clearing everything also collects report files that no row names any more. Paths already
    // listed from the rows appear a second time, which does no harm: the second removal finds
    // nothing.
    if (all) {
      std::error_code ec;
      fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                          ec);
      // The walk ends at the first error of the iterator or after a million entries, so a huge
      // tree cannot hold the call without limit. What was found until then is still returned.
      for (size_t seen = 0; !ec && it != fs::recursive_directory_iterator() && seen < 1'000'000;
           it.increment(ec), ++seen) {
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        std::string ext = it->path().extension().string();
        // Extensions are compared in lower case, so "A.PDF" is collected too. The unsigned char
        // parameter matters because tolower is undefined for negative values.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext == ".csv" || ext == ".pdf" || ext == ".xlsx") paths.push_back(it->path().string());
      }
    }
  }
  return std::pair<int64_t, std::vector<std::string>>{n, std::move(paths)};
}

void RemoveFiles(const std::vector<std::string>& paths) {
  std::set<std::string> folders;
  for (const auto& p : paths) {
    std::error_code ec;
    // remove gives false without an error for a file that is not there, so a folder is noted only
    // when something in it was really deleted. The set then tries each folder once, after all
    // files are gone.
    if (fs::remove(p, ec) && !ec) folders.insert(fs::path(p).parent_path().string());
  }
  for (const auto& f : folders) {
    std::error_code ec;
    fs::remove(f, ec);  // only an empty folder goes
  }
}

// ---- names ----

std::string safeName(std::string_view name) {
  static pcre2_code* re = [] {
    int code = 0;
    PCRE2_SIZE off = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"([^\pL\pN_.-]+)"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &code, &off, nullptr);
  }();
  std::string out;
  if (!re) return out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  size_t pos = 0;
  while (pos <= name.size()) {
    // The first call checks the whole name as UTF-8; later calls start further on in the same
    // unchanged text, so they skip that check.
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), pos,
                         pos ? PCRE2_NO_UTF_CHECK : 0, md, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.append(name.substr(pos, ov[0] - pos));
    out += '_';
    pos = ov[1];
    // A match without length would leave pos where it is and repeat for ever, so it ends the loop.
    if (ov[1] == ov[0]) break;
  }
  // Adds what follows the last match, or the whole name when nothing had to be replaced.
  if (pos < name.size()) out.append(name.substr(pos));
  pcre2_match_data_free(md);
  return out;
}

namespace {
std::string localText(WallTime t, const date::time_zone* loc, const char* f) {
  // The library prints fractions of a second for %S when the time is finer than seconds, so the
  // time is cut to whole seconds first. Without a zone the text is in UTC.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (!loc) return date::format(f, secs);
  return date::format(f, date::make_zoned(loc, secs).get_local_time());
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that itself contains the
  // placeholder cannot loop.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}
}  // namespace

std::string stamp(WallTime start, const date::time_zone* loc) {
  if (std::chrono::floor<std::chrono::minutes>(start) == start)
    return localText(start, loc, "%Y-%m-%d_%H%M");
  std::string out = localText(start, loc, "%Y-%m-%d_%H%M%S");
  // The milliseconds within the second, 0 to 999, padded to three digits: 5 ms prints as ".005".
  // Anything finer is dropped, so two different starts can still print alike; freeFile settles
  // that with a counter.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(start) -
                  std::chrono::floor<std::chrono::seconds>(start);
  if (ms.count() != 0) out += fmt::format(".{:03}", ms.count());
  return out;
}

std::string fileName(const Report& r, WallTime start, const date::time_zone* loc) {
  const std::string safe = safeName(r.Name);
  const std::string st = stamp(start, loc);
  // A pattern that is empty or only blanks falls back to the safe name and the stamp, the same
  // form as the run's own file without a counter.
  if (model::detail::Trim(r.FileName).empty()) return safe + "_" + st;
  std::string out = r.FileName;
  replaceAll(out, "{report}", safe);
  replaceAll(out, "{date}", localText(start, loc, "%Y-%m-%d"));
  replaceAll(out, "{time}", localText(start, loc, "%H%M"));
  // {time} stops at the minute, while {period} carries the full stamp with seconds and
  // milliseconds where there are any. A pattern with only {date} prints alike for every period
  // starting on that day.
  replaceAll(out, "{period}", st);
  // Callers append the extension of each kind themselves, so "day.csv" must become "day" or the
  // PDF would be named "day.csv.pdf". Each ending is tried once in this order: "a.pdf.csv" ends as
  // "a", but "a.csv.pdf" as "a.csv".
  for (std::string_view ext : {".csv", ".pdf", ".xlsx"})
    if (out.ends_with(ext)) out.resize(out.size() - ext.size());
  return out;
}

std::string FileBase(const Report& r, WallTime start, const date::time_zone* loc) {
  return fileName(r, start, loc);
}

// ---- files ----

namespace {

// Writes data whole: a temporary file beside path, then a rename over it, so a reader
// never sees half a file and a link at path is replaced rather than followed.
kel::Err writeWhole(const fs::path& path, std::string_view data, const fs::path& shown) {
  // The temporary file lies in the folder of its target because a rename is atomic only within one
  // file system. mkstemp replaces the six X in place, which is why tmp is a changeable string.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file readable by its owner alone, so the mode is widened right after to
  // let other accounts read the finished file.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return kel::Err::Newf("write {}: {}", shown.string(), std::strerror(errno));
  ::fchmod(fd, 0644);
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop goes on from the count done so far; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error text is built before close and unlink, since either call may change errno.
      kel::Err e = kel::Err::Newf("write {}: {}", shown.string(), std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return kel::Err::Newf("write {}: {}", shown.string(), std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    kel::Err e = kel::Err::Newf("write {}: {}", shown.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

kel::Err writeWhole(const fs::path& path, std::string_view data) {
  return writeWhole(path, data, path);
}

kel::Err makeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kel::Err::Newf("mkdir {}: {}", dir.string(), ec.message());
  // An existing folder gets this mode as well. A failure to set it is not reported, so a folder
  // owned by another account still counts as made.
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return {};
}

// The kinds of a list, or the fallback when it is empty.
std::vector<std::string> kinds(const std::vector<std::string>& list,
                               std::vector<std::string> fallback) {
  return list.empty() ? fallback : list;
}

std::string mimeOf(std::string_view kind) {
  // Only "csv" and "pdf" are told apart; every other kind is given the workbook type.
  if (kind == "csv") return "text/csv; charset=utf-8";
  if (kind == "pdf") return "application/pdf";
  return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
}

// Used for mail subjects: a subject is a single header line, and a line break inside it could
// begin another header.
std::string noBreaks(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

// The made file of a kind beside the CSV, or none when it was not made.
std::optional<std::string> madeFile(const std::string& csvPath, std::string_view kind) {
  std::string p = csvPath;
  if (p.ends_with(".csv")) p.resize(p.size() - 4);
  p += "." + std::string(kind);
  std::error_code ec;
  // A missing file and one that cannot be examined both give none, and the callers then leave that
  // kind out without failing.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

kel::Result<std::string> readAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return kel::Err::Newf("read {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread stops short at the end of the file and on an error alike, so ferror tells them apart. It
  // must be asked before the file is closed.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return kel::Err::Newf("read {}: failed", path);
  return out;
}

// A copy folder must be a folder of this server outside its own home and the system.
kel::Err copyFolderAllowed(const std::string& folder, const std::string& dir) {
  if (folder.starts_with("\\\\") ||
      (folder.size() >= 2 && std::isalpha(static_cast<unsigned char>(folder[0])) &&
       folder[1] == ':') ||
      !fs::path(folder).is_absolute())
    return kel::Err::Newf("{} is not a folder on this server", folder);
  std::error_code ec;
  // Links in the part of the path that exists are resolved, so a link leading into /etc is judged
  // by where it points. The weak form accepts a folder that has not been created yet.
  const fs::path target = fs::weakly_canonical(folder, ec);
  if (ec) return kel::Err::Newf("{} is not a folder on this server", folder);
  // The protected home is the folder above the reports folder: with /srv/kel/reports as dir,
  // everything below /srv/kel is refused.
  const fs::path home = fs::weakly_canonical(fs::path(dir).parent_path(), ec);
  auto under = [&](const fs::path& root) {
    const std::string t = target.string(), r = root.string();
    // The slash is added before comparing so that /srv/kelly does not count as lying under
    // /srv/kel.
    return t == r || t.starts_with(r.ends_with('/') ? r : r + "/");
  };
  // A home of "/" is left out of this test, because every absolute path lies under it and no copy
  // folder would ever be allowed.
  if (!ec && !home.empty() && home != "/" && under(home))
    return kel::Err::Newf("{} lies inside the server's own folder", folder);
  for (const char* sys :
       {"/etc", "/usr", "/bin", "/sbin", "/lib", "/boot", "/proc", "/sys", "/dev"})
    if (under(sys)) return kel::Err::Newf("{} is a system folder", folder);
  // The root lies under none of the listed folders, so it needs a test of its own.
  if (target == "/") return kel::Err::Newf("{} is a system folder", folder);
  return {};
}

}  // namespace

kel::Err writeFile(const std::string& path, std::string_view data) {
  return writeWhole(fs::path(path), data);
}

kel::Result<std::string> Runner::copyName(const core::Context& ctx, const Report& r, WallTime start,
                                          const std::string& csvPath) const {
  // The run's own file is unique among the report's runs; its part after the safe name
  // tells this run apart where the pattern does not.
  const std::string stem = fs::path(csvPath).stem().string();
  const std::string prefix = safeName(r.Name) + "_";
  const std::string own = stem.starts_with(prefix) ? stem.substr(prefix.size()) : stem;
  // Without a pattern the run's own file name is used again. It is already unique within the
  // report, so no query is needed.
  if (model::detail::Trim(r.FileName).empty()) return prefix + own;
  const std::string base = fileName(r, start, Loc);
  // Of the runs whose pattern prints alike, the first made keeps the plain name, so a
  // period made again finds its own copy instead of leaving it beside a stamped one. A run
  // not stored yet comes after every stored one.
  auto rows = DB->Query(ctx,
                        "SELECT o.period_start FROM report_runs o WHERE o.report_id = $1 AND "
                        "o.period_start <> $2 AND NOT EXISTS (SELECT 1 FROM report_runs own "
                        "WHERE own.report_id = $1 AND own.period_start = $2 AND own.id < o.id)",
                        {r.ID, start});
  if (!rows) return rows.err();
  bool shared = false;
  while (!shared && rows->Next()) {
    WallTime other;
    if (kel::Err e = rows->Scan(other)) return e;
    // Each earlier run's name is printed from its start and compared. With the pattern
    // "{report}_{date}" and shifts at 06:00 and 14:00, both print Line_3_2026-12-14, so the second
    // made is copied as Line_3_2026-12-14_2026-12-14_1400. One match is enough to end the search.
    shared = fileName(r, other, Loc) == base;
  }
  if (kel::Err e = rows->Error()) return e;
  return shared ? base + "_" + own : base;
}

kel::Err Runner::copyToFolder(const core::Context& ctx, const Report& r, WallTime start,
                              const std::string& csvPath) const {
  // The check comes before makeFolder so that a refused folder is not created.
  if (kel::Err e = copyFolderAllowed(r.Folder, Dir)) return e;
  if (kel::Err e = makeFolder(r.Folder)) return e;
  auto name = copyName(ctx, r, start, csvPath);
  if (!name) return name.err();
  const std::string& base = *name;
  // An empty choice copies all three kinds. The first failing read or write ends the copying, and
  // copies already written stay in the folder.
  for (const auto& kind : kinds(r.Copy, {"csv", "pdf", "xlsx"})) {
    auto src = madeFile(csvPath, kind);
    if (!src) continue;
    auto data = readAll(*src);
    if (!data) return data.err();
    if (kel::Err e = writeWhole(fs::path(r.Folder) / (base + "." + kind), *data)) return e;
  }
  return {};
}

kel::Err Runner::mailReport(const core::Context& ctx, const Report& r, const reports::Result& res,
                            const std::string& csvPath) const {
  if (!Mail) return kel::Err::New("mail is not available");
  // Attachments take the plain pattern without the check in copyName: all files of one mail belong
  // to the same run and differ by extension, so they cannot overwrite each other.
  const std::string base = fileName(r, res.From, Loc);
  std::vector<Attachment> files;
  std::string names;
  // Unlike copying, an empty choice attaches the CSV alone. Kinds whose file was not made are
  // skipped, and names lists only what is really attached, for example "CSV, PDF".
  for (const auto& kind : kinds(r.Attach, {"csv"})) {
    auto src = madeFile(csvPath, kind);
    if (!src) continue;
    auto data = readAll(*src);
    if (!data) return data.err();
    files.push_back(Attachment{base + "." + kind, mimeOf(kind), std::move(*data)});
    if (!names.empty()) names += ", ";
    std::string up = kind;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names += up;
  }
  std::string body = fmt::format("{}\n\nThe report is attached ({}).\n", res.Title, names);
  if (!res.Missing.empty()) {
    body += "\nNo history for: ";
    for (size_t i = 0; i < res.Missing.size(); ++i) body += (i ? ", " : "") + res.Missing[i];
    body += "\n";
  }
  return Mail(ctx, r.Email, noBreaks(res.Title), body, files);
}

void Runner::attachLogo(const core::Context& ctx, reports::Result& res) const {
  if (!Logo) return;
  if (!res.Brand.Logo.empty()) {
    auto l = Logo(ctx, res.Brand.Logo);
    if (l) {
      res.LogoType = l->first;
      res.Logo = std::move(l->second);
    }
  }
  if (!res.Brand.LogoLeft.empty()) {
    auto l = Logo(ctx, res.Brand.LogoLeft);
    if (l) {
      res.LogoLeftType = l->first;
      res.LogoLeft = std::move(l->second);
    }
  }
}

// ---- delivery ----

namespace {

// One made file waiting beside its final name until the run's files are all written.
struct pending {
  // An empty tmp marks a file that has reached its final name. dropAll relies on it to delete only
  // what is still waiting.
  fs::path tmp, final;
};

// Renames in the order the files were staged and stops at the first failure. Files placed before
// that stay; the caller hands the list to dropAll for the rest.
kel::Err placeAll(std::vector<pending>& files) {
  for (auto& f : files) {
    if (::rename(f.tmp.c_str(), f.final.c_str()) != 0)
      return kel::Err::Newf("write {}: {}", f.final.string(), std::strerror(errno));
    f.tmp.clear();
  }
  return {};
}

void dropAll(const std::vector<pending>& files) {
  for (const auto& f : files)
    if (!f.tmp.empty()) ::unlink(f.tmp.c_str());
}

}  // namespace

kel::Err Runner::writeMade(const fs::path& tmp, const fs::path& final,
                           std::string_view data) const {
  if (!write) return writeWhole(tmp, data, final);
  // The hook is given the temporary path, but the error names the final one, the only name that
  // means something to a reader of the run.
  if (kel::Err e = write(tmp.string(), data))
    return kel::Err::Newf("write {}: {}", final.string(), e.Text());
  return {};
}

kel::Result<std::string> Runner::freeFile(const core::Context& ctx, const Report& r, WallTime start,
                                          const std::string& safe) const {
  // Two runs whose starts print alike (triggered runs a moment apart) never share files.
  const std::string base = safe + "_" + stamp(start, Loc);
  // The first try has no counter, the next ones end in _2, _3 and so on up to _1000. The query
  // leaves out the run of this same start, so a period made again gets its earlier name back and
  // replaces its own files.
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? base : base + "_" + std::to_string(n);
    const std::string file = safe + "/" + name + ".csv";
    bool taken = false;
    if (kel::Err e = DB->QueryRow(ctx,
                                  "SELECT EXISTS (SELECT 1 FROM report_runs WHERE report_id = $1 "
                                  "AND file = $2 AND period_start <> $3)",
                                  {r.ID, file, start})
                         .Scan(taken))
      return e;
    if (!taken) return file;
  }
  return kel::Err::Newf("no free file name for {}", base);
}

// Turns a built result into files, copies, mails and one stored row. All files are first staged
// under temporary names, and only then is it decided whether they replace anything. A failed build
// comes through here as well, so that it leaves a row and a failure mail.
std::pair<reports::Run, kel::Err> Runner::deliver(const core::Context& ctx, kel::Err buildErr,
                                                  std::optional<std::string> inputs,
                                                  const Report& r, reports::Result& res) {
  reports::Run run;
  run.ReportID = r.ID;
  run.PeriodStart = res.From;
  run.PeriodEnd = res.To;
  run.Inputs = inputs;
  kel::Err failure = buildErr;
  const std::string safe = safeName(r.Name);

  // A signed period is never made again, whether this build worked or not.
  bool signedRun = false;
  if (kel::Err e = DB->QueryRow(ctx,
                                "SELECT EXISTS (SELECT 1 FROM report_signatures s JOIN "
                                "report_runs r ON r.id = s.run_id WHERE r.report_id = $1 AND "
                                "r.period_start = $2)",
                                {r.ID, res.From})
                       .Scan(signedRun))
    return {run, e};
  if (signedRun) return {run, Signed()};

  // The run this one would replace; a failure never takes the place of its files.
  std::string earlierFile;
  int64_t earlierID = 0;
  // Having no earlier run is the normal case and leaves the id 0 and the file name empty. Any
  // other error stops here, since an overwrite could then not be ruled out.
  if (kel::Err e = DB->QueryRow(ctx,
                                "SELECT id, file FROM report_runs WHERE report_id = $1 AND "
                                "period_start = $2",
                                {r.ID, res.From})
                       .Scan(earlierID, earlierFile);
      e && !kel::Is(e, store::NoRows()))
    return {run, e};

  std::string file;
  // A failed build needs no name; file stays empty, and the steps below that would use the path
  // are skipped.
  if (!failure) {
    auto f = freeFile(ctx, r, res.From, safe);
    if (!f)
      failure = f.err();
    else
      file = std::move(*f);
  }
  const fs::path csvPath = fs::path(Dir) / file;
  std::vector<pending> made;
  // Writes one file beside its final name. Process id and counter keep the temporary names of
  // parallel runs apart, and sharing the folder lets placeAll finish with a plain rename. Only
  // files written in full enter made.
  auto stage = [&](const fs::path& final, std::string_view data) -> kel::Err {
    static std::atomic<uint64_t> seq{0};
    const fs::path tmp =
        final.parent_path() / ("." + final.filename().string() + ".new-" +
                               std::to_string(::getpid()) + "-" + std::to_string(++seq));
    if (kel::Err e = writeMade(tmp, final, data)) {
      ::unlink(tmp.c_str());
      return e;
    }
    made.push_back({tmp, final});
    return {};
  };
  if (!failure) {
    failure = makeFolder(csvPath.parent_path());
    // The CSV must be staged first: the test that sets run.File looks for it at the front of made.
    // Each later kind is tried only while nothing has failed.
    if (!failure) failure = stage(csvPath, CSV(res));
    if (!failure) {
      // The logos have to be in the result before PDF draws it, and the workbook is written from
      // the same result afterwards.
      attachLogo(ctx, res);
      auto pdf = res.PDF();
      if (!pdf)
        failure = kel::Err::Wrap(pdf.err(), "pdf");
      else
        failure = stage(fs::path(csvPath).replace_extension(".pdf"), *pdf);
    }
    if (!failure) {
      if (!Workbook()) {
        failure = kel::Err::New("xlsx: not available in this build");
      } else {
        auto x = Workbook()(res);
        if (!x)
          failure = kel::Err::Wrap(x.err(), "xlsx");
        else
          failure = stage(fs::path(csvPath).replace_extension(".xlsx"), *x);
      }
    }
  }

  // Sends nothing when there is no error, no address for failures or no mailer. A mail that cannot
  // be sent is only logged, so it does not change the outcome of the run.
  auto failMail = [&](const std::string& error) {
    if (error.empty() || r.FailEmail.empty() || !Mail) return;
    const std::string body = fmt::format(
        "The report {} for {} could not be completed:\n\n{}\n\nSee Reports in Kelvanor.\n", r.Name,
        minuteForm(res.From, Loc), error);
    if (kel::Err e = Mail(ctx, r.FailEmail, noBreaks("Report failed: " + r.Name), body, {}))
      Log.Error("report failure mail", {{"report", r.Name}, {"err", e}});
  };

  // Applies only when the earlier run has a file to protect. An earlier run with no file is
  // replaced by this failed one through the upsert below.
  if (failure && !earlierFile.empty()) {
    // The earlier run keeps its files and row; the failure is noted beside it.
    dropAll(made);
    (void)DB->Exec(ctx, "UPDATE report_runs SET error = $2 WHERE id = $1",
                   {earlierID, "Made again at " + minuteForm(clockNow(), Loc) +
                                   " and failed; the earlier files are kept: " + failure.Text()});
    failMail(failure.Text());
    run.Error = failure.Text();
    // Tells the caller that the failure belongs to this attempt only. The returned run was not
    // stored and has ID 0.
    run.Kept = true;
    return {run, failure};
  }
  // Only the files that were written in full are put in place and named by the run.
  if (kel::Err e = placeAll(made)) {
    dropAll(made);
    if (!failure) failure = e;
  }
  // The row names a file only when the CSV is first in the list and its rename succeeded. An empty
  // File therefore means that no CSV was put in place.
  if (!made.empty() && made.front().tmp.empty() && made.front().final == csvPath) run.File = file;

  std::vector<std::string> warnings;
  if (!failure && !r.Folder.empty() && !r.RequiresApproval)
    if (kel::Err e = copyToFolder(ctx, r, res.From, csvPath.string()))
      warnings.push_back("folder: " + e.Text());
  // A report that needs approval is neither copied nor mailed at this point; Sign does that with
  // the approving signature.
  if (!failure && !r.Email.empty() && Mail && !r.RequiresApproval) {
    if (kel::Err e = mailReport(ctx, r, res, csvPath.string()))
      warnings.push_back("email: " + e.Text());
    else
      run.Emailed = true;
  }
  if (failure) {
    run.Error = failure.Text();
  } else {
    // Trouble with copying or mailing is joined as "folder: ...; email: ..." and stored with the
    // run, while the returned error stays empty because the files themselves were made.
    for (size_t i = 0; i < warnings.size(); ++i) run.Error += (i ? "; " : "") + warnings[i];
  }

  // Since warnings are in run.Error by now, a failed copy or mail also goes to the address for
  // failures.
  failMail(run.Error);

  // A run signed meanwhile is left as it is: the update then changes no row.
  kel::Err e = DB->QueryRow(ctx,
                            "INSERT INTO report_runs (report_id, period_start, period_end, file, "
                            "emailed, error, inputs)\n"
                            "VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb) ON CONFLICT (report_id, "
                            "period_start) DO UPDATE SET created_at = now(),\n"
                            "period_end = EXCLUDED.period_end, file = EXCLUDED.file, emailed = "
                            "EXCLUDED.emailed, error = EXCLUDED.error, inputs = EXCLUDED.inputs\n"
                            "WHERE NOT EXISTS (SELECT 1 FROM report_signatures s WHERE s.run_id = "
                            "report_runs.id) RETURNING id, created_at",
                            {run.ReportID, run.PeriodStart, run.PeriodEnd, run.File, run.Emailed,
                             run.Error, run.Inputs})
                   .Scan(run.ID, run.CreatedAt);
  // When the WHERE of the upsert is false, no row comes back. NoRows therefore means that the run
  // was signed after the check at the start.
  if (kel::Is(e, store::NoRows())) return {reports::Run{}, Signed()};
  if (e && !failure) failure = e;
  return {run, failure};
}

// ---- generating ----

namespace {

// A period the store could not keep; a run is made only for one it can.
kel::Err periodOutOfRange(WallTime from, WallTime to) {
  // Checked before anything is built, so a refused period leaves no row and the caller gets a run
  // with ID 0.
  if (core::InTimeRange(from) && core::InTimeRange(to)) return {};
  return core::FieldErr("VALIDATION_FAILED", "from",
                        "from " + std::string(core::kTimeRangeMessage) +
                            " and the report's period must end within it");
}

}  // namespace

std::pair<reports::Run, kel::Err> Runner::Generate(const core::Context& ctx, WallTime t,
                                                   const Report& r,
                                                   const std::vector<ShiftDef>& shifts) {
  return GenerateWith(ctx, t, std::nullopt, r, shifts);
}

std::pair<reports::Run, kel::Err> Runner::GenerateWith(const core::Context& ctx, WallTime t,
                                                       std::optional<std::string> inputs,
                                                       const Report& r,
                                                       const std::vector<ShiftDef>& shifts) {
  // The instant t only selects the period; its bounds come from the report's definition, the
  // shifts and the zone.
  auto [from, to, label] = periodOf(t, Loc, shifts, r);
  if (kel::Err e = periodOutOfRange(from, to)) return {reports::Run{}, e};
  reports::Result res;
  kel::Err e = build(ctx, *DB, Cat, Loc, r, shifts, from, to, label, res, clockNow());
  // Set after build whether it worked or not, because deliver takes the period of the row and the
  // name of the files from the result.
  res.From = from;
  res.To = to;
  // The form is filled only after a successful build. The stored row receives the inputs even when
  // the build failed.
  if (!e && inputs && FormFill()) FormFill()(res, *inputs);
  return deliver(ctx, e, std::move(inputs), r, res);
}

std::pair<reports::Run, kel::Err> Runner::GenerateRange(const core::Context& ctx, WallTime from,
                                                        WallTime to, const Report& r,
                                                        const std::vector<ShiftDef>& shifts) {
  return GenerateRangeWith(ctx, from, to, std::nullopt, r, shifts);
}

std::pair<reports::Run, kel::Err> Runner::GenerateRangeWith(const core::Context& ctx, WallTime from,
                                                            WallTime to,
                                                            std::optional<std::string> inputs,
                                                            const Report& r,
                                                            const std::vector<ShiftDef>& shifts) {
  if (kel::Err e = periodOutOfRange(from, to)) return {reports::Run{}, e};
  // The bounds are given by the caller instead of being derived, so the label is printed from them
  // directly. Everything after this goes the same way as in GenerateWith.
  const std::string label = minuteForm(from, Loc) + " to " + minuteForm(to, Loc);
  reports::Result res;
  kel::Err e = build(ctx, *DB, Cat, Loc, r, shifts, from, to, label, res, clockNow());
  res.From = from;
  res.To = to;
  if (!e && inputs && FormFill()) FormFill()(res, *inputs);
  return deliver(ctx, e, std::move(inputs), r, res);
}

// ---- scheduling ----

WallTime Runner::clockNow() const { return now ? now->Now() : core::RealClock().Now(); }

void Runner::Tick(const core::Context& ctx) {
  const WallTime t = clockNow();
  auto list = List(ctx, *DB);
  if (!list) {
    Log.Error("list reports", {{"err", list.err()}});
    return;
  }
  // Read once for the pass, so all its reports are judged by the same shifts.
  const std::vector<ShiftDef> shifts = Shifts ? Shifts(ctx) : std::vector<ShiftDef>{};
  for (const Report& r : *list) {
    if (ctx.Done()) return;
    if (!r.Enabled || !r.Schedule) continue;
    // Looking from a moment Grace ago leaves late values time to arrive: with 120 s, a pass at
    // 06:01 looks from 05:59 and does not yet take the period that ended at 06:00. Only this one
    // period is considered, so older gaps are not filled by the schedule.
    auto [start, end] = Previous(t - Grace, Loc, shifts, r);
    bool made = false;
    // Any stored row counts as made, also one holding a failure, so a failed period is not tried
    // again each minute. A period cleared after its end counts as made too.
    kel::Err e = DB->QueryRow(ctx,
                              "SELECT EXISTS (SELECT 1 FROM report_runs WHERE report_id = $1 AND "
                              "period_start = $2)\n"
                              "OR COALESCE((SELECT runs_cleared_at >= $3 FROM reports WHERE id = "
                              "$1), false)",
                              {r.ID, start, end})
                     .Scan(made);
    // When the question itself fails, the report is passed over and asked about again at the next
    // pass.
    if (e || made) continue;
    auto [run, err] = Generate(ctx, start, r, shifts);
    if (err)
      Log.Error("scheduled report failed", {{"report", r.Name},
                                            {"from", core::FormatTime(start)},
                                            {"to", core::FormatTime(end)},
                                            {"err", err}});
  }
}

void Runner::Run(const core::Context& ctx) {
  const core::Clock& clock = now ? *now : core::RealClock();
  constexpr core::Duration kEvery = std::chrono::seconds(60);
  std::thread watcher([this, &ctx] { watchTriggers(ctx); });
  // Joins the watcher on every way out of Run; destroying a thread that is still joinable would
  // end the process. It is declared after the thread and so is destroyed before it.
  struct joiner {
    std::thread& t;
    ~joiner() { t.join(); }
  } join{watcher};
  // Taken before the first pass, so the time that pass needs counts towards the first minute.
  WallTime next = clock.Now() + kEvery;
  Tick(ctx);
  while (!ctx.Done()) {
    const WallTime at = clock.Now();
    // There is no sleep when the tick is already due. A sleep that gives false ends the loop
    // without another pass.
    if (at < next && !clock.Sleep(ctx, next - at)) break;
    // A pass that ran past several ticks is followed by one pass at once, not by one
    // per missed tick.
    next += kEvery;
    // Started at 12:00:00 with a first pass lasting until 12:03:30, next goes from 12:01 to 12:02,
    // which is past, so it is set to 12:04:30 and one pass runs now.
    if (next <= clock.Now()) next = clock.Now() + kEvery;
    Tick(ctx);
  }
}

}  // namespace kel::reports
