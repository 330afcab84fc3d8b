/*
 * Turns typed or imported cell values into the stored form of their column, fills defaults,
 * computes formula columns, and checks rows alone and against each other. Each step reads cells
 * through the same few helpers, so that emptiness, numbers and printed text mean the same in
 * coercion, checks and duplicate keys. The functions keep no state between calls: results go into
 * the given row or come back as problem lists. Refusals are data with a code and a message, not
 * exceptions. Dates are stored as plain days, times as UTC text, with the zone used only to read
 * or cut them.
 */
#include "internal/records/values.hpp"

#include <date/tz.h>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "internal/core/csv.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::records {

namespace {

using Seconds = std::chrono::seconds;

// Touches ASCII letters only, so the bytes of multi-byte characters pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string lowerUnicode(std::string_view s) {
  // ASCII maps A-Z only, so plain text skips the per-rune lookup.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return lower(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const core::Rune r = core::DecodeRune(s, i);
    core::AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.r))));
    i += static_cast<size_t>(r.len);
  }
  return out;
}

// Compares code point by code point with simple folding, so OK matches ok, but ß does not match
// ss. Both texts must end together, or a prefix would count as equal.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const core::Rune ra = core::DecodeRune(a, i), rb = core::DecodeRune(b, j);
    i += static_cast<size_t>(ra.len);
    j += static_cast<size_t>(rb.len);
    if (ra.r != rb.r && u_foldCase(static_cast<UChar32>(ra.r), U_FOLD_CASE_DEFAULT) !=
                            u_foldCase(static_cast<UChar32>(rb.r), U_FOLD_CASE_DEFAULT))
      return false;
  }
  return i == a.size() && j == b.size();
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // n counts decoded code points while i moves by their byte length: "äb" is three bytes and gives
  // 2.
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(core::DecodeRune(s, i).len);
  return n;
}

// Whole seconds throughout: serials reach the year 9999, past the nanosecond clock.
using SysSeconds = std::chrono::sys_seconds;

// A null zone stands for UTC: the same count of seconds is taken as local time.
date::local_seconds toLocal(const date::time_zone* z, SysSeconds s) {
  if (!z) return date::local_seconds(s.time_since_epoch());
  return z->to_local(s);
}

date::local_seconds toLocal(const date::time_zone* z, core::WallTime t) {
  return toLocal(z, date::floor<Seconds>(t));
}

SysSeconds fromLocal(const date::time_zone* z, date::local_seconds l) {
  if (!z) return SysSeconds(l.time_since_epoch());
  // A local time can occur twice or not at all when clocks change, and to_sys throws then unless
  // told how to choose. Here the first of two instants is taken, and a skipped time becomes the
  // moment of the change.
  return z->to_sys(l, date::choose::earliest);
}

