// The start-up seeding against PostgreSQL: a fresh database, a second start, name
// clashes, broken documents, a failing database, the sample page, and a page that uses
// the motor faceplate end to end.
#include "internal/pages/seed.hpp"

#include <gmock/gmock.h>

#include "internal/pages/library.hpp"
#include "internal/pages/publish_testing.hpp"

namespace kel::pages {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Error lines of the seeding's logger.
struct logLines {
  // Held through shared pointers because the handler built in logger() keeps its own copies: it
  // can still append after this struct is gone, and const methods can change the buffer.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  core::Logger logger() const {
    auto l = lines;
    auto m = mu;
    // Each call builds a new logger, but they all write into the one buffer, so lines from several
    // seed() calls add up until take() is called.
    return core::Logger(core::NewJSONHandler(
        [l, m](core::Level, std::string_view line) {
          std::lock_guard lk(*m);
          l->emplace_back(line);
        },
        core::Level::Error));
  }
  std::vector<std::string> take() const {
    std::lock_guard lk(*mu);
    // Hands out the lines and leaves the buffer empty, so the next take() sees only what was
    // logged since. The lock is held until the swap is done.
    return std::exchange(*lines, {});
  }
};

class Seeding : public testing::PubTest {
 protected:
  // The result is true on an error, so ASSERT_FALSE(seed()) means the start went through. Skipped
  // documents do not show here, only in the log.
  kel::Err seed(const SeedContent& c = BuiltinContent()) {
    return Seed(ctx, pool(), log.logger(), c);
  }
  int64_t count(std::string_view sql) { return scalar<int64_t>(sql); }
  logLines log;
};

TEST_F(Seeding, FreshDatabaseGetsTheLibraryInOrderAndTheSamplePage) {
  ASSERT_FALSE(seed());
  EXPECT_THAT(log.take(), ::testing::IsEmpty());
  const std::vector<std::string>& lib = BuiltinLibrary();
  std::vector<std::string> want;
  // Library order is the expected order of the rows: Seed inserts one document after the other and
  // the database hands out the ids, so ORDER BY s.id gives the seeding order back.
  for (const std::string& d : lib) want.push_back(Parse(d)->ID);
  // The first subquery counts all versions of a symbol, the second only a version 1 equal to the
  // draft. Both being 1 means there is exactly one version and it matches the draft. The
  // comparison is between jsonb values, so key order and spacing do not matter.
  Result<store::Rows> rows = pool().Query(
      ctx,
      "SELECT s.public_id, s.built_in, s.draft_rev, s.current_version,"
      " (SELECT count(*) FROM symbol_versions v WHERE v.symbol_id = s.id),"
      " (SELECT count(*) FROM symbol_versions v WHERE v.symbol_id = s.id AND v.version = 1"
      "  AND v.document = s.draft)"
      " FROM symbols s ORDER BY s.id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string id;
    bool builtIn = false;
    int64_t rev = 0, cur = 0, versions = 0, same = 0;
    ASSERT_FALSE(rows->Current().Scan(id, builtIn, rev, cur, versions, same));
    // The insert does not set draft_rev, so rev == 1 checks what the database fills in by itself.
    EXPECT_TRUE(builtIn && rev == 1 && cur == 1 && versions == 1 && same == 1) << id;
    got.push_back(id);
  }
  ASSERT_FALSE(rows->Error());
  EXPECT_EQ(got, want);
  // readHead falls back to "custom" when a document has no category, so this shows that the
  // document's own one reached the column.
  EXPECT_EQ(scalar<std::string>("SELECT category FROM symbols WHERE public_id = 'sym_eGate'"),
            "Valves");

  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE public_id = 'pg_gettingStarted' AND name ="
                  " 'Getting started' AND slug = 'getting-started' AND kind = 'page' AND icon ="
                  " 'rocket' AND published_version IS NULL"),
            1);
  // Unlike the symbols, which arrive published at version 1, the page is seeded as a draft only.
  EXPECT_EQ(count("SELECT count(*) FROM page_versions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'seeded_sample_page'"), 1);
  // The seeded page is one the page store reads like any other.
  Result<std::vector<Page>> pages = svc->List(ctx);
  ASSERT_TRUE(pages);
  // Stops the test here on an empty list, before the element access below.
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_TRUE((*pages)[0].Summary.Unpublished || !(*pages)[0].Summary.PublishedVersion);
}

