// The MySQL back end against the throwaway MariaDB of scripts/test (KEL_TEST_MARIADB).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>

#include "internal/core/core.hpp"
#include "internal/sqlconn/client.hpp"
#include "internal/sqlconn/testing.hpp"

namespace kel::sqlconn {
namespace {

using testing::coreErr;

// Runs the client against a real MariaDB with a database and user made for each test. SetUp logs
// in as the administrator, creates both and fills a small items table, then points conn_ at them;
// TearDown drops them again. The tests use only conn_, so they run with the rights of an ordinary
// user. An unset variable skips the tests, while a malformed one fails them.
class MariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("KEL_TEST_MARIADB");
    // scripts/test starts a MariaDB when it can and says so when it cannot.
    if (!env || !*env) GTEST_SKIP() << "KEL_TEST_MARIADB is not set: no MariaDB to test against";
    std::optional<Connection> admin = testing::MariaDBAdmin();
    ASSERT_TRUE(admin) << "KEL_TEST_MARIADB is not user:password@host:port: " << env;
    admin_ = *admin;
    // The process id keeps test processes running at the same time apart. The DROP statements
    // below clear anything left under the same name.
    name_ = "kel_my_" + std::to_string(::getpid());
    for (const std::string& sql :
         {"DROP DATABASE IF EXISTS " + name_, "DROP USER IF EXISTS '" + name_ + "'@'127.0.0.1'",
          "CREATE DATABASE " + name_,
          "CREATE USER '" + name_ + "'@'127.0.0.1' IDENTIFIED BY 'plantx'",
          "GRANT ALL ON " + name_ + ".* TO '" + name_ + "'@'127.0.0.1'",
          "CREATE TABLE " + name_ +
              ".items (id BIGINT PRIMARY KEY, label VARCHAR(40) NOT NULL, qty INT, at DATETIME, "
              "raw BLOB)",
          "INSERT INTO " + name_ +
              ".items VALUES (1, 'a5%_xB', 3, '2026-10-30 14:30:00', x'0102'), (2, 'a5xxb', 4, "
              "NULL, NULL), (9007199254740992, 'big', NULL, NULL, NULL), (9007199254740993, "
              "'A5%_XZ', NULL, NULL, NULL)"})
      ASSERT_FALSE(adminExec(sql)) << sql << ": " << adminExec(sql).Text();
    // Host, port and the remaining settings come from the administrator's connection; only
    // database and login differ.
    conn_ = admin_;
    conn_.Database = name_;
    conn_.Username = name_;
    conn_.Password = "plantx";
  }
  // googletest also calls this after SetUp failed part way, so IF EXISTS covers objects not made
  // yet and the results are ignored.
  void TearDown() override {
    (void)adminExec("DROP DATABASE IF EXISTS " + name_);
    (void)adminExec("DROP USER IF EXISTS '" + name_ + "'@'127.0.0.1'");
  }
  kel::Err adminExec(const std::string& sql) { return testing::ExecAs(admin_, sql); }
  Connection admin_, conn_;
  std::string name_;
};

TEST_F(MariaDB, ReadAndGuardedWrites) {
  core::Context ctx;
  Result<std::unique_ptr<Client>> c = Open(conn_);
  ASSERT_TRUE(c);
  Result<std::vector<Column>> cols = (*c)->Columns(ctx, name_, "items");
  ASSERT_TRUE(cols) << cols.err().Text();
  ASSERT_EQ(cols->size(), 5u);
  EXPECT_TRUE((*cols)[0].Key);
  EXPECT_EQ((*cols)[3].Class, "datetime");

  // The filter must take % and _ literally: as wildcards they would also match a5xxb and give
  // three rows. It must ignore case as well, because A5%_XZ counts.
  Query q{name_, "items", {}, {{"label", "contains", "5%_x", nullptr}}, "id", false, 1, 10};
  Result<ReadResult> r = (*c)->Read(ctx, q);
  ASSERT_TRUE(r) << r.err().Text();
  ASSERT_EQ(r->Total, 2);
  EXPECT_EQ(r->Rows[0][0], "1");
  EXPECT_EQ(r->Rows[0][3], "\"2026-10-30T14:30:00Z\"");
  EXPECT_EQ(r->Rows[0][4], "\"(binary, 2 bytes)\"");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the cell is a JSON string. 2^53
  // itself, checked below, stays a number.
  EXPECT_EQ(r->Rows[1][0], "\"9007199254740993\"");
  q.Filters = {{"id", "gte", "9007199254740992", nullptr}};
  r = (*c)->Read(ctx, q);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Rows[0][0], "9007199254740992");

  // Writing a column's current value still matches one row.
  WriteRequest w{name_, "items", {{"id", 2}}, {{"qty", 4}}, ""};
  // Preview supplies the version that Apply checks against the row.
  Result<Change> p = (*c)->Preview(ctx, w);
  ASSERT_TRUE(p) << p.err().Text();
  w.Version = p->Version;
  Result<Change> a = (*c)->Apply(ctx, nullptr, w);
  ASSERT_TRUE(a) << a.err().Text();
  // Another write changes the row; the earlier version is refused and changes nothing.
  WriteRequest other{name_, "items", {{"id", 2}}, {{"label", "changed"}}, w.Version};
  // The first Apply wrote the value already stored, so its version still fits here. This write
  // changes the label, which makes that version stale for the next Apply.
  ASSERT_TRUE((*c)->Apply(ctx, nullptr, other));
  w.Values = {{"qty", 99}};
  a = (*c)->Apply(ctx, nullptr, w);
  ASSERT_FALSE(a);
  EXPECT_EQ(coreErr(a.err())->Code, "VERSION_CONFLICT");
  EXPECT_EQ(coreErr(a.err())->Message, "This row changed after you opened it. Review it again.");
  q.Filters = {{"id", "eq", 2, nullptr}};
  // The refused write of 99 must leave the earlier 4 in place.
  EXPECT_EQ((*c)->Read(ctx, q)->Rows[0][2], "4");
  // A datetime written in a zone reads back in UTC.
  w = {name_, "items", {{"id", 1}}, {{"at", "2026-10-30T16:00:00+02:00"}}, ""};
  w.Version = (*c)->Preview(ctx, w)->Version;
  a = (*c)->Apply(ctx, nullptr, w);
  ASSERT_TRUE(a) << a.err().Text();
  EXPECT_EQ(a->After[3].second, "\"2026-10-30T14:00:00Z\"");
}

TEST_F(MariaDB, LoginFailuresHidePassword) {
  core::Context ctx;
  Connection bad = conn_;
  bad.Password = "wrong";
  Result<std::unique_ptr<Client>> c = Open(bad);
  // Open succeeds even with a wrong password; the login is first tried by Ping.
  ASSERT_TRUE(c);
  kel::Err e = (*c)->Ping(ctx);
  ASSERT_TRUE(coreErr(e));
  EXPECT_TRUE(coreErr(e)->Message.starts_with("The database answered: Access denied"))
      << coreErr(e)->Message;
  // The database name contains the password, and the server quotes that name in its error. The
  // password must be masked there too, leaving only the rest of the name readable.
  Connection missing = conn_;
  missing.Database = "plantx_db";
  c = Open(missing);
  e = (*c)->Ping(ctx);
  ASSERT_TRUE(coreErr(e));
  EXPECT_NE(coreErr(e)->Message.find("'***_db'"), std::string::npos) << coreErr(e)->Message;
  EXPECT_EQ(coreErr(e)->Message.find("plantx"), std::string::npos);
}

}  // namespace
}  // namespace kel::sqlconn
