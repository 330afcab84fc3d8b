// The audit hash chain against a real server: the exact canonical form that is hashed,
// verification of an intact chain and of every kind of tampering (with the triggers
// switched off by the superuser inside a rolled-back transaction), sealing of rows left
// by an upgrade, appends inside callers' transactions and from many threads, paging.
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/core/json.hpp"
#include "internal/core/random.hpp"
#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/migrate.hpp"
#include "internal/store/users_testing.hpp"

namespace kel::store {
namespace {

using namespace std::chrono_literals;

using kel::testing::At;

// Computes the expected hashes straight from OpenSSL, so the tests do not lean on the hash
// function they check.
std::string sha256Hex(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return core::HexEncode(md, n);
}

class AuditDB : public testing::AccountDB {
 protected:
  // Returns the error itself, which is true on failure: ASSERT_FALSE(append(...)) means that the
  // row was written. ev.At is left unset by the tests here, so the manual clock's t becomes the
  // row's time.
  kel::Err append(Q& q, AuditEvent ev, core::WallTime t = At("2026-03-01T08:00:00Z")) {
    core::ManualClock clock(t);
    return AppendAudit(ctx, q, ev, clock);
  }
  // Writes rows one second apart, with accounts alternating between 1 (anna) and 2 (bob). For i =
  // 0 that is user 1, entity id 100 and details {"i":0}. The ASSERT leaves only this helper when
  // it fails; the calling test goes on.
  void appendN(int n, std::string_view action = "update") {
    for (int i = 0; i < n; ++i) {
      AuditEvent ev{.UserID = 1 + i % 2,
                    .Username = i % 2 ? "bob" : "anna",
                    .Action = std::string(action),
                    .Entity = "machine",
                    .EntityID = std::to_string(100 + i),
                    .Details = AuditDetails{{"i", std::to_string(i)}}};
      ASSERT_FALSE(append(pool(), ev, At("2026-03-01T08:00:00Z") + std::chrono::seconds(i)));
    }
  }
  // Read by a query of its own because AuditEntry carries no prev_hash, and because details are
  // wanted as the database prints them, spaces included.
  struct Stored {
    std::string prev, hash, details;
    bool userNull = false, entityNull = false;
  };
  // Uses EXPECT, since ASSERT can't be used in a function that returns a value. A missing row
  // gives a test failure and an empty Stored.
  Stored row(int64_t id) {
    Stored s;
    kel::Err e = pool()
                     .QueryRow(ctx,
                               "SELECT prev_hash, hash, details::text, user_id IS NULL, "
                               "entity_id IS NULL FROM audit_log WHERE id = $1",
                               {id})
                     .Scan(s.prev, s.hash, s.details, s.userNull, s.entityNull);
    EXPECT_FALSE(e) << e.Text();
    return s;
  }
};

// Each row hashes the previous hash followed by exactly this JSON text.
TEST_F(AuditDB, RowsHashTheirCanonicalFormAndChain) {
  // canonical is the exact text expected to be hashed, written out by hand so that a change in the
  // writer shows. storedDetails is null where the database's own rendering is not compared.
  struct Case {
    const char* name;
    AuditEvent ev;
    const char* time;
    const char* canonical;
    bool userNull, entityNull;
    const char* storedDetails;
  };
  // The cases build one chain and depend on their order. Between them they pin down sorted nested
  // keys, nulls for absent ids, and numbers: 10, 10.0 and 1e1 all hash as 10, and 0.000001 stays
  // decimal while 0.0000001 becomes 1e-7. In the last case Z comes before s and s before ü, since
  // the bytes 0x5A, 0x73 and 0xC3 rise in that order.
  const Case cases[] = {
      {"nested details sort their keys",
       {.UserID = 7,
        .Username = "anna",
        .Action = "update",
        .Entity = "machine",
        .EntityID = "12",
        .Details =
            AuditDetails{{"after", R"({"b":2,"a":[1,"x",{"z":1,"y":null}]})"}, {"before", "null"}}},
       "2026-03-01T08:15:02.5Z",
       R"({"ts":"2026-03-01T08:15:02.5Z","userId":7,"username":"anna","action":"update",)"
       R"("entity":"machine","entityId":"12","details":{"after":{"a":[1,"x",{"y":null,"z":1}],)"
       R"("b":2},"before":null}})",
       false,
       false,
       R"({"after": {"a": [1, "x", {"y": null, "z": 1}], "b": 2}, "before": null})"},
      {"no account, no entity id, no details; a whole second has no fraction",
       {.UserID = 0, .Username = "system", .Action = "start", .Entity = "server"},
       "2026-03-01T08:15:02Z",
       R"({"ts":"2026-03-01T08:15:02Z","userId":null,"username":"system","action":"start",)"
       R"("entity":"server","entityId":null,"details":{}})",
       true,
       true,
       "{}"},
      {"numbers take the shortest float form",
       {.UserID = 3,
        .Username = "bob",
        .Action = "set",
        .Entity = "tag",
        .EntityID = "x",
        .Details = AuditDetails{{"a", "10"},
                                {"b", "10.0"},
                                {"c", "1e1"},
                                {"d", "1e21"},
                                {"e", "0.0000001"},
                                {"f", "-0.5"},
                                {"g", "123456789012"},
                                {"h", "0.000001"}}},
       "2026-03-01T08:15:02.00012Z",
       R"({"ts":"2026-03-01T08:15:02.00012Z","userId":3,"username":"bob","action":"set",)"
       R"("entity":"tag","entityId":"x","details":{"a":10,"b":10,"c":10,"d":1e+21,"e":1e-7,)"
       R"("f":-0.5,"g":123456789012,"h":0.000001}})",
       false,
       false,
       nullptr},
      {"strings escape <, >, &, U+2028 and controls; keys sort by bytes; nanoseconds cut",
       {.UserID = 4,
        .Username = "o'<x>",
        .Action = "note",
        .Entity = "page",
        .EntityID = "5",
        .Details =
            AuditDetails{{"s", R"("<a&b>\u2028\t\u0001é")"}, {"\xc3\xbc", "true"}, {"Z", "false"}}},
       "2026-03-01T08:15:02.123456789Z",
       "{\"ts\":\"2026-03-01T08:15:02.123456Z\",\"userId\":4,\"username\":\"o'\\u003cx\\u003e\","
       "\"action\":\"note\",\"entity\":\"page\",\"entityId\":\"5\",\"details\":{\"Z\":false,"
       "\"s\":\"\\u003ca\\u0026b\\u003e\\u2028\\t\\u0001\xc3\xa9\",\"\xc3\xbc\":true}}",
       false,
       false,
       nullptr},
  };
  // The first row is expected to have an empty previous hash, so its own hash covers the JSON
  // alone.
  std::string prev;
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(append(pool(), c.ev, At(c.time)));
    // The test counts ids itself: it relies on a log that starts empty and numbers its rows from
    // 1.
    ++id;
    Stored s = row(id);
    EXPECT_EQ(s.prev, prev);
    // The previous hash enters as hex text directly in front of the JSON, with no separator.
    EXPECT_EQ(s.hash, sha256Hex(prev + c.canonical));
    EXPECT_EQ(s.hash.size(), 64u);
    EXPECT_EQ(s.userNull, c.userNull);
    EXPECT_EQ(s.entityNull, c.entityNull);
    if (c.storedDetails) {
      EXPECT_EQ(s.details, c.storedDetails);
    }
    prev = s.hash;
  }
  // Verification rebuilds the JSON from the stored columns, so this also shows that jsonb and
  // timestamptz give back values that hash as they did on append, among them the time cut from
  // nanoseconds to microseconds.
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK);
  EXPECT_EQ(v->Rows, 4);
  EXPECT_FALSE(v->BrokenAt);
  EXPECT_EQ(v->Message, "All 4 audit rows are intact.");
}

