/*
 * Exercises the client in three ways: over a fake driver that answers from a script, against a
 * PostgreSQL test server, and through the SQL Server back end with no server behind it. The
 * scripted tests share a Script between test and driver, so a test can change the answers midway
 * and read back the statements logged. Writes follow one path throughout: Preview yields a
 * version, the request carries it into Apply, and Apply refuses when the row no longer matches.
 * Expected failures are compared by code, field or message, because those are what a person is
 * shown.
 */
#include "internal/sqlconn/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/sqlconn/backends.hpp"
#include "internal/sqlconn/testing.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::sqlconn {
namespace {

using testing::coreErr;
using testing::row;
using testing::Script;
using testing::sqlServerScript;

// Any kind other than Text becomes "?", so a comparison with the expected text also fails when a
// parameter was bound as the wrong kind.
std::string textOf(const Param& p) { return p.kind == Param::Kind::Text ? p.text : "?"; }

// Fills in only the engine and password and leaves the other settings at their defaults. That is
// enough with OpenWith, where the caller supplies the driver; tests that use Open for a network
// connection set the host and port themselves.
Connection conn(std::string engine, std::string password = "pw") {
  Connection c;
  c.Engine = std::move(engine);
  c.Password = std::move(password);
  return c;
}

// Follows one update from preview to commit. The indices into the log pin the order of statements,
// so adding or removing a statement in Apply shifts them.
TEST(ClientFake, UpdateOnSqlServer) {
  auto s = sqlServerScript({row(1, "old")});
  auto c = OpenWith(conn("sqlserver"), std::make_unique<testing::FakeDriver>(s));
  WriteRequest req{"dbo", "t", {{"k", 1}}, {{"v", "new"}}, ""};
  Result<Change> p = c->Preview(core::Context(), req);
  ASSERT_TRUE(p) << p.err().Text();
  EXPECT_EQ(p->Mode, "update");
  EXPECT_EQ(p->Version.size(), 64u);
  // Column 2 is b. The shown value is JSON text, so the quotes belong to it, and binary content is
  // replaced by its length.
  EXPECT_EQ((*p->Before)[2].second, "\"(binary, 2 bytes)\"");
  // The preview reads without lock hints, unlike the read inside Apply checked below.
  EXPECT_EQ(s->log.back().first, "SELECT [k], [v], [b] FROM [dbo].[t] WHERE [k] = @p1");
  req.Version = p->Version;
  int hookCalls = 0;
  // Drops the preview's statements so that the positions below count from the start of Apply.
  s->log.clear();
  Result<Change> a = c->Apply(
      core::Context(),
      [&](const Change&) {
        ++hookCalls;
        return kel::Err();
      },
      req);
  ASSERT_TRUE(a) << a.err().Text();
  EXPECT_EQ(hookCalls, 1);
  std::vector<std::string> stmts;
  for (auto& [sql, args] : s->log) stmts.push_back(sql);
  ASSERT_GE(stmts.size(), 5u);
  // Four log entries come before this read. It takes an update lock on the row, so the row whose
  // version is compared cannot be changed by another session before the UPDATE that follows.
  EXPECT_EQ(stmts[4],
            "SELECT [k], [v], [b] FROM [dbo].[t] WITH (UPDLOCK, ROWLOCK) WHERE [k] = @p1");
  // Parameters are numbered in the order they appear in the statement: the new value is @p1 and
  // the key @p2, so the arguments must be appended values first, then keys.
  EXPECT_EQ(stmts[5], "UPDATE [dbo].[t] SET [v] = @p1 WHERE [k] = @p2");
  EXPECT_EQ(textOf(s->log[5].second[0]), "new");
  // The key was given as the JSON number 1 but is bound as text.
  EXPECT_EQ(textOf(s->log[5].second[1]), "1");
  EXPECT_EQ(stmts.back(), "COMMIT");
}

// Each block makes Apply fail at a different stage: version check, hook, commit and affected-row
// count.
TEST(ClientFake, WriteFailures) {
  WriteRequest req{"dbo", "t", {{"k", 1}}, {{"v", "new"}}, ""};
  {  // A changed row: the version no longer matches; nothing is written.
    auto s = sqlServerScript({row(1, "old")});
    auto c = OpenWith(conn("sqlserver"), std::make_unique<testing::FakeDriver>(s));
    // Has the 64 characters of a real version, so its length gives no ground for refusal; only the
    // comparison with the row's hash does.
    req.Version = std::string(64, '0');
    Result<Change> a = c->Apply(core::Context(), nullptr, req);
    ASSERT_FALSE(a);
    EXPECT_EQ(coreErr(a.err())->Code, "VERSION_CONFLICT");
    for (auto& [sql, args] : s->log) EXPECT_FALSE(sql.starts_with("UPDATE"));
  }
  auto s = sqlServerScript({row(1, "old")});
  auto c = OpenWith(conn("sqlserver"), std::make_unique<testing::FakeDriver>(s));
  // One preview serves all the blocks below. The scripted row never changes, so this version stays
  // valid, as the successful Apply at the end shows.
  req.Version = c->Preview(core::Context(), req)->Version;
  {  // The hook fails: rolled back, never committed.
    s->log.clear();
    // The hook runs inside the transaction, before the commit, which is why its error can still
    // undo the write. A plain error from it is worded like one from the database.
    Result<Change> a = c->Apply(
        core::Context(), [](const Change&) { return kel::Err::New("audit down"); }, req);
    ASSERT_FALSE(a);
    EXPECT_EQ(coreErr(a.err())->Message, "The database answered: audit down");
    EXPECT_EQ(s->log.back().first, "ROLLBACK");
  }
  {  // The commit fails.
    // Stays in force until it is reset at the end of this block; otherwise the last Apply of the
    // test would fail on its commit too.
    s->commitErr = kel::Err::New("deadlock victim");
    Result<Change> a = c->Apply(core::Context(), nullptr, req);
    ASSERT_FALSE(a);
    EXPECT_EQ(coreErr(a.err())->Message,
              "The database answered: the database refused to commit the write: deadlock victim");
    s->commitErr = {};
  }
  {  // Two affected rows.
    // A write must touch exactly one row. A reported count of 2 is treated as a conflict even
    // though the version matched.
    s->exec = [](const std::string&, const Params&) -> Result<int64_t> { return 2; };
    Result<Change> a = c->Apply(core::Context(), nullptr, req);
    ASSERT_FALSE(a);
    EXPECT_EQ(coreErr(a.err())->Code, "VERSION_CONFLICT");
    // With kNotReported (-1) there is no count to check, so the write is accepted. The null hook
    // is allowed as well: Apply then commits without calling anything.
    s->exec = [](const std::string&, const Params&) -> Result<int64_t> { return kNotReported; };
    EXPECT_TRUE(c->Apply(core::Context(), nullptr, req));
  }
}

// The version covers each value whole: a change past the 4000 bytes a person sees, or
// inside a binary value of the same length, is a conflict, not a lost update.
TEST(ClientFake, VersionCoversWholeValues) {
  // 4004 bytes long: the first 4000 are what a person sees, and "tail" lies beyond them.
  const std::string longText = std::string(4000, 'a') + "tail";
  struct Case {
    const char* name;
    RowValues changed;
  };
  // Each case changes one value where the display cannot show it: "tail" becomes "TAIL" after byte
  // 4000, or the bytes "xy" become "xz", which both read as a binary of 2 bytes.
  const Case cases[] = {
      {"text after byte 4000",
       {Value::OfInt(Value::Kind::Int32, 1), Value::OfText(std::string(4000, 'a') + "TAIL"),
        Value::OfBytes("xy")}},
      {"bytes of the same length",
       {Value::OfInt(Value::Kind::Int32, 1), Value::OfText(longText), Value::OfBytes("xz")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Shared with the query handler below, so replacing the row later changes what the next read
    // returns without building a new client.
    auto rows = std::make_shared<std::vector<RowValues>>(std::vector<RowValues>{
        {Value::OfInt(Value::Kind::Int32, 1), Value::OfText(longText), Value::OfBytes("xy")}});
    auto s = sqlServerScript({});
    // Copied before s->query is replaced, so that the new handler can pass on the statements it
    // does not answer itself.
    auto tableQuery = s->query;
    s->query = [rows, tableQuery](const std::string& sql,
                                  const Params& a) -> Result<std::vector<RowValues>> {
      // Reads of the row start with its first column, k, both in Preview and in the locked read of
      // Apply. Everything else goes to the script's own handler.
      if (sql.starts_with("SELECT [k]")) return *rows;
      return tableQuery(sql, a);
    };
    auto c = OpenWith(conn("sqlserver"), std::make_unique<testing::FakeDriver>(s));
    WriteRequest req{"dbo", "t", {{"k", 1}}, {{"v", "new"}}, ""};
    Result<Change> p = c->Preview(core::Context(), req);
    ASSERT_TRUE(p) << p.err().Text();
    (*rows)[0] = k.changed;
    Result<Change> again = c->Preview(core::Context(), req);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Before, p->Before);  // what a person sees did not change
    // Uses the version from before the change, not the one from the second preview; the second one
    // would match the changed row.
    req.Version = p->Version;
    Result<Change> a = c->Apply(core::Context(), nullptr, req);
    ASSERT_FALSE(a);
    EXPECT_EQ(coreErr(a.err())->Code, "VERSION_CONFLICT");
    for (auto& [sql, args] : s->log) EXPECT_FALSE(sql.starts_with("UPDATE")) << sql;
  }
}

// Covers requests refused while the write is being planned. Preview is enough to reach these
// checks, so nothing here needs a version.
TEST(ClientFake, PlanRefusals) {
  // Two rows share k = 1 for the sake of the last case, which is otherwise valid and is refused
  // only because its key finds both.
  auto s = sqlServerScript({row(1, "a"), row(1, "b")});
  auto c = OpenWith(conn("sqlserver"), std::make_unique<testing::FakeDriver>(s));
  struct Case {
    WriteRequest req;
    const char* field;
    const char* message;
  };
  // What counts as a key column is decided by the request, not by the table: k is refused as a
  // value when it is also in Key, but with v as the key it is an ordinary value that merely may
  // not be null. Table names are matched by exact case ("T" is not "t"), and a key of blanks
  // counts as missing.
  const Case cases[] = {
      {{"dbo", "w", {{"k", 1}}, {{"v", "x"}}, ""},
       "table",
       "Rows can only be written to a table, not a view."},
      {{"dbo", "T", {{"k", 1}}, {{"v", "x"}}, ""}, "table", "This database has no such table."},
      {{"dbo", "t", {}, {{"v", "x"}}, ""}, "key", "Choose the key columns that find the row."},
      {{"dbo", "t", {{"k", 1}}, {}, ""}, "values", "Enter at least one value to write."},
      {{"dbo", "t", {{"k", nullptr}}, {{"v", "x"}}, ""}, "key", "k: a key column needs a value"},
      {{"dbo", "t", {{"v", "  "}}, {{"k", 1}}, ""}, "key.v", "v: a key column needs a value"},
      {{"dbo", "t", {{"k", 1}}, {{"k", 2}}, ""},
       "values.k",
       "k: this is a key column, so it finds the row and is not changed"},
      {{"dbo", "t", {{"v", "a"}}, {{"k", nullptr}}, ""},
       "values.k",
       "k: this column needs a value"},
      {{"dbo", "t", {{"k", 1}}, {{"b", "x"}}, ""},
       "values.b",
       "b: binary columns cannot be filtered or written here"},
      {{"dbo", "t", {{"k", 1}}, {{"v", "x"}}, ""},
       "key",
       "These key columns match more than one row. Choose columns that find exactly one."},
  };
  for (const Case& k : cases) {
    Result<Change> p = c->Preview(core::Context(), k.req);
    ASSERT_FALSE(p) << k.message;
    const core::Error* e = coreErr(p.err());
    ASSERT_TRUE(e) << p.err().Text();
    EXPECT_EQ(e->Field, k.field);
    EXPECT_EQ(e->Message, k.message);
  }
}

TEST(ClientFake, Reads) {
  auto s = sqlServerScript({row(1, "a")}, false);
  auto c = OpenWith(conn("sqlserver"), std::make_unique<testing::FakeDriver>(s));
  Query q;
  q.Schema = "dbo";
  q.Table = "t";
  // One more than the 20 filters allowed.
  q.Filters.resize(21, Filter{"v", "null", nullptr, nullptr});
  Result<ReadResult> r = c->Read(core::Context(), q);
  ASSERT_FALSE(r);
  EXPECT_EQ(coreErr(r.err())->Message, "Use at most 20 filters.");
  q.Filters.clear();
  q.PageSize = 500;
  // Page 20001 of 500 rows would skip 20000 * 500 = 10,000,000 rows, which is refused as too far
  // and blamed on the page.
  q.Page = 20001;
  EXPECT_EQ(coreErr(c->Read(core::Context(), q).err())->Field, "page");
  EXPECT_TRUE(s->log.empty());  // refused before any statement
  // Asks for v twice and leaves page and size at 0. The repeated column is dropped, the first
  // mention keeps its place (v, k), and the zeros become page 1 of 50 rows.
  q = Query{"dbo", "t", {"v", "k", "v"}, {{"v", "contains", "5%_x", nullptr}}, "", false, 0, 0};
  r = c->Read(core::Context(), q);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->Page, 1);
  EXPECT_EQ(r->PageSize, 50);
  // The total is not the number of rows returned: the script holds a single row.
  EXPECT_EQ(r->Total, 7);
  EXPECT_EQ(r->Columns.size(), 2u);
  // SQL Server accepts OFFSET only after an ORDER BY, and (SELECT NULL) meets that rule without
  // imposing an order. The offset is (1 - 1) * 50 = 0.
  EXPECT_EQ(s->log.back().first,
            "SELECT [v], [k] FROM [dbo].[t] WHERE LOWER([v]) LIKE LOWER(@p1) ESCAPE '!' ORDER BY "
            "(SELECT NULL) OFFSET 0 ROWS FETCH NEXT 50 ROWS ONLY");
  // The wildcards in "5%_x" are each escaped with "!" and the result is wrapped in "%", so the
  // search finds that literal text anywhere in the value.
  EXPECT_EQ(textOf(s->log.back().second[0]), "%5!%!_x%");
  struct Bad {
    Filter f;
    const char* field;
    const char* message;
  };
  // The field names the filter by its position and the part at fault, so a form can mark the right
  // input. A "between" with only its first value therefore points at value2.
  const Bad bad[] = {
      {{"zz", "eq", 1, nullptr}, "filters[0].column", "This table has no such column."},
      {{"k", "like", 1, nullptr}, "filters[0].op", "Choose a filter from the list."},
      {{"k", "contains", "x", nullptr}, "filters[0].op", "k: contains is for text columns"},
      {{"v", "contains", "", nullptr}, "filters[0].value", "v: enter some text"},
      {{"k", "between", 1, nullptr}, "filters[0].value2", "k: enter a value"},
  };
  for (const Bad& b : bad) {
    q.Filters = {b.f};
    r = c->Read(core::Context(), q);
    ASSERT_FALSE(r);
    EXPECT_EQ(coreErr(r.err())->Field, b.field);
    EXPECT_EQ(coreErr(r.err())->Message, b.message);
  }
  // Removes the last bad filter so that the sort on binary column b is the only thing left to
  // refuse.
  q.Filters.clear();
  q.Sort = "b";
  EXPECT_EQ(coreErr(c->Read(core::Context(), q).err())->Message, "b: this column cannot be sorted");
}

// Checks how raw errors become messages for people: the password masked, long text cut, a timeout
// reworded and a cancellation left alone.
TEST(ClientFake, Clean) {
  // The script is empty because no statement runs; only the connection's password matters here.
  auto c = OpenWith(conn("postgres", "plantx"),
                    std::make_unique<testing::FakeDriver>(std::make_shared<Script>()));
  auto message = [&](const kel::Err& in) {
    kel::Err out = c->clean(in);
    const core::Error* e = coreErr(out);
    return e ? e->Message : std::string("not cleaned");
  };
  // The password is masked wherever it occurs, even as part of a longer name: "plantx_db" becomes
  // "***_db".
  EXPECT_EQ(message(kel::Err::New("database \"plantx_db\" does not exist")),
            "The database answered: database \"***_db\" does not exist");
  // The two-byte character fills bytes 300 and 301, so a cut after byte 300 would leave half of
  // it. The expected text drops it whole and ends after the 299 letters.
  std::string longText(299, 'a');
  longText.append("\xC3\xA9tail");
  std::string want("The database answered: ");
  want.append(299, 'a').append("…");
  EXPECT_EQ(message(kel::Err::New(longText)), want);
  EXPECT_EQ(message(core::DeadlineExceeded()),
            "The database did not answer in time. Narrow the filters or try again.");
  // A cancellation must keep its identity so that callers can still recognise it with kel::Is.
  EXPECT_TRUE(kel::Is(c->clean(core::Canceled()), core::Canceled()));
  // A known engine without a back end and an unknown engine are both refused by Open, before any
  // connection; the unknown one is blamed on the engine field.
  Connection o = conn("oracle");
  kel::Err oe = Open(o).err();
  EXPECT_EQ(coreErr(oe)->Message, "Oracle databases are not available in this build.");
  o.Engine = "db2";
  oe = Open(o).err();
  EXPECT_EQ(coreErr(oe)->Field, "engine");
  o.Host = "::1";
  o.Port = 5432;
  EXPECT_EQ(address(o), "[::1]:5432");
}

// --- Against the test server --------------------------------------------------------

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<pgtest::Database>> db = pgtest::FreshDatabase();
    ASSERT_TRUE(db) << db.err().Text();
    db_ = std::move(*db);
    Result<std::unique_ptr<store::Pool>> p = store::Pool::Open(db_->URL());
    ASSERT_TRUE(p);
    pool_ = std::move(*p);
  }
  // Declared before pool_ so that it is destroyed after it: the pool's connections are gone by the
  // time the database object goes.
  std::unique_ptr<pgtest::Database> db_;
  std::unique_ptr<store::Pool> pool_;
};

