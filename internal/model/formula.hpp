// Tag formulas: an expression over "{value}", the tag's value after scale and offset,
// giving the value users see. The codec cannot depend on the expression language, so
// whoever decodes tag values passes it ApplyFormula (a decode::FormulaFunc).
#pragma once

#include <string_view>

#include "internal/calc/expr.hpp"
#include "internal/core/err.hpp"

namespace kel::model {

// The parsed form of a formula, "{value}" read as the reference {self.value}; cached by
// the text as given, so each distinct formula is parsed once. A text that does not parse
// gives the parser's error, with positions counted in the text as given, and is not
// cached. Safe from any number of threads; lookups of cached texts do not block each
// other.
Result<calc::Expr> compiledFormula(std::string_view formula);

// The formula applied to value: a boolean result counts 1 or 0. A text that does not
// parse gives the parser's error; any evaluation error or a result that is not a number
// gives the codec's ErrNotFinite ("value is not a finite number").
Result<double> ApplyFormula(std::string_view formula, double value);

// Checks a formula as typed by a user: it must read {value} and no other brace group,
// and parse. The error's text is shown to the user as it is.
Err ValidateFormula(std::string_view formula);

}  // namespace kel::model
