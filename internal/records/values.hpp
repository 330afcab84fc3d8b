// Record row values: coercion of typed and imported values to their column's type,
// defaults of new rows, formula columns, the bound, required and rule checks of one row
// and the duplicate check of a batch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// A row's cells by key, in key order. A row holds a few dozen cells at most, so one
// sorted array is cheaper than a tree node per cell, both to build and to free; a table
// holds up to 50,000 rows. Pointers into it do not survive an insertion or erasure.
class RowMap {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = size_t;

  RowMap() = default;
  // As a map is made from a list: the first of equal keys stays.
  RowMap(std::initializer_list<value_type> cells) {
    for (const value_type& c : cells) try_emplace(c.first, c.second);
  }

  iterator begin() { return cells_.begin(); }
  iterator end() { return cells_.end(); }
  const_iterator begin() const { return cells_.begin(); }
  const_iterator end() const { return cells_.end(); }
  const_iterator cbegin() const { return cells_.cbegin(); }
  const_iterator cend() const { return cells_.cend(); }
  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  void clear() { cells_.clear(); }
  void reserve(size_t n) { cells_.reserve(n); }
  // Moves the cells of from into an array of their exact size; from is left empty and
  // keeps its room for the next use.
  void TakeFrom(RowMap& from) {
    cells_.clear();
    cells_.reserve(from.size());
    std::move(from.cells_.begin(), from.cells_.end(), std::back_inserter(cells_));
    from.cells_.clear();
  }

  iterator find(std::string_view k) {
    auto it = lower(k);
    return it != cells_.end() && it->first == k ? it : cells_.end();
  }
  const_iterator find(std::string_view k) const {
    auto it = const_cast<RowMap*>(this)->lower(k);
    return it != cells_.end() && it->first == k ? const_iterator(it) : cells_.cend();
  }
  bool contains(std::string_view k) const { return find(k) != end(); }
  size_t count(std::string_view k) const { return contains(k) ? 1 : 0; }
  Value& at(std::string_view k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("RowMap::at");
    return it->second;
  }
  const Value& at(std::string_view k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("RowMap::at");
    return it->second;
  }
  Value& operator[](std::string_view k) { return try_emplace(k).first->second; }

  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string_view k, A&&... a) {
    auto it = lower(k);
    if (it != cells_.end() && it->first == k) return {it, false};
    it = cells_.emplace(it, std::piecewise_construct, std::forward_as_tuple(k),
                        std::forward_as_tuple(std::forward<A>(a)...));
    return {it, true};
  }
  template <class V>
  std::pair<iterator, bool> emplace(std::string_view k, V&& v) {
    return try_emplace(k, std::forward<V>(v));
  }
  std::pair<iterator, bool> insert(value_type c) {
    return try_emplace(c.first, std::move(c.second));
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view k, V&& v) {
    auto r = try_emplace(k);
    r.first->second = std::forward<V>(v);
    return r;
  }
  size_t erase(std::string_view k) {
    auto it = find(k);
    if (it == end()) return 0;
    cells_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return cells_.erase(it); }
  template <class P>
  friend size_t erase_if(RowMap& m, P pred) {
    return std::erase_if(m.cells_, pred);
  }

  friend bool operator==(const RowMap& a, const RowMap& b) { return a.cells_ == b.cells_; }

 private:
  iterator lower(std::string_view k) {
    return std::lower_bound(
        cells_.begin(), cells_.end(), k,
        [](const value_type& c, std::string_view key) { return c.first < key; });
  }
  std::vector<value_type> cells_;
};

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
// False when Coerce takes every value for the column: a text without a length limit.
bool CoerceMayRefuse(const Column& c);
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
// The keys of the cells CheckRow reads: its problems depend on these cells alone.
std::set<std::string> CheckedKeys(const Table& t);

// The comparison key of a row for a set of columns; empty when any part is empty.
std::string keyOf(const RowMap& row, const std::vector<std::string>& keys);
std::vector<Problem> Duplicates(const std::map<int64_t, RowMap>& batch,
                                const std::map<int64_t, RowMap>& stored, const Table& t);

}  // namespace kel::records
