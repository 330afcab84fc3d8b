// The Sparkplug codec's wire form, its refusals and its topic reader.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/core/testing/hex.hpp"
#include "internal/sparkplug/payload.hpp"
#include "internal/sparkplug/topic.hpp"

namespace kel::sparkplug {
namespace {

using kel::testing::Hex;
using kel::testing::Unhex;

Metric metric(uint32_t type, decode::Value v, std::string name = "m") {
  Metric m;
  m.Name = std::move(name);
  m.Datatype = type;
  m.Value = std::move(v);
  return m;
}

std::string encodeOne(const Metric& m) {
  Payload p;
  p.Metrics.push_back(m);
  auto b = Encode(p);
  EXPECT_TRUE(b) << b.err().Text();
  return b ? Hex(*b) : "";
}

TEST(Encode, WireForm) {
  struct Case {
    Metric m;
    std::string hex;
  } cases[] = {
      // -1 as Int32: low 32 bits unsigned in int_value.
      {metric(kInt32, int64_t{-1}), "0800120d0a016d1800200350ffffffff0f"},
      // Int64 -1: ten varint bytes in long_value.
      {metric(kInt64, int64_t{-1}), "080012120a016d1800200458ffffffffffffffffff01"},
      // a float truncates toward zero for an integer code.
      {metric(kInt16, 12.7), "080012090a016d18002002500c"},
      // null for any code, 0 and 15 included.
      {metric(0, {}),
       "080012090a016d1800200038"
       "01"},
      {metric(15, {}),
       "080012090a016d1800200f38"
       "01"},
      {metric(kBoolean, true), "080012090a016d1800200b7001"},
      {metric(kString, "hi"), "0800120b0a016d1800200c7a026869"},
      {metric(kDouble, 1.0), "080012100a016d1800200a69000000000000f03f"},
  };
  for (const auto& c : cases) {
    std::string want = c.hex;
    EXPECT_EQ(encodeOne(c.m), want) << "code " << c.m.Datatype;
  }
  // 0.1 as Float is the nearest single.
  Payload p;
  p.Metrics.push_back(metric(kFloat, 0.1));
  auto b = Encode(p);
  ASSERT_TRUE(b);
  auto back = Decode(*b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Metrics[0].Value, decode::Value(static_cast<double>(0.1f)));

  // An alias without a name writes no field 1; seq 0 is written when present.
  Payload q;
  q.HasSeq = true;
  Metric a = metric(kInt32, int64_t{5}, "");
  a.HasAlias = true;
  a.Alias = 7;
  q.Metrics.push_back(a);
  auto qb = Encode(q);
  ASSERT_TRUE(qb);
  EXPECT_EQ(Hex(*qb),
            "080012081007180020035005"
            "1800");
  EXPECT_EQ(Hex(*Encode(Payload{})), "0800");
}

TEST(Encode, Refusals) {
  struct Case {
    Metric m;
    std::string err;
  } cases[] = {
      {metric(kDouble, "x", "speed"), "metric speed: string is not a number"},
      {metric(kBoolean, int64_t{1}, "on"), "metric on: int64 is not on or off"},
      {metric(kString, 1.5, "s"), "metric s: float64 is not text"},
      {metric(kText, true, "s"), "metric s: bool is not text"},
      {metric(16, uint64_t{1}, "x"), "metric x: data type 16 is not supported"},
      {metric(0, int64_t{1}, "x"), "metric x: data type 0 is not supported"},
  };
  for (const auto& c : cases) {
    Payload p;
    p.Metrics.push_back(metric(kInt32, int64_t{1}, "ok"));
    p.Metrics.push_back(c.m);
    auto b = Encode(p);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.err().Text(), c.err);
  }
}

TEST(Decode, IntegersByDataType) {
  // ff ff ff ff 0f under Int32 and under UInt32.
  auto i32 = Decode(Unhex("0800120d0a016d1800200350ffffffff0f"));
  ASSERT_TRUE(i32);
  EXPECT_EQ(i32->Metrics[0].Value, decode::Value(int64_t{-1}));
  auto u32 = Decode(Unhex("0800120d0a016d1800200750ffffffff0f"));
  ASSERT_TRUE(u32);
  EXPECT_EQ(u32->Metrics[0].Value, decode::Value(int64_t{4294967295}));
  // Code 0 gives the raw unsigned number.
  auto raw = Decode(Unhex("0800120d0a016d1800200050ffffffff0f"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Metrics[0].Value, decode::Value(uint64_t{4294967295}));

  struct Case {
    uint32_t code;
    uint64_t raw;
    decode::Value want;
  } cases[] = {
      {kInt8, 0xFF, int64_t{-1}},
      {kInt16, 0x18000, int64_t{-32768}},
      {kInt64, ~0ull, int64_t{-1}},
      {kDateTime, 5, int64_t{5}},
      {kUInt16, 0x1FFFF, int64_t{0x1FFFF}},
      {kUInt64, ~0ull, uint64_t{~0ull}},
      {kBoolean, 2, true},
      {kDouble, 3, uint64_t{3}},
  };
  for (const auto& c : cases) EXPECT_EQ(IntValue(c.code, c.raw), c.want) << c.code;
}

TEST(Decode, Fields) {
  // Empty input: timestamp 0, no seq, no metrics.
  auto e = Decode("");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Payload{});
  // Field 13 then 15: the last value field counts.
  auto last =
      Decode(Unhex("0800"
                   "1211"
                   "0a016d"
                   "200c"
                   "69000000000000f03f"
                   "7a0178"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Metrics[0].Value, decode::Value("x"));
  // is_null with a value field: no value.
  auto null =
      Decode(Unhex("0800"
                   "1209"
                   "0a016d"
                   "2003"
                   "3801"
                   "5005"));
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->Metrics[0].Value.IsNone());
  // A metrics entry that is not length-delimited is an empty metric; unknown payload
  // fields (uuid) are dropped.
  auto odd =
      Decode(Unhex("0801"
                   "1005"
                   "22017a"
                   "1803"));
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->Metrics.size(), 1u);
  EXPECT_EQ(odd->Metrics[0], Metric{});
  EXPECT_TRUE(odd->HasSeq);
  EXPECT_EQ(odd->Seq, 3u);
}

