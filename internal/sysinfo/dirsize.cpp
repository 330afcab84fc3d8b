#include "internal/sysinfo/dirsize.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kel::sysinfo {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// How often the walk looks at the context.
constexpr uint64_t kCheckEvery = 256;

bool dotOrDotDot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

}  // namespace

DirSize FolderSize(const core::Context& ctx, const std::string& path, const WalkLimits& lim) {
  DirSize out;
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return out;
  if (!S_ISDIR(st.st_mode)) {
    out.entries = 1;
    out.bytes = static_cast<uint64_t>(st.st_size);
    return out;
  }
  const int rootFD = ::open(path.c_str(), kDirFlags);
  if (rootFD < 0) return out;
  DIR* root = ::fdopendir(rootFD);
  if (!root) {
    ::close(rootFD);
    return out;
  }
  // One open folder per level: at most maxDepth + 1 descriptors.
  std::vector<DIR*> stack{root};
  while (!stack.empty()) {
    DIR* d = stack.back();
    dirent* e = ::readdir(d);
    if (!e) {
      ::closedir(d);
      stack.pop_back();
      continue;
    }
    if (dotOrDotDot(e->d_name)) continue;
    if (out.entries >= lim.maxEntries || (out.entries % kCheckEvery == 0 && ctx.Done())) {
      out.truncated = true;
      break;
    }
    ++out.entries;
    const int dfd = ::dirfd(d);
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      out.bytes += static_cast<uint64_t>(st.st_size);
      continue;
    }
    if (static_cast<int>(stack.size()) > lim.maxDepth) {
      out.truncated = true;
      continue;
    }
    // O_NOFOLLOW: an entry swapped for a link after fstatat is not entered.
    const int sub = ::openat(dfd, e->d_name, kDirFlags);
    if (sub < 0) continue;
    DIR* sd = ::fdopendir(sub);
    if (!sd) {
      ::close(sub);
      continue;
    }
    stack.push_back(sd);
  }
  for (DIR* d : stack) ::closedir(d);
  return out;
}

}  // namespace kel::sysinfo
