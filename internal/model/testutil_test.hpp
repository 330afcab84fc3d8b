// Helpers shared by the model's tests: readable failure lists.
#pragma once

#include <ostream>
#include <utility>
#include <vector>

#include "internal/model/errors.hpp"

namespace kel::model {

inline void PrintTo(const FieldError& e, std::ostream* os) {
  *os << "{" << e.Field << ": " << e.Message << "}";
}

// A failure list as plain values, so that gtest prints both sides of a mismatch.
inline std::vector<FieldError> List(const Errors& errs) { return errs.List(); }

}  // namespace kel::model
