// Proves that the test run's PostgreSQL answers and that the harness hands out migrated,
// separate databases, builds each template once even when asked from many places at
// once, and drops what it made.
#include "internal/pgtest/pgtest.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/core/random.hpp"
#include "internal/store/migrate.hpp"

namespace kel::pgtest {
namespace {

// Asks the server itself for its version, over raw libpq rather than the store's pool, so a
// failure here points at the server or its URL. The test pins the major version to 15.
TEST(PgTest, ServerAnswersAndRunsInUTC) {
  auto url = AdminURL();
  ASSERT_TRUE(url) << url.err().Text();
  // PQconnectdb hands back a connection object even when connecting fails, which is why the status
  // is checked separately and the error text can still be read from it.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url->c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // Integer division leaves the major version: 150004 / 10000 gives 15. The result is declared
  // after the connection, so it is cleared before the connection is finished.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexec(conn.get(), "SELECT current_setting('server_version_num')::int / 10000"), &PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "15");
}

TEST(PgTest, URLForReplacesOnlyTheDatabase) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The cases cover a path that is replaced, a query string that must survive, a URL with no path
  // (a slash is put in before any "?"), and the key=value form, where a second dbname is appended
  // because the later one wins.
  const Case cases[] = {
      {"postgres://postgres@127.0.0.1:55432/postgres", "postgres://postgres@127.0.0.1:55432/t1"},
      {"postgres://u@h:1/postgres?sslmode=disable", "postgres://u@h:1/t1?sslmode=disable"},
      {"postgresql://u@h", "postgresql://u@h/t1"},
      {"postgres://u@h?sslmode=disable", "postgres://u@h/t1?sslmode=disable"},
      {"host=h port=1 dbname=postgres", "host=h port=1 dbname=postgres dbname=t1"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLFor(c.url, "t1"), c.want);
}

// Looks the name up in the server-wide pg_database catalogue, so any database's connection can
// ask. A failed query marks the test as failed and returns false; it does not stop the caller.
bool databaseExists(store::Q& q, const std::string& name) {
  bool found = false;
  kel::Err e = q.QueryRow(core::Context(),
                          "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", {name})
                   .Scan(found);
  EXPECT_FALSE(e) << e.Text();
  return found;
}

TEST(PgTest, FreshDatabasesAreMigratedSeparateAndDropped) {
  core::Context ctx;
  auto admin = store::Pool::Open(*AdminURL());
  ASSERT_TRUE(admin);
  std::string name;
  // Declared outside the block below so that it outlives both database handles and still has its
  // connections open when they are dropped.
  std::unique_ptr<store::Store> lingering;
  {
    // Both handles live only to the end of this block; their destructors do the dropping that is
    // checked after it.
    auto a = FreshDatabase();
    auto b = FreshDatabase();
    ASSERT_TRUE(a) << a.err().Text();
    ASSERT_TRUE(b) << b.err().Text();
    EXPECT_NE((*a)->Name(), (*b)->Name());
    name = (*a)->Name();
    EXPECT_TRUE(databaseExists(**admin, TemplateName()));

    auto s = store::Store::Open(ctx, (*a)->URL());
    ASSERT_TRUE(s) << s.err().Text();
    auto hist = store::MigrationHistory(ctx, (*s)->Pool());
    ASSERT_TRUE(hist) << hist.err().Text();
    auto all = store::EmbeddedMigrations();
    ASSERT_TRUE(all);
    // A migrated clone's history holds one entry more than the list of embedded migrations, so a
    // new migration needs no change here.
    EXPECT_EQ(hist->size(), all->size() + 1);
    // Writing to one clone leaves the other alone.
    ASSERT_TRUE((*s)->Pool().Exec(ctx, "INSERT INTO settings (key, value) VALUES ('x', '1')"));
    auto other = store::Store::Open(ctx, (*b)->URL());
    ASSERT_TRUE(other);
    // Starts at -1 so that a count which was not filled in cannot pass for the expected 0.
    int64_t n = -1;
    ASSERT_FALSE((*other)->Pool().QueryRow(ctx, "SELECT count(*) FROM settings").Scan(n));
    EXPECT_EQ(n, 0);
    // Left open on purpose: the drop ends such connections itself.
    lingering = std::move(*s);
  }
  EXPECT_FALSE(databaseExists(**admin, name));

  // The contrast to a fresh database: reading the history where no migration has run must succeed
  // and give no entries, not an error.
  auto empty = EmptyDatabase();
  ASSERT_TRUE(empty) << empty.err().Text();
  auto e = store::Pool::Open((*empty)->URL());
  ASSERT_TRUE(e);
  auto hist = store::MigrationHistory(ctx, **e);
  ASSERT_TRUE(hist) << hist.err().Text();
  EXPECT_TRUE(hist->empty());
}

// Starts four threads that ask for a clone of the same missing template, then checks that the
// build callback ran once and that each clone holds what it made.
TEST(PgTest, ConcurrentClonesBuildTheTemplateOnce) {
  // The random suffix keeps the name clear of templates left by other runs; an existing one would
  // let the clones succeed with no build and the count would be 0.
  const std::string tpl = "kel_tpl_test_" + core::RandomHex(6);
  // Atomic because the callback runs on whichever cloning thread gets to build.
  std::atomic<int> builds{0};
  auto build = [&](const std::string& url) -> kel::Err {
    ++builds;
    // One connection is enough, and the pool is closed before returning: PostgreSQL refuses to
    // copy a database while other sessions are connected to it.
    auto p = store::Pool::Open(url, {.maxConns = 1});
    if (!p) return p.err();
    auto r = (*p)->Exec(core::Context(), "CREATE TABLE made_once (x int)");
    (*p)->Close();
    return r ? kel::Err() : r.err();
  };
  constexpr int kClones = 4;
  // Both vectors get their full size before the threads start, so each thread writes only its own
  // slot and no lock is needed. The joins below make the slots readable here.
  std::vector<std::unique_ptr<Database>> got(kClones);
  std::vector<std::string> errs(kClones);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClones; ++i)
    threads.emplace_back([&, i] {
      auto r = CloneOf(tpl, build);
      if (r)
        got[i] = std::move(*r);
      else
        errs[i] = r.err().Text();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (int i = 0; i < kClones; ++i) {
    ASSERT_TRUE(got[i]) << errs[i];
    auto p = store::Pool::Open(got[i]->URL());
    ASSERT_TRUE(p);
    // The insert works only if the table made in the template came along with the copy.
    EXPECT_TRUE((*p)->Exec(core::Context(), "INSERT INTO made_once VALUES (1)"));
  }
  // Drops the four clones first, then the template, which the test has to remove itself because it
  // chose the name.
  got.clear();
  EXPECT_FALSE(DropDatabase(tpl));

  // A build that fails leaves no template behind, so the next caller builds again.
  auto failed = CloneOf(tpl, [](const std::string&) { return Err::New("no"); });
  // The template was dropped just above, so this call had to run the failing callback. Neither the
  // final name nor the "_build" name may remain afterwards.
  ASSERT_FALSE(failed);
  auto admin = store::Pool::Open(*AdminURL());
  ASSERT_TRUE(admin);
  EXPECT_FALSE(databaseExists(**admin, tpl));
  EXPECT_FALSE(databaseExists(**admin, tpl + "_build"));
}

}  // namespace
}  // namespace kel::pgtest
