// The small rules of account fields that several changes share: a bare e-mail address,
// a password hint and the length of a text a person reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::accounts {

// "Enter one email address, such as ..." and the example address.
extern const std::string_view kEmailMessage;

// One bare address as a person types it: the text is exactly one RFC 5322 addr-spec
// (dot-atoms on both sides of the at sign), no display name, no comment, shorter than
// 255 bytes.
bool PlainEmail(std::string_view text);

// The address of a create or change: absent stays absent; otherwise trimmed, empty
// meaning none. A non-empty address must be PlainEmail, at most 254 bytes and have a
// dot after its last at sign; else the refusal of field email (VALIDATION_FAILED).
Result<std::optional<std::string>> CleanEmail(const std::optional<std::string>& address);

// The cleaned password hint (white-space runs made one space, ends trimmed), or the
// message that refuses it: longer than 100 characters, or containing the password
// (both lower-cased and without spaces) when both are not empty.
struct CleanedHint {
  std::string hint;
  std::string message;  // empty when the hint is good
};
CleanedHint CleanHint(std::string_view hint, std::string_view password);

// The number of Unicode code points of s (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

// The refusal of one field: VALIDATION_FAILED with the list of that one failure.
kel::Err Invalid(std::string_view field, std::string_view message);

}  // namespace kel::accounts
