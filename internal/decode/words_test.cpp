/*
 * Checks Words and AllByteOrders against literal registers, with expected results written out by
 * hand. The table tests give each case its own spec, built by spec, scaled or boolAt, and compare
 * values through show, so a result of the wrong kind fails even when its number is right. Refusals
 * are compared by their text and, for the shared errors, by identity as well. Formulas go through
 * FakeFormula, and most other tests pass a null evaluator. A randomized test closes the loop by
 * feeding decoded numbers to Encode and expecting the same words back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "internal/decode/decode.hpp"
#include "internal/decode/fake_formula_test.hpp"

namespace kel::decode {
namespace {

using testing::FakeFormula;
using testing::spec;

// Scale 0 together with offset 0 means no scaling, so an INT16 of 123 stays an int. With a formula
// but scale 0 the raw value reaches the formula unchanged: 212 through ({value}-32)/1.8 gives 100,
// which holds only if the zero counts as a factor of 1.
Spec scaled(std::string type, double scale, double offset, std::string formula = "") {
  Spec s = spec(type);
  s.Scale = scale;
  s.Offset = offset;
  s.Formula = formula;
  return s;
}

// The bit is stored unchecked, so that the refusal test can pass 16. If DCBA did swap the bytes,
// bit 3 of 0x0008 would land in bit 11 and the cases for bit 3 would fail.
Spec boolAt(int64_t bit) {
  Spec s = spec("BOOL", "DCBA");  // the byte order does not apply to BOOL
  s.BitIndex = bit;
  return s;
}

// Puts the kind in front of the value, so int 1, uint 1 and float 1 are three different texts. The
// 17 significant digits tell any two different doubles apart, which is why 0.1 shows as
// 0.10000000000000001. The longest such text, with its prefix and closing zero, fits the 40 bytes.
std::string show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return "none";
    case Value::Kind::Bool:
      return v.Bool() ? "bool true" : "bool false";
    case Value::Kind::Int:
      return "int " + std::to_string(v.Int());
    case Value::Kind::Uint:
      return "uint " + std::to_string(v.Uint());
    case Value::Kind::Float: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "float %.17g", v.Float());
      return buf;
    }
    case Value::Kind::String:
      return "string \"" + v.String() + "\"";
  }
  // Reached only if kind() holds something outside the cases above; the switch has no default.
  return "?";
}

// A byte swap works inside a word and a word swap on the list. INT32 under BADC turns 0x0100
// 0x0000 into 0x0001 0x0000, which is 65536; DCBA gets the same number from 0x0000 0x0100 by also
// taking the last word first.
TEST(Words, EveryTypeAndByteOrder) {
  // The wanted Value fixes the kind too: UINT16 and UINT32 must come back as signed ints, and only
  // an unscaled UINT64 as a uint.
  struct Case {
    Spec spec;
    std::vector<uint16_t> words;
    Value want;
  };
  // Some results need a trace. FLOAT32 0x3DCC 0xCCCD must give the double 0.1, while a plain cast
  // would show 0.10000000149011612. STRING of length 5 under BADC reads the low byte of 0x4F00
  // last, a zero that is trimmed, so EHLL remains. The largest UINT64 rounds up to 2^64 as a
  // double, so scale 2 gives exactly 2^65.
  const Case cases[] = {
      // One register: only the byte swap applies.
      {spec("INT16"), {0xFFFF}, int64_t{-1}},
      {spec("INT16", "BADC"), {0x0080}, int64_t{-32768}},
      {spec("UINT16"), {0xFFFF}, int64_t{65535}},
      {spec("UINT16", "ABCD"), {0x0102}, int64_t{258}},
      {spec("UINT16", "CDAB"), {0x0102}, int64_t{258}},
      {spec("UINT16", "BADC"), {0x0102}, int64_t{513}},
      {spec("UINT16", "DCBA"), {0x0102}, int64_t{513}},
      {spec("WORD"), {0xFFFF}, int64_t{65535}},
      {spec("UINT"), {0xFFFF}, int64_t{65535}},
      {spec("INT"), {0x8000}, int64_t{-32768}},
      // Two registers, each order.
      {spec("INT32", "ABCD"), {0x0000, 0x0001}, int64_t{1}},
      {spec("INT32", "CDAB"), {0x0000, 0x0001}, int64_t{65536}},
      {spec("INT32", "BADC"), {0x0100, 0x0000}, int64_t{65536}},
      {spec("INT32", "DCBA"), {0x0000, 0x0100}, int64_t{65536}},
      {spec("DINT"), {0xFFFF, 0xFFFE}, int64_t{-2}},
      {spec("UINT32"), {0xFFFF, 0xFFFF}, int64_t{4294967295}},
      {spec("UDINT", "DCBA"), {0x0403, 0x0201}, int64_t{0x01020304}},
      {spec("DWORD", "CDAB"), {0x0304, 0x0102}, int64_t{0x01020304}},
      {spec("FLOAT32", "ABCD"), {0x3DCC, 0xCCCD}, 0.1},
      {spec("FLOAT32", "CDAB"), {0xCCCD, 0x3DCC}, 0.1},
      {spec("FLOAT32", "BADC"), {0xCC3D, 0xCDCC}, 0.1},
      {spec("FLOAT32", "DCBA"), {0xCDCC, 0xCC3D}, 0.1},
      {spec("REAL"), {0xC2F6, 0xE979}, -123.456},
      {spec("FLOAT32"), {0x0000, 0x0000}, 0.0},
      // Four registers: the whole list is reversed under CDAB and DCBA.
      {spec("INT64", "ABCD"), {0x0102, 0x0304, 0x0506, 0x0708}, int64_t{0x0102030405060708}},
      {spec("INT64", "CDAB"), {0x0708, 0x0506, 0x0304, 0x0102}, int64_t{0x0102030405060708}},
      {spec("INT64", "BADC"), {0x0201, 0x0403, 0x0605, 0x0807}, int64_t{0x0102030405060708}},
      {spec("INT64", "DCBA"), {0x0807, 0x0605, 0x0403, 0x0201}, int64_t{0x0102030405060708}},
      {spec("LINT", "CDAB"), {0x0001, 0x0000, 0x0000, 0x0000}, int64_t{1}},
      {spec("INT64"), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, int64_t{-1}},
      {spec("UINT64"), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, std::numeric_limits<uint64_t>::max()},
      {spec("ULINT", "DCBA"), {0x0100, 0, 0, 0}, uint64_t{1}},
      {spec("FLOAT64"), {0x3FB9, 0x9999, 0x9999, 0x999A}, 0.1},
      {spec("LREAL", "DCBA"), {0x9A99, 0x9999, 0x9999, 0xB93F}, 0.1},
      // BCD; leading zero nibbles end the conversion.
      {spec("BCD16"), {0x1234}, int64_t{1234}},
      {spec("BCD16", "BADC"), {0x3412}, int64_t{1234}},
      {spec("BCD16"), {0x0000}, int64_t{0}},
      {spec("BCD32"), {0x0009, 0x9999}, int64_t{99999}},
      {spec("BCD32", "CDAB"), {0x5678, 0x1234}, int64_t{12345678}},
      // DATETIME: seconds to milliseconds, never scaled.
      {spec("DATETIME"), {0x0001, 0x5180}, int64_t{86400000}},
      {spec("DATETIME", "CDAB"), {0x5180, 0x0001}, int64_t{86400000}},
      {spec("DATETIME"), {0xFFFF, 0xFFFF}, int64_t{4294967295000}},
      {scaled("DATETIME", 10, 5), {0x0001, 0x5180}, int64_t{86400000}},
      // BOOL: one bit, any byte order.
      {boolAt(3), {0x0008}, true},
      {boolAt(3), {0xFFF7}, false},
      {boolAt(15), {0x8000}, true},
      {boolAt(0), {0x0001}, true},
      // STRING: trailing zeros and blanks go, inner zeros go, the rest stays.
      {spec("STRING", "", 5), {0x4845, 0x4C4C, 0x4F00}, "HELLO"},
      {spec("STRING", "BADC", 5), {0x4845, 0x4C4C, 0x4F00}, "EHLL"},
      {spec("STRING", "DCBA", 5), {0x4845, 0x4C4C, 0x4F00}, "EHLL"},
      {spec("STRING", "CDAB", 5), {0x4845, 0x4C4C, 0x4F00}, "HELLO"},  // words never move
      {spec("STRING", "", 5), {0x4142, 0x0043, 0x4400}, "ABCD"},
      {spec("STRING", "", 6), {0x4142, 0x2000, 0x2020}, "AB"},
      {spec("STRING", "", 6), {0x2041, 0x2042, 0x0000}, " A B"},
      {spec("STRING", "", 4), {0x0000, 0x0000}, ""},
      {spec("STRING", "", 4), {0xC3A9, 0x2020}, "\xC3\xA9"},  // é stays whole
      // WSTRING: one UTF-16 unit per register, pairs joined.
      {spec("WSTRING", "", 3), {0x0048, 0x0069, 0x0000}, "Hi"},
      {spec("WSTRING", "BADC", 3), {0x4800, 0x6900, 0x2000}, "Hi"},
      {spec("WSTRING", "", 4), {0xD83D, 0xDE00, 0x00E9, 0x0020}, "\xF0\x9F\x98\x80\xC3\xA9"},
      {spec("WSTRING", "", 3), {0x0041, 0x0000, 0x0042}, "AB"},
      // Scaled: scale and offset first, the result a float.
      {scaled("INT16", 0, 0), {123}, int64_t{123}},
      {scaled("INT16", 0.5, 0), {123}, 61.5},
      {scaled("INT16", 2, 1), {123}, 247.0},
      {scaled("UINT16", 1, -0.5), {1}, 0.5},
      {scaled("UINT64", 2, 0), {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0x1p65},
      {scaled("BCD16", 0.1, 0), {0x0125}, 12.5},
      {scaled("FLOAT32", 10, 0), {0x3DCC, 0xCCCD}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.DataType.Name() + " " + c.spec.ByteOrder.Name());
    // The null evaluator is enough here because no case has a formula.
    Result<Value> got = Words(c.words, c.spec, nullptr);
    // The assertion must come before the dereference below. It leaves the whole test, so the cases
    // after a failing one do not run.
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(show(*got), show(c.want));
  }
}

// The span may be longer than the type needs, and decoding starts at its first word. INT32 takes
// 0x0000 0x0001 and leaves the other two words alone; the subspan moves the start to 0x0001.
TEST(Words, ReadsOnlyItsRegistersAndIgnoresTheRest) {
  const std::vector<uint16_t> block = {0x0000, 0x0001, 0xDEAD, 0xBEEF};
  EXPECT_EQ(show(*Words(block, spec("INT32"), nullptr)), "int 1");
  EXPECT_EQ(show(*Words(std::span(block).subspan(1), spec("INT16"), nullptr)), "int 1");
  EXPECT_EQ(show(*Words(block, spec("STRING", "", 1), nullptr)), "string \"\"");  // one byte: zero
}

// The spec is checked first, then the register count, then the value, so a case shows the first
// check that it fails. The huge STRING length must be refused by the count before it sizes a
// buffer or an index; its (2^63 - 1) bytes round up to 2^62 registers.
TEST(Words, RefusalsAndMalformedInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The bits are cut into four words below, the most significant first, as ABCD expects; each
  // uint16_t conversion keeps the low 16 bits.
  const uint64_t nanBits = std::bit_cast<uint64_t>(nan);
  struct Case {
    Spec spec;
    std::vector<uint16_t> words;
    std::string want;
    // Null where the error is built for the case, as with the register counts, and only its text
    // can be compared.
    const Err* sentinel;
  };
  // BCD digits are checked from the lowest nibble up: 0x12A4 passes the 4 and stops at the A. In
  // 0xF000 0x0000 the bad digit is the top one, found only after seven zeros.
  const Case cases[] = {
      {spec("DINT"), {1}, "DINT needs 2 registers, got 1", nullptr},
      {spec("INT32"), {}, "INT32 needs 2 registers, got 0", nullptr},
      {spec("LREAL"), {1, 2, 3}, "LREAL needs 4 registers, got 3", nullptr},
      {spec("INT16"), {}, "INT16 needs 1 registers, got 0", nullptr},
      {boolAt(0), {}, "BOOL needs 1 registers, got 0", nullptr},
      {spec("STRING", "", 5), {1, 2}, "STRING needs 3 registers, got 2", nullptr},
      {spec("WSTRING", "", 5), {1, 2, 3, 4}, "WSTRING needs 5 registers, got 4", nullptr},
      {spec("STRING", "", std::numeric_limits<int64_t>::max()),
       {1, 2},
       "STRING needs 4611686018427387904 registers, got 2",
       nullptr},
      {spec("FLOAT32"), {0x7FC0, 0x0000}, "value is not a finite number", &ErrNotFinite()},
      {spec("FLOAT32"), {0x7F80, 0x0000}, "value is not a finite number", &ErrNotFinite()},
      {spec("REAL", "CDAB"), {0x0000, 0xFF80}, "value is not a finite number", &ErrNotFinite()},
      {spec("FLOAT64"),
       {uint16_t(nanBits >> 48), uint16_t(nanBits >> 32), uint16_t(nanBits >> 16),
        uint16_t(nanBits)},
       "value is not a finite number",
       &ErrNotFinite()},
      {spec("FLOAT64"), {0x7FF0, 0, 0, 0}, "value is not a finite number", &ErrNotFinite()},
      {scaled("FLOAT32", 0, 0, "{value}/10"),
       {0x7FC0, 0},
       "value is not a finite number",
       &ErrNotFinite()},
      {spec("BCD16"), {0x12A4}, "not a BCD value (a digit is above 9)", &ErrNotBCD()},
      {spec("BCD32"), {0xF000, 0x0000}, "not a BCD value (a digit is above 9)", &ErrNotBCD()},
      {boolAt(16), {0xFFFF}, "bit index must be 0-15, got 16", nullptr},
      {spec("INT16", "abcd"), {1}, "unknown byte order \"abcd\"", nullptr},
      {spec("INT8"), {1}, "unknown data type \"INT8\"", nullptr},
      {spec("STRING"), {1}, "string length must be at least 1", nullptr},
      // A huge scale overflows to infinity.
      {scaled("FLOAT64", 1e300, 0),
       {0x7FEF, 0xFFFF, 0xFFFF, 0xFFFF},
       "value is not a finite number",
       &ErrNotFinite()},
      {scaled("INT16", nan, 0), {1}, "value is not a finite number", &ErrNotFinite()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<Value> got = Words(c.words, c.spec, nullptr);
    // The streamed text is evaluated only when the assertion fails, that is when got holds a
    // value, so the dereference is valid there.
    ASSERT_FALSE(got) << show(*got);
    EXPECT_EQ(got.err().Text(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(got.err().SameAs(*c.sentinel));
    }
  }
}

// Zero bytes are removed before the UTF-8 check, which decides some cases. 0xC300 0xA920 holds C3
// 00 A9 20; the blank is trimmed, the zero goes, and C3 A9 is a valid character. Likewise 0x00ED
// 0xA080 becomes ED A0 80, three invalid bytes in one run and so a single question mark.
TEST(Words, InvalidTextBecomesReadable) {
  struct Case {
    Spec spec;
    std::vector<uint16_t> words;
    std::string want;
  };
  // The expected text of the first WSTRING case is split into two literals because A is a hex
  // digit and would otherwise be read as part of the \xBD escape.
  const Case cases[] = {
      // Each run of bytes that are not UTF-8 becomes one "?".
      {spec("STRING", "", 6), {0x41FF, 0xFE42, 0x8043}, "A?B?C"},
      {spec("STRING", "", 4), {0xC341, 0x4243}, "?ABC"},      // a cut sequence
      {spec("STRING", "", 4), {0xED, 0xA080}, "?"},           // an encoded surrogate
      {spec("STRING", "", 4), {0xC300, 0xA920}, "\xC3\xA9"},  // zero removed, then joined
      {spec("STRING", "BADC", 2), {0xFFFF}, "?"},
      // An unpaired surrogate becomes U+FFFD.
      {spec("WSTRING", "", 2),
       {0xD83D, 0x0041},
       "\xEF\xBF\xBD"
       "A"},
      {spec("WSTRING", "", 2), {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {spec("WSTRING", "", 1), {0xD83D}, "\xEF\xBF\xBD"},  // the pair is cut by the length
  };
  for (const Case& c : cases) {
    Result<Value> got = Words(c.words, c.spec, nullptr);
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(got->String(), c.want);
  }
}

// The order matters: 123 * 2 + 1 is 247 and the formula divides that, giving 24.7, printed as
// 24.699999999999999 with 17 digits. A comparison such as {value}>5 also comes back as a float,
// since the evaluator returns a double.
TEST(Words, FormulaAppliesAfterScaleAndOffset) {
  Spec s = scaled("INT16", 2, 1, "{value}/10");
  {
    // No evaluator: a formula cannot be applied.
    Result<Value> got = Words(std::vector<uint16_t>{123}, s, nullptr);
    // Without an evaluator the value is refused rather than returned as 247 with the formula left
    // out.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.err().SameAs(ErrNotFinite()));
  }
  struct Case {
    Spec spec;
    std::vector<uint16_t> words;
    std::string want;
  };
  const Case cases[] = {
      {s, {123}, "float 24.699999999999999"},  // (123·2 + 1) / 10
      {scaled("INT16", 0, 0, "({value}-32)/1.8"), {212}, "float 100"},
      {scaled("BOOL", 0, 0, "{value}*2"), {1}, "bool true"},  // BOOL is never scaled
      {scaled("UINT16", 1, 0, "{value}>5"), {7}, "float 1"},
  };
  for (const Case& c : cases) {
    Result<Value> got = Words(c.words, c.spec, FakeFormula);
    ASSERT_TRUE(got) << got.err().Text();
    EXPECT_EQ(show(*got), c.want);
  }
  // The evaluator's own error passes unchanged; a result that is not finite is refused.
  Result<Value> bad = Words(std::vector<uint16_t>{1}, scaled("INT16", 1, 0, "{nope}"), FakeFormula);
  EXPECT_EQ(bad.err().Text(), "fake formula: cannot evaluate");
  Result<Value> inf =
      Words(std::vector<uint16_t>{0}, scaled("INT16", 1, 0, "1/{value}"), FakeFormula);
  EXPECT_TRUE(inf.err().SameAs(ErrNotFinite()));
}

// Random words under every name, order, bit index, length and padding: decoding never
// breaks, and every number it gives encodes back to exactly the words it came from.
TEST(Words, RandomInputNeverBreaksAndNumbersEncodeBack) {
  // The fixed seed and the plain remainders make a given build draw the same inputs on each run,
  // so a failure can be repeated.
  std::mt19937 rng(20240611);
  // Both sets of type names take part, and INT8 is added as a name that must be refused.
  std::vector<std::string> types(DataTypes.begin(), DataTypes.end());
  types.insert(types.end(), IECTypes.begin(), IECTypes.end());
  types.push_back("INT8");
  const std::string orders[] = {"", "ABCD", "CDAB", "BADC", "DCBA", "dcba"};
  // The values -1 and 16 lie just outside the allowed bits. They cause a refusal only for BOOL,
  // just as the lengths below 1 do only for STRING and WSTRING.
  const int64_t bits[] = {-1, 0, 7, 15, 16};
  const int64_t lengths[] = {-1, 0, 1, 5, 250};
  const std::string paddings[] = {"", "null", "space", "terminated", "zero"};
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    Spec s = spec(types[rng() % types.size()], orders[rng() % 6], lengths[rng() % 5]);
    s.BitIndex = bits[rng() % 5];
    s.StringPadding = paddings[rng() % 5];
    // Sizes run from 0 to 129 words, so many blocks are too short. A STRING of 250 bytes needs 125
    // words and fits only the largest few; a WSTRING of 250 never fits.
    std::vector<uint16_t> words(rng() % 130);
    for (uint16_t& w : words) w = static_cast<uint16_t>(rng());
    // Blocks of blanks also give valid BCD, which random words seldom do: 0x0020 0x0020 reads as
    // 200020. For the text types they are trimmed to nothing.
    if (rng() % 4 == 0) std::fill(words.begin(), words.end(), 0x0020);  // blanks
    Result<Value> got = Words(words, s, nullptr);
    if (!got) {
      EXPECT_FALSE(got.err().Text().empty());
      continue;
    }
    ++decoded;
    // Text has lost its trailing blanks and zeros, and a BOOL keeps one bit of its word, so
    // neither can give back the original words.
    if (!got->IsNumber()) continue;
    SCOPED_TRACE(s.DataType.Name() + " " + s.ByteOrder.Name());
    Result<std::vector<uint16_t>> back = Encode(*got, s);
    ASSERT_TRUE(back) << back.err().Text();
    // Only the words the type uses are compared, as the rest never entered the value. Decoding
    // succeeded, so the block holds at least that many and the range is valid.
    EXPECT_EQ(*back, std::vector<uint16_t>(words.begin(), words.begin() + s.Registers()));
  }
  // Without this floor the test would also pass if nearly everything were refused.
  EXPECT_GT(decoded, 5000);
}

// An order that cannot be decoded leaves its own value empty and does not stop the others; the
// results keep the order ABCD, CDAB, BADC, DCBA.
TEST(AllByteOrders, FourEntriesNoneWhereDecodingFails) {
  // 0x7FC0 0x0000 is NaN under ABCD (and so under CDAB given swapped words); the
  // orders that swap bytes read 0xC07F 0x0000, -3.984375, or a tiny subnormal.
  const std::vector<uint16_t> words = {0x7FC0, 0x0000};
  // The CDAB in the spec has no effect, because each of the four orders replaces it in turn.
  const auto got = AllByteOrders(words, spec("REAL", "CDAB"), nullptr);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].order, "ABCD");
  EXPECT_FALSE(got[0].value.has_value());
  EXPECT_EQ(got[1].order, "CDAB");
  // The words reversed are 0x0000 0x7FC0, so the expected value is built from the bits 0x00007FC0.
  EXPECT_EQ(show(*got[1].value), show(WidenFloat32(std::bit_cast<float>(0x00007FC0u))));
  EXPECT_EQ(got[2].order, "BADC");
  EXPECT_EQ(show(*got[2].value), "float -3.984375");
  EXPECT_EQ(got[3].order, "DCBA");
  EXPECT_EQ(show(*got[3].value), show(WidenFloat32(std::bit_cast<float>(0x0000C07Fu))));

  // With two equal words the word order changes nothing, so the orders pair up: two read
  // 0x7FC07FC0 and fail, two read 0xC07FC07F, a finite number.
  const std::vector<uint16_t> nan2 = {0x7FC0, 0x7FC0};  // NaN under ABCD and CDAB
  const auto two = AllByteOrders(nan2, spec("FLOAT32"), nullptr);
  EXPECT_FALSE(two[0].value.has_value());
  EXPECT_FALSE(two[1].value.has_value());
  EXPECT_TRUE(two[2].value.has_value());
  EXPECT_TRUE(two[3].value.has_value());

  // A spec that cannot decode at all gives four empty entries.
  for (const OrderValue& ov : AllByteOrders(words, spec("LREAL"), nullptr))
    EXPECT_FALSE(ov.value.has_value()) << ov.order;
}

}  // namespace
}  // namespace kel::decode
