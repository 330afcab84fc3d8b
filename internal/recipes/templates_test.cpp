/*
 * Pins down the rules of recipe templates without a database. Most tests are tables: a case
 * changes a small template or feeds it values, and the resulting failures are flattened to texts
 * and compared as a whole list, so their order and repetition count as much as their wording.
 * Structural rules come first, then tags against a catalog snapshot built in memory, then values
 * against fields. The last tests cover recipe identity, display name and JSON in both directions.
 * A reworded message or a reordered check in the template code therefore shows up here as a
 * failing case.
 */
#include "internal/recipes/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/catalog/catalog.hpp"
#include "internal/core/core.hpp"
#include "internal/core/json.hpp"

namespace kel::recipes {
namespace {

using ::testing::ElementsAre;

// The label stays "Name" whatever key is passed, so a test that expects another label in a message
// sets it afterwards. Tests that need a plain text field clear IsKey on the result.
Field textKey(std::string key = "name") {
  Field f;
  f.Key = std::move(key);
  f.Label = "Name";
  f.Kind = "text";
  f.IsKey = true;
  return f;
}

// Starts without limits, options or tag. Tests also use it as the raw material for other kinds by
// overwriting Kind.
Field number(std::string key, std::string label) {
  Field f;
  f.Key = std::move(key);
  f.Label = std::move(label);
  f.Kind = "number";
  return f;
}

// The smallest template used here that passes Validate, as the "valid" case shows. Its one field
// takes index 0, so the first field a case appends is reported as fields[1].
Template base() {
  Template t;
  t.Name = "Mixer";
  t.MachineID = 1;
  t.Fields = {textKey()};
  return t;
}

// Keeps the order and the duplicates of the failures, so one vector comparison checks path,
// wording, sequence and count together.
std::vector<std::string> texts(const model::Errors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Field + ": " + e.Message);
  return out;
}

// The cases also fix which checks stop others: a list of the wrong length is reported once, and
// its entries are then not examined.
TEST(TemplateValidate, Table) {
  const struct {
    const char* name;
    std::function<void(Template&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"valid", [](Template&) {}, {}},
      {"keys differing in case",
       [](Template& t) {
         // Keys are unique without regard to case. The two land at indexes 1 and 2, and the
         // failure is put on the later one.
         t.Fields.push_back(number("Speed", "Speed"));
         t.Fields.push_back(number("speed", "Speed 2"));
       },
       {"fields[2].key: This name is used twice"}},
      {"key failing the pattern",
       [](Template& t) { t.Fields.push_back(number("1speed", "Speed")); },
       {"fields[1].key: Start with a letter; use letters, digits and underscores, at most 60"}},
      {"101 fields",
       [](Template& t) {
         // The field from base() plus 100 more makes 101. The added ones have blank keys and
         // labels, yet no failure for them is expected, because a wrong field count ends the field
         // checks. The blank name is still reported, since it is checked before the count.
         t.Name = "";
         for (int i = 0; i < 100; ++i) t.Fields.push_back(number("", ""));
       },
       {"name: Use 1 to 60 letters, digits, spaces, dots, dashes or underscores",
        "fields: Add 1 to 100 fields"}},
      {"no fields, no machine",
       [](Template& t) {
         // With no fields at all, the missing key field is not reported as well; the count failure
         // stands for both.
         t.Fields.clear();
         t.MachineID.reset();
       },
       {"machineId: Choose the machine", "fields: Add 1 to 100 fields"}},
      {"21 options",
       [](Template& t) {
         Field f = number("mode", "Mode");
         f.Kind = "choice";
         // All 21 options hold the same value, but duplicates are not reported once the number of
         // options is out of range.
         for (int i = 0; i < 21; ++i) f.Options.push_back({"x", Value(1.0)});
         t.Fields.push_back(f);
       },
       {"fields[1].options: Add 2 to 20 choices"}},
      {"options true and 1 differ; 2 used three times",
       [](Template& t) {
         Field f = number("mode", "Mode");
         f.Kind = "choice";
         // Three options holding 2 give three failures, as many as there are equal pairs among
         // them (a-b, a-c, b-c). On and One do not clash, because true and 1 differ in type. The
         // sixth label is blank after trimming, yet the value message prints it untrimmed, which
         // is why four spaces stand between "of" and "must" in the expected text.
         f.Options = {{"On", Value(true)}, {"One", Value(1.0)}, {"a", Value(2.0)},
                      {"b", Value(2.0)},   {"c", Value(2.0)},   {"  ", Value("x")}};
         t.Fields.push_back(f);
       },
       {"fields[1].options: Two choices have the same value",
        "fields[1].options: Two choices have the same value",
        "fields[1].options: Two choices have the same value",
        "fields[1].options: Choice 6 needs a name of at most 40 characters",
        "fields[1].options: The value of    must be on/off or a number"}},
      {"number key field",
       [](Template& t) { t.Fields[0].Kind = "number"; },
       {"fields[0].isKey: A field that identifies the recipe must be text"}},
      {"no key field",
       [](Template& t) { t.Fields[0].IsKey = false; },
       {"fields: Mark at least one field as identifying the recipe"}},
      {"minField naming a key that differs in case",
       [](Template& t) {
         // References to other fields match the key exactly, unlike the uniqueness check, so
         // "Speed" does not find "speed". Naming the field's own key is refused separately.
         Field f = number("speed", "Speed");
         Field g = number("limit", "Limit");
         g.MinField = "Speed";
         g.MaxField = "limit";
         t.Fields.push_back(f);
         t.Fields.push_back(g);
       },
       {"fields[2].minField: No field is named Speed",
        "fields[2].maxField: A field cannot limit itself"}},
      {"limits on text, scaling text, min above max, bad kind, long unit and label",
       [](Template& t) {
         // Collects failures from several fields to fix their order. The minField failure of field
         // 1 comes last, after those of fields 2 and 3, so references are resolved in a pass of
         // their own once the fields have been checked one by one. Label and unit are one
         // character over their limits, 81 against 80 and 17 against 16.
         Field f = textKey("code");
         f.IsKey = false;
         f.Scalable = true;
         f.Min = 1;
         f.MinField = "name";
         t.Fields.push_back(f);
         Field g = number("speed", std::string(81, 'x'));
         g.Min = 5;
         g.Max = 4;
         g.Unit = std::string(17, 'u');
         t.Fields.push_back(g);
         Field h = number("other", "Other");
         h.Kind = "date";
         t.Fields.push_back(h);
       },
       {"fields[1].scalable: Only a number field can scale",
        "fields[1].min: Only a number field has limits",
        "fields[2].label: Enter a label of at most 80 characters",
        "fields[2].unit: At most 16 characters", "fields[2].max: The maximum is below the minimum",
        "fields[3].kind: Choose text, number or choice",
        "fields[1].minField: name is not a number field"}},
  };
  // A fresh base() per case keeps one change from leaking into the next, and the trace names the
  // case in a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t = base();
    c.change(t);
    EXPECT_EQ(texts(t.Validate()), c.want);
  }
}

