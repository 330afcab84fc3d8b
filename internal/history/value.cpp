/*
 * Converts PostgreSQL cells, received as text, into doubles or JSON. ToFloat picks its parser by
 * the type oid of the result column, while WriteCell trusts the type name its caller passes, so
 * that name must fit the column actually selected. Text that does not parse in full gives no
 * value, never a partial number.
 */
#include "internal/history/value.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kel::history {

namespace {

// Type oids of pg_type.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700;

bool integerType(std::string_view t) { return t == "smallint" || t == "integer" || t == "bigint"; }

}  // namespace

std::optional<double> ToFloat(const store::Row& r, int col) {
  // A column number out of range gives no value here; WriteCell has no such check and needs a
  // valid one.
  if (col < 0 || col >= r.Columns() || r.IsNull(col)) return std::nullopt;
  const Oid type = PQftype(r.Raw(), col);
  const std::string_view text = r.Text(col);
  double v = 0;
  switch (type) {
    case kBool:
      return text == "t" ? 1.0 : 0.0;
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t i = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), i);
      if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
      // Above 2^53 a double cannot hold every integer: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(i);
    }
    case kFloat4:
    case kFloat8:
    case kNumeric: {
      auto res = std::from_chars(text.data(), text.data() + text.size(), v);
      if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  // NaN and infinities count as no value, as in the hourly summaries.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Matches exact spellings: numeric(10,2) is not numeric here, and WriteCell writes it as a string.
bool NumericType(std::string_view t) {
  return integerType(t) || t == "numeric(20,0)" || t == "real" || t == "double precision";
}

void WriteCell(core::JsonWriter& j, std::string_view type, const store::Row& row, int col) {
  if (row.IsNull(col)) {
    j.Null();
    return;
  }
  std::string_view t = row.Text(col);
  // The digits are copied unparsed, so a value such as 18446744073709551615 keeps them all, where
  // a double would round it.
  if (integerType(type) || type == "numeric(20,0)") {
    if (t.empty() || t == "NaN")
      j.Null();
    else
      j.Raw(t);
  } else if (type == "double precision" || type == "real") {
    auto v = ParseFloat(t);
    if (!v)
      j.Null();
    else if (type == "real")
      j.Float(static_cast<float>(*v));
    else
      j.Double(*v);
  } else if (type == "boolean") {
    j.Bool(t == "t" || t == "true");
  } else {
    j.String(t);
  }
}

}  // namespace kel::history
