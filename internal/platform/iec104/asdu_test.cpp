/*
 * Checks the ASDU codec against hand-written bytes, in both directions. Valid ASDUs are encoded,
 * compared byte for byte and decoded again, while input that Encode would not produce goes to
 * Decode alone. Refusals are compared by their exact text or by the identity of the shared error,
 * so rewording a message in the codec breaks tests here. Most tests walk a local table of cases
 * and name the failing one in the output. They share no state apart from the two small helpers at
 * the top.
 */
#include "internal/platform/iec104/asdu.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace kel::platform::iec104 {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

// Builds the time from calendar fields with the standard library, independently of the codec's own
// day arithmetic that it is compared with.
core::WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  auto days = sys_days(year_month_day(year(y), month(mo), day(d)));
  return core::WallTime(days + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

// Records a failure and returns no bytes when Encode refuses, so the caller's comparison fails too
// without reading an absent result.
Bytes enc(const ASDU& a) {
  auto r = Encode(a);
  EXPECT_TRUE(r) << r.err().Text();
  return r ? *r : Bytes{};
}

TEST(Codec, GoldenBytesRoundTrip) {
  const auto when = utc(2024, 6, 2, 10, 15, 30, 250);  // a Sunday
  struct Case {
    const char* name;
    ASDU a;
    Bytes want;
  } cases[] = {
      {"short float",
       {kMMeNc1, kCotSpontaneous, false, 1, {{1001, kMMeNc1, 1.5}}},
       {0x0D, 0x01, 0x03, 0x00, 0x01, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x00}},
      {"interrogation",
       {kCIcNa1, kCotActivation, false, 1, {{0, kCIcNa1}}, 20},
       {0x64, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14}},
      {"negative confirmation",
       {kCScNa1, kCotActCon, true, 1, {{2001, kCScNa1, 1}}},
       {0x2D, 0x01, 0x47, 0x00, 0x01, 0x00, 0xD1, 0x07, 0x00, 0x01}},
      {"single point with time",
       {kMSpTb1, kCotSpontaneous, false, 1, {{13, kMSpTb1, 1, true, when}}},
       {0x1E, 0x01, 0x03, 0x00, 0x01, 0x00, 0x0D, 0x00, 0x00, 0x81, 0x2A, 0x76, 0x0F, 0x0A, 0xE2,
        0x06, 0x18}},
      {"normalised",
       {kMMeNa1, 3, false, 1, {{1, kMMeNa1, 0.5}, {2, kMMeNa1, -1}, {3, kMMeNa1, -0.5}}},
       {0x09, 0x03, 0x03, 0x00, 0x01, 0x00, 1, 0, 0, 0x00, 0x40, 0,
        2,    0,    0,    0x00, 0x80, 0,    3, 0, 0, 0x00, 0xC0, 0}},
      {"integrated total invalid",
       {kMItNa1, 3, false, 0x0201, {{1, kMItNa1, -2, true}}},
       {0x0F, 0x01, 0x03, 0x00, 0x01, 0x02, 1, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x80}},
      {"scaled set-point QOS 0",
       {kCSeNb1, kCotActivation, false, 1, {{3001, kCSeNb1, -300}}},
       {0x31, 0x01, 0x06, 0x00, 0x01, 0x00, 0xB9, 0x0B, 0x00, 0xD4, 0xFE, 0x00}},
  };
  // Decoding starts from the expected bytes, not from the encoder's output, so a mistake made
  // alike in both directions still shows. The final comparison covers all fields, which is why
  // each point in the table repeats its ASDU's type: Decode fills it in.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enc(c.a), c.want);
    ASDU back;
    // An Err converts to true when it holds an error, so ASSERT_FALSE means that decoding
    // succeeded.
    ASSERT_FALSE(Decode(c.want, back));
    EXPECT_EQ(back, c.a);
  }
}