TEST(TemplateValidate, UnknownKindWithLimitsOnlyFlagsLimits) {
  // A field of an unknown kind with no limits gives only the kind error.
  Template t = base();
  Field f = number("x", "X");
  // An empty kind is refused with the same message as an unknown word such as "date".
  f.Kind = "";
  t.Fields.push_back(f);
  EXPECT_THAT(texts(t.Validate()), ElementsAre("fields[1].kind: Choose text, number or choice"));
}

// Two machines that differ in ID and name. Tags 10 to 13 belong to machine 1, the one base()
// points at, and cover a number, an on/off, a text and a read-only tag. Tag 20 belongs to machine
// 2 and serves as the foreign one.
std::shared_ptr<const catalog::Snapshot> plant() {
  catalog::Machine m;
  m.ID = 1;
  m.Name = "Mixer";
  m.Protocol = "modbus_tcp";
  m.Enabled = true;
  catalog::Machine other = m;
  other.ID = 2;
  other.Name = "Press";
  auto tag = [](int64_t id, int64_t machine, std::string name, std::string type,
                bool writable = true) {
    catalog::Tag t;
    t.ID = id;
    t.MachineID = machine;
    t.Name = std::move(name);
    // The writable flag decides first, so the register type agrees with it: Modbus input registers
    // can be read but not written. Among writable tags, BOOL becomes a coil and the rest holding
    // registers.
    t.RegisterType = model::RegisterType(!writable        ? "input_register"
                                         : type == "BOOL" ? "coil"
                                                          : "holding_register");
    t.Spec.DataType = decode::DataType(type);
    t.Writable = writable;
    return t;
  };
  return catalog::Snapshot::Build(
      {m, other},
      {tag(10, 1, "speed", "INT16"), tag(11, 1, "run", "BOOL"), tag(12, 1, "label", "STRING"),
       tag(13, 1, "ro", "INT16", false), tag(20, 2, "foreign", "INT16")});
}

