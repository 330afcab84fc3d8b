// The reference walker over hand-written documents: what it finds, where, and what a
// rename turns it into.
#include "internal/pages/tagrefs.hpp"

#include "internal/core/core.hpp"
#include "internal/pages/usages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kel::pages {
namespace {

using ::testing::ElementsAre;

// Checks finding, rewriting and filtering of references, and the validation of renames, on
// documents held in the test source. Both shared renames apply to cnc_01.speed with different
// results, so the order in which a test lists them shows in its output. The find helper unwraps
// FindTagRefs for the search test; the other tests call the functions under test directly, two of
// them over tables of cases.
const Rename kMachine{"cnc_01", "lathe_01", true};
const Rename kSpeed{"cnc_01.speed", "lathe_01.velocity", false};

// A decoding error marks the test as failed and gives an empty list, so the caller's comparison
// still runs without reading a missing value.
std::vector<TagRef> find(std::string_view doc) {
  auto r = FindTagRefs(doc);
  EXPECT_TRUE(r) << r.err().Text();
  return r ? *r : std::vector<TagRef>{};
}

// Mixes places that count with near misses. Left out are the default of the text parameter, the
// writeTag under "other", the quoted '{x.y}', the empty braces, the "$", empty and numeric params,
// and the numeric tag, whose neighbouring "expr" is not read because its kind is "tag".
TEST(TagRefs, FindsEachKindOfPlaceWithItsPathAndComponent) {
  const std::string doc = R"({
    "parameters": [{"name": "m", "type": "machine", "default": "cnc_01",
                    "allowedMachines": {"machines": ["cnc_01", "", 7, "press_2"]}},
                   {"name": "x", "type": "text", "default": "cnc_01"}],
    "components": [
      {"id": "lamp1", "bindings": {"fill": {"kind": "tag", "tag": "cnc_01.run"}},
       "actions": [{"command": {"type": "writeTag", "tag": "cnc_01.start"}},
                   {"other": {"type": "writeTag", "tag": "cnc_01.nope"}}]},
      {"id": "tank", "children": [
        {"bindings": {"level": {"kind": "map", "tag": "cnc_01.level"}}},
        {"id": "sym", "type": "symbol", "params": {"b": "Pump_1", "a": "cnc_01.speed",
                                                   "c": "$machine", "d": "", "e": 3}}]},
      {"id": "txt", "bindings": {"text": {"kind": "expr",
        "expr": "{ cnc_01.speed } > 5 ? 'fast' : '{x.y}' + {}"}}},
      {"id": "bad", "bindings": {"v": {"kind": "tag", "tag": 5, "expr": "{a.b}"}}}
    ]})";
  // ElementsAre also checks the order. Keys are visited sorted, so actions come before bindings
  // and components before parameters, although the source has them the other way round. "press_2"
  // keeps index 3 behind the two skipped entries.
  EXPECT_THAT(
      find(doc),
      ElementsAre(
          TagRef{"lamp1", "/components/0/actions/0/command/tag", "cnc_01.start", "write"},
          TagRef{"lamp1", "/components/0/bindings/fill/tag", "cnc_01.run", "binding"},
          TagRef{"tank", "/components/1/children/0/bindings/level/tag", "cnc_01.level", "binding"},
          TagRef{"sym", "/components/1/children/1/params/a", "cnc_01.speed", "param"},
          TagRef{"sym", "/components/1/children/1/params/b", "Pump_1", "machine"},
          TagRef{"txt", "/components/2/bindings/text/expr", "cnc_01.speed", "expression"},
          TagRef{"", "/parameters/0/default", "cnc_01", "machine"},
          TagRef{"", "/parameters/0/allowedMachines/machines/0", "cnc_01", "machine"},
          TagRef{"", "/parameters/0/allowedMachines/machines/3", "press_2", "machine"}));
}

