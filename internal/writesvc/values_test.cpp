/*
 * Calls the value helpers directly on hand-built tags, with no service, device or database behind
 * them. A table holds checkValue either to the exact value it returns or to the code, message,
 * field and details of its refusal. The other tests cover the steps around that check: reading a
 * request's JSON, normalising it, merging the limits and decoding what a machine reads back. The
 * table skips normalise, so its numbers are already floats.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/core/core.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::writesvc {
namespace {

using namespace detail;

// Type and text length are set twice because checkValue reads them from the tag itself while the
// coding works from its Spec. If the two differed, a case would be checked as one type and encoded
// as another.
catalog::Tag tagOf(std::string type, std::optional<double> min = {}, std::optional<double> max = {},
                   int64_t strLen = 0) {
  catalog::Tag t;
  t.ID = 7;
  t.Path = "press1.speed";
  t.DataType = decode::DataType(type);
  t.Spec.DataType = t.DataType;
  t.Spec.StringLength = strLen;
  t.StringLength = strLen;
  t.WriteMin = min;
  t.WriteMax = max;
  return t;
}

TEST(CheckValue, KindsLimitsGridAndCoding) {
  struct Case {
    std::string name;
    catalog::Tag tag;
    Any value;
    std::optional<double> step;
    Constraints c;
    // An empty code marks a case as accepted, and only then is this value compared.
    Any want;                             // when accepted
    std::string code = {}, message = {};  // when refused
    std::string details = {};
  };
  Constraints none;
  // These limits lie inside the tag's 0 to 100, so refusing 60 proves that the control's own
  // maximum was applied.
  Constraints ctl;
  ctl.Min = 5;
  ctl.Max = 50;
  // With step 0.5 and minimum 0, 10.26 is 20.52 steps, rounds to 21 and gives 10.5, while 10.24 is
  // 20.48 steps and gives 10. In the same way 100.3 becomes 100.5 and fails the maximum. The 35000
  // is within its tag's limit of 40000 but above the 32767 an INT16 can hold, so only the encoder
  // can refuse it. The 10.04 passes the first comparison with 10.02 and fails after the round
  // trip.
  std::vector<Case> cases = {
      {"bool passes", tagOf("BOOL"), Any(true), {}, none, Any(true)},
      {"bool needs a bool",
       tagOf("BOOL"),
       Any(2.0),
       {},
       none,
       {},
       "VALIDATION_FAILED",
       "This tag needs on or off."},
      {"text of 8 bytes", tagOf("STRING", {}, {}, 8), Any("abcdefgh"), {}, none, Any("abcdefgh")},
      {"text of 9 bytes",
       tagOf("STRING", {}, {}, 8),
       Any("abcdefghi"),
       {},
       none,
       {},
       "OUT_OF_RANGE",
       "At most 8 characters."},
      {"four two-byte characters",
       tagOf("STRING", {}, {}, 8),
       Any("\u00e9\u00e9\u00e9\u00e9"),
       {},
       none,
       Any("\u00e9\u00e9\u00e9\u00e9")},
      {"five two-byte characters",
       tagOf("STRING", {}, {}, 8),
       Any("\u00e9\u00e9\u00e9\u00e9\u00e9"),
       {},
       none,
       {},
       "OUT_OF_RANGE",
       "At most 8 characters."},
      {"text needs text",
       tagOf("STRING", {}, {}, 8),
       Any(1.0),
       {},
       none,
       {},
       "VALIDATION_FAILED",
       "This tag needs text."},
      {"number needs a float",
       tagOf("FLOAT32"),
       Any("12"),
       {},
       none,
       {},
       "VALIDATION_FAILED",
       "This tag needs a number."},
      {"an object is no number",
       tagOf("FLOAT32"),
       Any::JSON(R"({"a":1})"),
       {},
       none,
       {},
       "VALIDATION_FAILED",
       "This tag needs a number."},
      {"NaN is no number",
       tagOf("FLOAT32"),
       Any(std::nan("")),
       {},
       none,
       {},
       "VALIDATION_FAILED",
       "This tag needs a number."},
      {"step up", tagOf("FLOAT32", 0, 100), Any(10.26), 0.5, none, Any(10.5)},
      {"step down", tagOf("FLOAT32", 0, 100), Any(10.24), 0.5, none, Any(10.0)},
      {"grid from the minimum, halves away from zero", tagOf("FLOAT32", 1, 100), Any(4.0), 2.0,
       none, Any(5.0)},
      {"above the maximum",
       tagOf("FLOAT32", 0, 100),
       Any(100.3),
       0.5,
       none,
       {},
       "OUT_OF_RANGE",
       "Value must be between 0 and 100.",
       R"({"min":0,"max":100})"},
      {"no minimum reads any",
       tagOf("FLOAT32", {}, 100),
       Any(100.3),
       {},
       none,
       {},
       "OUT_OF_RANGE",
       "Value must be between any and 100.",
       R"({"min":null,"max":100})"},
      {"the control narrows the tag",
       tagOf("FLOAT32", 0, 100),
       Any(60.0),
       {},
       ctl,
       {},
       "OUT_OF_RANGE",
       "Value must be between 5 and 50.",
       R"({"min":5,"max":50})"},
      {"coding refuses",
       tagOf("INT16", {}, 40000),
       Any(35000.0),
       {},
       none,
       {},
       "OUT_OF_RANGE",
       "The value does not fit the tag's data type."},
      {"round trip below the minimum",
       tagOf("INT16", 10.02),
       Any(10.04),
       {},
       none,
       {},
       "OUT_OF_RANGE",
       "10.04 would be written as 10, outside 10.02 to any.",
       R"({"min":10.02,"max":null})"},
      {"integers pass as floats", tagOf("INT16", 0, 100), Any(42.0), {}, none, Any(42.0)},
  };
  for (const Case& c : cases) {
    kel::Result<Any> r = checkValue(c.tag, c.value, c.step, c.c);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.err().Text();
      EXPECT_EQ(*r, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // The plain error gives no access to its parts, so it is narrowed to the core type before they
    // are compared.
    const core::Error* e = kel::As<core::Error>(r.err());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(e->Field, "value") << c.name;
    // Only range refusals carry the bounds; the other cases expect empty details.
    EXPECT_EQ(e->Details, c.details) << c.name;
  }
}

TEST(Normalise, ByBaseType) {
  catalog::Tag b = tagOf("BOOL"), s = tagOf("STRING", {}, {}, 8), n = tagOf("INT"),
               w = tagOf("WSTRING", {}, {}, 8);
  // A BOOL tag takes 0 and 1 as off and on, whether they arrive as integer or float.
  EXPECT_EQ(normalise(Any(int64_t{1}), b), Any(true));
  EXPECT_EQ(normalise(Any(1.0), b), Any(true));
  EXPECT_EQ(normalise(Any(0.0), b), Any(false));
  EXPECT_EQ(normalise(Any(2.0), b), Any(2.0)) << "left for checkValue to refuse";
  EXPECT_EQ(normalise(Any(true), s), Any("true"));
  EXPECT_EQ(normalise(Any(int64_t{12}), w), Any("12"));
  EXPECT_EQ(normalise(Any(int64_t{12}), n), Any(12.0)) << "IEC INT is a number";
  // An absent value stays absent and does not turn into 0, which could otherwise be written by
  // mistake.
  EXPECT_TRUE(normalise(Any(), n).IsNone());
}

TEST(TextValues, ShortestPlainForms) {
  // The 1e21 shows that large numbers are spelled out in full, and 0.1 that no binary digits trail
  // behind. A value that is already text passes unchanged.
  std::vector<Any> got =
      TextValues({Any(true), Any(int64_t{3}), Any(2.5), Any("x"), Any(1e21), Any(0.1)});
  std::vector<Any> want = {
      Any("true"), Any("3"), Any("2.5"), Any("x"), Any("1000000000000000000000"), Any("0.1")};
  EXPECT_EQ(got, want);
}

TEST(Limits, LargerMinimumSmallerMaximum) {
  catalog::Tag t = tagOf("FLOAT32", 0, 100);
  Constraints c;
  c.Min = -5;
  c.Max = 80;
  Bounds b = limits(c, t);
  // The minimum comes from the tag, as 0 is above -5, and the maximum from the control, as 80 is
  // below 100.
  EXPECT_EQ(b.min, 0);
  EXPECT_EQ(b.max, 80);
  EXPECT_EQ(fmtNum(std::nullopt), "any");
  // Numbers in messages may take an exponent, unlike those turned into a text tag's value.
  EXPECT_EQ(fmtNum(1234567.0), "1.234567e+06");
}

TEST(ReadBack, CoilBitOfRegisterAndWords) {
  catalog::Tag coil = tagOf("BOOL");
  coil.RegisterType = model::RegisterType("coil");
  // The second list holds the bits and the first the words; a coil is read from the bits alone.
  EXPECT_EQ(readBack(coil, {{}, {true}, {}}), Any(true));
  EXPECT_TRUE(readBack(coil, {}).IsNone());
  catalog::Tag bit = tagOf("BOOL");
  bit.RegisterType = model::RegisterType("holding_register");
  bit.Spec.BitIndex = 3;
  EXPECT_EQ(readBack(bit, {{0x0008}, {}, {}}), Any(true));
  // 0x0007 sets bits 0 to 2 only. The word is not zero, yet bit 3 is off, so this fails if the
  // whole word is tested instead of the bit.
  EXPECT_EQ(readBack(bit, {{0x0007}, {}, {}}), Any(false));
  catalog::Tag word = tagOf("UINT16");
  word.RegisterType = model::RegisterType("holding_register");
  // An unscaled UINT16 decodes to an integer, so the expected value is an int64 and not 42.0.
  EXPECT_EQ(readBack(word, {{42}, {}, {}}), Any(int64_t{42}));
  EXPECT_TRUE(readBack(word, {}).IsNone()) << "too few words";
}

TEST(ValueFromJSON, KindsOfARequest) {
  EXPECT_EQ(*ValueFromJSON("42"), Any(42.0)) << "every number is a float";
  EXPECT_EQ(*ValueFromJSON("true"), Any(true));
  EXPECT_EQ(*ValueFromJSON("\"on\""), Any("on"));
  // null is valid JSON and gives an empty value, whereas the unfinished object at the end is an
  // error.
  EXPECT_TRUE(ValueFromJSON("null")->IsNone());
  // An object is kept as JSON text, written again without the spaces of the input.
  EXPECT_EQ(ValueFromJSON(R"({"a": [1, 2]})")->json, R"({"a":[1,2]})");
  EXPECT_FALSE(ValueFromJSON("{"));
}

}  // namespace
}  // namespace kel::writesvc