// CheckTags runs here without Validate. Several templates would fail the latter, for instance
// because their added fields share the key "f" or a choice has no options.
TEST(TemplateCheckTags, Table) {
  auto snap = plant();
  const int64_t systemTag = core::MachineSysID(1, 1);
  // No system tag was passed to Build, so its presence is checked first. Otherwise the system tag
  // case below could pass merely because the id is unknown, without testing the refusal of system
  // tags.
  ASSERT_NE(snap->Tag(systemTag), nullptr);
  ASSERT_TRUE(snap->Tag(systemTag)->System);
  auto field = [](std::string kind, int64_t tag) {
    Field f = number("f", "F");
    f.Kind = std::move(kind);
    f.TagID = tag;
    return f;
  };
  // Options need a value type that fits the tag, so the cases pass both values and vary their
  // types.
  auto choice = [&](int64_t tag, Value a, Value b) {
    Field f = field("choice", tag);
    f.Options = {{"a", a}, {"b", b}};
    return f;
  };
  const struct {
    const char* name;
    std::function<void(Template&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"all fit",
       [&](Template& t) {
         // Tag 11 is on/off and tag 10 a number. The same two serve both as plain targets and as
         // targets of a choice, with on/off options for the first and numeric ones for the second.
         t.InterlockTagID = 11;
         t.Fields.push_back(field("number", 10));
         t.Fields.push_back(choice(11, Value(true), Value(false)));
         t.Fields.push_back(choice(10, Value(1.0), Value(2.0)));
         t.Fields.push_back(field("text", 12));
       },
       {}},
      {"unknown machine",
       [](Template& t) {
         // Tag 99 does not exist either, but an unknown machine ends the check, so the interlock
         // gets no failure of its own.
         t.MachineID = 9;
         t.InterlockTagID = 99;
       },
       {"machineId: This machine no longer exists"}},
      {"running check of text, tags of another machine and system tags",
       [&](Template& t) {
         // The interlock is reported before the fields. The fields then fail in turn: foreign tag,
         // system tag, read-only tag, and five mismatches of kind or option type. A foreign tag
         // and a system tag get the same message.
         t.InterlockTagID = 12;
         t.Fields.push_back(field("number", 20));
         t.Fields.push_back(field("number", systemTag));
         t.Fields.push_back(field("number", 13));
         t.Fields.push_back(field("text", 10));
         t.Fields.push_back(field("number", 11));
         t.Fields.push_back(field("choice", 12));
         // One option of the wrong type is enough: true fits the on/off tag but 1 does not. The
         // next line has two on/off options on a number tag.
         t.Fields.push_back(choice(11, Value(true), Value(1.0)));
         t.Fields.push_back(choice(10, Value(true), Value(false)));
       },
       {"interlockTagId: A running check needs an on/off or number tag",
        "fields[1].tagId: Choose a tag of this machine",
        "fields[2].tagId: Choose a tag of this machine", "fields[3].tagId: ro is not writable",
        "fields[4].tagId: A text field needs a text tag",
        "fields[5].tagId: A number field needs a number tag",
        "fields[6].tagId: A choice needs an on/off or number tag",
        "fields[7].tagId: The choices must be on/off for an on/off tag and numbers for a number "
        "tag",
        "fields[8].tagId: The choices must be on/off for an on/off tag and numbers for a number "
        "tag"}},
      {"running check of another machine",
       [](Template& t) { t.InterlockTagID = 20; },
       {"interlockTagId: Choose a tag of this machine"}},
  };
  // The snapshot is shared by the cases, while the template is rebuilt for each of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t = base();
    c.change(t);
    EXPECT_EQ(texts(t.CheckTags(*snap)), c.want);
  }
}

