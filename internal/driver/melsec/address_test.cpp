// The MELSEC address grammar and sizes as one table, span planning in word and bit
// units, the value layout in PLC memory and the settings.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/driver/melsec/melsec.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::driver::melsec {
namespace {

using kel::driver::testing::item;
// Each row goes through parse and then wordsFor. A null dev expects parse to fail with err, and a
// size of -1 expects parse to succeed and wordsFor to fail with err.
TEST(MelsecAddress, GrammarAndSizes) {
  // The refusal quotes the address text and then goes on with this ending, so the rows add only
  // their own quoted text.
  const std::string general =
      " is not a MELSEC address: use e.g. D100, W1F, M10, X1A, R5000 or D100.3";
  struct Case {
    const char* text;
    const char* type;
    int64_t len;
    const char* dev;  // nullptr: parse refuses with err
    int64_t number;
    int bit;
    int64_t size;  // -1: wordsFor refuses with err
    std::string err;
  };
  // The rows pin both ends of the grammar: blanks and small letters are accepted, X1A is read as
  // hexadecimal 26, and 16777215 (0xFFFFFF) is the highest number, with the next one refused for
  // both decimal D and hexadecimal ZR. M10.3 has its own message because M is a bit device.
  const Case cases[] = {
      {" sd100 ", "INT16", 0, "SD", 100, -1, 1, ""},
      {"SB1F", "BOOL", 0, "SB", 31, -1, 1, ""},
      {"X1A", "BOOL", 0, "X", 26, -1, 1, ""},
      {"W1F", "INT32", 0, "W", 31, -1, 2, ""},
      {"R5000", "FLOAT64", 0, "R", 5000, -1, 4, ""},
      {"D16777215", "INT16", 0, "D", 16777215, -1, 1, ""},
      {"ZRFFFFFF", "UINT16", 0, "ZR", 0xFFFFFF, -1, 1, ""},
      {"SM400", "BOOL", 0, "SM", 400, -1, 1, ""},
      {"SW1A", "UINT16", 0, "SW", 26, -1, 1, ""},
      {"TN5", "INT16", 0, "TN", 5, -1, 1, ""},
      {"TS5", "BOOL", 0, "TS", 5, -1, 1, ""},
      {"CN7", "INT16", 0, "CN", 7, -1, 1, ""},
      {"CS7", "BOOL", 0, "CS", 7, -1, 1, ""},
      {"S10", "BOOL", 0, "S", 10, -1, 1, ""},
      {"D100.3", "BOOL", 0, "D", 100, 3, 1, ""},
      {"D100.A", "BOOL", 0, "D", 100, 10, 1, ""},
      {"d100.f", "BOOL", 0, "D", 100, 15, 1, ""},
      {"M10", "INT32", 0, "M", 10, -1, 2, ""},
      {"D20", "STRING", 6, "D", 20, -1, 3, ""},
      {"M1A", "BOOL", 0, nullptr, 0, 0, 0, "\"M1A\"" + general},
      {"D1F", "INT16", 0, nullptr, 0, 0, 0, "\"D1F\"" + general},
      {"X1G", "BOOL", 0, nullptr, 0, 0, 0, "\"X1G\"" + general},
      {"D16777216", "INT16", 0, nullptr, 0, 0, 0, "\"D16777216\"" + general},
      {"ZR1000000", "INT16", 0, nullptr, 0, 0, 0, "\"ZR1000000\"" + general},
      {"D100.10", "BOOL", 0, nullptr, 0, 0, 0, "\"D100.10\"" + general},
      {"Q1", "BOOL", 0, nullptr, 0, 0, 0, "\"Q1\"" + general},
      {"D", "INT16", 0, nullptr, 0, 0, 0, "\"D\"" + general},
      {"M10.3", "BOOL", 0, nullptr, 0, 0, 0,
       "\"M10.3\": .3 is for a bit of a word device such as D100.3"},
      {"D100", "BOOL", 0, "D", 100, -1, -1,
       "a BOOL needs a bit device (M10) or a bit of a word (D100.3)"},
      {"D100.3", "INT16", 0, "D", 100, 3, -1,
       "a bit address holds a BOOL; choose BOOL or a word address"},
      {"D1", "DATE", 0, "D", 1, -1, -1, "data type DATE is not supported for MELSEC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse(c.text);
    // A refused address leaves nothing to size, so the row ends after its message is compared.
    if (!c.dev) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.err().Text(), c.err);
      continue;
    }
    // This must stop the test on failure, because the lines below read through the result.
    ASSERT_TRUE(a) << a.err().Text();
    EXPECT_EQ(a->dev->name, c.dev);
    EXPECT_EQ(a->number, c.number);
    EXPECT_EQ(a->bit, c.bit);
    // The type and length come from the row, while the device and bit come from the address just
    // parsed; wordsFor needs both to choose a size or a refusal.
    auto n = wordsFor(item(c.text, c.type, c.len), *a);
    if (c.size < 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.err().Text(), c.err);
    } else {
      ASSERT_TRUE(n) << n.err().Text();
      EXPECT_EQ(*n, c.size);
    }
  }
}