// An empty log counts as intact, and LatestAudit answers with a default anchor instead of an
// error. Its time is zero although the real clock is in use, because the clock is not read when
// there is no row.
TEST_F(AuditDB, EmptyLogVerifiesAndHasNoLatestRow) {
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK);
  EXPECT_EQ(v->Rows, 0);
  EXPECT_EQ(v->Message, "All 0 audit rows are intact.");
  auto l = LatestAudit(ctx, pool());
  ASSERT_TRUE(l) << l.err().Text();
  EXPECT_EQ(l->ID, 0);
  EXPECT_EQ(l->Hash, "");
  EXPECT_EQ(l->At, core::WallTime{});
}

TEST_F(AuditDB, TamperingIsDetected) {
  appendN(5);
  // The three quarters of a second are there to show that the anchor keeps the full time while the
  // message cuts it to 09:00:00Z.
  core::ManualClock clock(At("2026-03-01T09:00:00.75Z"));
  auto latest = LatestAudit(ctx, pool(), clock);
  ASSERT_TRUE(latest) << latest.err().Text();
  ASSERT_EQ(latest->ID, 5);
  EXPECT_EQ(latest->Hash, row(5).hash);
  EXPECT_EQ(latest->At, clock.Now());
  const AuditAnchor anchor = *latest;
  const std::string changed = " was changed, or a row before it was removed.";
  const std::string cut =
      "The chain is consistent, but row 5 no longer matches the copy kept outside the database "
      "(2026-03-01T09:00:00Z): the log was rewritten or rows were removed.";

  // rows is the number examined, the faulty row included, so it equals brokenAt as long as no id
  // is missing. brokenAt stays empty for a log that passes.
  struct Case {
    const char* name;
    std::vector<std::string> tamper;
    std::optional<AuditAnchor> anchor;
    bool ok;
    int64_t rows;
    std::optional<int64_t> brokenAt;
    std::string message;
  };
  // Replaces the first hex digit by one that is sure to differ, so the anchor still looks like a
  // hash but does not match row 5.
  AuditAnchor wrongHash = anchor;
  wrongHash.Hash[0] = wrongHash.Hash[0] == 'a' ? 'b' : 'a';
  // Where a column or hash is altered, the altered row itself is reported. A deletion shows one
  // row later: without row 3 the walk stops at row 4 as the third row examined. Deleting from the
  // end leaves a consistent chain of three, which only the anchor tells from a complete log; the
  // same deletion without an anchor passes, and the test records that limit.
  const Case cases[] = {
      {"intact with anchor",
       {},
       anchor,
       true,
       5,
       {},
       "All 5 audit rows are intact. Row 5 matches the copy kept outside the database."},
      {"intact without anchor", {}, std::nullopt, true, 5, {}, "All 5 audit rows are intact."},
      {"anchor of id 0 is no anchor",
       {},
       AuditAnchor{0, "", {}},
       true,
       5,
       {},
       "All 5 audit rows are intact."},
      {"anchor hash differs", {}, wrongHash, false, 5, 5, cut},
      {"details of a middle row",
       {"UPDATE audit_log SET details = '{\"i\": 99}' WHERE id = 3"},
       anchor,
       false,
       3,
       3,
       "Row 3" + changed},
      {"user name of the first row",
       {"UPDATE audit_log SET username = 'mallory' WHERE id = 1"},
       anchor,
       false,
       1,
       1,
       "Row 1" + changed},
      {"time of the newest row by a microsecond",
       {"UPDATE audit_log SET ts = ts + interval '1 microsecond' WHERE id = 5"},
       anchor,
       false,
       5,
       5,
       "Row 5" + changed},
      {"user id",
       {"UPDATE audit_log SET user_id = 99 WHERE id = 2"},
       anchor,
       false,
       2,
       2,
       "Row 2" + changed},
      {"entity id to null",
       {"UPDATE audit_log SET entity_id = NULL WHERE id = 4"},
       anchor,
       false,
       4,
       4,
       "Row 4" + changed},
      {"action",
       {"UPDATE audit_log SET action = 'delete' WHERE id = 2"},
       anchor,
       false,
       2,
       2,
       "Row 2" + changed},
      {"stored hash",
       {"UPDATE audit_log SET hash = md5(hash) || md5(hash) WHERE id = 3"},
       anchor,
       false,
       3,
       3,
       "Row 3" + changed},
      {"previous hash",
       {"UPDATE audit_log SET prev_hash = '' WHERE id = 3"},
       anchor,
       false,
       3,
       3,
       "Row 3" + changed},
      {"middle row deleted",
       {"DELETE FROM audit_log WHERE id = 3"},
       anchor,
       false,
       3,
       4,
       "Row 4" + changed},
      {"newest rows deleted: the chain holds, the anchor does not",
       {"DELETE FROM audit_log WHERE id >= 4"},
       anchor,
       false,
       3,
       5,
       cut},
      {"newest rows deleted, no anchor",
       {"DELETE FROM audit_log WHERE id >= 4"},
       std::nullopt,
       true,
       3,
       {},
       "All 3 audit rows are intact."},
      {"unsealed row in the middle",
       {"UPDATE audit_log SET hash = '', prev_hash = '' WHERE id = 2"},
       anchor,
       false,
       2,
       2,
       "Row 2 is not sealed into the chain yet; start the server once to seal v1 rows."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own transaction, rolled back at the end, so the next one starts again from
    // the same five rows.
    auto conn = pool().Acquire(ctx);
    ASSERT_TRUE(conn) << conn.err().Text();
    auto tx = (*conn)->Begin(ctx);
    ASSERT_TRUE(tx) << tx.err().Text();
    // The superuser's way past the append-only triggers, undone by the rollback.
    exec(**tx, "SET LOCAL session_replication_role = replica");
    // Runs after the SET LOCAL above, without which the triggers would refuse these statements.
    for (const std::string& sql : c.tamper) exec(**tx, sql);
    // Verification gets the open transaction and not the pool, because the tampering is not
    // committed and no other connection would see it.
    auto v = VerifyAuditAnchored(ctx, **tx, c.anchor);
    ASSERT_TRUE(v) << v.err().Text();
    EXPECT_EQ(v->OK, c.ok);
    EXPECT_EQ(v->Rows, c.rows);
    EXPECT_EQ(v->BrokenAt, c.brokenAt);
    EXPECT_EQ(v->Message, c.message);
    // Rolled back explicitly so that a failing rollback ends the test instead of going unnoticed.
    ASSERT_FALSE((*tx)->Rollback(ctx));
  }
}

// A command that migrates and then appends (the password reset) must not chain its row
// above rows that the upgrade left unsealed.
TEST(AuditUpgrade, MigrateAppendSealVerify) {
  // A plain TEST with a database of its own, since it has to begin with an empty one and run the
  // first migrations by itself.
  core::Context ctx;
  auto db = pgtest::EmptyDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  auto pool = Pool::Open((*db)->URL());
  ASSERT_TRUE(pool) << pool.err().Text();
  auto ms = EmbeddedMigrations();
  ASSERT_TRUE(ms) << ms.err().Text();
  // The first schema, before the chain existed, with rows of its own.
  ASSERT_TRUE(MigrateUp(ctx, **pool, *ms, 3));
  // The rows hold what could come out differently after conversion: 1.50 and 2.0, a < in a text, a
  // missing entity id and a fraction with trailing zeros. The row with the oldest time is inserted
  // last, so sealing by time instead of by id would not give a valid chain.
  auto ins = (*pool)->Exec(
      ctx,
      "INSERT INTO audit_log (ts, username, action, entity, entity_id, \"before\", \"after\", "
      "\"sql\") VALUES "
      "(now() - interval '2 days', 'admin', 'update', 'machine', 5, "
      "'{\"name\": \"press\", \"scale\": 1.50, \"tags\": [1, 2.0]}', '{\"name\": \"Press <1>\"}', "
      "NULL), "
      "(now() - interval '1 day', 'admin', 'delete', 'user', NULL, NULL, NULL, 'DELETE FROM x'), "
      "('2020-01-01 00:00:00.000120+00', 'op', 'login', 'session', NULL, NULL, NULL, NULL)");
  ASSERT_TRUE(ins) << ins.err().Text();
  // Brings the schema up to date but does not seal: the three old rows still have an empty hash
  // when the append below runs.
  ASSERT_FALSE(Migrate(ctx, **pool));

  core::ManualClock clock(At("2026-03-01T08:00:00Z"));
  // No SealLegacy call comes first, so the append itself has to notice and seal the three rows
  // before it adds the fourth.
  ASSERT_FALSE(AppendAudit(
      ctx, **pool, {.UserID = 1, .Username = "admin", .Action = "reset_password", .Entity = "user"},
      clock));
  // Starts at -1 so that a query which left the variable alone could not pass for a count of 0.
  int64_t unsealed = -1;
  ASSERT_FALSE(
      (*pool)->QueryRow(ctx, "SELECT count(*) FROM audit_log WHERE hash = ''").Scan(unsealed));
  EXPECT_EQ(unsealed, 0);
  // The append has already done the work, so the usual sealing at start finds nothing and reports
  // 0.
  auto sealed = SealLegacy(ctx, **pool);
  ASSERT_TRUE(sealed) << sealed.err().Text();
  EXPECT_EQ(*sealed, 0);
  auto v = VerifyAudit(ctx, **pool);
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
  // Three rows from before the upgrade and the one appended.
  EXPECT_EQ(v->Rows, 4);
}

TEST_F(AuditDB, SealLegacyChainsUnsealedRowsOnce) {
  // Rows as an upgrade leaves them: no hash yet.
  exec(
      "INSERT INTO audit_log (ts, username, action, entity, entity_id, user_id, details) VALUES "
      "('2025-01-01 10:00:00.5+00', 'admin', 'update', 'machine', '5', NULL, "
      "'{\"before\": {\"b\": 1, \"a\": 2.50}}'), "
      "('2025-01-02 10:00:00+00', 'op', 'login', 'session', NULL, 3, '{}')");
  // Before sealing, the walk stops at the first row with an empty hash, which here is row 1.
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_FALSE(v->OK);
  EXPECT_EQ(v->BrokenAt, 1);

  auto n = SealLegacy(ctx, pool());
  ASSERT_TRUE(n) << n.err().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(row(1).prev, "");
  // Row 1 has nothing before it, so only its JSON is hashed. The details were inserted as {"b": 1,
  // "a": 2.50} and are expected with sorted keys and 2.5.
  EXPECT_EQ(row(1).hash,
            sha256Hex(R"({"ts":"2025-01-01T10:00:00.5Z","userId":null,"username":"admin",)"
                      R"("action":"update","entity":"machine","entityId":"5",)"
                      R"("details":{"before":{"a":2.5,"b":1}}})"));
  EXPECT_EQ(row(2).prev, row(1).hash);
  // A second run must leave sealed rows alone; hashing them again would also be refused by the
  // trigger tried out below.
  auto again = SealLegacy(ctx, pool());
  ASSERT_TRUE(again) << again.err().Text();
  EXPECT_EQ(*again, 0);
  // Sealing is the one update the trigger allows; after it the row is fixed.
  auto upd = pool().Exec(ctx, "UPDATE audit_log SET prev_hash = 'x', hash = 'y' WHERE id = 1");
  // upd is a Result, which is true on success, so here EXPECT_FALSE demands that the update was
  // refused. For the kel::Err of the next line the same macro demands success.
  EXPECT_FALSE(upd);

  // The chain must go on above rows that were sealed later, not only above rows that were hashed
  // on insert.
  ASSERT_FALSE(append(pool(), {.Username = "admin", .Action = "x", .Entity = "y"}));
  v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
  EXPECT_EQ(v->Rows, 3);
}

// Rows written by an older build above the sealed chain are sealed before the next append.
TEST_F(AuditDB, AppendSealsRowsOfAnOlderBuildFirst) {
  // Ids 1 and 2 are sealed. The insert below adds 3 and 4 without a hash, and the append adds 5.
  appendN(2);
  exec(
      "INSERT INTO audit_log (username, action, entity) VALUES ('old', 'a', 'b'), ('old', 'c', "
      "'d')");
  ASSERT_FALSE(append(pool(), {.Username = "new", .Action = "e", .Entity = "f"}));
  // Checks both ends of the repaired stretch: row 3 has to link down to the old chain, and the new
  // row 5 to row 4, not to row 2, which was the newest sealed row when the append began.
  EXPECT_EQ(row(3).prev, row(2).hash);
  EXPECT_EQ(row(5).prev, row(4).hash);
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
  EXPECT_EQ(v->Rows, 5);
}

// A Q that runs statements but cannot begin a transaction.
class PlainQ final : public Q {
 public:
  // Keeps a reference, so the wrapped Q must outlive this object. Not being a Beginner itself, it
  // fails the cast in needTx even though the pool behind it can begin transactions.
  explicit PlainQ(Q& q) : q_(q) {}
  Result<CommandTag> Exec(const core::Context& ctx, std::string_view sql,
                          const Args& args) override {
    return q_.Exec(ctx, sql, args);
  }
  Result<Rows> Query(const core::Context& ctx, std::string_view sql, const Args& args) override {
    return q_.Query(ctx, sql, args);
  }
  RowResult QueryRow(const core::Context& ctx, std::string_view sql, const Args& args) override {
    return q_.QueryRow(ctx, sql, args);
  }

 private:
  Q& q_;
};

TEST_F(AuditDB, FailedAppendsWriteNothing) {
  PlainQ plain(pool());
  // error is matched as a part of the text, because a database message may arrive with other words
  // around it.
  struct Case {
    const char* name;
    std::function<kel::Err()> run;
    std::string error;
  };
  const Case cases[] = {
      {"q without transactions",
       [&] { return append(plain, {.Username = "a", .Action = "b", .Entity = "c"}); },
       "audit: q cannot begin a transaction"},
      {"seal on q without transactions", [&] { return SealLegacy(ctx, plain).err(); },
       "audit: q cannot begin a transaction"},
      {"details that are no JSON",
       [&] {
         // Fails while the details are parsed, which happens before the transaction is begun.
         return append(pool(), {.Username = "a",
                                .Action = "b",
                                .Entity = "c",
                                .Details = AuditDetails{{"x", "{not json"}}});
       },
       "audit details: "},
      {"a value the table refuses (NUL in jsonb)",
       [&] {
         // An escaped NUL is valid JSON and passes the parser, but jsonb can't store it. The error
         // therefore comes from the INSERT, with the lock held, and the transaction has to be
         // undone.
         return append(pool(), {.Username = "a",
                                .Action = "b",
                                .Entity = "c",
                                .Details = AuditDetails{{"x", R"("\u0000")"}}});
       },
       "unsupported Unicode escape sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kel::Err e = c.run();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(c.error), std::string::npos) << e.Text();
  }
  // Checked once for all cases: a row left behind by a single one would show here.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(AuditDB, AppendFollowsTheCallersTransaction) {
  // A failed append inside a caller's transaction leaves that transaction usable.
  kel::Err e = InTx(ctx, pool(), [&](Tx& tx) -> kel::Err {
    // Given a transaction, the append works in a savepoint. The failing second append is rolled
    // back to that savepoint; without it PostgreSQL would refuse each later statement until the
    // whole transaction ended.
    EXPECT_FALSE(append(tx, {.Username = "a", .Action = "kept", .Entity = "c"}));
    EXPECT_TRUE(append(tx, {.Username = "a",
                            .Action = "bad",
                            .Entity = "c",
                            .Details = AuditDetails{{"x", R"("\u0000")"}}}));
    // Reads through tx, which shows both that the transaction still takes statements and that only
    // the first row is there.
    EXPECT_EQ(scalar<int64_t>(tx, "SELECT count(*) FROM audit_log"), 1);
    return {};
  });
  ASSERT_FALSE(e) << e.Text();
  // A caller's rollback takes its append with it, and releases the lock.
  e = InTx(ctx, pool(), [&](Tx& tx) -> kel::Err {
    // This append succeeds on its own. The error returned next makes InTx roll back, and the row
    // goes with the rest.
    EXPECT_FALSE(append(tx, {.Username = "a", .Action = "gone", .Entity = "c"}));
    return Err::New("caller fails");
  });
  ASSERT_TRUE(e);
  // Would wait on the advisory lock if the rolled-back transaction still held it.
  ASSERT_FALSE(append(pool(), {.Username = "a", .Action = "after", .Entity = "c"}));
  // Compares actions and not ids, because a rolled-back insert may use up an id and leave a gap.
  // Verification accepts such a gap, since the chain links hashes and ids are not part of the
  // hashed JSON.
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(action, ',' ORDER BY id) FROM audit_log"),
            "kept,after");
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
}

TEST_F(AuditDB, ConcurrentAppendsFormOneChain) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> ts;
  // The threads only count failures, and the test judges the sum after the join. The counter is
  // atomic because all six may raise it.
  std::atomic<int> failures{0};
  // t is captured by value: the loop goes on changing its variable while the threads run.
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (AppendAudit(ctx, pool(),
                        {.UserID = t + 1,
                         .Username = "u" + std::to_string(t),
                         .Action = "tick",
                         .Entity = "thread",
                         .Details = AuditDetails{{"i", std::to_string(i)}}}))
          ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto v = VerifyAudit(ctx, pool());
  ASSERT_TRUE(v) << v.err().Text();
  EXPECT_TRUE(v->OK) << v->Message;
  EXPECT_EQ(v->Rows, kThreads * kEach);
  // Two appends that had read the same newest hash would share a prev_hash and lower this count.
  // With 6 threads of 15 rows, 90 different values are expected, the empty one of the first row
  // among them.
  EXPECT_EQ(scalar<int64_t>("SELECT count(DISTINCT prev_hash) FROM audit_log"), kThreads * kEach);
}

