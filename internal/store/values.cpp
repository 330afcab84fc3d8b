// Values in and out of PostgreSQL's text forms: parameters, typed reading of result
// columns (with errors that name the column), arrays, times, and identifier quoting.
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

#include "internal/core/gofmt.hpp"
#include "internal/core/log.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/db.hpp"
#include "internal/store/pgconn.hpp"

namespace kel::store {
namespace {

// Type ids of pg_type that the readers accept.
enum : Oid {
  // The enum is based on Oid, so these constants compare directly with what PQftype returns.
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kNameArr = 1003,
  kInt2Arr = 1005,
  kInt4Arr = 1007,
  kTextArr = 1009,
  kBpcharArr = 1014,
  kVarcharArr = 1015,
  kInt8Arr = 1016,
  kFloat4Arr = 1021,
  kFloat8Arr = 1022,
  kTimestamp = 1114,
  kTimestampArr = 1115,
  kTimestamptz = 1184,
  kTimestamptzArr = 1185,
  kNumericArr = 1231,
  kNumeric = 1700,
  kBoolArr = 1000,
  kByteaArr = 1001,
  kJsonArr = 199,
  kJsonbArr = 3807,
};

// Row hands out its result as an opaque pointer; this turns it back into libpq's type. The callers
// run checkCol first, which refuses a row without a result.
const PGresult* res(const Row& r) { return reinterpret_cast<const PGresult*>(r.Raw()); }

// Serves error messages only. The bare numbers are text-like types that have no constant above
// because no reader lists them; an unlisted type appears by its number, for example "type 600".
std::string typeName(Oid t) {
  switch (t) {
    case kBool:
      return "boolean";
    case kBytea:
      return "bytea";
    case kInt8:
      return "bigint";
    case kInt2:
      return "smallint";
    case kInt4:
      return "integer";
    case kOid:
      return "oid";
    case kFloat4:
      return "real";
    case kFloat8:
      return "double precision";
    case kTimestamp:
      return "timestamp";
    case kTimestamptz:
      return "timestamptz";
    case kNumeric:
      return "numeric";
    case 25:
      return "text";
    case 1043:
      return "varchar";
    case 114:
      return "json";
    case 3802:
      return "jsonb";
    default:
      return fmt::format("type {}", t);
  }
}

// Used by the string reader to refuse arrays. An array type missing from this list would be handed
// out as its raw {…} text, so a constant added above belongs here as well.
bool isArrayType(Oid t) {
  switch (t) {
    case kBoolArr:
    case kByteaArr:
    case kNameArr:
    case kInt2Arr:
    case kInt4Arr:
    case kTextArr:
    case kBpcharArr:
    case kVarcharArr:
    case kInt8Arr:
    case kFloat4Arr:
    case kFloat8Arr:
    case kTimestampArr:
    case kTimestamptzArr:
    case kNumericArr:
    case kJsonArr:
    case kJsonbArr:
      return true;
    default:
      return false;
  }
}

// Names a column by its zero-based position and its name in the result, for example "column 2
// (email)".
std::string colName(const Row& r, int col) {
  const char* n = PQfname(res(r), col);
  return fmt::format("column {} ({})", col, n ? n : "?");
}

kel::Err checkCol(const Row& r, int col) {
  // This has to come first: the other helpers pass the result pointer on to libpq without a check
  // of their own.
  if (!r.Raw()) return Err::New("scan: no row");
  if (col < 0 || col >= r.Columns())
    return Err::Newf("scan: column {} out of range ({} columns)", col, r.Columns());
  return {};
}

kel::Err mismatch(const Row& r, int col, std::string_view into) {
  return Err::Newf("{}: cannot read {} into {}", colName(r, col), typeName(PQftype(res(r), col)),
                   into);
}

kel::Err bad(const Row& r, int col, std::string_view what, std::string_view text) {
  // Quotes at most 64 bytes of the value, so a huge column cannot flood the message.
  return Err::Newf("{}: {} {}", colName(r, col), what, core::Quote(text.substr(0, 64)));
}

// Prepares reading one column: bounds, NULL and accepted types.
kel::Err prepare(const Row& r, int col, std::string_view into, std::initializer_list<Oid> types) {
  // The order decides which error is reported: a bad index first, then NULL, then the type. NULL
  // in a column of the wrong type is thus reported as NULL.
  if (kel::Err e = checkCol(r, col)) return e;
  if (r.IsNull(col)) return detail::NullInto(r, col, into);
  Oid t = PQftype(res(r), col);
  for (Oid ok : types)
    if (ok == t) return {};
  return mismatch(r, col, into);
}

// --- Calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ----------------

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day falls at its very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, after which the calendar repeats. Subtracting 399 from a negative year
  // makes the division round down instead of toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, with March as month 0: April gives (153 * 1 + 2) / 5 = 31. The -3 is
  // added in unsigned arithmetic, where it wraps round to the right result.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 2000-03-01 the era is 5 and doe is 0, which gives 730485 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // The inverse of daysFromCivil, going through the same March-based values. Day 0 becomes 719468,
  // so era 4 and doe 135080; that gives yoe 369, doy 306 and mp 10, which is the first of January
  // in 369 + 1600 + 1 = 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing, so that the last day of a leap year
  // does not slip into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// C++ division truncates toward zero. This rounds down, so -1 divided by a day's length gives -1
// and not 0, as times before 1970 need.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads digits at s[*i]; exactly n of them when n > 0, at least one otherwise.
bool digits(std::string_view s, size_t* i, int n, int64_t* out) {
  int64_t v = 0;
  int got = 0;
  // Stopping after 12 digits keeps the value far from overflow. The rest of a longer run stays
  // unread, and the caller then meets a digit where it expects a separator.
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && (n == 0 || got < n) && got < 12) {
    v = v * 10 + (s[*i] - '0');
    ++*i;
    ++got;
  }
  // The position may already have moved when this fails, so a caller has to give up instead of
  // trying another form.
  if (got == 0 || (n > 0 && got != n)) return false;
  *out = v;
  return true;
}

// "2026-03-01 08:15:02.5+00" (DateStyle ISO); the zone part only when zoned.
std::optional<core::WallTime> parseTimestamp(std::string_view s, bool zoned) {
  size_t i = 0;
  int64_t y, mo, d, h, mi, sec;
  // Every separator is consumed by the i++ in its test, and the length is checked before s[i] is
  // read.
  if (!digits(s, &i, 0, &y) || y < 1 || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!digits(s, &i, 2, &mo) || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (!digits(s, &i, 2, &d) || i >= s.size() || (s[i] != ' ' && s[i] != 'T')) return std::nullopt;
  ++i;
  if (!digits(s, &i, 2, &h) || i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!digits(s, &i, 2, &mi) || i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!digits(s, &i, 2, &sec)) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || sec > 60) return std::nullopt;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, since the clock counts nanoseconds at
      // most.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up: ".5" leaves nanos at 5 and n at 1, and eight more factors of ten
    // make 500000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (zoned) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    int sign = s[i++] == '-' ? -1 : 1;
    int64_t oh = 0, om = 0, os = 0;
    if (!digits(s, &i, 2, &oh)) return std::nullopt;
    // Minutes and seconds of the offset are optional, because the server writes "+00" when they
    // are zero.
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, &i, 2, &om)) return std::nullopt;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!digits(s, &i, 2, &os)) return std::nullopt;
      }
    }
    // Positive east of Greenwich and therefore subtracted below: 08:15:02 at +05:30 has the offset
    // 19800 and becomes 02:45:02 UTC.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (i != s.size()) return std::nullopt;  // " BC" and anything else
  // Years past the clock's reach are refused before the seconds are counted.
  if (y < 1677 || y > 2262) return std::nullopt;
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + sec - offset;
  // The server's own range, the same as every layer above accepts.
  using std::chrono::duration_cast;
  if (secs <
          duration_cast<std::chrono::seconds>(core::kTimeRangeStart.time_since_epoch()).count() ||
      secs >= duration_cast<std::chrono::seconds>(core::kTimeRangeEnd.time_since_epoch()).count())
    return std::nullopt;
  // The fraction is added forward in time before 1970 too: 1969-12-31 23:59:59.5 has secs -1 and
  // ends up half a second before the epoch.
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// One-dimensional array text: {a,"b c",NULL}. Nested or bounded arrays are refused.
kel::Err parseArray(std::string_view s, std::vector<std::optional<std::string>>* out) {
  // Elements are appended as they are read, so after an error the list may hold the ones before
  // the bad spot.
  out->clear();
  if (s.size() < 2 || s.front() != '{' || s.back() != '}')
    return Err::New("not a one-dimensional array");
  size_t i = 1;
  // "{}" is the empty array. The length check above guarantees that s[1] exists.
  if (s[i] == '}') return i + 1 == s.size() ? kel::Err() : Err::New("malformed array");
  for (;;) {
    if (i >= s.size()) return Err::New("malformed array");
    std::string el;
    bool quoted = false;
    if (s[i] == '{') return Err::New("multi-dimensional arrays are not supported");
    if (s[i] == '"') {
      quoted = true;
      ++i;
      for (;;) {
        if (i >= s.size()) return Err::New("malformed array");
        char c = s[i++];
        if (c == '"') break;
        // A backslash makes the next character literal, so an escaped quote does not end the
        // element.
        if (c == '\\') {
          if (i >= s.size()) return Err::New("malformed array");
          c = s[i++];
        }
        el += c;
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '}') {
        char c = s[i++];
        if (c == '\\' && i < s.size()) c = s[i++];
        el += c;
      }
    }
    // The quotes decide here: {NULL} holds a missing element, while {"NULL"} holds a four-letter
    // string.
    if (!quoted && (el == "NULL" || el == "null"))
      out->push_back(std::nullopt);
    else
      out->push_back(std::move(el));
    if (i >= s.size()) return Err::New("malformed array");
    if (s[i] == ',') {
      ++i;
      continue;
    }
    // The closing brace has to be the last character; text after it makes the array malformed.
    if (s[i] == '}' && i + 1 == s.size()) return {};
    return Err::New("malformed array");
  }
}

