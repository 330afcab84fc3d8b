// Record row values: coercion of typed and imported values to their column's type,
// defaults of new rows, formula columns, the bound, required and rule checks of one row
// and the duplicate check of a batch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/json.hpp"
#include "internal/records/table.hpp"

namespace date {
class time_zone;
}

namespace kel::records {

// One cell: null, text, 64-bit float, 64-bit integer or bool. Two further kinds arrive
// from outside: a stored number that reads as neither integer nor float (kept as its
// number text), and a list or object from a browser (kept as its compact JSON text).
struct Value {
  enum class Kind { Null, Text, Float, Int, Bool, NumText, JSON };
  Kind kind = Kind::Null;
  std::string text;  // Text, NumText, JSON
  double f = 0;
  int64_t i = 0;
  bool b = false;

  static Value Null() { return {}; }
  static Value Of(std::string s) { return Value{Kind::Text, std::move(s)}; }
  static Value Of(double v) { return Value{Kind::Float, {}, v}; }
  static Value Of(int64_t v) { return Value{Kind::Int, {}, 0, v}; }
  static Value Of(bool v) { return Value{Kind::Bool, {}, 0, 0, v}; }
  static Value Number(std::string s) { return Value{Kind::NumText, std::move(s)}; }
  static Value Raw(std::string json) { return Value{Kind::JSON, std::move(json)}; }

  bool IsNull() const { return kind == Kind::Null; }
  friend bool operator==(const Value& a, const Value& b);
};

using RowMap = std::map<std::string, Value>;

// Lower case by Unicode simple mapping.
std::string Lower(std::string_view s);

bool isEmpty(const Value& v);
std::optional<double> num(const Value& v);
// Shortest round-trip decimal text, never in exponent form.
std::string fmtNum(double v);
// The printed form: floats shortest, in exponent form from exponent 6 and below -4.
std::string Printed(const Value& v);
// fmtNum when num takes v, else the printed form; then the unit after a space.
std::string show(const Column& c, const Value& v);

// Writes v as JSON; a NaN or infinite float is an error and nothing is written.
kel::Err WriteValue(core::JsonWriter& w, const Value& v);
// The JSON object of the map, or the encoding error.
Result<std::string> RowJSON(const RowMap& row);

struct Coerced {
  Value value;
  std::string code, message;  // empty code: success
};
// One given value in the column's stored form. zone must be given.
Coerced Coerce(const Value& v, const date::time_zone* zone, const Column& c);
// A spreadsheet serial day number, 1..2958465, as an instant in zone (whole seconds:
// serials reach the year 9999).
std::optional<std::chrono::sys_seconds> excelSerial(std::string_view s,
                                                    const date::time_zone* zone);

// Fills the empty cells of a new row: next, user, today and now, or a literal through
// Coerce. now is read in zone (UTC when null). next holds the largest number used per key.
void Defaults(RowMap& row, std::string_view user, core::WallTime now, const date::time_zone* zone,
              const std::map<std::string, double>& next, const Table& t);

// A row formula over the row (the static-table formula language). Its result is null,
// a float, a text or a bool; an instant arrives as its RFC 3339 text.
using RowFormula = std::function<Value(std::string_view formula, const RowMap& row)>;
// Sets every formula column in definition order; each result is in the row before the
// next formula runs.
void Compute(RowMap& row, const Table& t, const RowFormula& eval);

std::vector<Problem> CheckRow(const RowMap& row, const Table& t);

// The comparison key of a row for a set of columns; empty when any part is empty.
std::string keyOf(const RowMap& row, const std::vector<std::string>& keys);
std::vector<Problem> Duplicates(const std::map<int64_t, RowMap>& batch,
                                const std::map<int64_t, RowMap>& stored, const Table& t);

}  // namespace kel::records