TEST_F(AuditDB, AuditNamesTheContextsUser) {
  core::ManualClock clock(At("2026-03-01T08:00:00Z"));
  // The three calls cover both texts with an account and an entity id, a before alone with entity
  // id 0, and neither text. The last two use the plain ctx, so their userId must come out as null.
  ASSERT_FALSE(Audit(WithAuditUser(ctx, 42), pool(), "anna", "update", "machine", 7,
                     std::string(R"({"name":"a"})"), std::string(R"({"name":"b"})"), clock));
  ASSERT_FALSE(
      Audit(ctx, pool(), "system", "delete", "line", 0, std::string("[1,2]"), std::nullopt, clock));
  ASSERT_FALSE(Audit(ctx, pool(), "system", "touch", "line", 0, std::nullopt, std::nullopt, clock));
  // WithAuditUser gives back a new context and leaves the one passed in unchanged.
  EXPECT_EQ(AuditUser(ctx), 0);
  EXPECT_EQ(AuditUser(WithAuditUser(ctx, 42)), 42);
  auto page = ListAudit(ctx, pool(), {});
  ASSERT_TRUE(page) << page.err().Text();
  ASSERT_EQ(page->Entries.size(), 3u);
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  // The page is newest first, so it is walked backwards to write ids 1 to 3 in rising order.
  for (auto it = page->Entries.rbegin(); it != page->Entries.rend(); ++it) WriteJSON(w, *it);
  w.EndArray();
  const auto& e = page->Entries;
  // For the same reason e[2] is row 1. The hashes are copied from the rows read, so this
  // comparison covers names, order and null handling of the JSON, not the hash values.
  EXPECT_EQ(out,
            R"([{"id":1,"ts":"2026-03-01T08:00:00Z","userId":42,"username":"anna",)"
            R"("action":"update","entity":"machine","entityId":"7",)"
            R"("details":{"after":{"name":"b"},"before":{"name":"a"}},"hash":")" +
                e[2].Hash +
                R"("},{"id":2,"ts":"2026-03-01T08:00:00Z","userId":null,"username":"system",)"
                R"("action":"delete","entity":"line","entityId":null,"details":{"before":[1,2]},)"
                R"("hash":")" +
                e[1].Hash +
                R"("},{"id":3,"ts":"2026-03-01T08:00:00Z","userId":null,"username":"system",)"
                R"("action":"touch","entity":"line","entityId":null,"details":{},"hash":")" +
                e[0].Hash + R"("}])");
}