kel::Err arrayOf(const Row& r, int col, std::string_view into, std::initializer_list<Oid> types,
                 std::vector<std::optional<std::string>>* els) {
  if (kel::Err e = prepare(r, col, into, types)) return e;
  if (kel::Err e = parseArray(r.Text(col), els)) return Err::Wrap(e, "{}", colName(r, col));
  // The vector readers have no place for a missing element, so one NULL fails the whole column.
  // Because of this check they may dereference every element without testing it. The message
  // counts from 1.
  for (size_t k = 0; k < els->size(); ++k)
    if (!(*els)[k]) return Err::Newf("{}: element {} is NULL", colName(r, col), k + 1);
  return {};
}

void appendArrayString(std::string& out, std::string_view v) {
  // Quoting every element keeps commas, braces, empty strings and the word NULL as plain text; the
  // two characters special inside quotes get a backslash.
  out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

// --- Arg ------------------------------------------------------------------------------

std::string Arg::intText(int64_t v) {
  // The longest value, the smallest int64_t, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string Arg::uintText(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string Arg::floatText(double v) {
  // These are PostgreSQL's spellings; to_chars would write the C forms such as "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  // Writes the shortest text that reads back as the same double, so no precision is lost on the
  // way out.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

Arg::Arg(core::WallTime t) {
  using namespace std::chrono;
  // What the store could not read back is never written.
  if (!core::InTimeRange(t)) {
    // Text stays unset; the reason is kept in refused_ in place of a value.
    refused_ = core::kTimeRangeMessage;
    return;
  }
  int64_t us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // duration_cast truncates toward zero; times before 1970 need the floor.
  if (duration_cast<nanoseconds>(t.time_since_epoch()).count() < us * 1000) --us;
  // Splits into whole days and a remainder that is never negative. One nanosecond before 1970 is
  // floored to us = -1, so days is -1 and rem is 86399999999, which prints as
  // 1969-12-31T23:59:59.999999Z.
  int64_t days = floorDiv(us, 86400000000LL);
  int64_t rem = us - days * 86400000000LL;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  int64_t secs = rem / 1000000;
  // The trailing Z states UTC, so the server's session time zone does not shift a timestamptz.
  text_ = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, m, d, secs / 3600,
                      secs / 60 % 60, secs % 60, rem % 1000000);
}

Arg::Arg(const std::vector<int64_t>& v) {
  // Digits and minus signs need no quoting inside an array. An empty vector gives "{}".
  text_ = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) text_ += ',';
    text_ += intText(v[i]);
  }
  text_ += '}';
}

