// The register value codec: 16-bit register words to typed tag values and back.
// Every function is pure and safe to call from any number of threads at once; tag
// formulas are evaluated by the evaluator the caller passes (FormulaFunc, spec.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/decode/datatype.hpp"
#include "internal/decode/spec.hpp"
#include "internal/decode/value.hpp"

namespace kel::decode {

// Decodes one tag's value from the words that start at its first register. Only the
// first spec.Registers() words are read; more may be passed. Unscaled numbers give an
// Int (a Uint for UINT64), scaled ones and floats a Float, BOOL a Bool, texts a String;
// DATETIME gives Unix milliseconds. A formula goes through formulas. Allocates only for
// texts.
Result<Value> Words(std::span<const uint16_t> words, const Spec& spec, FormulaFunc formulas);

// One coil or discrete input as a decoded value.
inline Value Bit(bool state) { return Value(state); }

struct OrderValue {
  std::string_view order;      // one of ByteOrders
  std::optional<Value> value;  // none when decoding under this order fails
};

// Words under each of the four byte orders, in the order of ByteOrders.
std::array<OrderValue, 4> AllByteOrders(std::span<const uint16_t> words, const Spec& spec,
                                        FormulaFunc formulas);

// A raw value (device units) as register words. Integers are cut to the width of their
// registers without a range check.
Result<std::vector<uint16_t>> Encode(const Value& raw, const Spec& spec);

// A value as users see it (after scale, offset and formula) as the words to write.
// Refusals wrap ErrOutOfRange (does not fit), ErrWrongType (wrong kind of value) or are
// ErrNotInvertible (a formula that cannot be reversed by formulas).
Result<std::vector<uint16_t>> EncodeEngineering(const Value& value, const Spec& spec,
                                                FormulaFunc formulas);

// Whether a value read back after a write confirms the written one, within half a raw
// unit (integers), a relative 1e-6 (FLOAT32), 1e-12 (FLOAT64) or 1 s (DATETIME).
// Symmetric; anything it cannot compare is unequal. A formula's slope widens the raw unit.
bool Equal(const Value& written, const Value& readBack, const Spec& spec, FormulaFunc formulas);

// Whether a tag with this formula may be written: true for no formula, otherwise
// whether formulas shows the formula to be linear.
bool FormulaInvertible(std::string_view formula, FormulaFunc formulas);

// A binary32 value as the 64-bit float of its shortest decimal digits (the binary32
// nearest 0.1 gives 0.1). NaN and infinities pass unchanged.
double WidenFloat32(float f) noexcept;

}  // namespace kel::decode