TEST_F(Seeding, SecondStartInsertsNothingAndKeepsChangesMadeByHand) {
  ASSERT_FALSE(seed());
  // Changes the name in the column and in the draft but keeps the public id. The second start
  // therefore meets this row through its id, not through its name.
  exec(
      "UPDATE symbols SET name = 'My gate', draft = jsonb_set(draft, '{name}', '\"My gate\"')"
      " WHERE public_id = 'sym_eGate'");
  const int64_t maxID = count("SELECT max(id) FROM symbols");
  ASSERT_FALSE(seed());
  // The size of the built-in library. This number and those derived from it in the next test have
  // to follow when symbols are added or removed.
  EXPECT_EQ(count("SELECT count(*) FROM symbols"), 244);
  // A conflicting insert returns no row, and seedSymbol then leaves before it writes a version, so
  // no second version appears.
  EXPECT_EQ(count("SELECT count(*) FROM symbol_versions"), 244);
  EXPECT_EQ(count("SELECT max(id) FROM symbols"), maxID);
  EXPECT_EQ(scalar<std::string>("SELECT draft->>'name' FROM symbols WHERE public_id = 'sym_eGate'"),
            "My gate");
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 1);
}

TEST_F(Seeding, AUserSymbolOfTheSameNameInOtherCaseKeepsTheBuiltInOneOut) {
  // The new symbol shares only the name with the built-in one, and only when letter case is
  // ignored, so the conflict comes from the name and not from the public id.
  Result<Symbol> mine = svc->CreateSymbol(
      ctx, A,
      R"({"schemaVersion":1,"name":"gate VALVE","width":64,"height":48,"parameters":[],)"
      R"("components":[{"id":"b","type":"basic.rect","x":0,"y":0,"w":64,"h":48}]})");
  ASSERT_TRUE(mine) << mine.err().Text();
  ASSERT_FALSE(seed());
  EXPECT_EQ(count("SELECT count(*) FROM symbols WHERE public_id = 'sym_eGate'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM symbols WHERE built_in"), 243);
  // 243 versions of the built-in symbols plus the one that belongs to the user's symbol.
  EXPECT_EQ(count("SELECT count(*) FROM symbol_versions"), 244);
  EXPECT_EQ(scalar<std::string>("SELECT name FROM symbols WHERE NOT built_in"), "gate VALVE");
}

TEST_F(Seeding, ABrokenDocumentIsLoggedAndSkipped) {
  // A copy, since BuiltinContent returns a reference to one static object that the other tests use
  // too.
  SeedContent c = BuiltinContent();
  c.Symbols.resize(20);
  // Decodes and has an id, but the zero width fails the schema, so the log line can name the
  // symbol by its id.
  c.Symbols[4] = R"({"schemaVersion":1,"id":"sym_lDigital","name":"Digital status",)"
                 R"("width":0,"height":48,"parameters":[],"components":[]})";
  // Fails before an id can be read, so the log line falls back to the position counted from one:
  // index 7 becomes "number 8".
  c.Symbols[7] = "{not json";
  ASSERT_FALSE(seed(c));
  std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"ERROR")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"built-in symbol sym_lDigital: )"));
  EXPECT_THAT(lines[0], HasSubstr(R"("module":"pages")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"built-in symbol number 8: )"));
  // 20 documents less the two broken ones; those after a broken one are still inserted.
  EXPECT_EQ(count("SELECT count(*) FROM symbols"), 18);
  EXPECT_EQ(count("SELECT count(*) FROM symbols WHERE public_id IN ('sym_lDigital',"
                  " 'sym_lConveyor')"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 1);
}

TEST_F(Seeding, ADatabaseFailureRollsEverythingBack) {
  // The database refuses the version row of one symbol far into the library.
  exec(R"(CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
          BEGIN
            IF (SELECT public_id FROM symbols WHERE id = NEW.symbol_id) = 'sym_eHose' THEN
              RAISE EXCEPTION 'disk full';
            END IF;
            RETURN NEW;
          END $$)");
  // seedSymbol inserts the symbol row before its version row in the same transaction, so the
  // trigger can already look up the public id through NEW.symbol_id.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON symbol_versions FOR EACH ROW EXECUTE FUNCTION"
      " refuse()");
  kel::Err e = seed();
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), ::testing::StartsWith("seed: "));
  EXPECT_THAT(e.Text(), HasSubstr("disk full"));
  // The symbols ahead of the refused one had been inserted by then; zero rows shows that they
  // share its transaction.
  EXPECT_EQ(count("SELECT count(*) FROM symbols"), 0);
  // The sample page comes after the symbols, so the failure ends the seeding before the page or
  // its setting is reached.
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'seeded_sample_page'"), 0);
}

