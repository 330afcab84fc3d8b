// The health report (JSON or PDF) and the support bundle: the period parameters, the
// server's JSON log files over a period, and the zip streamed into the answer.
#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>

#include "internal/api/identity.hpp"
#include "internal/api/params.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/system/readtext.hpp"
#include "internal/api/system/system.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/diagnostics/diagnostics.hpp"
#include "internal/platform/zipstream/zipstream.hpp"
#include "internal/store/events.hpp"
#include "internal/store/migrate.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;

// Shared by the report and by logs.json in the bundle. Past it readLogRange drops the lines it
// read first and sets truncated.
constexpr size_t kReportLines = 20000;
constexpr int kReportEvents = 2000;
// 744 hours. diagRangeParams refuses only what is longer, so a period of exactly 31 days passes.
constexpr auto kMaxPeriod = std::chrono::hours(31 * 24);
constexpr size_t kReadChunk = 65536;         // the read buffer's first size
// 67108864 bytes, counted over the time, level, msg and fields texts. The line count alone would
// not bound the memory, since a single line may be long.
constexpr size_t kMaxKeptBytes = 64u << 20;  // line text kept in all

using system_detail::fileCloser;
using system_detail::kMaxLine;
using system_detail::localTm;

// YYYYMMDD-HHMM in the local zone.
std::string stamp(core::WallTime t) {
  const std::tm tm = localTm(t);
  // tm counts years from 1900 and months from 0: tm_year 126 with tm_mon 2 prints as 202603. The
  // result is digits and one hyphen, so it fits a quoted file name in a header as it is.
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// --- A line of the log: one JSON object, its three known keys decoded and the rest
// kept as written.

struct scanner {
  // The text is viewed, not copied, and i is the offset of the next unread byte. A method that
  // returns true leaves i just past what it read, which is how members cuts keys and values out by
  // offset. After false the scan has stopped somewhere inside the text and must be given up, not
  // resumed.
  std::string_view s;
  size_t i = 0;
  // Arrays and objects now open inside value(). The outer object of a line is walked by members
  // itself and is not counted.
  int depth = 0;
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool str() {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
      // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative and
      // fail the control character test below.
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i >= s.size()) return false;
        const char e = s[i];
        if (e == 'u') {
          // i stands on the u, so the four digits are at i + 1 to i + 4. The bound is tested
          // before they are read; afterwards i rests on the last digit and the loop's own step
          // moves past it.
          if (i + 4 >= s.size()) return false;
          for (int k = 1; k <= 4; ++k)
            if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
          i += 4;
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          // strchr also finds the zero that ends its list, so a zero byte after the backslash has
          // to be refused by a test of its own.
          return false;
        }
      }
    }
    return false;
  }
  bool digits() {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  }
  bool num() {
    // A leading zero stands alone in JSON. For 012 this returns true after the 0, and the caller
    // then refuses the line because it meets 1 where a comma or a closing bracket must be.
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0')
      ++i;
    else if (!digits())
      return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  }
  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  bool value() {
    ws();
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '"':
        return str();
      case '{':
      case '[': {
        // value() calls itself for what is nested, so the limit keeps a deeply nested line from
        // using up the stack. The 65th open level fails.
        if (++depth > 64) return false;
        const char close = s[i] == '{' ? '}' : ']';
        const bool obj = close == '}';
        ++i;
        ws();
        // The empty form is taken here because the loop below wants a value each time round. That
        // also refuses a trailing comma: in [1,] value() meets the bracket and num() finds no
        // digit.
        if (i < s.size() && s[i] == close) {
          ++i;
          --depth;
          return true;
        }
        for (;;) {
          if (obj) {
            ws();
            if (!str()) return false;
            ws();
            if (i >= s.size() || s[i] != ':') return false;
            ++i;
          }
          if (!value()) return false;
          ws();
          if (i >= s.size()) return false;
          if (s[i] == ',') {
            ++i;
            continue;
          }
          if (s[i] != close) return false;
          ++i;
          // Lowered on closing, so depth measures nesting and not how many containers the line
          // holds side by side.
          --depth;
          return true;
        }
      }
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      default:
        return num();
    }
  }
};

