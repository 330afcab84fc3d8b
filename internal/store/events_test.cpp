// System events against a real server: the time since the previous event of a subject
// (computed before any filter), filters and limits, batch inserts that are all or
// nothing, pruning, the JSON form and the database's process ids.
#include <algorithm>

#include "internal/core/json.hpp"
#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/events.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

using kel::testing::At;

// Checks the event functions against a database through a fixture whose seed gives seven events
// with ids 1 to 7. The tests name rows by these ids, so the order of the seeded events is part of
// the expectations. The listing and pruning tests start from the seed, while the batch test builds
// its own rows to reach the limits and the refusals.
class EventsDB : public testing::AccountDB {
 protected:
  void seed() {
    const NewSystemEvent evs[] = {
        {At("2026-03-01T08:00:00Z"), "service", "polling", "stopped", "", ""},
        {At("2026-03-01T08:00:01.2345Z"), "service", "polling", "started", "", ""},
        {At("2026-03-01T08:00:02Z"), "device", "polling", "offline", "", ""},
        {At("2026-03-01T08:00:05Z"), "service", "polling", "paused", "", ""},
        {At("2026-03-01T08:00:05Z"), "service", "polling", "stopped", "", ""},
        {At("2026-03-01T08:00:06Z"), "server", "tolvane", "started", "", ""},
    };
    // The batch takes ids 1 to 6 and the single append gets 7, so both ways of inserting feed the
    // listing tests.
    ASSERT_FALSE(InsertSystemEvents(ctx, pool(), evs));
    ASSERT_FALSE(AppendSystemEvent(ctx, pool(), At("2026-03-01T08:01:00Z"), "database", "postgres",
                                   "unreachable", "timeout", "admin"));
    // Row 4 moves behind row 5 in the table, so only the id orders the two equal times.
    exec("UPDATE system_events SET detail = '' WHERE id = 4");
  }
  std::vector<int64_t> ids(const std::vector<SystemEvent>& evs) {
    std::vector<int64_t> out;
    for (const auto& e : evs) out.push_back(e.ID);
    return out;
  }
};

