// The server's pure pieces: path readers, the tag provider, the reply bodies and the
// tag data encoding, each as tables of bytes and texts.
#include <gtest/gtest.h>

#include "internal/platform/cip/server/bodies.hpp"
#include "internal/platform/cip/server/encoding.hpp"
#include "internal/platform/cip/server/paths.hpp"
#include "internal/platform/cip/server/provider.hpp"
#include "internal/platform/cip/server/server.hpp"
#include "internal/platform/cip/server/testing/bytes.hpp"

namespace kel::platform::cip::server {
namespace {

using testing::cat;
using testing::sym;

CIPItem itemOf(std::vector<uint8_t> b) {
  CIPItem it;
  it.Data = std::move(b);
  return it;
}

TEST(TagPath, DecodesNamesAndIndices) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string name;
    size_t left;  // bytes the service still reads
    std::string err;
  } cases[] = {
      {cat({sym("Counter"), {0x01, 0x00}}), "Counter", 2, ""},
      {cat({sym("Recipe"), {0x28, 0x03}, sym("Temp")}), "Recipe[3].Temp", 0, ""},
      {cat({sym("Table"), {0x28, 0x01, 0x28, 0x02}}), "Table[1,2]", 0, ""},
      {cat({sym("X"), {0x29, 0x00, 0x2C, 0x01}}), "X[300]", 0, ""},
      {cat({sym("X"), {0x2A, 0x00, 0x01, 0x00, 0x00, 0x00}}), "X", 6, ""},
      {{}, "", 0, ""},
      {{0x28, 0x01}, "", 0, "element segment before a tag name"},
      {{0x91, 0x05, 'a', 'b'},
       "",
       0,
       "problem in ascii tag part: problem reading tag path. "
       "unexpected EOF"},
      {cat({sym("X"), {0x29, 0x00, 0x01}}), "", 0, "couldn't get array index: unexpected EOF"},
  };
  for (const auto& c : cases) {
    CIPItem it = itemOf(c.bytes);
    auto r = getTagFromPath(it);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.err().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(*r, c.name);
    EXPECT_EQ(it.Remaining(), c.left) << c.name;
  }
}

TEST(TagPath, LogicalSegments) {
  CIPItem a = itemOf({0x21, 0xFF, 0x02, 0x01, 0x26, 0x00, 0x01, 0x00, 0x01, 0x00});
  auto ci = parseClassInstancePath(a);
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->cls.v, 258);
  EXPECT_EQ(ci->inst.v, 65537u);
  CIPItem b = itemOf({0x24, 0x01});
  auto bad = parseClassInstancePath(b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err().Text(), "read class: expected 0x20 or 0x21 but got class size of 24");
  CIPItem c = itemOf({0x20, 0x01, 0x25});
  EXPECT_FALSE(parseClassInstancePath(c));
  CIPItem d = itemOf({0x31, 0x00, 0x08, 0x01});
  CIPAttribute at;
  ASSERT_FALSE(ReadAttribute(d, at));
  EXPECT_EQ(at.v, 0x0108);
}