// The text of a JSON string literal (quotes included); empty for any other value.
std::string textOf(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return {};
  // Expects a literal the scanner has passed: the opening quote then implies a closing one, and
  // size() - 2 cannot wrap. The five bytes of "abc" give three.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  // With an error code the parser does not throw: a literal it refuses, such as one with half a
  // surrogate pair, gives an empty text.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw, ec);
  return !ec && v.is_string() ? std::string(v.as_string()) : std::string();
}

// The text of a JSON string literal as a view: into raw when it holds no escape, else
// into scratch.
std::string_view textView(std::string_view raw, std::string& scratch) {
  if (raw.empty() || raw.front() != '"') return {};
  if (raw.find('\\') == std::string_view::npos) return raw.substr(1, raw.size() - 2);
  // The view now points into scratch and lasts only until scratch changes, so a caller holding two
  // views at once needs two buffers.
  scratch = textOf(raw);
  return scratch;
}

// logTime with the local calendar fields of the last second kept: the lines of a log
// come many to a second, and the zone look-up is the dear part.
class localStamper {
 public:
  // Must give the same text as logTime for the same time; a change of format belongs in both.
  std::string operator()(core::WallTime t) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // The remainder takes the sign of ms, hence the second step. For ms = -1 it is -1, then 999,
    // and secs becomes (-1 - 999) / 1000 = -1, the second that holds that moment.
    const int64_t frac = ((ms % 1000) + 1000) % 1000;
    const int64_t secs = (ms - frac) / 1000;
    if (!valid_ || secs != secs_) {
      const std::tm tm = localTm(core::WallTime{std::chrono::seconds(secs)});
      head_ = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      // The offset is kept with the second it belongs to, since it can change from one second to
      // the next when the clocks are put forward or back. An offset of -12600 seconds gives 3
      // hours and 1800 / 60 = 30 minutes, written -03:30.
      const long off = tm.tm_gmtoff;
      const long a = off < 0 ? -off : off;
      tail_ = off == 0
                  ? std::string("Z")
                  : fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
      secs_ = secs;
      valid_ = true;
    }
    std::string out;
    out.reserve(head_.size() + 3 + tail_.size());
    out += head_;
    out.push_back(static_cast<char>('0' + frac / 100));
    out.push_back(static_cast<char>('0' + frac / 10 % 10));
    out.push_back(static_cast<char>('0' + frac % 10));
    out += tail_;
    return out;
  }

 private:
  // Marks the cache as filled. secs_ cannot do so, because its first value 0 is also a real
  // second.
  bool valid_ = false;
  int64_t secs_ = 0;
  std::string head_, tail_;
};

// Both views point into the line given to members and are good only as long as its bytes stay in
// place.
struct rawMember {
  std::string_view key;  // the literal, quotes included
  std::string_view value;
};

// Splits one line into its members; false when it is not one JSON object.
bool members(std::string_view line, std::vector<rawMember>& out) {
  // Emptied but not freed, so scanLogFile can pass one vector for all its lines. After false it
  // may hold the members read before the error and is not to be used.
  out.clear();
  scanner sc{line};
  sc.ws();
  if (sc.i >= line.size() || line[sc.i] != '{') return false;
  ++sc.i;
  sc.ws();
  if (sc.i < line.size() && line[sc.i] == '}') {
    ++sc.i;
  } else {
    for (;;) {
      sc.ws();
      const size_t k = sc.i;
      if (!sc.str()) return false;
      // Cut by offsets: in {"a": 1} the key starts at 1 and the scanner stops at 4, which gives
      // the literal with its quotes; the value is the one byte at 6.
      const std::string_view key = line.substr(k, sc.i - k);
      sc.ws();
      if (sc.i >= line.size() || line[sc.i] != ':') return false;
      ++sc.i;
      sc.ws();
      const size_t v = sc.i;
      if (!sc.value()) return false;
      out.push_back({key, line.substr(v, sc.i - v)});
      sc.ws();
      if (sc.i >= line.size()) return false;
      if (line[sc.i] == ',') {
        ++sc.i;
        continue;
      }
      if (line[sc.i] != '}') return false;
      ++sc.i;
      break;
    }
  }
  sc.ws();
  // Only white space may follow the closing brace, so two objects on one line are refused.
  return sc.i == line.size();
}

