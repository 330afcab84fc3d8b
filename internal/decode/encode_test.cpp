/*
 * Checks both encoders against register words written out as hex text, then sends words back
 * through Words to show that decoding undoes encoding. Each test walks a table of cases; a failed
 * ASSERT ends its test at that case, while a failed EXPECT lets the walk go on. Encode is fed raw
 * values and may cut or saturate them. EncodeEngineering is fed values as users see them, reverses
 * formula, offset and scale, and has to refuse what does not fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "internal/decode/decode.hpp"
#include "internal/decode/fake_formula_test.hpp"

namespace kel::decode {
namespace {

using testing::FakeFormula;
using testing::spec;

// Starts from the defaults of spec and sets only the conversion fields, so that a user sees
// formula(raw * scale + offset). EncodeEngineering undoes this from the outside in: the formula
// first, then (x - offset) / scale.
Spec eng(std::string type, double scale, double offset = 0, std::string formula = "") {
  Spec s = spec(type);
  // A scale of 0 acts as 1: a case below encodes -32768 with it to 8000, where a real division by
  // zero would be refused as not finite.
  s.Scale = scale;
  s.Offset = offset;
  s.Formula = formula;
  return s;
}

// Words appear in register order with four digits each, so a word swap and a byte swap look
// different: 0x01020304 is "0102 0304" plain, "0304 0102" with words swapped and "0201 0403" with
// bytes swapped.
std::string hex(const std::vector<uint16_t>& w) {
  std::string s;
  // The longest piece is a space, four digits and the closing zero, 6 bytes.
  char buf[8];
  for (uint16_t x : w) {
    std::snprintf(buf, sizeof buf, "%s%04X", s.empty() ? "" : " ", x);
    s += buf;
  }
  return s;
}

TEST(Encode, EveryTypeAndByteOrder) {
  // DCBA swaps both bytes and words for numbers. Bit 3 must still give 0008 and not 0800, which
  // shows that BOOL ignores the order.
  Spec bit3 = spec("BOOL", "DCBA");
  bit3.BitIndex = 3;
  struct Case {
    Spec spec;
    // The kind held by the Value selects the path through toInt or toFloat, so the tables spell
    // out int64_t{...} or uint64_t{...} and leave floats as plain literals.
    Value raw;
    std::string want;
  };
  // Some results traced: 70000 is 0x11170, and its low 16 bits are 1170. BCD32 99999 is 0009 9999
  // before CDAB swaps the words. For DATETIME, 86400000 ms is 86400 s or 0x15180, so 0001 5180
  // becomes 5180 0001, and -1500 ms is cut to -1 s, all ones in 32 bits.
  const Case cases[] = {
      // Integers are cut to their width, no range check.
      {spec("INT16"), int64_t{-1}, "FFFF"},
      {spec("UINT16"), int64_t{70000}, "1170"},
      {spec("INT16", "BADC"), int64_t{0x0102}, "0201"},
      {spec("INT16", "CDAB"), int64_t{0x0102}, "0102"},
      {spec("WORD"), uint64_t{65535}, "FFFF"},
      {spec("INT16"), 12.9, "000C"},  // a float is truncated toward zero
      {spec("INT16"), -12.9, "FFF4"},
      {spec("INT32", "ABCD"), int64_t{0x01020304}, "0102 0304"},
      {spec("INT32", "CDAB"), int64_t{0x01020304}, "0304 0102"},
      {spec("INT32", "BADC"), int64_t{0x01020304}, "0201 0403"},
      {spec("INT32", "DCBA"), int64_t{0x01020304}, "0403 0201"},
      {spec("UDINT"), int64_t{-1}, "FFFF FFFF"},
      {spec("INT64", "ABCD"), int64_t{0x0102030405060708}, "0102 0304 0506 0708"},
      {spec("INT64", "CDAB"), int64_t{1}, "0001 0000 0000 0000"},
      {spec("INT64", "BADC"), int64_t{0x0102030405060708}, "0201 0403 0605 0807"},
      {spec("INT64", "DCBA"), int64_t{0x0102030405060708}, "0807 0605 0403 0201"},
      {spec("ULINT"), std::numeric_limits<uint64_t>::max(), "FFFF FFFF FFFF FFFF"},
      {spec("UINT64"), 1.8446744073709550e19, "FFFF FFFF FFFF F800"},  // past 2^63 as a float
      // Floats outside the 64-bit range saturate; NaN gives 0.
      {spec("INT64"), -1e300, "8000 0000 0000 0000"},
      {spec("UINT64"), 1e300, "FFFF FFFF FFFF FFFF"},
      {spec("INT16"), std::numeric_limits<double>::quiet_NaN(), "0000"},
      {spec("FLOAT32", "ABCD"), 0.1, "3DCC CCCD"},
      {spec("FLOAT32", "CDAB"), 0.1, "CCCD 3DCC"},
      {spec("FLOAT32", "BADC"), 0.1, "CC3D CDCC"},
      {spec("FLOAT32", "DCBA"), 0.1, "CDCC CC3D"},
      {spec("REAL"), int64_t{-2}, "C000 0000"},
      {spec("FLOAT32"), 1e39, "7F80 0000"},  // beyond binary32: infinity
      {spec("FLOAT32"), -1e39, "FF80 0000"},
      {spec("FLOAT32"), 3.4028235e38, "7F7F FFFF"},           // rounds down to the largest
      {spec("FLOAT32"), 3.4028235677973366e38, "7F80 0000"},  // the midpoint rounds up
      {spec("FLOAT64"), 0.1, "3FB9 9999 9999 999A"},
      {spec("LREAL", "DCBA"), 0.1, "9A99 9999 9999 B93F"},
      {spec("BCD16"), int64_t{1234}, "1234"},
      {spec("BCD16", "BADC"), int64_t{1234}, "3412"},
      {spec("BCD32"), int64_t{12345678}, "1234 5678"},
      {spec("BCD32", "CDAB"), int64_t{99999}, "9999 0009"},
      // DATETIME: milliseconds to whole seconds toward zero.
      {spec("DATETIME"), int64_t{1999}, "0000 0001"},
      {spec("DATETIME"), int64_t{-1500}, "FFFF FFFF"},
      {spec("DATETIME", "CDAB"), int64_t{86400000}, "5180 0001"},
      {bit3, true, "0008"},
      {bit3, false, "0000"},
      // STRING: bytes in place, padding fills the rest, only the byte swap applies.
      {spec("STRING", "", 4, "terminated"), "ABCD", "4142 4300"},
      {spec("STRING", "", 4, "space"), "AB", "4142 2020"},
      {spec("STRING", "BADC", 4, "terminated"), "ABCD", "4241 0043"},
      {spec("STRING", "CDAB", 4, "null"), "ABCD", "4142 4344"},
      {spec("STRING", "", 5), "HELLO!", "4845 4C4C 4F21"},  // raw: every byte is room
      {spec("STRING", "", 2), "\xC3\xA9\xC3\xA9", "C3A9"},
      {spec("STRING", "", 3, "terminated"), "\xC3\xA9\xC3\xA9", "C3A9 C300"},  // cut
      // WSTRING: one UTF-16 unit per register.
      {spec("WSTRING", "", 3), "Hi", "0048 0069 0000"},
      {spec("WSTRING", "", 3, "space"), "Hi", "0048 0069 0020"},
      {spec("WSTRING", "", 3, "terminated"), "Hi!", "0048 0069 0000"},
      {spec("WSTRING", "BADC", 3, "space"), "Hi", "4800 6900 2000"},
      {spec("WSTRING", "", 3), "\xF0\x9F\x98\x80\xC3\xA9", "D83D DE00 00E9"},
      {spec("WSTRING", "", 1), "\xF0\x9F\x98\x80", "D83D"},  // a pair may be cut
      {spec("WSTRING", "", 2),
       "\xFF"
       "A",
       "FFFD 0041"},  // invalid UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.DataType.Name() + " " + c.spec.ByteOrder.Name() + " " +
                 std::string(TypeName(c.raw)));
    Result<std::vector<uint16_t>> got = Encode(c.raw, c.spec);
    // Has to be an ASSERT, because the next line reads the result and there is none after an
    // error.
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(hex(*got), c.want);
  }
}

// These errors come from Encode itself and carry no sentinel, so only their text is compared. The
// spec is validated before the value is looked at, which is why a bad byte order or a missing
// string length is reported even with a usable value.
TEST(Encode, Refusals) {
  Spec boolSpec = spec("BOOL");
  struct Case {
    Spec spec;
    Value raw;
    std::string want;
  };
  // toBCD takes the four digits 2345 from 12345 and refuses because 1 is left over. The longest
  // possible string needs half its length in registers, rounded up, and has to be refused before
  // any buffer of that size is allocated.
  const Case cases[] = {
      {spec("BCD16"), int64_t{12345}, "too many digits for 4-digit BCD"},
      {spec("BCD32"), int64_t{100000000}, "too many digits for 8-digit BCD"},
      {spec("BCD32"), int64_t{-1}, "BCD cannot hold negative -1"},
      {boolSpec, int64_t{1}, "BOOL needs a bool, got int64"},
      {boolSpec, Value(), "BOOL needs a bool, got <nil>"},
      {spec("STRING", "", 4), 1.5, "STRING needs a string, got float64"},
      {spec("WSTRING", "", 4), true, "WSTRING needs a string, got bool"},
      {spec("INT16"), "12", "integer type needs a number, got string"},
      {spec("DATETIME"), true, "integer type needs a number, got bool"},
      {spec("FLOAT32"), Value(), "float type needs a number, got <nil>"},
      {spec("LREAL"), "1.5", "float type needs a number, got string"},
      {spec("INT16", "dcba"), int64_t{1}, "unknown byte order \"dcba\""},
      {spec("STRING"), "x", "string length must be at least 1"},
      {spec("STRING", "", std::numeric_limits<int64_t>::max()), "x",
       "a value of 4611686018427387904 registers is too long to encode (at most 65535)"},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint16_t>> got = Encode(c.raw, c.spec);
    // The streamed hex runs only when the assertion fails, that is, when a result exists to be
    // read.
    ASSERT_FALSE(got) << hex(*got);
    EXPECT_EQ(got.err().Text(), c.want);
  }
}

TEST(EncodeEngineering, ValuesUsersSee) {
  // The largest count of seconds that the two registers of a DATETIME hold.
  const double maxSeconds = 4294967295.0;
  Spec boolSpec = spec("BOOL");
  // The top bit of the register, so true gives 1 << 15, which is 8000.
  boolSpec.BitIndex = 15;
  struct Case {
    Spec spec;
    Value value;
    std::string want;
  };
  // With ({value}-32)/1.8 a shown 100 reverses to 100 * 1.8 + 32 = 212, which is 00D4. The
  // DATETIME case with scale 10 still gives 2 s for 1500 ms, since scale is not applied to dates;
  // 400 ms below the last second rounds up to it. "ABCDE" fits a terminated STRING of length 5
  // because its three registers hold six bytes, leaving one for the zero.
  const Case cases[] = {
      {eng("INT16", 0.1), 12.34, "007B"},  // raw 123.4 rounds to 123
      {eng("INT16", 1), 2.5, "0003"},      // halves away from zero
      {eng("INT16", 1), -2.5, "FFFD"},
      {eng("INT16", 0), int64_t{-32768}, "8000"},
      {eng("INT", 2, 10), int64_t{20}, "0005"},  // (20 − 10) / 2
      {eng("UINT16", 1), 65535.4, "FFFF"},
      {eng("UINT32", 1), uint64_t{4294967295}, "FFFF FFFF"},
      {eng("INT64", 1), -0x1p63, "8000 0000 0000 0000"},
      {eng("UINT64", 1), 0x1p64 - 2048, "FFFF FFFF FFFF F800"},
      {eng("BCD16", 0.1), 123.4, "1234"},
      {eng("FLOAT32", 1), 1e38, "7E96 7699"},
      {eng("FLOAT64", 1), 1e39, "4807 8287 F49C 4A1D"},
      {eng("REAL", 10), 1.0, "3DCC CCCD"},
      // DATETIME milliseconds to the nearest whole second.
      {eng("DATETIME", 10), int64_t{1500}, "0000 0002"},
      {eng("DATETIME", 1), 1499.0, "0000 0001"},
      {eng("DATETIME", 1), maxSeconds * 1000 - 400, "FFFF FFFF"},
      {eng("DATETIME", 1), 0.0, "0000 0000"},
      // A linear formula is reversed: {value}/10 of raw 50 shows 5.
      {eng("INT16", 1, 0, "{value}/10"), int64_t{5}, "0032"},
      {eng("INT16", 2, 0, "2*{value}+3"), int64_t{23}, "0005"},  // x = 10, raw 5
      {eng("UINT16", 1, 0, "({value}-32)/1.8"), 100.0, "00D4"},
      {boolSpec, true, "8000"},
      {spec("STRING", "", 4, "terminated"), "ABC", "4142 4300"},
      {spec("STRING", "", 5, "terminated"), "ABCDE", "4142 4344 4500"},
      {spec("WSTRING", "", 3),
       "\xF0\x9F\x98\x80"
       "A",
       "D83D DE00 0041"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.DataType.Name() + " " + c.spec.Formula + " " +
                 std::string(TypeName(c.value)));
    Result<std::vector<uint16_t>> got = EncodeEngineering(c.value, c.spec, FakeFormula);
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(hex(*got), c.want);
  }
}

// A refusal has to carry both a text for the user and a cause that Is can find, since callers tell
// the kinds of refusal apart by the cause.
TEST(EncodeEngineering, RefusalsNameTheCause) {
  const double maxSeconds = 4294967295.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Kept as pointers so that a case can name its cause and the loop can tell which one it was.
  const Err* range = &ErrOutOfRange();
  const Err* type = &ErrWrongType();
  const Err* inv = &ErrNotInvertible();
  struct Case {
    Spec spec;
    Value value;
    const Err* sentinel;
    std::string want;
  };
  // The limits are tested after rounding: -32768.6 becomes -32769 and is refused. For dates the
  // test comes before rounding, so 400 ms past the last second is refused although it would round
  // down to a value that fits. A scale of 1e-320 makes 1 / scale overflow to infinity. The upper
  // limit shown for INT64 is the largest double below 2^63, because 2^63 - 1 has no exact double.
  const Case cases[] = {
      {eng("INT16", 0.1), 3276.8, range,
       "value out of range: raw value 32768 does not fit INT16 (-32768 to 32767)"},
      {eng("INT", 1), -32768.6, range,
       "value out of range: raw value -32769 does not fit INT (-32768 to 32767)"},
      {eng("UINT32", 1), int64_t{-1}, range,
       "value out of range: raw value -1 does not fit UINT32 (0 to 4.294967295e+09)"},
      {eng("UINT16", 1), int64_t{70000}, range,
       "value out of range: raw value 70000 does not fit UINT16 (0 to 65535)"},
      {eng("INT64", 1), 0x1p63, range,
       "value out of range: raw value 9.223372036854776e+18 does not fit INT64 "
       "(-9.223372036854776e+18 to 9.223372036854775e+18)"},
      {eng("UINT64", 1), 0x1p64, range,
       "value out of range: raw value 1.8446744073709552e+19 does not fit UINT64 "
       "(0 to 1.844674407370955e+19)"},
      {eng("BCD16", 1), int64_t{10000}, range,
       "value out of range: raw value 10000 does not fit BCD16 (0 to 9999)"},
      {eng("FLOAT32", 1), 1e39, range, "value out of range: too large for FLOAT32"},
      {eng("REAL", 1), -1e39, range, "value out of range: too large for REAL"},
      {eng("FLOAT64", 1), nan, range, "value out of range: not a finite number"},
      {eng("INT16", 1e-320), int64_t{1}, range, "value out of range: not a finite number"},
      {eng("DATETIME", 1), int64_t{-1}, range,
       "value out of range: the date must be between 1970 and 2106"},
      {eng("DATETIME", 1), maxSeconds * 1000 + 400, range,
       "value out of range: the date must be between 1970 and 2106"},
      {eng("DATETIME", 1), nan, range,
       "value out of range: the date must be between 1970 and 2106"},
      {spec("STRING", "", 4, "terminated"), "ABCD", range,
       "value out of range: at most 3 characters"},
      {spec("STRING", "", 4), "\xC3\xA9\xC3\xA9\xC3\xA9", range,
       "value out of range: at most 4 characters"},  // bytes are counted
      {spec("WSTRING", "", 3), "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", range,
       "value out of range: at most 3 characters"},  // a pair counts two
      {spec("WSTRING", "", 3, "terminated"), "abc", range,
       "value out of range: at most 2 characters"},
      {spec("BOOL"), int64_t{1}, type, "wrong value type: BOOL needs true or false, got int64"},
      {spec("STRING", "", 4), int64_t{1}, type, "wrong value type: STRING needs text, got int64"},
      {spec("WSTRING", "", 4), 1.5, type, "wrong value type: WSTRING needs text, got float64"},
      {eng("INT16", 1), "10", type, "wrong value type: needs a number, got string"},
      {eng("FLOAT32", 1), true, type, "wrong value type: needs a number, got bool"},
      {eng("DATETIME", 1), Value(), type, "wrong value type: needs a number, got <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::vector<uint16_t>> got = EncodeEngineering(c.value, c.spec, FakeFormula);
    ASSERT_FALSE(got) << hex(*got);
    EXPECT_EQ(got.err().Text(), c.want);
    EXPECT_TRUE(Is(got.err(), *c.sentinel));
    // Also checks that the other cause is not found, so an error matching both would fail here.
    EXPECT_FALSE(Is(got.err(), c.sentinel == range ? *type : *range));
  }
  // Formulas that cannot be reversed are ErrNotInvertible itself.
  const Spec notInvertible[] = {
      eng("INT16", 1, 0, "{value}*{value}"), eng("FLOAT32", 1, 0, "{value}>5"),
      eng("INT16", 1, 0, "no such formula"), eng("BOOL", 1, 0, "{value}/10"),
      eng("STRING", 1, 0, "{value}/10"),     eng("DATETIME", 1, 0, "{value}/10"),
  };
  for (const Spec& s : notInvertible) {
    Spec t = s;
    // Gives the STRING case a usable length, so that the formula is the only fault in the spec.
    // The value 4 is of the wrong kind for BOOL and STRING, yet the formula is refused first.
    t.StringLength = 4;
    Result<std::vector<uint16_t>> got = EncodeEngineering(int64_t{4}, t, FakeFormula);
    ASSERT_FALSE(got) << s.Formula;
    // SameAs is stricter than Is: an error that merely wraps the sentinel with more text would not
    // do.
    EXPECT_TRUE(got.err().SameAs(*inv)) << s.DataType.Name() << " " << s.Formula;
  }
  {
    // The same formula is reversed in the table of ValuesUsersSee; without an evaluator it cannot
    // be, and the answer must be this error and not a call through null.
    EXPECT_TRUE(EncodeEngineering(int64_t{5}, eng("INT16", 1, 0, "{value}/10"), nullptr)
                    .err()
                    .SameAs(*inv));
  }
}

// Encoding then decoding gives the value back for every type and byte order, over the
// whole range of each type.
TEST(RoundTrip, EncodeThenWordsOverEachRange) {
  struct Case {
    std::string type;
    std::vector<Value> values;
  };
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  // DATETIME values are whole thousands, as Encode drops the milliseconds. 3.355449e7 lies midway
  // between the binary32 values 33554488 and 33554492 and is stored as the first, whose last bit
  // is even; decoding must return the short digits 33554490, not the stored number.
  const Case cases[] = {
      {"INT16",
       {int64_t{-32768}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{12345}, int64_t{32767}}},
      {"UINT16", {int64_t{0}, int64_t{1}, int64_t{258}, int64_t{32768}, int64_t{65535}}},
      {"INT32",
       {int64_t{-2147483648}, int64_t{-65536}, int64_t{0}, int64_t{65537}, int64_t{2147483647}}},
      {"UINT32", {int64_t{0}, int64_t{65536}, int64_t{2147483648}, int64_t{4294967295}}},
      {"INT64",
       {Value(i64min), int64_t{-1}, int64_t{0}, int64_t{0x0102030405060708}, Value(i64max)}},
      {"UINT64",
       {uint64_t{0}, uint64_t{1}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}},
      // Values as a binary32 decodes them: its shortest digits.
      {"FLOAT32",
       {0.0, 0.1, -0.1, 1.5, 23.5, -123.456, 3.4028235e38, 1.1754944e-38, 1e-45, 16777216.0,
        3.355449e7}},
      {"FLOAT64", {0.0, 0.1, -1e-300, 1.7976931348623157e308, 4.9e-324, 123456.789}},
      {"BCD16", {int64_t{0}, int64_t{7}, int64_t{1234}, int64_t{9999}}},
      {"BCD32", {int64_t{0}, int64_t{99999}, int64_t{12345678}, int64_t{99999999}}},
      {"DATETIME", {int64_t{0}, int64_t{1000}, int64_t{1767225600000}, int64_t{4294967295000}}},
  };
  for (const Case& c : cases) {
    // A round trip alone would pass if both directions ignored the order, since the two mistakes
    // cancel. The hex tables above fix the actual layout.
    for (std::string_view order : ByteOrders) {
      for (const Value& v : c.values) {
        Spec s = spec(c.type, std::string(order));
        SCOPED_TRACE(c.type + " " + std::string(order));
        Result<std::vector<uint16_t>> w = Encode(v, s);
        ASSERT_TRUE(w) << w.err().Text();
        // The decoder reads as many registers as the spec states, so the encoder must produce
        // exactly that many.
        ASSERT_EQ(static_cast<int64_t>(w->size()), s.Registers());
        Result<Value> back = Words(*w, s, nullptr);
        ASSERT_TRUE(back) << back.err().Text();
        EXPECT_EQ(*back, v);
        // The IEC alias codes the same way.
        Spec alias = s;
        // Only the type name changes; the words written under the plain name must decode to the
        // same value under the alias.
        alias.DataType = ToIEC(c.type);
        Result<Value> viaAlias = Words(*w, alias, nullptr);
        ASSERT_TRUE(viaAlias);
        EXPECT_EQ(*viaAlias, v);
      }
    }
  }
}

TEST(RoundTrip, TextsAndBits) {
  struct Case {
    std::string type;
    int64_t length;
    std::string padding;
    std::string text;
  };
  // Each text fits its field, as EncodeEngineering would refuse it otherwise. "h\xC3\xA9llo" is
  // five characters but six bytes, the full length. The emoji takes two units, so with "a" it
  // fills the three that a terminated WSTRING of 4 leaves. An empty text in a space-padded field
  // is stored as spaces only and must come back empty.
  const Case cases[] = {
      {"STRING", 8, "null", "PRESS-04"},
      {"STRING", 8, "space", "A B"},
      {"STRING", 9, "terminated", "Recipe 9"},
      {"STRING", 6, "null", "h\xC3\xA9llo"},
      {"STRING", 1, "null", "x"},
      {"WSTRING", 6, "null",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"WSTRING", 4, "terminated",
       "\xF0\x9F\x98\x80"
       "a"},
      {"WSTRING", 3, "space", ""},
  };
  for (const Case& c : cases) {
    for (std::string_view order : ByteOrders) {
      Spec s = spec(c.type, std::string(order), c.length, c.padding);
      Result<std::vector<uint16_t>> w = EncodeEngineering(c.text, s, nullptr);
      ASSERT_TRUE(w) << c.text << ": " << w.err().Text();
      Result<Value> back = Words(*w, s, nullptr);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->String(), c.text) << c.type << " " << order;
    }
  }
  // One register has 16 bits, and both states are tried at each index, since false alone would
  // give a zero word wherever the bit is read.
  for (int64_t bit = 0; bit < 16; ++bit) {
    Spec s = spec("BOOL");
    s.BitIndex = bit;
    for (bool state : {true, false}) {
      Result<std::vector<uint16_t>> w = Encode(state, s);
      ASSERT_TRUE(w);
      EXPECT_EQ(*Words(*w, s, nullptr), Value(state)) << bit;
    }
  }
}

// A value written through scale, offset and a linear formula reads back as written.
TEST(RoundTrip, EngineeringValuesReadBackEqual) {
  struct Case {
    Spec spec;
    std::vector<double> values;
  };
  // The first and last values of the integer rows mostly sit at the ends of the raw range: with
  // scale 0.01 and offset -40, -40 is raw 0 and 615.35 is raw 65535.
  const Case cases[] = {
      {eng("INT16", 0.1), {-3276.8, -0.05, 0, 12.34, 3276.7}},
      {eng("UINT16", 0.01, -40), {-40, 0, 25.55, 615.35}},
      {eng("INT32", 1, 0, "{value}/10"), {-214748364.8, 0.3, 214748364.7}},
      {eng("UINT32", 0.5, 0, "({value}-32)/1.8"), {-17.7, 100, 1e6}},
      {eng("FLOAT32", 2, 1), {-1e30, 0.5, 1, 3.25, 1e30}},
      {eng("FLOAT64", 0.001, 0, "2*{value}+3"), {-1e100, 0, 2.718281828459045, 1e100}},
      {eng("BCD32", 0.1), {0, 1234567.8, 9999999.9}},
      {eng("LINT", 1000), {-9.2e15, 0, 4.2e15}},
  };
  for (const Case& c : cases) {
    for (std::string_view order : ByteOrders) {
      Spec s = c.spec;
      s.ByteOrder = order;
      for (double v : c.values) {
        SCOPED_TRACE(s.DataType.Name() + " " + std::string(order) + " " + s.Formula + " " +
                     std::to_string(v));
        Result<std::vector<uint16_t>> w = EncodeEngineering(v, s, FakeFormula);
        ASSERT_TRUE(w) << w.err().Text();
        Result<Value> back = Words(*w, s, FakeFormula);
        ASSERT_TRUE(back) << back.err().Text();
        // Reading through a scale or formula gives a float even when the registers hold an
        // integer.
        EXPECT_TRUE(back->IsFloat());
        // Compared with Equal and not ==, because rounding to a raw step moves the value: 12.34
        // with scale 0.1 is stored as 123 and reads 12.3, and -0.05 is raw -0.5, stored as -1, and
        // reads -0.1.
        EXPECT_TRUE(Equal(v, *back, s, FakeFormula)) << back->Float();
      }
    }
  }
}

}  // namespace
}  // namespace kel::decode
