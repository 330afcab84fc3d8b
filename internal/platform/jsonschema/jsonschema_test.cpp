/*
 * Takes JSON text through the same path as a caller: parse, add to a Registry, compile, validate,
 * then compare the failure tree with what is expected. The keyword table flattens each tree into a
 * string of leaves, while the other tests read tree fields, branch nodes, references, refusals and
 * limits directly. Registries are local to a test or a loop step, and they must outlive the
 * schemas compiled from them, because Compile hands out pointers that live as long as the
 * registry.
 */
#include "internal/platform/jsonschema/jsonschema.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"

namespace kel::platform::jsonschema {
namespace {

namespace json = boost::json;

// Bad JSON is reported as a non-fatal failure and replaced by null, so the caller still runs.
// ASSERT_TRUE is not possible here because it needs a function that returns void.
json::value parse(std::string_view text) {
  auto v = core::ParseJSON(text);
  EXPECT_TRUE(v) << v.err().Text() << " in " << text;
  return v ? *v : json::value();
}

// "keyword@/a/b" for each leaf, depth first.
void leaves(const Failure& f, std::vector<std::string>& out) {
  // A node with children is not printed itself. A oneOf that matched two shapes has no children,
  // so it appears as a leaf of its own.
  if (!f.children.empty()) {
    for (const Failure& c : f.children) leaves(c, out);
    return;
  }
  std::string loc;
  for (const auto& t : f.instance) loc += "/" + t;
  // The path {"a", "1"} under "type" gives "type@/a/1"; an empty path, the instance root, gives
  // "type@/".
  out.push_back(f.keyword + "@" + (loc.empty() ? "/" : loc));
}

// Reduces a check to one comparable string: "error: ..." when the check could not run, "valid" for
// a null tree, otherwise the leaves joined by single spaces. The order of leaves counts, since
// callers compare the whole string.
std::string leafText(const Schema& s, std::string_view instance) {
  auto r = s.Validate(parse(instance));
  if (!r) return "error: " + r.err().Text();
  if (!*r) return "valid";
  std::vector<std::string> ls;
  leaves(**r, ls);
  std::string out;
  for (const auto& l : ls) out += (out.empty() ? "" : " ") + l;
  return out;
}

// A case with several leaves also fixes the evaluation order. For {"a":1,"b":2,"c":3} the failure
// inside member a comes before additionalProperties, which is reported once, after all members
// were visited.
TEST(Validate, KeywordTable) {
  struct Case {
    const char* schema;
    const char* instance;
    const char* want;  // "valid" or the leaves
  };
  const Case cases[] = {
      {R"({"type":"integer"})", "1.0", "valid"},
      {R"({"type":"integer"})", "1.5", "type@/"},
      {R"({"type":"number"})", "7", "valid"},
      {R"({"type":["string","null"]})", "null", "valid"},
      {R"({"type":"object"})", "[]", "type@/"},
      {R"({"enum":[1,"a",null]})", "1.0", "valid"},
      {R"({"enum":[1,"a",null]})", "\"b\"", "enum@/"},
      {R"({"const":{"a":[1,2]}})", R"({"a":[1,2.0]})", "valid"},
      {R"({"const":{"a":[1,2]}})", R"({"a":[2,1]})", "const@/"},
      {R"({"required":["a","b"]})", R"({"b":1})", "required@/"},
      {R"({"required":["a"]})", "5", "valid"},  // applies to objects only
      {R"({"properties":{"a":{"type":"string"}},"additionalProperties":false})",
       R"({"a":1,"b":2,"c":3})", "type@/a additionalProperties@/"},
      {R"({"additionalProperties":{"type":"number"}})", R"({"x":1,"y":"2"})", "type@/y"},
      {R"({"propertyNames":{"pattern":"^[a-z]+$"}})", R"({"ok":1,"Bad":2})", "pattern@/"},
      {R"({"minProperties":1,"maxProperties":2})", "{}", "minProperties@/"},
      {R"({"maxProperties":2})", R"({"a":1,"b":2,"c":3})", "maxProperties@/"},
      {R"({"prefixItems":[{"type":"number"},{"type":"string"}],"items":false})", R"([1,"a"])",
       "valid"},
      {R"({"prefixItems":[{"type":"number"}],"items":false})", "[1,2]", "items@/"},
      {R"({"prefixItems":[{"type":"number"}],"items":{"type":"string"}})", R"([1,"a",3])",
       "type@/2"},
      {R"({"items":{"minimum":0}})", "[1,-1,2,-2]", "minimum@/1 minimum@/3"},
      {R"({"minItems":2,"maxItems":3})", "[1]", "minItems@/"},
      {R"({"maxItems":1})", "[1,2]", "maxItems@/"},
      {R"({"uniqueItems":true})", "[1,\"1\",{\"a\":1},{\"a\":1.0}]", "uniqueItems@/"},
      {R"({"uniqueItems":true})", "[1,\"1\",true,null,[1],{\"a\":1}]", "valid"},
      // Lengths count code points: "é€" is 2, "😀" is 1.
      {R"({"maxLength":2})", "\"\u00e9\u20ac\"", "valid"},
      {R"({"minLength":2})", "\"\\ud83d\\ude00\"", "minLength@/"},
      {R"({"maxLength":1})", "\"ab\"", "maxLength@/"},
      // Unanchored, as JSON Schema defines it; $ matches only at the very end.
      {R"({"pattern":"b+"})", "\"abbbc\"", "valid"},
      {R"({"pattern":"^abc$"})", "\"abc\\n\"", "pattern@/"},
      {R"({"pattern":"^\\p{L}$"})", "\"\u00e9\"", "valid"},
      {R"({"pattern":"^a"})", "5", "valid"},  // applies to strings only
      {R"({"minimum":1,"maximum":3})", "3", "valid"},
      {R"({"minimum":1})", "0.5", "minimum@/"},
      {R"({"maximum":3})", "3.01", "maximum@/"},
      {R"({"exclusiveMinimum":1})", "1", "exclusiveMinimum@/"},
      {R"({"exclusiveMaximum":1})", "1.0", "exclusiveMaximum@/"},
      {R"({"maximum":18446744073709551615})", "-1", "valid"},
      {R"({"minimum":0})", "18446744073709551615", "valid"},
      {R"({"allOf":[{"minimum":1},{"maximum":0}]})", "5", "maximum@/"},
      {R"({"anyOf":[{"type":"string"},{"minimum":10}]})", "20", "valid"},
      {R"({"anyOf":[{"type":"string"},{"minimum":10}]})", "5", "type@/ minimum@/"},
      {R"({"oneOf":[{"type":"number"},{"minimum":10}]})", "5", "valid"},
      // Both shapes match: a leaf of its own; no shape matches: one subtree per shape.
      {R"({"oneOf":[{"type":"number"},{"minimum":1}]})", "5", "oneOf@/"},
      {R"({"oneOf":[{"required":["a"]},{"properties":{"b":{"const":1}}, "required":["b"]}]})",
       R"({"b":2})", "required@/ const@/b"},
      {"true", "[1]", "valid"},
      {"false", "1", "false@/"},
      {R"({"properties":{"a":false}})", R"({"a":null})", "false@/a"},
  };
  for (const Case& c : cases) {
    // A new registry per case, because a name can be added just once and every case uses "s.json".
    Registry reg("kel:///t/");
    ASSERT_FALSE(reg.Add("s.json", parse(c.schema)));
    auto s = reg.Compile("s.json");
    // ASSERT leaves the whole test, so a schema that does not compile also ends the cases after
    // it.
    ASSERT_TRUE(s) << s.err().Text();
    EXPECT_EQ(leafText(**s, c.instance), c.want) << c.schema << " with " << c.instance;
  }
}

// The five failures follow the instance: "q" breaks type and 11 breaks maximum in a, then b lacks
// y and has the extra members w and v, then c misses its pattern. "q" yields no maximum failure,
// as that keyword looks at numbers only.
TEST(Validate, FailureCarriesValuesAndLocations) {
  Registry reg("kel:///t/");
  ASSERT_FALSE(reg.Add("s.json", parse(R"({
    "$defs": {"n": {"type": "integer", "maximum": 10}},
    "properties": {
      "a": {"items": {"$ref": "#/$defs/n"}},
      "b": {"required": ["x", "y"], "properties": {"x": {}}, "additionalProperties": false},
      "c": {"pattern": "^z"}
    }})")));
  auto s = reg.Compile("s.json");
  ASSERT_TRUE(s) << s.err().Text();
  auto r = (*s)->Validate(parse(R"({"a":[1,"q",11],"b":{"x":1,"w":2,"v":3},"c":"no"})"));
  ASSERT_TRUE(r && *r);
  // A reference into the tree owned by r, so r has to stay alive while f is read.
  const auto& f = (*r)->children;
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].keyword, "type");
  EXPECT_EQ(f[0].instance, (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(f[0].names, std::vector<std::string>{"integer"});
  EXPECT_EQ(f[0].found, "string");
  // The location names the place where the keyword is written, under $defs, and not the $ref that
  // led there.
  EXPECT_EQ(f[0].keywordLocation, "kel:///t/s.json#/$defs/n/type");
  EXPECT_EQ(f[1].keyword, "maximum");
  EXPECT_EQ(f[1].value, json::value(11));
  EXPECT_EQ(f[1].bound, json::value(10));
  EXPECT_EQ(f[2].keyword, "required");
  EXPECT_EQ(f[2].names, std::vector<std::string>{"y"});
  EXPECT_EQ(f[3].keyword, "additionalProperties");
  // One node lists both members, in the order of the instance and not sorted.
  EXPECT_EQ(f[3].names, (std::vector<std::string>{"w", "v"}));
  EXPECT_EQ(f[3].instance, std::vector<std::string>{"b"});
  EXPECT_EQ(f[4].keyword, "pattern");
  EXPECT_EQ(f[4].pattern, "^z");
  EXPECT_EQ(f[4].value, json::value("no"));
}

// "c" breaks the const of both shapes, and the first shape also misses x. The oneOf node therefore
// has two branch nodes, with two failures and one.
TEST(Validate, OneOfKeepsOneSubtreePerShape) {
  Registry reg("kel:///t/");
  ASSERT_FALSE(reg.Add("s.json", parse(R"({"oneOf": [
    {"properties": {"k": {"const": "a"}}, "required": ["x"]},
    {"properties": {"k": {"const": "b"}}}]})")));
  auto s = reg.Compile("s.json");
  ASSERT_TRUE(s);
  auto r = (*s)->Validate(parse(R"({"k":"c"})"));
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->children.size(), 1u);
  const Failure& one = (*r)->children[0];
  EXPECT_EQ(one.keyword, "oneOf");
  ASSERT_EQ(one.children.size(), 2u);
  EXPECT_EQ(one.children[0].keywordLocation, "kel:///t/s.json#/oneOf/0");
  EXPECT_EQ(one.children[0].children.size(), 2u);  // const and required
  EXPECT_EQ(one.children[1].keywordLocation, "kel:///t/s.json#/oneOf/1");
  EXPECT_EQ(one.children[1].children.size(), 1u);
}

// In a JSON Pointer "~1" stands for "/", so "#/$defs/a~1b" leads to the member named "a/b".
TEST(Registry, ReferencesAcrossDocumentsAndRecursion) {
  Registry reg("kel:///t/");
  ASSERT_FALSE(reg.Add("a.json", parse(R"({"$defs": {
    "tree": {"type": "object", "properties": {"kids": {"items": {"$ref": "#/$defs/tree"}},
                                              "n": {"$ref": "#/$defs/a~1b"}}},
    "a/b": {"type": "integer"}}})")));
  // Found by its $id as well as by its name.
  ASSERT_FALSE(reg.Add("b.json", parse(R"({"$id": "kel:///other/b.json",
    "$ref": "../t/a.json#/$defs/tree"})")));
  ASSERT_FALSE(reg.Add("c.json", parse(R"({"$ref": "a.json#/$defs/tree"})")));
  auto c = reg.Compile("c.json");
  ASSERT_TRUE(c) << c.err().Text();
  // n is 1 under kids/0 and passes; n is "x" under kids/1 and fails as an integer. The path shows
  // the steps through the instance, with no trace of the references followed.
  EXPECT_EQ(leafText(**c, R"({"kids":[{"kids":[{"n":1}]},{"kids":[{"n":"x"}]}]})"),
            "type@/kids/1/kids/0/n");
  // The relative reference of b.json does not resolve: ".." is not supported.
  EXPECT_FALSE(reg.Compile("b.json"));
}

// Add accepts each of these documents, even the bare 5; the refusal comes from Compile.
TEST(Registry, RefusesWhatItCannotHonour) {
  const char* bad[] = {
      R"({"if": {"type": "string"}})",                 // keyword not implemented
      R"({"properties": {"a": {"format": "date"}}})",  // nested too
      R"({"$ref": "#/$defs/missing"})",
      R"({"$ref": "other.json#/x"})",
      R"({"$ref": "#anchor"})",
      R"({"pattern": "("})",
      R"({"type": "text"})",
      R"({"maxLength": -1})",
      R"({"$schema": "http://json-schema.org/draft-07/schema#"})",
      R"({"oneOf": []})",
      R"(5)",
  };
  for (const char* s : bad) {
    Registry reg("kel:///t/");
    ASSERT_FALSE(reg.Add("s.json", parse(s)));
    EXPECT_FALSE(reg.Compile("s.json")) << s;
  }
  Registry reg("kel:///t/");
  ASSERT_FALSE(reg.Add("s.json", parse("{}")));
  EXPECT_TRUE(reg.Add("s.json", parse("{}"))) << "registered twice";
}

// "#" refers to the document itself, so evaluation goes deeper without moving through the
// instance. The loop compiles, and the default depth limit of 512 turns it into an error at the
// 513th nested step.
TEST(Validate, BoundsRecursionAndTreeSize) {
  Registry reg("kel:///t/");
  ASSERT_FALSE(reg.Add("loop.json", parse(R"({"$ref": "#"})")));
  ASSERT_FALSE(reg.Add("items.json", parse(R"({"items": {"type": "string"}})")));
  auto loop = reg.Compile("loop.json");
  ASSERT_TRUE(loop);
  auto r = (*loop)->Validate(parse("1"));
  EXPECT_FALSE(r) << "a reference loop must end in an error";

  auto items = reg.Compile("items.json");
  ASSERT_TRUE(items);
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += i ? ",1" : "1";
  many += "]";
  Options opt;
  opt.maxFailures = 10;
  auto cut = (*items)->Validate(parse(many), opt);
  ASSERT_TRUE(cut && *cut);
  // All 1000 items fail but ten nodes are kept, the first ten in array order, so the last has
  // index 9. The root node is not counted against the limit.
  EXPECT_EQ((*cut)->children.size(), 10u);
  EXPECT_EQ((*cut)->children[9].instance, std::vector<std::string>{"9"});
}

}  // namespace
}  // namespace kel::platform::jsonschema