// The other keys as one object, keys in byte order of their decoded text, the last of a
// repeated key kept.
std::string fieldsOf(const std::vector<rawMember>& ms) {
  std::vector<std::pair<std::string_view, std::string_view>> keep;  // decoded key, value
  keep.reserve(ms.size());
  std::vector<std::string> decoded;  // the keys written with escapes; never reallocated
  for (const rawMember& m : ms) {
    std::string_view key = m.key.substr(1, m.key.size() - 2);
    if (key.find('\\') != std::string_view::npos) {
      // keep holds views into these strings, and a short string carries its characters inside
      // itself, so moving it on growth would leave its view dangling. There is at most one entry
      // for each member, so this room is enough.
      if (decoded.empty()) decoded.reserve(ms.size());
      decoded.push_back(textOf(m.key));
      key = decoded.back();
    }
    if (key == "time" || key == "level" || key == "msg") continue;
    keep.emplace_back(key, m.value);
  }
  // A line without other keys gives an empty text, not an empty object.
  if (keep.empty()) return {};
  std::stable_sort(keep.begin(), keep.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < keep.size(); ++i) {
    // The stable sort leaves equal keys in written order, so skipping all but the last of a run
    // keeps the last one written: {"a":1,"a":2} becomes {"a":2}.
    if (i + 1 < keep.size() && keep[i + 1].first == keep[i].first) continue;
    if (out.size() > 1) out.push_back(',');
    core::AppendJSONString(out, keep[i].first);
    out.push_back(':');
    // Values as written, so numbers keep every digit; white space inside stays.
    out.append(keep[i].second);
  }
  out.push_back('}');
  return out;
}

// Keeps the parsed time beside the line, because the final sort in readLogRange compares times and
// not their local text.
struct stamped {
  logLine line;
  core::WallTime at;
};

}  // namespace