TEST(TagRefs, RewritesByTheFirstApplicableRename) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<Rename> renames;
    std::string want;  // empty: the input unchanged
    int changes;
  };
  // Holds one reference in braces and one inside a quoted literal; only the first may change,
  // hence the count of 1 in its case.
  const std::string expr =
      R"({"components":[{"id":"t","bindings":{"v":{"kind":"expr","expr":"{ cnc_01.speed } > 5 ? 'fast' : '{x.y}'"}}}]})";
  // The percent sign marks where bound puts the tag. The keys are already in sorted order, so a
  // re-encoded result differs from the input only in the tag.
  const std::string bind =
      R"({"components":[{"bindings":{"v":{"kind":"tag","tag":"%"}},"id":"b"}]})";
  auto bound = [&](std::string_view tag) {
    std::string s = bind;
    s.replace(s.find('%'), 1, tag);
    return s;
  };
  const Case cases[] = {
      {"expression, machine rename",
       expr,
       {kMachine},
       R"({"components":[{"bindings":{"v":{"expr":"{lathe_01.speed} \u003e 5 ? 'fast' : '{x.y}'","kind":"expr"}},"id":"t"}]})",
       1},
      {"machine first wins", bound("cnc_01.speed"), {kMachine, kSpeed}, bound("lathe_01.speed"), 1},
      {"tag first wins", bound("cnc_01.speed"), {kSpeed, kMachine}, bound("lathe_01.velocity"), 1},
      {"case ignored", bound("CNC_01.speed"), {kMachine}, bound("lathe_01.speed"), 1},
      {"template untouched", bound("$machine.speed"), {kMachine}, "", 0},
      {"longer machine name untouched", bound("cnc_010.speed"), {kMachine}, "", 0},
      {"longer tag untouched", bound("cnc_01.speed_max"), {kSpeed}, "", 0},
      {"same bytes count nothing",
       bound("cnc_01.speed"),
       {{"cnc_01.speed", "cnc_01.speed"}},
       "",
       0},
      {"letter case alone counts",
       bound("cnc_01.speed"),
       {{"cnc_01.speed", "cnc_01.Speed"}},
       bound("cnc_01.Speed"),
       1},
      {"machine parameter default",
       R"({"parameters":[{"type":"machine","default":"CNC_01"}]})",
       {kSpeed, kMachine},
       R"({"parameters":[{"default":"lathe_01","type":"machine"}]})",
       1},
      {"symbol param as machine",
       R"({"components":[{"id":"s","type":"symbol","params":{"label":"Pump_1"}}]})",
       {{"pump_1", "Pump_9", true}},
       R"({"components":[{"id":"s","params":{"label":"Pump_9"},"type":"symbol"}]})",
       1},
      {"no match keeps layout", "{ \"z\": 1,\n  \"a\": [ 2 ] }", {kMachine}, "", 0},
  };
  // SCOPED_TRACE adds the case name to failures, which would otherwise all point at the same
  // lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RewriteTags(c.doc, c.renames);
    ASSERT_TRUE(r) << r.err().Text();
    // For an empty want the result must equal the input byte for byte, layout included.
    EXPECT_EQ(r->Doc, c.want.empty() ? c.doc : c.want);
    EXPECT_EQ(r->Changes, c.changes);
  }
}

