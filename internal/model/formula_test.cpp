/*
 * Covers formulas from the typed text to the decoded tag value: the messages a user sees, the
 * results and failures of evaluation, the shared cache under several threads, and the evaluator as
 * the codec calls it. The cache lives as long as the process, so later tests may meet formulas
 * that earlier ones have stored.
 */
#include "internal/model/formula.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/decode/decode.hpp"

namespace kel::model {
namespace {

// Brace groups are judged before the syntax and must match exactly, including case and blanks. The
// position cases pin the way back from the rewritten text: in "{value} + {value} * (" two
// replacements lie before the error, so 10 characters are taken off.
TEST(ValidateFormula, Texts) {
  struct Case {
    std::string formula;
    std::string want;  // empty: valid
  };
  const std::string onlyValue = " is not available here: a tag formula reads only {value}";
  const Case cases[] = {
      {"{value} * 2", ""},
      {"({value} - 32) / 1.8", ""},
      {"{value} > 5 ? 1 : {value}", ""},
      {"2 * 3", "a tag formula must use {value}"},
      {"{value", "a tag formula must use {value}"},
      {"{value} + {Press.speed}", "{Press.speed}" + onlyValue},
      {"{Value} * 2", "{Value}" + onlyValue},
      {"{ value } * 2", "{ value }" + onlyValue},
      {"{} + {value}", "{}" + onlyValue},
      {"{a{value} + 1", "{a{value}" + onlyValue},
      {"{self.value} + 1", "{self.value}" + onlyValue},
      // Parser messages count characters in the formula as typed.
      {"{value} +", "the expression ends too early (at character 10)"},
      {"{value} + foo",
       "unknown name \"foo\"; tags go in braces, e.g. {cnc_01.speed} "
       "(at character 14)"},
      {"{value} {value}", "unexpected \"{\" (at character 9)"},
      {"{value} + {value} * (", "the expression ends too early (at character 22)"},
      {"(({value})", "missing ')' (at character 11)"},
  };
  for (const Case& c : cases) {
    const Err e = ValidateFormula(c.formula);
    EXPECT_EQ(e ? e.Text() : std::string(), c.want) << c.formula;
  }
}

// A comparison gives 1 or 0, while "&&" hands on its operand: 1 && 4 is 4. Text that reads as a
// number takes part in arithmetic, so '2' * 4 is 8.
TEST(ApplyFormula, Results) {
  struct Case {
    std::string formula;
    double value;
    double want;
  };
  const Case cases[] = {
      {"{value} * 2", 3, 6},  {"{value} / 10", 123, 12.3}, {"({value} - 32) / 1.8", 212, 100},
      {"{value} > 5", 7, 1},  {"{value} > 5", 2, 0},       {"!{value}", 0, 1},
      {"{value} && 4", 1, 4}, {"'2' * {value}", 4, 8},     {"round({value}, 1)", 1.26, 1.3},
  };
  for (const Case& c : cases) {
    auto got = ApplyFormula(c.formula, c.value);
    ASSERT_TRUE(got) << c.formula << ": " << got.err().Text();
    EXPECT_DOUBLE_EQ(*got, c.want) << c.formula;
  }
}

// Two kinds of failure must stay apart: a formula that parses but yields no usable number gives
// the codec's error, one that does not parse keeps the parser's message.
TEST(ApplyFormula, Failures) {
  struct Case {
    std::string formula;
    std::string want;
    bool notFinite;
  };
  const Case cases[] = {
      {"{value} / 0", "value is not a finite number", true},
      {"{value} + {a.b}", "value is not a finite number", true},
      {"concat({value})", "value is not a finite number", true},
      {"sqrt({value})", "value is not a finite number", true},
      {"{value} +", "the expression ends too early (at character 10)", false},
      {"", "the expression is empty", false},
  };
  for (const Case& c : cases) {
    // Twice: a failed parse is not cached, and a second call answers alike.
    for (int i = 0; i < 2; ++i) {
      // The value -1 is what makes sqrt fail.
      auto got = ApplyFormula(c.formula, -1);
      ASSERT_FALSE(got) << c.formula;
      EXPECT_EQ(got.err().Text(), c.want) << c.formula;
      EXPECT_EQ(Is(got.err(), decode::ErrNotFinite()), c.notFinite) << c.formula;
    }
  }
}

// Four threads share 20 formulas, so first parses, stores and cached reads overlap.
TEST(ApplyFormula, CacheServesManyThreads) {
  std::vector<std::string> formulas;
  for (int k = 1; k <= 20; ++k) formulas.push_back("{value} * " + std::to_string(k));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The offset t starts each thread on a different formula.
        const int k = (i + t) % 20;
        auto r = ApplyFormula(formulas[static_cast<size_t>(k)], i);
        // Exact comparison is fine: the products are whole numbers of at most 499 * 20 = 9980,
        // which a double holds exactly.
        if (!r || *r != static_cast<double>(i) * (k + 1)) ++bad;
        auto e = compiledFormula(formulas[static_cast<size_t>(k)]);
        if (!e) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, when no thread can still add to the count.
  EXPECT_EQ(bad.load(), 0);
}

// ApplyFormula is the codec's evaluator, with nothing to install first.
TEST(ApplyFormula, CodecAppliesFormulas) {
  decode::Spec spec;
  spec.DataType = "INT16";
  spec.Scale = 2;
  spec.Formula = "{value} / 10";
  // 123 * 2 = 246 by the scale, then 246 / 10 = 24.6 by the formula.
  const uint16_t words[] = {123};
  auto v = decode::Words(words, spec, ApplyFormula);
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_DOUBLE_EQ(v->Float(), 24.6);  // scale first, formula last
  spec.Formula = "{value} / 0";
  EXPECT_TRUE(Is(decode::Words(words, spec, ApplyFormula).err(), decode::ErrNotFinite()));
  // The codec's linearity probe runs through the same evaluator.
  EXPECT_TRUE(decode::FormulaInvertible("{value} / 10 + 3", ApplyFormula));
  // Squaring is not linear, so a written value could not be traced back to one raw value.
  EXPECT_FALSE(decode::FormulaInvertible("{value} * {value}", ApplyFormula));
}

}  // namespace
}  // namespace kel::model