std::string logTime(core::WallTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down to the whole second, also before 1970: -1 ms becomes -1000 ms with 999 printed as
  // the fraction.
  const core::WallTime whole{std::chrono::milliseconds(ms - ((ms % 1000) + 1000) % 1000)};
  const std::tm tm = localTm(whole);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, ((ms % 1000) + 1000) % 1000);
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// An empty word already means all levels, so it cannot also mean a refusal; the bool carries that.
// " Warnings" gives WARN and true, while "info" gives an empty word and false.
std::pair<std::string, bool> diagLevel(std::string_view text) {
  std::string t(core::TrimSpace(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (t.empty() || t == "all") return {"", true};
  if (t == "warn" || t == "warning" || t == "warnings") return {"WARN", true};
  if (t == "error" || t == "errors") return {"ERROR", true};
  return {"", false};
}

std::string_view levelName(std::string_view word) {
  if (word == "WARN") return "warn";
  if (word == "ERROR") return "error";
  return "all";
}

// Calls visit in file order for each finished line that is a JSON object with a readable time and
// passes want; an empty want lets them all through. A file that does not exist is no error, so one
// that goes away after readLogRange has listed it does not spoil the period.
kel::Err scanLogFile(const std::string& path, const logVisitor& visit, const logFilter& want) {
  const std::string clean = fs::path(path).lexically_normal().string();
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(clean.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT) return {};
    return kel::Err::Newf("open {}: {}", clean, std::strerror(errno));
  }
  std::vector<rawMember> ms;
  // Two buffers, since the views of the time and the level are in use together. They live outside
  // the lambda so that their room is used again for the next line.
  std::string timeBuf, levelBuf;
  localStamper stamper;
  auto record = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!members(l, ms)) return;
    // The loop does not stop at the first match, so the last of a repeated key counts, as in
    // fieldsOf.
    const rawMember *time = nullptr, *level = nullptr, *msg = nullptr;
    for (const rawMember& m : ms) {
      if (m.key == "\"time\"") time = &m;
      if (m.key == "\"level\"") level = &m;
      if (m.key == "\"msg\"") msg = &m;
    }
    const std::string_view t = time ? textView(time->value, timeBuf) : std::string_view();
    const std::string_view lvl = level ? textView(level->value, levelBuf) : std::string_view();
    // Most lines of a long log are not wanted: the texts are made only for those that are.
    const Result<core::WallTime> at = core::ParseTime(t);
    if (!at || (want && !want(lvl, *at))) return;
    // Strings of their own are handed over, because the views point into the read buffer or into
    // line, and both are overwritten as reading goes on.
    visit(stamper(*at), std::string(lvl), msg ? textOf(msg->value) : std::string(), fieldsOf(ms),
          *at);
  };
  // Lines are read in place from the buffer; only one split across two reads, or longer
  // than the buffer, is gathered in line.
  std::string line;
  bool overlong = false;
  std::vector<char> buf(kReadChunk);
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (nl != std::string_view::npos && line.empty() && !overlong) {
        record(part);
        chunk.remove_prefix(nl + 1);
        continue;
      }
      // A line past the limit is read on to its end without keeping its bytes.
      if (!overlong) {
        // Tested before the bytes are added, so line never grows past kMaxLine, however long the
        // line in the file is.
        if (line.size() + part.size() > kMaxLine) {
          overlong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      // The rest of the chunk has gone into line, or was passed over, and the next read continues
      // the same line.
      if (nl == std::string_view::npos) break;
      if (!overlong) record(line);
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // fread gives 0 both at the end and on a failure; only ferror tells them apart.
  if (std::ferror(f.get())) return kel::Err::Newf("read {}: {}", clean, std::strerror(errno));
  // What follows the last line feed is a line still being written: skipped.
  return {};
}

// path names the live log, and files beside it with the same beginning are read too. Both ends of
// the period count, and the lines come back newest first.
Result<logRange> readLogRange(const std::string& path, size_t max, core::WallTime from,
                              core::WallTime to, std::string_view level) {
  logRange out;
  if (path.empty()) return out;
  const fs::path clean = fs::path(path).lexically_normal();
  // A bare file name has an empty parent path, which directory_iterator could not open.
  const fs::path dir = clean.parent_path().empty() ? fs::path(".") : clean.parent_path();
  const std::string prefix = clean.stem().string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return kel::Err::Newf("open {}: {}", dir.string(), ec.message());
  }
  struct file {
    fs::path path;
    fs::file_time_type mod;
  };
  std::vector<file> files;
  // The file clock may count from another epoch than the system clock, so the start is converted
  // once and then compared with each file.
  const auto fromFile = fs::file_time_type::clock::from_sys(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::system_clock::time_point(from)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return kel::Err::Newf("read {}: {}", dir.string(), ec.message());
    const std::string name = it->path().filename().string();
    std::error_code fe;
    if (it->is_directory(fe) || !name.starts_with(prefix) || !name.ends_with(".log")) continue;
    const fs::file_time_type mod = it->last_write_time(fe);
    // Lines are added as time goes on, so a file last written before the start holds none of the
    // period and is not opened.
    if (fe || mod < fromFile) continue;
    files.push_back({it->path(), mod});
  }
  // An iterator that fails becomes equal to end and leaves the loop, so the error has to be looked
  // at here as well.
  if (ec) return kel::Err::Newf("read {}: {}", dir.string(), ec.message());
  // Oldest file first, so that what drop takes from the front is the oldest read.
  std::stable_sort(files.begin(), files.end(),
                   [](const file& a, const file& b) { return a.mod < b.mod; });
  const int minSeverity = levelSeverity(level);
  std::deque<stamped> kept;
  size_t keptBytes = 0;
  // Subtracts the same four sizes that were added for the line, and does so before pop_front,
  // since l refers to the front element.
  auto drop = [&] {
    const logLine& l = kept.front().line;
    keptBytes -= l.time.size() + l.level.size() + l.msg.size() + l.fields.size();
    kept.pop_front();
    out.truncated = true;
  };
  const logFilter wanted = [&](std::string_view lvl, core::WallTime at) {
    return at >= from && at <= to && levelSeverity(lvl) >= minSeverity;
  };
  for (const file& f : files) {
    kel::Err e = scanLogFile(
        f.path.string(),
        [&](std::string time, std::string lvl, std::string msg, std::string fields,
            core::WallTime at) {
          if (at < from || at > to || levelSeverity(lvl) < minSeverity) return;
          // Counted before the strings are moved away. The loop after the insertion spares the
          // last line from the byte limit, so one huge line is still returned, but not from max.
          keptBytes += time.size() + lvl.size() + msg.size() + fields.size();
          kept.push_back(
              {logLine{std::move(time), std::move(lvl), std::move(msg), std::move(fields)}, at});
          while (kept.size() > max || (keptBytes > kMaxKeptBytes && kept.size() > 1)) drop();
        },
        wanted);
    if (e) return e;
  }
  std::vector<stamped> sorted(std::make_move_iterator(kept.begin()),
                              std::make_move_iterator(kept.end()));
  // The order so far follows file times and places in the files; this one follows the lines' own
  // times. Lines of the same time stay in reading order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const stamped& a, const stamped& b) { return a.at > b.at; });
  out.lines.reserve(sorted.size());
  for (stamped& s : sorted) out.lines.push_back(std::move(s.line));
  return out;
}