Arg::Arg(const std::vector<std::string>& v) {
  text_ = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) text_ += ',';
    appendArrayString(text_, v[i]);
  }
  text_ += '}';
}

// --- Row ------------------------------------------------------------------------------

int Row::Columns() const { return res_ ? PQnfields(reinterpret_cast<const PGresult*>(res_)) : 0; }

std::string_view Row::Name(int col) const {
  // Without a result Columns() is 0, so every index is out of range and libpq is not called with a
  // null pointer.
  if (col < 0 || col >= Columns()) return {};
  const char* n = PQfname(reinterpret_cast<const PGresult*>(res_), col);
  return n ? n : "";
}

bool Row::IsNull(int col) const {
  // A column that does not exist counts as NULL; the Scan functions check the bounds first and
  // report it as an error instead.
  if (col < 0 || col >= Columns()) return true;
  return PQgetisnull(reinterpret_cast<const PGresult*>(res_), row_, col) != 0;
}

std::string_view Row::Text(int col) const {
  if (col < 0 || col >= Columns()) return {};
  const auto* r = reinterpret_cast<const PGresult*>(res_);
  // The view points into the result's memory and is valid only as long as that result lives. A
  // NULL gives empty text as well, so IsNull has to be asked to tell them apart.
  return std::string_view(PQgetvalue(r, row_, col), static_cast<size_t>(PQgetlength(r, row_, col)));
}