std::string dayText(date::local_seconds l) {
  // Floor, not truncation, keeps times before 1970 on their own day.
  const date::year_month_day ymd{date::floor<date::days>(l)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string utcText(SysSeconds s) { return date::format("%FT%TZ", s); }
std::string utcText(core::WallTime t) { return utcText(date::floor<Seconds>(t)); }

// Fields read by a form: Y four digits, M D i s two, m d h one or two; anything else
// is a literal byte.
struct Fields {
  // Parts a form does not name stay 0, so a date form means midnight and a form without s means
  // second 0.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
};

// Matches the whole text against the form from left to right. On false, f may be partly filled and
// must not be used.
bool readForm(std::string_view text, std::string_view form, Fields& f) {
  size_t p = 0;
  for (char c : form) {
    int lo = 0, hi = 0, *dst = nullptr;
    switch (c) {
      case 'Y':
        lo = hi = 4, dst = &f.y;
        break;
      case 'M':
        lo = hi = 2, dst = &f.mo;
        break;
      case 'm':
        lo = 1, hi = 2, dst = &f.mo;
        break;
      case 'D':
        lo = hi = 2, dst = &f.d;
        break;
      case 'd':
        lo = 1, hi = 2, dst = &f.d;
        break;
      case 'h':
        lo = 1, hi = 2, dst = &f.h;
        break;
      case 'i':
        lo = hi = 2, dst = &f.mi;
        break;
      case 's':
        lo = hi = 2, dst = &f.s;
        break;
      default:
        if (p >= text.size() || text[p] != c) return false;
        ++p;
        continue;
    }
    int n = 0, v = 0;
    // Takes at most hi digits, then the lower bound decides: for "5/3/2026" the form d/m/Y fits,
    // while D/M/Y fails on its one-digit day.
    while (n < hi && p < text.size() && text[p] >= '0' && text[p] <= '9') {
      v = v * 10 + (text[p] - '0');
      ++p, ++n;
    }
    if (n < lo) return false;
    *dst = v;
  }
  // Leftover text refuses the form, so "2026-01-05 14:30:20" is not accepted by Y-M-D h:i with its
  // seconds lost.
  if (p != text.size()) return false;
  const date::year_month_day ymd{date::year(f.y), date::month(static_cast<unsigned>(f.mo)),
                                 date::day(static_cast<unsigned>(f.d))};
  // Rejects dates that do not exist, such as 31-02-2026, and hour 24 or second 60.
  return ymd.ok() && f.h < 24 && f.mi < 60 && f.s < 60;
}

date::local_seconds localOf(const Fields& f) {
  const date::year_month_day ymd{date::year(f.y), date::month(static_cast<unsigned>(f.mo)),
                                 date::day(static_cast<unsigned>(f.d))};
  return date::local_days(ymd) + std::chrono::hours(f.h) + std::chrono::minutes(f.mi) +
         Seconds(f.s);
}

Coerced ok(Value v) { return Coerced{std::move(v), {}, {}}; }

// The code must not be empty, since an empty code means success to the caller.
Coerced refuse(std::string code, std::string message) {
  return Coerced{Value::Null(), std::move(code), std::move(message)};
}

// The messages are made only on a refusal: an import coerces every cell of 50,000 lines.
Coerced coerceNumber(const Value& v, std::string_view s, const Column& c) {
  auto mustNum = [&] { return c.Name() + " must be a number."; };
  auto mustWhole = [&] { return c.Name() + " must be a whole number."; };
  const bool integer = c.Type == "integer";
  // A whole number in a number column is stored as a float, so equal entries get the same kind.
  if (v.kind == Value::Kind::Int) return ok(integer ? v : Value::Of(static_cast<double>(v.i)));
  std::optional<double> d;
  std::string t;
  if (v.kind == Value::Kind::Float) {
    d = v.f;
  } else {
    std::string_view rest = s;
    // The unit must match exactly and stand at the end. With unit kg, "1 250 kg" becomes "1 250 "
    // here and "1250" once the blanks are dropped.
    if (!c.Unit.empty() && rest.ends_with(c.Unit)) rest.remove_suffix(c.Unit.size());
    // Blanks are dropped; a text without any is read where it lies.
    std::string_view bare = rest;
    if (rest.find(' ') != std::string_view::npos) {
      for (char ch : rest)
        if (ch != ' ') t.push_back(ch);
      bare = t;
    }
    bare = core::TrimSpace(bare);
    // Whole numbers are read directly first, because a double cannot hold every integer above
    // 2^53. Texts this does not take still go through the double below.
    if (integer)
      if (auto w = core::csvWholeNumber(bare)) return ok(Value::Of(*w));
    d = core::csvNumber(bare);
  }
  if (!d || !std::isfinite(*d)) return refuse("type", mustNum());
  if (!integer) return ok(Value::Of(*d));
  // The bounds are -2^63 and 2^63. The upper one is excluded because it does not fit int64_t, and
  // casting a double outside the range is undefined.
  if (*d != std::trunc(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
    return refuse("type", mustWhole());
  return ok(Value::Of(static_cast<int64_t>(*d)));
}

}  // namespace

std::string Lower(std::string_view s) { return lowerUnicode(s); }

bool operator==(const Value& a, const Value& b) {
  // Kinds are not converted: the integer 5 and the float 5.0 are different values here.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Float:
      return a.f == b.f;
    case Value::Kind::Int:
      return a.i == b.i;
    case Value::Kind::Bool:
      return a.b == b.b;
    default:
      return a.text == b.text;
  }
}

bool isEmpty(const Value& v) {
  // Blank text counts as empty; 0, false and an empty JSON list do not.
  return v.IsNull() || (v.kind == Value::Kind::Text && core::TrimSpace(v.text).empty());
}

std::optional<double> num(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
      return static_cast<double>(v.i);
    case Value::Kind::Float:
      return v.f;
    case Value::Kind::Text:
    case Value::Kind::NumText:
      // Text is read as a number whatever its column's type is, so rules and duplicate keys also
      // treat numeric text as a number.
      return core::csvNumber(core::TrimSpace(v.text));
    default:
      return std::nullopt;
  }
}

std::string fmtNum(double v) {
  // Fixed notation gets long: 1e308 takes 309 digits and 5e-324 takes 326 characters, both within
  // the 400.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(v);
  std::string out(buf, r.ptr);
  // Negative zero equals zero, so it must print the same, or the two would get different duplicate
  // keys.
  if (out == "-0") out = "0";
  return out;
}

namespace {
std::string printedFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the notation: 123456 has
  // exponent 5 and prints as is, 1234567 has 6 and prints as 1.234567e+06.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over; a minus is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);
  return fmtNum(v);
}
}  // namespace

