/*
 * Checks LayoutInternal on hand-built groups: the empty result, the addresses and repaired fields
 * of a mixed block, the default write limits and the saturation of huge lengths. movedTag supplies
 * tags whose address has to be overwritten, and range supplies the simulations from which limits
 * are derived. The cases share no state, so they can run in any order.
 */
#include "internal/model/layout.hpp"

#include <gtest/gtest.h>

namespace kel::model {
namespace {

// A tag at an address the layout must replace.
Tag movedTag(std::string name, std::string type) {
  Tag t;
  t.Name = std::move(name);
  t.DataType = std::move(type);
  t.Address = 99;
  return t;
}

TEST(LayoutInternal, NoTagsNoGroup) {
  EXPECT_TRUE(LayoutInternal({}).empty());
  Group g;
  // The id is set to show that an id without tags still produces no group.
  g.ID = 4;
  EXPECT_TRUE(LayoutInternal({g, g}).empty());
}

TEST(LayoutInternal, OneBlockOfHoldingRegisters) {
  Tag i16 = movedTag("A", "INT16");
  i16.BitIndex = 3;
  i16.ByteOrder = "";
  Tag f32 = movedTag("B", "FLOAT32");
  f32.ByteOrder = "CDAB";
  f32.Scale = 0;
  Tag str = movedTag("C", "STRING");
  str.StringLength = 5;
  str.ByteOrder = "abcd";
  Tag b = movedTag("D", "BOOL");
  // Neither this tag nor the unknown type below has a usable register count, yet each must still
  // take one address.
  Tag noLen = movedTag("E", "STRING");
  Tag unknown = movedTag("F", "NOPE");
  Tag last = movedTag("G", "INT16");

  Group g1;
  g1.ID = 0;
  g1.Name = "first";
  g1.RegisterType = "coil";
  g1.Start = 40;
  g1.End = 50;
  g1.SortOrder = 3;
  g1.Key = "k1";
  g1.Tags = {i16, f32};
  // g1 carries a kind, range, sort order and key of its own, and g2 and g3 inherit them, so the
  // checks below prove that none reaches the result.
  Group g2 = g1;
  // The first group has id 0 and is passed over, so 12 must win over the later 13.
  g2.ID = 12;
  g2.Tags = {str, b, noLen, unknown, last};
  Group g3 = g1;
  g3.ID = 13;
  g3.Tags = {};

  const auto out = LayoutInternal({g1, g2, g3});
  ASSERT_EQ(out.size(), 1u);
  const Group& g = out[0];
  EXPECT_EQ(g.ID, 12);
  EXPECT_EQ(g.Key, "");
  EXPECT_EQ(g.Name, "Internal tags");
  EXPECT_EQ(g.RegisterType.Name(), "holding_register");
  EXPECT_EQ(g.SortOrder, 0);
  EXPECT_EQ(g.Start, 0);
  EXPECT_EQ(g.End, 9);
  ASSERT_EQ(g.Tags.size(), 7u);
  // The widths are 1, 2, 3, 1, 1, 1 and 1: FLOAT32 takes two registers and five characters take
  // three, at two per register. The last tag sits at 9, which is also the inclusive End.
  const int64_t addresses[] = {0, 1, 3, 6, 7, 8, 9};
  for (size_t i = 0; i < g.Tags.size(); ++i) EXPECT_EQ(g.Tags[i].Address, addresses[i]) << i;
  EXPECT_EQ(g.Tags[0].BitIndex, std::nullopt);
  EXPECT_EQ(g.Tags[3].BitIndex, 0);
  EXPECT_EQ(g.Tags[0].ByteOrder.Name(), "ABCD");
  EXPECT_EQ(g.Tags[1].ByteOrder.Name(), "CDAB");
  EXPECT_EQ(g.Tags[2].ByteOrder.Name(), "ABCD");
  EXPECT_EQ(g.Tags[1].Scale, 1);
  EXPECT_EQ(g.Tags[0].Name, "A");
  EXPECT_EQ(g.Tags[6].Name, "G");
}

Simulation range(double lo, double hi) {
  Simulation s;
  s.Pattern = "sine";
  s.Min = lo;
  s.Max = hi;
  return s;
}

TEST(LayoutInternal, DefaultWriteLimits) {
  struct Case {
    std::string what, type;
    bool writable;
    std::optional<Simulation> sim;
    std::optional<double> min, max;
    std::optional<double> wantMin, wantMax;
  } cases[] = {
      {"no simulation", "FLOAT32", true, {}, {}, {}, 0, 100},
      {"simulation range", "FLOAT32", true, range(10, 50), {}, {}, 10, 50},
      {"reversed simulation range", "FLOAT32", true, range(50, 10), {}, {}, 0, 100},
      {"empty simulation range", "INT16", true, range(5, 5), {}, {}, 0, 100},
      {"own minimum kept", "FLOAT32", true, {}, 5, {}, 5, 100},
      {"own maximum kept", "INT32", true, range(1, 2), {}, 7, 1, 7},
      {"read-only", "FLOAT32", false, {}, {}, {}, {}, {}},
      {"STRING", "STRING", true, {}, {}, {}, {}, {}},
      {"BOOL", "BOOL", true, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Tag t = movedTag("T", c.type);
    t.Writable = c.writable;
    t.Simulation = c.sim;
    t.WriteMin = c.min;
    t.WriteMax = c.max;
    if (c.type == "STRING") t.StringLength = 2;
    Group g;
    g.Tags = {t};
    const auto out = LayoutInternal({g});
    ASSERT_EQ(out.size(), 1u);
    // Both sides are optionals, so an empty expectation also proves that the limit stayed unset.
    EXPECT_EQ(out[0].Tags[0].WriteMin, c.wantMin) << c.what;
    EXPECT_EQ(out[0].Tags[0].WriteMax, c.wantMax) << c.what;
  }
}

TEST(LayoutInternal, HugeLengthsSaturate) {
  Tag w = movedTag("W", "WSTRING");
  w.StringLength = std::numeric_limits<int64_t>::max();
  Group g;
  g.Tags = {w, w, movedTag("X", "INT16")};
  const auto out = LayoutInternal({g});
  ASSERT_EQ(out.size(), 1u);
  // The first tag alone brings the running address to the largest int64. Later additions leave it
  // there, so End is one below it.
  EXPECT_EQ(out[0].Tags[1].Address, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(out[0].End, std::numeric_limits<int64_t>::max() - 1);
}

}  // namespace
}  // namespace kel::model
