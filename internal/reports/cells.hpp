// Cell values of logged rows and the helpers every table of a report dashboard shares:
// numbers of cells, their texts, data formats, aggregates and cell links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/core/clock.hpp"

namespace date {
class time_zone;
}

namespace kel::reports {

// A value of a column type the cell kinds do not cover (numeric(20,0) …): its exact
// text as the database wrote it. Never a number.
struct OtherCell {
  std::string Text{};
  bool operator==(const OtherCell&) const = default;
};

// One cell of a logged row: nothing (NULL), an instant, a boolean, 16/32/64-bit
// integers, 32/64-bit floats, a text, or another kind.
using Cell = std::variant<std::monostate, core::WallTime, bool, int16_t, int32_t, int64_t, float,
                          double, std::string, OtherCell>;

inline bool IsNothing(const Cell& c) { return std::holds_alternative<std::monostate>(c); }

// The default text form: numbers in shortest form, booleans "true"/"false", instants in
// RFC 3339 UTC, texts and other kinds as they are, nothing empty.
std::string DefaultText(const Cell& c);

// The number a cell stands for in rules and graphs: numbers and booleans; texts
// trimmed and lower-cased, "on"/"true" 1, "off"/"false" 0, else read wholly as a finite
// float. Nothing, instants and other kinds are no numbers.
std::optional<double> ruleNumber(const Cell& c);
// Numbers of aggregates: like ruleNumber, but a text must read wholly as a number (the
// words are none).
std::optional<double> numOf(const Cell& c);
// numOf with booleans as 1 and 0.
std::optional<double> numOrBool(const Cell& c);

// |x|·10^d nudged by 1e-9, rounded half away from zero, in shortest fixed form; d the
// decimals clamped to 0..10, 2 when none; no negative zero.
std::string cellNum(std::optional<int> decimals, double x);
// The plain text: nothing empty, a 64-bit float by cellNum, a boolean TRUE/FALSE.
std::string toText(const Cell& c);

struct dataFormat {
  std::string kind{};
  std::optional<int> decimals{};
  bool thousands = false;
  std::string prefix{}, suffix{};
  // Anything beyond the plain automatic form.
  bool Set() const {
    return (!kind.empty() && kind != "auto") || thousands || !prefix.empty() || !suffix.empty();
  }
};

struct cellEvent {
  std::string action{}, target{};
  bool newTab = false;
};

struct colStyle {
  double width = 0;
  std::string align{};
  bool bold = false, italic = false;
  std::string color{}, bg{};
  double size = 0;
  std::string font{};
  std::optional<dataFormat> format{};
  std::optional<cellEvent> event{};
};

// loc null: UTC.
std::string formatValue(const Cell& c, const std::optional<dataFormat>& f,
                        std::optional<int> defaultDecimals, const date::time_zone* loc);

// count, first, last, sum, avg, min, max over the values that are not nothing or empty.
Cell aggregateVals(std::string_view name, const std::vector<Cell>& vals);

// The link of a cell: http(s) only, "{value}" (any case) replaced by the text escaped as
// one path segment; empty for no link.
std::string linkURL(const std::optional<cellEvent>& ev, std::string_view text);

// Fixed notation with exactly d decimals (0..10), correctly rounded from the stored
// binary value; "-0.00" loses its sign.
std::string fixedDecimals(double x, int d);

// t in loc (UTC when null) by the date format f.
std::string localFormat(core::WallTime t, const date::time_zone* loc, const char* f);

// "YYYY-MM-DD HH:MM:SS" of t in loc.
std::string localDateTime(core::WallTime t, const date::time_zone* loc);

}  // namespace kel::reports
