// The audited recipe changes against PostgreSQL: a refusal keeps nothing, a change keeps
// its audit entry.
#include "internal/recipes/changes.hpp"

#include <gtest/gtest.h>

#include "internal/recipes/testing.hpp"

namespace kel::recipes {
namespace {

using testing::RecipeDB;

// Every step is followed by a fresh count of live recipes and audit entries, so a refused change
// that left a row behind would show in the figures.
TEST_F(RecipeDB, ChangesOutOfSightOrRefusedKeepNothing) {
  const Template t = save(tpl());
  const Editor ann{0, "ann", {}};
  // Bob's check refuses every template, so each change he tries must end in the no-view refusal.
  const Editor blind{0, "bob", [](const Template&) { return false; }};
  auto traces = [&] {
    // A count cannot be -1, so a scan that filled nothing cannot pass for empty tables.
    int64_t recipes = -1, audits = -1;
    EXPECT_FALSE(pool()
                     .QueryRow(ctx,
                               "SELECT (SELECT count(*) FROM recipes WHERE deleted_at IS NULL), "
                               "(SELECT count(*) FROM audit_log)")
                     .Scan(recipes, audits));
    return std::to_string(recipes) + " live, " + std::to_string(audits) + " audited";
  };
  const ValueMap good{{"code", Value("A")}, {"speed", Value(10.0)}, {"low", Value(1.0)}};
  const std::string noView = "FORBIDDEN : " + std::string(kNoView);

  EXPECT_EQ(message(CreateRecipe(ctx, pool(), blind, t.ID, std::nullopt, good, "").err()), noView);
  EXPECT_EQ(traces(), "0 live, 0 audited");
  auto made = CreateRecipe(ctx, pool(), ann, t.ID, std::nullopt, good, "");
  ASSERT_TRUE(made) << message(made.err());
  EXPECT_EQ(made->Name, "A");
  EXPECT_EQ(traces(), "1 live, 1 audited");

  // Speed 0.5 lies under low 1.0; code and low are as in the accepted values.
  const ValueMap slow{{"code", Value("A")}, {"speed", Value(0.5)}, {"low", Value(1.0)}};
  // The four changes run in order while this array is built. The loop then checks their messages,
  // and the counts it reads are those after all four.
  const struct {
    const char* name;
    kel::Err err;
    std::string want;
  } cases[] = {
      {"overwrite out of sight",
       OverwriteRecipe(ctx, pool(), blind, made->ID, good, "", made->UpdatedAt).err(), noView},
      {"delete out of sight", DeleteRecipe(ctx, pool(), blind, made->ID), noView},
      {"restore out of sight",
       RestoreVersion(ctx, pool(), blind, made->ID, 1, "", made->UpdatedAt).err(), noView},
      {"speed under low",
       OverwriteRecipe(ctx, pool(), ann, made->ID, slow, "", made->UpdatedAt).err(),
       "ERRORS values.speed"},
  };
  for (const auto& c : cases) {
    // Only the first want.size() characters are compared, so the last case pins the field path and
    // not the wording after it.
    EXPECT_EQ(message(c.err).substr(0, c.want.size()), c.want) << c.name;
    EXPECT_EQ(traces(), "1 live, 1 audited") << c.name;
  }
  ASSERT_FALSE(DeleteRecipe(ctx, pool(), ann, made->ID));
  // The deleted row leaves the live count but its audit entry is added, and undeleting adds a
  // third.
  EXPECT_EQ(traces(), "0 live, 2 audited");
  auto back = UndeleteRecipe(ctx, pool(), ann, made->ID);
  ASSERT_TRUE(back) << message(back.err());
  EXPECT_EQ(traces(), "1 live, 3 audited");
}

}  // namespace
}  // namespace kel::recipes