std::string Printed(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "";
    case Value::Kind::Bool:
      return v.b ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.i);
    case Value::Kind::Float:
      return printedFloat(v.f);
    default:
      return v.text;
  }
}

std::string show(const Column& c, const Value& v) {
  auto n = num(v);
  // Numbers go through fmtNum and not Printed, so a message shows 1500000 and not 1.5e+06.
  std::string out = n ? fmtNum(*n) : Printed(v);
  if (!c.Unit.empty()) out += " " + c.Unit;
  return out;
}

kel::Err WriteValue(core::JsonWriter& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      w.Null();
      break;
    case Value::Kind::Text:
      w.String(v.text);
      break;
    case Value::Kind::Float:
      if (!std::isfinite(v.f)) return kel::Err::Newf("json: unsupported value: {}", Printed(v));
      w.Double(v.f);
      break;
    case Value::Kind::Int:
      w.Int(v.i);
      break;
    case Value::Kind::Bool:
      w.Bool(v.b);
      break;
    case Value::Kind::NumText:
    case Value::Kind::JSON:
      // The text goes out without quoting or escaping, so it must already be valid JSON.
      w.Raw(v.text);
      break;
  }
  return {};
}

Result<std::string> RowJSON(const RowMap& row) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : row) {
    w.Key(k);
    // The unfinished object in out is dropped on an error; the caller gets the error alone.
    if (kel::Err e = WriteValue(w, v)) return e;
  }
  w.EndObject();
  return out;
}

std::optional<std::chrono::sys_seconds> excelSerial(std::string_view s,
                                                    const date::time_zone* zone) {
  auto v = core::csvNumber(core::TrimSpace(s));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!v || !(*v >= 1 && *v <= 2958465)) return std::nullopt;
  const double days = std::floor(*v);
  // The fraction is the part of the day: 0.5 gives 43200 seconds. Rounding absorbs the inexact
  // binary fraction.
  const auto secs = static_cast<int64_t>(std::round((*v - days) * 86400));
  // Counting from this day makes serial 61 the first of March 1900, and the upper limit 2958465
  // the last day of 9999.
  const date::local_days epoch =
      date::local_days(date::year(1899) / date::December / date::day(30));
  const auto midnight = date::local_seconds(epoch + date::days(static_cast<int64_t>(days)));
  return fromLocal(zone, midnight) + Seconds(secs);
}

// Must name each type that can end in a refusal in Coerce; a new refusing type has to be added
// here as well.
bool CoerceMayRefuse(const Column& c) {
  for (std::string_view t : {"bool", "date", "datetime", "choice", "number", "integer"})
    if (c.Type == t) return true;
  return c.MaxLength > 0;
}