TEST(Codec, ValueRules) {
  // in and back differ where encoding loses something: 12.7 is cut to 12, a double point of 5
  // returns as 1, and NaN in a single point counts as on.
  struct Case {
    uint8_t type;
    double in;
    Bytes element;  // after the IOA, time tag excluded
    double back;
    bool invalid;
  } cases[] = {
      {kMSpNa1, std::nan(""), {0x01}, 1, false},
      {kMDpNa1, 0, {0x01}, 0, false},
      {kMDpNa1, 5, {0x02}, 1, false},
      {kMMeNb1, 12.7, {0x0C, 0x00, 0x00}, 12, false},
      {kMMeNb1, -12.7, {0xF4, 0xFF, 0x00}, -12, false},
      {kMMeNa1, 1.0 - 1.0 / 32768, {0xFF, 0x7F, 0x00}, 32767.0 / 32768, false},
      {kMMeNa1, 0.25 / 32768 * 2, {0x01, 0x00, 0x00}, 1.0 / 32768, false},  // half rounds away
      {kMMeNc1, 0.1, {0xCD, 0xCC, 0xCC, 0x3D, 0x00}, static_cast<float>(0.1), false},
      {kCDcNa1, 1, {0x02}, 1, false},
      {kCScNa1, 0, {0x00}, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " value " << c.in);
    ASDU a{c.type, 3, false, 1, {{7, c.type, c.in}}};
    Bytes b = enc(a);
    // Nine bytes come before the element: six of header and three of address. The types in this
    // table have no time tag, so the rest is the element alone.
    ASSERT_EQ(b.size(), 9 + c.element.size());
    EXPECT_EQ(Bytes(b.begin() + 9, b.end()), c.element);
    ASDU back;
    ASSERT_FALSE(Decode(b, back));
    // Exact equality is intended: each expected value is what the stored bits represent, such as
    // the float nearest to 0.1.
    EXPECT_EQ(back.Points[0].Value, c.back);
    EXPECT_EQ(back.Points[0].Invalid, c.invalid);
  }
}

