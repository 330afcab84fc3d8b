/*
 * Turns loosely typed cells into numbers, texts and links. Numeric text is read by readFloat,
 * reached from ruleNumber and numOf; numbers become text through shortest or cellNum. formatValue
 * builds on these: it drops empty cells, picks a branch by format kind and value type, and adds
 * prefix and suffix last. aggregateVals returns a new Cell, so its result can be formatted like
 * any other.
 */
#include "internal/reports/cells.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/reports/statictable.hpp"
#include "internal/reports/tableformat.hpp"

namespace kel::reports {

namespace {

// T is not widened, because to_chars gives the shortest text that reads back to the same value of
// that type: 0.1f gives "0.1", but as a double it would give "0.10000000149011612".
template <class T>
std::string shortest(T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Changes ASCII letters only, so the length stays the same; linkURL relies on this to share one
// index between target and its lowered copy.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The whole text as a finite float.
std::optional<double> readFloat(std::string_view t) {
  if (t.empty()) return std::nullopt;
  // from_chars takes a minus but no leading plus, so "+5" is cut to "5" first.
  if (t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Each test catches something else: "1e999" sets the error code, "12 kg" stops before the end,
  // and "inf" parses but is not finite.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The instant's long form: "2024-03-05 14:30:00 +0000 UTC", a fraction only when set.
std::string instantText(core::WallTime t) {
  // floor keeps the fraction from going negative before 1970: half a second before the epoch is
  // 23:59:59 plus 500000000 ns, shown as "23:59:59.5".
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = date::format("%Y-%m-%d %H:%M:%S", secs);
  const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  if (frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + " +0000 UTC";
}

}  // namespace

std::string DefaultText(const Cell& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return {};
        else if constexpr (std::is_same_v<T, core::WallTime>)
          return core::FormatTime(v);
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, OtherCell>)
          return v.Text;
        else
          return shortest(v);
      },
      c);
}

std::optional<double> ruleNumber(const Cell& c) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, int64_t>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? 1.0 : 0.0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string t = lower(core::TrimSpace(v));
          if (t == "on" || t == "true") return 1.0;
          if (t == "off" || t == "false") return 0.0;
          return readFloat(t);
        } else {
          return std::nullopt;
        }
      },
      c);
}

std::optional<double> numOf(const Cell& c) {
  if (IsNothing(c) || std::holds_alternative<core::WallTime>(c)) return std::nullopt;
  // Texts go straight to readFloat, past ruleNumber, so that "on" does not count as 1.
  if (const auto* s = std::get_if<std::string>(&c)) return readFloat(core::TrimSpace(*s));
  auto n = ruleNumber(c);
  // Floating cells can hold NaN or infinity, which ruleNumber passes on; one of them would spoil a
  // sum.
  if (n && !std::isfinite(*n)) return std::nullopt;
  return n;
}

std::optional<double> numOrBool(const Cell& c) {
  if (const auto* b = std::get_if<bool>(&c)) return *b ? 1.0 : 0.0;
  return numOf(c);
}

std::string cellNum(std::optional<int> decimals, double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  const int d = decimals ? std::clamp(*decimals, 0, 10) : 2;
  const double p = std::pow(10.0, d);
  // The nudge lifts products that fall just short of a half: 1.005 * 100 is stored as
  // 100.49999999999999 and would round to 100, but with 1e-9 added it gives 101, so 1.01. On the
  // absolute value it acts away from zero for both signs.
  double r = std::round(std::fabs(x) * p + 0.000000001) / p;
  if (x < 0) r = -r;
  if (r == 0) r = 0;  // no negative zero
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  if (res.ec != std::errc()) return shortest(r);
  return std::string(buf, res.ptr);
}

std::string toText(const Cell& c) {
  if (const auto* d = std::get_if<double>(&c)) return cellNum(std::nullopt, *d);
  if (const auto* b = std::get_if<bool>(&c)) return *b ? "TRUE" : "FALSE";
  if (const auto* t = std::get_if<core::WallTime>(&c)) return instantText(*t);
  return DefaultText(c);
}