Coerced Coerce(const Value& v, const date::time_zone* zone, const Column& c) {
  // Emptiness is settled before the type, so a blank cell is null and no refusal in any column.
  // Whether it may stay blank is left to CheckRow.
  if (isEmpty(v)) return ok(Value::Null());
  // A text is read where it lies; only other kinds are printed first.
  const std::string printed = v.kind == Value::Kind::Text ? std::string() : Printed(v);
  // s points into v.text or into printed, so printed has to live as long as s is used.
  const std::string_view s = core::TrimSpace(v.kind == Value::Kind::Text ? v.text : printed);
  const std::string& label = c.Name();
  // Compared as a view: lengths first, so each wrong type costs no byte comparison.
  const std::string_view type = c.Type;
  if (type == "bool") {
    if (v.kind == Value::Kind::Bool) return ok(v);
    // A number arrives here in printed form, so 1 and 0 are taken as yes and no.
    const std::string l = lower(s);
    for (std::string_view w : {"1", "y", "yes", "true", "ok", "on"})
      if (l == w) return ok(Value::Of(true));
    for (std::string_view w : {"0", "n", "no", "false", "off"})
      if (l == w) return ok(Value::Of(false));
    return refuse("type", label + " must be yes or no.");
  }
  if (type == "date") {
    // A bare number is tried as a serial before the written forms: 46387 becomes 2026-12-31.
    if (auto t = excelSerial(s, zone)) return ok(Value::Of(dayText(toLocal(zone, *t))));
    // Slashed and dotted dates put the day first unless they start with the year: 03/04/2026 is 3
    // April. They name a day outright, so no zone is applied.
    for (std::string_view form : {"Y-M-D", "D-M-Y", "D/M/Y", "d/m/Y", "D.M.Y", "Y/M/D"}) {
      Fields f;
      if (readForm(s, form, f)) return ok(Value::Of(dayText(localOf(f))));
    }
    // A full timestamp is an instant, so its day depends on the zone: 23:30 UTC is already the
    // next day one hour further east.
    if (auto t = core::ParseTime(s)) return ok(Value::Of(dayText(toLocal(zone, *t))));
    return refuse("type", label + " must be a date (31-12-2026).");
  }
  if (type == "datetime") {
    if (auto t = excelSerial(s, zone)) return ok(Value::Of(utcText(*t)));
    if (auto t = core::ParseTime(s)) return ok(Value::Of(utcText(*t)));
    // These forms carry no offset and are read as wall time in zone: 14:30 one hour ahead of UTC
    // is stored as 13:30Z.
    for (std::string_view form : {"Y-M-DTh:i", "Y-M-D h:i:s", "Y-M-D h:i", "D-M-Y h:i:s",
                                  "D-M-Y h:i", "D/M/Y h:i:s", "D/M/Y h:i"}) {
      Fields f;
      if (readForm(s, form, f)) return ok(Value::Of(utcText(fromLocal(zone, localOf(f)))));
    }
    return refuse("type", label + " must be a date and time (31-12-2026 14:30).");
  }
  if (type == "choice") {
    for (const std::string& ch : c.Choices)
      if (equalFold(ch, s)) return ok(Value::Of(ch));
    std::string list;
    for (const std::string& ch : c.Choices) list += (list.empty() ? "" : ", ") + ch;
    return refuse("choice", label + " must be one of: " + list + ".");
  }
  if (type == "number" || type == "integer") return coerceNumber(v, s, c);
  // The length is measured after trimming and in code points. Types not handled above end here as
  // text, so a float 1500000 is stored as 1.5e+06.
  if (c.MaxLength > 0 && runeCount(s) > static_cast<size_t>(c.MaxLength))
    return refuse("length", fmt::format("{} is longer than {} characters.", label, c.MaxLength));
  return ok(Value::Of(std::string(s)));
}

void Defaults(RowMap& row, std::string_view user, core::WallTime now, const date::time_zone* zone,
              const std::map<std::string, double>& next, const Table& t) {
  for (const Column& c : t.Columns) {
    // Formula columns are left to Compute, which would overwrite a default anyway.
    if (c.Default.empty() || !c.Formula.empty()) continue;
    auto it = row.find(c.Key);
    if (it != row.end() && !isEmpty(it->second)) continue;
    const std::string word = lower(c.Default);
    Value v;
    if (word == "next") {
      auto n = next.find(c.Key);
      // A key without an entry starts at 1; with 41 as the largest, the new row gets 42. next is
      // not raised here, so a caller that fills several rows must raise it between them.
      const double x = (n == next.end() ? 0 : n->second) + 1;
      v = c.Type == "integer" ? Value::Of(static_cast<int64_t>(x)) : Value::Of(x);
    } else if (word == "user") {
      v = Value::Of(std::string(user));
    } else if (word == "today") {
      v = Value::Of(dayText(toLocal(zone, now)));
    } else if (word == "now") {
      v = Value::Of(utcText(now));
    } else {
      Coerced r = Coerce(Value::Of(c.Default), zone, c);
      // A default that does not fit its column is passed over and the cell stays empty.
      if (!r.code.empty()) continue;
      v = std::move(r.value);
    }
    row[c.Key] = std::move(v);
  }
}

