// The alarm_defs store functions against PostgreSQL.
#include <gtest/gtest.h>

#include "internal/alarms/defs.hpp"
#include "internal/alarms/testing.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/errors.hpp"

namespace kel::alarms {
namespace {

// Exercises the store functions directly, without Validate or audit entries, on tables filled
// through small insert helpers. The first test follows four definitions on two machines through
// reading, listing, retargeting and deletion, each step building on the rows left by the one
// before. The second writes invalid definitions to see that the table refuses them by itself.
class DefsDB : public pgtest::DBTest {
 protected:
  // The check for 0 reports a failed insert here instead of as a puzzling failure further on.
  int64_t machine(std::string_view name) {
    int64_t id = testing::InsertMachine(ctx, pool(), name);
    EXPECT_NE(id, 0);
    return id;
  }
  int64_t tag(int64_t machineID, std::string_view name, std::string_view unit = "") {
    int64_t id = testing::InsertTag(ctx, pool(), machineID, name, unit);
    EXPECT_NE(id, 0);
    return id;
  }
  Def def(std::string name, std::string cond, int64_t tagID, int64_t machineID = 0) {
    return testing::NewDef(std::move(name), std::move(cond), tagID, machineID);
  }
};

TEST_F(DefsDB, CreateReadListUpdateDelete) {
  // The capitals are chosen for the sort: by bytes "Zeta" would come before "alpha", in lower case
  // it comes after.
  int64_t m1 = machine("Zeta"), m2 = machine("alpha");
  int64_t temp = tag(m1, "temp", "°C"), level = tag(m2, "Level");
  auto a = CreateDef(ctx, pool(), def("  Hot  ", "gt", temp));
  ASSERT_TRUE(a) << a.err().Text();
  // Carries a tag as well as a machine, to show that a comm definition keeps the machine alone.
  Def commWithTag = def("Offline", "comm", temp, m1);
  auto b = CreateDef(ctx, pool(), commWithTag);
  ASSERT_TRUE(b) << b.err().Text();
  auto c = CreateDef(ctx, pool(), def("b-low", "lt", level));
  auto d = CreateDef(ctx, pool(), def("A-low", "lt", level));
  ASSERT_TRUE(c && d);

  auto got = GetDef(ctx, pool(), *a);
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(got->Name, "Hot") << "trimmed";
  EXPECT_EQ(got->Tag, "Zeta.temp");
  EXPECT_EQ(got->Unit, "°C");
  EXPECT_EQ(got->Category, "alarm") << "an empty category is stored as alarm";
  EXPECT_EQ(got->MachineID, 0);
  auto comm = GetDef(ctx, pool(), *b);
  ASSERT_TRUE(comm);
  EXPECT_EQ(comm->TagID, 0) << "the other target is ignored";
  EXPECT_EQ(comm->MachineID, m1);
  EXPECT_EQ(comm->Tag, "Zeta");
  EXPECT_EQ(comm->Unit, "");

  auto list = ListDefs(ctx, pool());
  ASSERT_TRUE(list) << list.err().Text();
  std::vector<std::string> names;
  for (const Def& x : *list) names.push_back(x.Name);
  // "alpha" comes first with its two definitions on Level, ordered a-low, b-low. In "Zeta" the
  // comm definition has no tag name and so precedes the one on temp.
  EXPECT_EQ(names, (std::vector<std::string>{"A-low", "b-low", "Offline", "Hot"}))
      << "machine, tag (none first), name, all in lower case";

  // Update can move the target between a tag and a machine; unchanged values still
  // rewrite the row.
  Def u = *got;
  // TagID still holds the old tag; the update has to clear it because of the new condition.
  u.Condition = "comm";
  u.MachineID = m2;
  u.Enabled = false;
  ASSERT_FALSE(UpdateDef(ctx, pool(), u));
  auto after = GetDef(ctx, pool(), *a);
  EXPECT_EQ(after->TagID, 0);
  EXPECT_EQ(after->Tag, "alpha");
  EXPECT_FALSE(after->Enabled);
  // The same values again: the row still counts as affected, so this must not become NotFound.
  ASSERT_FALSE(UpdateDef(ctx, pool(), u));

  Def missing = u;
  missing.ID = 99999;
  EXPECT_TRUE(kel::Is(UpdateDef(ctx, pool(), missing), store::NotFound()));
  EXPECT_TRUE(kel::Is(GetDef(ctx, pool(), 99999).err(), store::NotFound()));
  EXPECT_TRUE(kel::Is(DeleteDef(ctx, pool(), 99999), store::NotFound()));
  ASSERT_FALSE(DeleteDef(ctx, pool(), *c));
  EXPECT_TRUE(kel::Is(GetDef(ctx, pool(), *c).err(), store::NotFound()));

  // Deleting a machine's tags and the machine takes every definition on them.
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM tags WHERE machine_id = $1", {m1}));
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM register_groups WHERE machine_id = $1", {m1}));
  ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM machines WHERE id = $1", {m1}));
  list = ListDefs(ctx, pool());
  ASSERT_TRUE(list);
  names.clear();
  for (const Def& x : *list) names.push_back(x.Name);
  // "Offline" went with Zeta, and "b-low" was deleted above. "Hot" survives because it was moved
  // to alpha, where it now sorts first as a definition without a tag.
  EXPECT_EQ(names, (std::vector<std::string>{"Hot", "A-low"}));
}

// Calls CreateDef without Validate, so the errors must come from the database: a priority outside
// 1 to 4 and a tag id without a row.
TEST_F(DefsDB, TheTableRefusesWhatValidateWould) {
  int64_t m = machine("press1");
  int64_t t = tag(m, "temp");
  Def bad = def("x", "gt", t);
  bad.Priority = 9;
  EXPECT_TRUE(CreateDef(ctx, pool(), bad).err());
  EXPECT_TRUE(CreateDef(ctx, pool(), def("x", "gt", 424242)).err()) << "a tag that does not exist";
  Def noBody;  // a body without enabled stores a disabled definition
  noBody.Name = "quiet";
  noBody.Condition = "bad";
  noBody.TagID = t;
  noBody.Priority = 3;
  auto id = CreateDef(ctx, pool(), noBody);
  ASSERT_TRUE(id) << id.err().Text();
  EXPECT_FALSE(GetDef(ctx, pool(), *id)->Enabled);
}

}  // namespace
}  // namespace kel::alarms
