// Scaling and planning: pure functions of a recipe and its template.
#include "internal/recipes/load.hpp"

#include <gtest/gtest.h>

namespace kel::recipes {
namespace {

// An empty tag makes a field that is stored with the recipe but not written to the machine. The
// capital in Speed lets the tests tell the label in a message from the key.
Field num(std::string key, std::optional<int64_t> tag, bool scalable) {
  Field f;
  f.Key = key;
  f.Label = key == "speed" ? "Speed" : key;
  f.Kind = "number";
  f.TagID = tag;
  f.Scalable = scalable;
  return f;
}

// The order of the fields matters: the Plan test changes speed as Fields[1] and expects the items
// in this order.
Template tpl() {
  Template t;
  t.ID = 1;
  t.Name = "Mixer";
  t.MachineID = 7;
  t.InterlockTagID = 9;
  t.InterlockRequired = true;
  Field code;
  code.Key = "code";
  code.Label = "Code";
  code.Kind = "text";
  code.IsKey = true;
  Field speed = num("speed", 11, true);
  speed.Max = 100;
  t.Fields = {code, speed, num("fixed", 12, false), num("stored", std::nullopt, true)};
  return t;
}

// Values and Resolved are equal, so the tests do not depend on which of the two is read.
Recipe recipe(ValueMap v) {
  Recipe r;
  r.ID = 3;
  r.Version = 2;
  r.Values = v;
  r.Resolved = v;
  r.Name = "A";
  return r;
}

double at(const ValueMap& m, const char* k) { return m.at(k).Float(); }

TEST(Scaled, RoundsToSixDecimalsOnlyScalableNumbers) {
  Template t = tpl();
  const ValueMap v = {{"code", Value("A")},
                      {"speed", Value(7.0)},
                      {"fixed", Value(7.0)},
                      {"stored", Value(1.234567)}};
  ValueMap s = Scaled(t, v, 0.1);
  // In doubles 7 * 0.1 gives 0.7000000000000001, so the exact comparison holds just because of the
  // rounding.
  EXPECT_EQ(at(s, "speed"), 0.7);
  EXPECT_EQ(at(s, "fixed"), 7.0);
  EXPECT_EQ(s.at("code").String(), "A");
  // A field without a tag is scaled too: 1.234567 * 3 = 3.703701.
  EXPECT_EQ(at(Scaled(t, v, 3), "stored"), 3.703701);
  // The value has seven decimals and would change if it were rounded, so it shows that a factor of
  // 1 skips the rounding as well.
  EXPECT_EQ(at(Scaled(t, {{"speed", Value(10.0000005)}}, 1), "speed"), 10.0000005);
}

TEST(Plan, ProblemsInOrderAndItemsInFieldOrder) {
  Template t = tpl();
  Recipe r = recipe({{"code", Value("A")}, {"speed", Value(50.0)}, {"fixed", Value(1.0)}});
  writesvc::LoadPlan p = Plan(r, t, 1);
  EXPECT_TRUE(p.Blockers.empty());
  // code has no tag and the recipe has no value for stored, which leaves speed and fixed.
  ASSERT_EQ(p.Items.size(), 2u);
  EXPECT_EQ(p.Items[0].Key, "speed");
  EXPECT_EQ(p.Items[0].TagID, 11);
  EXPECT_EQ(p.Items[1].Key, "fixed");
  EXPECT_EQ(p.MachineID, 7);
  EXPECT_EQ(p.RunningTagID, 9);
  EXPECT_EQ(p.Version, 2);

  p = Plan(r, t, 2.5);
  ASSERT_EQ(p.Blockers.size(), 1u);
  EXPECT_EQ(p.Blockers[0].Code, "VALIDATION_FAILED");
  // The limit applies to the scaled value: 50 passes on its own, 50 * 2.5 = 125 does not. The item
  // stays in the plan with 125, so the blocked value can still be shown.
  EXPECT_EQ(p.Blockers[0].Message, "Speed must be at most 100 with a factor of 2.5.");
  EXPECT_EQ(p.Items[0].Value, writesvc::Any(125.0));

  // The running check and a field's tag were deleted; no field scales.
  Template lost = t;
  lost.InterlockTagID.reset();
  lost.Fields[1].TagID.reset();
  // TagRequired without a tag id marks a tag that was deleted. Without the flag, speed would pass
  // as a field that is stored and not written, like stored above.
  lost.Fields[1].TagRequired = true;
  for (Field& f : lost.Fields) f.Scalable = false;
  Recipe bad = recipe({{"code", Value("A")}, {"speed", Value(500.0)}, {"fixed", Value(1.0)}});
  p = Plan(bad, lost, 2);
  std::vector<std::string> got;
  for (const auto& b : p.Blockers) got.push_back(b.Code + ": " + b.Message);
  // The order is fixed: the running check, then the factor, then the fields, with a field's value
  // ahead of its tag. speed stays 500 because nothing scales.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "NOT_FOUND: The tag of the running check was deleted. An administrator must "
                "choose another on the recipe template.",
                "VALIDATION_FAILED: No field of this template scales, so a factor would change "
                "nothing.",
                "VALIDATION_FAILED: Speed must be at most 100 with a factor of 2.",
                "NOT_FOUND: The tag of Speed was deleted. An administrator must choose another "
                "on the recipe template."}));
  // With a factor of 1 the blocker about scaling goes away, so the limit moves up to index 1. Its
  // message now advises changing the recipe, as the factor is not the cause.
  p = Plan(bad, lost, 1);
  ASSERT_GE(p.Blockers.size(), 2u);
  EXPECT_EQ(p.Blockers[1].Message,
            "Speed must be at most 100. Overwrite the recipe with a valid value.");
}

}  // namespace
}  // namespace kel::recipes