TEST(Decode, Refusals) {
  struct Case {
    std::string hex;
    std::string err;
  } cases[] = {
      {"1205"
       "0a01",
       "sparkplug: truncated message"},  // body longer than the input
      {"0b", "sparkplug: unknown wire type 3"},
      {"0c", "sparkplug: unknown wire type 4"},
      {"4e", "sparkplug: unknown wire type 6"},  // a field that would be skipped
      {"08", "sparkplug: truncated message"},
      {"08ff", "sparkplug: truncated message"},
      {"08ffffffffffffffffff02", "sparkplug: truncated message"},    // tenth byte above 1
      {"08ffffffffffffffffffff01", "sparkplug: truncated message"},  // eleven bytes
      {"0d0102", "sparkplug: truncated message"},                    // fixed32 cut
      {"1202"
       "6901",
       "sparkplug: truncated message"},  // inside a metric
  };
  for (const auto& c : cases) {
    auto p = Decode(Unhex(c.hex));
    ASSERT_FALSE(p) << c.hex;
    EXPECT_EQ(p.err().Text(), c.err) << c.hex;
  }
  auto max = Decode(Unhex("08ffffffffffffffffff01"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->Timestamp, ~0ull);
}

TEST(Topic, Parse) {
  struct Case {
    std::string in;
    std::optional<Topic> want;
  } cases[] = {
      {"spBv1.0/Plant/DDATA/Edge1/Press4", Topic{"Plant", "DDATA", "Edge1", "Press4"}},
      {"spBv1.0/Plant/NBIRTH/Edge1", Topic{"Plant", "NBIRTH", "Edge1", ""}},
      {"spBv1.0//NDATA/", Topic{"", "NDATA", "", ""}},
      {"spBv1.0/STATE/host1", std::nullopt},
      {"spBv1.0/a/b/c/d/e", std::nullopt},
      {"spBv2.0/Plant/DDATA/Edge1", std::nullopt},
      {"SPBV1.0/Plant/DDATA/Edge1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTopic(c.in), c.want) << c.in;
  EXPECT_EQ((Topic{"G", "NCMD", "N", ""}).String(), "spBv1.0/G/NCMD/N");
  EXPECT_EQ((Topic{"G", "DCMD", "N", "D"}).String(), "spBv1.0/G/DCMD/N/D");
}

}  // namespace
}  // namespace kel::sparkplug
