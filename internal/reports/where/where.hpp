// Filter conditions on data-table rows and their translation into SQL. One format for
// every reader of logged rows; values always travel as bound parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/store/db.hpp"

namespace boost::json {
class value;
}

namespace kel::reports {

// One simple condition (Column, Op, Values) or a group (Any or All). A list of
// conditions reads as "all of".
struct WhereCond {
  std::string Column;
  std::string Op;
  std::vector<std::string> Values;
  std::vector<WhereCond> Any;
  std::vector<WhereCond> All;

  bool IsGroup() const { return !Any.empty() || !All.empty(); }
};

// Keys "column", "op", "values", "any", "all", each left out when empty.
void WriteJSON(core::JsonWriter& w, const WhereCond& c);

// Reads a JSON list of conditions. Nesting deeper than maxDepth groups, or a shape that
// is not a condition, is an error; the caller cleans what it gets.
kel::Result<std::vector<WhereCond>> ReadConds(const boost::json::value& v, int maxDepth = 8);

// The conditions a person sent, cleaned before they reach SQL: values are trimmed, blank
// ones and ones over 200 bytes dropped and at most 200 kept; a leaf on ts, without a
// column or without a value left is dropped, and so is a group left empty. Refused (the
// text in refusal, nothing given): an unknown operator, a group with both lists, groups
// nested more than 3 deep, more than 20 leaves kept. refusal is empty when accepted.
std::vector<WhereCond> CleanConds(const std::vector<WhereCond>& in, std::string& refusal);

// A filter value as a number the way numeric columns read it: commas count as
// thousands separators ("1,250.5" is 1250.5), a leading plus is allowed, and the number
// must be finite. None when the value is not such a number.
std::optional<double> ParseNumber(std::string_view s);

// s as a LIKE pattern that matches it as written: its "%" and "_" are no wildcards (a
// backslash, LIKE's own escape character, escapes them and itself).
std::string LikeLiteral(std::string_view s);

// column name -> storage type of one data table.
using ColumnTypes = std::map<std::string, std::string, std::less<>>;

// The conditions as SQL text over the table's columns (empty: no condition), with one
// argument appended to args per placeholder; placeholders are numbered after what args
// already holds. Conditions on columns missing from cols are dropped. Expects cleaned
// conditions (bounded depth and count).
std::string CondSQL(const ColumnTypes& cols, const std::vector<WhereCond>& conds,
                    store::Args& args);

// One group's text in brackets: its Any members joined by OR when it has some, else its
// All members joined by AND; empty when none of its members gives a text.
std::string groupSQL(const ColumnTypes& cols, store::Args& args, const WhereCond& group);

// One simple condition over the quoted column; empty for an operator it does not know.
std::string oneCond(std::string_view quoted, std::string_view type, std::string_view op,
                    const std::vector<std::string>& values, store::Args& args);

}  // namespace kel::reports