// M0, M16, ..., M3584: each within 16 points of the one before.
std::vector<Item> everySixteenth() {
  std::vector<Item> out;
  // The list has 225 items, and the last one is there to break the limit: M0 to M3568 spans 3569
  // points, but reaching M3584 would take 3585, one more than the 3584 allowed.
  for (int i = 0; i <= 224; ++i) out.push_back(item("M" + std::to_string(16 * i), "BOOL"));
  return out;
}
// The numbers 0 to n - 1, for a span that is expected to hold the first n items of a list.
std::vector<size_t> positions(size_t n) {
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// Items become memory items, are planned with the driver's own rules, and must come out as the
// wanted spans in the wanted order.
TEST(MelsecPlan, SpansInWordAndBitUnits) {
  // With bits set, start and count are in points; otherwise count is in words. The items are
  // positions in the case's list.
  struct Want {
    const char* dev;
    bool bits;
    int64_t start, count;
    std::vector<size_t> items;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<Want> spans;
  };
  // Up to 16 unused units may lie between two joined items. D100 and D117 leave 16 words and share
  // a read of 18, while D118 leaves 17 and splits; M17 and M18 do the same in points. The text of
  // 1918 characters fills D0 to D958, so D959 completes the 960 words and D960 has to start a new
  // span.
  const Case cases[] = {
      {"words 16 apart join",
       {item("D100", "INT16"), item("D117", "INT16")},
       {{"D", false, 100, 18, {0, 1}}}},
      {"words 17 apart split",
       {item("D100", "INT16"), item("D118", "INT16")},
       {{"D", false, 100, 1, {0}}, {"D", false, 118, 1, {1}}}},
      {"points M0 and M16",
       {item("M0", "BOOL"), item("M16", "BOOL")},
       {{"M", true, 0, 17, {0, 1}}}},
      {"points M0 and M17",
       {item("M17", "BOOL"), item("M0", "BOOL")},
       {{"M", true, 0, 18, {0, 1}}}},
      {"points M0 and M18",
       {item("M0", "BOOL"), item("M18", "BOOL")},
       {{"M", true, 0, 1, {0}}, {"M", true, 18, 1, {1}}}},
      {"a word and its bits",
       {item("D100.0", "BOOL"), item("D100.7", "BOOL"), item("D100", "INT16")},
       {{"D", false, 100, 1, {0, 1, 2}}}},
      {"devices never mix",
       {item("M5", "BOOL"), item("D5", "INT16")},
       {{"M", true, 5, 1, {0}}, {"D", false, 5, 1, {1}}}},
      {"a number at a bit device alone, in word units",
       {item("M0", "BOOL"), item("M4", "INT16"), item("M10", "BOOL")},
       {{"M", true, 0, 11, {0, 2}}, {"M", false, 4, 1, {1}}}},
      {"at most 960 words",
       {item("D0", "STRING", 1918), item("D959", "INT16"), item("D960", "INT16")},
       {{"D", false, 0, 960, {0, 1}}, {"D", false, 960, 1, {2}}}},
      {"at most 3584 points",
       everySixteenth(),
       {{"M", true, 0, 3569, positions(224)}, {"M", true, 3584, 1, {224}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MemoryItem> planned;
    for (size_t i = 0; i < c.items.size(); ++i) {
      auto m = memoryItem(c.items[i]);
      // memoryItem does not know the item's place in the list, and the planned spans name their
      // items by this index.
      m->index = i;
      planned.push_back(*m);
    }
    const auto spans = PlanMemory(planned, kRules);
    ASSERT_EQ(spans.size(), c.spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      // The area is a device code, so the wanted name is turned into one by parsing its address 0.
      EXPECT_EQ(spans[i].area, parse(std::string(c.spans[i].dev) + "0")->dev->code);
      EXPECT_EQ(spans[i].points, c.spans[i].bits);
      EXPECT_EQ(spans[i].start, c.spans[i].start);
      EXPECT_EQ(spans[i].count, c.spans[i].count);
      auto got = spans[i].items;
      // Only which items share a span matters here. Where M17 is listed before M0 the positions
      // could come in either order, so they are sorted before the comparison.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.spans[i].items);
    }
  }
}

// The PLC keeps the low word of a number first and the codec words have the high word first, so
// 0x12345678 changes its word order in both directions.
TEST(MelsecValues, PlcWordsToCodecAndBack) {
  const Item i32 = item("D0", "INT32");
  auto w = toWords(i32, *parse("D0"), std::vector<uint16_t>{0x5678, 0x1234});
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<uint16_t>{0x1234, 0x5678}));
  EXPECT_EQ(*plcWords(i32, 2, *w), (std::vector<uint16_t>{0x5678, 0x1234}));
  // An INT32 needs two words, so a single one is refused instead of being written in part.
  EXPECT_EQ(plcWords(i32, 2, std::vector<uint16_t>{1}).err().Text(), "expected 2 words, got 1");
  // A is bit 10, and 0x0400 has just that bit set, so the codec gets a whole word of 1.
  EXPECT_EQ(*toWords(item("D0.A", "BOOL"), *parse("D0.A"), std::vector<uint16_t>{0x0400}),
            (std::vector<uint16_t>{1}));
  // With the low word first these words make 0x7F800000, which is infinity as a FLOAT32 and is
  // refused as a value.
  EXPECT_EQ(
      toWords(item("D0", "FLOAT32"), *parse("D0"), std::vector<uint16_t>{0, 0x7F80}).err().Text(),
      "not a valid number");

  // Text: two characters per word, the first in the low byte.
  const Item text = item("D20", "STRING", 6);
  // 0x5250 holds P in its low byte and R in its high byte; the other two words give G- and 01.
  auto t = toWords(text, *parse("D20"), std::vector<uint16_t>{0x5250, 0x2D47, 0x3130});
  ASSERT_TRUE(t);
  EXPECT_EQ(*FromWords(text, *t), decode::Value("PRG-01"));
  // A length of 5 still takes 3 words. ABC fills one word and half of the next, and the rest must
  // be written as zeros so that no old characters stay behind it.
  auto plc = plcWords(item("D20", "STRING", 5), 3, *ToWords(text, decode::Value("ABC")));
  ASSERT_TRUE(plc);
  EXPECT_EQ(*plc, (std::vector<uint16_t>{0x4241, 0x0043, 0x0000}));
}

// A setting that is no number from 0 to 255 gives the fallback, and a valid 0 must not be taken
// for a missing setting.
TEST(MelsecSettings, NetworkAndStation) {
  auto cfg = [](const char* k, const char* v) { return MachineConfig{.Settings = {{k, v}}}; };
  EXPECT_EQ(ByteSetting(cfg("network", "300"), "network", 0), 0);
  EXPECT_EQ(ByteSetting(cfg("network", "7"), "network", 0), 7);
  // The fallback differs from 0 here, so a wrong value that was read as 0 would show.
  EXPECT_EQ(ByteSetting(cfg("station", "300"), "station", 255), 255);
  EXPECT_EQ(ByteSetting(cfg("station", "x"), "station", 255), 255);
  EXPECT_EQ(ByteSetting(cfg("station", "-1"), "station", 255), 255);
  EXPECT_EQ(ByteSetting(cfg("station", "0"), "station", 255), 0);
  // Only the station is set, so the network and the port show the driver's defaults, while station
  // 0 is kept as given.
  const Driver d(MachineConfig{.Protocol = "melsec", .Settings = {{"station", "0"}}});
  EXPECT_EQ(d.Station(), 0);
  EXPECT_EQ(d.Network(), 0);
  EXPECT_EQ(d.Config().Port, 5007);
}

}  // namespace
}  // namespace kel::driver::melsec
