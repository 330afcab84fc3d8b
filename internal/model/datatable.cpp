// Data table definitions: column types, names and the checks of a definition.
#include "internal/model/datatable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "internal/calc/value.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/model/text.hpp"

namespace kel::model {

namespace {

// PostgreSQL's reserved key words (and the few non-reserved ones that cannot name a
// column without quotes), lower case.
constexpr std::string_view kReservedText =
    "all analyse analyze and any array as asc asymmetric authorization binary both case cast "
    "check collate collation column concurrently constraint create cross current_catalog "
    "current_date current_role current_schema current_time current_timestamp current_user "
    "default deferrable desc distinct do else end except false fetch for foreign freeze from "
    "full grant group having ilike in initially inner intersect into is isnull join lateral "
    "leading left like limit localtime localtimestamp natural not notnull null offset on only "
    "or order outer overlaps placing primary references returning right select session_user "
    "similar some symmetric system_user table tablesample then to trailing true union unique "
    "user using variadic verbose when where window with";

// Built on first use and then shared. The set holds views into kReservedText, which lives as long
// as the program. Words are split at single spaces, so each piece of that literal but the last
// must end in one; otherwise "cast" and "check" would merge into one word.
const std::unordered_set<std::string_view>& reservedWords() {
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> w;
    std::string_view s = kReservedText;
    while (!s.empty()) {
      const size_t sp = s.find(' ');
      w.insert(s.substr(0, sp));
      // The last word has no space after it. Without this break, npos + 1 would wrap to 0, nothing
      // would be removed and the loop would never end.
      if (sp == std::string_view::npos) break;
      s.remove_prefix(sp + 1);
    }
    return w;
  }();
  return words;
}

bool lowerDigitUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A lower-case ASCII letter, then lo-1 to hi-1 lower-case letters, digits or "_".
bool lowerIdent(std::string_view s, size_t lo, size_t hi) {
  // lo must be at least 1, because the size test is what keeps s[0] from being read on an empty
  // string.
  if (s.size() < lo || s.size() > hi || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin() + 1, s.end(), lowerDigitUnderscore);
}

// Takes exactly HH:MM on a 24-hour clock: "07:00" and "23:59" pass, "7:00" and "24:00" do not.
bool clockTime(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return false;
  for (size_t i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

std::string reservedMessage(std::string_view name) {
  return fmt::format("{} is a reserved word in PostgreSQL; choose another name", core::Quote(name));
}

}  // namespace

// Fast, trigger and interlock tag in that order, leaving out those not set. Duplicates stay: tag 5
// used for both fast logging and interlock gives {5, 5}.
std::vector<int64_t> LogOptions::TagIDs() const {
  std::vector<int64_t> ids;
  for (const auto& id : {FastTagID, TriggerTagID, InterlockTagID})
    if (id) ids.push_back(*id);
  return ids;
}

std::string ColumnType(const decode::DataType& dataType, bool scaled) {
  // Scaling can turn a whole number into a fraction, so it overrides the integer types below. For
  // a type that is not numeric the flag has no effect.
  if (scaled && dataType.Numeric()) return "double precision";
  switch (dataType.Id()) {
    case decode::Type::BOOL:
      return "boolean";
    case decode::Type::INT16:
      return "smallint";
    // PostgreSQL has no unsigned integers, so UINT16 moves up one size: 65535 does not fit
    // smallint, which ends at 32767. Eight BCD digits reach 99999999, which integer holds.
    case decode::Type::INT32:
    case decode::Type::UINT16:
    case decode::Type::BCD16:
    case decode::Type::BCD32:
      return "integer";
    // UINT32 goes up to 4294967295, beyond the 2147483647 of integer.
    case decode::Type::INT64:
    case decode::Type::UINT32:
    case decode::Type::DATETIME:
      return "bigint";  // DATETIME values are Unix milliseconds
    // The largest value, 18446744073709551615, has 20 digits and is beyond bigint, so an exact
    // decimal type is used.
    case decode::Type::UINT64:
      return "numeric(20,0)";
    case decode::Type::FLOAT32:
      return "real";
    case decode::Type::FLOAT64:
      return "double precision";
    case decode::Type::STRING:
    case decode::Type::WSTRING:
      return "text";
    // Named instead of a default label, so that a compiler with switch warnings on can point out a
    // new type that has no column type yet. The result for Unknown is "".
    case decode::Type::Unknown:
      break;
  }
  return "";
}

std::string TagColumnType(const Tag& tag) { return ColumnType(tag.DataType, tag.Spec().Scaled()); }

// Machine "Press-1" and tag "Temp" give "press_1_temp", or "temp" without the machine. The result
// is only a proposal: a tag called "Order" becomes "order", which ValidateColumnName turns down as
// reserved.
std::string DefaultColumnName(std::string_view machine, std::string_view tag, bool withMachine) {
  std::string name = withMachine ? fmt::format("{}_{}", machine, tag) : std::string(tag);
  name = detail::ToLower(name);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// An exact lookup in a lower-case list, so the name must already be lower case. Both validators
// call it after lowerIdent has accepted the name.
bool Reserved(std::string_view name) { return reservedWords().contains(name); }

// Collects the errors of all fields instead of stopping at the first, while the else-if chain
// gives the name at most one. An empty result means the definition passed.
Errors ValidateDataTableFields(const DataTable& t) {
  Errors errs;
  if (t.Name.empty())
    errs.add("name", "Table name is required");
  else if (!lowerIdent(t.Name, 3, 48))
    errs.add("name", "3–48 characters: lower-case letters, numbers and _, starting with a letter");
  else if (Reserved(t.Name))
    errs.add("name", reservedMessage(t.Name));

  if (t.LogMode != "interval" && t.LogMode != "on_change" && t.LogMode != "trigger" &&
      t.LogMode != "hybrid")
    errs.add("logMode",
             fmt::format("Logging mode must be {}, {}, {} or {}", core::Quote("interval"),
                         core::Quote("on_change"), core::Quote("trigger"), core::Quote("hybrid")));
  // Runs even when the mode itself was rejected; an unknown mode just skips the check that a
  // trigger source is chosen.
  errs.append(validateLogOptions(t.LogMode, t.Options));
  if (t.IntervalMs < 100 || t.IntervalMs > 3600000)
    errs.add("intervalMs", fmt::format("Interval must be {}–{} ms", 100, 3600000));
  if (t.RetentionDays < 0)
    errs.add("retentionDays", "Retention must be 0 (keep forever) or more days");
  if (t.RollupRetentionDays < 0)
    errs.add("rollupRetentionDays", "Summary retention must be 0 (keep forever) or more days");
  return errs;
}

Errors validateLogOptions(std::string_view logMode, const LogOptions& o) {
  Errors errs;
  if (o.DeadbandAbs < 0) errs.add("options.deadbandAbs", "The deadband cannot be negative");
  if (o.DeadbandPct < 0 || o.DeadbandPct > 100)
    errs.add("options.deadbandPct", "The deadband must be 0–100 %");
  // 0 is accepted as no heartbeat; any other value must lie within the range, so negative ones
  // fail as well.
  if (o.HeartbeatMs != 0 && (o.HeartbeatMs < 1000 || o.HeartbeatMs > 86400000))
    errs.add("options.heartbeatMs", "The heartbeat must be 1 second to 24 hours");
  // True when exactly one of the two is given. An interval of 50 without a tag fails this test and
  // the range test below, and so adds two errors to the same field.
  if (o.FastTagID.has_value() != (o.FastIntervalMs != 0))
    errs.add("options.fastIntervalMs", "Faster logging needs both a tag and an interval");
  if (o.FastIntervalMs != 0 && (o.FastIntervalMs < 100 || o.FastIntervalMs > 3600000))
    errs.add("options.fastIntervalMs", fmt::format("Interval must be {}–{} ms", 100, 3600000));
  // Needed in "trigger" mode alone; "hybrid" passes without any trigger source.
  if (logMode == "trigger" && !o.TriggerTagID && !o.TriggerOnShift && !o.TriggerOnBatch)
    errs.add("options.triggerTagId",
             "Choose what triggers a snapshot: a tag, a batch or the shift change");

  const std::string& op = o.TriggerOp;
  const auto number = [](std::string_view v) { return calc::ReadDecimal(detail::Trim(v)); };
  // An unset condition and "change" compare with no stored value, so nothing is asked of
  // TriggerValue. The condition is checked in every logging mode, not just those with a trigger.
  if (op.empty() || op == "change") {
  } else if (op == "=" || op == "!=") {
    if (detail::Trim(o.TriggerValue).empty())
      errs.add("options.triggerValue", "Type the value the trigger tag is compared with");
  } else if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    if (!number(o.TriggerValue)) errs.add("options.triggerValue", "Type a number, e.g. 100");
  } else if (op == "range") {
    const auto lo = number(o.TriggerValue), hi = number(o.TriggerValue2);
    // The order is checked once both ends have been read as numbers. Equal ends, such as 5 and 5,
    // are accepted.
    if (!lo || !hi)
      errs.add("options.triggerValue", "Type two numbers, e.g. 1 and 10");
    else if (*lo > *hi)
      errs.add("options.triggerValue2", "The second number must not be below the first");
  } else {
    errs.add("options.triggerOp", fmt::format("Unknown trigger condition {}", core::Quote(op)));
  }

  if (std::any_of(o.ScheduleDays.begin(), o.ScheduleDays.end(),
                  [](int64_t d) { return d < 0 || d > 6; }))
    errs.add("options.scheduleDays", "Days are 0 (Sunday) to 6 (Saturday)");
  // With one time missing, the chain below still checks the format of the other, so "7:00" alone
  // yields two errors.
  if (o.ScheduleFrom.empty() != o.ScheduleTo.empty())
    errs.add("options.scheduleTo", "Give both a start and an end time");
  // Equal times are reported when both are well formed. A start later than the end, such as 22:00
  // to 06:00, is accepted.
  if ((!o.ScheduleFrom.empty() && !clockTime(o.ScheduleFrom)) ||
      (!o.ScheduleTo.empty() && !clockTime(o.ScheduleTo)))
    errs.add("options.scheduleFrom", "Times are written as 07:00");
  else if (!o.ScheduleFrom.empty() && o.ScheduleFrom == o.ScheduleTo)
    errs.add("options.scheduleTo", "The start and end times are the same");
  return errs;
}

// Errors are filed under the field name the caller passes in. The limit of 63 matches the longest
// identifier PostgreSQL keeps by default; it cuts longer ones short, which could make two names
// collide.
Errors ValidateColumnName(std::string_view name, std::string_view field) {
  Errors errs;
  const std::string f(field);
  if (name.empty())
    errs.add(f, "Column name is required");
  else if (!lowerIdent(name, 1, 63))
    errs.add(f, "Up to 63 characters: lower-case letters, numbers and _, starting with a letter");
  else if (name == "ts")
    errs.add(f, core::Quote("ts") + " is the time column of every data table; choose another name");
  else if (Reserved(name))
    errs.add(f, reservedMessage(name));
  return errs;
}

}  // namespace kel::model
