// The store foundation against a real server: typed reading, bound values, UTC sessions,
// streamed rows, transactions and savepoints, unique violations as field errors,
// settings, lost connections, cancellation, COPY and the start-up retry loop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/core/clock.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/random.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/store.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The show overloads turn values into text so that one table can hold expectations for different
// types. The plain ones must stand before the templates below: for built-in and std types a
// template finds only the overloads declared ahead of it.
std::string show(int64_t v) { return std::to_string(v); }
std::string show(double v) { return core::FormatFloatV(v); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(const std::string& v) { return v; }
// Microseconds since 1970, negative before it: 1969-12-31 23:59:59.75 UTC shows as -250000.
std::string show(core::WallTime t) {
  return show(static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()));
}
std::string show(const Bytes& b) { return core::HexEncode(b.data(), b.size()); }
// Joins the elements with a bar: {1, -2, 3} gives "1|-2|3". An empty vector gives "", and an empty
// last string leaves a bar at the end.
template <class T>
std::string show(const std::vector<T>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + show(v[i]);
  return s;
}
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "null";
}
// Hides the type T behind a function from row to text, so that cases reading different types fit
// into one vector. A failed Scan becomes text too, which lets a case expect an error the same way
// as a value.
template <class T>
std::function<std::string(const RowResult&)> as() {
  return [](const RowResult& r) -> std::string {
    T v{};
    if (kel::Err e = r.Scan(v)) return "error: " + e.Text();
    // Widened by hand because an int16_t, int32_t or uint32_t would convert equally well to
    // int64_t, double and bool, and the call to show would be ambiguous. bool is kept out so that
    // it prints as true or false, not as 1 or 0.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
      return show(static_cast<int64_t>(v));
    else
      return show(v);
  };
}

