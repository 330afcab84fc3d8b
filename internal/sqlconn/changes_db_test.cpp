// The saves, the delete and a row write through package sqlconn with their audit entries,
// against the run's PostgreSQL; the outside database is a scripted stand-in.
#include <gtest/gtest.h>

#include "internal/core/jsonvalue.hpp"
#include "internal/model/errors.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/sqlconn/changes.hpp"
#include "internal/sqlconn/testing.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/errors.hpp"

namespace kel::sqlconn {
namespace {

// The own database has an empty host, meaning the local socket, so the refusal of "localhost"
// below also tests that local names count as equal.
class ChangesDB : public pgtest::DBTest {
 protected:
  const Sealer sealer = NewSealer("server secret");
  const Actor sue{7, "sue", "admin"};
  const OwnDatabase own{"", 5432, "tolvane"};
};

// Anything but a single field error comes back as text that matches no expected field, so a failed
// comparison prints the real error.
std::string fieldOf(const kel::Err& e) {
  const model::Errors* list = kel::As<model::Errors>(e);
  return list && list->size() == 1 ? (*list)[0].Field : "not one field: " + e.Text();
}

// Follows one connection through create, refused edits, a rename and a delete. The count of three
// entries at the end shows that refused attempts leave nothing in the log.
TEST_F(ChangesDB, SavesAndDeleteAreRefusedOrAudited) {
  Connection first = testing::PlantDB();
  first.Port = 0;  // the engine's own
  Result<Connection> made = SaveConnection(ctx, pool(), sealer, sue, first, own);
  ASSERT_TRUE(made) << made.err().Text();
  EXPECT_EQ(made->Port, 5432);
  EXPECT_TRUE(made->PasswordSet);
  EXPECT_TRUE(made->Password.empty());
  const int64_t id = made->ID;

  struct Case {
    std::string name;
    std::function<void(Connection&)> edit;
    std::string field;
  };
  // Each case edits the stored connection with a blank password. The first is stopped by Validate,
  // the second by IsOwnDatabase and the last two by the comparison with the stored server. The
  // second expects "database" because that check runs before the stored password is considered.
  const std::vector<Case> refusals = {
      {"a broken name", [](Connection& c) { c.Name = "a/b"; }, "name"},
      {"the own database",
       [](Connection& c) {
         c.Host = "localhost";
         c.Database = "tolvane";
       },
       "database"},
      {"another server without the password", [](Connection& c) { c.Host = "db2.local"; },
       "password"},
      {"another user without the password", [](Connection& c) { c.Username = "kel2"; }, "password"},
  };
  for (const Case& c : refusals) {
    Connection x = testing::PlantDB();
    x.ID = id;
    x.Password.clear();
    c.edit(x);
    EXPECT_EQ(fieldOf(SaveConnection(ctx, pool(), sealer, sue, x, own).err()), c.field) << c.name;
  }
  Connection unknown = testing::PlantDB();
  // This id was never stored. The blank password makes CheckConnection look it up, so the save
  // fails before its transaction starts.
  unknown.ID = id + 1;
  unknown.Password.clear();
  EXPECT_TRUE(
      kel::Is(SaveConnection(ctx, pool(), sealer, sue, unknown, own).err(), store::NotFound()));

  // The same server without the password keeps it.
  Connection renamed = testing::PlantDB();
  renamed.ID = id;
  renamed.Password.clear();
  renamed.Name = "Plant DB 2";
  ASSERT_TRUE(SaveConnection(ctx, pool(), sealer, sue, renamed, own));
  EXPECT_EQ(GetWithPassword(ctx, pool(), sealer, id)->Password, "pw1");
  // An Err is true when it holds an error, so false here means the delete succeeded.
  ASSERT_FALSE(DeleteConnection(ctx, pool(), sue, id));
  // The second delete fails on reading the row, before any entry is written.
  EXPECT_TRUE(kel::Is(DeleteConnection(ctx, pool(), sue, id), store::NotFound()));

  const std::vector<store::AuditEntry> got = auditLog();  // newest first
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> actions;
  for (const store::AuditEntry& e : got) {
    actions.push_back(e.Action);
    EXPECT_EQ(e.UserID, std::optional<int64_t>(7));
    EXPECT_EQ(e.Username, "sue");
    EXPECT_EQ(e.Entity, "sql_connection");
    EXPECT_EQ(e.EntityID, std::to_string(id));
    // The password must not show up anywhere in the details, even though it was given at creation.
    EXPECT_EQ(e.Details.find("pw1"), std::string::npos);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"delete", "update", "create"}));
  auto update = core::ParseJSON(got[1].Details);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->at("before").at("name"), "Plant DB");
  EXPECT_EQ(update->at("after").at("name"), "Plant DB 2");
}

TEST_F(ChangesDB, ARowWriteIsRecordedBeforeItsCommit) {
  Connection c = testing::PlantDB();
  // This connection is never saved; the id only has to appear as the entries' EntityID.
  c.ID = 42;
  c.Engine = "sqlserver";
  auto script = testing::sqlServerScript({testing::row(1, "old")});
  auto client = OpenWith(c, std::make_unique<testing::FakeDriver>(script));
  WriteRequest req{"dbo", "t", {{"k", 1}}, {{"v", "new"}}, ""};
  // The version comes from a preview and is kept for all the writes below.
  req.Version = client->Preview(ctx, req)->Version;

  const Actor viewer{8, "vic", "viewer"};
  Result<Change> refused = WriteRow(ctx, pool(), *client, viewer, c, req, core::RealClock(), {});
  EXPECT_EQ(core::CodeOf(refused.err()), "FORBIDDEN");
  // CheckWriter refuses the viewer before the client is used, so not even an attempt is logged.
  EXPECT_TRUE(auditLog().empty());

  ASSERT_TRUE(WriteRow(ctx, pool(), *client, sue, c, req, core::RealClock(), {}));
  // From here the scripted database refuses the commit, after the sql_write entry has already been
  // stored.
  script->commitErr = kel::Err::New("deadlock victim");
  EXPECT_FALSE(WriteRow(ctx, pool(), *client, sue, c, req, core::RealClock(), {}));

  const std::vector<store::AuditEntry> got = auditLog();  // newest first
  std::vector<std::string> actions;
  for (const store::AuditEntry& e : got) {
    actions.push_back(e.Action);
    EXPECT_EQ(e.UserID, std::optional<int64_t>(7));
    EXPECT_EQ(e.EntityID, "42");
    auto d = core::ParseJSON(e.Details);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->at("connection"), "Plant DB");
    EXPECT_EQ(d->at("table"), "t");
    // Holds for the second write too, because the scripted row still reads "old" after the first.
    EXPECT_EQ(d->at("before").at("v"), "old");
    EXPECT_EQ(d->at("mode"), "update");
  }
  // Newest first: the refused write left its failure and the entry made before its commit, and the
  // oldest belongs to the write that succeeded.
  EXPECT_EQ(actions, (std::vector<std::string>{"sql_write_failed", "sql_write", "sql_write"}));
}

}  // namespace
}  // namespace kel::sqlconn
