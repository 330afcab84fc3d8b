// Reading the server's own log for the diagnostics page: the tail of the live file,
// topped up from the newest rotated one, newest lines first.
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>

#include "internal/api/system/diagnostics.hpp"
#include "internal/api/system/readtext.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;

// Signed, because it is compared with and subtracted from the signed size that ftell returns.
constexpr int64_t kTailBytes = 8388608;  // 8 MiB of each file
constexpr size_t kChunk = 65536;         // read size
using system_detail::fileCloser;
using system_detail::kMaxLine;

// Changes only A to Z and leaves other bytes alone, so UTF-8 text passes through intact and the
// result does not depend on the locale.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Decodes one line into out; false when it is to be skipped.
bool decodeLine(std::string_view raw, int minSeverity, logLine& out) {
  // Anything that is not a JSON object, including a valid value such as a bare number, is treated
  // as plain text. Blank lines are skipped. Other text counts as INFO, so it appears for DEBUG and
  // INFO but not for WARN or ERROR.
  Result<boost::json::value> v = core::ParseJSON(raw);
  if (!v || !v->is_object()) {
    if (core::TrimSpace(raw).empty()) return false;
    if (minSeverity > levelSeverity("INFO")) return false;
    out = logLine{"", "INFO", std::string(raw), ""};
    return true;
  }
  boost::json::object& o = v->as_object();
  // A key that is absent or not a string reads as empty text.
  auto text = [&o](std::string_view key) -> std::string {
    const boost::json::value* f = o.if_contains(key);
    return f && f->is_string() ? std::string(f->as_string()) : std::string();
  };
  out.time = text("time");
  out.level = text("level");
  out.msg = text("msg");
  if (levelSeverity(out.level) < minSeverity) return false;
  // These three have their own members in logLine, so they are removed before the rest is written
  // as fields. o refers into v, so ToJSON sees the object without them.
  o.erase("time");
  o.erase("level");
  o.erase("msg");
  out.fields = o.empty() ? std::string() : core::ToJSON(*v);
  return true;
}

}  // namespace

// An unknown or empty word gives 0, the same as DEBUG. As a filter that means everything is shown;
// as the level of a JSON line it means the line appears only when nothing is filtered. Matching is
// exact, so callers must pass upper case.
int levelSeverity(std::string_view level) {
  static constexpr std::pair<std::string_view, int> table[] = {
      {"DEBUG", 0}, {"INFO", 1}, {"WARN", 2}, {"ERROR", 3}};
  for (const auto& [word, sev] : table)
    if (word == level) return sev;
  return 0;
}

void WriteJSON(core::JsonWriter& w, const logLine& l) {
  w.BeginObject().Field("time", l.time).Field("level", l.level).Field("msg", l.msg);
  // fields already holds JSON text made by decodeLine, so it is written as it is; writing it as a
  // string would quote it a second time.
  if (!l.fields.empty()) w.Key("fields").Raw(l.fields);
  w.EndObject();
}

// Reads forward through the tail and keeps a sliding window of the last `limit` matching lines, so
// memory does not grow with the number of matches. level may be in any case, but q must be lower
// case because only the line is lowered. An empty q matches every line.
Result<std::vector<logLine>> readLogTail(const std::string& path, std::string_view level,
                                         std::string_view q, size_t limit) {
  std::vector<logLine> none;
  if (path.empty()) return none;
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT) return none;
    return Err::Newf("open {}: {}", path, std::strerror(errno));
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return Err::Newf("seek {}", path);
  const long size = std::ftell(f.get());
  if (size < 0) return Err::Newf("size of {}", path);
  bool dropFirst = false;
  if (size > kTailBytes) {
    if (std::fseek(f.get(), size - kTailBytes, SEEK_SET) != 0) return Err::Newf("seek {}", path);
    // The seek usually lands inside a line, so the first piece read is not a whole line and is
    // thrown away.
    dropFirst = true;
  } else {
    std::rewind(f.get());
  }
  const int minSeverity = levelSeverity(upperASCII(level));
  std::deque<logLine> kept;
  std::string line;
  bool overlong = false;
  // Ends the current line, whether it is kept or not, and resets the state for the next one. The
  // search runs on the raw line, so q can also match keys and fields, and it runs before the
  // costlier JSON parsing.
  auto finish = [&] {
    if (dropFirst) {
      dropFirst = false;
    } else if (!overlong) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      logLine l;
      if ((q.empty() || lowerASCII(line).find(q) != std::string::npos) &&
          decodeLine(line, minSeverity, l)) {
        kept.push_back(std::move(l));
        // The front is the oldest entry. With a limit of 2, a third match pushes out the first.
        if (kept.size() > limit) kept.pop_front();
      }
    }
    line.clear();
    overlong = false;
  };
  std::vector<char> buf(kChunk);
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // A line past the limit is read to its end and skipped.
      if (!overlong) {
        if (line.size() + part.size() > kMaxLine) {
          // The text gathered so far is dropped and nothing more is added until the next newline,
          // which keeps the buffer bounded however long the line is.
          overlong = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      // No newline in the rest of this chunk: the part stays in `line` and the next read continues
      // it.
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (std::ferror(f.get())) return Err::Newf("read {}", path);
  // A last line without a newline still has to be ended. A file that ends in a newline leaves
  // nothing here, so no empty entry arises.
  if (!line.empty() || overlong) finish();
  // Reversing the window puts the newest line first.
  return std::vector<logLine>(kept.rbegin(), kept.rend());
}

Result<std::vector<logLine>> readLogs(const std::string& path, std::string_view level,
                                      std::string_view q, size_t limit) {
  Result<std::vector<logLine>> live = readLogTail(path, level, q, limit);
  // Past this point live->size() is below limit, so the subtraction further down cannot wrap
  // around.
  if (!live || live->size() >= limit || path.empty()) return live;
  const size_t sep = path.find_last_of("/\\");
  const std::string dir = sep == std::string::npos ? "." : path.substr(0, sep);
  const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
  const size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // For a live file "tolvane.log" the prefix is "tolvane-" and ext is ".log", which matches
  // "tolvane-2026-02-01T00-00-00.000.log" but not the live file itself.
  const std::string prefix = base + "-";
  std::string newest;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // The length check keeps the prefix and the extension from matching the same characters of a
    // short name.
    if (n.size() < prefix.size() + ext.size() || !n.starts_with(prefix) || !n.ends_with(ext))
      continue;
    // Names are compared as text, which gives the latest file as long as the part after the prefix
    // is a timestamp of fixed width, largest unit first.
    if (n > newest) newest = n;
  }
  if (newest.empty()) return live;
  Result<std::vector<logLine>> older =
      readLogTail((fs::path(dir) / newest).string(), level, q, limit - live->size());
  // Older lines go behind the live ones to keep newest first. If the rotated file cannot be read,
  // the live lines are still returned without an error.
  if (older) live->insert(live->end(), older->begin(), older->end());
  return live;
}

}  // namespace kel::api
