// Archive files of the retention pass: the rows older than a cut-off as the database's
// own CSV, streamed through gzip into a ".part" file that gets its final name only once
// it is complete and on disk; and the removal of old archive files.
#include <date/tz.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/core/timefmt.hpp"
#include "internal/retention/retention.hpp"
#include "internal/retention/rollup.hpp"
#include "internal/store/db.hpp"

namespace kel::retention {

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Archives hold plant data: readable by the server's own group, never by everyone.
constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
constexpr int kDefaultKeepDays = 365;

kel::Err sysErr(std::string_view what, int err) {
  return kel::Err::Newf("{}: {}", what, std::strerror(err));
}

// Writes all of data to fd.
kel::Err writeAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysErr("write archive", errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// A gzip stream (default level) onto an open file.
class gzipWriter {
 public:
  explicit gzipWriter(int fd) : fd_(fd) {
    std::memset(&z_, 0, sizeof z_);
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~gzipWriter() {
    if (ok_) deflateEnd(&z_);
  }
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  kel::Err Write(std::string_view data) { return run(data, Z_NO_FLUSH); }
  kel::Err Close() { return run({}, Z_FINISH); }

 private:
  kel::Err run(std::string_view data, int flush) {
    if (!ok_) return kel::Err::New("gzip: cannot start the compressor");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      const int r = deflate(&z_, flush);
      if (r == Z_STREAM_ERROR) return kel::Err::New("gzip: compressor failed");
      if (kel::Err e = writeAll(fd_, out_, sizeof out_ - z_.avail_out)) return e;
      if (flush == Z_FINISH ? r == Z_STREAM_END : z_.avail_out != 0) return {};
    }
  }

  int fd_;
  z_stream z_;
  bool ok_ = false;
  unsigned char out_[64 * 1024];
};

// Creates dir and its missing parents with kDirMode.
kel::Err makeDirs(const fs::path& dir) {
  fs::path p;
  for (const auto& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), kDirMode) != 0 && errno != EEXIST)
      return sysErr(fmt::format("create folder {}", p.string()), errno);
  }
  return {};
}

std::string localStamp(const date::time_zone* z, core::WallTime t) {
  const auto local =
      z->to_local(date::floor<seconds>(date::sys_time<core::Duration>(t.time_since_epoch())));
  return date::format("%Y-%m-%d_%H%M%S", local);
}

}  // namespace

kel::Err Job::archive(const core::Context& ctx, const std::string& dir, const std::string& name,
                      core::WallTime cutOff) {
  auto table = store::QuoteIdent("data", name);
  if (!table) return table.err();
  int64_t count = 0;
  if (kel::Err e = DB->QueryRow(ctx, "SELECT count(*) FROM " + *table + " WHERE ts < $1", {cutOff})
                       .Scan(count))
    return e;
  if (count == 0) return {};

  const fs::path folder = fs::path(dir) / name;
  if (kel::Err e = makeDirs(folder)) return e;
  const fs::path final =
      folder / fmt::format("{}_until_{}.csv.gz", name, localStamp(zone(), cutOff));
  const fs::path part = final.string() + ".part";

  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return sysErr(fmt::format("create {}", part.string()), errno);
  // A .part left by an earlier failure may carry other permissions.
  (void)::fchmod(fd, kFileMode);

  // The cut-off as a literal: COPY takes no parameters. It is our own instant in RFC
  // 3339 form, never outside text.
  const std::string sql = "COPY (SELECT * FROM " + *table + " WHERE ts < '" +
                          core::FormatTime(cutOff) +
                          "'::timestamptz ORDER BY ts) TO STDOUT WITH (FORMAT csv, HEADER)";
  kel::Err first;
  {
    gzipWriter gz(fd);
    first = inTx(ctx, *DB, [&](store::Tx& tx) -> kel::Err {
      auto n = tx.CopyTo(ctx, sql, [&](std::string_view chunk) { return gz.Write(chunk); });
      return n.err();
    });
    kel::Err ce = gz.Close();
    if (!first) first = ce;
  }
  kel::Err se =
      SyncFile ? SyncFile(fd) : (::fsync(fd) == 0 ? kel::Err() : sysErr("flush archive", errno));
  if (!first) first = se;
  if (::close(fd) != 0 && !first) first = sysErr("close archive", errno);
  if (first) {
    std::error_code ec;
    fs::remove(part, ec);
    return first;
  }
  if (::rename(part.c_str(), final.c_str()) != 0)
    return sysErr(fmt::format("rename {}", part.string()), errno);
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  log().InfoCtx(ctx, "rows archived before retention",
                {{"table", name}, {"rows", count}, {"file", final.string()}});
  return {};
}

void Job::pruneArchive(const core::Context& ctx) {
  if (ArchiveRoot.empty()) return;
  const int keep = ArchiveKeepDays > 0 ? ArchiveKeepDays : kDefaultKeepDays;
  const core::WallTime limit = daysBack(keep);
  const core::Logger l = log();
  std::error_code ec;
  fs::directory_iterator root(ArchiveRoot, ec);
  if (ec) return;
  int64_t removed = 0;
  for (const auto& folder : root) {
    std::error_code fec;
    if (!folder.is_directory(fec) || folder.is_symlink(fec)) continue;
    fs::directory_iterator it(folder.path(), fec);
    if (fec) continue;
    bool kept = false;
    for (const auto& entry : it) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        kept = true;
        continue;
      }
      const core::WallTime mtime =
          core::WallTime(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
      if (mtime >= limit) {
        kept = true;
        continue;
      }
      if (::unlink(entry.path().c_str()) != 0) {
        l.WarnCtx(ctx, "remove old archive file",
                  {{"file", entry.path().filename().string()}, {"err", sysErr("remove", errno)}});
        kept = true;
        continue;
      }
      ++removed;
    }
    if (!kept) (void)::rmdir(folder.path().c_str());
  }
  if (removed > 0)
    l.InfoCtx(ctx, "old archive files removed", {{"files", removed}, {"olderThanDays", keep}});
}

}  // namespace kel::retention
