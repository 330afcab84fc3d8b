// The outside-database routes through the router with signed-in accounts; the outside
// database is one made on the run's PostgreSQL, or a scripted back end.
#include "internal/api/sqlconn/sqlconn.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/sqlconn/testing.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

using sqlconn::Value;

// Fixture that serves the routes with an administrator signed in and a throwaway outside database.
// The hooks read the members below at the time of a request, so a test can change the behaviour of
// the routes midway.
class SQLSite : public testing::AccountSite {
 protected:
  // The routes keep a pointer to this; declared before area, it is destroyed after it.
  sqlconn::Sealer sealer = sqlconn::NewSealer("server secret");
  std::unique_ptr<SQLRoutes> area;
  // Looked at whenever a client is opened, so a test may store a connection first and set the
  // script afterwards.
  std::shared_ptr<sqlconn::testing::Script> fake;  // set: clients use it
  std::unique_ptr<store::Pool> admin;
  std::string outside;  // database and role on the test server
  std::string host;
  int port = 0;
  testing::Browser root;
  // Guards logged, which the log handler fills and loggedLine searches.
  std::mutex logMu;
  std::vector<std::string> logged;       // warning lines and above
  std::atomic<int> identityFailures{0};  // the next reads of the own identity that fail
  std::atomic<int> identityReads{0};

  void editServer(ServerDeps& d) override {
    // The base goes first, so that the logger set next is the one that stands.
    AccountSite::editServer(d);
    d.log = core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view line) {
          std::lock_guard lk(logMu);
          logged.emplace_back(line);
        },
        core::Level::Warn));
  }
  bool loggedLine(std::string_view part) {
    std::lock_guard lk(logMu);
    for (const std::string& l : logged)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  void SetUp() override {
    AccountSite::SetUp();
    // A failed ASSERT in the base leaves just the base's function, so it has to be asked for here.
    if (HasFatalFailure()) return;
    root = signedIn("root", "admin");
    Result<std::string> url = pgtest::AdminURL();
    ASSERT_TRUE(url);
    admin = std::move(*store::Pool::Open(*url));
    // Taken apart for the host and port alone, which connBody puts into its bodies.
    OwnDatabase o = OwnDatabaseOf(*url);
    host = o.host;
    port = o.port;
    // The process id keeps test runs at the same time apart. Database and role share this one
    // name.
    outside = "kel_apisql_" + std::to_string(::getpid());
    core::Context ctx;
    (void)admin->Exec(ctx, "DROP DATABASE IF EXISTS " + outside + " WITH (FORCE)");
    (void)admin->Exec(ctx, "DROP ROLE IF EXISTS " + outside);
    // The role comes first, since the database is created with it as owner.
    ASSERT_TRUE(admin->Exec(ctx, "CREATE ROLE " + outside + " LOGIN PASSWORD 'plantx'"));
    ASSERT_TRUE(admin->Exec(ctx, "CREATE DATABASE " + outside + " OWNER " + outside));
    // Logs in as the new role, so the table belongs to the account the routes will use. The &
    // continues a query part that the address must already have.
    auto q = std::move(*store::Pool::Open(pgtest::URLFor(*url, outside) + "&user=" + outside));
    ASSERT_TRUE(
        q->Exec(ctx, "CREATE TABLE public.items (id int PRIMARY KEY, label text, qty int)"));
    // Tests count on these rows: the descending read expects 'two' first, and the write tests
    // change qty of row 1 from 1.
    ASSERT_TRUE(q->Exec(ctx, "INSERT INTO public.items VALUES (1, 'one', 1), (2, 'two', 2)"));
  }
  void TearDown() override {
    AccountSite::TearDown();
    // Not set when SetUp stopped early; then there is nothing to drop.
    if (!admin) return;
    // The database goes before the role, because PostgreSQL does not drop a role that still owns
    // one. FORCE ends sessions still open on it.
    core::Context ctx;
    (void)admin->Exec(ctx, "DROP DATABASE IF EXISTS " + outside + " WITH (FORCE)");
    (void)admin->Exec(ctx, "DROP ROLE IF EXISTS " + outside);
  }
  RouteHooks makeHooks() override {
    SQLDeps d;
    d.db = &pool();
    d.sealer = &sealer;
    // The own database is the fixture's, so tests can aim a connection at it and expect a refusal.
    d.own = OwnDatabaseOf(db->URL());
    d.open = [this](const sqlconn::Connection& c) -> Result<std::unique_ptr<sqlconn::Client>> {
      // The script replaces the driver alone; the client on top of it is the real one.
      if (fake) return sqlconn::OpenWith(c, std::make_unique<sqlconn::testing::FakeDriver>(fake));
      return sqlconn::Open(c);
    };
    // Asks the same question as the routes would by default, but counts the reads and can fail on
    // demand.
    d.ownIdentity =
        [this](const core::Context& ctx) -> Result<std::pair<std::string, std::string>> {
      ++identityReads;
      // Uses up one planned failure per read, so a value of 1 fails the next read and lets the one
      // after it through.
      if (identityFailures > 0) {
        --identityFailures;
        return kel::Err::New("server closed the connection unexpectedly");
      }
      std::string sys, name;
      if (kel::Err e = pool()
                           .QueryRow(ctx,
                                     "SELECT system_identifier::text, current_database()::text "
                                     "FROM pg_control_system()")
                           .Scan(sys, name))
        return e;
      return std::make_pair(sys, name);
    };
    area = std::make_unique<SQLRoutes>(*srv, std::move(d));
    area->Register(routes);
    // A gate of this name that passes every request on unchanged.
    routes.Filter("notForSupportOutbound", [](Handler h) { return h; });
    return AccountSite::makeHooks();
  }
  // A body for the outside database, with writing allowed from supervisor up. extra goes in just
  // before the closing brace, so it must start with a comma.
  std::string connBody(std::string name, std::string extra = {}) {
    return R"({"name":")" + name + R"(","engine":"postgres","host":")" + host + R"(","port":)" +
           std::to_string(port) + R"(,"database":")" + outside + R"(","username":")" + outside +
           R"(","password":"plantx","tls":"off","allowWrite":true,"writeRole":"supervisor")" +
           extra + "}";
  }
  // EXPECT rather than ASSERT, since GoogleTest's fatal checks need a function that returns
  // nothing.
  int64_t create(std::string body) {
    Response w = call(root, "POST", "/admin/sql-connections", std::move(body));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    return core::ParseJSON(w.Body())->at("id").as_int64();
  }
  // Takes the parse result without a check, so it is for answers known to have a JSON body.
  static boost::json::value json(const Response& w) { return *core::ParseJSON(w.Body()); }
};

