// Content with ranges, conditional requests and HEAD.
#include "internal/api/servecontent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kel::api {
namespace {

// RFC 9110 5.6.7 IMF-fixdate.
std::string httpDate(core::WallTime t) {
  std::time_t tt = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHTTPDate(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

// RFC 9110 13.1.5: a range asked with If-Range is for the representation the client
// already holds part of, so it applies only when the validator is exactly the ETag or
// Last-Modified this answer carries; otherwise the whole content is sent.
bool rangeStillApplies(const Response& w, const Request& r) {
  if (!r.header.Has("If-Range")) return true;
  std::string_view want = r.header.Get("If-Range");
  if (want.empty()) return false;
  // An entity tag compares strongly: a weak one never matches.
  const bool entityTag = want.front() == '"' || want.substr(0, 2) == "W/";
  if (entityTag) return want.front() == '"' && want == w.Header().Get("ETag");
  std::string_view sent = w.Header().Get("Last-Modified");
  return !sent.empty() && want == sent;
}

// Writes the headers and status of the answer; the part to send in out, or false when
// nothing more is to be sent.
bool plan(Response& w, const Request& r, size_t size, std::optional<core::WallTime> mod,
          ContentRange& out) {
  w.Header().Set("Accept-Ranges", "bytes");
  if (mod) {
    w.Header().Set("Last-Modified", httpDate(*mod));
    std::string_view ims = r.header.Get("If-Modified-Since");
    if (!ims.empty() && (r.method == "GET" || r.method == "HEAD")) {
      const auto since = parseHTTPDate(ims);
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(mod->time_since_epoch());
      if (since && at.count() <= *since) {
        w.Header().Del("Content-Type");
        w.WriteHeader(304);
        return false;
      }
    }
  }
  out = ContentRange{true, 0, size};
  int status = 200;
  std::string_view range = r.header.Get("Range");
  if (!range.empty() && (r.method == "GET" || r.method == "HEAD") && rangeStillApplies(w, r)) {
    std::optional<ContentRange> br = ParseRangeHeader(range, size);
    if (br && !br->ok) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      // The refusal's own text is plain, whatever coding the content was chosen in.
      w.Header().Del("Content-Encoding");
      w.WriteHeader(416);
      w.Write("invalid range: failed to overlap\n");
      return false;
    }
    if (br) {
      out = *br;
      status = 206;
      w.Header().Set("Content-Range", "bytes " + std::to_string(br->start) + "-" +
                                          std::to_string(br->start + br->length - 1) + "/" +
                                          std::to_string(size));
    }
  }
  w.Header().Set("Content-Length", std::to_string(out.length));
  w.WriteHeader(status);
  return r.method != "HEAD";
}

}  // namespace

std::optional<ContentRange> ParseRangeHeader(std::string_view h, size_t size) {
  if (h.substr(0, 6) != "bytes=") return ContentRange{};
  std::string_view spec = h.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return ContentRange{};
  auto num = [](std::string_view s, size_t& out) {
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<size_t>(c - '0');
    }
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  size_t from = 0, to = 0;
  if (a.empty()) {
    if (!num(b, to) || to == 0 || size == 0) return ContentRange{};
    to = std::min(to, size);
    return ContentRange{true, size - to, to};
  }
  if (!num(a, from) || from >= size) return ContentRange{};
  if (b.empty()) return ContentRange{true, from, size - from};
  if (!num(b, to) || to < from) return ContentRange{};
  to = std::min(to, size - 1);
  return ContentRange{true, from, to - from + 1};
}

void ServeContent(Response& w, const Request& r, std::string_view type, std::string_view data,
                  std::optional<core::WallTime> modTime) {
  if (!type.empty()) w.Header().Set("Content-Type", type);
  ContentRange part;
  if (!plan(w, r, data.size(), modTime, part)) return;
  w.Write(data.substr(part.start, part.length));
}

kel::Err ServeFile(Response& w, const Request& r, std::string_view type, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kel::Err::Newf("open {}: {}", path, std::strerror(errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kel::Err::Newf("stat {}: {}", path, std::strerror(errno));
  if (!type.empty()) w.Header().Set("Content-Type", type);
  const core::WallTime mod{std::chrono::seconds(st.st_mtim.tv_sec)};
  ContentRange part;
  if (!plan(w, r, static_cast<size_t>(st.st_size), mod, part)) return {};
  std::string buf(1 << 20, '\0');
  off_t at = static_cast<off_t>(part.start);
  size_t left = part.length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf.data(), std::min(left, buf.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank: the answer ends short
    w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
    left -= static_cast<size_t>(n);
    // Big files go out piece by piece instead of gathering in memory.
    if (left > 0 && (w.Body().size() >= (8u << 20)) && w.Flush()) break;
  }
  return {};
}

}  // namespace kel::api