// --- The routes ----------------------------------------------------------------

bool SystemRoutes::diagRangeParams(Response& w, const Request& r, diagPeriod& p) const {
  // False means that the refusal has already been written, so the caller just returns.
  bool ok = true;
  std::optional<core::WallTime> from = timeParam(w, r, "from", ok);
  if (!ok) return false;
  std::optional<core::WallTime> to = timeParam(w, r, "to", ok);
  if (!ok) return false;
  p.to = to ? *to : srv_.clock().Now();
  // Counted back from the end and not from now: with only to given, the period is the day before
  // it. With only from given, to is now, and a start 40 days back is refused as too long.
  p.from = from ? *from : p.to - std::chrono::hours(24);
  if (!(p.from < p.to)) {
    validationError(w, "from", "The start must be before the end");
    return false;
  }
  if (p.to - p.from > kMaxPeriod) {
    validationError(w, "from", "Choose a period of at most 31 days");
    return false;
  }
  auto [word, good] = diagLevel(r.Query("level"));
  if (!good) {
    validationError(w, "level", "level must be all, warn or error");
    return false;
  }
  p.level = word;
  return true;
}

Result<diagReport> SystemRoutes::buildDiagReport(const core::Context& ctx,
                                                 const diagPeriod& p) const {
  diagnosticsResponse d = collectDiagnostics(ctx);
  diagReport out;
  out.generatedAt = srv_.clock().Now();
  out.from = p.from;
  out.to = p.to;
  out.level = std::string(levelName(p.level));
  out.server = d.server;
  out.build = d.build;
  out.startedAt = d.startedAt;
  out.uptimeSeconds = d.uptimeSeconds;
  out.status = d.status;
  out.problems = std::move(d.problems);
  out.app = d.app;
  out.database = std::move(d.database);
  out.services = std::move(d.services);
  out.components = std::move(d.components);
  if (d_.diag.monitor) out.metrics = d_.diag.monitor->History(p.from, p.to);
  if (d_.db) {
    store::SystemEventFilter f;
    f.From = p.from;
    f.To = p.to;
    f.Limit = kReportEvents;
    // Events that cannot be read leave the list empty and the report goes on, whereas a failure to
    // read the logs below fails the whole report.
    if (Result<std::vector<store::SystemEvent>> ev = store::ListSystemEvents(ctx, *d_.db, f))
      out.events = std::move(*ev);
  }
  Result<logRange> logs = readLogRange(d_.diag.logPath, kReportLines, p.from, p.to, p.level);
  if (!logs) return logs.err();
  out.logs = std::move(logs->lines);
  out.logsTruncated = logs->truncated;
  return out;
}