class StoreDB : public pgtest::DBTest {
 protected:
  // Reads one text column. A failure is recorded with its SQL and the test goes on with an empty
  // string; NULL counts as a failure, so queries that may give NULL need a coalesce.
  std::string text(Q& q, std::string_view sql, const Args& args = {}) {
    std::string out;
    kel::Err e = q.QueryRow(ctx, sql, args).Scan(out);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return out;
  }
  // ASSERT_TRUE leaves only this helper: the calling test is marked as failed but runs on.
  void exec(Q& q, std::string_view sql, const Args& args = {}) {
    auto r = q.Exec(ctx, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.err().Text();
  }
  // A pool apart from the fixture's. With maxConns 1 each statement has to use the same
  // connection, so a test can see whether it was given back, kept or replaced. Null on failure,
  // hence the ASSERT_TRUE after the calls.
  std::unique_ptr<Pool> ownPool(int maxConns) {
    auto p = Pool::Open(db->URL(), {.maxConns = maxConns});
    EXPECT_TRUE(p) << p.err().Text();
    return p ? std::move(*p) : nullptr;
  }
  // Waits until the server shows a statement starting with prefix; its backend pid.
  int waitForQuery(const std::string& prefix) {
    // Polls up to 500 times with 10 ms between, about 5 s. An idle backend still shows its last
    // statement, so state must be active, and pg_backend_pid() leaves out the polling query
    // itself. No match means no row, which Scan reports as an error, and the loop tries again.
    for (int i = 0; i < 500; ++i) {
      int pid = 0;
      kel::Err e = pool()
                       .QueryRow(ctx,
                                 "SELECT pid FROM pg_stat_activity WHERE datname = "
                                 "current_database() AND state = 'active' AND "
                                 "starts_with(query, $1) AND pid <> pg_backend_pid()",
                                 {prefix})
                       .Scan(pid);
      if (!e) return pid;
      std::this_thread::sleep_for(10ms);
    }
    // ADD_FAILURE and not a fatal assertion, which cannot be used in a function that returns a
    // value. Callers get 0, which is no backend's pid.
    ADD_FAILURE() << "the server never ran " << prefix;
    return 0;
  }
};

TEST_F(StoreDB, ReadsTypedColumnsAndNamesTheColumnAtFault) {
  struct Case {
    const char* sql;
    Args args;
    std::function<std::string(const RowResult&)> read;
    std::string want;  // a result, or the start of "error: ..."
  };
  // Each value is made by the server or bound as $1, then read as the type under test. 40000 fits
  // the server's integer but not int16_t, which ends at 32767. For 10:00 at +05:30 the instant is
  // 04:30 UTC. jsonb comes back in the server's own form, with "a" before "b", while numeric keeps
  // its scale when read as text: 12.50.
  const std::vector<Case> cases = {
      {"SELECT $1::bigint AS v", {INT64_MAX}, as<int64_t>(), "9223372036854775807"},
      {"SELECT 5::smallint AS v", {}, as<int32_t>(), "5"},
      {"SELECT 40000 AS v", {}, as<int16_t>(), "error: column 0 (v): 40000 is out of range"},
      {"SELECT -1 AS v", {}, as<uint32_t>(), "error: column 0 (v): -1 is out of range"},
      {"SELECT 'x'::text AS v", {}, as<int64_t>(), "error: column 0 (v): cannot read text into"},
      {"SELECT NULL::bigint AS v", {}, as<int64_t>(), "error: column 0 (v): cannot read NULL"},
      {"SELECT NULL::bigint AS v", {}, as<std::optional<int64_t>>(), "null"},
      {"SELECT 7::bigint AS v", {}, as<std::optional<int64_t>>(), "7"},
      {"SELECT $1::float8 AS v", {0.1}, as<double>(), "0.1"},
      {"SELECT $1::float8 AS v", {1e300}, as<double>(), "1e+300"},
      {"SELECT 'NaN'::float8 AS v", {}, as<double>(), "NaN"},
      {"SELECT 1.25::numeric AS v", {}, as<double>(), "1.25"},
      {"SELECT 3 AS v", {}, as<double>(), "3"},
      {"SELECT $1::boolean AS v", {true}, as<bool>(), "true"},
      {"SELECT 1 AS v", {}, as<bool>(), "error: column 0 (v): cannot read integer into bool"},
      {"SELECT $1::text AS v",
       {"it's \"q\" \\ \xc3\xbcn\xc3\xaf"},
       as<std::string>(),
       "it's \"q\" \\ \xc3\xbcn\xc3\xaf"},
      {"SELECT $1 AS v", {"untyped"}, as<std::string>(), "untyped"},
      {"SELECT 42 AS v", {}, as<std::string>(), "error: column 0 (v): cannot read integer into"},
      {"SELECT '{\"b\": 1, \"a\": [true]}'::jsonb AS v",
       {},
       as<std::string>(),
       "{\"a\": [true], \"b\": 1}"},
      {"SELECT 12.50::numeric AS v", {}, as<std::string>(), "12.50"},
      {"SELECT $1::timestamptz AS v",
       {core::WallTime(1772352902500001us)},
       as<core::WallTime>(),
       "1772352902500001"},
      {"SELECT '2026-03-01 10:00:00+05:30'::timestamptz AS v",
       {},
       as<core::WallTime>(),
       "1772339400000000"},
      {"SELECT '1969-12-31 23:59:59.75+00'::timestamptz AS v", {}, as<core::WallTime>(), "-250000"},
      {"SELECT 'infinity'::timestamptz AS v",
       {},
       as<core::WallTime>(),
       "error: column 0 (v): time"},
      {"SELECT '0044-03-15 12:00:00+00 BC'::timestamptz AS v",
       {},
       as<core::WallTime>(),
       "error: column 0 (v): time"},
      {"SELECT now()::text AS v", {}, as<core::WallTime>(), "error: column 0 (v): cannot read"},
      {"SELECT $1::bytea AS v", {Bytes{0, 1, 0xfe}}, as<Bytes>(), "0001fe"},
      {"SELECT ''::bytea AS v", {}, as<Bytes>(), ""},
      {"SELECT 'x'::bytea AS v", {}, as<std::string>(), "error: column 0 (v): cannot read bytea"},
      {"SELECT $1::bigint[] AS v",
       {std::vector<int64_t>{1, -2, 3}},
       as<std::vector<int64_t>>(),
       "1|-2|3"},
      {"SELECT '{}'::int[] AS v", {}, as<std::vector<int64_t>>(), ""},
      {"SELECT ARRAY[1, NULL]::bigint[] AS v",
       {},
       as<std::vector<int64_t>>(),
       "error: column 0 (v): element 2 is NULL"},
      {"SELECT ARRAY[[1, 2], [3, 4]] AS v",
       {},
       as<std::vector<int64_t>>(),
       "error: column 0 (v): multi-dimensional"},
      {"SELECT ARRAY[1.5, 2]::float8[] AS v", {}, as<std::vector<double>>(), "1.5|2"},
      {"SELECT $1::text[] AS v",
       {std::vector<std::string>{"a,b", "\"q\"", "back\\slash", "NULL", ""}},
       as<std::vector<std::string>>(),
       "a,b|\"q\"|back\\slash|NULL|"},
      {"SELECT ARRAY['x']::text[] AS v",
       {},
       as<std::string>(),
       "error: column 0 (v): cannot read type 1009 into"},
      {"SELECT 1 AS v WHERE false", {}, as<int64_t>(), "error: no rows in result set"},
      {"SELECT nonsense", {}, as<int64_t>(), "error: ERROR: column \"nonsense\" does not exist"},
  };
  for (const auto& c : cases) {
    // QueryRow itself returns no error: a bad statement such as SELECT nonsense shows up only when
    // the row is scanned.
    std::string got = c.read(pool().QueryRow(ctx, c.sql, c.args));
    // Errors are compared by their beginning only, so the end of a message may vary; values must
    // match in full.
    if (c.want.starts_with("error: "))
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.sql;
    else
      EXPECT_EQ(got, c.want) << c.sql;
  }
  int64_t a = 0, b = 0;
  // Scan wants exactly one destination per column. One for two columns is refused, and with both
  // given the values 1 and 2 add up to 3.
  kel::Err e = pool().QueryRow(ctx, "SELECT 1, 2").Scan(a);
  EXPECT_EQ(e.Text(), "scan: 1 destinations for 2 columns");
  ASSERT_FALSE(pool().QueryRow(ctx, "SELECT 1, 2").Scan(a, b));
  EXPECT_EQ(a + b, 3);
}

// What the server takes is what the store writes and reads back: the range's first and
// last instants go both ways, one past either end is neither written nor read, and a
// lenient read gives none for such a value instead of failing its row.
TEST_F(StoreDB, InstantsOutsideTheRangeAreNeitherWrittenNorRead) {
  exec(pool(), "CREATE TABLE edge (ts timestamptz)");
  // The end of the range is exclusive, so the last valid instant lies one microsecond before it,
  // the smallest step a timestamptz can hold.
  const core::WallTime last = core::kTimeRangeEnd - 1us;
  for (core::WallTime t : {core::kTimeRangeStart, last}) {
    exec(pool(), "TRUNCATE edge");
    exec(pool(), "INSERT INTO edge VALUES ($1)", {t});
    core::WallTime back;
    ASSERT_FALSE(pool().QueryRow(ctx, "SELECT ts FROM edge").Scan(back));
    EXPECT_EQ(back, t) << core::FormatTime(t);
  }
  exec(pool(), "TRUNCATE edge");
  // The neighbours just outside. The message names the parameter, and the count of 0 below shows
  // that no row was written.
  for (core::WallTime t : {core::kTimeRangeStart - 1us, core::kTimeRangeEnd}) {
    auto r = pool().Exec(ctx, "INSERT INTO edge VALUES ($1)", {t});
    ASSERT_FALSE(r) << core::FormatTime(t);
    EXPECT_TRUE(kel::Is(r.err(), core::ErrTimeOutOfRange())) << r.err().Text();
    EXPECT_EQ(r.err().Text(),
              "parameter $1 must be a date from 1678-01-01 to 2261-12-31: instant out of range");
  }
  EXPECT_EQ(text(pool(), "SELECT count(*)::text FROM edge"), "0");

  struct Case {
    const char* value;  // SQL text of a timestamptz, or NULL
    bool reads;
  } cases[] = {
      {"'1678-01-01 00:00:00+00'", true},
      {"'2261-12-31 23:59:59.999999+00'", true},
      {"'1677-12-31 23:59:59.999999+00'", false},
      {"'2262-01-01 00:00:00+00'", false},
      {"'2262-01-15 00:00:00+00'", false},
      {"'infinity'", false},
      {"NULL", true},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("SELECT ") + c.value + "::timestamptz AS due";
    // Optional so that NULL can be read. That does not make it lenient: an instant out of range
    // still fails the Scan and leaves strict empty, which the comparison with lenient.Value relies
    // on.
    std::optional<core::WallTime> strict;
    kel::Err e = pool().QueryRow(ctx, sql).Scan(strict);
    EXPECT_EQ(!e, c.reads) << c.value << ": " << e.Text();
    if (!c.reads) {
      EXPECT_TRUE(kel::Is(e, core::ErrTimeOutOfRange())) << e.Text();
      // Skip answers whether a list may drop the row and go on: yes for an unreadable instant, no
      // for a failure such as the lost connection after this loop.
      UnreadableRows rows("edges");
      EXPECT_TRUE(rows.Skip(e, 1)) << "a list goes on without the row";
    }
    LenientTime lenient;
    ASSERT_FALSE(pool().QueryRow(ctx, sql).Scan(lenient)) << c.value;
    EXPECT_EQ(lenient.Value, strict) << c.value;
    // Value is empty both for NULL and for an instant out of range. Unreadable tells them apart:
    // it stays empty for NULL and has text for the other.
    EXPECT_EQ(lenient.Unreadable.empty(), c.reads) << c.value << ": " << lenient.Unreadable;
  }
  UnreadableRows rows("edges");
  EXPECT_FALSE(rows.Skip(kel::Err::New("connection lost"), 1)) << "other failures still fail";
}

TEST_F(StoreDB, ValuesStayValues) {
  // Spliced into the SQL text, this would end the literal and start a second statement. Bound as a
  // parameter it must come back character for character.
  const std::string evil = "x'); DROP TABLE settings; --";
  EXPECT_EQ(text(pool(), "SELECT $1::text", {evil}), evil);
  exec(pool(), "INSERT INTO settings (key, value) VALUES ('k', to_jsonb($1::text))", {evil});
  EXPECT_EQ(text(pool(),
                 "SELECT value ->> 0 FROM (SELECT jsonb_build_array(value #>> '{}') AS "
                 "value FROM settings WHERE key = 'k') s"),
            evil);

  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "a".
  auto nul = pool().Exec(ctx, "SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.err().Text().find("parameter $1 holds a NUL byte"), std::string::npos);
  // The 30 characters are SELECT 1, the NUL and the 21 after it. The text must be refused as a
  // whole, not cut at the NUL and run as SELECT 1.
  EXPECT_FALSE(pool().Exec(ctx, std::string("SELECT 1\0; DROP TABLE settings", 30)));
  // Only one statement per call: a stacked statement is a syntax error, never run.
  auto stacked = pool().Exec(ctx, "SELECT 1; DROP TABLE settings");
  ASSERT_FALSE(stacked);
  EXPECT_EQ(SQLState(stacked.err()), "42601");
  // to_regclass gives NULL for a table that does not exist, so this also proves that neither
  // attempt dropped it.
  EXPECT_EQ(text(pool(), "SELECT to_regclass('settings')::text"), "settings");
}

TEST_F(StoreDB, EveryConnectionReadsTimesInUTC) {
  auto id = QuoteIdent(db->Name());
  ASSERT_TRUE(id);
  // Such a database default reaches only sessions that start later, which is why the test opens a
  // new pool afterwards. The name is quoted as an identifier, since this statement takes no
  // parameters for it.
  exec(pool(), "ALTER DATABASE " + *id + " SET timezone TO 'Asia/Kolkata'");
  auto p = ownPool(1);
  ASSERT_TRUE(p);
  EXPECT_EQ(text(*p, "SHOW TimeZone"), "UTC");
  core::WallTime t;
  ASSERT_FALSE(p->QueryRow(ctx, "SELECT '2026-03-01 10:00:00'::timestamptz").Scan(t));
  // 1772359200 is 10:00 UTC. Had the session used the database's Asia/Kolkata, the text without a
  // zone would mean 04:30 UTC, 19800 s less.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
            1772359200);
  EXPECT_TRUE(text(*p, "SELECT now()::text").ends_with("+00"));
  // The session default holds after RESET ALL, which a SET in the session would not.
  exec(*p, "RESET ALL");
  EXPECT_EQ(text(*p, "SHOW TimeZone"), "UTC");
}

TEST_F(StoreDB, RowsStreamAndGiveTheirConnectionBack) {
  auto p = ownPool(1);
  ASSERT_TRUE(p);
  auto rows = p->Query(ctx, "SELECT g, 'row ' || g FROM generate_series(1, 20000) g");
  ASSERT_TRUE(rows) << rows.err().Text();
  int64_t n = 0, sum = 0;
  while (rows->Next()) {
    int64_t g = 0;
    std::string label;
    ASSERT_FALSE(rows->Scan(g, label));
    ASSERT_EQ(label, "row " + std::to_string(g));
    ++n;
    sum += g;
  }
  ASSERT_FALSE(rows->Error()) << rows->Error().Text();
  EXPECT_EQ(n, 20000);
  EXPECT_EQ(sum, 20000LL * 20001 / 2);
  EXPECT_EQ(rows->Tag().text, "SELECT 20000");

  // Closes after one row, once with 9 rows unread and once with 99999. Both times the pool's
  // single connection has to be usable again for the next query.
  for (int rowsLeft : {10, 100000}) {
    auto early = p->Query(ctx, "SELECT g FROM generate_series(1, $1::int) g", {rowsLeft});
    ASSERT_TRUE(early);
    ASSERT_TRUE(early->Next());
    early->Close();
    EXPECT_FALSE(early->Next());
    EXPECT_EQ(text(*p, "SELECT 'free'"), "free") << "the one connection came back";
  }

  // A failure in the middle of the rows ends them with the server's error.
  auto failing = p->Query(ctx, "SELECT 10 / (5 - g) FROM generate_series(1, 10) g");
  // The query starts well, since the division by zero comes only at g = 5. The error therefore
  // appears in Error() once Next() has returned false, so a loop over rows must check it
  // afterwards.
  ASSERT_TRUE(failing);
  int seen = 0;
  while (failing->Next()) ++seen;
  EXPECT_EQ(SQLState(failing->Error()), "22012");
  // Only g = 1 to 4 can give rows before the failure.
  EXPECT_LT(seen, 5);

  // On a transaction the connection is busy while rows are open.
  kel::Err e = InTx(ctx, *p, [&](Tx& tx) -> kel::Err {
    auto r = tx.Query(ctx, "SELECT g FROM generate_series(1, 3) g");
    if (!r) return r.err();
    EXPECT_TRUE(r->Next());
    auto busy = tx.Exec(ctx, "SELECT 1");
    EXPECT_FALSE(busy);
    if (!busy) {
      EXPECT_NE(busy.err().Text().find("connection busy"), std::string::npos);
    }
    // The open rows hold the transaction's connection, so they must be closed before the next
    // statement. The refused Exec did not abort the transaction, as the one after the close shows.
    r->Close();
    return tx.Exec(ctx, "SELECT 1").err();
  });
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(p->Stats().total, 1);
}

// A Q that is neither a pool nor a transaction. Its results are mere fillers: the test needs only
// its type, for which InTx has no way to begin and returns CannotBegin.
class FakeQ final : public Q {
 public:
  Result<CommandTag> Exec(const core::Context&, std::string_view, const Args&) override {
    return CommandTag{};
  }
  Result<Rows> Query(const core::Context&, std::string_view, const Args&) override {
    return Rows();
  }
  RowResult QueryRow(const core::Context&, std::string_view, const Args&) override {
    return RowResult(NoRows());
  }
};

TEST_F(StoreDB, TransactionsNestAsSavepoints) {
  exec(pool(), "CREATE TABLE t (k text PRIMARY KEY)");
  // Reads through the pool, outside the transactions under test, so it shows committed rows only.
  // string_agg over no rows is NULL, which text cannot read, hence the coalesce.
  auto keys = [&] {
    return text(pool(), "SELECT coalesce(string_agg(k, ',' ORDER BY k), '') FROM t");
  };

  ASSERT_FALSE(
      st->InTx(ctx, [&](Tx& tx) { return tx.Exec(ctx, "INSERT INTO t VALUES ('a')").err(); }));
  EXPECT_EQ(keys(), "a");

  const kel::Err mine = Err::New("changed my mind");
  kel::Err got = st->InTx(ctx, [&](Tx& tx) -> kel::Err {
    (void)tx.Exec(ctx, "INSERT INTO t VALUES ('b')");
    return mine;
  });
  // The caller gets its own error back, not a wrapped one, and the row b is gone although its
  // INSERT raised no complaint.
  EXPECT_TRUE(got.SameAs(mine));
  EXPECT_EQ(keys(), "a");

  // A function that needs its own transaction, called inside the caller's: its failure
  // rolls back its savepoint only and leaves the caller's transaction usable.
  auto addTwice = [&](Q& q, const std::string& k) {
    // Inserting the same key twice fails on the primary key with 23505 after the first row went
    // in, so there is something to roll back each time.
    return InTx(ctx, q, [&](Tx& tx) -> kel::Err {
      // Depth is 0 for a transaction begun on the pool and one more than the caller's for each
      // savepoint inside it.
      EXPECT_EQ(tx.Depth(), dynamic_cast<Tx*>(&q) ? dynamic_cast<Tx*>(&q)->Depth() + 1 : 0);
      if (auto r = tx.Exec(ctx, "INSERT INTO t VALUES ($1)", {k}); !r) return r.err();
      return tx.Exec(ctx, "INSERT INTO t VALUES ($1)", {k}).err();
    });
  };
  got = st->InTx(ctx, [&](Tx& tx) -> kel::Err {
    if (auto r = tx.Exec(ctx, "INSERT INTO t VALUES ('c')"); !r) return r.err();
    kel::Err inner = addTwice(tx, "d");
    EXPECT_EQ(SQLState(inner), "23505");
    // Two levels of savepoints: t2 has depth 1 and t3 depth 2. Both end without an error, so e
    // stays and is committed with the outer transaction.
    kel::Err deeper = InTx(ctx, tx, [&](Tx& t2) {
      return InTx(ctx, t2, [&](Tx& t3) {
        EXPECT_EQ(t3.Depth(), 2);
        return t3.Exec(ctx, "INSERT INTO t VALUES ('e')").err();
      });
    });
    EXPECT_FALSE(deeper);
    return tx.Exec(ctx, "INSERT INTO t VALUES ('f')").err();
  });
  ASSERT_FALSE(got) << got.Text();
  // b went with its transaction and d with its savepoint; c, e and f were committed together.
  EXPECT_EQ(keys(), "a,c,e,f");
  EXPECT_EQ(SQLState(addTwice(pool(), "g")), "23505");
  EXPECT_EQ(keys(), "a,c,e,f");

  FakeQ fake;
  EXPECT_TRUE(Is(InTx(ctx, fake, [](Tx&) { return kel::Err(); }), CannotBegin()));

  // A transaction whose statement failed cannot commit; one dropped uncommitted rolls back.
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx);
  // The key a exists, so this fails and the server marks the transaction as aborted. PostgreSQL
  // answers COMMIT on such a transaction with a rollback and no error of its own, so Commit has to
  // notice that and report it.
  EXPECT_FALSE((*tx)->Exec(ctx, "INSERT INTO t VALUES ('a')"));
  kel::Err commit = (*tx)->Commit(ctx);
  EXPECT_EQ(commit.Text(), "commit: the transaction had failed and was rolled back");
  {
    // No Commit here: leaving the block destroys the handle, and z must not show up in keys().
    auto dropped = pool().Begin(ctx);
    ASSERT_TRUE(dropped);
    exec(**dropped, "INSERT INTO t VALUES ('z')");
  }
  EXPECT_EQ(keys(), "a,c,e,f");
  auto ended = pool().Begin(ctx);
  ASSERT_TRUE(ended);
  ASSERT_FALSE((*ended)->Commit(ctx));
  // After the commit the handle runs no more statements.
  EXPECT_FALSE((*ended)->Exec(ctx, "SELECT 1"));
}

