/*
 * Checks the name classes of the codec, the rules of Spec, the identity of the codec's errors and
 * the kinds of Value. The tests are mostly tables of inputs and expected answers walked by a loop,
 * so a new case is usually one more row. No formula is evaluated and no register words are decoded
 * here.
 */
#include "internal/decode/datatype.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/decode/decode.hpp"

namespace kel::decode {
namespace {

TEST(DataType, MethodsOfEveryName) {
  struct Case {
    std::string name;
    bool iec, valid;
    std::string canon, base;
    bool text, numeric, multi;
  };
  // The rows where the columns part ways matter most: WSTRING is the only one whose base differs
  // from its canonical name, and DATETIME is the only one that is multi without being numeric.
  const Case cases[] = {
      {"BOOL", true, true, "BOOL", "BOOL", false, false, false},
      {"INT16", false, true, "INT16", "INT16", false, true, false},
      {"UINT16", false, true, "UINT16", "UINT16", false, true, false},
      {"INT32", false, true, "INT32", "INT32", false, true, true},
      {"UINT32", false, true, "UINT32", "UINT32", false, true, true},
      {"FLOAT32", false, true, "FLOAT32", "FLOAT32", false, true, true},
      {"INT64", false, true, "INT64", "INT64", false, true, true},
      {"UINT64", false, true, "UINT64", "UINT64", false, true, true},
      {"FLOAT64", false, true, "FLOAT64", "FLOAT64", false, true, true},
      {"BCD16", false, true, "BCD16", "BCD16", false, true, false},
      {"BCD32", false, true, "BCD32", "BCD32", false, true, true},
      {"DATETIME", false, true, "DATETIME", "DATETIME", false, false, true},
      {"STRING", true, true, "STRING", "STRING", true, false, false},
      {"WSTRING", true, true, "WSTRING", "STRING", true, false, false},
      {"WORD", true, true, "UINT16", "UINT16", false, true, false},
      {"DWORD", true, true, "UINT32", "UINT32", false, true, true},
      {"INT", true, true, "INT16", "INT16", false, true, false},
      {"UINT", true, true, "UINT16", "UINT16", false, true, false},
      {"DINT", true, true, "INT32", "INT32", false, true, true},
      {"UDINT", true, true, "UINT32", "UINT32", false, true, true},
      {"LINT", true, true, "INT64", "INT64", false, true, true},
      {"ULINT", true, true, "UINT64", "UINT64", false, true, true},
      {"REAL", true, true, "FLOAT32", "FLOAT32", false, true, true},
      {"LREAL", true, true, "FLOAT64", "FLOAT64", false, true, true},
      // Names compare exactly: other spellings are unknown and stay as they are.
      {"real", false, false, "real", "real", false, false, false},
      {"Int16", false, false, "Int16", "Int16", false, false, false},
      {"", false, false, "", "", false, false, false},
      {"FLOAT", false, false, "FLOAT", "FLOAT", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataType t(c.name);
    EXPECT_EQ(t.IsIEC(), c.iec);
    EXPECT_EQ(t.Valid(), c.valid);
    EXPECT_EQ(t.Canon().Name(), c.canon);
    // The canonical type is the one its name makes, flags and all.
    const DataType canon(c.canon);
    // Canon fills in the id and the flag itself, without the constructor's search, so both are
    // compared with an object built from the name. This catches the two ways drifting apart.
    EXPECT_EQ(t.Canon().Id(), canon.Id());
    EXPECT_EQ(t.Canon().IsIEC(), canon.IsIEC());
    EXPECT_EQ(t.Base().Name(), c.base);
    EXPECT_EQ(t.IsText(), c.text);
    EXPECT_EQ(t.Numeric(), c.numeric);
    EXPECT_EQ(t.Multi(), c.multi);
  }
}

TEST(DataType, NameListsAndIECDisplay) {
  int valid = 0;
  // Counts the names found only in the codec list, 13 less BOOL and STRING, which is 11. The next
  // loop adds all 13 IEC names, for 24 in total. A name that failed to resolve would lower the
  // sum.
  for (auto n : DataTypes) valid += DataType(n).Valid() && !DataType(n).IsIEC();
  for (auto n : IECTypes) valid += DataType(n).Valid() && DataType(n).IsIEC();
  EXPECT_EQ(valid, 24);  // BOOL and STRING are in both lists

  // The last rows show that names without an entry come back unchanged, whether they are already
  // IEC, have no IEC form or are unknown.
  const std::pair<std::string, std::string> cases[] = {
      {"INT16", "INT"},    {"INT32", "DINT"},        {"INT64", "LINT"},        {"UINT16", "UINT"},
      {"UINT32", "UDINT"}, {"UINT64", "ULINT"},      {"FLOAT32", "REAL"},      {"FLOAT64", "LREAL"},
      {"BOOL", "BOOL"},    {"BCD16", "BCD16"},       {"DATETIME", "DATETIME"}, {"STRING", "STRING"},
      {"WORD", "WORD"},    {"nonsense", "nonsense"},
  };
  for (const auto& [codec, iec] : cases) EXPECT_EQ(ToIEC(codec), iec) << codec;
}

TEST(ByteOrderAndPadding, Names) {
  struct Case {
    std::string name;
    bool valid, byteSwap, wordSwap;
  };
  // The empty name and the unknown ones are invalid and swap nothing. "DCAB" uses the right
  // letters but is not one of the four orders.
  const Case orders[] = {
      {"ABCD", true, false, false},  {"CDAB", true, false, true}, {"BADC", true, true, false},
      {"DCBA", true, true, true},    {"", false, false, false},   {"abcd", false, false, false},
      {"DCAB", false, false, false},
  };
  for (const Case& c : orders) {
    SCOPED_TRACE(c.name);
    const ByteOrder o(c.name);
    EXPECT_EQ(o.Valid(), c.valid);
    EXPECT_EQ(o.byteSwap(), c.byteSwap);
    EXPECT_EQ(o.wordSwap(), c.wordSwap);
  }
  for (std::string p : {"null", "space", "terminated"}) EXPECT_TRUE(StringPadding(p).Valid()) << p;
  for (std::string p : {"", "Null", "zero"}) EXPECT_FALSE(StringPadding(p).Valid()) << p;
  // A Spec without a byte order reports ABCD through order(), although the empty ByteOrder itself
  // is not valid.
  EXPECT_EQ(Spec{}.order().Name(), "ABCD");
}

// Sets only the type, length and padding and leaves the other fields at their defaults. The tests
// use it for numeric and unknown types as well as for texts.
Spec textSpec(std::string type, int64_t length, std::string padding = "") {
  Spec s;
  s.DataType = type;
  s.StringLength = length;
  s.StringPadding = padding;
  return s;
}

// STRING packs two characters into a register and rounds up, so 5 characters need 3 registers;
// WSTRING takes one register per character. With "terminated" the zero needs a place of its own: 4
// characters fill 2 registers completely, so only 3 can be used, while 5 in 3 registers leave the
// sixth place for it.
TEST(Spec, RegistersAndMaxChars) {
  struct Case {
    Spec spec;
    int64_t registers, maxChars;
  };
  // The largest int64_t is odd, so rounding up by adding 1 first would overflow. The expected
  // registers are what (length + 1) / 2 gives when worked out without overflow: huge / 2 + 1 for
  // huge, and -huge / 2 for the smallest value, -huge - 1.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {textSpec("BOOL", 0), 1, 0},
      {textSpec("WORD", 0), 1, 0},
      {textSpec("BCD16", 0), 1, 0},
      {textSpec("DINT", 0), 2, 0},
      {textSpec("DATETIME", 0), 2, 0},
      {textSpec("BCD32", 0), 2, 0},
      {textSpec("LREAL", 0), 4, 0},
      {textSpec("ULINT", 0), 4, 0},
      {textSpec("nonsense", 8), 0, 8},
      {textSpec("STRING", 5), 3, 5},
      {textSpec("STRING", 5, "terminated"), 3, 5},  // odd: the last register has room
      {textSpec("STRING", 4, "terminated"), 2, 3},  // even: one place kept for the zero
      {textSpec("STRING", 4, "space"), 2, 4},
      {textSpec("STRING", 1, "terminated"), 1, 1},
      {textSpec("STRING", 0), 0, 0},
      {textSpec("WSTRING", 5), 5, 5},
      {textSpec("WSTRING", 5, "terminated"), 5, 4},
      {textSpec("WSTRING", 0, "terminated"), 0, 0},
      {textSpec("STRING", huge, "terminated"), huge / 2 + 1, huge},  // no overflow
      {textSpec("STRING", huge - 1, "terminated"), huge / 2, huge - 2},
      {textSpec("STRING", -huge - 1, "terminated"), -huge / 2, -huge - 1},
      {textSpec("WSTRING", -huge - 1, "terminated"), -huge - 1, 0},
      {textSpec("INT16", 7, "terminated"), 1, 1},
  };
  for (const Case& c : cases) {
    // The rows have no names of their own, so type, length and padding together identify the one
    // that failed.
    SCOPED_TRACE(c.spec.DataType.Name() + " " + std::to_string(c.spec.StringLength) + " " +
                 c.spec.StringPadding.Name());
    EXPECT_EQ(c.spec.Registers(), c.registers);
    EXPECT_EQ(c.spec.MaxChars(), c.maxChars);
  }
}

TEST(Spec, Scaled) {
  struct Case {
    std::string type;
    double scale, offset;
    std::string formula;
    bool scaled;
  };
  // NaN is unequal to every number, 1 and 0 included, so a NaN scale counts as scaling.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A scale of 0 means the same as 1, no scaling. An offset or a formula alone is enough to make a
  // number scaled, but BOOL, DATETIME, texts and unknown types never are, whatever the other
  // fields say.
  const Case cases[] = {
      {"INT16", 0, 0, "", false},         {"INT16", 1, 0, "", false},
      {"INT16", 0.5, 0, "", true},        {"INT16", 1, 1, "", true},
      {"REAL", 1, 0, "{value}/10", true}, {"INT16", nan, 0, "", true},
      {"BOOL", 2, 1, "", false},          {"DATETIME", 10, 0, "", false},
      {"STRING", 2, 0, "x", false},       {"nonsense", 2, 0, "", false},
  };
  for (const Case& c : cases) {
    Spec s;
    s.DataType = c.type;
    s.Scale = c.scale;
    s.Offset = c.offset;
    s.Formula = c.formula;
    EXPECT_EQ(s.Scaled(), c.scaled) << c.type << " " << c.scale << " " << c.offset;
  }
}

TEST(Spec, ValidateMessagesInCheckOrder) {
  struct Case {
    std::string type, order;
    int64_t bit, length;
    std::string padding, want;
  };
  // Several rows break more than one rule and expect only the first message: the type comes before
  // the byte order, then the bit index (BOOL) or the length (texts), and the padding last. So
  // "Float" with order "nope", bit 99 and padding "bad" reports just the type. Quotes and line
  // breaks in a name are escaped in the message. An empty order or padding is accepted.
  const Case cases[] = {
      {"INT16", "", 0, 0, "", ""},
      {"BOOL", "DCBA", 15, 0, "space", ""},
      {"STRING", "ABCD", 0, 1, "terminated", ""},
      {"Float", "nope", 99, 0, "bad", "unknown data type \"Float\""},
      {"say \"hi\"\n", "", 0, 0, "", "unknown data type \"say \\\"hi\\\"\\n\""},
      {"INT16", "abcd", 99, 0, "bad", "unknown byte order \"abcd\""},
      {"BOOL", "", 16, 0, "bad", "bit index must be 0-15, got 16"},
      {"BOOL", "", -1, 0, "", "bit index must be 0-15, got -1"},
      {"INT16", "", 16, 0, "", ""},  // only BOOL uses the bit index
      {"STRING", "", 0, 0, "bad", "string length must be at least 1"},
      {"WSTRING", "", 0, -4, "", "string length must be at least 1"},
      {"INT16", "", 0, 0, "zero", "unknown string padding \"zero\""},
  };
  for (const Case& c : cases) {
    Spec s;
    s.DataType = c.type;
    s.ByteOrder = c.order;
    s.BitIndex = c.bit;
    s.StringLength = c.length;
    s.StringPadding = c.padding;
    // A valid Spec gives an error with an empty text, which is what an empty want stands for.
    EXPECT_EQ(s.Validate().Text(), c.want) << c.type;
  }
}

TEST(Errors, TextsAndIdentityThroughWrapping) {
  // Holds the address of each error object; the inner loop uses it to skip the error under test.
  const std::pair<const Err*, std::string> cases[] = {
      {&ErrNotFinite(), "value is not a finite number"},
      {&ErrNotBCD(), "not a BCD value (a digit is above 9)"},
      {&ErrOutOfRange(), "value out of range"},
      {&ErrWrongType(), "wrong value type"},
      {&ErrNotInvertible(),
       "this tag's expression cannot be reversed for a write: use a linear expression such as "
       "{value}/10"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err->Text(), text);
    // Wraps the error twice, since recognising it must work through more than one layer of added
    // context.
    const Err wrapped = Err::Wrap(Err::Wrap(*err, "tag {}", "Press.temp"), "write");
    EXPECT_TRUE(Is(wrapped, *err)) << text;
    EXPECT_FALSE(Is(Err::New(text), *err)) << "same text is not the same error";
    // An error must match itself alone, or a caller could take one refusal for another.
    for (const auto& [other, _] : cases)
      if (other != err) {
        EXPECT_FALSE(Is(wrapped, *other));
      }
  }
}

TEST(Value, KindsAndTypeNames) {
  struct Case {
    Value v;
    Value::Kind kind;
    std::string_view name;
  };
  // Small integers are widened but keep their signedness: int16_t becomes an int64 and uint8_t a
  // uint64. The maximum uint64_t has to stay unsigned, as it does not fit a signed 64-bit integer.
  // A short and a 40-character text must give the same kind.
  const Case cases[] = {
      {Value(), Value::Kind::None, "<nil>"},
      {Value(true), Value::Kind::Bool, "bool"},
      {Value(int16_t{-3}), Value::Kind::Int, "int64"},
      {Value(uint8_t{200}), Value::Kind::Uint, "uint64"},
      {Value(std::numeric_limits<uint64_t>::max()), Value::Kind::Uint, "uint64"},
      {Value(2.5), Value::Kind::Float, "float64"},
      {Value("text"), Value::Kind::String, "string"},
      {Value(std::string(40, 'x')), Value::Kind::String, "string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(TypeName(c.v), c.name);
  }
  EXPECT_EQ(Value(int16_t{-3}).Int(), -3);
  // 200 would turn negative if the byte were read as signed.
  EXPECT_EQ(Value(uint8_t{200}).Uint(), 200u);
  EXPECT_NE(Value(int64_t{1}), Value(uint64_t{1}));  // kinds differ
  // Equal-looking values of different kinds stay unequal here too: 1.0 is not true.
  EXPECT_NE(Value(1.0), Value(true));
  EXPECT_EQ(Bit(true), Value(true));
}

}  // namespace
}  // namespace kel::decode
