// The backup settings, the runner (make, verify, list, prune, schedule) and restore.
#include "internal/backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "internal/backup/child.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::backup {
namespace {

namespace fs = std::filesystem;

// A folder counts as a finished backup only when it holds a file of this name. make gives the dump
// this name as its last change to the folder, and List, File and prune test for it.
constexpr std::string_view kDump = "tolvane.dump";
constexpr std::string_view kConfig = "config.yaml";
constexpr std::string_view kAnchor = "audit.anchor";
// One limit for both child processes of a backup: the dump and the check that reads it back share
// the deadline.
constexpr auto kDumpLimit = std::chrono::hours(6);
constexpr auto kTickEvery = std::chrono::seconds(60);

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tick reads the same five positions without testing them again, so a time must pass here before
// it is used. "23:59" passes; "24:00" and "9:30" do not.
bool validTime(std::string_view t) {
  if (t.size() != 5 || t[2] != ':' || !digits(t.substr(0, 2)) || !digits(t.substr(3, 2)))
    return false;
  const int h = (t[0] - '0') * 10 + (t[1] - '0');
  const int m = (t[3] - '0') * 10 + (t[4] - '0');
  return h <= 23 && m <= 59;
}

struct splitURL {
  std::string url;       // without the password
  std::string password;  // empty when none
};

Result<splitURL> split(std::string_view dbURL) {
  auto r = boost::urls::parse_uri(dbURL);
  if (!r) return Err::Wrap(Err::New(r.error().message()), "database url");
  boost::urls::url u(*r);
  splitURL out;
  if (u.has_password()) {
    out.password = u.password();
    u.remove_password();
  }
  out.url = std::string(u.buffer());
  return out;
}

std::vector<std::string> passwordEnv(const splitURL& s) { return {"PGPASSWORD=" + s.password}; }

// With the error_code overload a missing or unreadable path gives false instead of an exception.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Copies src to dst, created or truncated owner-only.
Err copyPrivate(const fs::path& src, const fs::path& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return Err::Newf("open {}: {}", src.string(), std::strerror(errno));
  // The mode given to open counts only for a new file; the fchmod below also narrows one that
  // existed before.
  const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err::Newf("create {}: {}", dst.string(), std::strerror(errno));
  ::fchmod(fd, 0600);
  char buf[65536];
  Err err;
  while (in && !err) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the stream's fail state, but gcount still
    // tells how many bytes arrived, so the tail is written before the loop ends.
    std::streamsize n = in.gcount();
    // write may take fewer bytes than offered, so off moves by what was taken and the rest is
    // offered again.
    for (std::streamsize off = 0; off < n && !err;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        err = Err::Newf("write {}: {}", dst.string(), std::strerror(errno));
      else
        off += w;
    }
  }
  if (!err && in.bad()) err = Err::Newf("read {}", src.string());
  // close can report a write error that came late, so its result counts too, but it does not
  // replace an earlier error.
  if (::close(fd) != 0 && !err) err = Err::Newf("close {}: {}", dst.string(), std::strerror(errno));
  return err;
}

// Trims first, so that a final newline does not make the last line empty: "a\nb\n" gives "b".
std::string lastLine(std::string_view out) {
  std::string_view t = core::TrimSpace(out);
  size_t nl = t.rfind('\n');
  return std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
}

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> files;
  for (std::string_view f : {kDump, kConfig, kAnchor})
    if (isFile(folder / f)) files.emplace_back(f);
  return files;
}

// Creates the missing folders of dir owner-only: the backup folder lists every dump's
// name and size. Folders that exist already keep their permissions.
Err makePrivateDirs(const fs::path& dir) {
  fs::path part;
  // "/var/backups" is walked as "/", "/var" and "/var/backups"; the parts that exist answer EEXIST
  // and are passed over if they are folders.
  for (const fs::path& piece : dir) {
    part /= piece;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    // Saved at once, as the is_directory call below may change errno.
    const int err = errno;
    std::error_code ec;
    if (err == EEXIST && fs::is_directory(part, ec)) continue;
    return Err::Newf("create {}: {}", dir.string(), std::strerror(err));
  }
  return {};
}