void Compute(RowMap& row, const Table& t, const RowFormula& eval) {
  for (const Column& c : t.Columns) {
    if (c.Formula.empty()) continue;
    // Without an evaluator each formula cell is set to null, replacing what the row held.
    Value v = eval ? eval(c.Formula, row) : Value::Null();
    // WriteValue refuses non-finite floats, so one such result would keep the whole row from being
    // written.
    if (v.kind == Value::Kind::Float && !std::isfinite(v.f)) v = Value::Null();
    if (v.kind == Value::Kind::Text && v.text.starts_with("#")) v = Value::Null();
    if (v.kind == Value::Kind::Float && c.Decimals) {
      // With two decimals, 12.346 becomes 1234.6, then 1235, then 12.35. Halves round away from
      // zero.
      const double p = std::pow(10.0, *c.Decimals);
      const double r = std::round(v.f * p) / p;
      // The scaling can overflow for huge values; the unrounded result is kept then.
      if (std::isfinite(r)) v.f = r;
    }
    row[c.Key] = std::move(v);
  }
}

namespace {
// A missing cell reads as null without being inserted. The reference points into the row and ends
// with the next insertion or erasure there.
const Value& cell(const RowMap& row, std::string_view key) {
  static const Value kNull;
  auto it = row.find(key);
  return it == row.end() ? kNull : it->second;
}

bool holds(std::string_view op, double x, double y, bool& known) {
  known = true;
  if (op == "<") return x < y;
  if (op == "<=") return x <= y;
  if (op == ">") return x > y;
  if (op == ">=") return x >= y;
  if (op == "=") return x == y;
  if (op == "!=") return x != y;
  // An unknown comparison is reported through known, so that the caller can pass over the rule
  // instead of failing the row.
  known = false;
  return true;
}
}  // namespace

std::vector<Problem> CheckRow(const RowMap& row, const Table& t) {
  std::vector<Problem> out;
  auto add = [&](std::string field, std::string code, std::string msg, std::string sev) {
    out.push_back(Problem{0, 0, std::move(field), std::move(code), std::move(msg), std::move(sev)});
  };
  for (const Column& c : t.Columns) {
    // Most columns have nothing to check: their cells are not looked up.
    const bool required = c.Required && c.Formula.empty();
    const bool bounded = (c.Min || c.Max) && (c.Type == "number" || c.Type == "integer");
    if (!required && !bounded) continue;
    const Value& v = cell(row, c.Key);
    // An empty cell gets at most the required problem; bounds apply only to a value that is there.
    if (isEmpty(v)) {
      if (required) add(c.Key, "required", c.Name() + " is required.", "error");
      continue;
    }
    if (!bounded) continue;
    auto n = num(v);
    if (!n) continue;
    const Value x = Value::Of(*n);
    // Both bounds are inclusive: with minimum 5, the value 5 passes.
    if (c.Min && *n < *c.Min)
      add(c.Key, "min",
          fmt::format("{} ({}) is below the minimum {}.", c.Name(), show(c, x),
                      show(c, Value::Of(*c.Min))),
          "error");
    if (c.Max && *n > *c.Max)
      add(c.Key, "max",
          fmt::format("{} ({}) is above the maximum {}.", c.Name(), show(c, x),
                      show(c, Value::Of(*c.Max))),
          "error");
  }
  // A rule speaks only when both sides give a number. An unknown left column, an empty cell or a
  // text that is no number skips it without a problem.
  for (const Rule& r : t.Opts.Rules) {
    const Column* left = t.Col(r.Left);
    if (!left) continue;
    const Value& lv = cell(row, r.Left);
    if (isEmpty(lv)) continue;
    auto x = num(lv);
    if (!x) continue;
    double y = 0;
    std::string rightText;
    // The right side is looked up as a column first and read as a literal number only if none has
    // that key.
    if (const Column* right = t.Col(r.Right)) {
      const Value& rv = cell(row, r.Right);
      if (isEmpty(rv)) continue;
      auto n = num(rv);
      if (!n) continue;
      y = *n;
      rightText = fmt::format("{} ({})", right->Name(), show(*right, Value::Of(y)));
    } else {
      auto n = core::csvNumber(core::TrimSpace(r.Right));
      if (!n) continue;
      y = *n;
      // A literal has no unit of its own and is shown with the left column's: "Temp (90 C) must be
      // less than 80 C."
      rightText = show(*left, Value::Of(y));
    }
    bool known = false;
    if (holds(r.Op, *x, y, known) || !known) continue;
    std::string msg = r.Message.empty()
                          ? fmt::format("{} ({}) must be {} {}.", left->Name(),
                                        show(*left, Value::Of(*x)), OpWord(r.Op), rightText)
                          : r.Message;
    // Only the exact word warning softens a rule; an empty or unknown severity counts as an error.
    add(r.Left, "rule", std::move(msg), r.Severity == "warning" ? "warning" : "error");
  }
  return out;
}

