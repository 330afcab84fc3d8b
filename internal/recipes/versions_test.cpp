// Versions and their approval against PostgreSQL.
#include "internal/recipes/versions.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/recipes/testing.hpp"

namespace kel::recipes {
namespace {

using testing::RecipeDB;

// Saves of one code differ only in low, so a test can make a new version of the same recipe by
// passing another number.
ValueMap code(std::string c, double low = 1) { return {{"code", Value(c)}, {"low", Value(low)}}; }

TEST_F(RecipeDB, WithoutApprovalEverySaveIsApproved) {
  Template t = save(tpl());
  auto id = create(t, code("A"));
  ASSERT_TRUE(id);
  Recipe r = read(*id);
  EXPECT_EQ(r.Status, "approved");
  EXPECT_EQ(r.ApprovedVersion, 1);
  ASSERT_FALSE(overwrite(t, *id, code("A", 2)));
  r = read(*id);
  EXPECT_EQ(r.Version, 2);
  EXPECT_EQ(r.ApprovedVersion, 2);
  // Version 2 is the current one, so the refusal is about the template and not about an outdated
  // version number.
  EXPECT_EQ(message(tx([&](store::Q& q) { return Review(ctx, q, t, r, "bob", 2, true, ""); })),
            "REFERENCES_EXIST : This template does not need approval.");
  auto v = GetVersion(ctx, pool(), *id, 2);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Action, "overwrite");
  EXPECT_EQ(ValuesJSON(v->Values), R"({"code":"A","low":2})");
  EXPECT_TRUE(kel::Is(GetVersion(ctx, pool(), *id, 3).err(), store::NotFound()));
}

TEST_F(RecipeDB, ApprovalByAnotherPerson) {
  // Under this template a first save stays pending, and ApprovedVersion stays empty until someone
  // approves.
  Template t = save(tpl(true));
  auto id = create(t, code("A"), std::nullopt, "Ann");
  ASSERT_TRUE(id);
  Recipe r = read(*id);
  EXPECT_EQ(r.Status, "pending");
  EXPECT_FALSE(r.ApprovedVersion);

  // Reads the recipe afresh before each call, so Review is given the present state and not one
  // from before the last save or decision. An empty string means success.
  auto review = [&](std::string_view user, int version, bool approve, std::string_view note) {
    Recipe cur = read(*id);
    return message(
        tx([&](store::Q& q) { return Review(ctx, q, t, cur, user, version, approve, note); }));
  };
  // The saver was stored as "Ann", so a user name that differs only in case still counts as the
  // same person.
  EXPECT_EQ(review("aNN", 1, true, ""),
            "FORBIDDEN : You saved this version, so another person must decide it.");
  // A note of blanks counts as no note. Neither refusal decides anything, as the approval that
  // follows still succeeds.
  EXPECT_EQ(review("bob", 1, false, "   "), "VALIDATION_FAILED note: Say why it is rejected.");
  EXPECT_EQ(review("bob", 1, true, ""), "");
  r = read(*id);
  EXPECT_EQ(r.ApprovedVersion, 1);
  EXPECT_EQ(r.Status, "approved");
  EXPECT_EQ(review("bob", 1, true, ""),
            "VERSION_CONFLICT : This version has already been decided.");

  // Version 2 pending, 3 saved over it: 2 can no longer be decided.
  ASSERT_FALSE(overwrite(t, *id, code("A", 2)));
  ASSERT_FALSE(overwrite(t, *id, code("A", 3)));
  EXPECT_EQ(review("bob", 2, true, ""),
            "VERSION_CONFLICT : A newer version has been saved. Decide that one.");
  // The blanks around the note are gone when it is read back below.
  EXPECT_EQ(review("bob", 3, false, " too fast "), "");
  r = read(*id);
  // A rejection leaves the last approved version in force: the recipe's Status is that of version
  // 3, while ApprovedVersion still names 1.
  EXPECT_EQ(r.ApprovedVersion, 1);
  EXPECT_EQ(r.Status, "rejected");
  auto v3 = GetVersion(ctx, pool(), *id, 3);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->ReviewNote, "too fast");
  EXPECT_EQ(v3->ReviewedBy, "bob");
  EXPECT_TRUE(v3->ReviewedAt);
  // Version 2 was passed over, not decided, so it keeps its status in the history.
  EXPECT_EQ(GetVersion(ctx, pool(), *id, 2)->Status, "pending");