TEST_F(SQLSite, AdministratorsManageConnections) {
  Response w = call(root, "POST", "/admin/sql-connections",
                    R"({"name":"plant db","engine":"sqlserver","host":"mes","database":"m",)"
                    R"("username":"u","password":"pw","tls":"verify","writeRole":"admin"})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  auto v = json(w);
  // The body named no port; 1433 is the default of SQL Server.
  EXPECT_EQ(v.at("port"), 1433);
  EXPECT_TRUE(v.at("passwordSet").as_bool());
  EXPECT_FALSE(v.as_object().contains("password"));
  const int64_t id = v.at("id").as_int64();
  struct Case {
    std::string method, path, body;
    std::string field, message;
  };
  // The members the cases share, without braces, name or password, so that each case can add its
  // own.
  const std::string base =
      R"("engine":"sqlserver","host":"mes","database":"m","username":"u","tls":"verify","writeRole":"admin")";
  // In turn: a name of 61 characters, one over the limit; a name that differs from the stored one
  // just in case; a new host without the password typed again; and the own database under a host
  // name in capitals.
  const Case cases[] = {
      {"POST", "/admin/sql-connections",
       R"({"name":")" + std::string(61, 'a') + R"(",)" + base + "}", "name",
       "Use 1 to 60 letters, digits, spaces, dots, dashes or underscores"},
      {"POST", "/admin/sql-connections", R"({"name":"Plant DB",)" + base + "}", "name",
       "A connection with this name already exists"},
      {"PUT", "/admin/sql-connections/" + std::to_string(id),
       R"({"name":"plant db","engine":"sqlserver","host":"mes2","database":"m","username":"u","tls":"verify","writeRole":"admin"})",
       "password",
       "Enter the password again: the engine, server, port, user or TLS setting changed"},
      {"POST", "/admin/sql-connections/test",
       R"({"name":"own","engine":"postgres","host":"LOCALHOST","port":)" +
           std::to_string(OwnDatabaseOf(db->URL()).port) + R"(,"database":")" + db->Name() +
           R"(","username":"u","tls":"off","writeRole":"admin"})",
       "database", "This is Kelvanor's own database, which cannot be connected here."},
  };
  // Every case must be refused with 422 and name the field at fault, so a form can show the
  // message beside it.
  for (const Case& c : cases) {
    w = call(root, c.method, c.path, c.body);
    EXPECT_EQ(w.Status(), 422) << c.path << w.Body();
    EXPECT_EQ(json(w).at("error").at("field"), c.field.c_str()) << w.Body();
    EXPECT_EQ(json(w).at("error").at("message"), c.message.c_str());
  }
  // A new name alone keeps the password.
  w = call(root, "PUT", "/admin/sql-connections/" + std::to_string(id),
           R"({"name":"renamed",)" + base + "}");
  // None of engine, host, port, user and TLS changed here, unlike in the case with the other host,
  // so the password need not be sent.
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_TRUE(json(w).at("passwordSet").as_bool());
  w = call(root, "GET", "/admin/sql-connections");
  EXPECT_EQ(w.Body().find("\"password\""), std::string::npos);
  // Searches the whole answer for the password's text, so no other value in this test may contain
  // those letters.
  EXPECT_EQ(w.Body().find("pw"), std::string::npos);
  EXPECT_EQ(call(root, "DELETE", "/admin/sql-connections/" + std::to_string(id)).Status(), 204);
  // The second delete finds no such connection.
  EXPECT_EQ(call(root, "DELETE", "/admin/sql-connections/" + std::to_string(id)).Status(), 404);
  // One entry each for the creation, the renaming and the first delete; the refused requests and
  // the second delete leave none.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'sql_connection'"), 3);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE details::text LIKE '%pw%'"), 0);
}

