// File sync of a pair. The list is signed (it travels as the node's signed reply) and
// carries each file's SHA-256, so a download, which is not signed, is checked against it.
#include "internal/app/filesync.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "internal/api/servecontent.hpp"
#include "internal/backup/backup.hpp"
#include "internal/core/json.hpp"
#include "internal/core/random.hpp"

namespace kel::app {
namespace {

// Keeps a fixed set of files equal on two servers, with one class serving both roles. On the
// Active, manifest walks the set and lists the files whose hash is current, hashPending computes
// the hashes still owed, and serveFile hands out single files. On the Standby, pullFiles reads
// that list, fetchFile copies what differs through a temporary file, and pruneBackups runs after a
// pull that met no failure. The hash and pending maps are shared under one mutex, which is not
// held while files are walked or read. A new file is listed only after a manifest, a hashPending
// and another manifest.
constexpr std::string_view kSynced[] = {"reports", "backups", "archive", "data/audit.anchor"};
// Folders at this depth below a set entry are not opened, which bounds the recursion of the walk.
constexpr int kMaxDepth = 32;

// The "/"-separated path with ".", ".." and repeated "/" resolved (an empty path is ".").
std::string cleanPath(std::string_view p) {
  // Decides what a leading ".." does: "/../a" becomes "/a", while "../a" keeps its "..". Elsewhere
  // ".." removes the part before it, so "a/./b/../c" becomes "a/c".
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(part);
    } else {
      out.push_back(part);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) s += (k ? "/" : "") + std::string(out[k]);
  return s.empty() ? "." : s;
}

// Drops what is finer than a millisecond, the precision the list carries, so that times from both
// servers can be compared for equality.
int64_t mtimeMs(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool endsWithTmp(std::string_view name) { return name.ends_with(".tmp"); }

Err sysErr(std::string_view op, const std::string& path, int e) {
  return Err::Newf("{} {}: {}", op, path, std::strerror(e));
}

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using mdCtx = std::unique_ptr<EVP_MD_CTX, mdFree>;

// Gives null when the context cannot be made or started; callers check for that before they trust
// a digest.
mdCtx newSHA256() {
  mdCtx c(EVP_MD_CTX_new());
  if (c && EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1) c.reset();
  return c;
}

// An empty string means the digest failed. It ends the context, so it can be called once for each
// one.
std::string finish(EVP_MD_CTX* c) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(c, out, &n) != 1) return {};
  return core::HexEncode(out, n);
}

// Go's url.QueryEscape.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Makes the missing folders of dir with 0700 (they may hold database dumps).
Err mkdirs(const std::string& dir) {
  if (dir.empty()) return {};
  // Starts past the first character so that a leading "/" is not taken as an empty folder name:
  // "/a/b" makes "/a", then "/a/b".
  size_t pos = 1;
  for (;;) {
    size_t next = dir.find('/', pos);
    std::string part = dir.substr(0, next);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir", part, errno);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return {};
}

}  // namespace

std::string EncodeFileList(const std::vector<fileEntry>& list) {
  if (list.empty()) return "null";
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& e : list)
    w.BeginObject()
        .Field("path", e.Path)
        .Key("size")
        .Int(e.Size)
        .Key("modMs")
        .Int(e.ModMs)
        .Field("sha256", e.SHA256)
        .EndObject();
  w.EndArray();
  return out;
}

Result<std::vector<fileEntry>> DecodeFileList(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Err::New(ec.message());
  std::vector<fileEntry> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Err::New("a file list must be an array");
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) return Err::New("a file entry must be an object");
    const auto& o = item.as_object();
    fileEntry e;
    // A missing or null key leaves the field at its default and passes; only a value of another
    // type fails the whole list.
    auto str = [&](std::string_view k, std::string& dst) {
      const auto* x = o.if_contains(k);
      if (!x || x->is_null()) return true;
      if (!x->is_string()) return false;
      dst = std::string(x->as_string());
      return true;
    };
    auto num = [&](std::string_view k, int64_t& dst) {
      const auto* x = o.if_contains(k);
      if (!x || x->is_null()) return true;
      // Takes only whole numbers that fit in int64: 1.5 is parsed as a double and refused.
      if (!x->is_int64()) return false;
      dst = x->as_int64();
      return true;
    };
    if (!str("path", e.Path) || !str("sha256", e.SHA256) || !num("size", e.Size) ||
        !num("modMs", e.ModMs))
      return Err::New("a file entry has a value of the wrong type");
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> syncedPath(const std::string& home, std::string_view rel) {
  // Refuses any other spelling of a path, such as "reports//a" or "reports/", so each file has one
  // name as a key. The empty path fails too, since it cleans to ".".
  if (cleanPath(rel) != rel) return std::nullopt;
  if (rel.starts_with('/')) return std::nullopt;
  // Broader than a check for parent folders: a name like "reports/a..b" is refused as well.
  if (rel.find("..") != std::string_view::npos) return std::nullopt;
  if (rel.find('\\') != std::string_view::npos) return std::nullopt;
  bool inSet = false;
  // The "/" after the prefix is required, so "reports/a" belongs to the set and "reports2/a" does
  // not.
  for (std::string_view s : kSynced)
    if (rel == s || (rel.starts_with(s) && rel.size() > s.size() && rel[s.size()] == '/'))
      inSet = true;
  if (!inSet) return std::nullopt;
  return home + "/" + std::string(rel);
}

