// The logging conditions: schedule, truth, deadband and trigger edges. Pure functions
// apart from triggerCond::update, which only its writer's task calls.
#include "internal/tablelog/historian.hpp"

#include <date/tz.h>

#include <charconv>
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/live/live.hpp"

namespace kel::tablelog {
namespace {

std::string_view trim(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lo = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lo(static_cast<unsigned char>(a[i])) != lo(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A whole decimal number, or none.
std::optional<int> wholeNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A number as a text parses (decimal or exponent form, inf and nan by name).
std::optional<double> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool listed(const std::vector<int64_t>& days, int64_t wd) {
  if (days.empty()) return true;
  for (int64_t d : days)
    if (d == wd) return true;
  return false;
}

}  // namespace

int minutes(std::string_view hhmm) {
  const size_t colon = hhmm.find(':');
  std::string_view h = hhmm.substr(0, colon);
  std::string_view m =
      colon == std::string_view::npos ? std::string_view() : hhmm.substr(colon + 1);
  return wholeNumber(h).value_or(0) * 60 + wholeNumber(m).value_or(0);
}

bool inSchedule(core::WallTime t, const date::time_zone* loc, const model::LogOptions& o) {
  if (o.ScheduleDays.empty() && o.ScheduleFrom.empty()) return true;
  const auto sys = std::chrono::time_point_cast<std::chrono::seconds>(t);
  const auto local = loc ? loc->to_local(sys) : date::local_seconds(sys.time_since_epoch());
  const auto day = date::floor<date::days>(local);
  const auto tod = std::chrono::duration_cast<std::chrono::minutes>(local - day);
  const int64_t wd = date::weekday(day).c_encoding();  // 0 = Sunday
  const int64_t yesterday = (wd + 6) % 7;
  if (o.ScheduleFrom.empty()) return listed(o.ScheduleDays, wd);
  const int d = static_cast<int>(tod.count());
  const int from = minutes(o.ScheduleFrom), to = minutes(o.ScheduleTo);
  if (to >= from) return listed(o.ScheduleDays, wd) && from <= d && d < to;
  if (d >= from) return listed(o.ScheduleDays, wd);
  if (d < to) return listed(o.ScheduleDays, yesterday);
  return false;
}

bool truthy(const decode::Value& v) {
  using K = decode::Value::Kind;
  switch (v.kind()) {
    case K::Bool:
      return v.Bool();
    case K::String:
      return !(v.String().empty() || v.String() == "0" || equalFold(v.String(), "false"));
    case K::Int:
      return v.Int() != 0;
    case K::Uint:
      return v.Uint() != 0;
    case K::Float:
      return v.Float() != 0 || std::isnan(v.Float());
    default:
      return false;
  }
}

std::optional<double> asFloat(const decode::Value& v) {
  using K = decode::Value::Kind;
  switch (v.kind()) {
    case K::Int:
      return static_cast<double>(v.Int());
    case K::Uint:
      return static_cast<double>(v.Uint());
    case K::Float:
      return v.Float();
    default:
      return std::nullopt;
  }
}

std::string valueText(const decode::Value& v) {
  using K = decode::Value::Kind;
  switch (v.kind()) {
    case K::Bool:
      return v.Bool() ? "true" : "false";
    case K::Int:
      return std::to_string(v.Int());
    case K::Uint:
      return std::to_string(v.Uint());
    case K::Float:
      return core::FormatFloatV(v.Float());
    case K::String:
      return v.String();
    default:
      return "<nil>";
  }
}

bool moved(const decode::Value& a, std::string_view qa, const decode::Value& b, std::string_view qb,
           const model::LogOptions& o) {
  if (qa != qb) return true;
  const auto fa = asFloat(a), fb = asFloat(b);
  if (fa && fb) {
    if (!o.HasDeadband()) return !(*fa == *fb);
    const double delta = std::fabs(*fb - *fa);
    if (o.DeadbandAbs > 0 && delta >= o.DeadbandAbs) return true;
    if (o.DeadbandPct > 0) {
      if (*fa == 0) return *fb != 0;
      return delta / std::fabs(*fa) * 100 >= o.DeadbandPct;
    }
    return false;
  }
  return !(a.kind() == b.kind() && a == b);
}

bool anyMoved(const std::vector<sample>& stored, const std::vector<sample>& current,
              const model::LogOptions& o) {
  if (stored.size() != current.size()) return true;
  for (size_t i = 0; i < stored.size(); ++i)
    if (moved(stored[i].v, stored[i].q, current[i].v, current[i].q, o)) return true;
  return false;
}

triggerCond newTriggerCond(const model::LogOptions& o) {
  triggerCond c;
  c.op = o.TriggerOp;
  c.value = std::string(trim(o.TriggerValue));
  c.value2 = std::string(trim(o.TriggerValue2));
  return c;
}

bool triggerCond::holds(const decode::Value& v) const {
  if (op.empty()) return truthy(v);
  if (op == "=" || op == "!=") {
    bool eq;
    if (auto f = asFloat(v)) {
      if (auto want = parseNumber(value))
        eq = *f == *want;
      else
        eq = valueText(v) == value;
    } else if (v.IsBool()) {
      eq = v.Bool() ? (value == "1" || equalFold(value, "true"))
                    : (value == "0" || equalFold(value, "false"));
    } else {
      eq = equalFold(valueText(v), value);
    }
    return op == "=" ? eq : !eq;
  }
  if (op == "<" || op == ">" || op == "<=" || op == ">=" || op == "range") {
    std::optional<double> a = asFloat(v);
    if (!a && v.IsBool()) a = v.Bool() ? 1.0 : 0.0;
    if (!a) return false;
    const auto want = parseNumber(value);
    if (!want) return false;
    if (op == "<") return *a < *want;
    if (op == ">") return *a > *want;
    if (op == "<=") return *a <= *want;
    if (op == ">=") return *a >= *want;
    const auto upper = parseNumber(value2);
    return upper && *want <= *a && *a <= *upper;
  }
  return false;
}

bool triggerCond::update(bool ok, const live::Value* latest) {
  if (!ok || !latest || latest->Q != live::kGood) return false;
  if (op == "change") {
    const bool fire = seen && valueText(latest->V) != valueText(last);
    seen = true;
    last = latest->V;
    return fire;
  }
  const bool h = holds(latest->V);
  const bool fire = seen && !on && h;
  seen = true;
  on = h;
  return fire;
}

std::string triggerCond::text() const {
  if (op.empty()) return "";
  if (op == "range") return " in " + value + "\u2013" + value2;
  if (op == "change") return " changed";
  return " " + op + " " + value;
}

}  // namespace kel::tablelog
