// NotSkippedSQL on a real historian table.
#include "internal/store/history.hpp"

#include <gtest/gtest.h>

#include "internal/pgtest/pgtest.hpp"

namespace kel::store {
namespace {

class History : public pgtest::DBTest {};

// Runs the condition inside a real query, since only the server can show that the placeholder
// number, the quoted column and the bound name fit together.
TEST_F(History, NotSkippedKeepsValuesAndNamedQualities) {
  // The second column's name holds an apostrophe, so it must work both as a quoted identifier and
  // as a bound text. In the last row the SQL literal doubles it, and the stored key is it's.
  for (std::string_view sql : {
           "CREATE TABLE data.line1 (ts timestamptz NOT NULL, speed real, \"it's\" real, "
           "_quality jsonb)",
           "INSERT INTO data.line1 VALUES "
           "('2026-01-01T00:00:00Z', 1, NULL, NULL), "                         // a value
           "('2026-01-01T00:00:01Z', NULL, NULL, '{\"speed\": \"bad\"}'), "    // named
           "('2026-01-01T00:00:02Z', NULL, NULL, '{\"other\": \"stale\"}'), "  // another one
           "('2026-01-01T00:00:03Z', NULL, NULL, NULL), "                      // skipped
           "('2026-01-01T00:00:04Z', NULL, NULL, '{\"it''s\": \"bad\"}')",
       }) {
    auto r = pool().Exec(ctx, sql);
    ASSERT_TRUE(r) << r.err().Text();
  }
  struct Case {
    std::string_view column;
    std::vector<std::string> want;
  } cases[] = {
      {"speed", {"2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z"}},
      {"it's", {"2026-01-01T00:00:04Z"}},
  };
  for (const auto& c : cases) {
    // With one argument already present the helper must use $2, not $1. The value lies before
    // every row, so the time bound removes none.
    Args args{std::string("2025-12-31T00:00:00Z")};
    auto cond = NotSkippedSQL(c.column, args);
    ASSERT_TRUE(cond) << cond.err().Text();
    if (c.column == "speed") {
      EXPECT_EQ(*cond, " AND (\"speed\" IS NOT NULL OR jsonb_exists(_quality, $2))");
    }
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1].Text(), c.column);
    auto rows = pool().Query(
        ctx,
        "SELECT to_char(ts AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM data.line1 "
        "WHERE ts > $1::timestamptz" +
            *cond + " ORDER BY ts",
        args);
    ASSERT_TRUE(rows) << rows.err().Text();
    std::vector<std::string> got;
    while (rows->Next()) got.push_back(*rows->Current().Get<std::string>(0));
    // Next() returning false ends the loop, so an error is asked for separately before the rows
    // are compared.
    ASSERT_FALSE(rows->Error()) << rows->Error().Text();
    EXPECT_EQ(got, c.want) << c.column;
  }
}

}  // namespace
}  // namespace kel::store