// A prepared statement answers as the plain one, is prepared once per connection, keeps
// a separate statement per parameter types, survives a change of the table it reads,
// and a text that does not prepare fails without spoiling the connection.
TEST_F(StoreDB, PreparedStatementsAnswerAsPlainOnesAndSurviveAChangeOfTheirTable) {
  // Prepared statements belong to one session. With a single connection, pg_prepared_statements
  // shows exactly what this test prepared.
  auto p = ownPool(1);
  ASSERT_TRUE(p);
  exec(*p, "CREATE TABLE prep (id int PRIMARY KEY, v int)");
  exec(*p, "INSERT INTO prep VALUES (1, 10), (2, 20)");
  const std::string sql = "SELECT v::text FROM prep WHERE id = $1";
  auto read = [&](Q& q, int64_t id) {
    std::string v;
    kel::Err e = q.QueryRowPrepared(ctx, sql, {id}).Scan(v);
    return e ? "error: " + e.Text() : v;
  };
  EXPECT_EQ(read(*p, 1), "10");
  EXPECT_EQ(read(*p, 2), "20");
  // Two reads with the same text share one statement. The plain query that counts adds none of its
  // own.
  EXPECT_EQ(text(*p, "SELECT count(*)::text FROM pg_prepared_statements"), "1");
  RowResult none = p->QueryRowPrepared(ctx, sql, {int64_t{3}});
  // No row is not an error here. Found() tells it apart, without a Scan.
  EXPECT_FALSE(none.Error());
  EXPECT_FALSE(none.Found());

  // Binary and text arguments differ in their parameter types.
  const std::string echo = "SELECT length($1)::text";
  // One SQL text, two parameter types: length counts 3 bytes for the binary value and 4 characters
  // for the text. Reusing the first statement for the second call would treat the text as binary.
  std::string n;
  ASSERT_FALSE(p->QueryRowPrepared(ctx, echo, {Bytes{1, 2, 3}}).Scan(n));
  EXPECT_EQ(n, "3");
  ASSERT_FALSE(p->QueryRowPrepared(ctx, echo, {"abcd"}).Scan(n));
  EXPECT_EQ(n, "4");

  // The result's type changes under the prepared plan: prepared afresh.
  exec(*p, "ALTER TABLE prep ALTER COLUMN v TYPE text USING 'v' || v");
  // With a star the result type follows the table, and PostgreSQL refuses to run a prepared plan
  // whose result type has changed. The query above casts to text, so its result type stays the
  // same.
  const std::string star = "SELECT * FROM prep WHERE id = $1";
  std::string v;
  int id = 0;
  ASSERT_FALSE(p->QueryRowPrepared(ctx, star, {int64_t{1}}).Scan(id, v));
  exec(*p, "ALTER TABLE prep ALTER COLUMN v TYPE varchar(8)");
  // The statement was prepared while v was text. After the change to varchar(8) the call must
  // still succeed, with the value that the first ALTER made of 10.
  kel::Err e = p->QueryRowPrepared(ctx, star, {int64_t{1}}).Scan(id, v);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(v, "v10");
  EXPECT_EQ(read(*p, 2), "v20");

  // Inside a transaction the same failure aborts it, so it is reported, not run again.
  kel::Err txErr = InTx(ctx, *p, [&](Tx& tx) {
    if (auto r = tx.Exec(ctx, "ALTER TABLE prep ALTER COLUMN v TYPE varchar(9)"); !r)
      return r.err();
    return tx.QueryRowPrepared(ctx, star, {int64_t{1}}).Scan(id, v);
  });
  // 0A000 is the server's refusal of the outdated plan. An aborted transaction accepts no further
  // query, so a second try there could not work.
  EXPECT_EQ(SQLState(txErr), "0A000") << txErr.Text();
  // The rollback also undid the change to varchar(9), and the same query works again on the pool.
  EXPECT_FALSE(p->QueryRowPrepared(ctx, star, {int64_t{1}}).Scan(id, v));

  kel::Err bad =
      p->QueryRowPrepared(ctx, "SELECT nope FROM prep WHERE id = $1", {int64_t{1}}).Scan(v);
  EXPECT_EQ(SQLState(bad), "42703") << bad.Text();
  EXPECT_EQ(read(*p, 1), "v10");
}

