/*
 * Checks the JSON writer by its exact output, and the parser and canonical form from jsonvalue.hpp
 * alongside it. Where spelling out the text would be unwieldy, the writer's output is parsed again
 * instead. The escape tests cover both the quick path for plain strings and the slow one, for
 * values and for keys.
 */
#include "internal/core/json.hpp"

#include <gtest/gtest.h>

#include "internal/core/jsonvalue.hpp"

namespace kel::core {
namespace {

TEST(JsonWriter, EscapesLikeTheHashesExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xff!", R"("ok\ufffd!")"},
      {"温度/°C", "\"温度/°C\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Long strings are checked eight bytes at a time: every byte at every place of a word
// and of the tail is written as it is alone.
TEST(JsonWriter, EveryByteEscapesAlikeAtEveryPlace) {
  for (int b = 0; b < 256; ++b) {
    std::string alone;
    AppendJSONString(alone, std::string(1, static_cast<char>(b)));
    // The escaped form without its quotes, to be set into the longer string below.
    const std::string inner = alone.substr(1, alone.size() - 2);
    // Nineteen bytes make two words of eight and a tail of three, so each position in a word and
    // in the tail is covered.
    for (size_t at = 0; at < 19; ++at) {
      std::string in(19, 'a');
      in[at] = static_cast<char>(b);
      std::string out, key;
      AppendJSONString(out, in);
      const std::string want = "\"" + in.substr(0, at) + inner + in.substr(at + 1) + "\"";
      ASSERT_EQ(out, want) << "byte " << b << " at " << at;
      JsonWriter w(key);
      // Keys have a plain path of their own that also writes the colon, so they are compared
      // separately.
      w.BeginObject().Field(in, 1).EndObject();
      ASSERT_EQ(key, "{" + want + ":1}") << "byte " << b << " at " << at;
    }
  }
}

TEST(JsonWriter, NestingAndOrder) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Field("z", 1).Key("a").BeginArray().Int(-1).Uint(2).Double(0.5).Bool(true).Null();
  w.BeginObject().EndObject().EndArray().Field("s", "x").Key("raw").Raw(R"({"k":1})").EndObject();
  EXPECT_EQ(out, R"({"z":1,"a":[-1,2,0.5,true,null,{}],"s":"x","raw":{"k":1}})");

  // Deeper than the inline bit set.
  std::string deep;
  // The outer array and 70 inner ones reach level 71, past the 64 held in bits. On the way out
  // each number follows a closed array and needs a comma, so the text parses only if every
  // parent's mark survived.
  JsonWriter d(deep);
  d.BeginArray();
  for (int i = 0; i < 70; ++i) d.BeginArray().Int(i);
  for (int i = 0; i < 70; ++i) d.EndArray().Int(i);
  d.EndArray();
  auto parsed = ParseJSON(deep, {.maxDepth = 100});
  EXPECT_TRUE(parsed) << parsed.err().Text();
}

TEST(JsonValue, CanonicalSortsKeysAndNormalisesNumbers) {
  auto v = ParseJSON(
      R"({"b":{"z":1,"a":[3,{"y":2,"x":1}]},"a":1e21,"é":"<","A":5.0,"n":9007199254740993})");
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_EQ(
      CanonicalJSON(*v),
      R"({"A":5,"a":1e+21,"b":{"a":[3,{"x":1,"y":2}],"z":1},"n":9007199254740992,"é":"\u003c"})");
  EXPECT_EQ(ToJSON(*v).substr(0, 5), R"({"b":)") << "the plain form keeps insertion order";
}

TEST(JsonValue, ParseRejectsBadInput) {
  for (const std::string& bad :
       std::vector<std::string>{"", "{", "[1,]", "{\"a\":1} x", "nul", std::string(100, '[')}) {
    auto r = ParseJSON(bad);
    EXPECT_FALSE(r) << bad;
  }
  // Valid JSON of three bytes, refused for its size alone.
  EXPECT_FALSE(ParseJSON("[1]", {.maxDepth = 64, .maxBytes = 2}));
}

// The comma, colon and brace inside "x,y:{" must not break the line, nor may the bracket after an
// escaped quote open a level.
TEST(IndentJSON, GoIndentedForm) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {R"({"a":1,"b":[],"c":{},"d":[1,{"e":"x,y:{"}]})",
       "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"e\": "
       "\"x,y:{\"\n    }\n  ]\n}"},
      {R"("q\"[")", R"("q\"[")"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(IndentJSON(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kel::core
