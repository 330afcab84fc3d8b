// The page store's pure parts: slugs, public ids, JSON comparison, component
// signatures, document comparison, name lists and folding saves into a session.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <map>
#include <set>

#include "internal/core/jsonvalue.hpp"
#include "internal/pages/editrun.hpp"
#include "internal/pages/schema.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/pages/templates.hpp"

namespace kel::pages {
namespace {

TEST(Slugify, Cases) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Line 1 — Overview!", "line-1-overview"},
      {"Öl", "page-l"},
      {"!!!", "page-"},
      {"", "page-"},
      {"x", "page-x"},
      {"  Mixer (copy)  ", "mixer-copy"},
      {"ÀB", "page-b"},
      {"İstanbul", "i-stanbul"},  // full lower-casing: i and a combining dot
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + "-b", std::string(62, 'a')},  // cut at 63, trailing dash trimmed
      {"ab--cd", "ab-cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.in), c.want) << c.in;
}

TEST(NewPublicID, FormAndAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 500; ++i) {
    std::string id = NewPublicID(i % 2 ? "pp" : "pg");
    ASSERT_EQ(id.size(), 13u);
    EXPECT_EQ(id.substr(0, 3), i % 2 ? "pp_" : "pg_");
    for (char c : id.substr(3)) {
      EXPECT_EQ(std::string("lIoO01").find(c), std::string::npos) << id;
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
      seen.insert(c);
    }
  }
  // 5000 draws from 56 characters: every one of them shows up.
  EXPECT_EQ(seen.size(), 56u);
}

// Every character equally likely. A byte taken modulo 56 without redrawing would give
// the first 32 characters 5/256 each and the other 24 only 4/256: over 40,000 characters
// that is about 781 against 625 on average, while fair draws keep the two means within a
// few counts of 714.
TEST(NewPublicID, CharactersAreEquallyLikely) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::map<char, int> count;
  for (int i = 0; i < 4000; ++i)
    for (char c : NewPublicID("pg").substr(3)) ++count[c];
  double low = 0, high = 0;
  for (size_t k = 0; k < kAlphabet.size(); ++k) (k < 32 ? low : high) += count[kAlphabet[k]];
  low /= 32;
  high /= 24;
  EXPECT_LT(std::fabs(low - high), 40) << "first 32: " << low << ", last 24: " << high;
  for (char c : kAlphabet) EXPECT_GT(count[c], 500) << c;
}

TEST(JsonEqual, Cases) {
  struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({ "b": [1, 2], "a": 1 })", true},
      {R"({"a":1})", R"({"a":1.0})", true},
      {R"({"a":1})", R"({"a":2})", false},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {"not json", "not json", false},
      {"{}", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonEqual(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Validators, SlugAndIcon) {
  EXPECT_TRUE(validSlug("ab"));
  EXPECT_TRUE(validSlug("0-a"));
  EXPECT_FALSE(validSlug("a"));
  EXPECT_FALSE(validSlug("-ab"));
  EXPECT_FALSE(validSlug("Ab"));
  EXPECT_TRUE(validSlug(std::string(63, 'a')));
  EXPECT_FALSE(validSlug(std::string(64, 'a')));
  for (std::string ok : {"", "factory", "as_Ab", "as_Ab3@24x24", "as_x1@1x999"})
    EXPECT_TRUE(validIcon(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"Factory", "as_a", "as_Ab@24", "as_Ab@1234x1",
                                                  "as_Ab@x1", "as_A-b", std::string(65, 'a')})
    EXPECT_FALSE(validIcon(bad)) << bad;
}

TEST(TrimSpace, UnicodeSpaces) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("Öl"), "Öl");
  EXPECT_EQ(charCount("Öl"), 2u);
}

// A document whose components are given as JSON text.
std::string docWith(std::string_view comps) {
  return std::string(R"({"id":"pg_x","components":[)") + std::string(comps) + "]}";
}

TEST(DiffDocs, SignaturesAndLabels) {
  std::string before = docWith(
      R"({"id":"g","type":"basic.group","children":[{"id":"c1","type":"basic.rect","x":1},
          {"id":"c2","type":"basic.text","name":"Label","x":2}]},
         {"id":"m","type":"basic.rect","x":5},
         {"type":"basic.group","children":[{"id":"kid","type":"basic.rect","x":0}]},
         {"id":"gone","type":"basic.rect","name":"Old"})");
  // c1 changed inside the group, c2 unchanged but spaced and ordered differently, m moved
  // into the group unchanged, the id-less group's child renamed, gone removed, n added.
  std::string after = docWith(
      R"({"id":"g","type":"basic.group","x":0,"children":[{"id":"c1","type":"basic.rect","x":9},
          {"x":2.0,"name":"Label","type":"basic.text","id":"c2"},
          {"id":"m","type":"basic.rect","x":5}]},
         {"type":"basic.group","children":[{"id":"kid","type":"basic.rect","x":0,"name":"Kid"}]},
         {"id":"n","type":"basic.circle"})");
  docDiff d = diffDocs(before, after);
  EXPECT_EQ(d.added, (labelMap{{"n", "basic.circle"}}));
  EXPECT_EQ(d.removed, (labelMap{{"gone", "Old"}}));
  EXPECT_EQ(d.changed, (labelMap{{"g", "basic.group"}, {"c1", "basic.rect"}, {"kid", "Kid"}}));

  // A document that does not decode: everything of the other side counts.
  docDiff all = diffDocs("{", before);
  EXPECT_EQ(all.added.size(), 6u);  // g, c1, c2, m, kid, gone
  EXPECT_TRUE(all.removed.empty());
}