std::string fixedDecimals(double x, int d) {
  std::string s = fmt::format("{:.{}f}", x, std::clamp(d, 0, 10));
  if (!s.empty() && s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
  return s;
}

std::string localFormat(core::WallTime t, const date::time_zone* loc, const char* f) {
  // Cut to whole seconds, because %S of the date library prints a fraction for finer time points.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (!loc) return date::format(f, secs);
  return date::format(f, date::make_zoned(loc, secs).get_local_time());
}

std::string localDateTime(core::WallTime t, const date::time_zone* loc) {
  return localFormat(t, loc, "%Y-%m-%d %H:%M:%S");
}

std::string formatValue(const Cell& c, const std::optional<dataFormat>& f,
                        std::optional<int> defaultDecimals, const date::time_zone* loc) {
  if (IsNothing(c)) return {};
  if (const auto* s = std::get_if<std::string>(&c); s && s->empty()) return {};
  const dataFormat fm = f ? *f : dataFormat{};
  const std::string kind = fm.kind.empty() ? "auto" : fm.kind;
  // The format's own decimals win over the caller's default; if both are unset, "number" falls
  // back to two, "percent" to none and cellNum to two.
  const std::optional<int> decimals = fm.decimals ? fm.decimals : defaultDecimals;
  const Cell v = plainValue(c);
  std::string out;
  if (kind == "text") {
    out = toText(v);
  } else if (kind == "date" || kind == "time" || kind == "datetime") {
    if (auto t = asTime(c, loc))
      out = localFormat(*t, loc,
                        kind == "date"   ? "%d/%m/%Y"
                        : kind == "time" ? "%H:%M:%S"
                                         : "%d/%m/%Y %H:%M:%S");
    else
      out = toText(v);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    // Tested before numOf, which would read true as 1.
    out = *b ? "true" : "false";
  } else if (auto n = numOf(v)) {
    if (kind == "number") {
      out = fixedText(clampDec(decimals, 2), fm.thousands, *n);
    } else if (kind == "percent") {
      out = fixedText(clampDec(decimals, 0), fm.thousands, *n * 100) + " %";
    } else {
      // cellNum settles how many decimals are really shown, and fixedText repeats that many while
      // grouping: 1234.5 gives "1234.5", so one decimal is asked for, not two.
      out = cellNum(decimals, *n);
      if (fm.thousands) {
        const size_t dot = out.find('.');
        out = fixedText(dot == std::string::npos ? 0 : static_cast<int>(out.size() - dot - 1), true,
                        *n);
      }
    }
  } else if (kind == "auto" && std::holds_alternative<core::WallTime>(v)) {
    out = localDateTime(std::get<core::WallTime>(v), loc);
  } else if (const auto* s = std::get_if<std::string>(&v);
             kind == "auto" && s && s->find('T') != std::string::npos && asTime(v, loc)) {
    out = localDateTime(*asTime(v, loc), loc);
  } else {
    out = toText(v);
  }
  // An empty result gets no prefix or suffix, so no lone unit is shown.
  if (out.empty()) return out;
  return fm.prefix + out + fm.suffix;
}

Cell aggregateVals(std::string_view name, const std::vector<Cell>& vals) {
  std::vector<const Cell*> kept;
  for (const auto& v : vals) {
    if (IsNothing(v)) continue;
    if (const auto* s = std::get_if<std::string>(&v); s && s->empty()) continue;
    kept.push_back(&v);
  }
  if (name == "count") return static_cast<double>(kept.size());
  if (name == "first") return kept.empty() ? Cell{} : plainValue(*kept.front());
  if (name == "last") return kept.empty() ? Cell{} : plainValue(*kept.back());
  if (name != "sum" && name != "avg" && name != "min" && name != "max") return Cell{};
  double sum = 0, lo = 0, hi = 0;
  size_t n = 0;
  for (const Cell* v : kept) {
    auto x = std::holds_alternative<bool>(*v) ? numOrBool(*v) : numOf(plainValue(*v));
    if (!x) continue;
    // The first number seeds both bounds; starting from 0 would give a maximum of 0 for
    // all-negative values.
    if (n == 0) lo = hi = *x;
    lo = std::min(lo, *x);
    hi = std::max(hi, *x);
    sum += *x;
    ++n;
  }
  // Without one number the result is nothing, not 0, which also keeps avg from dividing by zero.
  if (n == 0) return Cell{};
  if (name == "sum") return sum;
  // Divides by the numbers found, not by the size of kept: "90", true, 5 and "x" give 96 / 3 = 32.
  if (name == "avg") return sum / static_cast<double>(n);
  if (name == "min") return lo;
  return hi;
}

std::string linkURL(const std::optional<cellEvent>& ev, std::string_view text) {
  if (!ev || ev->action != "link") return {};
  std::string target(core::TrimSpace(ev->target));
  std::string escaped;
  // Works byte by byte, so a multi-byte character gives several escapes. A slash becomes %2F and
  // cannot open a new path segment.
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        std::string_view("-._~$&+:=@").find(static_cast<char>(ch)) != std::string_view::npos)
      escaped += static_cast<char>(ch);
    else
      escaped += fmt::format("%{:02X}", ch);
  }
  std::string out;
  const std::string low = lower(target);
  size_t i = 0;
  while (i < target.size()) {
    if (low.compare(i, 7, "{value}") == 0) {
      out += escaped;
      i += 7;
    } else {
      out += target[i++];
    }
  }
  const std::string lo = lower(out.substr(0, 8));
  if (lo.rfind("http://", 0) == 0 || lo.rfind("https://", 0) == 0) return out;
  return {};
}

}  // namespace kel::reports