TEST(TagRefs, ReencodingKeepsNumbersAndTextsAndRefusesBadJSON) {
  // The value of n is an odd integer just above 2^53, which a double cannot hold, and u is the
  // largest unsigned 64-bit value. Either would come out altered if integers were read as doubles.
  const std::string doc =
      R"({"n":9007199254740993,"u":18446744073709551615,"f":0.1,"e":1e300,"s":"<a&b>",)"
      R"("components":[{"id":"b","bindings":{"v":{"kind":"tag","tag":"cnc_01.x"}}}]})";
  // The one matching tag forces the document to be encoded again; without a change the input would
  // be returned and the numbers would prove nothing.
  auto r = RewriteTags(doc, {kMachine});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Changes, 1);
  EXPECT_EQ(r->Doc,
            R"({"components":[{"bindings":{"v":{"kind":"tag","tag":"lathe_01.x"}},"id":"b"}],)"
            R"("e":1e+300,"f":0.1,"n":9007199254740993,"s":"\u003ca\u0026b\u003e",)"
            R"("u":18446744073709551615})");
  // Both entry points must report truncated JSON as an error.
  EXPECT_FALSE(RewriteTags("{\"a\":", {kMachine}));
  EXPECT_FALSE(FindTagRefs("[1,2"));
  // Deeper than the decoder allows: an error, never a crash.
  EXPECT_FALSE(FindTagRefs(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(TagRefs, RefsToPicksExactAndTemplateReferences) {
  // The paths only tell the entries apart; RefsTo looks at the tag and the where text.
  const std::vector<TagRef> refs = {
      {"a", "/1", "cnc_01.speed", "binding"},  {"a", "/2", "CNC_01.temp", "expression"},
      {"", "/3", "cnc_01", "machine"},         {"a", "/4", "$line.speed", "param"},
      {"a", "/5", "$sys.speed", "expression"}, {"a", "/6", "cnc_010.speed", "binding"},
  };
  auto [m, mt] = RefsTo(refs, "cnc_01");
  // A machine target matches the part before the dot without regard to case, so the second entry
  // and the bare name are included. "cnc_010.speed" is not, as the whole part has to match.
  EXPECT_THAT(m, ElementsAre(refs[0], refs[1], refs[2]));
  EXPECT_TRUE(mt.empty());
  // Written in another letter case on purpose. Of the "$" forms only "$line.speed" is a possible
  // match; the "$sys." entry ends in the same word but is excluded, and "CNC_01.temp" names
  // another tag.
  auto [t, tt] = RefsTo(refs, "CNC_01.Speed");
  EXPECT_THAT(t, ElementsAre(refs[0]));
  EXPECT_THAT(tt, ElementsAre(refs[3]));
}

// The accepted cases matter as much as the refused ones: a rename onto itself and a repeated
// rename both pass.
TEST(TagRefs, CheckRenamesTrimsAndNamesTheFirstBadRename) {
  const std::string tagMsg = "Tags are written machine.tag, for example cnc_01.speed.";
  const std::string machineMsg = "Machine names are 3\u201332 letters, digits, - or _.";
  struct Case {
    std::vector<Rename> in;
    std::string msg;  // empty: accepted
  } cases[] = {
      {{}, "Enter the tag to find and its replacement."},
      {{{"cnc_01.speed ", " cnc_01.velocity", false}}, ""},
      {{{"cnc_01.speed", "cnc_01.speed", false}, {"cnc_01.speed", "cnc_01.speed", false}}, ""},
      {{{"ab", "abc", true}}, machineMsg},
      {{{"cnc_01.speed", "cnc_01", false}}, tagMsg},
      {{{"cnc_01", "lathe_01", true}, {"x", "y.z", false}}, tagMsg},
  };
  // Taken by non-const reference because checkRenames trims the names in place.
  for (Case& c : cases) {
    kel::Err e = checkRenames(c.in);
    if (c.msg.empty()) {
      EXPECT_FALSE(e) << e.Text();
      continue;
    }
    const core::Error* ce = kel::As<core::Error>(e);
    // ASSERT stops the test here if the error is of another type, as the lines below dereference
    // the pointer.
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, "VALIDATION_FAILED");
    EXPECT_EQ(ce->Field, "renames");
    EXPECT_EQ(ce->Message, c.msg);
  }
  // Shows that the trimmed names, with spaces and a tab removed, are left in the caller's list.
  std::vector<Rename> r = {{" cnc_01.speed\t", "cnc_01.v ", false}};
  ASSERT_FALSE(checkRenames(r));
  EXPECT_EQ(r[0], (Rename{"cnc_01.speed", "cnc_01.v", false}));
}

}  // namespace
}  // namespace kel::pages
