// The audited energy set-up changes on PostgreSQL: each change keeps its audit entry, a
// refusal keeps neither the write nor an entry.
#include "internal/energy/changes.hpp"

#include <functional>

#include "internal/energy/testutil_test.hpp"
#include "internal/model/errors.hpp"

namespace kel::energy {
namespace {

// Runs the changes as one fixed actor against the test database and compares short forms of the
// audit entries they leave.
class EnergyChanges : public testing::EnergyDB {
 protected:
  // Both values show up at the start of the expected lines, as "7 sue".
  const Actor sue{7, "sue"};
  core::ManualClock clock;
  size_t before = 0;

  void SetUp() override {
    EnergyDB::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it is checked here
    // before the pool is used.
    if (HasFatalFailure()) return;
    // Entries that the set-up itself caused are counted here and left out by audits().
    before = pgtest::AuditLines(ctx, pool()).size();
  }
  // The entries since the set-up, details cut to the keys they hold.
  std::vector<std::string> audits() {
    std::vector<std::string> all = pgtest::AuditLines(ctx, pool()), out;
    for (size_t i = before; i < all.size(); ++i) {
      // Everything before the first " {" is kept as it is. If a line has no details, substr keeps
      // all of it and the searches below, which start from npos, find nothing.
      const size_t details = all[i].find(" {");
      std::string line = all[i].substr(0, details);
      // Keys are added in this fixed order, so an entry with both always ends in "before after",
      // whatever their order in the details.
      for (const char* k : {"before", "after"})
        if (all[i].find(std::string("\"") + k + "\": ", details) != std::string::npos)
          line += std::string(" ") + k;
      out.push_back(std::move(line));
    }
    return out;
  }
};

// Turns an error into a short text that shows its kind: the bare field for model::Errors, the code
// and field for a core::Error. With an empty field the second form ends in a space, as in
// "NOT_FOUND ".
std::string refusal(const kel::Err& e) {
  if (const auto* list = kel::As<model::Errors>(e); list && !list->empty()) return (*list)[0].Field;
  if (const auto* ce = kel::As<core::Error>(e)) return ce->Code + " " + ce->Field;
  if (kel::Is(e, store::NotFound())) return "not found";
  return e ? e.Text() : "ok";
}

// Makes one change of each kind in turn and then compares the whole list of entries, so a missing,
// extra or misplaced entry fails the test.
TEST_F(EnergyChanges, EachChangeIsAudited) {
  auto made = SaveMeter(ctx, pool(), sue, meter(" Main ", total), clock);
  ASSERT_TRUE(made) << made.err().Text();
  EXPECT_EQ(made->Name, "Main");
  // The copy carries the new ID, which makes the next SaveMeter an update.
  Meter m = *made;
  m.Factor = 2;
  ASSERT_TRUE(SaveMeter(ctx, pool(), sue, m, clock));
  // RemoveMeter returns a plain error value, which is true on failure, so success is asserted as
  // false.
  ASSERT_FALSE(RemoveMeter(ctx, pool(), sue, made->ID, clock));
  Tariff t;
  t.Utility = "water";
  t.Price = 2;
  // The blanks around the name show that SaveTariff trims it.
  t.Bands = {Band{" Peak ", 18, 22, 3}};
  auto tariff = SaveTariff(ctx, pool(), sue, t, clock);
  ASSERT_TRUE(tariff) << tariff.err().Text();
  EXPECT_EQ(tariff->Bands.at(0).Name, "Peak");
  // Covers three rules at once: a blank address is dropped, the other is trimmed, and the currency
  // is put in capitals.
  auto s = ChangeSettings(ctx, pool(), sue, {{" ", " ops@plant.example "}, true, "eur"}, clock);
  ASSERT_TRUE(s) << s.err().Text();
  EXPECT_EQ(s->AlertEmails, std::vector<std::string>{"ops@plant.example"});
  // Without a currency the stored one stays.
  s = ChangeSettings(ctx, pool(), sue, {{}, false, std::nullopt}, clock);
  ASSERT_TRUE(s) << s.err().Text();
  EXPECT_EQ(s->Currency, "EUR");

  // The id comes from the database, so the expected lines are put together at run time. The
  // settings have no id, which shows as "-".
  const std::string id = std::to_string(made->ID);
  EXPECT_EQ(audits(), (std::vector<std::string>{"7 sue create energy_meter " + id + " after",
                                                "7 sue update energy_meter " + id + " before after",
                                                "7 sue delete energy_meter " + id + " before",
                                                "7 sue update energy_tariff water before after",
                                                "7 sue update energy_settings - before after",
                                                "7 sue update energy_settings - before after"}));
}

// The wanted texts also tell where a refusal arose: a bare field comes from the checks before the
// transaction, while "VALIDATION_FAILED name" comes from the unique rule of the database, which
// "main" breaks beside "Main".
TEST_F(EnergyChanges, RefusalsKeepNothing) {
  auto made = SaveMeter(ctx, pool(), sue, meter("Main", total), clock);
  ASSERT_TRUE(made) << made.err().Text();
  // Holds the entry for the meter just made, so the comparison below is with that state and not
  // with an empty list.
  const std::vector<std::string> kept = audits();
  const struct {
    const char* name;
    std::function<kel::Err()> change;
    std::string want;
  } cases[] = {
      {"a meter without a unit",
       [&] {
         // This utility has no default unit, so Normalize leaves the blank one in place and
         // Validate refuses it.
         Meter m = meter("Other", speed, "rate");
         m.Utility = "other";
         m.Unit = "";
         return SaveMeter(ctx, pool(), sue, m, clock).err();
       },
       "unit"},
      {"a name taken",
       [&] { return SaveMeter(ctx, pool(), sue, meter("main", speed), clock).err(); },
       "VALIDATION_FAILED name"},
      {"a removal of no meter",
       [&] { return RemoveMeter(ctx, pool(), sue, made->ID + 100, clock); }, "not found"},
      {"no such utility",
       [&] {
         // Price and bands stay at their defaults, so the utility is the only thing to refuse.
         Tariff t;
         t.Utility = "coal";
         return SaveTariff(ctx, pool(), sue, t, clock).err();
       },
       "NOT_FOUND "},
      {"an address that is none",
       [&] {
         return ChangeSettings(ctx, pool(), sue, {{"nope"}, false, {}}, clock).err();
       },
       "alertEmails"},
      {"a currency that is none",
       [&] {
         // Four letters, so CurrencyCode stops at its length check.
         return ChangeSettings(ctx, pool(), sue, {{}, false, "euro"}, clock).err();
       },
       "currency"},
  };
  for (const auto& c : cases) {
    // The change runs inside this line; the entries must be read after it.
    EXPECT_EQ(refusal(c.change()), c.want) << c.name;
    EXPECT_EQ(audits(), kept) << c.name;
  }
  // Looks at the meters themselves, since the audit list alone would not show a row written
  // without an entry.
  auto meters = ListMeters(ctx, pool());
  ASSERT_TRUE(meters) << meters.err().Text();
  EXPECT_EQ(meters->size(), 1u);
}

}  // namespace
}  // namespace kel::energy
