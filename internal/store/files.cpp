// Whole writes and crash-safe replacement of the audit files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/store/files_internal.hpp"

namespace kel::store {
namespace {

std::string dirName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

kel::Err osErr(std::string_view op, std::string_view path, int errnum) {
  return Err::Newf("{} {}: {}", op, path, std::strerror(errnum));
}

kel::Err writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osErr("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

kel::Result<int> replaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // Kept open across the rename: the file in hand is the one at path, with no reopen
  // that could fail after the old file is gone.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return osErr("open", tmp, errno);
  kel::Err e;
  // A temporary file left by an earlier run may carry wider permissions.
  if (::fchmod(fd, 0600) != 0) e = osErr("chmod", tmp, errno);
  if (!e) e = writeAll(fd, data, tmp);
  if (!e && ::fsync(fd) != 0) e = osErr("sync", tmp, errno);
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0)
    e = Err::Newf("rename {} {}: {}", tmp, path, std::strerror(errno));
  if (e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  // Makes the rename itself durable; the new file is already in place if this fails.
  if (const int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return fd;
}

}  // namespace kel::store