TEST_F(Seeding, TheSamplePageIsSeededOncePerInstallation) {
  SeedContent none = BuiltinContent();
  // With no symbols the loop does nothing and only the sample page part runs.
  none.Symbols.clear();
  // Deleted after the first start: it stays deleted.
  ASSERT_FALSE(seed(none));
  // Only the page goes; the setting stays, and it alone decides whether the page is seeded again.
  exec("DELETE FROM pages WHERE public_id = 'pg_gettingStarted'");
  ASSERT_FALSE(seed(none));
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);

  // The key lost but the page there: no second page, and the key comes back.
  exec("DELETE FROM settings WHERE key = 'seeded_sample_page'");
  // Same public id but another name and slug, so the insert of the sample page conflicts on the id
  // and does nothing.
  exec(
      "INSERT INTO pages (public_id, name, slug, draft) SELECT 'pg_gettingStarted',"
      " 'Getting started (mine)', 'mine', '{}'::jsonb");
  ASSERT_FALSE(seed(none));
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT name FROM pages"), "Getting started (mine)");
  // The setting is written even when the page insert did nothing, so later starts stop at the
  // first check.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'seeded_sample_page'"), 1);
}

TEST_F(Seeding, ABrokenSamplePageIsLoggedAndTriedAgainLater) {
  SeedContent c = BuiltinContent();
  c.Symbols.clear();
  // Well-formed JSON that lacks parts such as the canvas and the components, so it fails the page
  // check rather than the decoding.
  c.SamplePage = R"({"schemaVersion":1,"id":"pg_gettingStarted","name":"Getting started"})";
  ASSERT_FALSE(seed(c));
  std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"sample page: )"));
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  // Without the setting the next start tries again, which the second seed below relies on.
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key = 'seeded_sample_page'"), 0);
  // A fixed server seeds it.
  ASSERT_FALSE(seed(BuiltinContent()));
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE public_id = 'pg_gettingStarted'"), 1);
}