std::vector<fileEntry> fileSync::manifest() {
  std::vector<fileEntry> out;
  std::map<std::string, stamp> seen;
  std::vector<std::string> order;  // as the walk visits
  // Depth-first in lexical order; symbolic links, unreadable entries and .tmp files are
  // passed over and never stop the walk.
  auto walk = [&](auto& self, const std::string& abs, const std::string& rel, int depth) -> void {
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
      // Unfinished downloads of fetchFile carry this ending and must not be offered as files.
      if (endsWithTmp(name)) return;
      if (seen.emplace(rel, stamp{int64_t(st.st_size), mtimeMs(st)}).second) order.push_back(rel);
      return;
    }
    if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) return;
    DIR* d = ::opendir(abs.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) self(self, abs + "/" + n, rel + "/" + n, depth + 1);
  };
  for (std::string_view s : kSynced) walk(walk, home_ + "/" + std::string(s), std::string(s), 0);
  // Locked only after the walk, so slow folders do not hold up serveFile or hashPending.
  std::lock_guard lk(mu_);
  for (const std::string& rel : order) {
    const stamp st = seen[rel];
    auto it = hashes_.find(rel);
    // A hash counts only for the size and time it was taken at. Any other file is left out of this
    // list and queued with the stamp just seen.
    if (it != hashes_.end() && it->second.first == st)
      out.push_back(fileEntry{rel, st.size, st.modMs, it->second.second});
    else
      pending_[rel] = st;
  }
  // Forgets files that are gone, which also makes serveFile answer 404 for them.
  std::erase_if(hashes_, [&](const auto& kv) { return !seen.count(kv.first); });
  return out;
}

void fileSync::hashPending(const core::Context& ctx) {
  std::map<std::string, stamp> todo;
  {
    std::lock_guard lk(mu_);
    // Takes the whole queue at once, so manifest can queue more while these files are read.
    // Entries dropped by a cancelled context come back with the next manifest, as they still have
    // no current hash.
    todo.swap(pending_);
  }
  for (const auto& [rel, want] : todo) {
    if (ctx.Done()) return;
    const std::string abs = home_ + "/" + rel;
    int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    mdCtx md = newSHA256();
    bool ok = md != nullptr;
    char buf[65536];
    while (ok) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the end of the file; a negative count is a read error and leaves the file
        // without a new hash.
        ok = n == 0;
        break;
      }
      ok = EVP_DigestUpdate(md.get(), buf, size_t(n)) == 1;
    }
    struct stat st {};
    // A file changed while it was read waits for the next round.
    ok = ok && ::fstat(fd, &st) == 0 && stamp{int64_t(st.st_size), mtimeMs(st)} == want;
    ::close(fd);
    if (!ok) continue;
    std::string sum = finish(md.get());
    if (sum.empty()) continue;
    std::lock_guard lk(mu_);
    hashes_[rel] = {want, std::move(sum)};
  }
}

void fileSync::serveFile(api::Response& w, const api::Request& r, bool active) const {
  auto notFound = [&] {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("not found\n");
  };
  if (!active) return notFound();
  const std::string rel = r.Query("path");
  auto abs = syncedPath(home_, rel);
  if (!abs) return notFound();
  {
    std::lock_guard lk(mu_);
    // Only paths that have been hashed are served, so a file in the set that no manifest has found
    // yet gets 404.
    if (!hashes_.count(rel)) return notFound();
  }
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
  if (api::ServeFile(w, r, "application/octet-stream", *abs)) return notFound();
}