// Time in the server's local zone. NameOf and Tick both use it, so folder names and the daily due
// time follow the same zone.
std::tm localOf(core::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

// --- Settings ---------------------------------------------------------------------

std::pair<std::string, std::string> Settings::Validate() const {
  // Returns the first setting that fails with its message; a pair of empty strings means all are
  // valid.
  if (!validTime(time)) return {"time", "The time must be HH:MM"};
  if (keep < 1 || keep > 365) return {"keep", "Keep 1 to 365 backups"};
  if (!dir.empty() && !fs::path(dir).is_absolute())
    return {"dir", "The folder must be a full path, e.g. /var/backups/kelvanor"};
  return {};
}

void WriteJSON(core::JsonWriter& w, const Settings& s) {
  w.BeginObject()
      .Field("enabled", s.enabled)
      .Field("time", s.time)
      .Field("keep", s.keep)
      .Field("dir", s.dir)
      .Field("archive", s.archive)
      .EndObject();
}

std::string SettingsJSON(const Settings& s) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, s);
  return out;
}

// Lays the given JSON object over s. Absent keys, null values and unknown keys change nothing, so
// {"keep":7,"dir":null} sets keep alone. Only types are checked here; ranges are left to Validate.
bool ReadSettings(std::string_view json, Settings& s) {
  Result<boost::json::value> v = core::ParseJSON(json);
  if (!v || !v->is_object()) return false;
  // Changes go into a copy, so a wrong type in a later key leaves s as it was.
  Settings next = s;
  for (const auto& kv : v->as_object()) {
    const boost::json::value& x = kv.value();
    if (x.is_null()) continue;
    const std::string_view k = kv.key();
    if (k == "enabled" || k == "archive") {
      if (!x.is_bool()) return false;
      (k == "enabled" ? next.enabled : next.archive) = x.as_bool();
    } else if (k == "time" || k == "dir") {
      if (!x.is_string()) return false;
      (k == "time" ? next.time : next.dir) = std::string(x.as_string());
    } else if (k == "keep") {
      // An integer may be held as signed or unsigned, so both are taken if the value fits int64_t.
      // A value held as a double is refused.
      if (x.is_int64())
        next.keep = x.as_int64();
      else if (x.is_uint64() && x.as_uint64() <= INT64_MAX)
        next.keep = static_cast<int64_t>(x.as_uint64());
      else
        return false;
    }
  }
  s = std::move(next);
  return true;
}

void WriteJSON(core::JsonWriter& w, const Backup& b) {
  w.BeginObject()
      .Field("name", b.name)
      .Field("created", core::FormatTime(b.created))
      .Field("size", b.size);
  w.Key("files").BeginArray();
  for (const std::string& f : b.files) w.String(f);
  w.EndArray().EndObject();
}

void WriteJSON(core::JsonWriter& w, const Status& s) {
  // Stands for "not yet": the two times are written even when unset, while an empty lastError is
  // left out.
  constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
  w.BeginObject().Field("running", s.running);
  w.Field("lastOk", s.lastOk ? core::FormatTime(*s.lastOk) : std::string(kZero));
  if (!s.lastError.empty()) w.Field("lastError", s.lastError);
  w.Field("lastTry", s.lastTry ? core::FormatTime(*s.lastTry) : std::string(kZero));
  w.Field("dir", s.dir).Field("pgDump", s.pgDump).Key("settings");
  WriteJSON(w, s.settings);
  w.EndObject();
}

const Err& ErrRunning() {
  static const Err e = Err::New("a backup is already running");
  return e;
}

