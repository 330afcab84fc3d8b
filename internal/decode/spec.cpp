/*
 * Resolves the defaults and limits of a tag's spec and holds the codec's shared error values.
 * Validate is the gate: the other methods compute from the fields as they are, so lengths and
 * names should have passed it first.
 */
#include "internal/decode/spec.hpp"

#include <algorithm>

#include "internal/core/gofmt.hpp"

namespace kel::decode {

// The type is qualified inside the body because the member of the same name hides it there.
ByteOrder Spec::order() const { return ByteOrder.Empty() ? decode::ByteOrder("ABCD") : ByteOrder; }

// With a terminator, a WSTRING of 10 holds 9 units. A STRING of 8 holds 7, but one of 7 still
// holds 7, as its 4 registers have a spare byte for the terminator.
int64_t Spec::MaxChars() const noexcept {
  const bool terminated = StringPadding.Terminated();
  if (DataType.Id() == Type::WSTRING) {
    if (!terminated) return StringLength;
    return StringLength > 0 ? StringLength - 1 : 0;
  }
  if (!terminated) return StringLength;
  const int64_t regs = Registers();
  // 2 × Registers − 1; for a STRING without overflow: a positive length keeps an odd
  // length and loses one place of an even one. Other types take at most 4 registers.
  const int64_t room = DataType.Id() == Type::STRING && StringLength > 0
                           ? (StringLength % 2 ? StringLength : StringLength - 1)
                           : 2 * regs - 1;
  return std::min(StringLength, room);
}

// Bit index and string length are checked only for the types that use them, so a stray bit index
// on an INT16 passes.
Err Spec::Validate() const {
  if (!DataType.Valid()) return Err::Newf("unknown data type {}", core::Quote(DataType.Name()));
  if (!ByteOrder.Empty() && !ByteOrder.Valid())
    return Err::Newf("unknown byte order {}", core::Quote(ByteOrder.Name()));
  if (DataType.Id() == Type::BOOL && (BitIndex < 0 || BitIndex > 15))
    return Err::Newf("bit index must be 0-15, got {}", BitIndex);
  if (DataType.IsText() && StringLength < 1) return Err::New("string length must be at least 1");
  if (!StringPadding.Empty() && !StringPadding.Valid())
    return Err::Newf("unknown string padding {}", core::Quote(StringPadding.Name()));
  return {};
}

// A function-local static is built on the first call, so these errors can be used even during
// another file's static initialisation.
const Err& ErrNotFinite() {
  static const Err e = Err::New("value is not a finite number");
  return e;
}

const Err& ErrNotBCD() {
  static const Err e = Err::New("not a BCD value (a digit is above 9)");
  return e;
}

const Err& ErrOutOfRange() {
  static const Err e = Err::New("value out of range");
  return e;
}

const Err& ErrWrongType() {
  static const Err e = Err::New("wrong value type");
  return e;
}

const Err& ErrNotInvertible() {
  static const Err e = Err::New(
      "this tag's expression cannot be reversed for a write: use a linear expression such as "
      "{value}/10");
  return e;
}

}  // namespace kel::decode
