// Column classes and the conversions of outside values to and from JSON.
#include "internal/sqlconn/convert.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "internal/core/core.hpp"
#include "internal/core/pattern.hpp"

namespace kel::sqlconn {
namespace {

// Counted in bytes, not characters, so text outside ASCII is cut after fewer than 4000 characters.
constexpr size_t kCut = 4000;

std::string_view trim(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Maps a type name to its column class. Keys are in lower case because classOf lowers the name
// before the lookup, so new entries must be too. The map is built on first use and kept until the
// process ends; std::less<> allows lookups without building a key string.
const std::map<std::string, std::string, std::less<>>& classTable() {
  static const auto* t = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>;
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"number", {"int",
                    "int2",
                    "int4",
                    "int8",
                    "integer",
                    "smallint",
                    "tinyint",
                    "mediumint",
                    "bigint",
                    "real",
                    "float",
                    "double",
                    "double precision",
                    "numeric",
                    "decimal",
                    "number",
                    "money",
                    "smallmoney",
                    "binary_float",
                    "binary_double"}},
        {"bool", {"bool", "boolean"}},
        {"datetime", {"date", "datetime", "datetime2", "smalldatetime", "datetimeoffset"}},
        {"text",
         {"char", "nchar", "varchar", "nvarchar", "varchar2", "nvarchar2", "character",
          "character varying", "text", "ntext", "tinytext", "mediumtext", "longtext", "citext",
          "clob", "nclob", "enum"}},
        {"binary",
         {"binary", "varbinary", "bytea", "blob", "tinyblob", "mediumblob", "longblob", "image",
          "raw", "long raw", "bfile"}},
    };
    for (const auto& [cls, types] : rows)
      for (const char* t : types) m->emplace(t, cls);
    return m;
  }();
  return *t;
}

// An optional sign, digits with an optional fraction (or a fraction alone), an exponent.
bool numberText(std::string_view s) {
  // Accepts "5.", ".5" and "-.5e3"; refuses "", ".", "1,5", "0x1F" and "NaN".
  static const core::Pattern re(R"(^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?$)", 0);
  return re.Matches(s);
}

// The shortest decimal that reads back to d, written without an exponent.
std::string plainDecimal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  // The exponent form is unfolded by moving the decimal point through the digits. For 1e+21,
  // digits is "1" and point is 1 + 21 = 22, so 21 zeros follow. For 1.5e-07, digits is "15" and
  // point is 1 - 7 = -6, which gives "0.", six zeros and "15".
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  size_t dot = mant.find('.');
  std::string digits = mant;
  int intLen = static_cast<int>(mant.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    intLen = static_cast<int>(dot);
  }
  int point = intLen + exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

// Integers are printed from their own type, because going through double would lose digits above
// 2^53. The value must be a number: as_double throws for other kinds.
std::string jsonNumberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  return plainDecimal(v.as_double());
}

// Reads exactly n digits starting at at. It returns false when the text is too short, so a caller
// may index up to at + n - 1 after success. On failure out may hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The five date forms, tried in order; false when none matches.
bool parseDate(std::string_view s, Param& out) {
  // One pass covers the forms: a date alone; "T" with minutes; "T" with seconds; a space with
  // seconds; and "T" with seconds, an optional fraction and a zone. A fraction without a zone is
  // refused, and so is a zone without seconds.
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return false;
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  // Catches days the calendar lacks, such as 2026-02-30, which the digit checks let through.
  if (!ymd.ok()) return false;
  int64_t nanos = 0;
  std::optional<int> zone;  // minutes east
  std::string_view rest = s.substr(10);
  if (!rest.empty()) {
    const char sep = rest[0];
    if (sep != 'T' && sep != ' ') return false;
    if (rest.size() < 6 || !digits(rest, 1, 2, h) || rest[3] != ':' || !digits(rest, 4, 2, mi))
      return false;
    rest.remove_prefix(6);
    bool hasSec = false;
    if (!rest.empty() && rest[0] == ':') {
      if (!digits(rest, 1, 2, sec)) return false;
      rest.remove_prefix(3);
      hasSec = true;
    }
    if (sep == ' ' && (!hasSec || !rest.empty())) return false;  // form 4 only
    if (!rest.empty()) {
      if (!hasSec) return false;
      // Form 1: a fraction, then a zone.
      if (rest[0] == '.') {
        size_t i = 1;
        // Each digit is worth a tenth of the one before: ".25" gives 2 * 100000000 + 5 * 10000000
        // = 250000000 nanoseconds. After the ninth digit scale is 0, so further digits are
        // consumed but add nothing.
        int64_t scale = 100000000;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
          if (scale > 0) nanos += (rest[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == 1) return false;
        rest.remove_prefix(i);
      }
      if (rest == "Z") {
        zone = 0;
      } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int zh = 0, zm = 0;
        if (!digits(rest, 1, 2, zh) || !digits(rest, 4, 2, zm) || zh > 23 || zm > 59) return false;
        // The sign is taken from the character, not from the hours, so "-00:30" correctly becomes
        // -30.
        zone = (rest[0] == '-' ? -1 : 1) * (zh * 60 + zm);
      } else {
        return false;
      }
    }
    // Two digits can reach 99, so the ranges are checked here once for all forms with a time. A
    // leap second, 60, is refused.
    if (h > 23 || mi > 59 || sec > 59) return false;
  }
  const auto local = date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos);
  if (zone) {
    // A zone east of UTC is ahead of it, so its minutes are subtracted: 14:30:05+02:00 becomes
    // 12:30:05 UTC. The offset is kept beside the instant.
    const auto sys = date::sys_time<std::chrono::nanoseconds>(local.time_since_epoch()) -
                     std::chrono::minutes(*zone);
    out = Param::Time(core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
                          sys.time_since_epoch())),
                      *zone);
    return true;
  }
  // Without a zone the text is local time on the machine running this code. An hour repeated when
  // clocks go back takes its earlier occurrence. The offset is looked up for that instant, so it
  // follows daylight saving.
  try {
    const date::time_zone* tz = date::current_zone();
    const auto sys = tz->to_sys(local, date::choose::earliest);
    const auto info = tz->get_info(sys);
    out = Param::Time(
        core::WallTime(
            std::chrono::duration_cast<core::WallTime::duration>(sys.time_since_epoch())),
        static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(info.offset).count()));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The message starts with the column name, as in "c: enter a number", while field tells the caller
