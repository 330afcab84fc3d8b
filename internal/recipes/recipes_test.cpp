// Templates and recipes against PostgreSQL: re-keying, sub-recipes, optimistic
// concurrency, deletion and the search.
#include "internal/recipes/recipes.hpp"

#include <gtest/gtest.h>

#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/recipes/testing.hpp"

namespace kel::recipes {
namespace {

using testing::RecipeDB;

ValueMap vals(std::initializer_list<std::pair<const std::string, Value>> l) { return ValueMap(l); }

// Names are stored trimmed and compared without regard to case: "  Mixer recipes " is saved as
// "Mixer recipes", and "MIXER RECIPES" then collides with it. The refusal is tied to the name
// field, so the message carries "name" after the code.
TEST_F(RecipeDB, TemplateSaveListAndNames) {
  Template t = tpl();
  t.Name = "  Mixer recipes ";
  // With no tag on the first field, the saved template must report TagRequired as false for it.
  t.Fields[0].TagID.reset();
  Template saved = save(t);
  EXPECT_EQ(saved.Name, "Mixer recipes");
  ASSERT_EQ(saved.Fields.size(), 4u);
  EXPECT_EQ(saved.Fields[1].MinField, "low");
  EXPECT_FALSE(saved.Fields[0].TagRequired);

  Template other = tpl();
  other.Name = "MIXER RECIPES";
  kel::Err e = tx([&](store::Q& q) { return SaveTemplate(ctx, q, other).err(); });
  EXPECT_EQ(message(e), "VALIDATION_FAILED name: A recipe template with this name already exists");

  // A deleted template's name is free again.
  ASSERT_FALSE(tx([&](store::Q& q) { return DeleteTemplate(ctx, q, saved.ID); }));
  // Saving under the freed name makes a new template with its own ID instead of reviving the
  // deleted one. The list therefore holds one entry, and the old ID reads as NotFound.
  Template again = save(other);
  EXPECT_NE(again.ID, saved.ID);
  auto list = ListTemplates(ctx, pool());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Fields.size(), 4u);
  EXPECT_TRUE(kel::Is(GetTemplate(ctx, pool(), saved.ID).err(), store::NotFound()));
}

// Two kinds of reference block a template's deletion, and the test removes them one at a time.
// Once the recipe is deleted the message speaks of rules, which shows that deleted recipes no
// longer count.
TEST_F(RecipeDB, TemplateDeleteRefusals) {
  Template t = save(tpl());
  auto id = create(t, vals({{"code", Value("A")}}));
  ASSERT_TRUE(id) << message(id.err());
  EXPECT_EQ(message(tx([&](store::Q& q) { return DeleteTemplate(ctx, q, t.ID); })),
            "REFERENCES_EXIST : This template has 1 saved recipes. Delete them first.");
  ASSERT_FALSE(tx([&](store::Q& q) { return DeleteRecipe(ctx, q, *id, "ann"); }));
  // The rules are inserted with plain SQL, giving just a name and a template, so Rule::Validate
  // does not run and no selector tag is needed. Two of them make the expected count 2.
  for (const char* name : {"r1", "r2"})
    ASSERT_TRUE(pool().Exec(ctx, "INSERT INTO recipe_rules (name, template_id) VALUES ($1, $2)",
                            {name, t.ID}));
  EXPECT_EQ(message(tx([&](store::Q& q) { return DeleteTemplate(ctx, q, t.ID); })),
            "REFERENCES_EXIST : 2 rules load recipes of this template. Delete them first.");
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM recipe_rules"));
  EXPECT_FALSE(tx([&](store::Q& q) { return DeleteTemplate(ctx, q, t.ID); }));
  // A second deletion finds no live template and answers NotFound, so a repeated request is told
  // apart from a successful one.
  EXPECT_TRUE(
      kel::Is(tx([&](store::Q& q) { return DeleteTemplate(ctx, q, t.ID); }), store::NotFound()));
}

TEST_F(RecipeDB, RekeyRefusesMissingValuesAndSurvivesHashKeys) {
  Template t = save(tpl());
  auto a = create(t, vals({{"code", Value("A")}, {"note", Value("x")}}));
  auto b = create(t, vals({{"code", Value("B")}}));
  ASSERT_TRUE(a && b);

  Template rekeyed = t;
  // Making note a key field needs a note value in the live recipes. Recipe a has "x" but b has
  // none, so the save must be refused as a whole.
  rekeyed.Fields[3].IsKey = true;  // note: b has none
  kel::Err e = tx([&](store::Q& q) { return SaveTemplate(ctx, q, rekeyed).err(); });
  EXPECT_EQ(message(e),
            "REFERENCES_EXIST fields: A saved recipe has no value for the new identifying "
            "fields. Keep the old ones, or delete that recipe first.");
  auto back = GetTemplate(ctx, pool(), t.ID);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Fields[3].IsKey) << "the refused save leaves the template as it was";
  EXPECT_EQ(back->Fields.size(), 4u);

