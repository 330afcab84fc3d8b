// Production lines: slugs unique among lines, sort orders, names unique in any case,
// find-or-create for imports.
#include <gtest/gtest.h>

#include "internal/store/machines_testing.hpp"

namespace kel::store {
namespace {

using namespace testing;

class Lines : public ConfigDB {
 protected:
  // A failed creation is recorded but does not stop the test; the caller then goes on with an
  // empty Line.
  model::Line mustCreate(std::string name, std::string description = "") {
    model::Line l = Line(std::move(name));
    l.Description = std::move(description);
    auto r = CreateLine(ctx, pool(), l);
    EXPECT_TRUE(r) << r.err().Text();
    return r ? *r : model::Line();
  }
};

TEST_F(Lines, SlugsAndSortOrders) {
  struct Case {
    std::string name, slug, storedName;
    int64_t sortOrder;
  };
  // The cases share one table and build on each other, so their order matters. The first three
  // names all reduce to line-1 and get no number, 2 and 3. Names without a usable character fall
  // back to line. Letters outside ASCII act as separators, and one at the start leaves no hyphen.
  const std::vector<Case> cases = {
      {"Line 1", "line-1", "Line 1", 1},
      {"Line-1", "line-1-2", "Line-1", 2},
      {"  Line_1\t", "line-1-3", "Line_1", 3},
      {"***", "line", "***", 4},
      {"+++", "line-2", "+++", 5},
      {"Ünïcode Wäy", "n-code-w-y", "Ünïcode Wäy", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Line l = mustCreate(c.name, "d");
    EXPECT_EQ(l.Slug, c.slug);
    EXPECT_EQ(l.Name, c.storedName);
    EXPECT_EQ(l.SortOrder, c.sortOrder);
    EXPECT_EQ(l.Description, "d");
    EXPECT_EQ(l.MachineCount, 0);
  }
  // After reordering, the next line still goes one above the highest.
  auto first = ListLines(ctx, pool());
  ASSERT_TRUE(first);
  // The first entry has sort order 1. Raising it to 40 makes 40 the highest value, so the next
  // line must get 41, not 7.
  model::Line top = (*first)[0];
  top.SortOrder = 40;
  ASSERT_TRUE(UpdateLine(ctx, pool(), top));
  EXPECT_EQ(mustCreate("Later").SortOrder, 41);
}

TEST_F(Lines, UpdateKeepsOrChangesTheSlug) {
  model::Line a = mustCreate("Assembly"), b = mustCreate("Boxing");
  // The copy keeps the id of a, so the updates below go to that line.
  model::Line same = a;
  same.Description = "new";
  same.SortOrder = 9;
  auto r = UpdateLine(ctx, pool(), same);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Slug, "assembly");
  EXPECT_EQ(r->SortOrder, 9);
  EXPECT_EQ(r->Description, "new");

  same.Name = " Boxing Hall ";
  r = UpdateLine(ctx, pool(), same);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "Boxing Hall");
  EXPECT_EQ(r->Slug, "boxing-hall");

  // A name whose slug another line holds gets a numbered one.
  same.Name = "boxing!";
  // The slug of "boxing!" is boxing, which b holds, so a gets boxing-2. The name itself is
  // accepted because it differs from "Boxing" by more than case.
  r = UpdateLine(ctx, pool(), same);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Slug, "boxing-2");

  // Here the names differ only in case. A numbered slug would still be free, so it is the name
  // that causes the refusal.
  EXPECT_TRUE(IsConflict(UpdateLine(ctx, pool(), Line("BOXING", a.ID)).err(), "VALIDATION_FAILED",
                         "name", "A line with this name already exists"));
  EXPECT_TRUE(IsConflict(CreateLine(ctx, pool(), Line("boxing")).err(), "VALIDATION_FAILED", "name",
                         "A line with this name already exists"));
  // An id 100 above the last one created belongs to no line, so the update changes no row.
  EXPECT_TRUE(Is(UpdateLine(ctx, pool(), Line("Ghost", b.ID + 100)).err(), NotFound()));
  EXPECT_TRUE(Is(GetLine(ctx, pool(), b.ID + 100).err(), NotFound()));
}

TEST_F(Lines, ListCountsMachinesAndOrdersByLowerCaseName) {
  // Created in an order that is neither alphabetical nor the expected one, so a list ordered by id
  // would fail.
  model::Line z = mustCreate("zeta"), a = mustCreate("Alpha"), m = mustCreate("mid");
  // Equal sort orders leave the decision to the lower-case name.
  for (auto* l : {&z, &a, &m}) {
    l->SortOrder = 1;
    ASSERT_TRUE(UpdateLine(ctx, pool(), *l));
  }
  model::Machine one = Machine("one"), two = Machine("two");
  // Both machines go to one line; the other two must still be listed, with a count of 0.
  one.LineID = two.LineID = m.ID;
  create(one);
  create(two);
  auto list = ListLines(ctx, pool());
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& l : *list) got.push_back(l.Name + ":" + std::to_string(l.MachineCount));
  EXPECT_EQ(got, (std::vector<std::string>{"Alpha:0", "mid:2", "zeta:0"}));
  EXPECT_EQ(GetLine(ctx, pool(), m.ID)->MachineCount, 2);
}

TEST_F(Lines, FindOrCreateMatchesAnyCaseAndTrims) {
  model::Line packing = mustCreate("Packing", "original");
  struct Case {
    std::string name;
    bool existing;
  };
  for (const auto& c :
       std::vector<Case>{{"PACKING", true}, {"  packing ", true}, {"Palletizing", false}}) {
    SCOPED_TRACE(c.name);
    // The request carries an id and a sort order of its own. The id must never be used, and the
    // sort order counts only when the line is new.
    model::Line req = Line(c.name, 777, 50);
    req.Description = "from import";
    auto r = FindOrCreateLine(ctx, pool(), req);
    ASSERT_TRUE(r) << r.err().Text();
    if (c.existing) {
      // Comparing the whole record shows that a found line keeps its description "original" and
      // its sort order, whatever the request says.
      EXPECT_EQ(*r, packing);
    } else {
      EXPECT_NE(r->ID, 777);
      EXPECT_EQ(r->Name, "Palletizing");
      EXPECT_EQ(r->Description, "from import");
      EXPECT_EQ(r->SortOrder, 50);  // the file's place in the line order
    }
  }
  // Three requests leave two lines: the one found twice and the one created.
  EXPECT_EQ(ListLines(ctx, pool())->size(), 2u);
}

}  // namespace
}  // namespace kel::store