// which input it belongs to.
kel::Err refuse(const Column& c, const std::string& field, std::string_view phrase) {
  return kel::Err::Of(core::Error("VALIDATION_FAILED", c.Name + ": " + std::string(phrase), field));
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

// JSON has no literal for NaN or the infinities, so they are written as strings.
void writeFloat(core::JsonWriter& j, double f) {
  if (std::isnan(f))
    j.String("NaN");
  else if (std::isinf(f))
    j.String(f > 0 ? "+Inf" : "-Inf");
  else
    j.Double(f);
}

}  // namespace

std::string TimeText(core::WallTime t, int offsetMin) {
  using namespace std::chrono;
  // The instant is shifted by the offset and then split as if it were UTC, which yields the wall
  // clock of that zone.
  const auto ns = time_point_cast<nanoseconds>(t) + minutes(offsetMin);
  // floor rather than truncation keeps the time of day non-negative before 1970: one second before
  // the epoch becomes 1969-12-31 at 23:59:59.
  const auto day = floor<date::days>(ns);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<nanoseconds> tod(ns - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                                tod.minutes().count(), tod.seconds().count());
  if (int64_t frac = tod.subseconds().count(); frac != 0) {
    // Padding to nine digits keeps leading zeros in place: 120 milliseconds is "120000000" and
    // shrinks to "12", while 5 nanoseconds stays "000000005".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offsetMin == 0) return out + "Z";
  const int a = std::abs(offsetMin);
  return out + fmt::format("{}{:02d}:{:02d}", offsetMin < 0 ? '-' : '+', a / 60, a % 60);
}

void WriteJSON(core::JsonWriter& j, const Column& c) {
  j.BeginObject()
      .Field("name", c.Name)
      .Field("type", c.Type)
      .Field("class", c.Class)
      .Field("nullable", c.Nullable)
      .Field("key", c.Key)
      .EndObject();
}

// Only a bit column of SQL Server counts as a bool. The timestamp prefix covers variants with a
// precision or zone words, such as "TIMESTAMP(6) WITH TIME ZONE". Other names must match a table
// entry exactly after trimming and lowering, or they are "other".
std::string classOf(std::string_view engine, std::string_view type) {
  const std::string t = lower(trim(type));
  if (t == "bit" && engine == "sqlserver") return "bool";
  if (t.starts_with("timestamp")) return "datetime";
  const auto& table = classTable();
  if (auto it = table.find(t); it != table.end()) return it->second;
  return "other";
}

// Picks the conversion by the column's class, not by the JSON type, so "12" and 12 both suit a
// number column. A refusal carries the field. JSON null ends in a refusal for each class, so
// callers must handle it before.
Result<Param> coerce(const Column& c, const boost::json::value& v, const std::string& field) {
  const std::string& cls = c.Class;
  if (cls == "binary") return refuse(c, field, "binary columns cannot be filtered or written here");
  if (cls == "number") {
    if (v.is_int64() || v.is_uint64()) return Param::Text(jsonNumberText(v));
    if (v.is_double()) {
      if (!std::isfinite(v.as_double())) return refuse(c, field, "enter a number");
      return Param::Text(jsonNumberText(v));
    }
    if (v.is_string()) {
      std::string_view s = trim(std::string_view(v.as_string()));
      // The typed digits are passed on unchanged instead of through a double, so a long decimal
      // keeps its full precision.
      if (numberText(s)) return Param::Text(std::string(s));
    }
    return refuse(c, field, "enter a number");
  }
  if (cls == "datetime") {
    Param p;
    if (v.is_string() && parseDate(trim(std::string_view(v.as_string())), p)) return p;
    return refuse(c, field, "enter a date, such as 2026-10-30 or 2026-10-30T14:30");
  }
  if (cls == "bool") {
    if (v.is_bool()) return Param::Bool(v.as_bool());
    if ((v.is_int64() || v.is_uint64() || v.is_double())) {
      const double d = v.is_double()  ? v.as_double()
                       : v.is_int64() ? static_cast<double>(v.as_int64())
                                      : static_cast<double>(v.as_uint64());
      // Only exactly 0 and 1 count as bools; 2 or 0.5 falls through to the refusal.
      if (d == 0) return Param::Bool(false);
      if (d == 1) return Param::Bool(true);
    }
    if (v.is_string()) {
      const std::string s = lower(trim(std::string_view(v.as_string())));
      if (s == "1" || s == "on" || s == "yes" || s == "true") return Param::Bool(true);
      if (s == "0" || s == "no" || s == "off" || s == "false") return Param::Bool(false);
    }
    return refuse(c, field, "enter true or false");
  }
  // text and other
  if (v.is_int64() || v.is_uint64()) return Param::Text(jsonNumberText(v));
  if (v.is_double() && std::isfinite(v.as_double())) return Param::Text(jsonNumberText(v));
  // Text is not trimmed, unlike in the other classes, because outer blanks may be part of the
  // stored value.
  if (v.is_string()) return Param::Text(std::string(v.as_string()));
  if (v.is_bool()) return Param::Text(v.as_bool() ? "true" : "false");
  return refuse(c, field, "enter text");
}

std::string cutText(std::string_view s) {
  // Past this check the text has at least 4001 bytes, so reading s[4000] below stays inside it.
  // With 3999 letters and one two-byte character, byte 4000 is a continuation byte, so the cut
  // moves back to 3999. The ellipsis comes on top of the limit.
  if (s.size() <= kCut) return std::string(s);
  // Keep the first kCut bytes, less a character that byte kCut + 1 would split.
  size_t at = kCut;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return std::string(s.substr(0, at)) + "…";
}

void display(core::JsonWriter& j, const Value& v, const Column& c) {
  using K = Value::Kind;
  // Up to 2^53 each integer has an exact double, which many JSON readers use for numbers. Beyond
  // it the value goes out as a string, so 9007199254740993 is not rounded to its neighbour.
  constexpr int64_t kExact = int64_t(1) << 53;
  switch (v.kind) {
    case K::Null:
      j.Null();
      return;
    case K::Bool:
      j.Bool(v.b);
      return;
    case K::Int16:
    case K::Int32:
      j.Int(v.i);
      return;
    case K::Int64:
      if (v.i >= -kExact && v.i <= kExact)
        j.Int(v.i);
      else
        j.String(std::to_string(v.i));
      return;
    case K::Float32:
      // The value is narrowed before writing because a widened float carries extra digits: 0.1f as
      // a double is 0.10000000149011612.
      if (!std::isfinite(v.f))
        writeFloat(j, v.f);
      else
        j.Float(static_cast<float>(v.f));
      return;
    case K::Float64:
      writeFloat(j, v.f);
      return;
    case K::Text:
      j.String(cutText(v.s));
      return;
    case K::Time:
      j.String(TimeText(v.t, v.offsetMin));
      return;
    case K::Bytes:
      // The column's class decides, not the value's kind, so bytes read from a text column are
      // shown as text.
      if (c.Class == "binary")
        j.String(fmt::format("(binary, {} bytes)", v.s.size()));
      else
        j.String(cutText(v.s));
      return;
  }
}

std::string displayJSON(const Value& v, const Column& c) {
  std::string out;
  core::JsonWriter j(out);
  display(j, v, c);
  return out;
}

// Avoids the shortened output of display for text and bytes: two texts that differ after byte
// 4000, or two blobs of equal length, must give different versions. The remaining kinds go through
// display, where the empty Column has no influence on them.
std::string versionJSON(const Value& v) {
  std::string out;
  core::JsonWriter j(out);
  if (v.kind == Value::Kind::Text) {
    j.String(v.s);
  } else if (v.kind == Value::Kind::Bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(v.s.data(), v.s.size(), md, &n, EVP_sha256(), nullptr);
    j.String("sha256:" + hex(md, n));
  } else {
    display(j, v, Column{});
  }
  return out;
}

// Puts "!" before each LIKE wildcard and before "!" itself, so the text matches literally. The
// result works only in a LIKE that declares ESCAPE '!'. SQL Server also treats "[" as the start of
// a character set, so it is escaped for that engine alone.
std::string likeEscape(std::string_view engine, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const bool brackets = engine == "sqlserver";
  for (char c : s) {
    if (c == '!' || c == '%' || c == '_' || (brackets && c == '[')) out.push_back('!');
    out.push_back(c);
  }
  return out;
}

}  // namespace kel::sqlconn