#include "internal/recipes/batch.hpp"

namespace kel::recipes {
namespace {

TEST(BatchCSV, CellsAreGuardedAndNumbersPlain) {
  BatchRecord a;
  a.ID = 7;
  a.Template = "T";
  a.Recipe = "R";
  a.Version = 2;
  a.Factor = 1.5;
  // A text that begins with =, + or - gets an apostrophe in front, so a spreadsheet does not run
  // it as a formula.
  a.Reason = "=cmd";
  a.Result = "partial";
  BatchItem num;
  num.Label = "Speed";
  num.Tag = "M.s";
  num.Base = "1e21";
  num.New = "-5";
  num.Status = "ok";
  BatchItem text = num;
  // The same -5 as a JSON string. It is text and gets the apostrophe, while the number -5 above
  // stays plain.
  text.New = "\"-5\"";
  text.Old = "true";
  text.Message = "-bad";
  a.Items = {num, text};
  BatchRecord b = a;
  b.ID = 8;
  // A record without items must still give one line, with the item cells empty, or refused loads
  // would be missing from the export.
  b.Items.clear();
  b.Message = "+refused";
  std::string out;
  ASSERT_FALSE(WriteBatchCSV(
      [&](std::string_view s) {
        out.append(s);
        return kel::Err();
      },
      {a, b}));
  std::vector<std::string> lines;
  // Collects just the lines that end in a newline, so the count below also fails if the last one
  // is not closed.
  for (size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1)
    lines.push_back(out.substr(i, j - i));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "record,started,finished,template,recipe,version,factor,machine,user,source,rule,"
            "reason,result,field,tag,recipe_value,sent,before,read_back,status,message");
  // Returns the last n cells by walking back over n commas. It does not understand quoted cells,
  // so the cells compared must not contain a comma.
  auto tail = [](const std::string& l, size_t n) {
    size_t pos = l.size();
    for (size_t k = 0; k < n; ++k) pos = l.rfind(',', pos - 1);
    return l.substr(pos + 1);
  };
  EXPECT_EQ(tail(lines[1], 10), "'=cmd,partial,Speed,M.s,1000000000000000000000,-5,,,ok,");
  EXPECT_EQ(tail(lines[2], 7), "M.s,1000000000000000000000,'-5,true,,ok,'-bad");
  EXPECT_EQ(tail(lines[3], 8), ",,,,,,,'+refused");
}

}  // namespace
}  // namespace kel::recipes