TEST_F(SQLSite, TestAnswersWithTheDatabasesText) {
  Response w = call(root, "POST", "/admin/sql-connections/test", connBody("t"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The JSON answer ends with a line break.
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  std::string missing = connBody("t");
  // 12 is the length of "database":" with its quotes and colon, so the replacement covers the name
  // and leaves the closing quote in place.
  missing.replace(missing.find("\"database\":\"" + outside), 12 + outside.size(),
                  "\"database\":\"plantx_db");
  // The new database name contains the password on purpose: the server repeats the name in its
  // error, which shows whether the password is masked there.
  w = call(root, "POST", "/admin/sql-connections/test", missing);
  // The route did its work, so the status is 200 even though the database refused.
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = json(w);
  EXPECT_FALSE(v.at("ok").as_bool());
  const std::string msg(v.at("message").as_string());
  EXPECT_TRUE(msg.starts_with("The database answered: ")) << msg;
  // Just the password's part of the name is replaced; the rest of the server's text stays
  // readable.
  EXPECT_NE(msg.find("\"***_db\""), std::string::npos) << msg;
  EXPECT_EQ(msg.find("plantx"), std::string::npos);
}

TEST_F(SQLSite, GatesAndWrites) {
  const int64_t id = create(connBody("outside"));
  const std::string base = "/sql/connections/" + std::to_string(id);
  // The role below supervisor, which the gate requireSQLReader turns away.
  testing::Browser user = signedIn("operator", "user");
  Response w = call(user, "GET", "/sql/connections");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(json(w).at("error").at("message"),
            "Outside databases are for supervisors and administrators.");
  testing::Browser sup = signedIn("supervisor", "supervisor");
  w = call(sup, "GET", "/sql/connections");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // connBody allows writing and sets the write role to supervisor, so this account's rank is just
  // enough.
  EXPECT_TRUE(json(w).at(0).at("canWrite").as_bool());
  w = call(sup, "GET", base + "/columns?schema=public&table=items");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The first column is id, the primary key of the table.
  EXPECT_EQ(json(w).at(0).at("key"), true);
  w = call(sup, "POST", base + "/read",
           R"({"schema":"public","table":"items","sort":"id","desc":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Sorted by id downwards, the first row is (2, 'two', 2), and index 1 is its label.
  EXPECT_EQ(json(w).at("rows").at(0).at(1), "two");
  // Left without its closing brace, so that each request can add members before closing it.
  const std::string req = R"({"schema":"public","table":"items","key":{"id":1},"values":{"qty":7})";
  w = call(sup, "POST", base + "/write", req + "}");
  // Without confirm the write stops before it connects.
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(json(w).at("error").at("code"), "CONFIRMATION_REQUIRED");
  w = call(sup, "POST", base + "/preview-write", req + "}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The version stands for the row as the preview saw it; the write sends it back.
  const std::string version(json(w).at("version").as_string());
  w = call(sup, "POST", base + "/write", req + R"(,"confirm":true,"version":")" + version + "\"}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).at("after").at("qty"), 7);
  // The audit entry names the connection and only the key and value columns.
  const std::string details =
      scalar<std::string>("SELECT details::text FROM audit_log WHERE action = 'sql_write'");
  // label is in neither part of the entry, because the request neither used it as key nor changed
  // it.
  auto d = *core::ParseJSON(details);
  EXPECT_EQ(d.at("connection"), "outside");
  EXPECT_EQ(d.at("before"), (boost::json::object{{"id", 1}, {"qty", 1}}));
  EXPECT_EQ(d.at("after"), (boost::json::object{{"id", 1}, {"qty", 7}}));
  // The earlier version no longer matches.
  w = call(sup, "POST", base + "/write", req + R"(,"confirm":true,"version":")" + version + "\"}");
  // The same request a second time: qty is 7 by now, so the version taken at qty 1 is out of date.
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(json(w).at("error").at("message"),
            "This row changed after you opened it. Review it again.");

  // Write rules of the connection.
  exec("UPDATE sql_connections SET write_role = 'admin'");
  // The stored connection is read for every request, so the changed row takes effect at once.
  w = call(sup, "POST", base + "/preview-write", req + "}");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(json(w).at("error").at("message"), "Only a admin may write through this connection.");
  exec("UPDATE sql_connections SET allow_write = false");
  w = call(sup, "POST", base + "/preview-write", req + "}");
  // The write role is still admin, so this supervisor breaks both rules; the answer shows that the
  // switch is checked before the role.
  EXPECT_EQ(json(w).at("error").at("message"),
            "Writing is turned off for this connection. An administrator can turn it on.");
}

TEST_F(SQLSite, FailedOutsideCommitIsAudited) {
  const int64_t id = create(connBody("scripted"));
  // Set after the connection was stored; from here on its clients run on the script.
  fake = std::make_shared<sqlconn::testing::Script>();
  // Picks an answer by how the SQL text begins, so a change in the wording of those queries has to
  // be followed here.
  fake->query = [](const std::string& sql,
                   const sqlconn::Params&) -> Result<std::vector<sqlconn::RowValues>> {
    if (sql.starts_with("SELECT table_schema"))
      return std::vector<sqlconn::RowValues>{
          {Value::OfText("public"), Value::OfText("t"), Value::OfText("BASE TABLE")}};
    // Column k is an integer that cannot be null, and v a text that can.
    if (sql.starts_with("SELECT column_name"))
      return std::vector<sqlconn::RowValues>{
          {Value::OfText("k"), Value::OfText("integer"), Value::OfText("NO")},
          {Value::OfText("v"), Value::OfText("text"), Value::OfText("YES")}};
    if (sql.starts_with("SELECT kcu")) return std::vector<sqlconn::RowValues>{};
    // The outside server withholds its identity. That counts as another database, so the requests
    // below go on.
    if (sql.starts_with("SELECT system_identifier")) return kel::Err::New("not permitted");
    // Any other query, the reading of the row included, gets the row k = 1, v = 'a'.
    return std::vector<sqlconn::RowValues>{
        {Value::OfInt(Value::Kind::Int32, 1), Value::OfText("a")}};
  };
  // Statements succeed and just the commit fails, the latest moment at which a write can go wrong.
  fake->commitErr = kel::Err::New("could not serialize access");
  Response w = call(root, "POST", "/sql/connections/" + std::to_string(id) + "/preview-write",
                    R"({"schema":"public","table":"t","key":{"k":1},"values":{"v":"b"}})");
  // The preview passes although the commit error is already set.
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string version(json(w).at("version").as_string());
  w = call(
      root, "POST", "/sql/connections/" + std::to_string(id) + "/write",
      R"({"schema":"public","table":"t","key":{"k":1},"values":{"v":"b"},"confirm":true,"version":")" +
          version + "\"}");
  EXPECT_EQ(w.Status(), 502) << w.Body();
  // The order by id matters: the entry for the write is there first, and the failed outside commit
  // adds a second one instead of removing it.
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE "
                                "action LIKE 'sql_write%'"),
            "sql_write,sql_write_failed");
}