TEST(Codec, DecodingRules) {
  // Inputs that the encoder does not write: double point states 0 and 3, a sequence with one
  // address (0x83 is the SQ bit plus three objects), a step position, and quality bits beside IV.
  struct Case {
    const char* name;
    Bytes in;
    std::vector<std::pair<uint32_t, double>> points;
    std::vector<bool> invalid;
  } cases[] = {
      {"double point states",
       {3, 4, 3, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 1, 3, 0, 0, 2, 4, 0, 0, 3},
       {{1, 0}, {2, 0}, {3, 1}, {4, 0}},
       {true, false, false, true}},
      {"SQ addresses",
       {13,   0x83, 20, 0, 1, 0,    0xE8, 0x03, 0, 0, 0, 0x80,
        0x3F, 0,    0,  0, 0, 0x40, 0x80, 0,    0, 0, 0, 0},
       {{1000, 1}, {1001, 2}, {1002, 0}},
       {false, true, false}},
      {"step position", {5, 1, 3, 0, 1, 0, 9, 0, 0, 0xC1, 0x80}, {{9, -63}}, {true}},
      {"measured with bits other than IV",
       {13, 1, 3, 0, 1, 0, 1, 0, 0, 0, 0, 0x80, 0x3F, 0x71},
       {{1, 1}},
       {false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASDU a;
    ASSERT_FALSE(Decode(c.in, a));
    // Must stop the test on a mismatch, because the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(a.Points.size(), c.points.size());
    for (size_t i = 0; i < c.points.size(); i++) {
      EXPECT_EQ(a.Points[i].IOA, c.points[i].first);
      EXPECT_EQ(a.Points[i].Value, c.points[i].second);
      EXPECT_EQ(a.Points[i].Invalid, c.invalid[i]);
      EXPECT_EQ(a.Points[i].Type, c.in[0]);
    }
  }
}

TEST(Codec, DecodeFailuresKeepWhatWasRead) {
  ASDU a;
  // Three declared, two present.
  Bytes two = {1, 3, 0x43, 0, 7, 0, 1, 0, 0, 1, 2, 0, 0, 0x80};
  // Six header bytes and two 4-byte objects use up all 14 bytes, so the third object fails at its
  // address. The header and both objects must remain.
  EXPECT_TRUE(Decode(two, a).SameAs(ErrShortASDU()));
  EXPECT_EQ(a.COT, 3);
  // The cause byte 0x43 is the P/N bit 0x40 plus cause 3.
  EXPECT_TRUE(a.Negative);
  EXPECT_EQ(a.CA, 7);
  ASSERT_EQ(a.Points.size(), 2u);
  EXPECT_TRUE(a.Points[1].Invalid);
  // Clock synchronisation is outside the table: header only.
  Bytes sync = {103, 1, 6, 0, 0xFF, 0xFF, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(Decode(sync, a).SameAs(ErrUnknownType()));
  EXPECT_EQ(a.Type, 103);
  EXPECT_EQ(a.COT, 6);
  EXPECT_EQ(a.CA, 0xFFFF);
  // The same ASDU held two points after the call before, so this also shows that Decode clears its
  // output.
  EXPECT_TRUE(a.Points.empty());
  // One byte short of a header here, and in the next input an address cut after two of its three
  // bytes.
  EXPECT_TRUE(Decode(Bytes{1, 1, 3, 0, 1}, a).SameAs(ErrShortASDU()));
  EXPECT_TRUE(Decode(Bytes{1, 1, 3, 0, 1, 0, 5, 0}, a).SameAs(ErrShortASDU()));
  // Bytes after the declared objects are ignored.
  EXPECT_FALSE(Decode(Bytes{1, 1, 3, 0, 1, 0, 5, 0, 0, 1, 9, 9}, a));
}

TEST(Codec, EncodeRefusals) {
  struct Case {
    const char* name;
    ASDU a;
    // The whole message, including how the number is printed: 2^31 appears as 2.147483648e+09 and
    // infinity as +Inf.
    const char* want;
  } cases[] = {
      {"step position", {kMStNa1, 3, false, 1, {{1}}}, "type 5 is not supported"},
      {"step position with time", {kMStTb1, 3, false, 1, {{1}}}, "type 32 is not supported"},
      {"clock sync", {103, 6, false, 1, {{0}}}, "type 103 is not supported"},
      {"normalised 1", {kMMeNa1, 3, false, 1, {{1, 0, 1.0}}}, "value 1 does not fit type 9"},
      {"scaled 40000", {kCSeNb1, 6, false, 1, {{1, 0, 40000}}}, "value 40000 does not fit type 49"},
      {"scaled NaN",
       {kMMeNb1, 3, false, 1, {{1, 0, std::nan("")}}},
       "value NaN does not fit type 11"},
      {"total 2^31",
       {kMItNa1, 3, false, 1, {{1, 0, 2147483648.0}}},
       "value 2.147483648e+09 does not fit type 15"},
      {"total infinity",
       {kMItTb1, 3, false, 1, {{1, 0, INFINITY}}},
       "value +Inf does not fit type 37"},
  };
  for (auto& c : cases) {
    auto r = Encode(c.a);
    // Stops the test before err() is read from a result that holds bytes.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.err().Text(), c.want) << c.name;
  }
  // One more than the 127 that seven bits can count. The count is checked before any point is
  // encoded.
  ASDU many{kMSpNa1, 3, false, 1, std::vector<Point>(128, Point{1})};
  EXPECT_EQ(Encode(many).err().Text(), "too many objects in one ASDU");
  ASDU sixteen{kMMeTf1, 3, false, 1,
               std::vector<Point>(16, Point{1, 0, 2.5, false, utc(2024, 1, 1, 0, 0, 0, 0)})};
  // Each object takes 3 address bytes and 12 of element and tag: 6 + 16 * 15 = 246, within the
  // limit of 249. One more makes 261.
  EXPECT_EQ(enc(sixteen).size(), 246u);
  sixteen.Points.push_back(sixteen.Points.back());
  EXPECT_EQ(Encode(sixteen).err().Text(), "ASDU too long");
}

TEST(Codec, TimeTagCalendarCarry) {
  struct Case {
    const char* name;
    std::array<uint8_t, 7> tag;
    core::WallTime want;
  } cases[] = {
      {"plain", {0x2A, 0x76, 0x0F, 0x0A, 0xE2, 0x06, 0x18}, utc(2024, 6, 2, 10, 15, 30, 250)},
      {"month 0 is December before", {0, 0, 0, 0, 15, 0, 24}, utc(2023, 12, 15, 0, 0, 0, 0)},
      {"61000 ms", {0x48, 0xEE, 59, 23, 31, 12, 23}, utc(2024, 1, 1, 0, 0, 1, 0)},
      {"day 0", {0, 0, 0, 0, 0, 3, 24}, utc(2024, 2, 29, 0, 0, 0, 0)},
      {"IV and summer bits ignored",
       {0, 0, 0xC5, 0x81, 0x21, 1, 0x98},
       utc(2024, 1, 1, 1, 5, 0, 0)},
  };
  // The carries add up across fields: 23:59 on 31 December plus 61000 ms is one second into the
  // new year, and day 0 of March 2024 is 29 February. In the last case the masks leave minute 5,
  // hour 1, day 1 and year 24.
  for (auto& c : cases) {
    EXPECT_EQ(detail::ParseTime(std::span<const uint8_t, 7>(c.tag)), c.want) << c.name;
  }
  // Sub-millisecond parts are dropped; the day of week is written.
  Bytes out;
  // 1.999 ms must be written as 1, not rounded to 2. The 0x23 expected below is day 3 with Monday,
  // 1, in the top three bits.
  detail::AppendTime(out, utc(2024, 6, 3, 0, 0, 0, 1) + microseconds(999));
  EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0x23, 6, 24}));
}

}  // namespace
}  // namespace kel::platform::iec104