TEST(TagProvider, ReadsWritesAndRefusals) {
  MapTagProvider p;
  ASSERT_FALSE(p.TagWrite("Counter", Value(int32_t{7})));
  ASSERT_FALSE(p.TagWrite("Arr", Value(ValueList{int32_t{1}, int32_t{2}, int32_t{3}, int32_t{4}})));
  ASSERT_FALSE(p.TagWrite("a[x]", Value(true)));

  auto c = p.TagRead("COUNTER", 10);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Value(int32_t{7}));
  auto one = p.TagRead("arr", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, Value(ValueList{int32_t{1}}));
  auto e0 = p.TagRead("arr[0]", 1);
  ASSERT_TRUE(e0);
  EXPECT_EQ(*e0, Value(int32_t{1}));
  EXPECT_TRUE(p.TagRead("A[X]", 1));

  struct Refusal {
    std::string tag;
    int16_t qty;
    std::string text;
  } refusals[] = {
      {"Arr[2]", 3, "tag arr[2]: requested 3 elements from index 2 but array has 4 total"},
      {"Arr[4]", 1, "tag arr[4]: element index 4 out of range [0..4)"},
      {"Counter[0]", 1, "tag counter[0]: element access on non-slice (int32)"},
      {"Nope", 1, "tag nope not in map"},
      {"Arr", 5, "too many elements requested 5 > 4"},
      {"Arr", -1, "tag arr: element count -1 is negative"},
  };
  for (const auto& r : refusals) {
    auto got = p.TagRead(r.tag, r.qty);
    ASSERT_FALSE(got) << r.tag;
    EXPECT_EQ(got.err().Text(), r.text);
  }

  ASSERT_FALSE(p.TagWrite("arr[1]", Value(2.7)));
  EXPECT_EQ(*p.TagRead("arr[1]", 1), Value(int32_t{2}));
  Err bad = p.TagWrite("arr[1]", Value(std::string("x")));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "tag arr[1]: cannot convert string to int32");
  EXPECT_EQ(p.TagWrite("nope[0]", Value(int32_t{1})).Text(),
            "tag nope[0]: cannot write element of non-existent array");
  // A list written over a list keeps the stored element kind.
  ASSERT_FALSE(p.TagWrite("arr", Value(ValueList{int16_t{9}, int16_t{8}})));
  EXPECT_EQ(*p.TagRead("arr", 2), Value(ValueList{int32_t{9}, int32_t{8}}));

  // Listed as first written, whatever case a later write used.
  ASSERT_FALSE(p.TagWrite("COUNTER", Value(int32_t{8})));
  auto list = sortedSymbols(p.TagList());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "Arr");
  EXPECT_EQ(list[0].Type.code, 0xC4);
  EXPECT_EQ(list[0].Elements, 2u);
  EXPECT_EQ(list[1].Name, "Counter");
  EXPECT_EQ(list[2].Name, "a[x]");

  PathRouter r;
  r.Handle({1, 0}, std::make_shared<MapTagProvider>());
  EXPECT_TRUE(r.Resolve(std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(r.Resolve(std::vector<uint8_t>{1, 1}).err().Text(), "path [1 1] not recognized");
}

TEST(TagProvider, ConvertsBetweenNumberKinds) {
  struct Case {
    Value in;
    size_t kind;
    Value out;
  } cases[] = {
      {Value(int32_t{0x1234}), 2, Value(int8_t{0x34})},
      {Value(-2.9), 4, Value(int32_t{-2})},
      {Value(int64_t{3}), 10, Value(3.0f)},
      {Value(uint8_t{200}), 3, Value(int16_t{200})},
  };
  for (const auto& c : cases) {
    auto r = convertToElement(c.in, c.kind);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out);
  }
  EXPECT_EQ(convertToElement(Value(true), 4).err().Text(), "cannot convert bool to int32");
  EXPECT_EQ(convertToElement(Value(int32_t{65}), 12).err().Text(),
            "cannot convert int32 to string");
}

AttributeTable benchAttributes() {
  return {{1, int16_t{6006}},         {2, int16_t{14}},     {3, int16_t{1}},
          {4, int16_t{0x1412}},       {5, int16_t{0x3060}}, {6, uint32_t{0x04030201}},
          {7, std::string("Tagwire")}};
}

TEST(Bodies, IdentityProgramAndSymbols) {
  auto id = buildIdentityGetAttributesAllResponse(benchAttributes());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id,
            (std::vector<uint8_t>{0x76, 0x17, 0x0E, 0x00, 0x01, 0x00, 0x12, 0x14, 0x60, 0x30, 1, 2,
                                  3,    4,    7,    'T',  'a',  'g',  'w',  'i',  'r',  'e'}));
  auto prog = buildProgramObjectGetAttributesAllResponse(benchAttributes());
  ASSERT_TRUE(prog);
  EXPECT_EQ(prog->size(), 8u);
  auto bad = benchAttributes();
  bad[4] = int32_t{0x1412};
  EXPECT_EQ(buildIdentityGetAttributesAllResponse(bad).err().Text(),
            "attribute 4 (Revision) missing or wrong type: int32");
  bad.erase(7);
  EXPECT_EQ(buildProgramObjectGetAttributesAllResponse(bad).err().Text(),
            "program object: identity attribute 7 (ProductName) missing or wrong type: <nil>");

  std::vector<ServerTagInfo> tags{{"temperature", {0xCA}}, {"counter", {0xC4}},
                                  {"running", {0xC1}},     {"program", {0xFF}},
                                  {"partcount", {0xC4}},   {"setpoint", {0xC4}}};
  auto all = buildSymbolObjectInstanceListResponse(tags, 0);
  std::vector<uint8_t> first{1, 0, 0, 0, 7, 0, 'c', 'o', 'u', 'n', 't', 'e', 'r', 0xC4, 0};
  ASSERT_GE(all.size(), first.size());
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 15), first);
  auto from4 = buildSymbolObjectInstanceListResponse(tags, 4);
  EXPECT_EQ(from4[0], 4);
  EXPECT_EQ(std::string(from4.begin() + 6, from4.begin() + 13), "running");
  std::vector<ServerTagInfo> longName{{std::string(300, 'n'), {0xC4}}};
  auto l = buildSymbolObjectInstanceListResponse(longName, 0);
  EXPECT_EQ(l.size(), 4u + 2 + 255 + 2);
  EXPECT_EQ(l[4], 255);
  EXPECT_TRUE(buildSymbolObjectInstanceListResponse({}, 0).empty());
  auto order = sortedSymbols({{"b", {}}, {"B", {}}, {"ab", {}}, {"a", {}}});
  EXPECT_EQ(order[0].Name, "B");
  EXPECT_EQ(order[1].Name, "a");
  EXPECT_EQ(order[2].Name, "ab");
}