TEST_F(StoreDB, UniqueViolationsBecomeTheFieldErrorsOfTheirConstraint) {
  exec(pool(),
       "INSERT INTO users (username, password_hash, role, email) VALUES "
       "('anna', 'h', 'admin', 'Anna@Example.com')");
  exec(pool(), "INSERT INTO lines (name, slug) VALUES ('Line One', 'line-one')");
  exec(pool(),
       "INSERT INTO machines (id, name, protocol, ip) VALUES (1, 'press1', 'modbus_tcp', 'h')");
  exec(pool(),
       "INSERT INTO register_groups (id, machine_id, register_type, start_address, "
       "end_address) VALUES (1, 1, 'coil', 0, 9)");
  exec(pool(),
       "INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES "
       "(1, 1, 'Speed', 0, 'BOOL')");
  exec(pool(), "INSERT INTO data_tables (name) VALUES ('shift_log')");
  // The rows above took id 1 by hand, which does not move the sequences. Without this step an
  // insert without an id could draw 1 and violate the primary key instead of the name's
  // constraint.
  exec(pool(), "SELECT setval('machines_id_seq', 100), setval('register_groups_id_seq', 100)");
  struct Case {
    const char* sql;
    const char* code;
    const char* field;
    const char* message;
  };
  const Case cases[] = {
      {"INSERT INTO users (username, password_hash, role, email) VALUES ('bert', 'h', 'user', "
       "'anna@example.COM')",
       "EMAIL_TAKEN", "email", "Another user already has this email address"},
      {"INSERT INTO users (username, password_hash, role) VALUES ('ANNA', 'h', 'user')",
       "NAME_TAKEN", "username", "This username is already taken"},
      {"INSERT INTO users (username, password_hash, role) VALUES ('anna', 'h', 'user')",
       "NAME_TAKEN", "username", "This username is already taken"},
      {"INSERT INTO lines (name, slug) VALUES ('LINE ONE', 'other')", "VALIDATION_FAILED", "name",
       "A line with this name already exists"},
      {"INSERT INTO machines (name, protocol, ip) VALUES ('Press1', 'modbus_tcp', 'h')",
       "VALIDATION_FAILED", "name", "Name already taken"},
      {"INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES "
       "(1, 1, 'speed', 1, 'BOOL')",
       "VALIDATION_FAILED", "", "Tag names must be unique within the machine"},
      {"INSERT INTO data_tables (name) VALUES ('shift_log')", "VALIDATION_FAILED", "name",
       "A data table with this name already exists"},
  };
  for (const auto& c : cases) {
    auto r = pool().Exec(ctx, c.sql);
    ASSERT_FALSE(r) << c.sql;
    // Wrapped on purpose, as a caller would do: the conversion has to find the violation beneath
    // the added text.
    kel::Err err = ConflictFromUnique(Err::Wrap(r.err(), "save"));
    const Conflict* cf = As<Conflict>(err);
    ASSERT_NE(cf, nullptr) << c.sql << ": " << err.Text();
    EXPECT_EQ(cf->Code, c.code) << c.sql;
    EXPECT_EQ(cf->Field, c.field) << c.sql;
    EXPECT_EQ(cf->Message, c.message) << c.sql;
  }
  // Not unique violations, or not of the store's tables: unchanged.
  for (const char* sql : {
           "INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES "
           "(1, 42, 'x', 0, 'BOOL')",
           "INSERT INTO lines (name) VALUES ('x')",
           "INSERT INTO reports (name, definition) VALUES ('r', '{}'), ('R', '{}')",
       }) {
    // The third statement collides with itself, since r and R count as the same report name. It is
    // a unique violation without a field error, so it too must come back unchanged.
    auto r = pool().Exec(ctx, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_TRUE(ConflictFromUnique(r.err()).SameAs(r.err())) << sql;
  }
  auto r =
      pool().Exec(ctx, "INSERT INTO reports (name, definition) VALUES ('r', '{}'), ('R', '{}')");
  // The constraint's name can still be had from UniqueViolation where ConflictFromUnique makes no
  // field error.
  EXPECT_EQ(UniqueViolation(r.err()), std::optional<std::string>("reports_name_ci"));
}

TEST_F(StoreDB, SettingsReadBackAndReplace) {
  auto none = GetSetting(ctx, pool(), "writes_enabled");
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_FALSE(none->has_value());

  ASSERT_FALSE(PutSetting(ctx, pool(), "writes_enabled", "true"));
  core::WallTime first;
  ASSERT_FALSE(pool().QueryRow(ctx, "SELECT updated_at FROM settings").Scan(first));
  ASSERT_FALSE(PutSetting(ctx, pool(), "writes_enabled", R"({"on": false, "by": "anna"})"));
  auto got = GetSetting(ctx, pool(), "writes_enabled");
  ASSERT_TRUE(got && got->has_value());
  // The value comes back as the server's normalised JSON: "by" now stands before "on", so callers
  // must not compare it with the text they wrote.
  EXPECT_EQ(**got, R"({"by": "anna", "on": false})");
  core::WallTime second;
  ASSERT_FALSE(pool().QueryRow(ctx, "SELECT updated_at FROM settings").Scan(second));
  // now() is the start of the transaction, and each write ran in its own, so the second time is
  // later only if the replacement sets updated_at anew.
  EXPECT_GT(second, first);
  EXPECT_EQ(text(pool(), "SELECT count(*)::text FROM settings"), "1");

  // 23514 is a violated check constraint, here for a key with a capital letter. 22P02 is text that
  // the server cannot parse, here as JSON.
  EXPECT_EQ(SQLState(PutSetting(ctx, pool(), "Writes", "1")), "23514");
  EXPECT_EQ(SQLState(PutSetting(ctx, pool(), "x", "not json")), "22P02");
  // Inside a transaction that rolls back, nothing stays.
  (void)st->InTx(ctx, [&](Tx& tx) {
    EXPECT_FALSE(PutSetting(ctx, tx, "temp_key", "1"));
    return Err::New("undo");
  });
  auto temp = GetSetting(ctx, pool(), "temp_key");
  ASSERT_TRUE(temp);
  EXPECT_FALSE(temp->has_value());
}

TEST_F(StoreDB, AConnectionDroppedDuringAQueryIsUnavailable) {
  auto p = ownPool(1);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->Ping(ctx));
  // Written by the thread and read only after join, so it needs no lock. The starting error makes
  // the test fail if the thread never sets it.
  Result<CommandTag> result = Err::New("not run");
  std::thread t([&] { result = p->Exec(ctx, "SELECT pg_sleep(30)"); });
  int pid = waitForQuery("SELECT pg_sleep(30)");
  bool killed = false;
  // Sent over the fixture's pool, because the only connection of p is busy sleeping. waitForQuery
  // came first so that the kill hits a running statement and not an idle connection.
  ASSERT_FALSE(pool().QueryRow(ctx, "SELECT pg_terminate_backend($1)", {pid}).Scan(killed));
  EXPECT_TRUE(killed);
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsUnavailable(result.err())) << result.err().Text();
  // The pool carries on with a new connection.
  int after = 0;
  ASSERT_FALSE(p->QueryRow(ctx, "SELECT pg_backend_pid()").Scan(after));
  EXPECT_NE(after, pid);

  // A connection killed while idle in the pool is replaced before it is handed out.
  ASSERT_FALSE(pool().QueryRow(ctx, "SELECT pg_terminate_backend($1)", {after}).Scan(killed));
  // pg_terminate_backend only sends a signal. This waits, for about 2 s at most, until the backend
  // is really gone, so that the next query meets a dead connection in the pool.
  for (int i = 0; i < 200; ++i) {
    bool gone = false;
    ASSERT_FALSE(pool()
                     .QueryRow(ctx,
                               "SELECT NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = $1)",
                               {after})
                     .Scan(gone));
    if (gone) break;
    std::this_thread::sleep_for(10ms);
  }
  int third = 0;
  kel::Err e3 = p->QueryRow(ctx, "SELECT pg_backend_pid()").Scan(third);
  ASSERT_FALSE(e3) << e3.Text();
  EXPECT_NE(third, after);

  // A server that is not there at all.
  auto nowhere = Pool::Open("postgres://postgres@127.0.0.1:1/x?connect_timeout=2");
  // Opening the pool makes no connection, so the missing server is noticed only by the first
  // statement.
  ASSERT_TRUE(nowhere);
  EXPECT_TRUE(IsUnavailable((*nowhere)->Exec(ctx, "SELECT 1").err()));
}

