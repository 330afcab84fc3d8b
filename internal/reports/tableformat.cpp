/*
 * Reads instants from cell texts and writes numbers with fixed decimals, with small helpers for
 * formats, decimals and PDF fonts. asTime trims a text and checks its rough shape, then readTime
 * parses it strictly and turns it into an instant. fixedText rounds the number itself before
 * printing it, then puts in the thousands commas. No state is kept between calls.
 */
#include "internal/reports/tableformat.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/core/gofmt.hpp"

namespace kel::reports {

namespace {

// Reads exactly n digits from position at and fails if the text ends sooner. After a failure out
// may hold part of a number.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Expects at least ten characters, which asTime has checked, because positions 4 and 7 are read
// without a length test.
std::optional<core::WallTime> readTime(std::string_view s, const date::time_zone* loc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  const date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                                 date::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  std::chrono::nanoseconds frac{0};
  std::optional<std::chrono::minutes> offset;  // none: wall time in loc
  if (s.size() > 10) {
    const char sep = s[10];
    if (sep != 'T' && sep != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, mi))
      return std::nullopt;
    size_t i = 16;
    if (i == s.size()) {
      // A time without seconds is accepted only after a "T".
      if (sep != 'T') return std::nullopt;
    } else {
      if (s[i] != ':' || !digits(s, i + 1, 2, sec)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        size_t j = i + 1;
        int64_t ns = 0, scale = 100000000;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
          // The first digit is worth 100,000,000 ns, so ".5" gives half a second. After nine
          // digits scale is 0 and further digits add nothing.
          ns += (s[j] - '0') * scale;
          scale /= 10;
          ++j;
        }
        if (j == i + 1) return std::nullopt;
        frac = std::chrono::nanoseconds(ns);
        i = j;
      }
      if (i < s.size()) {
        if (sep != 'T') return std::nullopt;
        if (s.substr(i) == "Z") {
          offset = std::chrono::minutes(0);
        } else {
          int oh = 0, om = 0;
          if (s.size() != i + 6 || (s[i] != '+' && s[i] != '-') || !digits(s, i + 1, 2, oh) ||
              s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
          offset = std::chrono::minutes((s[i] == '-' ? -1 : 1) * (oh * 60 + om));
        }
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  }
  const auto local = date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(sec);
  core::WallTime t;
  if (offset) {
    // The offset is subtracted to reach UTC: 14:30 at +02:00 is 12:30.
    t = core::WallTime(date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                       std::chrono::seconds(sec) - *offset);
  } else {
    const date::time_zone* z = loc ? loc : date::locate_zone("UTC");
    // When clocks go back a local time occurs twice and the first is taken; without this choice
    // such a time would throw.
    t = core::WallTime(z->to_sys(local, date::choose::earliest));
  }
  return t + std::chrono::duration_cast<core::Duration>(frac);
}

}  // namespace

bool hasFormat(const std::optional<dataFormat>& f) { return f && f->Set(); }

std::optional<core::WallTime> asTime(const Cell& v, const date::time_zone* loc) {
  if (const auto* t = std::get_if<core::WallTime>(&v)) return *t;
  const auto* s = std::get_if<std::string>(&v);
  if (!s) return std::nullopt;
  const std::string_view t = core::TrimSpace(*s);
  if (t.size() <= 9 || t[4] != '-' || t[7] != '-') return std::nullopt;
  return readTime(t, loc);
}

std::string fixedText(int d, bool thousands, double x) {
  d = std::clamp(d, 0, 10);
  std::string out;
  if (!std::isfinite(x)) {
    out = cellNum(d, x);
  } else {
    const double p = std::pow(10.0, d);
    // The nudge lifts products that fall just short of a half: 1.005 * 100 is slightly under 100.5
    // in binary, and with it rounds to 101, giving 1.01.
    double y = std::round(std::fabs(x) * p + 0.000000001) / p;
    if (x < 0) y = -y;
    // Turns minus zero into zero, so -0.001 at two decimals prints without a sign.
    if (y == 0) y = 0;
    out = fmt::format("{:.{}f}", y, d);
    if (out.starts_with("-") && out.find_first_not_of("0.", 1) == std::string::npos)
      out.erase(0, 1);
  }
  if (!thousands) return out;
  const bool neg = out.starts_with("-");
  if (neg) out.erase(0, 1);
  size_t end = out.find('.');
  if (end == std::string::npos) end = out.size();
  // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567 and
  // then 1,234,567.
  for (size_t i = end; i > 3; i -= 3) out.insert(i - 3, 1, ',');
  return neg ? "-" + out : out;
}

int clampDec(std::optional<int> decimals, int def) {
  // The default is returned as given, without the clamp.
  if (!decimals) return def;
  return std::clamp(*decimals, 0, 10);
}

std::string pdfFont(std::string_view font) {
  return font == "mono" ? "Courier" : font == "serif" ? "Times" : "Helvetica";
}

}  // namespace kel::reports
