// The recipe CSV file of one template: one column per field and "_master", one line
// per recipe with its own values. Cells that a spreadsheet could run are guarded.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/recipes/recipes.hpp"

namespace kel::recipes {

// The cell of a stored value of field f.
std::string cell(const Field& f, const Value& v);
// SafeCell undone: an apostrophe before a formula start is dropped.
std::string unsafeCell(std::string_view s);
// The header, then each recipe's own values and its master's display name (guarded),
// through a 4,096-byte buffer onto sink.
kel::Err WriteCSV(const Template& t, const std::vector<Recipe>& list,
                  const std::function<kel::Err(std::string_view)>& sink);

}  // namespace kel::recipes