TEST_F(SQLSite, OracleStandInAndUnreadablePasswords) {
  Response w = call(root, "POST", "/admin/sql-connections/test",
                    R"({"name":"erp","engine":"oracle","host":"erp","database":"ORCL",)"
                    R"("username":"u","password":"pw","tls":"off","writeRole":"admin"})");
  // The refusal comes from opening the client, so it is a failure of the route and not an answer
  // with ok false.
  EXPECT_EQ(w.Status(), 502) << w.Body();
  EXPECT_EQ(json(w).at("error").at("code"), "EXTERNAL_DB_ERROR");
  EXPECT_EQ(json(w).at("error").at("message"), "Oracle databases are not available in this build.");
  // An Oracle connection can still be stored.
  create(R"({"name":"erp","engine":"oracle","host":"erp","database":"ORCL",)"
         R"("username":"u","password":"pw","tls":"off","writeRole":"admin"})");

  // A password sealed under another server secret.
  sqlconn::Connection c{0,       "moved",  "postgres", host,  port,  outside,
                        outside, "plantx", false,      "off", false, "admin"};
  // Saves past the route, because the route would seal the password with the fixture's own sealer.
  Result<int64_t> id =
      sqlconn::Save(core::Context(), pool(), sqlconn::NewSealer("the secret before a restore"), c);
  ASSERT_TRUE(id) << id.err().Text();
  // Both routes fail while fetching the connection, before anything is opened.
  for (const std::string path : {"/tables", "/columns?schema=public&table=items"}) {
    w = call(root, "GET", "/sql/connections/" + std::to_string(*id) + path);
    EXPECT_EQ(w.Status(), 502) << path << w.Body();
    EXPECT_EQ(json(w).at("error").at("code"), "EXTERNAL_DB_ERROR");
    EXPECT_EQ(json(w).at("error").at("message"),
              "The stored password cannot be read. Edit the connection and enter it again.");
  }
  // The cause goes to the log, since the user's message does not give it; the password must not
  // show up there.
  EXPECT_TRUE(loggedLine("\"msg\":\"sql connection password\""));
  EXPECT_FALSE(loggedLine("plantx"));
}