kel::Err Row::checkCount(int n) const {
  // A missing row is reported before the count, which would otherwise speak of 0 columns.
  if (!res_) return Err::New("scan: no row");
  if (n != Columns()) return Err::Newf("scan: {} destinations for {} columns", n, Columns());
  return {};
}

namespace detail {

kel::Err NullInto(const Row& r, int col, std::string_view type) {
  return Err::Newf("{}: cannot read NULL into {} (use std::optional)", colName(r, col), type);
}

kel::Err ScanInteger(const Row& r, int col, int64_t& out, int64_t min, uint64_t max) {
  if (kel::Err e = prepare(r, col, "an integer", {kInt2, kInt4, kInt8, kOid})) return e;
  std::string_view t = r.Text(col);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be consumed, so trailing characters are an error and not silently
  // ignored.
  if (ec != std::errc() || p != t.data() + t.size()) return bad(r, col, "bad integer", t);
  // The limits are those of the destination: with min 0 and max 255, both -1 and 256 are refused.
  // Testing v > 0 before the cast keeps a negative value from turning into a huge unsigned one.
  if (v < min || (v > 0 && static_cast<uint64_t>(v) > max))
    return Err::Newf("{}: {} is out of range for the destination", colName(r, col), v);
  out = v;
  return {};
}

}  // namespace detail

kel::Err ScanColumn(const Row& r, int col, double& out) {
  // Integers and numeric are accepted too, so a value with more digits than a double holds is
  // rounded.
  if (kel::Err e = prepare(r, col, "double", {kFloat8, kFloat4, kNumeric, kInt2, kInt4, kInt8}))
    return e;
  std::string_view t = r.Text(col);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return bad(r, col, "bad number", t);
  out = v;
  return {};
}