TEST_F(PgTest, ConnectionsStored) {
  core::Context ctx;
  Sealer sealer = NewSealer("server secret");
  Connection c{0,     " Plant db ", "postgres", "db",     5432,  "plant",
               "kel", "pw1",        false,      "verify", false, "admin"};
  // An ID of 0 creates a connection and returns its new id; the later Save with c.ID set updates
  // that one. The name is stored without its surrounding spaces.
  Result<int64_t> id = Save(ctx, *pool_, sealer, c);
  ASSERT_TRUE(id) << id.err().Text();
  // Get tells only whether a password is stored. Reading the password itself takes GetWithPassword
  // and a sealer made from the same server secret.
  Result<Connection> got = Get(ctx, *pool_, *id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Plant db");
  EXPECT_TRUE(got->PasswordSet);
  EXPECT_TRUE(got->Password.empty());
  EXPECT_EQ(GetWithPassword(ctx, *pool_, sealer, *id)->Password, "pw1");
  // An update without a password keeps it.
  c.ID = *id;
  c.Password.clear();
  c.Host = "db2";
  ASSERT_TRUE(Save(ctx, *pool_, sealer, c));
  EXPECT_EQ(GetWithPassword(ctx, *pool_, sealer, *id)->Password, "pw1");
  // Another server secret cannot open it.
  EXPECT_TRUE(GetWithPassword(ctx, *pool_, NewSealer("other"), *id)
                  .err()
                  .Text()
                  .starts_with("sqlconn: stored password cannot be read"));
  // The copy has the cleared password too. Saved as a new connection it has no earlier password to
  // keep, hence PasswordSet is false for it below.
  Connection dup = c;
  dup.ID = 0;
  // Names that differ only in case collide, so this conflicts with "Plant db".
  dup.Name = "PLANT DB";
  Result<int64_t> d = Save(ctx, *pool_, sealer, dup);
  ASSERT_FALSE(d);
  const store::Conflict* cf = kel::As<store::Conflict>(d.err());
  ASSERT_TRUE(cf);
  EXPECT_EQ(cf->Field, "name");
  EXPECT_EQ(cf->Message, "A connection with this name already exists");
  dup.Name = "another";
  ASSERT_TRUE(Save(ctx, *pool_, sealer, dup));
  Result<std::vector<Connection>> all = List(ctx, *pool_);
  ASSERT_EQ(all->size(), 2u);
  // Saved last but listed first, so the list does not follow the order of saving.
  EXPECT_EQ((*all)[0].Name, "another");
  EXPECT_FALSE((*all)[0].PasswordSet);
  // An Err is false on success. The first delete succeeds, and the second finds nothing and says
  // so.
  EXPECT_FALSE(Delete(ctx, *pool_, *id));
  EXPECT_TRUE(kel::Is(Delete(ctx, *pool_, *id), store::NotFound()));
  EXPECT_TRUE(kel::Is(Get(ctx, *pool_, *id).err(), store::NotFound()));
}

// An outside database with a role of its own, on the test server.
class OutsidePg : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> admin = pgtest::AdminURL();
    ASSERT_TRUE(admin) << admin.err().Text();
    Result<std::unique_ptr<store::Pool>> p = store::Pool::Open(*admin);
    ASSERT_TRUE(p);
    admin_ = std::move(*p);
    // The process id keeps parallel runs apart. Leftovers under the same name are dropped first,
    // the database before the role, because PostgreSQL will not drop a role that still owns a
    // database.
    role_ = "kel_sqlc_" + std::to_string(::getpid());
    core::Context ctx;
    (void)admin_->Exec(ctx, "DROP DATABASE IF EXISTS " + role_ + " WITH (FORCE)");
    (void)admin_->Exec(ctx, "DROP ROLE IF EXISTS " + role_);
    ASSERT_TRUE(admin_->Exec(ctx, "CREATE ROLE " + role_ + " LOGIN PASSWORD 'plantx'"));
    ASSERT_TRUE(admin_->Exec(ctx, "CREATE DATABASE " + role_ + " OWNER " + role_));
    Result<std::unique_ptr<store::Pool>> o = store::Pool::Open(pgtest::URLFor(*admin, role_));
    ASSERT_TRUE(o);
    auto& q = **o;
    ASSERT_TRUE(q.Exec(ctx,
                       "CREATE TABLE public.items (id bigint PRIMARY KEY, label text NOT "
                       "NULL, qty int, at timestamptz, raw bytea)"));
    // The labels tell a literal search for "5%_x" from a wildcard one: row 1 contains it, 'a5xxb'
    // would match only if "%" and "_" were wildcards, and 'A5%_XZ' matches only when case is
    // ignored. The last id is 2^53 + 1, the first whole number a double cannot hold.
    ASSERT_TRUE(q.Exec(ctx,
                       "INSERT INTO public.items VALUES (1, 'a5%_xB', 3, "
                       "'2026-10-30T14:30:00Z', '\\x0102'), (2, 'a5xxb', 4, NULL, NULL), "
                       "(9007199254740993, 'A5%_XZ', NULL, NULL, NULL)"));
    // The table was created over the administrator's login, so it belongs to that role until it is
    // handed over; the tests log in as the new role and need to read and write it.
    ASSERT_TRUE(q.Exec(ctx, "ALTER TABLE public.items OWNER TO " + role_));
    // Closes the setup connections; q refers into this pool and must not be used after this.
    o->reset();
    URL u = hostPort(*admin);
    conn_ = Connection{0,     "outside", "postgres", u.host, u.port, role_,
                       role_, "plantx",  true,       "off",  true,   "supervisor"};
  }
  void TearDown() override {
    core::Context ctx;
    (void)admin_->Exec(ctx, "DROP DATABASE IF EXISTS " + role_ + " WITH (FORCE)");
    (void)admin_->Exec(ctx, "DROP ROLE IF EXISTS " + role_);
  }
  struct URL {
    std::string host;
    int port;
  };
  static URL hostPort(const std::string& url) {
    // postgres://user@host:port/db?...
    size_t at = url.find('@');
    size_t colon = url.find(':', at);
    size_t slash = url.find('/', at);
    return {url.substr(at + 1, colon - at - 1),
            std::stoi(url.substr(colon + 1, slash - colon - 1))};
  }
  std::unique_ptr<store::Pool> admin_;
  std::string role_;
  Connection conn_;
};