  // The content of a version never changes.
  auto bad = pool().Exec(ctx, "UPDATE recipe_versions SET data = '{}' WHERE recipe_id = $1", {*id});
  // Exec returns a Result, so false is the failure wanted here. On a bare kel::Err, as in the
  // overwrites above, false means success.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.err().Text().find("recipe_versions is append-only"), std::string::npos);
}

TEST_F(RecipeDB, TwoReviewsAtOnce) {
  Template t = save(tpl(true));
  auto id = create(t, code("A"));
  ASSERT_TRUE(id);
  // Both reviews get this one copy, read while version 1 was pending. The copy cannot show the
  // second that a decision was made, so its refusal has to come from the database.
  const Recipe r = read(*id);
  auto first = pool().Begin(ctx);
  auto second = pool().Begin(ctx);
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(Review(ctx, **first, t, r, "bob", 1, true, ""));
  // The second waits on the first's row lock (or reads it decided) and then finds nothing
  // pending to change.
  kel::Err other;
  // Review may block here until the first transaction ends. Called on the main thread, it would
  // keep the Commit below from being reached.
  std::thread waiter([&] { other = Review(ctx, **second, t, r, "cid", 1, false, "no"); });
  ASSERT_FALSE((*first)->Commit(ctx));
  // The thread writes other, so it may be read only after the join.
  waiter.join();
  EXPECT_EQ(message(other), "VERSION_CONFLICT : This version has already been decided.");
  ASSERT_FALSE((*second)->Rollback(ctx));
  EXPECT_EQ(read(*id).Status, "approved");
}

TEST_F(RecipeDB, VersionListIsCapped) {
  Template t = save(tpl());
  auto id = create(t, code("A", 0));
  ASSERT_TRUE(id);
  ASSERT_FALSE(tx([&](store::Q& q) -> kel::Err {
    for (int v = 2; v <= 250; ++v) {
      // Each overwrite is passed the UpdatedAt of the row it replaces, so the recipe is read again
      // in every round.
      auto cur = getRecipe(ctx, q, *id, true);
      if (!cur) return cur.err();
      ValueMap vals = code("A", v);
      if (kel::Err e =
              OverwriteRecipe(ctx, q, *id, vals, vals, t, cur->UpdatedAt, "overwrite", "", "ann"))
        return e;
    }
    return {};
  }));
  auto list = ListVersions(ctx, pool(), *id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().Version, 250);
  // The create and 249 overwrites make 250 versions; the newest 200 run from 250 down to 250 - 200
  // + 1 = 51.
  EXPECT_EQ(list->back().Version, 51);
}

TEST_F(RecipeDB, ApprovalCannotBeSwitchedOffOverPendingVersions) {
  Template t = save(tpl(true));
  auto id = create(t, code("A"));
  ASSERT_TRUE(id);
  // A copy, because the Review below still needs t with approval switched on.
  Template off = t;
  off.ApprovalRequired = false;
  EXPECT_EQ(message(tx([&](store::Q& q) { return SaveTemplate(ctx, q, off).err(); })),
            "VALIDATION_FAILED approvalRequired: 1 recipes have a version waiting for approval. "
            "Approve or reject them before switching approval off.");
  Recipe r = read(*id);
  ASSERT_FALSE(tx([&](store::Q& q) { return Review(ctx, q, t, r, "bob", 1, true, ""); }));
  // The same change that was refused above goes through once version 1 is decided.
  EXPECT_FALSE(tx([&](store::Q& q) { return SaveTemplate(ctx, q, off).err(); }));
  EXPECT_FALSE(GetTemplate(ctx, pool(), t.ID)->ApprovalRequired);
}

}  // namespace
}  // namespace kel::recipes
