// Spec: how one tag's value sits in registers. Also the codec's error values and the
// type of the tag-formula evaluator its callers pass, for formulas it cannot parse itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/decode/datatype.hpp"

namespace kel::decode {

// A plain record, compared field by field. The model builds it from a tag with 0 for an
// unset bit index or string length.
struct Spec {
  decode::DataType DataType;            // codec or IEC name
  decode::ByteOrder ByteOrder;          // empty means ABCD
  int64_t BitIndex = 0;                 // bit of a BOOL inside its register, 0 = least significant
  int64_t StringLength = 0;             // bytes of a STRING, UTF-16 code units of a WSTRING
  decode::StringPadding StringPadding;  // empty means null
  double Scale = 0;                     // multiplier of the raw value; 0 means 1
  double Offset = 0;                    // added after the scale
  std::string Formula;                  // over "{value}", applied last; empty means none

  // ByteOrder, or ABCD when it is empty.
  decode::ByteOrder order() const;
  // Scale, or 1 when it is 0.
  double scale() const noexcept { return Scale == 0 ? 1 : Scale; }
  // The number of 16-bit registers a value takes; 0 for an unknown type.
  int64_t Registers() const noexcept {
    switch (DataType.Id()) {
      case Type::BOOL:
      case Type::INT16:
      case Type::UINT16:
      case Type::BCD16:
        return 1;
      case Type::INT32:
      case Type::UINT32:
      case Type::FLOAT32:
      case Type::BCD32:
      case Type::DATETIME:
        return 2;
      case Type::INT64:
      case Type::UINT64:
      case Type::FLOAT64:
        return 4;
      case Type::STRING:
        // (StringLength + 1) / 2, written so that the largest length cannot overflow.
        if (StringLength > 0) return StringLength / 2 + StringLength % 2;
        return (StringLength + 1) / 2;
      case Type::WSTRING:
        return StringLength;
      case Type::Unknown:
        break;
    }
    return 0;
  }
  // The most characters a text tag can hold.
  int64_t MaxChars() const noexcept;
  // Whether a numeric value decodes to a float through scale, offset or formula.
  bool Scaled() const noexcept {
    return DataType.Numeric() && (!(scale() == 1) || Offset != 0 || !Formula.empty());
  }
  // The first failed check, as a plain error; none when the spec is usable.
  Err Validate() const;

  bool operator==(const Spec&) const = default;
};

// The codec's error values, recognised with kel::Is also when wrapped.
const Err& ErrNotFinite();      // "value is not a finite number"
const Err& ErrNotBCD();         // "not a BCD value (a digit is above 9)"
const Err& ErrOutOfRange();     // "value out of range"
const Err& ErrWrongType();      // "wrong value type"
const Err& ErrNotInvertible();  // a tag formula that cannot be reversed for a write

// The tag-formula evaluator: the formula text and the value after scale and offset in,
// the value users see (or an error) out. The codec does not know the expression language,
// so whoever decodes or encodes tag values passes it the model's evaluator
// (model::ApplyFormula). Null stands for none, where no spec carries a formula: a formula
// then fails with ErrNotFinite and none counts as linear.
using FormulaFunc = Result<double> (*)(std::string_view formula, double value);

}  // namespace kel::decode
