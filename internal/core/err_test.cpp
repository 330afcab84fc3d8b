/*
 * Checks that a cause stays reachable by identity and by type however it is wrapped or joined, and
 * that empty errors neither become errors nor pass as a successful Result.
 */
#include "internal/core/err.hpp"

#include <gtest/gtest.h>

namespace kel {
namespace {

struct Custom final : ErrorValue {
  int n = 0;
  explicit Custom(int v) : n(v) {}
  std::string Text() const override { return "custom " + std::to_string(n); }
};

TEST(Err, WrapKeepsCauseReachable) {
  const Err sentinel = Err::New("boom");
  Err e = Err::Wrap(Err::Wrap(sentinel, "read {}", "group"), "cycle");
  EXPECT_EQ(e.Text(), "cycle: read group: boom");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, Err::New("boom"))) << "identity, not text";
  EXPECT_FALSE(Err::Wrap(Err(), "nothing")) << "wrapping no error gives no error";
}

TEST(Err, AsFindsPayloadThroughWrapsAndJoins) {
  Err custom = Err::Of(Custom(7));
  // The empty member in the middle must leave no blank line in the joined text.
  Err joined = Err::Join({Err::New("a"), Err(), Err::Wrap(custom, "ctx")});
  EXPECT_EQ(joined.Text(), "a\nctx: custom 7");
  // The outer wrap is a temporary, yet c outlives it because joined and custom still share
  // ownership of the payload.
  const Custom* c = As<Custom>(Err::Wrap(joined, "outer"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->n, 7);
  EXPECT_EQ(As<Custom>(Err::New("plain")), nullptr);
  EXPECT_FALSE(Err::Join({Err(), Err()}));
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> ok = "abc";
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "abc");
  EXPECT_FALSE(ok.err());
  Result<int> bad = Err::New("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err().Text(), "nope");
  EXPECT_EQ(bad.value_or(3), 3);
  Result<int> fromEmpty = Err();
  EXPECT_FALSE(fromEmpty) << "an empty error must not pass as success";
}

}  // namespace
}  // namespace kel
