// The term file, replaced atomically: write a temporary file beside it, flush it, rename
// it over the old one and flush the folder so the rename itself survives a power cut.
#include "internal/redundancy/term.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kel::redundancy {
namespace {

// Takes the error number as an argument because a close made before the message is built may
// overwrite errno.
Err sysErr(std::string_view op, const std::string& path, int err) {
  return Err::Newf("{} {}: {}", op, path, std::strerror(err));
}

// Makes dir and its missing parents with 0755; folders already there stay as they are.
Err mkdirAll(const std::filesystem::path& dir) {
  // Grows by one part per round: for /a/b it is /, then /a, then /a/b.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return sysErr("mkdir", cur.string(), errno);
  }
  // EEXIST is also returned for a plain file of that name, so the last part is checked here. stat
  // follows links, so a link to a folder is accepted.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysErr("stat", dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return Err::Newf("mkdir {}: not a directory", dir.string());
  return {};
}

}  // namespace

// 0 stands for no term known yet: no file, a JSON null, or no term in the object. A file that
// can't be read or parsed is an error, so a damaged term is not mistaken for a fresh start.
Result<uint64_t> TermFile::Load() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return uint64_t{0};
    return Err::Wrap(sysErr("open", path_, errno), "read term");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err::Wrap(sysErr("read", path_, e), "read term");
    }
    if (n == 0) break;
    // A term file is a few bytes; anything this large is not one.
    if (text.size() > (1 << 16)) break;
    // The size is checked before appending, so text holds at most 65536 + 4096 bytes.
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  boost::system::error_code jec;
  boost::json::value v = boost::json::parse(text, jec);
  if (jec) return Err::Wrap(Err::New(jec.message()), "parse term file {}", path_);
  if (v.is_null()) return uint64_t{0};
  if (!v.is_object())
    return Err::Wrap(Err::New("json: the term file must hold an object"), "parse term file {}",
                     path_);
  const boost::json::value* t = v.as_object().if_contains("term");
  if (!t || t->is_null()) return uint64_t{0};
  // Boost.JSON stores an integer that fits as int64 and only larger ones as uint64: 7 arrives
  // signed, 18446744073709551615 unsigned. Both must be accepted; -1 and 1.5 fall through to the
  // error.
  if (t->is_uint64()) return t->as_uint64();
  if (t->is_int64() && t->as_int64() >= 0) return static_cast<uint64_t>(t->as_int64());
  return Err::Wrap(Err::New("json: \"term\" must be an unsigned integer"), "parse term file {}",
                   path_);
}

Err TermFile::Save(uint64_t term) const {
  std::filesystem::path p(path_);
  std::filesystem::path dir = p.parent_path();
  if (!dir.empty()) {
    if (Err e = mkdirAll(dir)) return Err::Wrap(e, "create term dir");
  }
  // In the same folder, because rename replaces a file atomically only within one file system.
  const std::string tmp = path_ + ".tmp";
  const std::string body = "{\"term\":" + std::to_string(term) + "}";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err::Wrap(sysErr("open", tmp, errno), "write term");
  // Keeps the first failure while the descriptor is still closed on every path.
  Err first;
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      first = sysErr("write", tmp, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a power cut could leave the new name on a
  // file without its contents.
  if (!first && ::fsync(fd) != 0) first = sysErr("sync", tmp, errno);
  if (::close(fd) != 0 && !first) first = sysErr("close", tmp, errno);
  // Up to here path_ is untouched, so a failure leaves the old term in place.
  if (first) return Err::Wrap(first, "write term");
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return Err::Wrap(Err::Newf("rename {} {}: {}", tmp, path_, std::strerror(errno)), "write term");
  // A bare file name has no parent part; its folder is the working directory.
  const std::string d = dir.empty() ? "." : dir.string();
  int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on an error means the new term is already in the file, but the rename may not
  // outlast a power cut.
  if (dfd < 0) return Err::Wrap(sysErr("open", d, errno), "write term");
  int rc = ::fsync(dfd);
  int serr = errno;
  ::close(dfd);
  if (rc != 0) return Err::Wrap(sysErr("sync", d, serr), "write term");
  return {};
}

}  // namespace kel::redundancy