// Repeats the conditions of CheckRow and must change with them, or a cell that matters there would
// be missing here.
std::set<std::string> CheckedKeys(const Table& t) {
  std::set<std::string> out;
  for (const Column& c : t.Columns)
    if ((c.Required && c.Formula.empty()) ||
        ((c.Type == "number" || c.Type == "integer") && (c.Min || c.Max)))
      out.insert(c.Key);
  for (const Rule& r : t.Opts.Rules) {
    out.insert(r.Left);
    // The right side may be a literal such as 12.5, so the set can hold entries that are no column
    // key.
    out.insert(r.Right);
  }
  return out;
}

std::string keyOf(const RowMap& row, const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Value& v = cell(row, keys[i]);
    // One empty part takes the row out of the comparison, so rows with incomplete keys do not
    // clash.
    if (isEmpty(v)) return {};
    // The zero byte marks the border between parts: without it, "a" with "bc" and "ab" with "c"
    // would give the same key.
    if (i) out.push_back('\0');
    // Numbers are compared by value whatever their kind, so the integer 5 and the float 5.0 share
    // a key. Other text ignores case and outer blanks.
    if (auto n = num(v))
      out += fmtNum(*n);
    else if (v.kind == Value::Kind::Text)
      out += lowerUnicode(core::TrimSpace(v.text));
    else
      out += lowerUnicode(core::TrimSpace(Printed(v)));
  }
  return out;
}

std::vector<Problem> Duplicates(const std::map<int64_t, RowMap>& batch,
                                const std::map<int64_t, RowMap>& stored, const Table& t) {
  std::vector<std::vector<std::string>> sets;
  for (const Column& c : t.Columns)
    if (c.Unique) sets.push_back({c.Key});
  if (!t.Opts.UniqueKey.empty()) sets.push_back(t.Opts.UniqueKey);

  // Stored rows first by id, then new rows by line: each with its data, looked up once.
  std::vector<const std::pair<const int64_t, RowMap>*> order;
  order.reserve(batch.size());
  // Ids from 1 up are stored rows; new rows have ids below 1 and are walked downwards. Ids -2, -1,
  // 3 and 7 are visited as 3, 7, -1, -2.
  for (auto it = batch.lower_bound(1); it != batch.end(); ++it) order.push_back(&*it);
  for (auto it = std::make_reverse_iterator(batch.lower_bound(1)); it != batch.rend(); ++it)
    order.push_back(&*it);

  std::vector<Problem> out;
  for (const auto& keys : sets) {
    std::unordered_map<std::string, int64_t> taken;
    taken.reserve(stored.size() + batch.size());
    for (const auto& [id, row] : stored) {
      // The batch holds the newer data of this row; its stored version would otherwise clash with
      // itself.
      if (batch.contains(id)) continue;
      std::string k = keyOf(row, keys);
      // If stored rows already share a key, the lowest id keeps it and is the one named.
      if (!k.empty()) taken.emplace(std::move(k), id);
    }
    std::string labels;
    for (const std::string& k : keys) {
      const Column* c = t.Col(k);
      labels += (labels.empty() ? "" : " + ") + (c ? c->Name() : k);
    }
    for (const auto* entry : order) {
      const auto& [id, row] = *entry;
      std::string k = keyOf(row, keys);
      if (k.empty()) continue;
      // The first holder stays in the map, so a third row with the same key is reported against
      // the first, not the second.
      auto [it, fresh] = taken.try_emplace(std::move(k), id);
      if (fresh) continue;
      std::string values;
      for (const std::string& key : keys)
        values += (values.empty() ? "" : " / ") + Printed(cell(row, key));
      // New rows have no id to show yet, so the message names a row only when the holder is
      // stored.
      std::string msg =
          it->second > 0
              ? fmt::format("{} {} is already used by row {}.", labels, values, it->second)
              : fmt::format("{} {} is already used by another row.", labels, values);
      // A key over several columns is reported once, at its last column.
      out.push_back(Problem{id, 0, keys.back(), "duplicate", std::move(msg), "error"});
    }
  }
  return out;
}

}  // namespace kel::records
