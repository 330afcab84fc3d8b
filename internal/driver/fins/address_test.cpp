// The FINS address grammar and data sizes as one table, span planning, the value layout
// in PLC memory and the node settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "internal/driver/fins/fins.hpp"
#include "internal/driver/testing/items.hpp"

namespace kel::driver::fins {
namespace {

using kel::driver::testing::item;
TEST(FinsAddress, GrammarAndWords) {
  const std::string general = " is not a FINS address: use e.g. D100, W10, H5, CIO20 or W10.03";
  struct Case {
    const char* text;
    const char* type;
    int64_t len;
    uint8_t word, bit;  // area codes
    int number, bitNo;
    int64_t words;    // -1: wordsFor refuses with `err`
    std::string err;  // parse or wordsFor refusal
  };
  const Case cases[] = {
      {" d100 ", "INT16", 0, 0x82, 0x02, 100, -1, 1, ""},
      {"DM100", "INT16", 0, 0x82, 0x02, 100, -1, 1, ""},
      {"D32767", "UINT32", 0, 0x82, 0x02, 32767, -1, 2, ""},
      {"CIO20", "FLOAT64", 0, 0xB0, 0x30, 20, -1, 4, ""},
      {"w10", "INT64", 0, 0xB1, 0x31, 10, -1, 4, ""},
      {"H5", "STRING", 5, 0xB2, 0x32, 5, -1, 3, ""},
      {"A0", "STRING", 4, 0xB3, 0x33, 0, -1, 2, ""},
      {"W10.3", "BOOL", 0, 0xB1, 0x31, 10, 3, 1, ""},
      {"W10.03", "BOOL", 0, 0xB1, 0x31, 10, 3, 1, ""},
      {"W10.15", "BOOL", 0, 0xB1, 0x31, 10, 15, 1, ""},
      {"D32768", "INT16", 0, 0, 0, 0, 0, -1, "\"D32768\"" + general},
      {"D100000", "INT16", 0, 0, 0, 0, 0, -1, "\"D100000\"" + general},
      {"C20", "INT16", 0, 0, 0, 0, 0, -1, "\"C20\"" + general},
      {"CIO", "INT16", 0, 0, 0, 0, 0, -1, "\"CIO\"" + general},
      {"W10.003", "BOOL", 0, 0, 0, 0, 0, -1, "\"W10.003\"" + general},
      {"D 10", "INT16", 0, 0, 0, 0, 0, -1, "\"D 10\"" + general},
      {"\tx\"", "INT16", 0, 0, 0, 0, 0, -1, "\"\\tx\\\"\"" + general},
      {"W10.16", "BOOL", 0, 0, 0, 0, 0, -1, "\"W10.16\": a bit is 00 to 15"},
      {"D100", "BOOL", 0, 0x82, 0x02, 100, -1, -1, "a BOOL needs a bit address such as W10.03"},
      {"W10.03", "INT16", 0, 0xB1, 0x31, 10, 3, -1,
       "a bit address holds a BOOL; choose BOOL or a word address"},
      {"D1", "DATE", 0, 0x82, 0x02, 1, -1, -1, "data type DATE is not supported for FINS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse(c.text);
    if (c.word == 0) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.err().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << a.err().Text();
    EXPECT_EQ(a->area.word, c.word);
    EXPECT_EQ(a->area.bit, c.bit);
    EXPECT_EQ(a->number, c.number);
    EXPECT_EQ(a->bit, c.bitNo);
    auto n = wordsFor(item(c.text, c.type, c.len), *a);
    if (c.words < 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.err().Text(), c.err);
    } else {
      ASSERT_TRUE(n) << n.err().Text();
      EXPECT_EQ(*n, c.words);
    }
  }
}

std::vector<MemoryItem> checked(const std::vector<Item>& items) {
  std::vector<MemoryItem> out;
  for (size_t i = 0; i < items.size(); ++i) {
    auto m = memoryItem(items[i]);
    m->index = i;
    out.push_back(*m);
  }
  return out;
}

struct Want {
  uint8_t code;
  int64_t start, count;
  std::vector<size_t> items;
};

TEST(FinsPlan, SpansJoinNeighboursOfOneArea) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<Want> spans;
  };
  const Case cases[] = {
      {"gap of 16 words joins",
       {item("D100", "INT16"), item("D117", "INT16")},
       {{0x82, 100, 18, {0, 1}}}},
      {"gap of 17 words splits",
       {item("D100", "INT16"), item("D118", "INT16")},
       {{0x82, 100, 1, {0}}, {0x82, 118, 1, {1}}}},
      {"a word and its bits in one read",
       {item("W10.05", "BOOL"), item("W10", "INT16"), item("W10.00", "BOOL")},
       {{0xB1, 10, 1, {0, 1, 2}}}},
      {"areas never mix, ordered by area code",
       {item("W5", "INT16"), item("CIO5", "INT16"), item("D5", "INT32")},
       {{0x82, 5, 2, {2}}, {0xB0, 5, 1, {1}}, {0xB1, 5, 1, {0}}}},
      {"a span holds at most 998 words",
       {item("D0", "STRING", 1994), item("D997", "INT16"), item("D998", "INT16")},
       {{0x82, 0, 998, {0, 1}}, {0x82, 998, 1, {2}}}},
      {"a longer item alone",
       {item("D10", "INT16"), item("D20", "STRING", 2000), item("D1020", "INT16")},
       {{0x82, 10, 1, {0}}, {0x82, 20, 1000, {1}}, {0x82, 1020, 1, {2}}}},
      {"an item inside a longer one",
       {item("D0", "INT64"), item("D1", "INT16")},
       {{0x82, 0, 4, {0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spans = PlanMemory(checked(c.items), kRules);
    ASSERT_EQ(spans.size(), c.spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].area, c.spans[i].code);
      EXPECT_FALSE(spans[i].points);
      EXPECT_EQ(spans[i].start, c.spans[i].start);
      EXPECT_EQ(spans[i].count, c.spans[i].count);
      auto got = spans[i].items;
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.spans[i].items);
      ASSERT_EQ(spans[i].starts.size(), spans[i].items.size());
      for (size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(spans[i].starts[k], parse(c.items[spans[i].items[k]].Address)->number);
    }
  }
}

uint16_t f32hi(float f) {
  uint32_t b = 0;
  std::memcpy(&b, &f, 4);
  return static_cast<uint16_t>(b >> 16);
}
uint16_t f32lo(float f) {
  uint32_t b = 0;
  std::memcpy(&b, &f, 4);
  return static_cast<uint16_t>(b);
}

TEST(FinsValues, PlcWordsToCodecAndBack) {
  struct Case {
    const char* addr;
    const char* type;
    int64_t len;
    std::vector<uint16_t> plc;
    std::vector<uint16_t> codec;  // empty: refused with err
    std::string err;
  };
  const Case cases[] = {
      {"W10.03", "BOOL", 0, {0x0008}, {1}, ""},
      {"W10.02", "BOOL", 0, {0xFFFB}, {0}, ""},
      {"D0", "INT16", 0, {0x1234}, {0x1234}, ""},
      {"D0", "INT32", 0, {0x5678, 0x1234}, {0x1234, 0x5678}, ""},
      {"D0", "UINT64", 0, {1, 2, 3, 4}, {4, 3, 2, 1}, ""},
      {"D0", "FLOAT32", 0, {f32lo(21.5f), f32hi(21.5f)}, {f32hi(21.5f), f32lo(21.5f)}, ""},
      {"D0", "FLOAT32", 0, {0x0000, 0x7FC0}, {}, "not a valid number"},
      {"D0", "FLOAT32", 0, {0x0000, 0xFF80}, {}, "not a valid number"},
      {"D0", "FLOAT64", 0, {0, 0, 0, 0x7FF0}, {}, "not a valid number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " " + c.type);
    const Item it = item(c.addr, c.type, c.len);
    auto w = toWords(it, *parse(c.addr), c.plc);
    if (c.codec.empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.err().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(w) << w.err().Text();
    EXPECT_EQ(*w, c.codec);
    if (parse(c.addr)->bit < 0) {
      auto back = plcWords(it, static_cast<int64_t>(c.plc.size()), *w);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.plc);
    }
  }

  // Text: two characters per word, high byte first, cut at the length and a zero byte.
  const Item text = item("D20", "STRING", 6);
  auto t = toWords(text, *parse("D20"), std::vector<uint16_t>{0x5052, 0x472D, 0x3031});
  ASSERT_TRUE(t);
  EXPECT_EQ(*FromWords(text, *t), decode::Value("PRG-01"));
  t = toWords(item("D20", "STRING", 3), *parse("D20"), std::vector<uint16_t>{0x5052, 0x472D});
  EXPECT_EQ(*FromWords(item("D20", "STRING", 3), *t), decode::Value("PRG"));
  t = toWords(text, *parse("D20"), std::vector<uint16_t>{0x4142, 0x0043, 0x4444});
  EXPECT_EQ(*FromWords(text, *t), decode::Value("AB"));
  auto plc = plcWords(item("D20", "STRING", 5), 3, *ToWords(text, decode::Value("ABC")));
  ASSERT_TRUE(plc);
  EXPECT_EQ(*plc, (std::vector<uint16_t>{0x4142, 0x4300, 0x0000})) << "padded with zero bytes";

  auto few = plcWords(item("D0", "INT32"), 2, std::vector<uint16_t>{1});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.err().Text(), "expected 2 words, got 1");
}

TEST(FinsSettings, NodeNumbers) {
  const std::pair<const char*, int> cases[] = {{"12", 12},
                                               {"1", 1},
                                               {"254", 254},
                                               {"0", 0},
                                               {"255", 0},
                                               {"-3", 0},
                                               {"x", 0},
                                               {"", 0},
                                               {"7 ", 0},
                                               {"+9", 9},
                                               {"99999999999999999999", 0}};
  for (const auto& [text, want] : cases) {
    MachineConfig cfg{.Settings = {{"destNode", text}}};
    EXPECT_EQ(NodeSetting(cfg, "destNode"), want) << text;
  }
  EXPECT_EQ(NodeSetting(MachineConfig{}, "srcNode"), 0);
}

}  // namespace
}  // namespace kel::driver::fins
