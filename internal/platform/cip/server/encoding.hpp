// Tag values as read-reply data and write-request data as values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/cip/eip.hpp"
#include "internal/platform/cip/value.hpp"

namespace kel::platform::cip::server {

// A text as the 92-byte Logix STRING block: A0 02 CE 0F, LEN, 82 DATA bytes, 2 pad.
class cipStringPacker final : public Serializable {
 public:
  explicit cipStringPacker(std::string s) : s_(std::move(s)) {}
  std::vector<uint8_t> Bytes() const override;
  int Len() const override { return 92; }

 private:
  std::string s_;
};

// A text or a list of texts as STRING blocks; another value as its type code, a zero
// byte and its data.
Result<std::vector<uint8_t>> replyData(const Value& v);
// Whether replyData writes v as STRING blocks.
bool isTextValue(const Value& v);

// The type, type info, count and elements after a write's tag path.
Result<ValueList> parseWriteValues(CIPItem& r);
// The single value when the list holds one, else the list.
Value writeArgument(ValueList l);

}  // namespace kel::platform::cip::server