// The host rule cannot know every way of naming this computer: 0.0.0.0 reaches the local
// server too, and the server's own identity, read after connecting, gives it away.
TEST_F(SQLSite, OwnDatabaseByAnotherNameIsFoundAfterConnecting) {
  // Gives the port and database name under which the server knows itself, to be reached below by
  // another host.
  const OwnDatabase own = OwnDatabaseOf(db->URL());
  const std::string body = R"({"name":"own","engine":"postgres","host":"0.0.0.0","port":)" +
                           std::to_string(own.port) + R"(,"database":")" + own.database +
                           R"(","username":"postgres","tls":"off","writeRole":"admin"})";
  Response w = call(root, "POST", "/admin/sql-connections/test", body);
  // On the test route the finding belongs to a field of the form, hence 422 with field "database".
  ASSERT_EQ(w.Status(), 422) << w.Body();
  EXPECT_EQ(json(w).at("error").at("field"), "database");
  EXPECT_EQ(json(w).at("error").at("message"),
            "This is Kelvanor's own database, which cannot be connected here.");
  const int64_t id = create(body);  // storing does not connect
  w = call(root, "GET", "/sql/connections/" + std::to_string(id) + "/tables");
  // The same finding as a 403, since this request has no form field to blame.
  EXPECT_EQ(w.Status(), 403) << w.Body();
  EXPECT_EQ(json(w).at("error").at("message"),
            "This is Kelvanor's own database, which cannot be connected here.");
  // Another database of the same server is not the own one.
  w = call(root, "POST", "/admin/sql-connections/test", connBody("other"));
  // The system identifier is the same here, but the database name differs, so the pair does not
  // match.
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
}

