// Driver errors and the codec form of item values.
#include "internal/driver/driver.hpp"

#include "internal/decode/decode.hpp"

namespace kel::driver {

// A code outside the table counts as not answered, just like UNKNOWN.
bool IsAnswered(std::string_view code) noexcept {
  for (const CodeInfo& c : Codes)
    if (c.Code == code) return c.Answered;
  return false;
}

const kel::Err& ErrNotSupported() {
  static const kel::Err e =
      NewError(std::string(kCodeNotSupported), "The driver does not support this operation.");
  return e;
}

Result<RawRange> ItemDriver::ReadRange(const core::Context&, const Range&) {
  return ErrNotSupported();
}
kel::Err ItemDriver::WriteMasked(const core::Context&, uint16_t, uint16_t, uint16_t) {
  return ErrNotSupported();
}
kel::Err ItemDriver::WriteRange(const core::Context&, const driver::WriteRange&) {
  return ErrNotSupported();
}

// Sees the mark through wrapping errors too, whereas MarkSent sets it only on an outermost Error.
bool RequestSent(const kel::Err& err) noexcept {
  const Error* d = kel::As<Error>(err);
  return d && d->Sent;
}

kel::Err MarkSent(const kel::Err& err) {
  // The cast looks at the outermost error alone. Finding an inner Error with As and returning its
  // copy would lose the text wrapped around it.
  const auto* d = dynamic_cast<const Error*>(err.Get());
  if (!d || d->Sent) return err;
  // The payload is const and may be shared, as with ErrNotSupported, so the mark goes on a copy
  // that keeps code, message and cause.
  Error copy = *d;
  copy.Sent = true;
  return kel::Err::Of(std::move(copy));
}

std::string_view CodeView(const kel::Err& err) noexcept {
  if (const Error* d = kel::As<Error>(err)) return d->Code;
  return kCodeUnknown;
}

std::string CodeOf(const kel::Err& err) { return std::string(CodeView(err)); }

namespace {

// The codec's view of an item: its own type and length, everything else neutral.
decode::Spec itemSpec(const Item& item) {
  decode::Spec s;
  s.DataType = item.DataType;
  // Most significant word first: an INT32 of 0x12345678 becomes 0x1234, 0x5678.
  s.ByteOrder = decode::ByteOrder("ABCD");
  s.StringLength = item.StringLength;
  s.Scale = 1;
  return s;
}

}  // namespace

Result<std::vector<uint16_t>> ToWords(const Item& item, const decode::Value& value) {
  // BOOL never reaches the codec; numbers and strings are refused rather than converted, so 1 is
  // not taken for true.
  if (item.DataType.Name() == "BOOL") {
    if (!value.IsBool())
      return kel::Err::Newf("BOOL needs true or false, got {}", decode::TypeName(value));
    return std::vector<uint16_t>{static_cast<uint16_t>(value.Bool() ? 1 : 0)};
  }
  return decode::Encode(value, itemSpec(item));
}

Result<decode::Value> FromWords(const Item& item, std::span<const uint16_t> words) {
  if (item.DataType.Name() == "BOOL") {
    if (words.empty()) return kel::Err::New("no value");
    // Higher bits are ignored: 3 gives true and 2 gives false.
    return (words[0] & 1) != 0;
  }
  return decode::Words(words, itemSpec(item), nullptr);  // an item's spec has no formula
}

}  // namespace kel::driver
