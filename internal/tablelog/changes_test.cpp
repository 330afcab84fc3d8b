// The data-table changes that own their transaction: switching logging and the snapshot's
// refusals and audit entry, against a real database.
#include "internal/tablelog/changes.hpp"

#include <gtest/gtest.h>

#include "internal/core/core.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/tables.hpp"
#include "internal/tablelog/testutil_test.hpp"

namespace kel::tablelog {
namespace {

using testing::TableDB;

class Changes : public TableDB {};

// A logger whose snapshot answers err and that reports the tables in loaded.
class Logger final : public Tables {
 public:
  // Left empty it means success, which the last part of the snapshot test relies on.
  kel::Err err;
  std::vector<int64_t> loaded;
  // Records the source of each Snapshot call, so a test can check that the user's name reaches the
  // logger.
  std::vector<std::string> sources;

  BufferHealth Buffer() const override { return {}; }
  bool Paused() const override { return false; }
  kel::Err Snapshot(int64_t, std::string_view source) override {
    sources.emplace_back(source);
    return err;
  }
  std::vector<TableStatus> Status() const override {
    std::vector<TableStatus> out;
    for (int64_t id : loaded) {
      TableStatus st;
      // TakeSnapshot looks only at the ID when it searches the status list; the state text below
      // has no effect on it.
      st.ID = id;
      st.Status = "logging";
      out.push_back(st);
    }
    return out;
  }
  void TableChanged(int64_t) override {}
};

TEST_F(Changes, SwitchingLoggingIsAuditedAndAMissingTableIsNotFound) {
  auto made = SaveDefinition(ctx, pool(), "alice", 0, request("line1", {tagColumn(speed)}));
  ASSERT_TRUE(made) << pgtest::Describe(made.err());
  const int64_t id = made->Table.ID;
  auto off = SetEnabled(ctx, pool(), "bob", id, false);
  ASSERT_TRUE(off) << pgtest::Describe(off.err());
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(auditDetails(id, "disable"), "{\"after\": {\"enabled\": false}}");
  // No definition has id 999. SetEnabled notices through its count of updated rows, RemoveColumn
  // through an error from one of its steps.
  EXPECT_EQ(pgtest::Describe(SetEnabled(ctx, pool(), "bob", 999, true).err()), "not found");
  EXPECT_EQ(pgtest::Describe(RemoveColumn(ctx, pool(), "bob", 999, 1).err()), "not found");
  // Saving a new definition leaves "ddl" and then "create"; switching it off adds the single
  // "disable".
  EXPECT_EQ(audit(id), (std::vector<std::string>{"ddl", "create", "disable"}));
}

TEST_F(Changes, ASnapshotIsAuditedOnlyWhenTheLoggerWroteIt) {
  auto on = SaveDefinition(ctx, pool(), "alice", 0, request("running", {tagColumn(speed)}));
  auto off = SaveDefinition(ctx, pool(), "alice", 0, request("stopped", {tagColumn(count)}));
  ASSERT_TRUE(on) << pgtest::Describe(on.err());
  ASSERT_TRUE(off) << pgtest::Describe(off.err());
  // Makes the store disagree with a logger that has not loaded this table, which the "switched off
  // in the store" case needs.
  ASSERT_TRUE(SetEnabled(ctx, pool(), "alice", off->Table.ID, false));
  const int64_t onID = on->Table.ID, offID = off->Table.ID;
  // Matches none of the three named refusals, so the outcome depends on whether the table is
  // loaded and, if not, on what the store says.
  const kel::Err other = kel::Err::New("the writer stopped");
  const std::string refused = "SNAPSHOT_REFUSED: ";
  // In each case err is the logger's answer, loaded is what its Status lists, and want is the
  // whole described error. The refused prefix is absent where an error must come through without
  // the SNAPSHOT_REFUSED code.
  const struct {
    const char* name;
    bool running;
    kel::Err err;
    std::vector<int64_t> loaded;
    int64_t id;
    std::string want;
  } cases[] = {
      {"no logger", false, {}, {}, onID, refused + "Logging is not running"},
      {"switched off", true, SwitchedOff(), {onID}, onID, refused + SwitchedOff().Text()},
      {"no columns", true, NoColumns(), {onID}, onID, refused + NoColumns().Text()},
      {"paused", true, LoggingPaused(), {onID}, onID, refused + LoggingPaused().Text()},
      {"not loaded, switched off in the store",
       true,
       other,
       {},
       offID,
       refused + SwitchedOff().Text()},
      {"not loaded, switched on in the store",
       true,
       other,
       {},
       onID,
       refused + "Logging is not running"},
      {"not loaded, not stored", true, other, {}, 999, "not found"},
      {"loaded: the logger's own failure", true, other, {onID}, onID, other.Text()},
  };
  for (const auto& c : cases) {
    // A fresh logger per case keeps one case's answer and loaded tables out of the next; a case
    // that is not running passes a null pointer instead.
    Logger logger;
    logger.err = c.err;
    logger.loaded = c.loaded;
    EXPECT_EQ(
        pgtest::Describe(TakeSnapshot(ctx, pool(), c.running ? &logger : nullptr, "bob", c.id)),
        c.want)
        << c.name;
  }
  // Several cases above failed on this table, yet only the entries from saving it are there:
  // refusals and failures leave no audit trace.
  EXPECT_EQ(audit(onID), (std::vector<std::string>{"ddl", "create"}));

  Logger logger;
  logger.loaded = {onID};
  ASSERT_EQ(pgtest::Describe(TakeSnapshot(ctx, pool(), &logger, "bob", onID)), "none");
  EXPECT_EQ(logger.sources, std::vector<std::string>{"bob"});
  // The one successful call adds exactly one entry after those from saving.
  EXPECT_EQ(audit(onID), (std::vector<std::string>{"ddl", "create", "snapshot"}));
}

}  // namespace
}  // namespace kel::tablelog
