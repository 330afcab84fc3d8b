// Record rows through the static tables' formula language.
#include "internal/reports/recordformula.hpp"

#include <map>
#include <type_traits>
#include <variant>

#include "internal/reports/statictable.hpp"

namespace kel::reports {

// A record row in the static tables' formula language: texts, numbers and on/off go in as
// cells (a number kept as text goes as its text); the result comes back as a row value.
records::Value RecordRowFormula(std::string_view formula, const records::RowMap& row) {
  std::map<std::string, reports::Cell> cells;
  for (const auto& [k, v] : row) {
    switch (v.kind) {
      case records::Value::Kind::Null:
        cells[k] = std::monostate{};
        break;
      case records::Value::Kind::Float:
        cells[k] = v.f;
        break;
      case records::Value::Kind::Int:
        cells[k] = v.i;
        break;
      case records::Value::Kind::Bool:
        cells[k] = v.b;
        break;
      default:
        cells[k] = v.text;
        break;
    }
  }
  const reports::Cell out = rowFormula(formula, cells);
  return std::visit(
      [](const auto& c) -> records::Value {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return records::Value::Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return records::Value::Of(c);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return records::Value::Of(c);
        } else if constexpr (std::is_same_v<T, core::WallTime>) {
          return records::Value::Of(DefaultText(Cell(c)));
        } else if constexpr (std::is_arithmetic_v<T>) {
          return records::Value::Of(static_cast<double>(c));
        } else {
          return records::Value::Of(DefaultText(Cell(c)));
        }
      },
      out);
}

}  // namespace kel::reports