  // Key values that look like the interim values of another recipe.
  ASSERT_FALSE(tx([&](store::Q& q) { return DeleteRecipe(ctx, q, *b, "ann"); }));
  std::vector<int64_t> ids;
  for (const char* code : {"x1", "x2", "x3"}) {
    auto id = create(t, vals({{"code", Value(code)}, {"note", Value("L")}}));
    ASSERT_TRUE(id) << message(id.err());
    ids.push_back(*id);
  }
  // Recipe a gets the note "L" as well, so the live recipes now share one note and differ just in
  // code. The last step of this test depends on that.
  ASSERT_FALSE(overwrite(t, *a, vals({{"code", Value("A")}, {"note", Value("L")}})));
  // The codes form a ring: ids[0] gets "#" plus ids[1], ids[1] gets "#" plus ids[2], and ids[2]
  // gets "#" plus ids[0]. Each code thus spells the id of another live recipe, the case in which
  // interim keys could clash with real ones during the re-key.
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string code = "#" + std::to_string(ids[(i + 1) % ids.size()]);
    ASSERT_FALSE(overwrite(t, ids[i], vals({{"code", Value(code)}, {"note", Value("L")}})));
  }
  e = tx([&](store::Q& q) { return SaveTemplate(ctx, q, rekeyed).err(); });
  EXPECT_FALSE(e) << message(e);
  Recipe first = read(ids[0]);
  // Recipe has no member for the stored key, so it is read straight from the table.
  auto keyOf = [&](int64_t id) {
    std::string k;
    EXPECT_FALSE(pool().QueryRow(ctx, "SELECT key_norm FROM recipes WHERE id = $1", {id}).Scan(k));
    return k;
  };
  // The key is the lower-cased key values in field order, joined by the byte 0x1f: the code
  // "#<id>" and the note "L" give "#<id>", 0x1f, "l".
  EXPECT_EQ(keyOf(ids[0]), "#" + std::to_string(ids[1]) + "\x1fl");

  // Two recipes that become one identity.
  Template narrow = rekeyed;
  // Without code, note is the remaining key field, and the live recipes hold "L" there, so their
  // identities would collapse into one.
  narrow.Fields[0].IsKey = false;
  e = tx([&](store::Q& q) { return SaveTemplate(ctx, q, narrow).err(); });
  EXPECT_EQ(message(e),
            "REFERENCES_EXIST fields: Two saved recipes would have the same identity with these "
            "fields. Keep the old ones, or delete one of them first.");
}