kel::Err ScanColumn(const Row& r, int col, float& out) {
  double v = 0;
  if (kel::Err e = ScanColumn(r, col, v)) return e;
  out = static_cast<float>(v);
  return {};
}

kel::Err ScanColumn(const Row& r, int col, bool& out) {
  if (kel::Err e = prepare(r, col, "bool", {kBool})) return e;
  std::string_view t = r.Text(col);
  if (t == "t")
    out = true;
  else if (t == "f")
    out = false;
  else
    return bad(r, col, "bad boolean", t);
  return {};
}

kel::Err ScanColumn(const Row& r, int col, std::string& out) {
  // Does its own checks instead of calling prepare, because it works by exclusion: types not
  // refused below, such as text, json or numeric, are read as the text the server sent.
  if (kel::Err e = checkCol(r, col)) return e;
  if (r.IsNull(col)) return detail::NullInto(r, col, "std::string");
  switch (Oid t = PQftype(res(r), col)) {
    case kBool:
    case kBytea:
    case kInt2:
    case kInt4:
    case kInt8:
    case kFloat4:
    case kFloat8:
    case kTimestamp:
    case kTimestamptz:
      return mismatch(r, col, "std::string");
    default:
      if (isArrayType(t)) return mismatch(r, col, "std::string");
  }
  out.assign(r.Text(col));
  return {};
}

kel::Err ScanColumn(const Row& r, int col, core::WallTime& out) {
  if (kel::Err e = prepare(r, col, "a time", {kTimestamptz, kTimestamp})) return e;
  std::string_view t = r.Text(col);
  auto v = parseTimestamp(t, PQftype(res(r), col) == kTimestamptz);
  // PostgreSQL wrote the text, so what does not read lies outside the range ("infinity" too).
  if (!v)
    return Err::Wrap(core::ErrTimeOutOfRange(), "{}: time out of range or malformed: {}",
                     colName(r, col), core::Quote(t.substr(0, 64)));
  out = *v;
  return {};
}

kel::Err ScanColumn(const Row& r, int col, LenientTime& out) {
  // Reset first, so that a reused destination does not keep the text of an earlier row.
  out = LenientTime{};
  kel::Err e = ScanColumn(r, col, out.Value);
  // Success and errors of other kinds, NULL included, are returned unchanged. Only a time out of
  // range is turned into success, with its text kept in Unreadable.
  if (!kel::Is(e, core::ErrTimeOutOfRange())) return e;
  out.Unreadable = std::string(r.Text(col).substr(0, 64));
  return {};
}

// Enough to find the rows; the count says how many there were.
constexpr size_t kMaxNotes = 20;

bool UnreadableRows::Skip(const kel::Err& err, int64_t id) {
  // False tells the caller that the error was not about a time and still has to be handled.
  if (!kel::Is(err, core::ErrTimeOutOfRange())) return false;
  // The count goes up before the limit is tested, so it keeps rising after the notes stop: the
  // 21st entry is counted but gets no note.
  if (++count_ <= kMaxNotes) notes_.push_back(fmt::format("{} left out ({})", id, err.Text()));
  return true;
}

void UnreadableRows::Blank(const LenientTime& t, std::string_view column, int64_t id) {
  // An empty Unreadable means the time was read, so this can be called for every row.
  if (t.Unreadable.empty()) return;
  if (++count_ <= kMaxNotes)
    notes_.push_back(
        fmt::format("{} shown without {} ({})", id, column, core::Quote(t.Unreadable)));
}

void UnreadableRows::Log(const core::Context& ctx) const {
  // One warning covers the whole list, and a list without such rows logs nothing.
  if (count_ == 0) return;
  std::string detail;
  for (const std::string& n : notes_) detail += (detail.empty() ? "" : "; ") + n;
  core::Logger().WarnCtx(ctx, "stored instants outside the server's range",
                         {{"list", list_}, {"rows", count_}, {"detail", detail}});
}

