// The writes switch against the run's PostgreSQL (KEL_TEST_PG).
#include <gtest/gtest.h>

#include "internal/app/writes.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel::app {
namespace {

class WritesSwitchDB : public pgtest::DBTest {};

TEST_F(WritesSwitchDB, OnlyAStoredFalseOverrides) {
  EXPECT_TRUE(WritesSwitch(ctx, pool(), true)) << "no setting";
  EXPECT_FALSE(WritesSwitch(ctx, pool(), false));
  struct Case {
    std::string stored;
    bool configured, want;
  } cases[] = {
      {"false", true, false},    {"true", false, false}, {"true", true, true},
      {"\"false\"", true, true}, {"0", true, true},      {"null", true, true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(store::PutSetting(ctx, pool(), "writes_enabled", c.stored));
    EXPECT_EQ(WritesSwitch(ctx, pool(), c.configured), c.want) << c.stored;
  }
  ASSERT_FALSE(pool().Exec(ctx, "DROP TABLE settings CASCADE").err());
  EXPECT_TRUE(WritesSwitch(ctx, pool(), true))
      << "an unreadable setting keeps the configured value";
}

}  // namespace
}  // namespace kel::app
