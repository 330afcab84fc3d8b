// The own-database and writer rules of the changes through package sqlconn, as tables.
#include "internal/sqlconn/changes.hpp"

#include <gtest/gtest.h>

#include "internal/sqlconn/testing.hpp"

namespace kel::sqlconn {
namespace {

// Runs two tables of cases, one through IsOwnDatabase and one through CheckWriter. Each case
// starts from a new testing::PlantDB() and overwrites just the fields under test, so no case
// depends on another. The first table settles when a connection points at a given OwnDatabase, the
// second which role may write and with what refusal.
TEST(OwnDatabase, ByHostPortAndName) {
  const OwnDatabase own{"", 5433, "tolvane"};
  struct Case {
    std::string engine, host;
    int port;
    std::string database;
    bool own;
  } cases[] = {
      {"postgres", "localhost", 5433, "tolvane", true},
      {"postgres", "127.0.0.1", 5433, "tolvane", true},
      {"postgres", "[::1]", 5433, "tolvane", true},
      {"postgres", "LOCALHOST", 5433, "tolvane", true},
      {"postgres", "/run/postgresql", 5433, "tolvane", true},
      {"postgres", "localhost", 5432, "tolvane", false},
      {"postgres", "localhost", 5433, "plant", false},
      {"postgres", "db.local", 5433, "tolvane", false},
      {"mysql", "localhost", 5433, "tolvane", false},
  };
  for (const Case& c : cases) {
    Connection x = testing::PlantDB();
    x.Engine = c.engine;
    x.Host = c.host;
    x.Port = c.port;
    x.Database = c.database;
    EXPECT_EQ(IsOwnDatabase(x, own), c.own) << c.engine << " " << c.host << ":" << c.port;
  }
  EXPECT_TRUE(
      IsOwnDatabase(testing::PlantDB(), OwnDatabaseOf("postgres://kel@DB.local:5432/plant")));
  // With no port or database in the text, the port falls back to 5432 and the database to the user
  // name.
  const OwnDatabase fromUser = OwnDatabaseOf("host=/tmp user=kel");
  EXPECT_EQ(fromUser.port, 5432);
  EXPECT_EQ(fromUser.database, "kel");
}

// An admin is refused while writing is off, yet passes where supervisor is required, so a higher
// role satisfies a lower one.
TEST(SQLWriter, WriteSwitchAndRole) {
  struct Case {
    bool allow;
    std::string writeRole, role, message;
  } cases[] = {
      {false, "supervisor", "admin",
       "Writing is turned off for this connection. An administrator can turn it on."},
      {true, "admin", "supervisor", "Only a admin may write through this connection."},
      {true, "supervisor", "viewer", "Only a supervisor may write through this connection."},
      {true, "supervisor", "supervisor", ""},
      {true, "supervisor", "admin", ""},
  };
  for (const Case& c : cases) {
    Connection x = testing::PlantDB();
    x.AllowWrite = c.allow;
    x.WriteRole = c.writeRole;
    kel::Err e = CheckWriter(x, c.role);
    // An empty message marks a case that must be allowed.
    if (c.message.empty()) {
      EXPECT_FALSE(e) << c.role << ": " << e.Text();
      continue;
    }
    // ASSERT_TRUE ends the test on a null pointer, because ce is dereferenced right after.
    const core::Error* ce = testing::coreErr(e);
    ASSERT_TRUE(ce) << c.role << ": " << e.Text();
    EXPECT_EQ(ce->Code, "FORBIDDEN");
    EXPECT_EQ(ce->Message, c.message);
  }
}

}  // namespace
}  // namespace kel::sqlconn
