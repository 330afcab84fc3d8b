/*
 * Tests the tag checks at two levels and compares complete error lists, order included. Tables of
 * TagCase go through runTagCases, which edits a valid tag and calls ValidateTag on it alone;
 * tables of GroupCase build a Group and call ValidateTags, which adds repeated names, range and
 * collisions. A last test feeds random groups to ValidateTags and checks the result against a
 * simple pairwise scan written out in the test. The helper tag() supplies the starting tags, so
 * each row states only what differs from a valid one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "internal/model/testutil_test.hpp"
#include "internal/model/validate.hpp"

namespace kel::model {
namespace {

// NaN makes ordinary comparisons false, so these rows show that a range check does not let it slip
// through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Makes a BOOL that sits in one bit of a register. The bit is not checked here and must suit the
// group: in a coil group it would itself be an error.
Tag boolAt(std::string name, int64_t address, int64_t bit) {
  Tag t = tag(std::move(name), "BOOL", address);
  t.BitIndex = bit;
  return t;
}

// Empty on purpose of grouping: it holds no state, so the tests share only the suite name.
class TagChecks : public ::testing::Test {};

using Edit = std::function<void(Tag&)>;
// One row for runTagCases. Rows are filled by position, so a new field must go at the end or all
// rows must change.
struct TagCase {
  std::string what;
  std::string group;  // register type
  std::string type;   // data type
  // May be null, which leaves the tag as the helper made it.
  Edit edit;
  // Empty means the tag must pass.
  std::vector<FieldError> want;
};

// Each row gets a fresh tag called "Level", so edits cannot leak from one row to the next. That
// name matters for the row in which a tag follows "LEVEL", meaning itself.
void runTagCases(const std::vector<TagCase>& cases) {
  for (const auto& c : cases) {
    Tag t = tag("Level", c.type);
    // Calling an empty std::function throws, so rows without an edit are skipped here.
    if (c.edit) c.edit(t);
    // The path is only a prefix for the reported fields, so the index 3 stands for no real tag
    // list. EXPECT with the row's title lets the other rows run after a failure.
    EXPECT_EQ(List(ValidateTag(RegisterType(c.group), "g.tags[3]", t)), c.want) << c.what;
  }
}

const char* kHR = "holding_register";

// Covers the checks ValidateTag makes itself, mostly with values at a limit and just past it:
// names of 63 and 64 characters, addresses of 500 and 501 bytes, bits 15 and 16, string lengths
// 250 and 251. Type names and byte orders are case-sensitive, so "int16" and "cdab" are refused.
TEST_F(TagChecks, NameTypeOrderItemBitLength) {
  // Shared by the rows with a wrong character or length. An empty name has a different message.
  const FieldError badName{"g.tags[3].name",
                           "Start with a letter; letters, numbers and _ only, up to 63 characters"};
  runTagCases({
      {"plain", kHR, "INT16", nullptr, {}},
      {"one letter", kHR, "INT16", [](Tag& t) { t.Name = "a"; }, {}},
      {"63 characters", kHR, "INT16", [](Tag& t) { t.Name = "T" + std::string(62, '_'); }, {}},
      {"64 characters", kHR, "INT16", [](Tag& t) { t.Name = std::string(64, 'T'); }, {badName}},
      {"digit first", kHR, "INT16", [](Tag& t) { t.Name = "1abc"; }, {badName}},
      {"dash", kHR, "INT16", [](Tag& t) { t.Name = "tank-level"; }, {badName}},
      {"umlaut", kHR, "INT16", [](Tag& t) { t.Name = "Füll"; }, {badName}},
      {"empty",
       kHR,
       "INT16",
       [](Tag& t) { t.Name = ""; },
       {{"g.tags[3].name", "Tag name is required"}}},
      {"unknown type stops",
       kHR,
       "int16",
       [](Tag& t) {
         // The name is checked before the type, so its error still appears. The byte order and
         // deadband set below are wrong as well, but the unknown type "int16" returns before they
         // are reached.
         t.Name = "";
         t.ByteOrder = "XYZ";
         t.Deadband = -1;
       },
       {{"g.tags[3].name", "Tag name is required"}, {"g.tags[3].dataType", "Choose a data type"}}},
      {"INT16 in coils",
       "coil",
       "INT16",
       nullptr,
       {{"g.tags[3].dataType", "Only BOOL is allowed in Coils (FC1)"}}},
      {"INT16 in discrete inputs",
       "discrete_input",
       "INT16",
       nullptr,
       {{"g.tags[3].dataType", "Only BOOL is allowed in Discrete inputs (FC2)"}}},
      {"BOOL in coils", "coil", "BOOL", nullptr, {}},
      {"empty byte order",
       kHR,
       "INT16",
       [](Tag& t) { t.ByteOrder = ""; },
       {{"g.tags[3].byteOrder", "Byte order must be ABCD, CDAB, BADC or DCBA"}}},
      {"lower-case byte order",
       kHR,
       "INT16",
       [](Tag& t) { t.ByteOrder = "cdab"; },
       {{"g.tags[3].byteOrder", "Byte order must be ABCD, CDAB, BADC or DCBA"}}},
      {"DCBA", kHR, "FLOAT64", [](Tag& t) { t.ByteOrder = "DCBA"; }, {}},
      {"items need an address",
       "items",
       "INT16",
       [](Tag& t) { t.Item = "  "; },
       {{"g.tags[3].item", "Enter the tag's address, e.g. DB10.DBD4"}}},
      {"items address of 500 bytes",
       "items",
       "INT16",
       [](Tag& t) { t.Item = std::string(500, 'x'); },
       {}},
      {"items address of 501 bytes",
       "items",
       "INT16",
       [](Tag& t) { t.Item = std::string(501, 'x'); },
       {{"g.tags[3].item", "The address can be at most 500 characters"}}},
      {"text address in a register group",
       kHR,
       "INT16",
       [](Tag& t) { t.Item = "DB1"; },
       {{"g.tags[3].item", "A text address only applies to tags by address"}}},
      {"BOOL in a register without bit",
       kHR,
       "BOOL",
       nullptr,
       {{"g.tags[3].bitIndex", "Choose the bit (0–15) for a BOOL in a register"}}},
      {"BOOL in input register with bit 15",
       "input_register",
       "BOOL",
       [](Tag& t) { t.BitIndex = 15; },
       {}},
      {"bit 16",
       kHR,
       "BOOL",
       [](Tag& t) { t.BitIndex = 16; },
       {{"g.tags[3].bitIndex", "Bit must be 0–15"}}},
      {"bit -1",
       kHR,
       "BOOL",
       [](Tag& t) { t.BitIndex = -1; },
       {{"g.tags[3].bitIndex", "Bit must be 0–15"}}},
      {"bit in a coil",
       "coil",
       "BOOL",
       [](Tag& t) { t.BitIndex = 0; },
       {{"g.tags[3].bitIndex", "Bit only applies to BOOL tags in register groups"}}},
      {"bit on an items BOOL",
       "items",
       "BOOL",
       [](Tag& t) {
         // The item is filled in so that the bit is the only thing wrong.
         t.Item = "M0.1";
         t.BitIndex = 1;
       },
       {{"g.tags[3].bitIndex", "Bit only applies to BOOL tags in register groups"}}},
      {"bit on INT16",
       kHR,
       "INT16",
       [](Tag& t) { t.BitIndex = 1; },
       {{"g.tags[3].bitIndex", "Bit only applies to BOOL tags in register groups"}}},
      {"STRING without length",
       kHR,
       "STRING",
       nullptr,
       {{"g.tags[3].stringLength", "Enter the string length"}}},
      {"STRING of 1", kHR, "STRING", [](Tag& t) { t.StringLength = 1; }, {}},
      {"WSTRING of 250", kHR, "WSTRING", [](Tag& t) { t.StringLength = 250; }, {}},
      {"STRING of 251",
       kHR,
       "STRING",
       [](Tag& t) { t.StringLength = 251; },
       {{"g.tags[3].stringLength", "String length must be 1–250"}}},
      {"STRING of 0",
       kHR,
       "STRING",
       [](Tag& t) { t.StringLength = 0; },
       {{"g.tags[3].stringLength", "String length must be 1–250"}}},
      {"INT16 with a length",
       kHR,
       "INT16",
       [](Tag& t) { t.StringLength = 4; },
       {{"g.tags[3].stringLength", "String length only applies to STRING tags"}}},
      {"scale 0",
       kHR,
       "INT16",
       [](Tag& t) { t.Scale = 0; },
       {{"g.tags[3].scale", "Scale must be a non-zero number"}}},
      {"scale NaN and offset Inf",
       kHR,
       "REAL",
       [](Tag& t) {
         // NaN passes a plain comparison with 0, so this row needs the finite test to fail. The
         // scale and the offset are each reported; one does not hide the other.
         t.Scale = kNaN;
         t.Offset = kInf;
       },
       {{"g.tags[3].scale", "Scale must be a non-zero number"},
        {"g.tags[3].offset", "Offset must be a number"}}},
      {"scale 0 on a STRING is not looked at",
       kHR,
       "STRING",
       [](Tag& t) {
         // A valid length leaves the zero scale as the only oddity, and that is ignored for a type
         // that is not numeric.
         t.StringLength = 2;
         t.Scale = 0;
       },
       {}},
  });
}

// Covers validateWrite and validateDeadband through ValidateTag. The limits are tried unset, half
// set, reversed and not finite, and the formulas both read-only and writable, since only a
// writable tag has to undo its formula.
TEST_F(TagChecks, WritesAndFormulas) {
  // Builds an edit that makes a tag writable with the given limits; {} leaves a limit unset. The
  // inner lambda copies lo and hi because it runs after this call has returned.
  const auto writable = [](std::optional<double> lo, std::optional<double> hi) {
    return [=](Tag& t) {
      t.Writable = true;
      t.WriteMin = lo;
      t.WriteMax = hi;
    };
  };
  // Expected only for a writable tag: the same square is accepted on a read-only one.
  const FieldError noUndo{"g.tags[3].formula",
                          "A write cannot undo this formula: use a linear one such as {value} / "
                          "10, or keep it on a second, read-only tag"};
  runTagCases({
      {"confirmation",
       kHR,
       "INT16",
       [](Tag& t) { t.ConfirmRequired = "always"; },
       {{"g.tags[3].confirmRequired",
         "Confirmation must be none, confirm, confirm_with_reason or confirm_with_password"}}},
      {"empty settings are allowed",
       kHR,
       "INT16",
       [](Tag& t) {
         // For these four settings empty is a valid choice, unlike the byte order, which must be
         // given.
         t.ConfirmRequired = "";
         t.WriteRole = "";
         t.BitWriteMode = "";
         t.StringPadding = "";
       },
       {}},
      {"role, bit mode and padding",
       kHR,
       "INT16",
       [](Tag& t) {
         // Three wrong values give three errors in the order of the checks: role, bit mode,
         // padding.
         t.WriteRole = "operator";
         t.BitWriteMode = "toggle";
         t.StringPadding = "zero";
       },
       {{"g.tags[3].writeRole", "Who may write must be empty (operators), supervisor or admin"},
        {"g.tags[3].bitWriteMode", "Bit write mode must be read_modify_write or mask_write"},
        {"g.tags[3].stringPadding", "String padding must be null, space or terminated"}}},
      {"writable without limits",
       kHR,
       "FLOAT32",
       writable({}, {}),
       {{"g.tags[3].writeMin", "Enter the lowest value operators may write"}}},
      {"writable without maximum",
       kHR,
       "FLOAT32",
       writable(0, {}),
       {{"g.tags[3].writeMax", "Enter the highest value operators may write"}}},
      {"min above max",
       kHR,
       "FLOAT32",
       writable(10, 5),
       {{"g.tags[3].writeMax", "The highest value must not be below the lowest"}}},
      {"step 0",
       kHR,
       "FLOAT32",
       [&](Tag& t) {
         // Reuses the limits helper so that the step is the only fault. Zero is refused because a
         // step must be above it.
         writable(0, 5)(t);
         t.WriteStep = 0;
       },
       {{"g.tags[3].writeStep", "Step must be greater than 0"}}},
      {"step on a coil BOOL",
       "coil",
       "BOOL",
       [](Tag& t) {
         // No limits are set, and none are asked for, because a BOOL is not a number. The step is
         // still checked.
         t.Writable = true;
         t.WriteStep = -1;
       },
       {{"g.tags[3].writeStep", "Step must be greater than 0"}}},
      {"non-finite limits end the write checks",
       kHR,
       "FLOAT32",
       [](Tag& t) {
         // The step is NaN and both limits are unset. The error is placed on writeMin, and the
         // request for a lowest value does not follow, because the check returns at the first
         // value that is not finite.
         t.Writable = true;
         t.WriteStep = kNaN;
       },
       {{"g.tags[3].writeMin", "Write limits must be numbers"}}},
      {"non-finite limits on a read-only tag",
       "input_register",
       "FLOAT32",
       [](Tag& t) { t.WriteMax = kInf; },
       {{"g.tags[3].writeMin", "Write limits must be numbers"}}},
      {"writable input register",
       "input_register",
       "INT16",
       writable(0, 1),
       {{"g.tags[3].writable", "Only coils and holding registers can be written"}}},
      {"writable discrete input",
       "discrete_input",
       "BOOL",
       writable({}, {}),
       {{"g.tags[3].writable", "Only coils and holding registers can be written"}}},
      {"writable items tag with limits",
       "items",
       "INT32",
       [&](Tag& t) {
         // A writable number in an items group needs limits just like one in a holding register.
         t.Item = "DB1.DBD0";
         writable(-5, 5)(t);
       },
       {}},
      {"writable BOOL coil needs no limits", "coil", "BOOL", writable({}, {}), {}},
      {"formula that does not parse",
       kHR,
       "INT16",
       [](Tag& t) { t.Formula = "{value} +"; },
       {{"g.tags[3].formula", "the expression ends too early (at character 10)"}}},
      {"formula reading another tag",
       kHR,
       "INT16",
       [](Tag& t) { t.Formula = "{value} + {Press.speed}"; },
       {{"g.tags[3].formula",
         "{Press.speed} is not available here: a tag formula reads only {value}"}}},
      {"formula on a BOOL",
       kHR,
       "BOOL",
       [](Tag& t) {
         // The bit is set so that the BOOL itself is valid and only the formula is refused. The
         // formula parses, so the complaint is about the type.
         t.BitIndex = 0;
         t.Formula = "{value} * 2";
       },
       {{"g.tags[3].formula", "A formula needs a number tag"}}},
      {"formula on an items tag",
       "items",
       "INT16",
       [](Tag& t) {
         // The formula is sound and the type numeric, so the check goes on to the group and
         // refuses it there.
         t.Item = "x";
         t.Formula = "{value} * 2";
       },
       {{"g.tags[3].formula", "This protocol reads named items: use a calculated internal tag"}}},
      {"writable square",
       kHR,
       "FLOAT32",
       [&](Tag& t) {
         // A square gives the same result for 2 and -2, so a written value could not be turned
         // back into one raw value.
         writable(0, 1)(t);
         t.Formula = "{value} * {value}";
       },
       {noUndo}},
      {"read-only square", kHR, "FLOAT32", [](Tag& t) { t.Formula = "{value} * {value}"; }, {}},
      {"writable linear",
       kHR,
       "FLOAT32",
       [&](Tag& t) {
         // Dividing by 10 is undone by multiplying by 10, so the tag may be writable.
         writable(0, 1)(t);
         t.Formula = "{value} / 10";
       },
       {}},
      {"deadband -1",
       kHR,
       "INT16",
       [](Tag& t) { t.Deadband = -1; },
       {{"g.tags[3].deadband", "The deadband must be 0 or more"}}},
      {"deadband NaN",
       kHR,
       "INT16",
       [](Tag& t) { t.Deadband = kNaN; },
       {{"g.tags[3].deadband", "The deadband must be 0 or more"}}},
      {"deadband on text",
       kHR,
       "STRING",
       [](Tag& t) {
         // The length keeps the string valid. A deadband above 0 is refused on text, while 0,
         // tested in the next row, means none and passes.
         t.StringLength = 4;
         t.Deadband = 0.5;
       },
       {{"g.tags[3].deadband", "A deadband applies to numbers only"}}},
      {"deadband 0 on text", kHR, "STRING", [](Tag& t) { t.StringLength = 4; }, {}},
  });
}

// Covers validateSimulation through ValidateTag. Each row starts from settings that suit the
// periodic patterns and then breaks one or two of them.
TEST_F(TagChecks, Simulations) {
  // Returns an edit that attaches a simulation with the given pattern; the optional f then changes
  // it. Both are captured by copy, since the edit outlives this call.
  const auto sim = [](std::string pattern, std::function<void(Simulation&)> f = nullptr) {
    return [=](Tag& t) {
      Simulation s;
      s.Pattern = pattern;
      // Inside 1–86400, so the patterns that need a period pass unless a row changes it.
      s.PeriodS = 10;
      // A row that wants a minimum above the maximum uses 101 or more.
      s.Max = 100;
      // Runs after the defaults, so a row can override them; an empty f must not be called.
      if (f) f(s);
      t.Simulation = s;
    };
  };
  // Must match the path used in runTagCases, or every expected field would differ.
  const std::string p = "g.tags[3]";
  runTagCases({
      {"no simulation", kHR, "INT16", nullptr, {}},
      {"each pattern", kHR, "INT16", sim("triangle"), {}},
      {"pattern in capitals stops",
       kHR,
       "INT16",
       sim("Sine",
           [](Simulation& s) {
             // Noise 500 and a minimum of 1000 over the maximum of 100 would each be an error, but
             // the unknown pattern "Sine" returns first, so neither is listed.
             s.Noise = 500;
             s.Min = 1000;
           }),
       {{p + ".simulation.pattern",
         "Choose memory, sine, ramp, triangle, square, random, counter, list, follow or calc"}}},
      {"calc with an empty expression",
       kHR,
       "INT16",
       sim("calc"),
       {{p + ".simulation.expr", "Expression: the expression is empty"}}},
      {"calc that parses",
       kHR,
       "INT16",
       sim("calc", [](Simulation& s) { s.Expr = "{m1.a} + 1"; }),
       {}},
      {"counter without a condition", kHR, "INT16", sim("counter"), {}},
      {"counter with a condition that parses",
       kHR,
       "INT16",
       sim("counter", [](Simulation& s) { s.Expr = "{m1.running}"; }),
       {}},
      {"counter with a condition that does not parse",
       kHR,
       "INT16",
       sim("counter", [](Simulation& s) { s.Expr = "{m1.running} &&"; }),
       {{p + ".simulation.expr", "Expression: the expression ends too early (at character 16)"}}},
      {"writable calc",
       kHR,
       "INT16",
       [&](Tag& t) {
         // The expression "1 +" has three characters, so the parser names character 4, one past
         // the end. The broken expression and the writable flag are both reported.
         sim("calc", [](Simulation& s) { s.Expr = "1 +"; })(t);
         t.Writable = true;
         // Proper limits keep validateWrite quiet, so the only complaint about writing comes from
         // the calc pattern.
         t.WriteMin = 0;
         t.WriteMax = 1;
       },
       {{p + ".simulation.expr", "Expression: the expression ends too early (at character 4)"},
        {p + ".writable",
         "A calculated tag cannot be written: its expression sets it at every scan"}}},
      {"noise",
       kHR,
       "INT16",
       sim("random", [](Simulation& s) { s.Noise = 100.5; }),
       {{p + ".simulation.noise", "Noise must be 0–100 %"}}},
      {"noise NaN",
       kHR,
       "INT16",
       sim("random", [](Simulation& s) { s.Noise = kNaN; }),
       {{p + ".simulation.noise", "Noise must be 0–100 %"}}},
      {"empty list",
       kHR,
       "INT16",
       sim("list"),
       {{p + ".simulation.values", "Enter 1–100 values for the list"}}},
      {"list of 100",
       kHR,
       "INT16",
       sim("list", [](Simulation& s) { s.Values.assign(100, "1"); }),
       {}},
      {"list of 101",
       kHR,
       "INT16",
       sim("list", [](Simulation& s) { s.Values.assign(101, "1"); }),
       {{p + ".simulation.values", "Enter 1–100 values for the list"}}},
      {"follow itself in other case",
       kHR,
       "INT16",
       sim("follow", [](Simulation& s) { s.Source = "LEVEL"; }),
       {{p + ".simulation.source", "Choose another tag of this machine to follow"}}},
      {"follow nothing, lag too long",
       kHR,
       "INT16",
       sim("follow", [](Simulation& s) { s.LagS = 3601; }),
       {{p + ".simulation.source", "Choose another tag of this machine to follow"},
        {p + ".simulation.lagS", "Lag must be 0–3600 seconds"}}},
      {"follow with lag 3600",
       kHR,
       "INT16",
       sim("follow",
           [](Simulation& s) {
             // Another tag's name that does not exist here is accepted, as only an empty source or
             // the tag's own name is refused.
             s.Source = "Other";
             // The limit is inclusive; the row above uses 3601 and fails.
             s.LagS = 3600;
           }),
       {}},
      {"min NaN",
       kHR,
       "INT16",
       sim("ramp", [](Simulation& s) { s.Min = kNaN; }),
       {{p + ".simulation.min", "Minimum and maximum must be numbers"}}},
      {"min above max",
       kHR,
       "INT16",
       sim("ramp", [](Simulation& s) { s.Min = 101; }),
       {{p + ".simulation.max", "The maximum must not be below the minimum"}}},
      {"memory may have min above max",
       kHR,
       "INT16",
       sim("memory",
           [](Simulation& s) {
             // The same order on the ramp pattern is an error, as the row before this one shows.
             s.Min = 10;
             s.Max = 0;
           }),
       {}},
      {"period 0.5 on sine",
       kHR,
       "INT16",
       sim("sine", [](Simulation& s) { s.PeriodS = 0.5; }),
       {{p + ".simulation.periodS", "Period must be 1–86400 seconds"}}},
      {"period on list",
       kHR,
       "INT16",
       sim("list",
           [](Simulation& s) {
             // One value satisfies the 1–100 count, which leaves the period, one second too long,
             // as the only error.
             s.Values = {"1"};
             s.PeriodS = 86401;
           }),
       {{p + ".simulation.periodS", "Period must be 1–86400 seconds"}}},
      {"period not checked on random",
       kHR,
       "INT16",
       sim("random", [](Simulation& s) { s.PeriodS = 0.5; }),
       {}},
      {"text tag with sine",
       kHR,
       "STRING",
       [&](Tag& t) {
         // Needed so that the string is valid and only the pattern is refused.
         t.StringLength = 4;
         sim("sine")(t);
       },
       {{p + ".simulation.pattern", "Text tags hold a value (memory) or step through a list"}}},
      {"text tag with list",
       kHR,
       "WSTRING",
       [&](Tag& t) {
         t.StringLength = 4;
         // Only the number of values is checked, so the quoted text passes as it stands.
         sim("list", [](Simulation& s) { s.Values = {"\"a\""}; })(t);
       },
       {}},
  });
}

// One row for ValidateTags: a group and the errors expected for all its tags, with paths under
// "p".
struct GroupCase {
  std::string what;
  // Added to the addresses in messages only; start, end and the tags' addresses are written
  // without it.
  int64_t base;
  std::string type;
  // Both ends belong to the group, so 0 to 9 holds ten addresses.
  int64_t start, end;
  std::vector<Tag> tags;
  std::vector<FieldError> want;
};

// Covers what a tag cannot show alone: repeated names, the group's limits and collisions. In the
// row at the end of int64, adding 3 to the largest value less 1 overflows. The group ends at the
// largest value, so only the overflow flag can tell that the tag does not fit, and the last
// address shown is capped there.
TEST_F(TagChecks, PlacesInTheGroup) {
  Tag str5 = tag("Label", "STRING", 3);
  // Five characters take three addresses, 3 to 5, so the string fits a group ending at 5 and fails
  // in one ending at 4.
  str5.StringLength = 5;
  // Its address 3 lies outside the group 0–1 used in its row, yet only the missing length is
  // reported, because a tag with errors is not placed.
  Tag noLen = tag("Label", "STRING", 3);
  // Put before a valid tag at the same address to show that a refused tag does not occupy it.
  Tag bad = tag("Bad", "NOPE", 3);
  // In the row on bits of one register, C shares bit 1 with B and is reported against B. D uses
  // the whole register and meets all three, so it is reported against the first of them, A.
  const std::vector<GroupCase> cases = {
      {"names used twice",
       0,
       kHR,
       0,
       9,
       {tag("", "INT16", 0), tag("", "INT16", 1), tag("Speed", "INT16", 2),
        tag("SPEED", "INT16", 3)},
       {{"p.tags[0].name", "Tag name is required"},
        {"p.tags[1].name", "Tag name is required"},
        {"p.tags[1].name", "Tag name \"\" is used twice"},
        {"p.tags[3].name", "Tag name \"SPEED\" is used twice"}}},
      {"outside, one address, base 1",
       1,
       kHR,
       0,
       9,
       {tag("A", "INT16", 10)},
       {{"p.tags[0].address", "Address 11 is outside the group (1–10)"}}},
      {"below the start",
       0,
       kHR,
       5,
       9,
       {tag("A", "INT16", 4)},
       {{"p.tags[0].address", "Address 4 is outside the group (5–9)"}}},
      {"below the start, several addresses",
       0,
       kHR,
       5,
       9,
       {tag("A", "FLOAT32", 4)},
       {{"p.tags[0].address", "FLOAT32 needs 2 addresses (4–5) but the group ends at 9"}}},
      {"past the end",
       0,
       kHR,
       0,
       9,
       {tag("A", "FLOAT64", 8)},
       {{"p.tags[0].address", "FLOAT64 needs 4 addresses (8–11) but the group ends at 9"}}},
      {"IEC name as written",
       1,
       kHR,
       0,
       9,
       {tag("A", "LREAL", 8)},
       {{"p.tags[0].address", "LREAL needs 4 addresses (9–12) but the group ends at 10"}}},
      {"string fits exactly", 0, kHR, 0, 5, {str5}, {}},
      {"string past the end",
       0,
       kHR,
       0,
       4,
       {str5},
       {{"p.tags[0].address", "STRING needs 3 addresses (3–5) but the group ends at 4"}}},
      {"string without length skips the place",
       0,
       kHR,
       0,
       1,
       {noLen},
       {{"p.tags[0].stringLength", "Enter the string length"}}},
      {"INT16 then FLOAT32",
       0,
       kHR,
       0,
       9,
       {tag("Temp", "INT16", 3), tag("Flow", "FLOAT32", 2)},
       {{"p.tags[1].address", "Address 3 is already used by Temp"}}},
      {"FLOAT32 then INT16",
       0,
       kHR,
       0,
       9,
       {tag("Flow", "FLOAT32", 2), tag("Temp", "INT16", 3)},
       {{"p.tags[1].address", "Address 3 is already used by Flow"}}},
      {"bits of one register",
       0,
       kHR,
       0,
       9,
       {boolAt("A", 5, 0), boolAt("B", 5, 1), boolAt("C", 5, 1), tag("D", "INT16", 5)},
       {{"p.tags[2].bitIndex", "Bit 1 of address 5 is already used by B"},
        {"p.tags[3].address", "Address 5 is already used by A"}}},
      {"bit in base 1",
       1,
       kHR,
       0,
       9,
       {boolAt("A", 5, 3), boolAt("B", 5, 3)},
       {{"p.tags[1].bitIndex", "Bit 3 of address 6 is already used by A"}}},
      {"a failed tag leaves no span",
       0,
       kHR,
       0,
       9,
       {bad, tag("Ok", "INT16", 3)},
       {{"p.tags[0].dataType", "Choose a data type"}}},
      {"a colliding tag still leaves its span",
       0,
       kHR,
       0,
       9,
       {tag("A", "INT16", 1), tag("B", "FLOAT32", 1), tag("C", "INT16", 2)},
       {{"p.tags[1].address", "Address 1 is already used by A"},
        {"p.tags[2].address", "Address 2 is already used by B"}}},
      {"coils share no bits",
       0,
       "coil",
       0,
       9,
       {tag("A", "BOOL", 1), tag("B", "BOOL", 1)},
       {{"p.tags[1].address", "Address 1 is already used by A"}}},
      {"items have no places",
       0,
       "items",
       0,
       0,
       [] {
         // Both tags have address 7, outside the group 0–0, and the same item text. No error is
         // expected, since neither the address nor a shared item matters in an items group.
         Tag a = tag("A", "INT16", 7), b = tag("B", "INT16", 7);
         a.Item = b.Item = "DB1.DBW0";
         return std::vector<Tag>{a, b};
       }(),
       {}},
      {"address at the end of int64",
       0,
       kHR,
       0,
       std::numeric_limits<int64_t>::max(),
       {tag("A", "FLOAT64", std::numeric_limits<int64_t>::max() - 1)},
       {{"p.tags[0].address",
         "FLOAT64 needs 4 addresses (9223372036854775806–9223372036854775807) but the group "
         "ends at 9223372036854775807"}}},
  };
  // The group is built anew for each row and its path is "p", so expected fields read p.tags[0]
  // and so on.
  for (const auto& c : cases) {
    Group g;
    g.RegisterType = c.type;
    g.Start = c.start;
    g.End = c.end;
    g.Tags = c.tags;
    EXPECT_EQ(List(ValidateTags(c.base, "p", g)), c.want) << c.what;
  }
}

// The indexed collision search must find the same first span as the plain scan the rule
// describes.
TEST_F(TagChecks, CollisionSearchMatchesPlainScan) {
  // The fixed seed gives the same groups on every run, so a failing round can be repeated. The
  // numbers are cut with % because the standard library's distributions may give different results
  // on different platforms.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    Group g;
    g.RegisterType = kHR;
    // Addresses below run from 0 to 41, so a tag at 41, or a FLOAT32 at 40, falls outside and that
    // path is tested too.
    g.End = 40;
    // Up to 25 tags on 41 addresses make collisions frequent.
    const int n = 1 + static_cast<int>(rng() % 25);
    for (int i = 0; i < n; ++i) {
      const int64_t a = static_cast<int64_t>(rng() % 42);
      // Distinct names keep the repeated-name check out of the result.
      const std::string name = "T" + std::to_string(i);
      switch (rng() % 3) {
        case 0:
          // Only bits 0 to 2 are used, so both equal and different bits on one register turn up
          // often.
          g.Tags.push_back(boolAt(name, a, static_cast<int64_t>(rng() % 3)));
          break;
        case 1:
          // The one type here that covers two addresses, which lets a tag overlap another by half.
          g.Tags.push_back(tag(name, "FLOAT32", a));
          break;
        default:
          // Takes one whole address, without a bit, so it collides with anything on it.
          g.Tags.push_back(tag(name, "INT16", a));
      }
    }
    // Belongs to this test alone and shares nothing with the index, so a mistake there cannot be
    // copied into the expected result.
    struct Span {
      std::string name;
      int64_t first, last;
      int bit;
    };
    std::vector<Span> spans;
    Errors want;
    for (size_t j = 0; j < g.Tags.size(); ++j) {
      const Tag& t = g.Tags[j];
      const std::string p = "p.tags[" + std::to_string(j) + "]";
      // Inclusive end. The addresses are small, so no overflow check is needed here.
      const int64_t last = t.Address + t.Registers(g.RegisterType) - 1;
      // Addresses start at 0, so only the upper end can be crossed.
      if (last > g.End) {
        want.add(p + ".address",
                 last == t.Address
                     ? "Address " + std::to_string(t.Address) + " is outside the group (0–40)"
                     : "FLOAT32 needs 2 addresses (" + std::to_string(t.Address) + "–" +
                           std::to_string(last) + ") but the group ends at 40");
        // As in ValidateTags, a tag outside the group is not recorded.
        continue;
      }
      const int bit = t.BitIndex ? static_cast<int>(*t.BitIndex) : -1;
      // Goes through the spans in the order they were added and stops at the first that counts,
      // which defines the answer the index must give.
      for (const auto& s : spans) {
        // Both ends are inclusive, so the ranges are apart only if one ends before the other
        // starts.
        if (s.last < t.Address || last < s.first) continue;
        // Different bits of one register do not collide; a span without a bit does not take this
        // way out.
        if (bit >= 0 && s.bit >= 0 && bit != s.bit) continue;
        if (bit < 0 || s.bit < 0)
          want.add(p + ".address", "Address " + std::to_string(std::max(s.first, t.Address)) +
                                       " is already used by " + s.name);
        else
          want.add(p + ".bitIndex", "Bit " + std::to_string(bit) + " of address " +
                                        std::to_string(t.Address) + " is already used by " +
                                        s.name);
        // A tag is reported against one other tag at most.
        break;
      }
      // Recorded even after a collision, so later tags may be reported against it.
      spans.push_back({t.Name, t.Address, last, bit});
    }
    // Stops at the first differing round, since the rounds after it would add little, and names
    // that round.
    ASSERT_EQ(List(ValidateTags(0, "p", g)), List(want)) << "round " << round;
  }
}

}  // namespace
}  // namespace kel::model