TEST_F(EventsDB, ListFiltersAndKeepsTheTimeSinceThePreviousEvent) {
  seed();
  struct Case {
    const char* name;
    SystemEventFilter f;
    std::vector<int64_t> ids;
  };
  // Rows 4 and 5 share one time, which the bounds case uses as its upper edge, with row 3 on the
  // lower one. Problems only drops 2 and 6, the two started events.
  const Case cases[] = {
      {"everything, newest first, ties by id", {}, {7, 6, 5, 4, 3, 2, 1}},
      {"kind", {.Kind = "service"}, {5, 4, 2, 1}},
      {"subject across kinds", {.Subject = "polling"}, {5, 4, 3, 2, 1}},
      {"problems only", {.ProblemsOnly = true}, {7, 5, 4, 3, 1}},
      {"both bounds inclusive",
       {.From = At("2026-03-01T08:00:02Z"), .To = At("2026-03-01T08:00:05Z")},
       {5, 4, 3}},
      {"problems in a window",
       {.From = At("2026-03-01T08:00:03Z"), .ProblemsOnly = true},
       {7, 5, 4}},
      {"limit", {.Limit = 2}, {7, 6}},
  };
  // Same kind and subject only; 1234.5 ms rounds up; equal times give 0.
  const std::map<int64_t, int64_t> previousMs = {{1, 0}, {2, 1235}, {3, 0}, {4, 3766},
                                                 {5, 0}, {6, 0},    {7, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto evs = ListSystemEvents(ctx, pool(), c.f);
    ASSERT_TRUE(evs) << evs.err().Text();
    EXPECT_EQ(ids(*evs), c.ids);
    // The gaps must be the same under every filter. Row 4 follows row 2 by 3765.5 ms, rounded to
    // 3766, and keeps that value in the problems case although row 2 is filtered out. Row 3 shares
    // the subject polling but is a device, so it has no predecessor.
    for (const SystemEvent& e : *evs) EXPECT_EQ(e.PreviousMs, previousMs.at(e.ID)) << e.ID;
  }

  // The two newest events cover both JSON forms: row 7 has a detail and a username, row 6 has
  // neither and must leave out both keys.
  auto all = ListSystemEvents(ctx, pool(), {});
  ASSERT_TRUE(all) << all.err().Text();
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  WriteJSON(w, (*all)[0]);
  WriteJSON(w, (*all)[1]);
  w.EndArray();
  EXPECT_EQ(out, R"([{"id":7,"ts":"2026-03-01T08:01:00Z","kind":"database","subject":"postgres",)"
                 R"("event":"unreachable","detail":"timeout","username":"admin","previousMs":0},)"
                 R"({"id":6,"ts":"2026-03-01T08:00:06Z","kind":"server","subject":"tolvane",)"
                 R"("event":"started","previousMs":0}])");
}

TEST_F(EventsDB, BatchesAreAllOrNothingAndLimitsAreBounded) {
  std::vector<NewSystemEvent> batch;
  // 600 rows exceed the default limit of 500, so the listings below can tell the fallback from a
  // full result.
  for (int i = 0; i < 600; ++i)
    batch.push_back({At("2026-03-01T08:00:00Z") + std::chrono::seconds(i), "device",
                     "m" + std::to_string(i % 7), "online", "", ""});
  ASSERT_FALSE(InsertSystemEvents(ctx, pool(), batch));
  // Ids follow the order given.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM (SELECT id, ts, lag(ts) OVER (ORDER BY id) p "
                            "FROM system_events) x WHERE p > ts"),
            0);

  // The first row is valid and the second has a kind the table refuses. The count of 601 further
  // down proves that the valid row was not kept either: 600 from the batch and one from the single
  // append.
  const NewSystemEvent bad[] = {
      {At("2026-03-02T08:00:00Z"), "service", "a", "started", "", ""},
      {At("2026-03-02T08:00:01Z"), "planet", "b", "started", "", ""},
  };
  EXPECT_TRUE(InsertSystemEvents(ctx, pool(), bad));
  EXPECT_FALSE(AppendSystemEvent(ctx, pool(), At("2026-03-02T08:00:00Z"), "service", "a", "started",
                                 "", ""));
  EXPECT_TRUE(
      AppendSystemEvent(ctx, pool(), At("2026-03-02T08:00:00Z"), "moon", "a", "started", "", ""));
  EXPECT_FALSE(InsertSystemEvents(ctx, pool(), {}));
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM system_events"), 601);

  // Zero, too large and negative limits all fall back to 500; 5000 is not cut down to 2000.
  for (int limit : {0, 5000, -1}) {
    auto evs = ListSystemEvents(ctx, pool(), {.Limit = limit});
    ASSERT_TRUE(evs) << evs.err().Text();
    EXPECT_EQ(evs->size(), 500u) << limit;
  }
  // 2000 is the largest accepted limit, and it returns all 601 rows.
  auto most = ListSystemEvents(ctx, pool(), {.Limit = 2000});
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 601u);
}

TEST_F(EventsDB, PruneDeletesOnlyOlderEvents) {
  seed();
  auto none = PruneSystemEvents(ctx, pool(), At("2026-03-01T07:00:00Z"));
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_EQ(*none, 0);
  // Rows 1 to 3 are older than the bound and go. Rows 4 and 5 lie exactly on it and stay, because
  // the comparison is strict.
  auto some = PruneSystemEvents(ctx, pool(), At("2026-03-01T08:00:05Z"));
  ASSERT_TRUE(some) << some.err().Text();
  EXPECT_EQ(*some, 3);
  auto left = ListSystemEvents(ctx, pool(), {});
  ASSERT_TRUE(left);
  // Row 4 is last in the list, at index 3. Its gap was 3766 ms while row 2 existed.
  EXPECT_EQ(ids(*left), (std::vector<int64_t>{7, 6, 5, 4}));
  // The predecessor is gone: the times follow what is left.
  EXPECT_EQ((*left)[3].PreviousMs, 0);
}

TEST_F(EventsDB, DatabasePIDsIncludeOurConnections) {
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn) << conn.err().Text();
  // The query runs on the very connection whose process id is looked for, so that process is
  // certain to be alive and attached to this database while the list is made.
  const int64_t pid = (*conn)->BackendPID();
  auto pids = DatabasePIDs(ctx, **conn);
  ASSERT_TRUE(pids) << pids.err().Text();
  EXPECT_NE(std::find(pids->begin(), pids->end(), pid), pids->end());
  EXPECT_GE(pids->size(), 2u);  // the server's background processes too
}

}  // namespace
}  // namespace kel::store