// A failed read of the server's own identity is no answer: the request that met it is
// refused as unchecked (not let through on the host rule alone), and the next one reads
// the identity again and finds the alias.
TEST_F(SQLSite, OwnIdentityUnreadableOnceStillRefusesTheAlias) {
  const OwnDatabase own = OwnDatabaseOf(db->URL());
  const std::string alias = R"({"name":"own","engine":"postgres","host":"0.0.0.0","port":)" +
                            std::to_string(own.port) + R"(,"database":")" + own.database +
                            R"(","username":"postgres","tls":"off","writeRole":"admin"})";
  // Storing asks for no identity, so the count of reads still starts at zero.
  const int64_t id = create(alias);
  const std::string tables = "/sql/connections/" + std::to_string(id) + "/tables";
  const std::string unknown =
      "Kelvanor could not check that this is not its own database. Try again in a moment.";
  // The steps build on one another and must run in this order, because the identity stays known
  // once it is read.
  struct Step {
    const char* what;
    std::string method, path, body;
    int failures;  // reads of the own identity that fail before this request
    int status;
    std::string message;
  } steps[] = {
      {"test route, identity unreadable", "POST", "/admin/sql-connections/test", alias, 1, 503,
       unknown},
      {"user route, identity unreadable", "GET", tables, "", 1, 503, unknown},
      {"user route, read again", "GET", tables, "", 0, 403,
       "This is Kelvanor's own database, which cannot be connected here."},
      {"test route, known by now", "POST", "/admin/sql-connections/test", alias, 1, 422,
       "This is Kelvanor's own database, which cannot be connected here."},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    // Set anew before each request, so failures left over from one step do not reach the next.
    identityFailures = st.failures;
    Response w = call(root, st.method, st.path, st.body);
    EXPECT_EQ(w.Status(), st.status) << w.Body();
    EXPECT_EQ(json(w).at("error").at("message").as_string(), st.message);
  }
  // Steps one and two each meet a failed read, step three reads with success, and step four uses
  // the kept value: three reads in all.
  EXPECT_EQ(identityReads, 3) << "read until it succeeded, then kept";
  // Step four planned one failure, which stays unused because nothing was read.
  EXPECT_EQ(identityFailures, 1) << "a known identity is not read again";
  EXPECT_TRUE(loggedLine("\"msg\":\"own database identity\""));

  // Another database of the same server still passes.
  identityFailures = 0;
  // Served from the identity kept above; the name differs, so it passes.
  Response w = call(root, "POST", "/admin/sql-connections/test", connBody("other"));
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
}