TEST(Encoding, ReplyDataAndWriteData) {
  auto prg = replyData(Value(std::string("PRG-0001")));
  ASSERT_TRUE(prg);
  std::vector<uint8_t> want{0xA0, 0x02, 0xCE, 0x0F, 8,   0,   0,   0,
                            'P',  'R',  'G',  '-',  '0', '0', '0', '1'};
  want.resize(92, 0);
  EXPECT_EQ(*prg, want);
  auto longText = replyData(Value(std::string(100, 'x')));
  EXPECT_EQ((*longText)[4], 82);
  EXPECT_EQ(longText->size(), 92u);
  EXPECT_EQ(*replyData(Value(true)), (std::vector<uint8_t>{0xC1, 0x00, 0x01}));
  EXPECT_EQ(*replyData(Value(int32_t{1500})), (std::vector<uint8_t>{0xC4, 0x00, 0xDC, 0x05, 0, 0}));
  EXPECT_EQ(replyData(Value(ValueList{int16_t{1}, int16_t{2}, int16_t{3}}))->size(), 8u);
  EXPECT_EQ(replyData(Value(ValueList{std::string("a"), std::string("b")}))->size(), 184u);

  struct Case {
    std::vector<uint8_t> bytes;
    ValueList want;
    std::string err;
  };
  std::vector<uint8_t> abc{0xA0, 0x02, 0xCE, 0x0F, 1, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  abc.resize(14 + 82 - 4, 0);
  std::vector<uint8_t> len90 = abc;
  len90[6] = 90;
  std::vector<Case> cases{
      {{0xC4, 0x00, 0x01, 0x00, 0x05, 0, 0, 0}, {Value(int32_t{5})}, ""},
      {abc, {Value(std::string("abc"))}, ""},
      {len90, {Value(std::string("abc") + std::string(79, '\0'))}, ""},
      {{0xA0, 0x02, 0x34, 0x12, 1, 0},
       {},
       "server only supports STRING struct writes (CRC 0x0FCE); got CRC 0x1234"},
      {{0xC4, 0x00, 0x02, 0x00, 0x05, 0, 0, 0}, {}, "error reading element 1: "},
      {{0xC4, 0x00, 0x00, 0x00}, {}, ""},
      {{0xC4}, {}, "error reading type-info length: "},
  };
  for (const auto& c : cases) {
    CIPItem it = itemOf(c.bytes);
    auto r = parseWriteValues(it);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.err().Text().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace kel::platform::cip::server

namespace kel::platform::cip::server {
namespace {

TEST(IODatagram, CountsInBothItems) {
  const std::vector<uint8_t> data{0xAA, 0xBB};
  struct Case {
    uint32_t counter;
    std::vector<uint8_t> seq32, seq16;
  } cases[] = {{1, {1, 0, 0, 0}, {1, 0}},
               {65535, {0xFF, 0xFF, 0, 0}, {0xFF, 0xFF}},
               {65536, {0, 0, 1, 0}, {0, 0}}};
  for (const auto& c : cases) {
    auto d = buildIODatagram(0x0B0B0B0B, c.counter, data);
    std::vector<uint8_t> want{0x02, 0x00, 0x02, 0x80, 0x08, 0x00, 0x0B, 0x0B, 0x0B, 0x0B};
    want.insert(want.end(), c.seq32.begin(), c.seq32.end());
    want.insert(want.end(), {0xB1, 0x00, 0x04, 0x00});
    want.insert(want.end(), c.seq16.begin(), c.seq16.end());
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(d, want) << c.counter;
  }
}

}  // namespace
}  // namespace kel::platform::cip::server