TEST_F(RecipeDB, SubRecipes) {
  Template t = save(tpl());
  auto master =
      create(t, vals({{"code", Value("P-100")}, {"low", Value(5.0)}, {"speed", Value(10.0)}}));
  ASSERT_TRUE(master) << message(master.err());

  // Without an override of the key the sub-recipe would have its master's identity.
  auto same = create(t, vals({{"speed", Value(12.0)}}), *master);
  EXPECT_EQ(message(same.err()),
            "VALIDATION_FAILED values.code: A recipe for P-100 already exists (same code). Open it "
            "and overwrite it, or change the name.");

  // Code and speed are overridden, while the blank low counts as not entered. Low is therefore
  // resolved to the master's 5 and is the one key listed as inherited.
  auto sub = create(
      t, vals({{"code", Value("P-100-S")}, {"speed", Value(12.0)}, {"low", Value("  ")}}), *master);
  ASSERT_TRUE(sub) << message(sub.err());
  Recipe s = read(*sub);
  s.Finish(t);
  EXPECT_EQ(ValuesJSON(s.Values), R"({"code":"P-100-S","speed":12})")
      << "a blank override is not stored";
  EXPECT_EQ(ValuesJSON(s.Resolved), R"({"code":"P-100-S","low":5,"speed":12})");
  EXPECT_EQ(s.Inherited, std::vector<std::string>{"low"});
  EXPECT_EQ(s.Parent, "P-100");
  EXPECT_EQ(s.ParentVersion, 1);

  // A sub-recipe cannot be a master.
  auto grand = create(t, vals({{"code", Value("G")}}), *sub);
  EXPECT_EQ(message(grand.err()),
            "ERRORS parentId: A sub-recipe cannot be the master of another: choose its master "
            "instead");

  // Raising the master's low above the sub-recipe's own speed breaks the sub-recipe.
  kel::Err e = overwrite(
      t, *master, vals({{"code", Value("P-100")}, {"low", Value(20.0)}, {"speed", Value(30.0)}}));
  EXPECT_EQ(
      message(e),
      "REFERENCES_EXIST values.speed: Sub-recipe P-100-S would no longer be valid: speed must "
      "be at least low (20). Change it first.");
  EXPECT_EQ(read(*master).Version, 1) << "the master is unchanged";

  // A key change of the master renames the sub-recipes that inherit the key.
  Template two = t;
  two.Fields[3].IsKey = true;  // note, inherited below
  // The master must have a note before note can become a key, or the save of the template would be
  // refused for a missing value. The sub-recipe inherits "A" and so has a value too.
  ASSERT_FALSE(overwrite(
      t, *master, vals({{"code", Value("P-100")}, {"low", Value(5.0)}, {"note", Value("A")}})));
  two = save(two);
  ASSERT_FALSE(overwrite(
      two, *master, vals({{"code", Value("P-100")}, {"low", Value(5.0)}, {"note", Value("B")}})));
  Recipe after = read(*sub);
  after.Finish(two);
  EXPECT_EQ(after.Name, "P-100-S / B");
  // Re-keying a sub-recipe because its master changed adds no version to it; its own values are
  // still the ones it was created with.
  EXPECT_EQ(after.Version, 1);
  std::string key;
  ASSERT_FALSE(
      pool().QueryRow(ctx, "SELECT key_norm FROM recipes WHERE id = $1", {*sub}).Scan(key));
  // The literal is split because "b" is a hex digit: written in one piece, the escape would
  // swallow it and no longer mean the byte 0x1f followed by "b".
  EXPECT_EQ(key,
            "p-100-s\x1f"
            "b");

  // Deletion has to go from sub-recipe to master, and bringing back goes the other way round. This
  // keeps a live sub-recipe from pointing at a deleted master.
  EXPECT_EQ(message(tx([&](store::Q& q) { return DeleteRecipe(ctx, q, *master, "ann"); })),
            "REFERENCES_EXIST : This master has 1 sub-recipes. Delete them first.");

  // Bringing back a sub-recipe whose master is deleted is refused.
  ASSERT_FALSE(tx([&](store::Q& q) { return DeleteRecipe(ctx, q, *sub, "ann"); }));
  ASSERT_FALSE(tx([&](store::Q& q) { return DeleteRecipe(ctx, q, *master, "ann"); }));
  Recipe gone = read(*sub);
  EXPECT_EQ(message(tx([&](store::Q& q) { return UndeleteRecipe(ctx, q, two, gone); })),
            "REFERENCES_EXIST : The master of this sub-recipe is deleted. Bring the master back "
            "first.");
}