Err fileSync::fetchFile(const core::Context& ctx, const fileEntry& e, const std::string& dest) {
  // The copy is built beside its destination, in the same folder, so the rename replaces the old
  // file in one step and a failed download leaves that file as it was.
  const std::string tmp = dest + ".tmp";
  if (Err err = mkdirs(dest.substr(0, dest.rfind('/')))) return err;
  // The mode given here applies only when the file is created; the fchmod after it also covers a
  // leftover from an earlier try.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysErr("open", tmp, errno);
  ::fchmod(fd, 0600);
  mdCtx md = newSHA256();
  int64_t got = 0;
  Err writeErr;
  auto r = node_.Fetch(ctx, "/peer/v1/file?path=" + queryEscape(e.Path), [&](std::string_view d) {
    // Never more than one byte past the listed size: enough to know it is wrong.
    if (got > e.Size) return false;
    got += int64_t(d.size());
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is sent again until the piece is
    // complete.
    while (off < d.size()) {
      ssize_t n = ::write(fd, d.data() + off, d.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeErr = sysErr("write", tmp, errno);
        return false;
      }
      off += size_t(n);
    }
    if (md) EVP_DigestUpdate(md.get(), d.data(), d.size());
    return true;
  });
  // An error from Fetch goes first; writeErr counts only when Fetch itself reports success.
  Err err = r ? writeErr : r.err();
  // close runs in every case, and its result matters because some file systems report a failed
  // write only here.
  if (::close(fd) != 0 && !err) err = sysErr("close", tmp, errno);
  if (!err && got != e.Size) err = Err::Newf("got {} of {} bytes", got, e.Size);
  // Checked before the rename, so content that does not match the listed hash never reaches the
  // destination.
  if (!err && (!md || finish(md.get()) != e.SHA256))
    err = Err::Newf("content of {} differs from the Active's list", e.Path);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    err = sysErr("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  timespec ts[2];
  // The copy takes the listed time because pullFiles compares it; with the time of the download,
  // every pull would fetch the file again. For example, 1500 ms gives 1 s and 500,000,000 ns.
  ts[0].tv_sec = ts[1].tv_sec = e.ModMs / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (e.ModMs % 1000) * 1'000'000;
  // Division rounds toward zero, but nanoseconds must not be negative: -1500 ms gives -1 s and
  // -500,000,000 ns, corrected to -2 s and 500,000,000 ns.
  if (e.ModMs < 0 && ts[0].tv_nsec != 0) {  // times before 1970 round down
    ts[0].tv_sec = ts[1].tv_sec -= 1;
    ts[0].tv_nsec = ts[1].tv_nsec += 1'000'000'000;
  }
  if (::utimensat(AT_FDCWD, dest.c_str(), ts, 0) != 0) return sysErr("chtimes", dest, errno);
  return {};
}

void fileSync::pullFiles(const core::Context& ctx) {
  auto body = node_.Call(ctx, "GET", "/peer/v1/files", "");
  if (!body) {
    log_.Debug("file list from the Active", {{"err", body.err()}});
    return;
  }
  auto list = DecodeFileList(*body);
  if (!list) return;
  log_.Debug("file list from the Active", {{"files", int64_t(list->size())}});
  for (const fileEntry& e : *list) {
    if (ctx.Done()) return;
    auto dest = syncedPath(home_, e.Path);
    // Paths from the partner pass the same check as requests do, and an entry without a hash is
    // skipped because its copy could not be verified.
    if (!dest || e.SHA256.empty()) continue;
    struct stat st {};
    // Size and time alone decide; the local content is not hashed here.
    if (::lstat(dest->c_str(), &st) == 0 && int64_t(st.st_size) == e.Size && mtimeMs(st) == e.ModMs)
      continue;
    if (Err err = fetchFile(ctx, e, *dest)) {
      log_.Warn("copy file from the Active", {{"file", e.Path}, {"err", err}});
      // Leaves before pruneBackups, so no old backup goes while newer ones may still be lacking.
      // The next pull skips the files already copied.
      return;
    }
  }
  if (!ctx.Done()) pruneBackups(*list);
}

void fileSync::pruneBackups(const std::vector<fileEntry>& list) {
  // Backup folders the Active lists, by name; the oldest of them bounds what may go.
  std::set<std::string> listed;
  for (const fileEntry& e : list) {
    std::string_view p = e.Path;
    if (!p.starts_with("backups/")) continue;
    p.remove_prefix(8);
    const size_t slash = p.find('/');
    // A file lying directly in backups names no backup folder.
    if (slash == std::string_view::npos) continue;
    std::string_view name = p.substr(0, slash);
    if (backup::IsBackupName(name)) listed.emplace(name);
  }
  // Without a listed backup there is no oldest one to compare with, and nothing may be removed.
  if (listed.empty()) return;
  const std::string& oldest = *listed.begin();  // the names sort by time
  const std::string dir = home_ + "/backups";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // With B and C listed and A, B and D here, only A can go: B is listed, and D is newer than the
    // oldest listed one.
    if (!backup::IsBackupName(n) || listed.count(n) || !(n < oldest)) continue;
    const std::string folder = dir + "/" + n;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A folder without a regular dump file is left alone, even if its name fits.
    if (::lstat((folder + "/tolvane.dump").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code ec;
    // The form with an error code does not throw for file system errors, so one folder that cannot
    // be removed does not stop the others.
    std::filesystem::remove_all(folder, ec);
    if (ec) {
      log_.Warn("remove a backup the Active no longer keeps",
                {{"folder", folder}, {"err", ec.message()}});
      continue;
    }
    log_.Info("removed a backup the Active no longer keeps", {{"folder", folder}});
  }
}

}  // namespace kel::app