// A page with the three machine faceplates on a simulated machine publishes without an
// error, with the faceplates' writes in its allowed-write index.
TEST_F(Seeding, TheMachineFaceplatesOnAPage) {
  exec("INSERT INTO machines (id, name, protocol, ip) VALUES (2, 'sim01', 'modbus_tcp', 'h')");
  exec(
      "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address)"
      " VALUES (2, 2, 'holding_register', 0, 99), (3, 2, 'coil', 0, 9)");
  // Only the four coil tags are writable, and they are the ones expected in the write index at the
  // end.
  exec(
      "INSERT INTO tags (id, group_id, machine_id, name, address, data_type, register_type,"
      " writable) VALUES (21, 2, 2, 'speed', 4, 'FLOAT32', 'holding_register', false),"
      " (22, 2, 2, 'running', 10, 'BOOL', 'holding_register', false),"
      " (23, 2, 2, 'alarm', 11, 'BOOL', 'holding_register', false),"
      " (24, 3, 2, 'start_cmd', 0, 'BOOL', 'coil', true),"
      " (25, 3, 2, 'jog_cmd', 1, 'BOOL', 'coil', true),"
      " (26, 2, 2, 'temperature', 2, 'FLOAT32', 'holding_register', false),"
      " (27, 2, 2, 'tank_level', 40, 'UINT16', 'holding_register', false),"
      " (28, 2, 2, 'valve_travel', 41, 'BOOL', 'holding_register', false),"
      " (29, 3, 2, 'inlet_valve', 2, 'BOOL', 'coil', true),"
      " (30, 3, 2, 'outlet_valve', 3, 'BOOL', 'coil', true)");
  // The rows above were written with plain SQL, so the catalog has to load them before the page
  // that uses these tags is published.
  ASSERT_FALSE(cat->Reload(ctx));
  ASSERT_FALSE(seed());
  Page p = create("Motor");
  // Doubled braces stand for literal ones in the format string. The symbol id is the second
  // parameter but the last one formatted, as it follows the position in the JSON. The machine is
  // given by name and has to match the row inserted above.
  auto instance = [](std::string_view id, std::string_view sym, int x, int y) {
    return fmt::format(R"({{"id":"{}","type":"symbol","x":{},"y":{},"w":360,"h":280,)"
                       R"("symbolId":"{}","symbolVersion":1,"params":{{"machine":"sim01"}}}})",
                       id, x, y, sym);
  };
  // The instances ask for version 1 of their symbols, which exists only once seed() has run. At
  // 360 by 280 they do not overlap: the first ends at x 380 and y 300, the others start at x 400
  // and y 320.
  saveComponents(p, "[" + instance("m1", "sym_bMotorFaceplate", 20, 20) + "," +
                        instance("t1", "sym_bTankValves", 400, 20) + "," +
                        instance("c1", "sym_bMachineCard", 20, 320) + "]");
  PublishResult r;
  kel::Err e = svc->Publish(ctx, A, p.Summary.ID, "", r);
  ASSERT_FALSE(e) << e.Text();
  // Issues of a lower severity are allowed; each error is reported with its code and message.
  for (const Issue& is : r.Issues) EXPECT_NE(is.Severity, "error") << is.Code << ": " << is.Message;
  // A constraint that a write does not carry comes back as null, and coalesce turns it into an
  // empty string for the scan into std::string. The sort makes the order of the list below fixed.
  Result<store::Rows> rows = pool().Query(
      ctx,
      "SELECT t.name, w.op, coalesce(w.constraints->>'value', ''),"
      " coalesce(w.constraints->>'confirm', ''), coalesce(w.constraints->>'press', ''),"
      " coalesce(w.constraints->>'release', ''), coalesce(w.constraints->>'maxHoldMs', '')"
      " FROM page_allowed_writes w JOIN tags t ON t.id = w.tag_id WHERE w.page_id = $1"
      " ORDER BY w.component_id, w.action_id",
      {p.Summary.ID});
  ASSERT_TRUE(rows) << rows.err().Text();
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string tag, op, value, confirm, press, release, hold;
    ASSERT_FALSE(rows->Current().Scan(tag, op, value, confirm, press, release, hold));
    got.push_back(
        fmt::format("{} {} {}|{}|{}|{}|{}", tag, op, value, confirm, press, release, hold));
  }
  // After tag and operation come value, confirm, press, release and hold time, split by bars.
  // "jog_cmd momentary ||true|false|10000" thus has no value and no confirm, writes true on press
  // and false on release, and has a maxHoldMs of 10000. ElementsAre also fails on an extra write,
  // so the faceplates may not gain one unnoticed.
  EXPECT_THAT(got, ElementsAre("jog_cmd momentary ||true|false|10000",
                               "start_cmd set true|confirm|||", "start_cmd set false||||",
                               "inlet_valve toggle ||||", "outlet_valve toggle ||||"));
}

}  // namespace
}  // namespace kel::pages