TEST_F(AuditDB, ListAuditPagesAndFilters) {
  // 120 rows written directly (listing does not care about the chain): ids 1..120, one a
  // minute from 08:00, users anna/Bob alternating, every third a failed sign-in.
  exec(
      "INSERT INTO audit_log (ts, username, action, entity) SELECT "
      "timestamptz '2026-03-01 08:00:00+00' + (i - 1) * interval '1 minute', "
      "CASE WHEN i % 2 = 0 THEN 'Bob' ELSE 'anna' END, "
      "CASE WHEN i % 3 = 0 THEN 'login_failed' ELSE 'update' END, "
      "CASE WHEN i <= 60 THEN 'machine' ELSE 'line' END FROM generate_series(1, 120) i");
  // first and last are the ids at the two ends of the page, newest first; next is the expected
  // NextBeforeID.
  struct Case {
    const char* name;
    AuditFilter f;
    size_t count;
    int64_t first, last, next;
  };
  // Row i lies i - 1 minutes after 08:00, so 08:10 is row 11 and 08:20 is row 21, which the
  // exclusive end leaves out: rows 20 down to 11. Failed sign-ins on a machine are the multiples
  // of 3 up to 60, twenty in all. anna has the odd ids, so a page of three is 119, 117, 115 and
  // the next one starts below 115.
  const Case cases[] = {
      {"limit 0 becomes 100", {}, 100, 120, 21, 21},
      {"limit above 1000 becomes 100", {.Limit = 5000}, 100, 120, 21, 21},
      {"second page", {.BeforeID = 21, .Limit = 1000}, 20, 20, 1, 0},
      {"a page of exactly the rest has no next", {.BeforeID = 11, .Limit = 10}, 10, 10, 1, 0},
      {"user name in another case", {.Username = "BOB", .Limit = 1000}, 60, 120, 2, 0},
      {"action and entity",
       {.Action = "login_failed", .Entity = "machine", .Limit = 1000},
       20,
       60,
       3,
       0},
      {"from inclusive, to exclusive",
       {.From = At("2026-03-01T08:10:00Z"), .To = At("2026-03-01T08:20:00Z"), .Limit = 1000},
       10,
       20,
       11,
       0},
      {"small pages", {.Username = "anna", .Limit = 3}, 3, 119, 115, 115},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ListAudit(ctx, pool(), c.f);
    ASSERT_TRUE(p) << p.err().Text();
    // An ASSERT, because front() and back() below need at least one entry.
    ASSERT_EQ(p->Entries.size(), c.count);
    EXPECT_EQ(p->Entries.front().ID, c.first);
    EXPECT_EQ(p->Entries.back().ID, c.last);
    EXPECT_EQ(p->NextBeforeID, c.next);
  }
  // 09:00 is the exact time of row 61, so the count runs over the second half of the rows.
  auto n = FailedLoginsSince(ctx, pool(), At("2026-03-01T09:00:00Z"));
  ASSERT_TRUE(n) << n.err().Text();
  EXPECT_EQ(*n, 20);  // ids 61..120 that are multiples of 3
}

}  // namespace
}  // namespace kel::store
