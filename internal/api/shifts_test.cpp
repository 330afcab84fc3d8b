// The shift list against the run's PostgreSQL: a valid setting, and every kind of bad
// setting falling back to the three default shifts.
#include "internal/api/shifts.hpp"

#include <gtest/gtest.h>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

class ShiftsDB : public pgtest::DBTest {};

std::string text(const std::vector<aggregate::ShiftDef>& list) {
  std::string out;
  for (const auto& s : list) out += s.name + "@" + s.start + " ";
  return out;
}

TEST_F(ShiftsDB, SettingOrDefaults) {
  const std::string def = "A@06:00 B@14:00 C@22:00 ";
  EXPECT_EQ(text(Shifts(ctx, pool())), def);  // never written
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"([{"name":"Early","start":"05:30"},{"name":"Late","start":"17:30"}])",
       "Early@05:30 Late@17:30 "},
      {R"([])", def},                                                           // no shift at all
      {R"({"name":"A","start":"06:00"})", def},                                 // not a list
      {R"([{"name":"A","start":6}])", def},                                     // not a text
      {R"([{"name":"A","start":"25:00"}])", def},                               // no valid time
      {R"([{"name":"A","start":"06:00"},{"name":"A","start":"07:00"}])", def},  // same name
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(store::PutSetting(ctx, pool(), "shifts", c.json));
    EXPECT_EQ(text(Shifts(ctx, pool())), c.want) << c.json;
  }
}

// A database that answers no query, as during an outage.
class DownQ : public store::Q {
 public:
  Result<store::CommandTag> Exec(const core::Context&, std::string_view,
                                 const store::Args&) override {
    return Err::New("connection refused");
  }
  Result<store::Rows> Query(const core::Context&, std::string_view, const store::Args&) override {
    return Err::New("connection refused");
  }
  store::RowResult QueryRow(const core::Context&, std::string_view, const store::Args&) override {
    return store::RowResult(Err::New("connection refused"));
  }
};

TEST_F(ShiftsDB, PlanKeepsTheLastListReadThroughAnOutage) {
  DownQ down;
  ShiftPlan fresh;
  EXPECT_EQ(text(fresh.Read(ctx, down)), "A@06:00 B@14:00 C@22:00 ");  // never read: defaults
  EXPECT_FALSE(ReadShifts(ctx, down));

  ASSERT_FALSE(
      store::PutSetting(ctx, pool(), "shifts",
                        R"([{"name":"Early","start":"05:30"},{"name":"Late","start":"17:30"}])"));
  ShiftPlan plan;
  const std::string stored = "Early@05:30 Late@17:30 ";
  EXPECT_EQ(text(plan.Read(ctx, pool())), stored);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text(plan.Read(ctx, down)), stored);
  EXPECT_EQ(text(fresh.Read(ctx, pool())), stored);  // the first good read replaces defaults

  ASSERT_FALSE(store::PutSetting(ctx, pool(), "shifts", R"([{"name":"Day","start":"07:00"}])"));
  EXPECT_EQ(text(plan.Read(ctx, pool())), "Day@07:00 ");
  EXPECT_EQ(text(plan.Read(ctx, down)), "Day@07:00 ");
}

}  // namespace
}  // namespace kel::api
