/*
 * Runs the schema check and the draft findings on variants of one base page and compares the exact
 * sentences, paths and component ids. Most cases take the base page, change it at JSON pointers
 * and pass the resulting text to ValidateSchema; the draft cases also parse a text and hand the
 * document and its schema findings to DraftIssues. Further tests run a corpus of documents,
 * compare the component types in the schema with those in the code, call the check from several
 * threads and load broken schemas. The wording and order of findings are part of what is checked,
 * so a changed sentence or schema limit shows up here.
 */
#include "internal/pages/schema.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/core/json.hpp"
#include "internal/pages/testing/corpus.hpp"

namespace kel::pages {
namespace {

namespace json = boost::json;

// Reads and parses the file on each call, so a test changes a copy of its own.
json::value basePage() {
  return *core::ParseJSON(testing::ReadFile(KEL_PAGES_TESTDATA "/base-page.json"));
}

// The base page with the given changes (pointer, new value or DELETE).
std::string page(std::initializer_list<std::pair<std::string, std::string>> changes) {
  json::value doc = basePage();
  // The changes are applied in the order given. The values are JSON texts, so a string needs its
  // own quotes, as in "\"red\"". A change that does not apply is reported with its pointer, but
  // the test goes on.
  for (const auto& [p, v] : changes) EXPECT_TRUE(testing::Change(doc, p, v)) << p;
  return core::ToJSON(doc);
}

// One message per line. An empty result stands for a document that passed.
std::string messages(const std::vector<Issue>& issues) {
  std::string out;
  for (const Issue& i : issues) out += (out.empty() ? "" : "\n") + i.Message;
  return out;
}

// Builds an object with n numbered members: members(2, "1") gives {"p0":1,"p1":1}.
std::string members(int n, std::string_view value) {
  std::string out = "{";
  for (int i = 0; i < n; ++i)
    out += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":" + std::string(value);
  return out + "}";
}

// Compares the complete list of messages for a document, so an additional finding fails a case
// just as a wrong sentence does.
TEST(ValidateSchema, PlainMessages) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Several cases go just past a limit, such as 501 characters against 500 or 51 parameters
  // against 50. The fill colour that is too long breaks two rules at once and expects both
  // sentences in the validator's order. Two unknown keys in one component give a single finding
  // that names both.
  const Case cases[] = {
      {page({{"/schemaVersion", "2"}}), R"(The page: the "schemaVersion" is not valid.)"},
      {page({{"/popups", R"(["pp_Pop1","pp_Pop2","x"])"}}),
       R"(The page: the "popups" is not in a form Kelvanor accepts.)"},
      {"null", "The page: the setting should be object, not null."},
      {page({{"/canvas/grid", "DELETE"}}), "The page: the grid is missing."},
      {page({{"/popups", "DELETE"}}), "The page: the popups is missing."},
      {page({{"/components/0/name", "DELETE"}, {"/components/0/w", "DELETE"}}),
       "process.pump: the w is missing."},
      {page({{"/components/0/style/fill", R"("red")"}}),
       R"(Feed pump: the fill colour "red" is not a colour Kelvanor accepts: pick one from the colour list.)"},
      {page({{"/components/0/style/stroke", R"("re\"d\n")"}}),
       R"(Feed pump: the line colour "re\"d\n" is not a colour Kelvanor accepts: pick one from the colour list.)"},
      {page({{"/canvas/width", "9000"}}),
       R"(The page: the "width" is out of range: maximum: got 9,000, want 7,680.)"},
      {page({{"/components/0/opacity", "1.25"}}),
       "Feed pump: the opacity is out of range: maximum: got 1.25, want 1."},
      {page({{"/components/0/x", "-1234567.5"}}),
       "Feed pump: the X position is out of range: minimum: got -1,234,567.5, want -20,000."},
      {page({{"/components/0/x", R"("10")"}}),
       "Feed pump: the X position should be number, not string."},
      {page({{"/components/0/z", "1.5"}}), R"(Feed pump: the "z" should be integer, not number.)"},
      {page({{"/components/0/tooltip/text", '"' + std::string(501, 't') + '"'}}),
       R"(Feed pump: the "text" is too long (at most 500 characters).)"},
      {page({{"/name", R"("")"}}), "The page: the name is empty."},
      {page({{"/components/0/extra", "1"}, {"/components/0/more", "2"}}),
       "Feed pump: the extra, more is not a setting of this component."},
      {page({{"/kind", R"("screen")"}}),
       R"(The page: the "kind" has a value that is not one of the choices (screen).)"},
      {page({{"/components/0/style/fontWeight", "550"}}),
       "Feed pump: the font weight has a value that is not one of the choices (550)."},
      {page({{"/components/1/params", members(51, "1")}}),
       R"(symbol: the "params" has too many entries (at most 50).)"},
      {page({{"/components/0/style/fill",
              R"("#1234567890123456789012345678901234567890123456789012345678901234")"}}),
       "Feed pump: the fill colour is too long (at most 64 characters).\n"
       R"(Feed pump: the fill colour "#1234567890123456789012345678901234567890123456789012345678901234" is not a colour Kelvanor accepts: pick one from the colour list.)"},
      // The deepest component on the path is the subject; without a name, its type.
      {page({{"/components/0/children/0/children/0/h", "-1"}}),
       "basic.rect: the height is out of range: minimum: got -1, want 0."},
      // Without an id there is no component subject and the whole path gives the words.
      {page({{"/components/0/id", "DELETE"}}), "The page: the id is missing."},
      {page({{"/components/0/id", R"("")"}, {"/components/0/children/0/x", "30000"}}),
       "The page: the id is not in a form Kelvanor accepts.\n"
       "basic.text: the X position is out of range: maximum: got 30,000, want 20,000."},
      {page({{"/components/0/dynamics/2/path", "[[1,2,3]]"}}),
       R"(Feed pump: the "path" is not valid.)"},
      {page({{"/popups", R"(["pp_Pop1","pp_Pop1"])"}}), R"(The page: the "popups" is not valid.)"},
      {"{", "The document is not valid JSON."},
      {"", "The document is not valid JSON."},
  };
  for (const Case& c : cases) {
    auto issues = ValidateSchema(c.text, false);
    EXPECT_EQ(messages(issues), c.want) << c.text.substr(0, 200);
    for (const Issue& i : issues) {
      EXPECT_EQ(i.Severity, "error");
      EXPECT_EQ(i.Code, "SCHEMA");
      // The rewording moves the location out of the finding, so none may be left.
      EXPECT_FALSE(i.Schema) << "the hidden location is removed";
    }
  }
}

// Checks where a finding points, apart from its wording.
TEST(ValidateSchema, FindingsCarryPathAndComponent) {
  auto issues = ValidateSchema(page({{"/components/0/style/fill", R"("red")"},
                                     {"/popups", R"(["pp_Pop1","x"])"},
                                     {"/components/0/id", "DELETE"}}),
                               false);
  ASSERT_EQ(issues.size(), 3u) << messages(issues);
  // The findings come in the validator's order, not in that of the changes. A missing key is
  // reported at the object that lacks it, hence the path of the component and not one ending in
  // "id".
  EXPECT_EQ(issues[0].Path, "/components/0");
  // The change removed the id, so there is nothing to name the component by.
  EXPECT_EQ(issues[0].ComponentID, "");
  EXPECT_EQ(issues[1].Path, "/components/0/style/fill");
  // The path keeps the index of the bad entry, though the message speaks of "popups" alone.
  EXPECT_EQ(issues[2].Path, "/popups/1");

  issues = ValidateSchema(page({{"/components/0/children/0/children/0/w", R"("1")"}}), false);
  ASSERT_EQ(issues.size(), 1u);
  // The innermost component on the path owns the finding, not the pump around it.
  EXPECT_EQ(issues[0].ComponentID, "c1_1");
  EXPECT_EQ(issues[0].Path, "/components/0/children/0/children/0/w");

  issues = ValidateSchema("null", false);
  ASSERT_EQ(issues.size(), 1u);
  // A failure at the document itself has an empty location, which is written as a single slash.
  EXPECT_EQ(issues[0].Path, "/");

  std::string out;
  core::JsonWriter w(out);
  // A text that does not parse gives a finding without path or component, and the JSON form leaves
  // both out.
  WriteIssues(w, ValidateSchema("[", false));
  EXPECT_EQ(
      out, R"([{"severity":"error","code":"SCHEMA","message":"The document is not valid JSON."}])");
}

TEST(ValidateSchema, AcceptsTheDocumentsThePartsAllow) {
  // The unchanged base page has to pass; otherwise the other tests could not put a finding down to
  // their own change.
  EXPECT_EQ(messages(ValidateSchema(page({}), false)), "");
  EXPECT_EQ(
      messages(ValidateSchema(
          page({{"/kind", R"("header")"}, {"/canvas/width", "1920"}, {"/canvas/height", "56"}}),
          false)),
      "");
  // Puts each type from the code's table on the first component, whose other settings stay the
  // same.
  for (const ComponentFamily& f : ComponentFamilies()) {
    for (std::string_view t : f.types) {
      std::string text = page({{"/components/0/type", '"' + std::string(t) + '"'}});
      EXPECT_EQ(messages(ValidateSchema(text, false)), "") << t;
    }
  }
  // A page is not a symbol, whatever it holds.
  EXPECT_NE(messages(ValidateSchema(page({}), true)), "");
}

// A new component type has to be entered in the schema's enum and in the code's table, at the same
// place in both, since the lists are compared with their order.
TEST(ValidateSchema, ComponentTypesOfSchemaAndCodeAgree) {
  auto schema = core::ParseJSON(testing::ReadFile(KEL_PAGES_SCHEMA_DIR "/page.v1.schema.json"));
  ASSERT_TRUE(schema);
  std::vector<std::string> inSchema, inCode;
  // at_pointer throws when the path does not exist, so moving the enum within the schema fails the
  // test instead of comparing nothing.
  for (const auto& v : schema->at_pointer("/$defs/componentType/enum").as_array())
    inSchema.emplace_back(v.as_string());
  for (const ComponentFamily& f : ComponentFamilies())
    for (std::string_view t : f.types) inCode.emplace_back(t);
  EXPECT_EQ(inSchema, inCode);
}

// Compares just pass or fail with what the corpus expects; the findings are printed when the two
// differ.
TEST(ValidateSchema, Corpus) {
  auto corpus = testing::LoadCorpus(KEL_PAGES_TESTDATA);
  // A corpus that is missing or cut short would otherwise pass with hardly a document checked.
  ASSERT_GE(corpus.size(), 200u);
  for (const auto& d : corpus) {
    // An empty text marks a corpus line whose change could not be applied.
    ASSERT_FALSE(d.text.empty()) << "cannot apply: " << d.line;
    auto issues = ValidateSchema(d.text, d.symbol);
    EXPECT_EQ(issues.empty(), d.pass) << d.line << "\n" << messages(issues);
    EXPECT_LE(issues.size(), 50u);
    // A percent sign in a message would point to a format directive that was left unfilled.
    for (const Issue& i : issues) EXPECT_EQ(i.Message.find("%"), std::string::npos) << i.Message;
  }
}

// Four threads make 40 calls each on two shared texts that are not changed meanwhile. Run by
// itself, this test also has the threads compete for the first compilation of the schemas.
TEST(ValidateSchema, SafeFromManyThreadsAtOnce) {
  const std::string good = page({});
  const std::string bad = page({{"/name", R"("")"}});
  std::vector<std::thread> ts;
  // Atomic because all the threads count in it. It is compared after the joins, when no thread is
  // left to change it.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!ValidateSchema(good, false).empty()) ++wrong;
        if (ValidateSchema(bad, false).size() != 1) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Breaks the schemas in three ways: a keyword the validator does not know, a reference without a
// target, and a text that is not JSON.
TEST(ValidateSchema, LoadFailureAnswersEveryCall) {
  std::string pageText = testing::ReadFile(KEL_PAGES_SCHEMA_DIR "/page.v1.schema.json");
  std::string symbolText = testing::ReadFile(KEL_PAGES_SCHEMA_DIR "/symbol.v1.schema.json");
  // The unchanged texts must load, so that the failures below come from the edits.
  ASSERT_TRUE(detail::LoadSchemas(pageText, symbolText));

  std::string unknownKeyword = pageText;
  // The length 16 covers exactly the text searched for, and the 13 below does the same for the
  // reference. If the schema no longer contains the text, find returns npos and replace throws,
  // which fails the test.
  unknownKeyword.replace(unknownKeyword.find("\"maxItems\": 5000"), 16, "\"contains\": true");
  std::string badRef = symbolText;
  badRef.replace(badRef.find("#/$defs/notes"), 13, "#/$defs/nothing");
  const std::pair<std::string, std::string> broken[] = {
      {unknownKeyword, symbolText}, {pageText, badRef}, {"{", symbolText}};
  for (const auto& [p, s] : broken) {
    auto loaded = detail::LoadSchemas(p, s);
    ASSERT_FALSE(loaded);
    // Asked twice with the same load result, to show that answering once does not use up the
    // error.
    for (int i = 0; i < 2; ++i) {
      auto issues = detail::Validate(loaded, page({}), false);
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].Code, "SCHEMA");
      // rfind with position 0 tests for a prefix; the rest of the message depends on the kind of
      // failure.
      EXPECT_EQ(issues[0].Message.rfind("Schema failed to load: ", 0), 0u) << issues[0].Message;
    }
  }
}

// Without its tag the command fits none of the allowed shapes, and the schema reports that once
// per shape. All those findings lie at or below the action's path, so a single sentence replaces
// them.
TEST(DraftIssues, IncompleteActionReplacesItsShapeFindings) {
  std::string text = page({{"/components/0/actions/0/command/tag", "DELETE"}});
  auto schema = ValidateSchema(text, false);
  ASSERT_GT(schema.size(), 1u) << "one finding per command shape";
  auto doc = Parse(text);
  ASSERT_TRUE(doc);
  auto issues = DraftIssues(*doc, schema);
  ASSERT_EQ(issues.size(), 1u) << messages(issues);
  EXPECT_EQ(issues[0].Code, "INCOMPLETE");
  EXPECT_EQ(issues[0].Severity, "error");
  EXPECT_EQ(issues[0].Path, "/components/0/actions/0");
  EXPECT_EQ(issues[0].ComponentID, "pump1");
  EXPECT_EQ(issues[0].Message, "Choose the tag this action writes.");
}

// The schema accepts three blanks as an expression; walkDraft trims them and finds nothing left.
TEST(DraftIssues, BlankExpressionPassesTheSchemaButIsIncomplete) {
  std::string text = page({{"/components/0/bindings/v", R"({"kind":"expr","expr":"   "})"}});
  EXPECT_TRUE(ValidateSchema(text, false).empty());
  // The empty name is added to get a schema finding as well. It lies outside the binding's path
  // and therefore stays, after the incomplete one.
  text =
      page({{"/components/0/bindings/v", R"({"kind":"expr","expr":"   "})"}, {"/name", R"("")"}});
  auto schema = ValidateSchema(text, false);
  ASSERT_EQ(schema.size(), 1u);
  auto issues = DraftIssues(*Parse(text), schema);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].Message, "Enter an expression for \u201Cv\u201D.");
  EXPECT_EQ(issues[0].Path, "/components/0/bindings/v");
  EXPECT_EQ(issues[1].Message, "The page: the name is empty.");
}

TEST(DraftIssues, EveryKindOfMissingTarget) {
  // The null entry takes index 0, so component "b" is found under /components/1. The closePopup
  // action, the static binding and the entries with a tag need nothing more and must give no
  // finding. The expression "e" consists of a wide space and a tab, so trimming has to know more
  // than the ASCII blanks.
  auto doc = Parse(R"({"components":[null,
    {"id":"b","actions":[
      {"command":{"type":"writeTag","tag":""}},
      {"command":{"type":"navigate"}},
      {"command":{"type":"openPopup","popupId":""}},
      {"command":{"type":"setParameter"}},
      {"command":{"type":"openUrl"}},
      {"command":{"type":"closePopup"}},
      {"command":{"type":"writeTag","tag":"P1.a"}}],
     "bindings":{"m":{"kind":"map"},"p":{"kind":"param","name":""},"t":{"kind":"tag"},
                 "e":{"kind":"expr","expr":"\u3000\t"},"s":{"kind":"static"},
                 "ok":{"kind":"tag","tag":"P1.a"}},
     "children":[{"id":"k","actions":[{"command":{"type":"navigate","pageId":""}}]}]}]})");
  ASSERT_TRUE(doc) << doc.err().Text();
  // Three handmade findings probe the path comparison. Action 1 is incomplete and covers the one
  // below it; both paths under action 10 begin with the same characters but belong to another
  // action and must stay.
  Issue outside;
  outside.Code = "SCHEMA";
  outside.Path = "/components/1/actions/10";
  Issue below;
  below.Code = "SCHEMA";
  below.Path = "/components/1/actions/1/command";
  Issue sibling;
  sibling.Code = "SCHEMA";
  sibling.Path = "/components/1/actions/10/command";
  auto issues = DraftIssues(*doc, {below, outside, sibling});
  std::vector<std::string> got;
  for (const Issue& i : issues) got.push_back(i.Path + " " + i.ComponentID + " " + i.Message);
  // The bindings are expected in the order of their names, not in that of the text. The last two
  // lines end in two blanks because the handmade findings have neither component nor message.
  const std::vector<std::string> want = {
      "/components/1/actions/0 b Choose the tag this action writes.",
      "/components/1/actions/1 b Choose the page this action opens.",
      "/components/1/actions/2 b Choose the popup this action opens.",
      "/components/1/actions/3 b Choose the parameter this action sets.",
      "/components/1/actions/4 b Enter the link this action opens.",
      "/components/1/bindings/e b Enter an expression for \u201C"
      "e\u201D.",
      "/components/1/bindings/m b Choose a tag for \u201Cm\u201D.",
      "/components/1/bindings/p b Choose a parameter for \u201Cp\u201D.",
      "/components/1/bindings/t b Choose a tag for \u201Ct\u201D.",
      "/components/1/children/0/actions/0 k Choose the page this action opens.",
      "/components/1/actions/10  ",
      "/components/1/actions/10/command  ",
  };
  EXPECT_EQ(got, want);
}

// Shows that the limit of 50 applies to the schema findings and not to the incomplete ones.
TEST(DraftIssues, SixtyBrokenComponents) {
  json::value doc = basePage();
  json::array comps;
  for (int i = 0; i < 60; ++i) {
    // Each lacks "h" and has an action that names no page.
    comps.push_back(*core::ParseJSON(R"({"id":"c)" + std::to_string(i) +
                                     R"(","type":"basic.rect","x":0,"y":0,"w":1,
        "actions":[{"id":"a","trigger":"click","timing":"onUp","command":{"type":"navigate"}}]})"));
  }
  doc.as_object()["components"] = comps;
  std::string text = core::ToJSON(doc);
  auto schema = ValidateSchema(text, false);
  // Sixty components with two faults each give more leaves than the limit allows, so the schema
  // check stops at exactly 50.
  ASSERT_EQ(schema.size(), 50u);
  auto issues = DraftIssues(*Parse(text), schema);
  // One incomplete action per component makes 60; what follows are the schema findings that no
  // action covers.
  ASSERT_GT(issues.size(), 60u);
  for (size_t i = 0; i < issues.size(); ++i) {
    EXPECT_EQ(issues[i].Code, i < 60 ? "INCOMPLETE" : "SCHEMA") << i;
    if (i >= 60) {
      // "the h is missing" has 16 characters and the full stop makes 17, so the words must stand
      // at the very end. A finding about an action would fail here, since those have to be
      // covered.
      EXPECT_EQ(issues[i].Message.find("the h is missing"), issues[i].Message.size() - 17);
    }
  }
  // The last component still gets its sentence, although the schema check had stopped long before
  // it.
  EXPECT_EQ(issues[59].Path, "/components/59/actions/0");
}

}  // namespace
}  // namespace kel::pages