TEST_F(StoreDB, TheContextStopsAHungQueryAndTheConnectionSurvives) {
  auto p = ownPool(1);
  ASSERT_TRUE(p);
  int pid = 0;
  ASSERT_FALSE(p->QueryRow(ctx, "SELECT pg_backend_pid()").Scan(pid));

  auto [short_, cancelShort] = core::WithTimeout(ctx, 200ms);
  auto start = Clock::now();
  auto r = p->Exec(short_, "SELECT pg_sleep(30)");
  cancelShort();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.err(), core::DeadlineExceeded())) << r.err().Text();
  // The statement would sleep for 30 s and the deadline is 200 ms. Returning within 5 s shows that
  // the wait was cut short.
  EXPECT_LT(Clock::now() - start, 5s);

  auto [cancellable, cancel] = core::WithCancel(ctx);
  std::thread canceller([&, c = cancel] {
    // Cancels only once the server runs the statement, so that the cancellation has something to
    // stop there.
    waitForQuery("SELECT 1 FROM pg_sleep");
    c();
  });
  auto rows = p->Query(cancellable, "SELECT 1 FROM pg_sleep(30)");
  if (rows) {
    while (rows->Next()) {
    }
  }
  canceller.join();
  // The cancellation may surface from Query itself or, once rows were handed out, from Error()
  // after the loop. Either way it must be Canceled.
  kel::Err err = rows ? rows->Error() : rows.err();
  EXPECT_TRUE(Is(err, core::Canceled())) << err.Text();
  if (rows) rows->Close();

  // The server stopped the statements, and the same connection serves on.
  int again = 0;
  ASSERT_FALSE(p->QueryRow(ctx, "SELECT pg_backend_pid()").Scan(again));
  // The same backend pid proves that the pool kept the connection instead of opening another. The
  // next check shows that the server is not still busy with the sleep.
  EXPECT_EQ(again, pid);
  EXPECT_EQ(text(pool(),
                 "SELECT count(*)::text FROM pg_stat_activity WHERE pid = $1 AND state = "
                 "'active'",
                 {pid}),
            "0");

  // Inside a transaction the cancelled statement fails the transaction, which rolls back.
  auto [c2, cancel2] = core::WithTimeout(ctx, 100ms);
  // c2 has already expired when InTx has to roll back, yet the connection must come back fit for
  // the next query.
  kel::Err txErr = InTx(c2, *p, [&](Tx& tx) { return tx.Exec(c2, "SELECT pg_sleep(30)").err(); });
  cancel2();
  EXPECT_TRUE(Is(txErr, core::DeadlineExceeded())) << txErr.Text();
  EXPECT_EQ(text(*p, "SELECT 'usable'"), "usable");
}

