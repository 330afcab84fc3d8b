// Helpers shared by the model's tests: readable failure lists and a tag shorthand.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/errors.hpp"
#include "internal/model/model.hpp"

namespace kel::model {

inline void PrintTo(const FieldError& e, std::ostream* os) {
  *os << "{" << e.Field << ": " << e.Message << "}";
}

// A failure list as plain values, so that gtest prints both sides of a mismatch.
inline std::vector<FieldError> List(const Errors& errs) { return errs.List(); }

inline Tag tag(std::string name, std::string type, int64_t address = 0) {
  Tag t;
  t.Name = std::move(name);
  t.DataType = std::move(type);
  t.Address = address;
  return t;
}

}  // namespace kel::model