TEST_F(RecipeDB, OverwriteConcurrencyAndUndelete) {
  Template t = save(tpl(true));
  auto id = create(t, vals({{"code", Value("A")}}));
  ASSERT_TRUE(id);
  Recipe opened = read(*id);
  // The review touches the row, so the updatedAt held in opened is stale afterwards. An overwrite
  // with it must be refused, although no other editor saved new values in between.
  ASSERT_FALSE(tx([&](store::Q& q) { return Review(ctx, q, t, opened, "bob", 1, true, ""); }));
  EXPECT_EQ(message(overwrite(t, *id, vals({{"code", Value("A")}, {"low", Value(1.0)}}),
                              opened.UpdatedAt)),
            "VERSION_CONFLICT : Someone changed this recipe after you opened it. Open it again "
            "to see the new values.");
  // Reading again gives the current token, and the same values are then accepted.
  Recipe now = read(*id);
  EXPECT_FALSE(overwrite(t, *id, vals({{"code", Value("A")}, {"low", Value(1.0)}}), now.UpdatedAt));

  // The token survives its text form.
  auto parsed = core::ParseTime(core::FormatTime(read(*id).UpdatedAt));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(overwrite(t, *id, vals({{"code", Value("A")}}), *parsed));

  ASSERT_FALSE(tx([&](store::Q& q) { return DeleteRecipe(ctx, q, *id, "ann"); }));
  const Recipe gone = read(*id);
  // The token is current here, yet the answer is NotFound and not VERSION_CONFLICT, because a
  // deleted recipe cannot be overwritten whatever token is given.
  EXPECT_TRUE(kel::Is(tx([&](store::Q& q) {
                        return OverwriteRecipe(ctx, q, *id, gone.Values, gone.Resolved, t,
                                               gone.UpdatedAt, "overwrite", "", "ann");
                      }),
                      store::NotFound()));

  // Another recipe takes the identity; bringing the first back is refused.
  auto taker = create(t, vals({{"code", Value("a")}}));
  ASSERT_TRUE(taker);
  Recipe deleted = read(*id);
  EXPECT_EQ(deleted.DeletedBy, "ann");
  EXPECT_EQ(message(tx([&](store::Q& q) { return UndeleteRecipe(ctx, q, t, deleted); })),
            "VALIDATION_FAILED values.code: A recipe for A already exists (same code). Open it "
            "and overwrite it, or change the name.");
  ASSERT_FALSE(tx([&](store::Q& q) { return DeleteRecipe(ctx, q, *taker, "ann"); }));
  // The same earlier read serves for the second attempt: once the taker is deleted, the identity
  // is free and nothing else stands in the way.
  EXPECT_FALSE(tx([&](store::Q& q) { return UndeleteRecipe(ctx, q, t, deleted); }));
  Recipe back = read(*id, true);
  EXPECT_FALSE(back.DeletedAt);
  EXPECT_EQ(back.Version, deleted.Version) << "no version is added";
}

TEST_F(RecipeDB, ListSearchesTheIdentity) {
  Template t = save(tpl());
  for (const char* code : {"Alpha-12", "beta", "50%", "5x0"})
    ASSERT_TRUE(create(t, vals({{"code", Value(code)}})));
  auto names = [&](std::string_view search, bool deleted = false) {
    auto list = ListRecipes(ctx, pool(), search, deleted, 200, t);
    EXPECT_TRUE(list) << list.err().Text();
    std::vector<std::string> out;
    for (const Recipe& r : *list) out.push_back(r.Name);
    return out;
  };
  // The search text is trimmed and lower-cased before it is compared with the identity.
  EXPECT_EQ(names(" ALPHA "), std::vector<std::string>{"Alpha-12"});
  // "%" and "_" must be matched as plain characters. As SQL wildcards either would match the four
  // recipes, but "%" finds just "50%" and "_" finds nothing.
  EXPECT_EQ(names("%"), std::vector<std::string>{"50%"});
  EXPECT_EQ(names("_"), std::vector<std::string>{});
  // An empty search matches every live recipe, and the order is that of the identity: "50%" comes
  // before "5x0" because "0" sorts before "x".
  EXPECT_EQ(names(""), (std::vector<std::string>{"50%", "5x0", "Alpha-12", "beta"}));
  // The flag switches to deleted recipes instead of adding them to the live ones, so the result is
  // empty while nothing is deleted.
  EXPECT_EQ(names("", true), std::vector<std::string>{});
  auto list = ListRecipes(ctx, pool(), "", false, 200, t);
  ASSERT_TRUE(list);
  const Recipe& r = (*list)[0];
  EXPECT_FALSE(r.ParentID);
  EXPECT_TRUE(r.Inherited.empty());
  EXPECT_EQ(r.Parent, "");
  EXPECT_EQ(r.ParentVersion, 0);
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, r);
  // A recipe without a master still writes its parent members, as null, empty text and 0, whereas
  // deletedAt is left out altogether for a live recipe.
  EXPECT_NE(out.find(R"("inherited":[],"parentId":null,"parent":"","parentVersion":0)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("deletedAt"), std::string::npos);
}

}  // namespace
}  // namespace kel::recipes
