/*
 * Turns instants into RFC 3339 text and back. Both writers share one formatter, which splits the
 * nanosecond count into calendar fields and a trimmed fraction, and they differ only in zone and
 * suffix. The reader checks the layout first, then the fraction and offset, then the calendar, and
 * only then computes seconds, so malformed text and an instant out of range come back as different
 * errors.
 */
#include "internal/core/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>

#include "internal/core/gofmt.hpp"

namespace kel::core {

namespace {

// The date, time and trimmed fraction of t in UTC or the local zone; tm gets the fields.
std::string formatFields(WallTime t, bool local, std::tm& tm) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder.
  // Borrowing a second makes it a floor: -1 ns first gives 0 and -1, then second -1 and fraction
  // 999999999, which prints as 23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  if (local)
    ::localtime_r(&tt, &tm);
  else
    ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A nonzero fraction has a nonzero digit, so the trimming stops before it reaches the dot:
  // 500000000 becomes ".500000000" and then ".5".
  if (frac != 0) {
    std::string f = fmt::format(".{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

}  // namespace

std::string FormatTime(WallTime t) {
  std::tm tm{};
  std::string out = formatFields(t, false, tm);
  out += 'Z';
  return out;
}

std::optional<std::string> FormatOptionalTime(const std::optional<WallTime>& t) {
  if (!t) return std::nullopt;
  return FormatTime(*t);
}

std::string FormatLocalTime(WallTime t) {
  std::tm tm{};
  std::string out = formatFields(t, true, tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written apart, so the divisions work on a positive count: -12600 seconds gives 3
    // hours and 30 minutes, "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

namespace {

// Reads exactly n ASCII digits at pos. The bounds test comes first, and *out is written only on
// success.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Result<WallTime> ParseTime(std::string_view s) {
  auto bad = [&] {
    // Quote, not fmt's "{:?}": that aborts on bytes that are not UTF-8.
    return Err::Newf("parse time {}: not RFC 3339", Quote(s.substr(0, 64)));
  };
  int y, mo, d, h, mi, sec;
  // The size test must stand before the single-character tests: with 20 characters present, every
  // index up to 19 exists. Twenty is the shortest form, 19 for date and time plus the zone letter.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &sec))
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded, and
      // cannot overflow. ".25" gives 25, then seven more factors of ten make 250000000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it indexes kDays. Second 60 is let through and lands on the first
  // second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || sec > 60)
    return bad();
  using namespace std::chrono;
  // Whole seconds first: years up to 9999 fit, and the range is checked before the
  // count of the clock's ticks could wrap.
  const int64_t days =
      sys_days(year(y) / month(static_cast<unsigned>(mo)) / day(static_cast<unsigned>(d)))
          .time_since_epoch()
          .count();
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - int64_t{offset} * 60;
  using Tick = WallTime::duration;
  constexpr int64_t kTicksPerSec = Tick::period::den / Tick::period::num;
  static_assert(Tick::period::num == 1 && kTicksPerSec <= 1000000000 &&
                1000000000 % kTicksPerSec == 0);
  const int64_t sub = nanos / (1000000000 / kTicksPerSec);
  // The range's ends are whole seconds, so the whole seconds decide; inside it the count
  // of ticks cannot wrap.
  using std::chrono::duration_cast;
  constexpr int64_t kStartSecs = duration_cast<seconds>(kTimeRangeStart.time_since_epoch()).count();
  constexpr int64_t kEndSecs = duration_cast<seconds>(kTimeRangeEnd.time_since_epoch()).count();
  if (secs < kStartSecs || secs >= kEndSecs)
    return Err::Wrap(ErrTimeOutOfRange(), "parse time {}", Quote(s.substr(0, 64)));
  // The fraction counts upward from the whole second, before 1970 too: second -1 plus 999999999 is
  // tick -1.
  return WallTime(Tick(secs * kTicksPerSec + sub));
}

WallTime ClampToTimeRange(WallTime t) {
  if (t < kTimeRangeStart) return kTimeRangeStart;
  if (t >= kTimeRangeEnd) return kTimeRangeEnd - std::chrono::microseconds(1);
  return t;
}

const Err& ErrTimeOutOfRange() {
  static const Err e = Err::New("instant out of range");
  return e;
}

}  // namespace kel::core