kel::Err ScanColumn(const Row& r, int col, Bytes& out) {
  if (kel::Err e = prepare(r, col, "bytes", {kBytea})) return e;
  std::string_view t = r.Text(col);
  // An even length guarantees that every digit read below has a partner. An empty value is just
  // "\x" and gives no bytes.
  if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2 != 0)
    return bad(r, col, "bytea not in hex form", t);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve((t.size() - 2) / 2);
  // Starts after the prefix and takes two digits per byte: "\x0aff" becomes 10 and 255.
  for (size_t i = 2; i < t.size(); i += 2) {
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return bad(r, col, "bad bytea", t);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return {};
}

kel::Err ScanColumn(const Row& r, int col, std::vector<int64_t>& out) {
  std::vector<std::optional<std::string>> els;
  // Success means that every element is present, which is why the loop below uses el-> without a
  // test.
  if (kel::Err e = arrayOf(r, col, "std::vector<int64_t>", {kInt8Arr, kInt4Arr, kInt2Arr}, &els))
    return e;
  out.clear();
  for (const auto& el : els) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(el->data(), el->data() + el->size(), v);
    if (ec != std::errc() || p != el->data() + el->size()) return bad(r, col, "bad integer", *el);
    out.push_back(v);
  }
  return {};
}

kel::Err ScanColumn(const Row& r, int col, std::vector<double>& out) {
  std::vector<std::optional<std::string>> els;
  if (kel::Err e =
          arrayOf(r, col, "std::vector<double>",
                  {kFloat8Arr, kFloat4Arr, kNumericArr, kInt8Arr, kInt4Arr, kInt2Arr}, &els))
    return e;
  out.clear();
  for (const auto& el : els) {
    double v = 0;
    auto [p, ec] = std::from_chars(el->data(), el->data() + el->size(), v);
    if (ec != std::errc() || p != el->data() + el->size()) return bad(r, col, "bad number", *el);
    out.push_back(v);
  }
  return {};
}

kel::Err ScanColumn(const Row& r, int col, std::vector<std::string>& out) {
  std::vector<std::optional<std::string>> els;
  if (kel::Err e = arrayOf(r, col, "std::vector<std::string>",
                           {kTextArr, kVarcharArr, kBpcharArr, kNameArr}, &els))
    return e;
  out.clear();
  // The parsed strings are a local list, so they can be moved out instead of copied.
  for (auto& el : els) out.push_back(std::move(*el));
  return {};
}

// --- RowResult --------------------------------------------------------------------------

RowResult::RowResult(std::shared_ptr<const pg_result> r) : res_(std::move(r)) {
  // row_ keeps a plain pointer into the result, and holding res_ is what keeps that memory alive.
  const auto* p = reinterpret_cast<const PGresult*>(res_.get());
  // A null result and one with no rows both count as not found; when there are several rows, the
  // first is used.
  found_ = p && PQntuples(p) > 0;
  if (found_) row_ = Row(res_.get(), 0);
}

// --- Identifiers ----------------------------------------------------------------------

Result<std::string> QuoteIdent(std::string_view name) {
  if (name.empty()) return Err::New("identifier is empty");
  // PostgreSQL identifiers cannot contain this byte, and SQL passed as a C string would end at it.
  if (name.find('\0') != std::string_view::npos) return Err::New("identifier holds a NUL byte");
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early. Quoting also keeps upper case, which PostgreSQL would otherwise fold to lower case.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> QuoteIdent(std::string_view schema, std::string_view name) {
  auto n = QuoteIdent(name);
  // Returns the failed name or, when no schema is given, the quoted name alone. An empty schema is
  // therefore not an error, though an empty name is.
  if (!n || schema.empty()) return n;
  auto s = QuoteIdent(schema);
  if (!s) return s;
  return *s + "." + *n;
}

}  // namespace kel::store