// Tests the shape only, not whether the date exists. As digits, '-' and '_' are all that can pass,
// a name has no slash or dot and can be joined to the backup folder without leading out of it.
bool IsBackupName(std::string_view n) {
  return n.size() == 17 && digits(n.substr(0, 4)) && n[4] == '-' && digits(n.substr(5, 2)) &&
         n[7] == '-' && digits(n.substr(8, 2)) && n[10] == '_' && digits(n.substr(11, 6));
}

// The fields run from year to second with leading zeros, so comparing names as text compares their
// local times; List sorts by that.
std::string NameOf(core::WallTime t) {
  std::tm tm = localOf(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return buf;
}

std::optional<core::WallTime> TimeOfName(std::string_view n) {
  if (!IsBackupName(n)) return std::nullopt;
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (n[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(13, 2);
  tm.tm_sec = num(15, 2);
  // Lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  // mktime corrects impossible dates in place, turning February 30 into a day in March. Comparing
  // with this copy finds such names. Only the date is compared, so an hour moved within the day by
  // a clock change is accepted.
  const std::tm want = tm;
  std::time_t tt = std::mktime(&tm);
  if (tt == -1 || tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon ||
      tm.tm_mday != want.tm_mday)
    return std::nullopt;
  return core::WallTime(std::chrono::seconds(tt));
}

// Looks in the given folder, then in pgsql/bin beside the running program, then in the fixed
// system folder, and last along PATH. The first hit wins, and an empty string means the tool was
// not found.
std::string Tool(std::string_view dir, std::string_view name) {
  std::vector<fs::path> places;
  if (!dir.empty()) places.emplace_back(dir);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) places.push_back(self.parent_path() / "pgsql" / "bin");
  places.emplace_back("/usr/lib/postgresql/15/bin");
  for (const fs::path& p : places)
    if (isFile(p / name)) return (p / name).string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view d = rest.substr(0, colon);
    if (!d.empty() && isFile(fs::path(d) / name) &&
        ::access((fs::path(d) / name).c_str(), X_OK) == 0)
      return (fs::path(d) / name).string();
    // The last PATH entry has no colon. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

// --- Runner -----------------------------------------------------------------------

Runner::Runner(RunnerOptions opt)
    : opt_(std::move(opt)), clock_(opt_.Clock ? *opt_.Clock : core::RealClock()) {
  if (!opt_.Log.Valid()) opt_.Log = core::DefaultLogger();
}

std::string Runner::dirOf(const backup::Settings& s) const {
  return s.dir.empty() ? (fs::path(opt_.Home) / "backups").string() : s.dir;
}

// A Tool function in the options replaces the whole search.
std::string Runner::tool(std::string_view name) const {
  return opt_.Tool ? opt_.Tool(opt_.PgBin, name) : Tool(opt_.PgBin, name);
}

backup::Status Runner::Status(const core::Context& ctx) {
  // Settings are fetched before the lock is taken, so that callback does not run while mu_ is
  // held.
  backup::Settings s = opt_.Settings(ctx);
  std::lock_guard lk(mu_);
  backup::Status out = st_;
  out.settings = s;
  out.dir = dirOf(s);
  out.pgDump = tool("pg_dump");
  return out;
}

// Makes one backup and records the outcome. The running flag, not the mutex, keeps a second call
// out, so mu_ is free during a dump of several hours and Status can still answer.
Result<Backup> Runner::Now(const core::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (st_.running) return ErrRunning();
    st_.running = true;
  }
  const backup::Settings s = opt_.Settings(ctx);
  Result<Backup> b = make(ctx, s);
  bool tell = false;
  {
    std::lock_guard lk(mu_);
    st_.running = false;
    st_.lastTry = clock_.Now();
    if (!b) {
      st_.lastError = b.err().Text();
      // Only the first failure in a row is passed to OnFail; a success arms it again. Failure,
      // failure, success, failure calls it for the first and the last.
      tell = !reported_;
      reported_ = true;
    } else {
      st_.lastError.clear();
      st_.lastOk = st_.lastTry;
      reported_ = false;
    }
  }
  if (!b) {
    opt_.Log.Error("backup failed", {{"err", b.err()}});
    if (tell && opt_.OnFail && !ctx.Done()) opt_.OnFail(b.err());
    return b.err();
  }
  opt_.Log.Info("backup made", {{"folder", b->name}, {"bytes", b->size}});
  // Reached only after a success, so a series of failures does not use up the older backups.
  prune(ctx, s);
  return b;
}

// Fills a new folder in a fixed order: dump to a ".part" file, read it back, flush it to disk,
// copy the config and the anchor, then rename the dump. An error at any of these steps returns
// early and the guard removes the folder.
Result<Backup> Runner::make(const core::Context& ctx, const backup::Settings& s) {
  const std::string pgDump = tool("pg_dump");
  if (pgDump.empty())
    return Err::New(
        "pg_dump was not found (expected in the pgsql/bin folder next to tolvane, or on PATH)");
  const fs::path root = dirOf(s);
  if (Err e = makePrivateDirs(root)) return e;
  // Two backups in one second would share a folder: the second waits for the next
  // second and takes its name, and only a folder made here is ever removed by the
  // failure path.
  std::string name;
  fs::path folder;
  for (int i = 0;; ++i) {
    const core::WallTime at = clock_.Now();
    name = NameOf(at);
    folder = root / name;
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST || i >= 60)
      return Err::Newf("create {}: {}", folder.string(), std::strerror(errno));
    // Waits just for the rest of the current second: 0.7 s when the clock stands at 12.3. A false
    // result from Sleep means that the context ended.
    const auto intoSecond = at.time_since_epoch() % std::chrono::seconds(1);
    if (!clock_.Sleep(ctx, std::chrono::seconds(1) - intoSecond)) return ctx.Err();
  }
  struct cleanup {
    fs::path p;
    bool keep = false;
    // Runs on each return after the folder was made; keep is set only when nothing can fail any
    // more.
    ~cleanup() {
      if (keep) return;
      std::error_code e;
      fs::remove_all(p, e);
    }
  } guard{folder};
  // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
  if (::chmod(folder.c_str(), 0700) != 0)
    return Err::Wrap(Err::New(std::strerror(errno)),
                     fmt::format("limit {} to administrators", folder.string()));

  Result<splitURL> url = split(opt_.DBURL);
  if (!url) return url.err();
  const fs::path dump = folder / kDump;
  const fs::path part = folder / (std::string(kDump) + ".part");
  auto [dctx, cancel] = core::WithTimeout(ctx, kDumpLimit);
  // Cancels the timeout context on each way out of the function, which ends its timer.
  struct canceller {
    core::CancelFunc f;
    ~canceller() { f(); }
  } stop{cancel};
  std::string out;
  if (Err e = RunChild(
          dctx, {pgDump, "--format=custom", "--file=" + part.string(), "--dbname=" + url->url},
          passwordEnv(*url), &out, nullptr))
    return Err::New(fmt::format("pg_dump: {}: {}", e.Text(), core::TrimSpace(out)));

  const std::string pgRestore = tool("pg_restore");
  // A missing pg_restore costs only the check; the backup goes on with a warning.
  if (pgRestore.empty()) {
    opt_.Log.Warn("pg_restore not found; the backup was not checked");
  } else {
    out.clear();
    // Listing reads the archive's table of contents, so it shows that the file is a readable dump
    // without restoring its data.
    if (Err e = RunChild(dctx, {pgRestore, "--list", part.string()}, {}, &out, nullptr))
      return Err::New(fmt::format("the dump could not be read back (pg_restore --list): {}: {}",
                                  e.Text(), lastLine(out)));
  }
  {
    const int fd = ::open(part.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Err::Newf("open {}: {}", part.string(), std::strerror(errno));
    // The child wrote the file, but fsync through a new descriptor flushes it all the same. It
    // comes before the rename so that the final name does not stand for data that is not yet on
    // disk.
    const bool synced = ::fsync(fd) == 0;
    const int syncErr = errno;
    ::close(fd);
    if (!synced) return Err::Newf("sync {}: {}", part.string(), std::strerror(syncErr));
    ::chmod(part.c_str(), 0600);
  }
  // A missing config file is passed over, but one that exists and cannot be copied fails the
  // backup. The anchor below is treated likewise.
  if (!opt_.ConfigPath.empty() && isFile(opt_.ConfigPath))
    if (Err e = copyPrivate(opt_.ConfigPath, folder / kConfig)) return e;
  const fs::path anchor = fs::path(opt_.Home) / "data" / kAnchor;
  if (!opt_.Home.empty() && isFile(anchor))
    if (Err e = copyPrivate(anchor, folder / kAnchor)) return e;
  std::error_code ec;
  // Both names lie in one folder, so the rename is a single step and no reader finds a
  // half-written file under the final name.
  fs::rename(part, dump, ec);
  if (ec) return Err::Newf("rename {}: {}", part.string(), ec.message());
  const auto size = fs::file_size(dump, ec);
  if (ec) return Err::Newf("size of {}: {}", dump.string(), ec.message());
  guard.keep = true;
  // The time here is that of completion; List, which has only the folder name, reports the time at
  // which the folder was named.
  return Backup{name, clock_.Now(), static_cast<int64_t>(size), filesIn(folder)};
}

Result<std::vector<Backup>> Runner::List(const core::Context& ctx) {
  const fs::path root = dirOf(opt_.Settings(ctx));
  std::vector<Backup> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // Before the first backup the folder need not exist, which means an empty list, not an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return Err::Newf("read {}: {}", root.string(), ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err::Newf("read {}: {}", root.string(), ec.message());
    const std::string name = it->path().filename().string();
    // Skips foreign entries as well as backups that are unfinished.
    if (!IsBackupName(name) || !isFile(it->path() / kDump)) continue;
    Backup b;
    b.name = name;
    b.created = TimeOfName(name).value_or(core::WallTime{});
    std::error_code se;
    b.size = static_cast<int64_t>(fs::file_size(it->path() / kDump, se));
    b.files = filesIn(it->path());
    out.push_back(std::move(b));
  }
  // Newest first: prune counts from the front, and Tick takes the front entry as the latest
  // backup.
  std::sort(out.begin(), out.end(),
            [](const Backup& a, const Backup& b) { return a.name > b.name; });
  return out;
}

std::string Runner::File(const core::Context& ctx, std::string_view name) {
  // Must come before the name is joined to the path, since it rules out names such as "../x".
  if (!IsBackupName(name)) return {};
  const fs::path p = fs::path(dirOf(opt_.Settings(ctx))) / name / kDump;
  return isFile(p) ? p.string() : std::string();
}

void Runner::prune(const core::Context& ctx, const backup::Settings& s) {
  Result<std::vector<Backup>> list = List(ctx);
  if (!list) return;
  const fs::path root = dirOf(s);
  // The list starts with the newest, so with keep at 3 and five backups the entries 3 and 4, the
  // two oldest, are removed.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(s.keep, 0)); i < list->size(); ++i) {
    std::error_code ec;
    fs::remove_all(root / (*list)[i].name, ec);
    if (ec)
      opt_.Log.Warn("remove old backup", {{"folder", (*list)[i].name}, {"err", ec.message()}});
  }
  const core::WallTime now = clock_.Now();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsBackupName(name) || isFile(it->path() / kDump)) continue;
    std::optional<core::WallTime> t = TimeOfName(name);
    // A folder without a finished dump may belong to a backup in progress. A day is far beyond the
    // six-hour dump limit, so only leftovers are old enough. A name that is no real date is left
    // alone.
    if (!t || now - *t < std::chrono::hours(24)) continue;
    std::error_code re;
    fs::remove_all(it->path(), re);
    if (re)
      opt_.Log.Warn("remove unfinished backup", {{"folder", name}, {"err", re.message()}});
    else
      opt_.Log.Info("removed unfinished backup", {{"folder", name}});
  }
}

