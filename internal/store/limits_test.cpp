// Which write limits of a tag admit the values an allowed page write may send.
#include <gtest/gtest.h>

#include "internal/store/machines_internal.hpp"

namespace kel::store {
namespace {

// Each tag gets write limits and nothing else, so the outcome depends on the constraints text and
// these two bounds.
TEST(LimitsCover, EveryNumberTheWriteMaySendMustLieWithinTheTagLimits) {
  struct Case {
    std::string constraints;
    std::optional<double> min, max;
    bool covers;
  };
  // Numbers under min, max, value, press, release and values count: press 2 fails against 0 to 1.
  // Texts are passed over, so "150" is accepted under a maximum of 100, and so are step 500 and
  // maxHoldMs 9999. A missing limit leaves its side open, yet min -1 still fails against a lower
  // limit of 0.
  const std::vector<Case> cases = {
      {R"({"min":0,"max":150})", std::nullopt, 100, false},
      {R"({"min":0,"max":100})", 0, 100, true},
      {R"({"min":-1})", 0, std::nullopt, false},
      {R"({"value":"150","max":"x","step":500,"maxHoldMs":9999})", 0, 100, true},
      {R"({"press":1,"release":0})", 0, 1, true},
      {R"({"press":2,"release":0})", 0, 1, false},
      {R"({"release":-0.5})", 0, 1, false},
      {R"({"values":[1,"200",true,null,50]})", 0, 100, true},
      {R"({"values":[1,101]})", 0, 100, false},
      {R"({"values":"1,101"})", 0, 100, true},
      {R"({"value":1e300})", std::nullopt, std::nullopt, true},
      {R"({"value":5})", std::nullopt, std::nullopt, true},
      {R"({})", 0, 100, true},
      {R"([150])", 0, 100, true},
      {R"({"value":100.0000001})", 0, 100, false},
  };
  for (const auto& c : cases) {
    model::Tag t;
    t.WriteMin = c.min;
    t.WriteMax = c.max;
    EXPECT_EQ(limitsCover(c.constraints, t), c.covers) << c.constraints;
  }
}

TEST(EscapeLike, WildcardsAndTheEscapeAreTakenLiterally) {
  // The backslash itself is doubled, otherwise it would escape the character after it in the
  // pattern.
  EXPECT_EQ(escapeLike(R"(50%_a\b)"), R"(50\%\_a\\b)");
  EXPECT_EQ(escapeLike("plain"), "plain");
}

}  // namespace
}  // namespace kel::store
