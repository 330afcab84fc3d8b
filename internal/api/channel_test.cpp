// Frames of the live channel: value tuples, reply objects and the decoding of
// inbound messages.
#include "internal/api/channel.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "internal/api/transport/wsclient.hpp"
#include "internal/live/live.hpp"

namespace kel::api {
namespace {

// Covers each quality code and the values that are hard to write: the largest unsigned 64-bit
// number must not turn negative, and NaN and infinity become null with quality 1 whatever quality
// came in.
TEST(ValueTuple, ValuesAndQualities) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    decode::Value v;
    std::string q;
    std::string want;
  } cases[] = {
      {1.25, "good", "[7,1.25,0,99]"},
      {int64_t{-3}, "stale", "[7,-3,2,99]"},
      {uint64_t{18446744073709551615u}, "bad", "[7,18446744073709551615,1,99]"},
      {true, "", "[7,true,1,99]"},
      {std::string("a\"<b"), "good", R"([7,"a\"\u003cb",0,99])"},
      {decode::Value(), "bad", "[7,null,1,99]"},
      {std::numeric_limits<double>::quiet_NaN(), "good", "[7,null,1,99]"},
      {-inf, "stale", "[7,null,1,99]"},
  };
  for (const Case& tc : cases) {
    live::Value v;
    v.TagID = 7;
    v.V = tc.v;
    v.Q = tc.q;
    v.TS = 99;
    // The leading x shows that the tuple is appended and earlier text in the buffer survives.
    std::string out = "x";
    AppendValueTuple(out, v);
    EXPECT_EQ(out, "x" + tc.want);
  }
}

TEST(Reply, KeysInByteOrderAndEmptyTextsDropped) {
  Reply r("write.prepared");
  r.Str("rid", "r1").Bool("ok", true).Str("confirmToken", "").Str("confirm", "password");
  r.Val("new", std::numeric_limits<double>::quiet_NaN()).Val("current", int64_t{4});
  r.Raw("readBack", "").Raw("extra", R"({"a":[1]})").Ints("tagIds", {3, 1});
  r.Null("none").Int("latencyMs", 12);
  EXPECT_EQ(r.Text("rid"), "r1");
  // The key ok holds a flag, not a text, so Text answers empty although Has would find it.
  EXPECT_EQ(r.Text("ok"), "");
  r.DropEmpty();
  EXPECT_FALSE(r.Has("confirmToken"));
  // confirmToken is gone, while readBack stays as null because its empty value came through Raw.
  // The key t sorts before tagIds, being its prefix, and the ids keep their order 3, 1.
  EXPECT_EQ(
      r.Encode(),
      R"({"confirm":"password","current":4,"extra":{"a":[1]},"latencyMs":12,"new":null,)"
      R"("none":null,"ok":true,"readBack":null,"rid":"r1","t":"write.prepared","tagIds":[3,1],"v":1})");
}

TEST(WsIn, Decoding) {
  wsIn in;
  // The unknown key with an object inside is skipped and does not fail the message.
  ASSERT_TRUE(decodeWsIn(
      R"({"v":1,"t":"write","rid":"r","ids":[1,-2],"pageId":"p","componentId":"c","actionId":"a",)"
      R"("tagId":9,"op":"set","value":{"x":[1,2]},"params":{"k":"v"},"confirmToken":"ct",)"
      R"("reason":"why","password":"pw","preview":true,"holdId":"h","unknown":{"deep":1}})",
      65537, in));
  EXPECT_EQ(in.t, "write");
  EXPECT_EQ(in.ids, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(in.write.rid, "r");
  EXPECT_EQ(in.write.tagId, 9);
  // The value is kept as JSON text, not decoded, so an object passes through whole.
  EXPECT_EQ(in.write.value, R"({"x":[1,2]})");
  EXPECT_EQ(in.write.params, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(in.write.preview);
  EXPECT_EQ(in.holdId, "h");

  // Each text has one fault: no object at the top, a field of the wrong type, a fraction among the
  // ids, or a number one above the signed 64-bit maximum.
  for (std::string bad :
       {"", "null", "[]", R"({"v":1,"t":2})", R"({"v":1,"tagId":"9"})", R"({"v":1,"params":[]})",
        R"({"v":1,"params":{"k":null}})", R"({"v":1,"ids":[1.5]})", R"({"v":9223372036854775808})",
        R"({"v":1,"preview":"yes"})"}) {
    wsIn b;
    EXPECT_FALSE(decodeWsIn(bad, 65537, b)) << bad;
  }
  // Nesting past the parser's depth limit is refused, not followed.
  std::string deep = R"({"v":1,"value":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The brackets balance, so the depth of 100 is all that can get this text refused.
  wsIn d;
  EXPECT_FALSE(decodeWsIn(deep, 65537, d));
}

}  // namespace
}  // namespace kel::api