TEST_F(OutsidePg, BrowseReadWrite) {
  core::Context ctx;
  Result<std::unique_ptr<Client>> c = Open(conn_);
  ASSERT_TRUE(c);
  // A false Err means the ping worked; the second ping runs only to word the failure.
  ASSERT_FALSE((*c)->Ping(ctx)) << (*c)->Ping(ctx).Text();
  Result<std::vector<Table>> ts = (*c)->Tables(ctx);
  ASSERT_TRUE(ts) << ts.err().Text();
  ASSERT_EQ(ts->size(), 1u);
  Result<std::vector<Column>> cols = (*c)->Columns(ctx, "public", "items");
  ASSERT_TRUE(cols) << cols.err().Text();
  EXPECT_TRUE((*cols)[0].Key);
  EXPECT_FALSE((*cols)[1].Nullable);
  EXPECT_EQ((*cols)[4].Class, "binary");

  Query q{"public", "items", {}, {{"label", "contains", "5%_x", nullptr}}, "", false, 1, 10};
  Result<ReadResult> r = (*c)->Read(ctx, q);
  ASSERT_TRUE(r) << r.err().Text();
  // Rows 1 and 9007199254740993 match, while 'a5xxb' does not.
  ASSERT_EQ(r->Total, 2);
  EXPECT_EQ(r->Rows[0][0], "1");
  EXPECT_EQ(r->Rows[0][3], "\"2026-10-30T14:30:00Z\"");
  EXPECT_EQ(r->Rows[0][4], "\"(binary, 2 bytes)\"");
  // Shown as a JSON string, because a reader that keeps numbers as doubles would round it to
  // 9007199254740992. The small id above stays a bare number.
  EXPECT_EQ(r->Rows[1][0], "\"9007199254740993\"");

  WriteRequest w{"public", "items", {{"id", 2}}, {{"qty", "5"}}, ""};
  Result<Change> p = (*c)->Preview(ctx, w);
  ASSERT_TRUE(p) << p.err().Text();
  w.Version = p->Version;
  // Someone else changes the row first.
  Result<std::unique_ptr<Client>> other = Open(conn_);
  // Carries the same version as w, so whichever request is applied first wins and makes the other
  // stale.
  WriteRequest w2 = w;
  // Touches label while w writes qty. They still conflict, because the version covers the whole
  // row and not just the columns written.
  w2.Values = {{"label", "changed"}};
  ASSERT_TRUE((*other)->Apply(ctx, nullptr, w2));
  Result<Change> a = (*c)->Apply(ctx, nullptr, w);
  ASSERT_FALSE(a);
  EXPECT_EQ(coreErr(a.err())->Code, "VERSION_CONFLICT");
  // With the fresh version it goes through, and a failing hook leaves the row as it was.
  w.Version = (*c)->Preview(ctx, w)->Version;
  a = (*c)->Apply(
      ctx, [](const Change&) { return kel::Err::New("audit failed"); }, w);
  ASSERT_FALSE(a);
  // Reuses the version from before the failed hook. Its success proves that the rollback left the
  // row untouched.
  a = (*c)->Apply(ctx, nullptr, w);
  ASSERT_TRUE(a) << a.err().Text();
  EXPECT_EQ(a->After[2].second, "5");
  // An insert with defaults read back.
  WriteRequest ins{"public", "items", {{"id", 3}}, {{"label", "new"}}, ""};
  // No row has id 3, so the same request form becomes an insert, with an empty version as there is
  // nothing to compare. After holds all five columns, not only the two supplied.
  a = (*c)->Apply(ctx, nullptr, ins);
  ASSERT_TRUE(a) << a.err().Text();
  EXPECT_EQ(a->Mode, "insert");
  EXPECT_EQ(a->After.size(), 5u);
}