// Ends when Sleep reports that the context is done. A backup runs inside Tick, so the next wait
// starts only after it has finished.
void Runner::Run(const core::Context& ctx) {
  while (clock_.Sleep(ctx, kTickEvery)) Tick(ctx);
}

// Starts a backup when today's set time has passed and the newest backup is older than that. With
// 02:30 set, nothing happens at 02:29. A server started at 09:00 catches up on its first tick, and
// the tick after a success finds the new folder and does nothing.
void Runner::Tick(const core::Context& ctx) {
  const backup::Settings s = opt_.Settings(ctx);
  if (!s.enabled) return;
  const core::WallTime now = clock_.Now();
  std::tm due = localOf(now);
  due.tm_hour = (s.time[0] - '0') * 10 + (s.time[1] - '0');
  due.tm_min = (s.time[3] - '0') * 10 + (s.time[4] - '0');
  due.tm_sec = 0;
  due.tm_isdst = -1;
  const std::time_t dueT = std::mktime(&due);
  if (dueT == -1) return;
  const core::WallTime dueAt{std::chrono::seconds(dueT)};
  if (now < dueAt) return;
  Result<std::vector<Backup>> list = List(ctx);
  if (!list) return;
  if (!list->empty()) {
    std::optional<core::WallTime> newest = TimeOfName(list->front().name);
    // A backup made by hand after the due time counts for today; one made before it does not.
    if (newest && *newest >= dueAt) return;
  }
  {
    std::lock_guard lk(mu_);
    // A failed backup leaves no folder to find, so without this pause it would be tried again on
    // each tick, once a minute.
    if (st_.lastTry && !st_.lastError.empty() && now - *st_.lastTry < std::chrono::hours(1)) return;
  }
  (void)Now(ctx);
}

