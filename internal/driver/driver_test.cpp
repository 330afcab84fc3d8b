/*
 * Checks the driver error and the codec form of item values against literal expectations. The
 * error tests compare the shared code table with hand-written sets, then follow codes and causes
 * through wrapped and joined errors. The item tests send values through ToWords and FromWords from
 * tables of cases, covering results, exact refusal texts and the single bit that a BOOL reads. No
 * device or connection is involved, and the tests do not depend on each other's order.
 */
#include "internal/driver/driver.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/core/core.hpp"
#include "internal/decode/spec.hpp"

namespace kel::driver {
namespace {

using decode::Value;

TEST(DriverError, CodesAndTheAnsweredSix) {
  const std::set<std::string_view> answered = {"ILLEGAL_FUNCTION",   "ILLEGAL_DATA_ADDRESS",
                                               "ILLEGAL_DATA_VALUE", "DEVICE_BUSY",
                                               "DEVICE_FAILURE",     "NOT_SUPPORTED"};
  // Spelled out instead of taken from the constants, so a changed spelling in the header fails
  // here.
  const std::set<std::string_view> all = {
      "TIMEOUT",          "CONNECTION_REFUSED",   "HOST_UNREACHABLE",
      "ILLEGAL_FUNCTION", "ILLEGAL_DATA_ADDRESS", "ILLEGAL_DATA_VALUE",
      "DEVICE_BUSY",      "DEVICE_FAILURE",       "NOT_SUPPORTED",
      "UNKNOWN"};
  std::set<std::string_view> listed;
  for (const CodeInfo& c : Codes) {
    listed.insert(c.Code);
    // Three views of one fact must agree: the table's flag, the lookup by code and the method of
    // an Error built with that code.
    EXPECT_EQ(c.Answered, answered.contains(c.Code)) << c.Code;
    EXPECT_EQ(IsAnswered(c.Code), c.Answered) << c.Code;
    EXPECT_EQ(Error(std::string(c.Code), "x").Answered(), c.Answered) << c.Code;
    // Every code is spelled as the core status table knows it (500 means unknown).
    EXPECT_NE(core::HTTPStatus(c.Code), 500) << c.Code;
  }
  // Equality catches a missing code and an extra one. As the table has exactly ten places for
  // these ten names, it rules out duplicates too.
  EXPECT_EQ(listed, all);
  // The lookup is exact, so lower-case spellings of listed codes do not count, nor does a code
  // from outside the table.
  for (std::string_view other : {"", "timeout", "device_busy", "VALIDATION_FAILED"})
    EXPECT_FALSE(IsAnswered(other)) << other;
}

TEST(DriverError, TextUnwrapAndCodeOf) {
  const Err cause = Err::New("read tcp 10.0.0.5:502: i/o timeout");
  const Err e = NewError("TIMEOUT", "The device did not answer. Check the cable.", cause);
  EXPECT_EQ(e.Text(), "TIMEOUT: The device did not answer. Check the cable.");
  // The cause is absent from the text above but can still be found, because Is follows Unwrap.
  EXPECT_TRUE(Is(e, cause));
  ASSERT_NE(As<Error>(e), nullptr);
  EXPECT_FALSE(As<Error>(e)->Answered());

  struct Case {
    const char* name;
    Err err;
    std::string want;
  };
  const Err busy = ItemError("DEVICE_BUSY", "The PLC is busy.");
  // Covers how the code is searched for: through a wrap, and in order through a join, where busy
  // comes before TIMEOUT. The core error carries the code DEVICE_FAILURE but is of another type,
  // so it must give UNKNOWN.
  const std::vector<Case> cases = {
      {"driver error", busy, "DEVICE_BUSY"},
      {"wrapped driver error", Err::Wrap(busy, "read group {}", 3), "DEVICE_BUSY"},
      {"joined, first driver error wins",
       Err::Join({Err::New("plain"), busy, ItemError("TIMEOUT", "t")}), "DEVICE_BUSY"},
      {"plain error", Err::New("boom"), "UNKNOWN"},
      {"core error is not a driver error", core::E("DEVICE_FAILURE", "x"), "UNKNOWN"},
      {"no error", Err(), "UNKNOWN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(c.err), c.want) << c.name;
    EXPECT_EQ(CodeView(c.err), c.want) << c.name;
  }
  // ItemError passes no cause, so the field must be empty.
  EXPECT_FALSE(As<Error>(busy)->Err);
}

TEST(DriverError, NotSupportedIsOneSharedError) {
  const Err& a = ErrNotSupported();
  // Tests identity, not equal text; the last check of this test shows that an equal copy does not
  // match.
  EXPECT_TRUE(a.SameAs(ErrNotSupported()));
  EXPECT_EQ(a.Text(), "NOT_SUPPORTED: The driver does not support this operation.");
  EXPECT_TRUE(As<Error>(a)->Answered());
  EXPECT_TRUE(Is(Err::Wrap(a, "read"), ErrNotSupported()));
  // Another error with the same code and text is not the shared one.
  EXPECT_FALSE(Is(ItemError("NOT_SUPPORTED", "The driver does not support this operation."),
                  ErrNotSupported()));
}

// The address can be the same for each item, as neither ToWords nor FromWords reads it.
Item item(const char* type, int64_t length = 0) { return Item{"X", type, length}; }

// Value and back are separate because a round trip may lose detail: the DATETIME case drops its
// 123 milliseconds, since the two words hold 1700000000 whole seconds.
TEST(ItemWords, BothWaysForEveryType) {
  struct Case {
    Item item;
    Value value;                  // given to ToWords
    std::vector<uint16_t> words;  // ToWords gives, FromWords takes
    Value back;                   // FromWords gives
  };
  // Text cases show the packing: STRING puts two characters in a word, the first in the high byte,
  // and fills up with zero, so "abc" ends in 0x6300. WSTRING uses one word for each character.
  const std::vector<Case> cases = {
      {item("BOOL"), true, {1}, true},
      {item("BOOL"), false, {0}, false},
      {item("INT16"), int64_t{-2}, {0xFFFE}, int64_t{-2}},
      {item("UINT16"), int64_t{65535}, {0xFFFF}, int64_t{65535}},
      {item("INT32"), int64_t{0x12345678}, {0x1234, 0x5678}, int64_t{0x12345678}},
      {item("INT32"), int64_t{-1}, {0xFFFF, 0xFFFF}, int64_t{-1}},
      {item("UINT32"), int64_t{4000000000}, {0xEE6B, 0x2800}, int64_t{4000000000}},
      {item("FLOAT32"), 1.5, {0x3FC0, 0x0000}, 1.5},
      {item("FLOAT32"), 0.1, {0x3DCC, 0xCCCD}, 0.1},  // widened by its shortest digits
      {item("INT64"),
       int64_t{0x0102030405060708},
       {0x0102, 0x0304, 0x0506, 0x0708},
       int64_t{0x0102030405060708}},
      {item("UINT64"),
       uint64_t{18446744073709551615u},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       uint64_t{18446744073709551615u}},
      {item("FLOAT64"), -2.5, {0xC004, 0, 0, 0}, -2.5},
      {item("BCD16"), int64_t{1234}, {0x1234}, int64_t{1234}},
      {item("BCD32"), int64_t{12345678}, {0x1234, 0x5678}, int64_t{12345678}},
      // Unix milliseconds, whole seconds on the device.
      {item("DATETIME"), int64_t{1700000000123}, {0x6553, 0xF100}, int64_t{1700000000000}},
      {item("STRING", 4), "AB", {0x4142, 0x0000}, "AB"},
      {item("STRING", 3), "abc", {0x6162, 0x6300}, "abc"},
      {item("WSTRING", 2), "h\u00e9", {0x0068, 0x00E9}, "h\u00e9"},
      // IEC names reach the codec under their own spelling.
      {item("REAL"), 1.5, {0x3FC0, 0x0000}, 1.5},
      {item("DINT"), int64_t{-2}, {0xFFFF, 0xFFFE}, int64_t{-2}},
      {item("WORD"), int64_t{0xBEEF}, {0xBEEF}, int64_t{0xBEEF}},
  };
  for (const Case& c : cases) {
    const std::string name = c.item.DataType.Name() + " " + std::to_string(c.words.size());
    Result<std::vector<uint16_t>> w = ToWords(c.item, c.value);
    // Must stop the test on failure, because the next line reads the result.
    ASSERT_TRUE(w) << name << ": " << w.err().Text();
    EXPECT_EQ(*w, c.words) << name;
    // Decodes the expected words, not those just encoded, so two matching mistakes in both
    // directions cannot cancel out.
    Result<Value> v = FromWords(c.item, c.words);
    ASSERT_TRUE(v) << name << ": " << v.err().Text();
    EXPECT_EQ(*v, c.back) << name;
  }
}

TEST(ItemWords, Refusals) {
  struct ToCase {
    Item item;
    Value value;
    std::string want;  // error text
  };
  // Type names are case-sensitive: "bool" misses the BOOL branch and is refused by the codec as
  // unknown. A STRING without a length is refused as well, since item leaves it at 0.
  const std::vector<ToCase> to = {
      {item("BOOL"), int64_t{1}, "BOOL needs true or false, got int64"},
      {item("BOOL"), "true", "BOOL needs true or false, got string"},
      {item("BOOL"), Value(), "BOOL needs true or false, got <nil>"},
      {item("FLOAT16"), 1.0, "unknown data type \"FLOAT16\""},
      {item("bool"), true, "unknown data type \"bool\""},
      {item("STRING"), "A", "string length must be at least 1"},
  };
  for (const ToCase& c : to) {
    Result<std::vector<uint16_t>> w = ToWords(c.item, c.value);
    ASSERT_FALSE(w) << c.want;
    EXPECT_EQ(w.err().Text(), c.want);
  }
  // A codec refusal comes back as the codec's own error.
  EXPECT_FALSE(ToWords(item("INT16"), "seven"));

  struct FromCase {
    Item item;
    std::vector<uint16_t> words;
    std::string want;
  };
  // Too few words must give an error instead of a partial value. The STRING of 4 characters needs
  // two registers and gets one.
  const std::vector<FromCase> from = {
      {item("BOOL"), {}, "no value"},
      {item("INT32"), {1}, "INT32 needs 2 registers, got 1"},
      {item("FLOAT64"), {1, 2, 3}, "FLOAT64 needs 4 registers, got 3"},
      {item("STRING", 4), {0x4142}, "STRING needs 2 registers, got 1"},
      {item("NOPE"), {1}, "unknown data type \"NOPE\""},
  };
  for (const FromCase& c : from) {
    Result<Value> v = FromWords(c.item, c.words);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.err().Text(), c.want);
  }
  // The third digit, A, is not decimal. The codec's own error must come through FromWords
  // unchanged enough for Is to find it.
  Result<Value> bcd = FromWords(item("BCD16"), std::vector<uint16_t>{0x12A4});
  ASSERT_FALSE(bcd);
  EXPECT_TRUE(Is(bcd.err(), decode::ErrNotBCD()));
}

TEST(ItemWords, BoolReadsBitZeroOnly) {
  struct Case {
    std::vector<uint16_t> words;
    bool want;
  };
  // 0xFFFE has every bit but the lowest set and still reads false, so a test for non-zero would
  // fail here. The two-word cases show that the second word plays no part.
  for (const Case& c : std::vector<Case>{{{0}, false},
                                         {{1}, true},
                                         {{2}, false},
                                         {{3}, true},
                                         {{0xFFFE}, false},
                                         {{0, 1}, false},
                                         {{1, 0}, true}}) {
    Result<Value> v = FromWords(item("BOOL"), c.words);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Value(c.want)) << c.words[0];
  }
}

}  // namespace
}  // namespace kel::driver