void WriteJSON(core::JsonWriter& w, const diagReport& d) {
  auto local = [&w](core::WallTime t) { w.String(core::FormatLocalTime(t)); };
  w.BeginObject().Key("generatedAt");
  local(d.generatedAt);
  w.Key("from");
  local(d.from);
  w.Key("to");
  local(d.to);
  w.Field("level", d.level).Field("server", d.server);
  w.Key("build")
      .BeginObject()
      .Field("version", d.build.version)
      .Field("commit", d.build.commit)
      .Field("buildDate", d.build.buildDate)
      .EndObject();
  w.Key("startedAt");
  local(d.startedAt);
  w.Field("uptimeSeconds", d.uptimeSeconds).Field("status", d.status);
  w.Key("problems");
  WriteJSON(w, d.problems);
  w.Key("app");
  WriteJSON(w, d.app);
  w.Key("database");
  WriteJSON(w, d.database);
  w.Key("services");
  WriteJSON(w, d.services);
  w.Key("metrics").BeginArray();
  for (const services::Point& p : d.metrics) services::WriteJSON(w, p);
  w.EndArray().Key("events").BeginArray();
  for (const store::SystemEvent& e : d.events) store::WriteJSON(w, e);
  w.EndArray().Key("logs").BeginArray();
  for (const logLine& l : d.logs) WriteJSON(w, l);
  w.EndArray().Field("logsTruncated", d.logsTruncated).Key("components").BeginArray();
  for (const services::Component& c : d.components) services::WriteJSON(w, c);
  w.EndArray().EndObject();
}

void SystemRoutes::diagnosticsReport(Response& w, Request& r) {
  diagPeriod p;
  if (!diagRangeParams(w, r, p)) return;
  const std::string format = r.Query("format");
  if (!format.empty() && format != "json" && format != "pdf")
    return validationError(w, "format", "format must be json or pdf");
  Result<diagReport> rep = buildDiagReport(r.ctx, p);
  if (!rep) return srv_.fail(w, r, rep.err());
  if (d_.db) {
    const User& u = currentUser(r);
    (void)diagnostics::AuditReportExport(r.ctx, *d_.db, {u.ID, u.Username}, format, p.from, p.to,
                                         rep->level, srv_.clock());
  }
  if (format != "pdf") return writeJSON(w, 200, [&](core::JsonWriter& j) { WriteJSON(j, *rep); });
  // Drawn in full before a header is set, so a failure can still be answered as an error.
  Result<std::string> pdf = PDF(*rep);
  if (!pdf) return srv_.fail(w, r, pdf.err());
  w.Header().Set("Content-Type", "application/pdf");
  w.Header().Set("Content-Disposition",
                 "attachment; filename=\"kelvanor-health-" + stamp(p.from) + ".pdf\"");
  w.WriteHeader(200);
  w.Write(*pdf);
}