TEST_F(SQLSite, AFailedAuditStepLeavesTheOutsideRow) {
  const int64_t id = create(connBody("outside"));
  // The trigger refuses entries with the action sql_write and lets others in, so an entry
  // sql_write_failed would show up in the count at the end.
  exec(
      "CREATE FUNCTION refuse_sql_write() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
      "NEW.action = 'sql_write' THEN RAISE EXCEPTION 'the audit log is full'; END IF; RETURN "
      "NEW; END $$");
  exec(
      "CREATE TRIGGER refuse_sql_write BEFORE INSERT ON audit_log FOR EACH ROW EXECUTE "
      "FUNCTION refuse_sql_write()");
  const std::string base = "/sql/connections/" + std::to_string(id);
  const std::string req = R"({"schema":"public","table":"items","key":{"id":1},"values":{"qty":7})";
  Response w = call(root, "POST", base + "/preview-write", req + "}");
  // A preview writes no such entry, so the trigger does not touch it.
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string version(json(w).at("version").as_string());
  w = call(root, "POST", base + "/write", req + R"(,"confirm":true,"version":")" + version + "\"}");
  EXPECT_EQ(w.Status(), 502) << w.Body();
  // The reason comes from the server's own database, yet it reaches the administrator in the
  // answer.
  EXPECT_NE(w.Body().find("the audit log is full"), std::string::npos) << w.Body();
  // Looks at the row over a separate connection, which sees just what was committed.
  auto outsideDB = std::move(
      *store::Pool::Open(pgtest::URLFor(*pgtest::AdminURL(), outside) + "&user=" + outside));
  int64_t qty = 0;
  ASSERT_FALSE(
      outsideDB->QueryRow(core::Context(), "SELECT qty FROM public.items WHERE id = 1").Scan(qty));
  // The value from SetUp: the new 7 was not committed.
  EXPECT_EQ(qty, 1);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action LIKE 'sql_write%'"), 0);
}

// The test route against the throwaway MariaDB of scripts/test.
TEST_F(SQLSite, TestAgainstMariaDB) {
  // Gives nothing when no MariaDB is set up for the run; the test is then skipped, not failed.
  std::optional<sqlconn::Connection> admin = sqlconn::testing::MariaDBAdmin();
  if (!admin) GTEST_SKIP() << "KEL_TEST_MARIADB is not set: no MariaDB to test against";
  const std::string name = "kel_apimy_" + std::to_string(::getpid());
  // MariaDB accounts are pairs of user and host, so this one works just for connections that the
  // server sees coming from 127.0.0.1.
  const std::string user = "'" + name + "'@'127.0.0.1'";
  // The drops come first, to clear what an aborted run under the same process id may have left.
  for (const std::string& sql :
       {"DROP DATABASE IF EXISTS " + name, "DROP USER IF EXISTS " + user, "CREATE DATABASE " + name,
        "CREATE USER " + user + " IDENTIFIED BY 'plantx'",
        "GRANT ALL ON " + name + ".* TO " + user})
    ASSERT_FALSE(sqlconn::testing::ExecAs(*admin, sql)) << sql;
  // Varies just the password and the database, the two things the requests below get wrong in
  // turn.
  auto body = [&](const std::string& password, const std::string& database) {
    return R"({"name":"my","engine":"mysql","host":")" + admin->Host + R"(","port":)" +
           std::to_string(admin->Port) + R"(,"database":")" + database + R"(","username":")" +
           name + R"(","password":")" + password + R"(","tls":"off","writeRole":"admin"})";
  };
  Response w = call(root, "POST", "/admin/sql-connections/test", body("plantx", name));
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  w = call(root, "POST", "/admin/sql-connections/test", body("wrong", name));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // A wrong password is the database's answer too, so the status is 200 and ok is false.
  EXPECT_FALSE(json(w).at("ok").as_bool());
  EXPECT_TRUE(std::string(json(w).at("message").as_string())
                  .starts_with("The database answered: Access denied"))
      << w.Body();
  // Again a database name that contains the password, this time with the right login.
  w = call(root, "POST", "/admin/sql-connections/test", body("plantx", "plantx_db"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string msg(json(w).at("message").as_string());
  EXPECT_TRUE(msg.starts_with("The database answered: ")) << msg;
  // MariaDB puts names in single quotes where PostgreSQL uses double ones; the masking must work
  // in both.
  EXPECT_NE(msg.find("'***_db'"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("plantx"), std::string::npos) << msg;
  (void)sqlconn::testing::ExecAs(*admin, "DROP DATABASE IF EXISTS " + name);
  (void)sqlconn::testing::ExecAs(*admin, "DROP USER IF EXISTS " + user);
}

}  // namespace
}  // namespace kel::api