TEST_F(StoreDB, AcquireWaitsForAFreeConnectionUntilTheContextEnds) {
  // Sets the limit through the URL instead of PoolOptions. The separator depends on whether the
  // URL has parameters already.
  auto url =
      db->URL() + (db->URL().find('?') == std::string::npos ? "?" : "&") + "pool_max_conns=2";
  auto p = Pool::Open(url);
  ASSERT_TRUE(p) << p.err().Text();
  auto a = (*p)->Acquire(ctx);
  auto b = (*p)->Acquire(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->BackendPID(), (*b)->BackendPID());
  auto [limited, cancel] = core::WithTimeout(ctx, 100ms);
  auto start = Clock::now();
  auto c = (*p)->Acquire(limited);
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.err(), core::DeadlineExceeded()));
  // Failing at once would also give an error, so the time is checked as well. 90 ms leaves some
  // slack below the 100 ms limit.
  EXPECT_GE(Clock::now() - start, 90ms);

  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    // Dropping the handle gives the connection back while the main thread waits in Acquire, which
    // must then wake up and succeed.
    a->reset();
  });
  auto d = (*p)->Acquire(ctx);
  giver.join();
  ASSERT_TRUE(d) << d.err().Text();
  EXPECT_EQ((*p)->Stats().total, 2);

  (*p)->Close();
  // b and d are still held when the pool closes. New calls fail with PoolClosed, which also counts
  // as unavailable.
  EXPECT_TRUE(Is((*p)->Exec(ctx, "SELECT 1").err(), PoolClosed()));
  EXPECT_TRUE(IsUnavailable(PoolClosed()));
}

