// The migration runner against a real server: applying the embedded series, the version
// table, refusing gaps, one transaction per file, concurrent runners, down and up again,
// and the conversions of existing rows.
#include <gtest/gtest.h>

#include <thread>

#include "internal/pgtest/pgtest.hpp"
#include "internal/store/migrate.hpp"
#include "internal/store/store.hpp"

namespace kel::store {
namespace {

// Members are destroyed in reverse order, so the pool goes before the database it was opened on.
// Keep db declared first.
struct Empty {
  std::unique_ptr<pgtest::Database> db;
  std::unique_ptr<Pool> pool;
};

// gtest's ASSERT macros need a function that returns void, so failures here are recorded with
// EXPECT and a half-filled Empty comes back. Each test therefore starts with ASSERT_TRUE(e.pool),
// which is null whenever either step failed.
Empty empty() {
  Empty e;
  auto d = pgtest::EmptyDatabase();
  EXPECT_TRUE(d) << d.err().Text();
  if (!d) return e;
  e.db = std::move(*d);
  auto p = Pool::Open(e.db->URL());
  EXPECT_TRUE(p) << p.err().Text();
  if (p) e.pool = std::move(*p);
  return e;
}

// Parsed once and shared by the tests. A parse failure is recorded at the first call and leaves an
// empty list. The static's initialisation is thread-safe, which matters because two threads may
// call this at the same moment in the concurrent test.
const std::vector<Migration>& embedded() {
  static const std::vector<Migration> ms = [] {
    auto r = EmbeddedMigrations();
    EXPECT_TRUE(r) << r.err().Text();
    return r ? *r : std::vector<Migration>{};
  }();
  return ms;
}

// Versions in the order EmbeddedMigrations returns them, which the tests take as ascending: back()
// is used as the newest one.
std::vector<int64_t> allVersions() {
  std::vector<int64_t> v;
  for (const auto& m : embedded()) v.push_back(m.version);
  return v;
}

// Reads a single text value. Queries passed here cast counts and names to text in SQL, so one Scan
// into a string serves them all. A failure is recorded with the SQL and gives back whatever out
// holds, so the caller's comparison usually fails as well.
std::string text(Q& q, std::string_view sql) {
  std::string out;
  kel::Err e = q.QueryRow(core::Context(), sql).Scan(out);
  EXPECT_FALSE(e) << sql << ": " << e.Text();
  return out;
}

TEST(Migrate, EmptyDatabaseGetsEverySeriesOnceAndTheVersionTable) {
  auto e = empty();
  ASSERT_TRUE(e.pool);
  core::Context ctx;
  kel::Err err = Migrate(ctx, *e.pool);
  ASSERT_FALSE(err) << err.Text();

  auto hist = MigrationHistory(ctx, *e.pool);
  ASSERT_TRUE(hist) << hist.err().Text();
  std::vector<int64_t> versions;
  for (const auto& r : *hist) {
    EXPECT_TRUE(r.applied);
    versions.push_back(r.version);
  }
  // The history starts with a row for version 0, which belongs to no file. With files 1, 2 and 3
  // the expected list would be 0, 1, 2, 3.
  std::vector<int64_t> want = {0};
  for (int64_t v : allVersions()) want.push_back(v);
  EXPECT_EQ(versions, want);

  // A second run over an up-to-date database succeeds with an empty list, since the list holds
  // what this run applied and not what is in place. The history must not grow either.
  auto again = MigrateUp(ctx, *e.pool, embedded());
  ASSERT_TRUE(again) << again.err().Text();
  EXPECT_TRUE(again->empty());
  auto hist2 = MigrationHistory(ctx, *e.pool);
  ASSERT_TRUE(hist2);
  EXPECT_EQ(hist2->size(), hist->size());
}

TEST(Migrate, ResumesFromAnOlderVersionAndRefusesAGap) {
  auto e = empty();
  ASSERT_TRUE(e.pool);
  core::Context ctx;
  // The last argument is the highest version to apply, inclusive. The next call has no such bound
  // and must go on at 23 without repeating 22.
  auto first = MigrateUp(ctx, *e.pool, embedded(), 22);
  ASSERT_TRUE(first) << first.err().Text();
  EXPECT_EQ(first->back(), 22);
  auto rest = MigrateUp(ctx, *e.pool, embedded());
  ASSERT_TRUE(rest) << rest.err().Text();
  ASSERT_FALSE(rest->empty());
  EXPECT_EQ(rest->front(), 23);
  EXPECT_EQ(rest->back(), allVersions().back());

  // A database that lacks a file below its newest applied one is not touched.
  ASSERT_TRUE(e.pool->Exec(ctx, "DELETE FROM kel_schema_version WHERE version_id = 10"));
  // The tables go together with the version row, so the database really looks as if file 10 had
  // not been run. Were the file applied late, reports would exist again, which the last check of
  // this test would notice.
  ASSERT_TRUE(e.pool->Exec(ctx, "DROP TABLE report_signatures, report_runs, reports"));
  auto gap = MigrateUp(ctx, *e.pool, embedded());
  ASSERT_FALSE(gap);
  EXPECT_NE(gap.err().Text().find("00010_reports.sql is not applied"), std::string::npos)
      << gap.err().Text();
  // Version 0's row stands in for the one deleted.
  EXPECT_EQ(text(*e.pool, "SELECT count(*)::text FROM kel_schema_version"),
            std::to_string(allVersions().size()));
  // to_regclass gives NULL for a missing relation instead of raising an error, and coalesce turns
  // that into a word the test can compare.
  EXPECT_EQ(text(*e.pool, "SELECT coalesce(to_regclass('reports')::text, 'none')"), "none");
}

TEST(Migrate, AFailingFileRollsBackAloneAndStopsTheRun) {
  auto e = empty();
  ASSERT_TRUE(e.pool);
  core::Context ctx;
  // File 2 fails at its second statement, after its CREATE TABLE has worked. That shows the whole
  // file is undone and not just the failing statement, while file 1 stays and file 3 is not
  // reached.
  auto ms = ParseMigrations({
      {"00001_a.sql", "-- kel:up\nCREATE TABLE a (x int);\n-- kel:down\nDROP TABLE a;\n"},
      {"00002_b.sql",
       "-- kel:up\nCREATE TABLE b (x int);\nINSERT INTO b VALUES ('nope');\n"
       "-- kel:down\nDROP TABLE b;\n"},
      {"00003_c.sql", "-- kel:up\nCREATE TABLE c (x int);\n-- kel:down\nDROP TABLE c;\n"},
  });
  ASSERT_TRUE(ms) << ms.err().Text();
  auto r = MigrateUp(ctx, *e.pool, *ms);
  ASSERT_FALSE(r);
  // The message names the file and the position of the statement counted from 1: CREATE is 1, the
  // INSERT of a word into an int column is 2.
  EXPECT_NE(r.err().Text().find("00002_b.sql: statement 2: ERROR: invalid input syntax"),
            std::string::npos)
      << r.err().Text();
  // Ordered by the row id, so the text shows the order of recording: the version 0 row, then file
  // 1. The failed file leaves no row.
  EXPECT_EQ(text(*e.pool,
                 "SELECT string_agg(version_id::text, ',' ORDER BY id) FROM "
                 "kel_schema_version"),
            "0,1");
  // One 'none' for b and one for c. Table b was created inside the transaction that rolled back,
  // and c belongs to the file after the failure.
  EXPECT_EQ(text(*e.pool,
                 "SELECT coalesce(to_regclass('b')::text, 'none') || "
                 "coalesce(to_regclass('c')::text, 'none')"),
            "nonenone");
  // The next run tries the failing file again.
  auto again = MigrateUp(ctx, *e.pool, *ms);
  ASSERT_FALSE(again);
  EXPECT_NE(again.err().Text().find("00002_b.sql"), std::string::npos);
}

TEST(Migrate, TwoRunnersAtOnceApplyEachFileOnce) {
  auto e = empty();
  ASSERT_TRUE(e.pool);
  auto other = Pool::Open(e.db->URL());
  ASSERT_TRUE(other);
  core::Context ctx;
  // Both start as errors, so a thread that did not assign its result would fail the assertions
  // below and not pass as an empty run.
  Result<std::vector<int64_t>> a = Err::New("not run"), b = Err::New("not run");
  // Each runner has a pool of its own, as two separate processes would. The results may be read
  // only after both joins.
  std::thread t1([&] { a = MigrateUp(ctx, *e.pool, embedded()); });
  std::thread t2([&] { b = MigrateUp(ctx, **other, embedded()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.err().Text();
  ASSERT_TRUE(b) << b.err().Text();
  // The two lists together must cover the series once. With 60 files, 60 + 0 fits, while a file
  // applied by both runners would push the sum past 60.
  EXPECT_EQ(a->size() + b->size(), allVersions().size());
  EXPECT_TRUE(a->empty() || b->empty()) << "the lock lets one runner do all the work";
  // Every file once, beside the version 0 row.
  const std::string rows = std::to_string(allVersions().size() + 1);
  // Total and distinct counts side by side: a version recorded twice would raise the first number
  // and not the second.
  EXPECT_EQ(text(*e.pool,
                 "SELECT count(*)::text || '/' || count(DISTINCT version_id)::text "
                 "FROM kel_schema_version"),
            rows + "/" + rows);
}

// Every column, constraint, index and trigger of the public schema, as text.
std::string schemaDump(Q& q) {
  // Column positions are counted without dropped columns: with attnum 1, 2 (dropped) and 3, the
  // last one is listed as position 2. Sorting the lines makes the text independent of creation
  // order. Function bodies enter as a hash, which is enough to see a difference. The version
  // table's columns and indexes are left out.
  return text(q, R"(
    SELECT string_agg(line, E'\n' ORDER BY line) FROM (
      SELECT format('col %s.%s %s %s %s %s', c.relname, a.attnum - (SELECT count(*) FROM
               pg_attribute d WHERE d.attrelid = a.attrelid AND d.attisdropped AND
               d.attnum < a.attnum), a.attname, format_type(a.atttypid, a.atttypmod),
               a.attnotnull, coalesce(pg_get_expr(ad.adbin, ad.adrelid), '')) AS line
        FROM pg_attribute a
        JOIN pg_class c ON c.oid = a.attrelid
        JOIN pg_namespace n ON n.oid = c.relnamespace
        LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum
        WHERE n.nspname = 'public' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped
          AND c.relname <> 'kel_schema_version'
      UNION ALL
      SELECT format('con %s %s %s', conrelid::regclass, conname, pg_get_constraintdef(oid))
        FROM pg_constraint WHERE connamespace = 'public'::regnamespace
      UNION ALL
      SELECT format('idx %s', indexdef) FROM pg_indexes WHERE schemaname = 'public'
        AND tablename <> 'kel_schema_version'
      UNION ALL
      SELECT format('trg %s %s', tgrelid::regclass, pg_get_triggerdef(oid))
        FROM pg_trigger WHERE NOT tgisinternal
      UNION ALL
      SELECT format('fn %s %s', p.proname, md5(p.prosrc)) FROM pg_proc p
        WHERE p.pronamespace = 'public'::regnamespace
    ) s)");
}

TEST(Migrate, DownToNothingAndUpAgainRebuildsTheSameSchema) {
  auto e = empty();
  ASSERT_TRUE(e.pool);
  core::Context ctx;
  ASSERT_TRUE(MigrateUp(ctx, *e.pool, embedded()));
  std::string before = schemaDump(*e.pool);
  // An empty dump would make the final comparison meaningless, so it is ruled out first.
  ASSERT_FALSE(before.empty());

  // Target 0 undoes every file. The returned list runs from the newest version down, hence front()
  // is compared with the last version of the series.
  auto down = MigrateDown(ctx, *e.pool, embedded(), 0);
  ASSERT_TRUE(down) << down.err().Text();
  EXPECT_EQ(down->size(), allVersions().size());
  EXPECT_EQ(down->front(), allVersions().back());
  // Tables left behind by a down section are counted here. The version table is excluded because
  // it outlives the run, holding just the version 0 row.
  EXPECT_EQ(text(*e.pool,
                 "SELECT count(*)::text FROM pg_class WHERE relnamespace = "
                 "'public'::regnamespace AND relkind = 'r' AND relname <> "
                 "'kel_schema_version'"),
            "0");
  EXPECT_EQ(text(*e.pool, "SELECT count(*)::text FROM pg_namespace WHERE nspname = 'data'"), "0");
  EXPECT_EQ(text(*e.pool, "SELECT string_agg(version_id::text, ',') FROM kel_schema_version"), "0");

  auto up = MigrateUp(ctx, *e.pool, embedded());
  ASSERT_TRUE(up) << up.err().Text();
  EXPECT_EQ(schemaDump(*e.pool), before);
}

// Rows written by an older schema are brought to the current shape by the file that
// changes it.
TEST(Migrate, ConvertsExistingRows) {
  // One conversion: migrate up to version at, write rows in that version's shape, migrate on to
  // version to, then compare the single text that check returns with want.
  struct Case {
    const char* name;
    int64_t at;  // the version the rows are written at
    std::vector<const char*> setup;
    int64_t to;
    const char* check;  // one text value
    const char* want;
  };
  // Each case also holds rows that must stay as they are or be skipped. In the IEC case, INT16 on
  // machine 1 becomes INT and FLOAT64 becomes LREAL, while the INT16 of the internal, simulated
  // Modbus machine 2 and the FLOAT32 of the s7 machine 3 keep their names. In the historian case,
  // ghost_table is registered without a table and must not fail the run, and data.unrelated exists
  // without being registered and gets no _quality column. The recipes case crosses two files, 24
  // and 25.
  const Case cases[] = {
      {"roles",
       3,
       {"INSERT INTO users (username, password_hash, role) VALUES ('ann', 'h', 'admin'), "
        "('eng', 'h', 'engineer'), ('vic', 'h', 'viewer')"},
       4,
       "SELECT string_agg(username || '=' || role, ',' ORDER BY username) FROM users",
       "ann=admin,eng=admin,vic=user"},
      {"tag register type copied from its group",
       3,
       {"INSERT INTO machines (id, name, protocol, ip) VALUES (1, 'press1', 'modbus_tcp', 'h')",
        "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address) "
        "VALUES (1, 1, 'coil', 0, 9), (2, 1, 'input_register', 0, 9)",
        "INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES "
        "(1, 1, 'a', 0, 'BOOL'), (2, 1, 'b', 1, 'INT16')"},
       4,
       "SELECT string_agg(name || '=' || register_type, ',' ORDER BY name) FROM tags",
       "a=coil,b=input_register"},
      {"audit details folded, nulls left out, entity ids as text",
       3,
       {"INSERT INTO audit_log (username, action, entity, entity_id, \"before\", \"after\", "
        "\"sql\") VALUES ('u', 'update', 'tag', 42, '{\"x\": null}', '{\"x\": 1}', NULL), "
        "('u', 'delete', 'line', NULL, NULL, NULL, 'DELETE x')"},
       4,
       "SELECT string_agg(coalesce(entity_id, '-') || ' ' || details::text || ' ' || hash || '.', "
       "' | ' ORDER BY id) FROM audit_log",
       "42 {\"after\": {\"x\": 1}, \"before\": {\"x\": null}} . | - {\"sql\": \"DELETE x\"} ."},
      {"historian tables get _quality, missing ones are skipped",
       8,
       {"INSERT INTO data_tables (name) VALUES ('line_one'), ('ghost_table')",
        "CREATE TABLE data.line_one (ts timestamptz)", "CREATE TABLE data.unrelated (ts int)"},
       9,
       "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY table_name, column_name) "
       "FROM information_schema.columns WHERE table_schema = 'data'",
       "line_one._quality,line_one.ts,unrelated.ts"},
      {"recipes get version 1 and count as approved",
       23,
       {"INSERT INTO recipe_templates (id, name) VALUES (1, 'Mix')",
        "INSERT INTO recipes (template_id, key_norm, data, updated_by, updated_at) VALUES "
        "(1, 'a', '{\"x\": 1}', 'olga', '2024-05-01T10:00:00Z')"},
       25,
       "SELECT format('%s %s %s %s %s %s %s', v.version, v.action, v.created_by, "
       "v.created_at = r.updated_at, v.data, v.status, r.approved_version) "
       "FROM recipe_versions v JOIN recipes r ON r.id = v.recipe_id",
       "1 create olga t {\"x\": 1} approved 1"},
      {"IEC names for Modbus TCP tags only",
       51,
       {"INSERT INTO machines (id, name, protocol, ip, simulated, internal) VALUES "
        "(1, 'mb1', 'modbus_tcp', 'h', false, false), (2, 'mbint', 'modbus_tcp', 'h', true, true), "
        "(3, 's7one', 's7', 'h', false, false)",
        "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address) "
        "VALUES (1, 1, 'holding_register', 0, 99), (2, 2, 'holding_register', 0, 99), "
        "(3, 3, 'items', 0, 0)",
        "INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES "
        "(1, 1, 'a', 0, 'INT16'), (1, 1, 'b', 1, 'UINT32'), (1, 1, 'c', 3, 'FLOAT64'), "
        "(1, 1, 'd', 7, 'BOOL'), (1, 1, 'e', 8, 'STRING'), (2, 2, 'f', 0, 'INT16'), "
        "(3, 3, 'g', 0, 'FLOAT32')"},
       52,
       "SELECT string_agg(name || '=' || data_type, ',' ORDER BY name) FROM tags",
       "a=INT,b=UDINT,c=LREAL,d=BOOL,e=STRING,f=INT16,g=FLOAT32"},
      {"old automatic communication alarm states go",
       52,
       {"INSERT INTO alarm_state (key, kind, machine_id, source, name, priority, active, acked, "
        "active_at) VALUES ('comm:1', 'comm', 1, 'm', 'n', 1, true, false, now()), "
        "('def:5', 'value', 1, 'm.t', 'n', 1, true, false, now())"},
       53,
       "SELECT string_agg(key, ',') FROM alarm_state",
       "def:5"},
  };
  core::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so fixed ids such as machine 1 do not collide and a case can
    // start at a lower version than the one before it.
    auto e = empty();
    ASSERT_TRUE(e.pool);
    ASSERT_TRUE(MigrateUp(ctx, *e.pool, embedded(), c.at));
    // The statements run in order, since later ones refer to ids that earlier ones inserted, such
    // as groups to their machine.
    for (const char* s : c.setup) {
      auto r = e.pool->Exec(ctx, s);
      ASSERT_TRUE(r) << s << ": " << r.err().Text();
    }
    auto r = MigrateUp(ctx, *e.pool, embedded(), c.to);
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(text(*e.pool, c.check), c.want);
  }
}

}  // namespace
}  // namespace kel::store