// The test server trusts local logins, so only the database name can fail here.
TEST_F(OutsidePg, LoginFailuresHidePassword) {
  core::Context ctx;
  Connection missing = conn_;
  // Contains the role's password, plantx, so that the server's own complaint about the name
  // repeats it and the masking has something to hide.
  missing.Database = "plantx_db";
  Result<std::unique_ptr<Client>> c = Open(missing);
  ASSERT_TRUE(c);
  // Open succeeded because the pool connects only when first used, so the bad database name
  // surfaces here.
  kel::Err pe = (*c)->Ping(ctx);
  const core::Error* e = coreErr(pe);
  ASSERT_TRUE(e);
  EXPECT_NE(e->Message.find("\"***_db\""), std::string::npos) << e->Message;
  EXPECT_EQ(e->Message.find("plantx"), std::string::npos);
  // Settings are never made into connection text: this is only an odd database name.
  missing.Database = "plant?sslmode=require";
  e = coreErr((*Open(missing))->Ping(ctx));
  ASSERT_TRUE(e);
  EXPECT_NE(e->Message.find("database \"plant?sslmode=require\" does not exist"), std::string::npos)
      << e->Message;
}

// --- SQL Server back end without a server -------------------------------------------

namespace {

// A listening socket on 127.0.0.1 that a thread accepts on and closes at once, or (when
// accept is false) a port that was bound and released, so nothing listens there.
class Listener {
 public:
  explicit Listener(bool accept) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, which lets the system choose a free one; getsockname then reads it back,
    // in network byte order.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    if (!accept) {
      ::close(fd_);
      // Tells the destructor that there is no socket left to close. No thread was started either.
      fd_ = -1;
      return;
    }
    ::listen(fd_, 4);
    // Copies the descriptor instead of capturing this, so the thread shares no member with the
    // destructor.
    t_ = std::thread([fd = fd_] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        // Accept fails once the destructor shuts the socket down, and that is the thread's only
        // way out.
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  ~Listener() {
    // The order matters: shutdown wakes a thread blocked in accept, which close alone need not do
    // on Linux, and the join below would then wait for ever.
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    if (t_.joinable()) t_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread t_;
};

}  // namespace

TEST(TdsBackEnd, FailuresReachThePersonAsTheDatabasesAnswer) {
  // Two ways to fail: a connection refused outright, and one accepted but dropped before the login
  // can finish.
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepts and closes" : "nothing listens");
    Listener l(accept);
    Connection c = conn("sqlserver", "s3cret-pw");
    c.Host = "127.0.0.1";
    c.Port = l.port();
    c.Username = "sa";
    c.Database = "plant";
    c.TLS = "off";
    // Succeeds although no database is there, since the pool is made without connecting; the
    // failure is left to Ping.
    Result<std::unique_ptr<Client>> cl = Open(c);
    ASSERT_TRUE(cl) << cl.err().Text();
    kel::Err e = (*cl)->Ping(core::Context());
    ASSERT_TRUE(e);
    const core::Error* ce = coreErr(e);
    ASSERT_NE(ce, nullptr) << e.Text();
    EXPECT_EQ(ce->Code, "EXTERNAL_DB_ERROR");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(ce->Message.rfind("The database answered: ", 0), 0u) << ce->Message;
    EXPECT_EQ(ce->Message.find("s3cret-pw"), std::string::npos);
  }
}