// --- Restore ------------------------------------------------------------------------

Err Restore(const core::Context& ctx, std::string_view dbURL, std::string_view pgBin,
            const std::string& folder, const std::string& dataDir, std::ostream& out,
            const ToolFunc& tool) {
  const std::string pgRestore = tool ? tool(pgBin, "pg_restore") : Tool(pgBin, "pg_restore");
  if (pgRestore.empty())
    return Err::New(
        "pg_restore was not found (expected in the pgsql/bin folder next to tolvane, or on PATH)");
  const fs::path dump = fs::path(folder) / kDump;
  if (!isFile(dump)) return Err::Newf("{} has no tolvane.dump", folder);
  Result<splitURL> url = split(dbURL);
  if (!url) return url.err();
  // In a single transaction a failed restore leaves the database as it was, although --clean drops
  // the existing objects first. The anchor is copied only after success, so a failure does not
  // leave the old data with the backup's anchor.
  if (Err e = RunChild(ctx,
                       {pgRestore, "--clean", "--if-exists", "--no-owner", "--single-transaction",
                        "--dbname=" + url->url, dump.string()},
                       passwordEnv(*url), nullptr, &out))
    return Err::Wrap(e, "pg_restore");
  const fs::path anchor = fs::path(folder) / kAnchor;
  // A backup without an anchor is still a complete restore.
  if (!isFile(anchor)) return {};
  std::error_code ec;
  // Only a folder created here gets its permissions set; an existing data folder keeps its own.
  if (!fs::exists(dataDir, ec)) {
    fs::create_directories(dataDir, ec);
    if (ec) return Err::Newf("create {}: {}", dataDir, ec.message());
    fs::permissions(dataDir, fs::perms(0755), ec);
  }
  return copyPrivate(anchor, fs::path(dataDir) / kAnchor);
}

}  // namespace kel::backup
