// The recorder against the real database: an orderly stop loses nothing queued.
#include "internal/services/storesink.hpp"

#include <gtest/gtest.h>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/events.hpp"

namespace kel::services {
namespace {

class RecorderDB : public pgtest::DBTest {};

// Queues 1200 events and drains them with a single Flush call, then checks both the recorder's
// queue and the table, since an empty queue alone would not show that the rows arrived.
TEST_F(RecorderDB, OrderlyStopWritesEverythingQueued) {
  StoreEventSink sink(pool());
  Recorder rec(sink, core::Logger(core::NewJSONHandler([](core::Level, std::string_view) {},
                                                       core::Level::Error)));
  // The writer has stopped (as at shut-down) with everything still queued.
  for (int i = 0; i < 1200; ++i)
    rec.Record({.kind = "server",
                .subject = "tolvane",
                .event = "tick " + std::to_string(i),
                .detail = {},
                .username = {}});
  // Err tests true on failure, so ASSERT_FALSE here means the flush succeeded.
  ASSERT_FALSE(rec.Flush(ctx)) << "flush after stop";
  EXPECT_EQ(rec.Pending(), 0u);

  // Each event text carries its own loop number, so the two counts tell the faults apart: a lost
  // event lowers both, while one written twice raises only the first.
  auto rows = pool().QueryRow(ctx,
                              "SELECT count(*), count(DISTINCT event) FROM system_events "
                              "WHERE event LIKE 'tick %'");
  int64_t n = 0, distinct = 0;
  ASSERT_FALSE(rows.Scan(n, distinct));
  EXPECT_EQ(n, 1200);
  EXPECT_EQ(distinct, 1200) << "no event written twice";
}

TEST_F(RecorderDB, RefusedBatchStaysQueued) {
  StoreEventSink sink(pool());
  Recorder rec(sink, core::Logger(core::NewJSONHandler([](core::Level, std::string_view) {},
                                                       core::Level::Error)));
  rec.Record({.kind = "server", .subject = "s", .event = "kept", .detail = {}, .username = {}});
  // This row makes the insert fail, and the batch is all or nothing, so a valid event queued
  // beside it is not written either.
  rec.Record({.kind = "no such kind",
              .subject = "s",
              .event = "refused by the table",
              .detail = {},
              .username = {}});
  EXPECT_TRUE(rec.Flush(ctx)) << "the table refuses an unknown kind";
  EXPECT_GT(rec.Pending(), 0u) << "a failed batch is retried, not dropped";
}

}  // namespace
}  // namespace kel::services