void SystemRoutes::diagnostics(Response& w, Request& r) {
  std::optional<diagPeriod> period;
  // A parameter that is present but empty counts too: ?level= alone asks for the last 24 hours at
  // all levels.
  if (r.HasQuery("from") || r.HasQuery("to") || r.HasQuery("level")) {
    diagPeriod p;
    // Has to come before the headers: once status 200 is sent, a bad period can no longer be
    // refused.
    if (!diagRangeParams(w, r, p)) return;
    period = p;
  }
  const core::WallTime now = srv_.clock().Now();
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition",
                 "attachment; filename=\"tolvane-diagnostics-" + stamp(now) + ".zip\"");
  w.WriteHeader(200);
  // The archive is never held whole: each piece is written and flushed as it comes, and the result
  // of Flush goes back to the writer.
  platform::zipstream::Writer z(
      [&w](std::string_view piece) {
        w.Write(piece);
        return w.Flush();
      },
      localTm(now));
  // Once the first bytes are out the answer cannot change: a failed entry is left out.
  auto json = [&z](std::string_view name, const std::function<void(core::JsonWriter&)>& fn) {
    std::string compact;
    core::JsonWriter j(compact);
    fn(j);
    (void)z.Add(name, core::IndentJSON(compact) + "\n");
  };
  if (d_.diag.health) {
    const HealthResponse h = d_.diag.health->collectHealth(r.ctx);
    json("health.json", [&](core::JsonWriter& j) { WriteJSON(j, h); });
  }
  const BuildInfo b = srv_.build();
  json("version.json", [&](core::JsonWriter& j) {
    j.BeginObject()
        .Field("version", b.version)
        .Field("commit", b.commit)
        .Field("buildDate", b.buildDate)
        .EndObject();
  });
  Result<std::vector<store::VersionRow>> mig =
      d_.db ? store::MigrationHistory(r.ctx, *d_.db)
            : Result<std::vector<store::VersionRow>>(kel::Err::New("no database"));
  json("migrations.json", [&](core::JsonWriter& j) {
    // No database, a failed query and an empty history all give null, so the entry is in the
    // archive in each case.
    if (!mig || mig->empty()) {
      j.Null();
      return;
    }
    j.BeginArray();
    for (const store::VersionRow& v : *mig)
      j.BeginObject()
          .Field("version", v.version)
          .Field("applied", v.applied)
          .Field("at", core::FormatTime(v.at))
          .EndObject();
    j.EndArray();
  });
  if (period) {
    json("period.json", [&](core::JsonWriter& j) {
      j.BeginObject()
          .Field("from", core::FormatTime(period->from))
          .Field("to", core::FormatTime(period->to))
          .Field("level", levelName(period->level))
          .EndObject();
    });
    // If the logs cannot be read, logs.json is left out while period.json stays.
    if (Result<logRange> logs =
            readLogRange(d_.diag.logPath, kReportLines, period->from, period->to, period->level)) {
      json("logs.json", [&](core::JsonWriter& j) {
        j.BeginObject().Key("lines").BeginArray();
        for (const logLine& l : logs->lines) WriteJSON(j, l);
        j.EndArray().Field("truncated", logs->truncated).EndObject();
      });
    }
  }
  if (d_.db) {
    store::SystemEventFilter f;
    f.Limit = kReportEvents;
    if (period) {
      f.From = period->from;
      f.To = period->to;
    }
    if (Result<std::vector<store::SystemEvent>> ev = store::ListSystemEvents(r.ctx, *d_.db, f)) {
      json("system_events.json", [&](core::JsonWriter& j) {
        j.BeginArray();
        for (const store::SystemEvent& e : *ev) store::WriteJSON(j, e);
        j.EndArray();
      });
    }
  }
  // Runs after the entries above, so they are in the archive even when it fails. Close follows in
  // either case and writes the directory at the end of the zip, without which the archive could
  // not be opened.
  if (d_.diag.bundle)
    if (kel::Err e = d_.diag.bundle(z))
      srv_.log().Warn("diagnostics: extra files failed", {{"err", e.Text()}});
  (void)z.Close();
  if (d_.db) {
    const User& u = currentUser(r);
    (void)diagnostics::AuditBundleExport(r.ctx, *d_.db, {u.ID, u.Username}, srv_.clock());
  }
}

}  // namespace kel::api
