// Validation failures: one FieldError names the JSON path of a field and says what is
// wrong in a sentence for the user; Errors is the list, which is also an error value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::model {

struct FieldError {
  std::string Field;    // JSON path, e.g. "groups[2].tags[0].bitIndex"
  std::string Message;  // a complete sentence

  bool operator==(const FieldError&) const = default;
};

// The failures of a validator in check order, empty when all is well. As an error its
// text is the first failure only ("field: message"); the API answers the whole list.
class Errors final : public ErrorValue {
 public:
  Errors() = default;
  Errors(std::vector<FieldError> list) : list_(std::move(list)) {}

  // Appends one failure.
  void add(std::string field, std::string message) {
    list_.push_back({std::move(field), std::move(message)});
  }
  // Appends all failures of another list, keeping their order.
  void append(const Errors& other) { list_.insert(list_.end(), other.begin(), other.end()); }

  bool empty() const noexcept { return list_.empty(); }
  size_t size() const noexcept { return list_.size(); }
  const FieldError& operator[](size_t i) const { return list_[i]; }
  std::vector<FieldError>::const_iterator begin() const noexcept { return list_.begin(); }
  std::vector<FieldError>::const_iterator end() const noexcept { return list_.end(); }
  const std::vector<FieldError>& List() const noexcept { return list_; }

  // "no errors" for an empty list, else the first failure's field, ": " and message.
  std::string Text() const override;

  bool operator==(const Errors& o) const { return list_ == o.list_; }

 private:
  std::vector<FieldError> list_;
};

// The list as an error (found again with kel::As<Errors>); no error when it is empty.
Err AsError(Errors errs);
// The list of this one failure as an error.
Err Invalid(std::string field, std::string message);

}  // namespace kel::model