TEST(Names, SortedCutAtFifty) {
  labelMap m;
  for (int i = 0; i < 51; ++i) m[fmt::format("id{}", i)] = fmt::format("L{:02}", 50 - i);
  auto n = names(m);
  ASSERT_EQ(n.size(), 51u);
  EXPECT_EQ(n.front(), "L00");
  EXPECT_EQ(n[49], "L49");
  EXPECT_EQ(n[50], "…");
  m.erase("id0");
  EXPECT_EQ(names(m).size(), 50u);
  EXPECT_NE(names(m).back(), "…");
  // Same label twice, and byte order (upper case before lower case).
  EXPECT_EQ(names(labelMap{{"a", "pump"}, {"b", "Pump"}, {"c", "pump"}}),
            (std::vector<std::string>{"Pump", "pump", "pump"}));
  EXPECT_EQ(namesJSON({}), "[]");
}

TEST(EditRun, MergeRules) {
  editRun r;
  core::WallTime t0{};
  r.fromRev = r.toRev = 4;
  r.merge({{"a", "A1"}, {"x", "X"}}, {{"gone", "G"}}, {{"c", "C"}}, 5, "P1", t0);
  // a: added then changed keeps its first label; x: added then removed leaves nothing;
  // gone: removed then added again is changed; c: changed then removed is removed only.
  r.merge({{"gone", "G2"}}, {{"x", "X"}, {"c", "C"}}, {{"a", "A2"}}, 6, "P2",
          t0 + std::chrono::seconds(10));
  EXPECT_EQ(r.added, (labelMap{{"a", "A1"}}));
  EXPECT_EQ(r.removed, (labelMap{{"c", "C"}}));
  EXPECT_EQ(r.changed, (labelMap{{"gone", "G2"}}));
  EXPECT_EQ(r.saves, 2);
  EXPECT_EQ(r.toRev, 6);
  EXPECT_EQ(r.name, "P2");
  EXPECT_EQ(r.last, t0 + std::chrono::seconds(10));
}

TEST(EditRun, SummaryKeys) {
  editRun r;
  r.name = "Mixer";
  r.fromRev = 3;
  r.toRev = 5;
  r.saves = 2;
  r.start = core::WallTime(std::chrono::seconds(1765440900)) + std::chrono::milliseconds(731);
  r.last = r.start + std::chrono::seconds(60);
  r.added = {{"a", "Pump"}};
  auto s = r.summary("closed");
  store::AuditDetails want = {
      {"name", R"("Mixer")"},
      {"session", R"("ended")"},
      {"ended", R"("closed")"},
      {"fromRev", "3"},
      {"toRev", "5"},
      {"saves", "2"},
      {"started", R"("2025-12-11T08:15:00Z")"},
      {"lastSave", R"("2025-12-11T08:16:00Z")"},
      {"added", R"(["Pump"])"},
      {"removed", "[]"},
      {"changed", "[]"},
  };
  EXPECT_EQ(s, want);
}

TEST(Templates, BuiltInsMakeValidPages) {
  const auto& all = BuiltInTemplates();
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> kinds = {"page", "page", "popup", "header", "sidebar"};
  for (size_t i = 0; i < all.size(); ++i) {
    const Template& t = all[i];
    EXPECT_EQ(t.ID, -static_cast<int64_t>(i) - 1);
    EXPECT_EQ(t.Kind, kinds[i]);
    boost::json::object doc{{"schemaVersion", 1},
                            {"id", "pg_Ab3dE5fG7h"},
                            {"name", "From " + t.Name},
                            {"slug", "from-template"},
                            {"kind", t.Kind},
                            {"icon", ""},
                            {"canvas", boost::json::object{{"width", 100}, {"height", 100}}},
                            {"parameters", boost::json::array()},
                            {"components", boost::json::array()},
                            {"popups", boost::json::array()}};
    ASSERT_FALSE(applyTemplate(doc, t.Document)) << t.Name;
    std::string text = core::CanonicalJSON(doc);
    auto issues = ValidateSchema(text, false);
    EXPECT_TRUE(issues.empty()) << t.Name << ": " << (issues.empty() ? "" : issues[0].Message);
    EXPECT_EQ(std::string(doc["name"].as_string()), "From " + t.Name);
  }
  // Counts the table names: the header's 17 frame parts, the sidebar's four, the three
  // states of the timeline.
  auto comps = [&](int i) {
    return core::ParseJSON(all[i].Document)->as_object()["components"].as_array();
  };
  EXPECT_EQ(comps(3).size(), 17u);
  for (const auto& c : comps(3))
    EXPECT_EQ(std::string(c.as_object().at("type").as_string()).substr(0, 6), "frame.");
  EXPECT_EQ(comps(4).size(), 4u);
  auto states = comps(1).back().as_object().at("props").as_object().at("states").as_array();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[2].as_object().at("color"), "#e03131");
}

TEST(Templates, ApplyKeepsWhatTheTemplateLacks) {
  boost::json::object doc{{"id", "pg_x"},
                          {"parameters", boost::json::array{1}},
                          {"components", boost::json::array()},
                          {"popups", boost::json::array()}};
  ASSERT_FALSE(applyTemplate(doc, R"({"canvas":{"width":640},"parameters":null,"other":1})"));
  EXPECT_EQ(doc["canvas"].as_object()["width"], 640);
  EXPECT_EQ(doc["parameters"].as_array().size(), 1u);
  EXPECT_FALSE(doc.contains("other"));
  EXPECT_TRUE(applyTemplate(doc, "[1"));
}

}  // namespace
}  // namespace kel::pages