// What sp_executesql is told about the values, which travel as RPC parameters.
TEST(TdsBackEnd, ParameterDeclarations) {
  // This is 2026-10-30 14:30:00 UTC plus 123456 microseconds and 700 nanoseconds, a fraction of
  // .1234567, which uses all seven decimals of datetimeoffset.
  const core::WallTime t = core::WallTime(std::chrono::seconds(1793370600)) +
                           std::chrono::microseconds(123456) + std::chrono::nanoseconds(700);
  // Names follow position, from @p1 up. A null carries no type of its own and is declared like
  // text.
  EXPECT_EQ(
      tdsDeclaration({Param::Text("x"), Param::Bool(true), Param::Time(t, 60), Param::Null()}),
      "@p1 nvarchar(max), @p2 bit, @p3 datetimeoffset, @p4 nvarchar(max)");
  EXPECT_EQ(tdsDeclaration({}), "");
  EXPECT_EQ(tdsTime(t, 60), "2026-10-30 15:30:00.1234567 +01:00");
  // The offset is in minutes and moves the printed clock as well: 14:30 UTC less 330 minutes is
  // 09:00 at -05:30.
  EXPECT_EQ(tdsTime(t, -330), "2026-10-30 09:00:00.1234567 -05:30");
}

// Asking for a verified certificate on this back end makes Open itself fail, so no connection is
// made with the check left out.
TEST(TdsBackEnd, ACheckedCertificateIsRefusedNotSkipped) {
  Connection c = conn("sqlserver");
  c.Host = "127.0.0.1";
  c.Port = 1433;
  c.TLS = "verify";
  kel::Err e = Open(c).err();
  ASSERT_NE(coreErr(e), nullptr) << e.Text();
  EXPECT_EQ(coreErr(e)->Code, "EXTERNAL_DB_ERROR");
  EXPECT_NE(coreErr(e)->Message.find("not available in this build"), std::string::npos);
}

}  // namespace
}  // namespace kel::sqlconn