TEST_F(StoreDB, CopyFromLoadsEveryValueExactly) {
  exec(pool(),
       "CREATE TABLE data.\"odd \"\"name\" (ts timestamptz, v double precision, s text, "
       "b bytea, j jsonb, n bigint)");
  // Holds what COPY's text format treats specially: the tab between columns, the line ends, the
  // backslash and \N, its mark for NULL. Each must arrive as plain data.
  const std::string tricky = "tab\there\nnew line \\N back\\slash \xe2\x82\xac \r end";
  const core::WallTime t0(1772352902123456us);
  const int kRows = 3000;
  int next = 0;
  // The bare table name with its single quote character. CopyFrom does the quoting, while the SQL
  // in this test has to double it.
  CopyTarget target{"data", "odd \"name", {"ts", "v", "s", "b", "j", "n"}};
  kel::Err e = st->InTx(ctx, [&](Tx& tx) -> kel::Err {
    // CopyFrom asks for rows until the function returns false. Row 0 carries the difficult values;
    // the other 2999 leave v, b and j NULL and number themselves in n.
    auto n = tx.CopyFrom(ctx, target, [&](Args& row) {
      if (next == kRows) return false;
      if (next == 0) {
        row = {t0, 0.1, tricky, Bytes{0, '\t', '\\', 255}, R"({"a": "\u00e9"})", INT64_MIN};
      } else {
        row = {t0 + std::chrono::seconds(next),
               nullptr,
               "r" + std::to_string(next),
               nullptr,
               nullptr,
               next};
      }
      ++next;
      return true;
    });
    if (!n) return n.err();
    EXPECT_EQ(*n, kRows);
    return {};
  });
  ASSERT_FALSE(e) << e.Text();
  core::WallTime ts;
  double v = 0;
  std::string s, j;
  Bytes b;
  int64_t n = 0;
  // Finds row 0 alone, as its n is INT64_MIN and the others run from 1 to 2999.
  ASSERT_FALSE(pool()
                   .QueryRow(ctx, "SELECT ts, v, s, b, j, n FROM data.\"odd \"\"name\" WHERE n < 0")
                   .Scan(ts, v, s, b, j, n));
  EXPECT_EQ(ts, t0);
  EXPECT_EQ(v, 0.1);
  EXPECT_EQ(s, tricky);
  EXPECT_EQ(b, (Bytes{0, '\t', '\\', 255}));
  EXPECT_EQ(j, "{\"a\": \"\xc3\xa9\"}");
  EXPECT_EQ(n, INT64_MIN);
  // count(v) skips NULL, so only row 0 counts there: 3000 rows, one v, highest n 2999.
  EXPECT_EQ(text(pool(),
                 "SELECT count(*)::text || ' ' || count(v)::text || ' ' || max(n)::text "
                 "FROM data.\"odd \"\"name\""),
            "3000 1 2999");

  struct Bad {
    Args row;
    const char* want;
  };
  // want is looked for in the message followed by the SQLSTATE, so a case can name either: 22P02
  // is the code, the other two are pieces of text.
  const Bad bad[] = {
      {{t0, "not a number", "", nullptr, nullptr, 1}, "22P02"},
      {{t0, 1.0, std::string("nul\0", 4), nullptr, nullptr, 1}, "holds a NUL byte"},
      {{t0, 1.0}, "row 1 has 2 values for 6 columns"},
  };
  for (const auto& c : bad) {
    bool given = false;
    auto r = pool().CopyFrom(ctx, target, [&](Args& row) {
      if (given) return false;
      row = c.row;
      given = true;
      return true;
    });
    ASSERT_FALSE(r);
    std::string got = r.err().Text() + " " + SQLState(r.err());
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // None of the bad rows was kept. The queries after it show that the pool also works on after a
  // failed copy.
  EXPECT_EQ(text(pool(), "SELECT count(*)::text FROM data.\"odd \"\"name\""), "3000");
  auto missing = pool().CopyFrom(ctx, {"data", "nope", {"ts"}}, [](Args&) { return false; });
  EXPECT_EQ(SQLState(missing.err()), "42P01");
  EXPECT_EQ(text(pool(), "SELECT 'still fine'"), "still fine");
}

// Binds to port 0, which lets the system pick a free port, reads the number back and closes the
// socket. Nothing ever listened there, so a connection to it is refused quickly.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(StoreDB, OpenRetriesWithDoublingWaitsOnTheClock) {
  core::ManualClock clock;
  // Guards waits and errs, which the runner thread fills while this one reads them. got needs no
  // lock, as it is read only after join.
  std::mutex mu;
  std::vector<core::Duration> waits;
  std::vector<std::string> errs;
  auto [c, cancel] = core::WithCancel(ctx);
  const std::string url =
      fmt::format("postgres://postgres@127.0.0.1:{}/x?connect_timeout=2", closedPort());
  Result<std::unique_ptr<Store>> got = Err::New("not run");
  std::thread runner([&, c = c] {
    got = OpenRetry(c, url, clock, [&](core::Duration w, const kel::Err& e) {
      std::lock_guard lk(mu);
      waits.push_back(w);
      errs.push_back(e.Text());
    });
  });
  for (int i = 0; i < 7; ++i) {
    // OpenRetry calls onWait before it sleeps. Once a sleeper is there, waits.back() is therefore
    // the very wait it sleeps on, and advancing by it wakes the loop for one more attempt.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    std::lock_guard lk(mu);
    clock.Advance(waits.back());
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Cancels during the eighth wait. Sleep returns false and OpenRetry gives up with the last
  // connection failure, without another attempt.
  cancel();
  runner.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.err().Text().starts_with("database not reachable: connect database: "))
      << got.err().Text();
  // Seven waits that ran out and the cancelled eighth. After 8 s the doubled 16 s is cut to 10 s,
  // and it stays there.
  std::vector<core::Duration> want = {1s, 2s, 4s, 8s, 10s, 10s, 10s, 10s};
  EXPECT_EQ(waits, want);
  EXPECT_TRUE(errs.front().starts_with("connect database: ")) << errs.front();

  int calls = 0;
  // The value none is not a number, so the URL does not parse. No wait may be announced, which
  // calls == 0 proves.
  auto malformed = OpenRetry(ctx, "postgres://h/db?pool_max_conns=none", clock,
                             [&](core::Duration, const kel::Err&) { ++calls; });
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.err().Text().starts_with("parse database url: "));
  EXPECT_EQ(calls, 0);

  auto ok = OpenRetry(ctx, db->URL(), clock, [&](core::Duration, const kel::Err&) { ++calls; });
  ASSERT_TRUE(ok) << ok.err().Text();
  EXPECT_EQ(calls, 0);
  // Migrating a database that is up to date must succeed without an error.
  EXPECT_FALSE((*ok)->Migrate(ctx)) << "the clone is migrated already";
}

}  // namespace
}  // namespace kel::store