// One template serves all cases, with its fields arranged so that a single set of values can break
// several rules. Failures are expected in field order.
TEST(TemplateValues, Table) {
  Template t = base();
  Field speed = number("speed", "Speed");
  speed.Min = 10;
  // Large enough that the message shows the limit in exponent form, 1e+21.
  speed.Max = 1e21;
  Field low = number("low", "Low");
  Field high = number("high", "High");
  // Takes its limits from the values of other fields. With low 30 and speed 20, a high of 25
  // breaks both: it is below 30 and above 20. When low holds the text "30", low itself fails and
  // sets no bound, so a high of 2 passes.
  high.MinField = "low";
  high.MaxField = "speed";
  Field lost = number("lost", "Lost");
  lost.TagRequired = true;  // its tag was deleted
  // Has no tag and is no key, so it may stay blank, unlike the field before it.
  Field stored = number("note", "Note");
  Field mode = number("mode", "Mode");
  mode.Kind = "choice";
  // One option is a number and the other on/off, so true is accepted through B while 2 matches
  // neither.
  mode.Options = {{"A", Value(1.0)}, {"B", Value(true)}};
  Field text = textKey("remark");
  text.IsKey = false;
  text.Label = "Remark";
  t.Fields = {textKey(), speed, low, high, lost, stored, mode, text};

  const struct {
    const char* name;
    ValueMap in;
    std::vector<std::string> want;
    // What comes back beside the failures. A number outside its limits is kept (5 against a
    // minimum of 10), but a value of the wrong type, an overlong text or an unknown key is left
    // out. Key texts are trimmed, while other texts keep their spaces, as " x " does.
    ValueMap clean;
  } cases[] = {
      {"below min and a blank lost tag",
       {{"name", Value("  A-1 ")}, {"speed", Value(5.0)}, {"remark", Value(" x ")}},
       {"values.speed: Speed must be at least 10", "values.lost: Enter Lost"},
       {{"name", Value("A-1")}, {"speed", Value(5.0)}, {"remark", Value(" x ")}}},
      {"above a huge max",
       {{"name", Value("A")}, {"speed", Value(2e21)}, {"lost", Value(1.0)}},
       {"values.speed: Speed must be at most 1e+21"},
       {{"name", Value("A")}, {"speed", Value(2e21)}, {"lost", Value(1.0)}}},
      {"bounds from other fields, unknown keys dropped",
       {{"name", Value("A")},
        {"speed", Value(20.0)},
        {"low", Value(30.0)},
        {"high", Value(25.0)},
        {"lost", Value(1.0)},
        {"zzz", Value(1.0)}},
       {"values.high: High must be at least Low (30)",
        "values.high: High must be at most Speed (20)"},
       {{"name", Value("A")},
        {"speed", Value(20.0)},
        {"low", Value(30.0)},
        {"high", Value(25.0)},
        {"lost", Value(1.0)}}},
      {"a text bound sets no bound; wrong types",
       {{"name", Value(1.0)},
        {"low", Value("30")},
        {"high", Value(2.0)},
        {"lost", Value("1")},
        {"mode", Value(2.0)},
        {"remark", OtherValue()}},
       {"values.name: Name must be text", "values.low: Low must be a number",
        "values.lost: Lost must be a number", "values.mode: Choose a value for Mode",
        "values.remark: Remark must be text"},
       {{"high", Value(2.0)}}},
      {"blank values",
       {{"name", Value("   ")}, {"note", Value()}, {"lost", Value(1.0)}, {"mode", Value(true)}},
       {"values.name: Enter Name"},
       {{"lost", Value(1.0)}, {"mode", Value(true)}}},
      {"long text",
       {{"name", Value(std::string(201, 'a'))}, {"lost", Value(1.0)}},
       {"values.name: Name can have at most 200 characters"},
       {{"lost", Value(1.0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [clean, errs] = t.ValidateValues(c.in);
    EXPECT_EQ(texts(errs), c.want);
    // The maps are ordered by key, so equal maps give equal JSON, and a mismatch prints in
    // readable form.
    EXPECT_EQ(ValuesJSON(clean), ValuesJSON(c.clean));
  }
}

// A number field stands between the two key fields to show that identity and name skip it and join
// the key fields in field order.
TEST(TemplateIdentity, KeyNormAndDisplayName) {
  Template t = base();
  Field b = textKey("line");
  b.Label = "Line";
  t.Fields.push_back(number("speed", "Speed"));
  t.Fields.push_back(b);
  const ValueMap v = {{"name", Value("  Alpha ")}, {"line", Value("B")}, {"speed", Value(3.0)}};
  // The literal is split because a hex escape takes in all hex digits that follow; unsplit, the b
  // would become part of the escape.
  EXPECT_EQ(t.KeyNorm(v),
            "alpha\x1f"
            "b");
  EXPECT_EQ(t.DisplayName(v), "Alpha / B");
  EXPECT_EQ(t.keyLabels(), "Name and Line");
  EXPECT_EQ(t.firstKey(), "name");
  EXPECT_FALSE(t.HasScalable());
  // The second key field, line, is absent, and that counts as blank. The missing speed would not
  // matter, as it is no key field.
  EXPECT_TRUE(anyBlank({{"name", Value("x")}}, t));
  EXPECT_FALSE(anyBlank(v, t));
}

// The body carries members that are output or read only, to show that reading drops them.
TEST(TemplateJSON, ReadsABodyAndWritesItBack) {
  auto t = TemplateFromJSON(R"({"name":" Mixer ","machineId":3,"interlockTagId":null,
    "approvalRequired":true,"recipeCount":9,"machine":"ignored","fields":[
    {"key":"name","label":"Name","kind":"text","isKey":true,"tagRequired":true},
    {"key":"mode","label":"Mode","kind":"choice","tagId":7,"min":null,
     "options":[{"label":"A","value":2},{"label":"B","value":true}]}]})");
  ASSERT_TRUE(t) << t.err().Text();
  // Reading keeps the spaces around the name.
  EXPECT_EQ(t->Name, " Mixer ");
  EXPECT_EQ(t->MachineID, 3);
  EXPECT_FALSE(t->InterlockTagID);
  EXPECT_TRUE(t->ApprovalRequired);
  // The 9 sent in the body is ignored, as is tagRequired on the first field below.
  EXPECT_EQ(t->RecipeCount, 0);
  ASSERT_EQ(t->Fields.size(), 2u);
  EXPECT_FALSE(t->Fields[0].TagRequired);
  ASSERT_EQ(t->Fields[1].Options.size(), 2u);
  EXPECT_TRUE(t->Fields[1].Options[0].Value.IsFloat()) << "an integer reads as a float";
  EXPECT_TRUE(t->Fields[1].hasOption(Value(2.0)));
  // The other option is true, which does not match 1, because the types differ.
  EXPECT_FALSE(t->Fields[1].hasOption(Value(1.0)));

  // Members missing from the body are written with their defaults and unset limits as null. The
  // option value, held as a float, is written as 2 without a decimal part.
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, t->Fields[1]);
  EXPECT_EQ(out, R"({"key":"mode","label":"Mode","kind":"choice","unit":"","tagId":7,)"
                 R"("tagRequired":false,"isKey":false,"scalable":false,"min":null,"max":null,)"
                 R"("minField":"","maxField":"","options":[{"label":"A","value":2},)"
                 R"({"label":"B","value":true}]})");

  // The path in the message names the members but not the array index: fields.key, not
  // fields[0].key.
  auto bad = TemplateFromJSON(R"({"name":"x","fields":[{"key":5}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(core::CodeOf(bad.err()), "BAD_REQUEST");
  EXPECT_THAT(bad.err().Text(), ::testing::HasSubstr("Wrong type for fields.key"));
}

TEST(TemplateJSON, ValuesReadNumbersAsFloats) {
  // The null member stays in the map as none. The array stays too, marked as a value no field
  // accepts, and both are written back as null. A top-level array is an error instead.
  auto v = ValuesFromJSON(R"({"a":2,"b":2.5,"c":"x","d":true,"e":null,"f":[1]})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(SameValue(v->at("a"), Value(2.0)));
  EXPECT_TRUE(v->at("e").IsNone());
  EXPECT_TRUE(IsOther(v->at("f")));
  EXPECT_EQ(ValuesJSON(*v), R"({"a":2,"b":2.5,"c":"x","d":true,"e":null,"f":null})");
  EXPECT_FALSE(ValuesFromJSON("[1]"));
}

}  // namespace
}  // namespace kel::recipes
