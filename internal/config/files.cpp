// Reading config.yaml with a size bound, and saving it atomically: losing the file
// halfway through a write would lose the server secret, and with it every sealed
// secret in the database.
#include "internal/config/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/config/config.hpp"
#include "internal/config/yaml.hpp"

namespace kel::config {
namespace detail {
namespace {

Err pathErr(std::string op, std::string path, int err) {
  return Err::Of(PathError(std::move(op), std::move(path), err));
}

// Closes the descriptor and removes the temporary file unless the save got through.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// The file a chain of symbolic links ends at (at most 40 links, the kernel's limit).
std::string followLinks(const std::string& path) {
  std::filesystem::path p = path;
  for (int i = 0; i < 40; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(p, ec)) break;
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p.string();
}

Err syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathErr("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename is as durable as they allow.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return pathErr("sync", dir, err);
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: a FIFO in the file's place reads as empty instead of hanging the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return pathErr("open", path, errno);
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return pathErr("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit + 1) out.resize(limit + 1);
  return out;
}

Err MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathErr("mkdir", dir, ENOTDIR);
  }
  std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent.string() != dir) {
    if (Err e = MkdirAll(parent.string())) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathErr("mkdir", dir, err);
  }
  return {};
}

Err WriteFileAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path target = followLinks(path);
  std::string dir = target.parent_path().string();
  if (dir.empty()) dir = ".";

  TempFile tmp;
  std::string pattern = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
  // mkostemp creates the file with 0600, so the secrets are never readable by others.
  tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (tmp.fd < 0) return pathErr("open", pattern, errno);
  tmp.path = pattern;
  if (::fchmod(tmp.fd, 0600) != 0) return pathErr("chmod", tmp.path, errno);

  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(tmp.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathErr("write", tmp.path, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) return pathErr("sync", tmp.path, errno);
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return pathErr("close", tmp.path, errno);
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
    return pathErr("rename", tmp.path + " " + target.string(), errno);
  }
  tmp.keep = true;
  return syncDir(dir);
}

}  // namespace detail

Err Save(const std::string& path, const Config& cfg) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Err e = detail::MkdirAll(dir)) return Err::Wrap(e, "create config dir");
  }
  auto text = detail::Encode(cfg);
  if (!text) return Err::Wrap(text.err(), "encode config");
  return Err::Wrap(detail::WriteFileAtomic(path, *text), "write config");
}

}  // namespace kel::config
