// The anchor file: read with a size bound, written through a temporary file that is
// flushed and renamed, so a crash leaves either the old or the new anchor.
#include "internal/store/auditanchor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <cerrno>
#include <string>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/files_internal.hpp"

namespace kel::store {
namespace {

// An anchor is about 120 bytes; anything far larger is not one.
constexpr size_t kMaxAnchorBytes = 64 << 10;

// A path without a slash comes back whole; "data/audit.anchor" gives "audit.anchor". Only the
// error text of ReadAuditAnchor uses it.
std::string baseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads at most kMaxAnchorBytes + 1 bytes; nothing when the file does not exist.
Result<std::optional<std::string>> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return osErr("open", path, errno);
  }
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt read before it delivers anything; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return osErr("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The content cut off here is still over the limit, so decodeAnchor refuses it by size and
    // never parses a mere beginning.
    if (data.size() > kMaxAnchorBytes) break;
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<AuditAnchor> decodeAnchor(std::string_view text) {
  if (text.size() > kMaxAnchorBytes)
    return Err::Newf("anchor file is larger than {} bytes", kMaxAnchorBytes);
  auto v = core::ParseJSON(text, {.maxDepth = 8, .maxBytes = kMaxAnchorBytes});
  if (!v) return v.err();
  AuditAnchor a;
  // A bare JSON null counts as an anchor with id 0 and an empty hash, which is not the same as
  // having no file.
  if (v->is_null()) return a;
  if (!v->is_object()) return Err::New("anchor is not a JSON object");
  const auto& obj = v->get_object();
  if (const auto* id = obj.if_contains("id"); id && !id->is_null()) {
    // A number with a fraction such as 7.5 is held as a double and fails this test; it is refused,
    // not rounded.
    if (id->is_int64())
      a.ID = id->get_int64();
    else
      return Err::New("anchor id is not an integer");
  }
  if (const auto* h = obj.if_contains("hash"); h && !h->is_null()) {
    if (!h->is_string()) return Err::New("anchor hash is not a string");
    a.Hash = std::string(h->get_string());
  }
  if (const auto* at = obj.if_contains("at"); at && !at->is_null()) {
    if (!at->is_string()) return Err::New("anchor time is not a string");
    auto t = core::ParseTime(std::string_view(at->get_string()));
    if (!t) return t.err();
    a.At = *t;
  }
  return a;
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const AuditAnchor& a) {
  w.BeginObject();
  w.Field("id", a.ID).Field("hash", a.Hash).Field("at", core::FormatTime(a.At));
  w.EndObject();
}

Result<std::optional<AuditAnchor>> ReadAuditAnchor(std::string_view path) {
  const std::string p(path);
  auto data = readSmallFile(p);
  if (!data) return data.err();
  // Success with an empty optional means no file; a failed Result means the file could not be read
  // or decoded.
  if (!*data) return std::optional<AuditAnchor>();
  auto a = decodeAnchor(**data);
  // Only decoding errors get this prefix; those of readSmallFile were already given the path.
  if (!a) return Err::Wrap(a.err(), "read {}", baseName(path));
  return std::optional<AuditAnchor>(std::move(*a));
}

kel::Err WriteAuditAnchor(std::string_view path, int64_t id, std::string_view hash,
                          core::WallTime at) {
  // Strictly greater: with 9 on file, 8 is refused but 9 passes and refreshes the time. Nothing
  // locks the file between this check and the replacement below, so calls must not overlap.
  if (auto old = ReadAuditAnchor(path); old && *old && (*old)->ID > id)
    return Err::Newf("audit log has fewer rows ({}) than the anchor ({})", id, (*old)->ID);

  std::string text;
  core::JsonWriter w(text);
  WriteJSON(w, AuditAnchor{id, std::string(hash), at});

  // On success replaceFile hands over an open descriptor that the caller owns. The anchor needs no
  // further writes, so it is closed at once.
  auto fd = replaceFile(std::string(path), text);
  if (!fd) return fd.err();
  ::close(*fd);
  return {};
}

}  // namespace kel::store
