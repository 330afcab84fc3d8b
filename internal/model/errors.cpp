/*
 * Gives a list of validation failures its one-line text and wraps it as an error value.
 */
#include "internal/model/errors.hpp"

namespace kel::model {

std::string Errors::Text() const {
  if (list_.empty()) return "no errors";
  return list_.front().Field + ": " + list_.front().Message;
}

Err AsError(Errors errs) {
  // Wrapped, an empty list would still count as an error.
  if (errs.empty()) return {};
  return Err::Of(std::move(errs));
}

Err Invalid(std::string field, std::string message) {
  return Err::Of(Errors({{std::move(field), std::move(message)}}));
}

}  // namespace kel::model
