/*
 * Checks the write comparison and the linearity probe against tables of cases, with FakeFormula in
 * place of the model's evaluator. That evaluator matches whole formula texts, so a formula used
 * here must equal one of its entries character for character; any other text makes it fail, and
 * the slope then falls back to 1. The two tests are linked by that slope: the second measures it,
 * and the first depends on it for the width of the integer tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/decode/decode.hpp"
#include "internal/decode/detail.hpp"
#include "internal/decode/fake_formula_test.hpp"

namespace kel::decode {
namespace {

using testing::FakeFormula;

// Sets what Equal reads (type, scale, formula) and a length of 8, which lets text types meet the
// minimum in Validate. Byte order and offset stay at their defaults, since Equal compares decoded
// values and looks at neither.
Spec scaledSpec(std::string type, double scale = 1, std::string formula = "") {
  Spec s;
  s.DataType = type;
  s.Scale = scale;
  s.Formula = formula;
  s.StringLength = 8;
  return s;
}

TEST(Equal, ReadBackTolerances) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Spec spec;
    Value written, readBack;
    bool equal;
  };
  // Pairs of rows sit on either side of a limit. INT16 at scale 0.1 allows 0.5 * 0.1 + 1e-9: 12.35
  // against 12.3 is about 0.05 apart and passes, the extra 1e-9 absorbing the rounding of the
  // subtraction, while 12.36 is 0.06 away. FLOAT32 near 100 allows about 1e-4, and at scale 1000
  // never less than 1e-3. FLOAT64 at 1e10 allows 0.01 but has no floor at zero, so 0 and 1e-300
  // differ. A NaN scale makes the tolerance NaN, and no distance is <= NaN.
  const Case cases[] = {
      // Integers: half a raw unit in engineering units, plus 1e-9.
      {scaledSpec("INT16"), 10.4, int64_t{10}, true},
      {scaledSpec("INT16"), 10.6, int64_t{10}, false},
      {scaledSpec("INT16"), 10.5, int64_t{10}, true},
      {scaledSpec("INT16", 0.1), 12.35, 12.3, true},
      {scaledSpec("INT16", 0.1), 12.36, 12.3, false},
      {scaledSpec("UINT64"), std::numeric_limits<uint64_t>::max(), 1.8446744073709552e19, true},
      {scaledSpec("INT", 1, "{value}/10"), 1.04, 1.0, true},  // slope 0.1: within 0.05
      {scaledSpec("INT", 1, "{value}/10"), 1.06, 1.0, false},
      {scaledSpec("INT16", 1, "{value}*{value}"), 10.4, 10.0, true},  // not linear: slope 1
      {scaledSpec("BCD16", 2), int64_t{11}, int64_t{10}, true},
      // Floats: relative.
      {scaledSpec("FLOAT32"), 100.0, 100.00009, true},
      {scaledSpec("FLOAT32"), 100.0, 100.0002, false},
      {scaledSpec("FLOAT32", 1000), 0.0, 0.0009, true},  // 1e-6 of a raw unit near zero
      {scaledSpec("REAL"), 0.1, 0.10000000149011612, true},
      {scaledSpec("FLOAT64"), 1e10, 1e10 + 1e-3, true},
      {scaledSpec("FLOAT64"), 1e10, 1e10 + 1e-1, false},
      {scaledSpec("LREAL"), 0.0, 1e-300, false},
      // DATETIME: strictly within a second.
      {scaledSpec("DATETIME"), int64_t{1000}, int64_t{1999}, true},
      {scaledSpec("DATETIME"), int64_t{1000}, int64_t{2000}, false},
      // Kinds must match where the type has no numbers.
      {scaledSpec("BOOL"), true, true, true},
      {scaledSpec("BOOL"), true, int64_t{1}, false},
      {scaledSpec("BOOL"), false, Value(), false},
      {scaledSpec("STRING"), "abc", "abc", true},
      {scaledSpec("STRING"), "abc", "abc ", false},
      {scaledSpec("WSTRING"), "1", int64_t{1}, false},
      {scaledSpec("INT16"), "10", "10", false},  // a text never compares as a number
      {scaledSpec("INT16"), Value(), Value(), false},
      {scaledSpec("INT16"), true, int64_t{1}, false},
      // NaN and infinities.
      {scaledSpec("FLOAT64"), nan, nan, false},
      {scaledSpec("INT16"), nan, 1.0, false},
      {scaledSpec("FLOAT32"), inf, 1.0, false},
      {scaledSpec("FLOAT32"), inf, inf, true},
      {scaledSpec("INT16", nan), 1.0, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.DataType.Name() + " " + std::string(TypeName(c.written)) + " " +
                 std::string(TypeName(c.readBack)));
    EXPECT_EQ(Equal(c.written, c.readBack, c.spec, FakeFormula), c.equal);
    // Swapping the arguments must not change the result, which holds because Equal uses the
    // absolute difference and the larger of the two magnitudes.
    EXPECT_EQ(Equal(c.readBack, c.written, c.spec, FakeFormula), c.equal) << "not symmetric";
  }
}

TEST(Linearity, FormulasProbedThroughTheEvaluator) {
  struct Case {
    std::string formula;
    bool linear;
    double slope, intercept;
  };
  // The rejected rows fail at different stages. A flat formula gives slope 0, and 1/{value} an
  // infinite intercept, before any test point is tried. The slightly curved one gets slope
  // 1.000001 from 0 and 1, then misses the line at -37.25 by about 0.0014, where the tolerance is
  // near 4e-8.
  const Case cases[] = {
      {"{value}/10", true, 0.1, 0},
      {"{value}*2", true, 2, 0},
      {"2*{value}+3", true, 2, 3},
      {"({value}-32)/1.8", true, 1 / 1.8, -32 / 1.8},
      {"{value}*{value}", false, 0, 0},
      {"{value}>5", false, 0, 0},                     // flat at 0 and 1
      {"{value}*0", false, 0, 0},                     // slope 0
      {"{value}+1e-6*{value}*{value}", false, 0, 0},  // curves away at the far points
      {"{value}+0*sqrt({value}+1)", false, 0, 0},     // NaN at a test point
      {"1/{value}", false, 0, 0},                     // infinite at 0
      {"nan", false, 0, 0},
      {"{unknown}", false, 0, 0},  // the evaluator fails
  };
  {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.formula);
      const detail::Linear l = detail::linearFormula(c.formula, FakeFormula);
      EXPECT_EQ(l.linear, c.linear);
      EXPECT_EQ(FormulaInvertible(c.formula, FakeFormula), c.linear);
      if (c.linear) {
        // Near rather than equal, because the slope is the difference of two rounded results.
        EXPECT_NEAR(l.slope, c.slope, 1e-12);
        EXPECT_NEAR(l.intercept, c.intercept, 1e-12);
        // Dereferencing the evaluator's result relies on this branch seeing only formulas it can
        // compute. The round trip for 2*{value}+3 is 42.5 to 88, then (88 - 3) / 2 back to 42.5.
        Result<double> x =
            detail::invertFormula(c.formula, *FakeFormula(c.formula, 42.5), FakeFormula);
        ASSERT_TRUE(x);
        EXPECT_NEAR(*x, 42.5, 1e-9);
      } else {
        // The 1 is arbitrary: linearity is tested before y is used.
        EXPECT_TRUE(
            detail::invertFormula(c.formula, 1, FakeFormula).err().SameAs(ErrNotInvertible()));
      }
    }
    EXPECT_TRUE(FormulaInvertible("", FakeFormula));
    Spec s = scaledSpec("INT16", 1, "{value}/10");
    EXPECT_NEAR(detail::formulaSlope(s, FakeFormula), 0.1, 1e-12);
    s.Formula = "{value}*{value}";
    EXPECT_EQ(detail::formulaSlope(s, FakeFormula), 1);
  }
  // Without an evaluator nothing but the empty formula may be written.
  EXPECT_TRUE(FormulaInvertible("", nullptr));
  EXPECT_FALSE(FormulaInvertible("{value}/10", nullptr));
}

}  // namespace
}  // namespace kel::decode
