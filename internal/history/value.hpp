// A logged value as the readers give it on: a number for aggregation, JSON for answers.
#pragma once

#include <optional>
#include <string_view>

#include "internal/core/json.hpp"
#include "internal/store/db.hpp"

namespace kel::history {

// A numeric or boolean column value as a float (true 1, false 0); none for NULL, text,
// other types and values that are not finite.
std::optional<double> ToFloat(const store::Row& r, int col);

// A float as PostgreSQL writes it ("NaN", "Infinity" and "-Infinity" included); none for
// other text.
std::optional<double> ParseFloat(std::string_view text);

// Whether the storage type counts as numeric for values, averages and summaries.
bool NumericType(std::string_view type);

// One value of a row as JSON by its storage type: numbers as numbers (non-finite ones as
// null: JSON has no form for them), booleans, texts, NULL as null.
void WriteCell(core::JsonWriter& j, std::string_view type, const store::Row& row, int col);

}  // namespace kel::history
