// Report forms and calculated columns: their checks, the typed inputs of a run, the
// form of a result filled from history and from what a person typed, the calculated
// columns, and the form's CSV block. The form's PDF boxes are in formpdf.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"
#include "internal/reports/build.hpp"
#include "internal/reports/reports.hpp"
#include "internal/reports/result.hpp"
#include "internal/store/db.hpp"

namespace kel::catalog {
class Catalog;
}

namespace kel::reports {

// (field path, message) of the first failing rule; both empty when valid.
Check validate(const Form& f);
// index is the calc's place; dataColumns the report's tag columns, plus 4 with OEE.
Check validate(const Calc& c, size_t index, size_t dataColumns);

struct CheckAnswer {
  std::string Condition{}, Remarks{};
};

// What a person types into a report's form when making it.
struct FormInput {
  std::vector<std::pair<std::string, std::string>> Fields{};  // by field label, in order
  std::vector<CheckAnswer> Checks{};
  std::string Conclusion{}, Remarks{};

  Check Validate() const;
};
// The JSON body of a manual run (or the stored inputs); a key of the wrong type names
// its path (code BAD_REQUEST).
kel::Result<FormInput> ParseFormInput(std::string_view json);
void WriteJSON(core::JsonWriter& w, const FormInput& in);
void WriteJSON(core::JsonWriter& w, const FormResult& f);

// The form of a result for [from, to): fixed texts, tag figures, the period, and the
// made instant; typed fields stay empty until Fill.
kel::Result<FormResult> loadForm(const core::Context& ctx, store::Q& q, const catalog::Catalog* cat,
                                 const Form& f, WallTime from, WallTime to,
                                 const date::time_zone* loc, WallTime made);
// Puts the typed inputs into the form.
void Fill(FormResult& f, const FormInput& in);

// One calculated value over the value columns handed in.
std::optional<double> of(const Calc& c, const std::vector<std::optional<double>>& values);
// Appends the calculated columns to the header, every row and the totals.
void applyCalcs(reports::Result& r, const std::vector<Calc>& calcs);

// The form block of the CSV file: an empty line, "Form", the form table's rows.
void csvForm(const reports::Result& r, safeCSV& w);

}  // namespace kel::reports
