/*
 * Checks topic syntax and matching with tables of cases, then holds the two tries to the same
 * rules. TopicMatches is pinned down by its own table first and then serves as the oracle for the
 * subscription trie over random filters and topics. The retained trie runs the other way, with
 * stored names looked up by filter, and is compared with hand-written result sets. Both trie tests
 * also remove entries and look again, since pruning a branch must not lose its neighbours.
 */
#include "internal/platform/mqtt/topic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "internal/platform/mqtt/reason.hpp"
#include "internal/platform/mqtt/topictree.hpp"

namespace kel::platform::mqtt {
namespace {

TEST(Topic, FilterAndNameSyntax) {
  struct Case {
    const char* s;
    bool filterOK;
    bool nameOK;
  } cases[] = {
      {"a/b/c", true, true},  {"a/+/c", true, false}, {"a/#", true, false},
      {"#", true, false},     {"+", true, false},     {"/", true, true},
      {"a//b", true, true},   {"a/b#", false, false}, {"a/#/b", false, false},
      {"a+/b", false, false}, {"+a", false, false},   {"##", false, false},
      {"", false, false},     {"$SYS/x", true, true}, {"a/+/#", true, false},
  };
  for (auto& c : cases) {
    // Err converts to true when it holds an error, so the negation reads as "accepted".
    EXPECT_EQ(!CheckTopicFilter(c.s, 100), c.filterOK) << c.s;
    EXPECT_EQ(!CheckTopicName(c.s, 100), c.nameOK) << c.s;
  }
  EXPECT_EQ(ReasonOf(CheckTopicName(std::string(101, 'a'), 100)), ReasonCode::TopicNameInvalid);
  // Expects an error: four levels exceed the limit of 3. The next line sits exactly on the limit
  // and passes.
  EXPECT_TRUE(CheckTopicFilter("a/b/c/d", 100, 3));
  EXPECT_FALSE(CheckTopicFilter("a/b/c", 100, 3));
  EXPECT_TRUE(IsSharedFilter("$share/g/a/b"));
  EXPECT_FALSE(IsSharedFilter("$sharex/g"));
}

TEST(Topic, Matching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b/c", "a/b/c", true},    {"a/b/c", "a/b", false},  {"a/+/c", "a/x/c", true},
      {"a/+/c", "a/x/y/c", false}, {"a/#", "a", true},       {"a/#", "a/b/c", true},
      {"a/#", "ab", false},        {"#", "a/b", true},       {"+", "a", true},
      {"+", "a/b", false},         {"+/+", "a/b", true},     {"+/#", "a", true},
      {"a/+", "a/", true},         {"/+", "/x", true},       {"+/x", "/x", true},
      {"#", "$SYS/x", false},      {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true},
      {"$SYS/+", "$SYS/x", true},  {"a/+/#", "a/b", true},   {"uns/#", "uns", true},
      {"a/b", "A/b", false},       {"#", "/", true},         {"a/b/#", "a/b/", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
}

// Carries no data; the trees tell targets apart by address alone.
struct Dummy : SubTarget {};

// The trie must find exactly what the reference matcher finds, over random filters.
TEST(TopicTree, SubscriptionTreeAgreesWithReference) {
  // The fixed seed makes each run draw the same filters and topics, so a failure can be repeated.
  std::mt19937 rng(7);
  // The order matters: names draw from the first five entries only, which keeps "+" and "#" out of
  // topics.
  const char* levels[] = {"a", "b", "c", "", "$SYS", "+", "#"};
  auto randomFilter = [&](bool name) {
    std::string s;
    int n = 1 + rng() % 4;
    for (int i = 0; i < n; i++) {
      if (i) s += '/';
      std::string lvl = levels[rng() % (name ? 5 : 7)];
      // "$" is special only at the start of a topic, so deeper levels get a plain "d" instead.
      if (lvl == "$SYS" && i > 0) lvl = "d";
      // "#" is valid only as the last level, so the filter ends here whatever n was.
      if (lvl == "#") {
        s += lvl;
        break;
      }
      s += lvl;
    }
    return s;
  };
  // Sized once and never grown, because the tree and subs keep pointers to the elements.
  std::vector<Dummy> targets(40);
  std::vector<std::pair<std::string, Dummy*>> subs;
  SubscriptionTree tree;
  for (auto& t : targets) {
    std::string f = randomFilter(false);
    // Skips the empty string, which a single empty level produces and the syntax check refuses.
    if (CheckTopicFilter(f, 100)) continue;
    tree.Insert(f, Subscription{&t, {}, 0});
    subs.emplace_back(f, &t);
  }
  // Remove a third again, so pruning is exercised.
  for (size_t i = 0; i < subs.size(); i += 3)
    ASSERT_TRUE(tree.Remove(subs[i].first, subs[i].second));
  std::vector<std::pair<std::string, Dummy*>> live;
  // Keeps the indexes the removal loop passed over: 1, 2, 4, 5 and so on.
  for (size_t i = 0; i < subs.size(); i++)
    if (i % 3) live.push_back(subs[i]);
  EXPECT_EQ(tree.Count(), live.size());
  for (int k = 0; k < 500; k++) {
    std::string topic = randomFilter(true);
    // Multisets keep duplicates, so a subscription reported twice for one topic fails the
    // comparison; a plain set would hide it.
    std::multiset<const SubTarget*> want, got;
    for (auto& [f, t] : live)
      if (TopicMatches(f, topic)) want.insert(t);
    std::vector<const Subscription*> out;
    tree.Match(topic, out);
    for (auto* s : out) got.insert(s->target);
    ASSERT_EQ(got, want) << "topic " << topic;
  }
  for (auto& [f, t] : live) ASSERT_TRUE(tree.Remove(f, t));
  EXPECT_EQ(tree.Count(), 0u);
  EXPECT_FALSE(tree.Remove("a/b", &targets[0]));
}

TEST(TopicTree, InsertReplacesTheSameTargetsFilter) {
  Dummy a;
  SubscriptionTree tree;
  EXPECT_FALSE(tree.Insert("x/+", Subscription{&a, {0, false, false, 0}, 1}));
  // Same filter and same target, so the entry is overwritten: true is returned, and the match
  // below finds one entry with QoS 2 and id 9.
  EXPECT_TRUE(tree.Insert("x/+", Subscription{&a, {2, false, false, 0}, 9}));
  std::vector<const Subscription*> out;
  tree.Match("x/y", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->opts.qos, 2);
  EXPECT_EQ(out[0]->id, 9u);
}

TEST(TopicTree, RetainedMatchesFilters) {
  struct M {
    std::string t;
  };
  RetainedTree<M> rt;
  std::vector<std::string> topics = {"uns/p/l/m/t1", "uns/p/l/m/t2", "uns/p/l2/m/t1",
                                     "uns",          "$SYS/up",      "sys/machines/m/status",
                                     "a//b"};
  for (auto& t : topics) rt.Set(t, std::make_shared<M>(M{t}));
  EXPECT_EQ(rt.Count(), topics.size());
  // "#" leaves out "$SYS/up", "uns/#" includes "uns" itself, and "a/+/b" finds "a//b" because an
  // empty level is still a level.
  struct Case {
    const char* filter;
    std::set<std::string> want;
  } cases[] = {
      {"uns/#", {"uns", "uns/p/l/m/t1", "uns/p/l/m/t2", "uns/p/l2/m/t1"}},
      {"uns/+/+/m/t1", {"uns/p/l/m/t1", "uns/p/l2/m/t1"}},
      {"#",
       {"uns", "uns/p/l/m/t1", "uns/p/l/m/t2", "uns/p/l2/m/t1", "sys/machines/m/status", "a//b"}},
      {"+/machines/+/status", {"sys/machines/m/status"}},
      {"$SYS/#", {"$SYS/up"}},
      {"a/+/b", {"a//b"}},
      {"uns/p/l/m/t3", {}},
  };
  for (auto& c : cases) {
    // The trie visits children in unordered_map order, which is unspecified, so results are
    // compared as a set.
    std::set<std::string> got;
    rt.Match(c.filter, [&](const std::shared_ptr<const M>& m) { got.insert(m->t); });
    EXPECT_EQ(got, c.want) << c.filter;
  }
  EXPECT_TRUE(rt.Erase("uns/p/l/m/t1"));
  EXPECT_FALSE(rt.Erase("uns/p/l/m/t1"));
  EXPECT_TRUE(rt.Erase("uns/p/l/m/t2"));
  std::set<std::string> got;
  rt.Match("uns/#", [&](const std::shared_ptr<const M>& m) { got.insert(m->t); });
  // With t1 and t2 gone the branch under "uns/p/l" is empty and can be pruned, while "uns/p/l2"
  // beside it must survive.
  EXPECT_EQ(got, (std::set<std::string>{"uns", "uns/p/l2/m/t1"}));
  EXPECT_EQ(rt.Count(), topics.size() - 2);
}

}  // namespace
}  // namespace kel::platform::mqtt
