// The demo plant routes against the run's PostgreSQL: the real simulator host on
// 127.0.0.1, the machine routes' addSimulated, the page service over the real catalogue,
// and a step made to fail through the area's seam.
#include "internal/api/demoplant/demoplant.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <set>

#include "internal/api/machines/machines_testing.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/decode/decode.hpp"
#include "internal/pages/service.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/store/machines_testing.hpp"
#include "internal/store/store.hpp"
#include "internal/tablelog/manage.hpp"
#include "internal/tablelog/tables.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

// Lets the server's reload hook drive the same catalogue object that the page service and the demo
// plant read. It only borrows the catalogue, which has to live longer than this adapter.
class CatalogOf final : public CatalogReloader {
 public:
  explicit CatalogOf(catalog::Catalog& c) : c_(c) {}
  kel::Err Reload(const core::Context& ctx) override { return c_.Reload(ctx); }

 private:
  catalog::Catalog& c_;
};

// Stands in for the alarm engine: it only counts the notices, so a test can tell that the load
// announced its new alarm definitions.
class CountingSignal final : public AlarmDefsSignal {
 public:
  void DefsChanged() override { ++n; }
  std::atomic<int> n{0};
};

// A table logger that logs nothing and gives empty answers. It keeps the id of each TableChanged
// call, so a test can see which tables were announced and how often.
class NoTables final : public tablelog::Tables {
 public:
  tablelog::BufferHealth Buffer() const override { return {}; }
  bool Paused() const override { return false; }
  kel::Err Snapshot(int64_t, std::string_view) override { return {}; }
  std::vector<tablelog::TableStatus> Status() const override { return {}; }
  void TableChanged(int64_t id) override {
    std::lock_guard lk(mu);
    changed.push_back(id);
  }
  std::mutex mu;
  std::vector<int64_t> changed;
};

// The fixture wires a real demo plant into the machine test site. editServer makes the catalogue
// and makeHooks uses it for the page service and the plant, so editServer has to run first.
class DemoSite : public testing::MachineSite {
 protected:
  // Declared in the order of their dependencies: the service borrows the catalogue, the plant
  // borrows the service and the routes borrow the plant. Keep that order, because members are
  // destroyed from the last to the first.
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<CatalogOf> catReload;
  std::unique_ptr<pages::Service> svc;
  std::unique_ptr<demoplant::Plant> plant;
  std::unique_ptr<DemoPlant> area;
  CountingSignal signal;
  NoTables tables;
  // Guards both quiet and quietHistory, which the setQuietMachines callback writes and quietNow
  // reads.
  std::mutex quietMu;
  std::set<int64_t> quiet;
  // Each set as it was handed over, oldest first. The last value alone could not show that a
  // machine was already quiet while the load was still running.
  std::vector<std::set<int64_t>> quietHistory;
  std::string failStep;  // the build step the seam makes fail

  void editServer(ServerDeps& d) override {
    MachineSite::editServer(d);
    cat = std::make_unique<catalog::Catalog>(pool());
    catReload = std::make_unique<CatalogOf>(*cat);
    d.catalog = catReload.get();
  }
  RouteHooks makeHooks() override {
    RouteHooks hooks = MachineSite::makeHooks();
    svc = pages::NewService(pool(), cat.get(), core::Logger());
    demoplant::Deps d;
    d.db = &pool();
    d.sim = sim.get();
    d.pages = svc.get();
    d.catalog = cat.get();
    d.defsChanged = [this] { signal.DefsChanged(); };
    d.tables = [this]() -> tablelog::Tables* { return &tables; };
    d.setQuietMachines = [this](const std::vector<int64_t>& ids) {
      std::lock_guard lk(quietMu);
      // Each call replaces the whole set instead of adding to it, so an empty list is what ends
      // the quiet state.
      quiet = std::set<int64_t>(ids.begin(), ids.end());
      quietHistory.push_back(quiet);
    };
    // Machines are added through the machine routes' own routine, so the demo machines are stored,
    // started and audited the way the API does it, not by a copy of that logic in the test.
    d.addSimulated = [this](const core::Context& ctx, std::string_view actor,
                            const std::function<Result<simhost::Launched>()>& launch,
                            model::Machine m) {
      return machineRoutes->addSimulated(ctx, actor, launch, std::move(m));
    };
    d.machineChanged = [this](int64_t id) { srv->machineChanged(id); };
    // The plant asks this before a named build step; an error makes the load fail there. While
    // failStep is empty no named step matches, so loads run through.
    d.fault = [this](std::string_view step) -> kel::Err {
      if (step == failStep) return Err::Newf("{} made to fail", step);
      return {};
    };
    plant = std::make_unique<demoplant::Plant>(std::move(d));
    area = std::make_unique<DemoPlant>(*srv, *plant);
    area->Register(routes);
    return routes.Hooks();
  }
  // Torn down from the borrower to the lender, and before the base class takes its own site apart,
  // since these objects hold references to its server, pool and simulator. The catalogue and its
  // adapter stay, because the server was given a pointer to the adapter.
  void TearDown() override {
    area.reset();
    plant.reset();
    svc.reset();
    MachineSite::TearDown();
  }

  Response demo(std::string method, testing::Browser& b) {
    return call(b, std::move(method), "/admin/demo-plant");
  }
  Response demo(std::string method) { return demo(std::move(method), admin); }

  // Rows of every kind of part the demo plant makes, with the stored setting.
  std::map<std::string, int64_t> counts() {
    std::map<std::string, int64_t> c;
    // "tables" counts the rows that describe data tables and "physical" the PostgreSQL tables in
    // the data schema, so a row without its table, or a table without its row, shows up as a
    // difference.
    for (auto [name, sql] : std::initializer_list<std::pair<const char*, const char*>>{
             {"lines", "SELECT count(*) FROM lines"},
             {"machines", "SELECT count(*) FROM machines"},
             {"tags", "SELECT count(*) FROM tags"},
             {"tables", "SELECT count(*) FROM data_tables"},
             {"columns", "SELECT count(*) FROM data_table_columns"},
             {"physical", "SELECT count(*) FROM pg_tables WHERE schemaname = 'data'"},
             {"alarms", "SELECT count(*) FROM alarm_defs"},
             {"reports", "SELECT count(*) FROM reports"},
             {"pages", "SELECT count(*) FROM pages"},
             {"setting", "SELECT count(*) FROM settings WHERE key = 'demo_plant'"}})
      c[name] = scalar<int64_t>(sql);
    return c;
  }
  // What counts() gives on an empty site. Maps compare by key as well as by value, so a kind added
  // to counts() has to be added here and to the expected map of the load test too.
  static std::map<std::string, int64_t> none() {
    return {{"lines", 0},    {"machines", 0}, {"tags", 0},    {"tables", 0}, {"columns", 0},
            {"physical", 0}, {"alarms", 0},   {"reports", 0}, {"pages", 0},  {"setting", 0}};
  }
  std::set<int64_t> quietNow() {
    std::lock_guard lk(quietMu);
    return quiet;
  }
  std::vector<int64_t> ids(const json::value& plant, std::string_view key) {
    std::vector<int64_t> out;
    for (const json::value& v : plant.at(key).as_array()) out.push_back(v.as_int64());
    return out;
  }
  int64_t audits(std::string_view action, std::string_view entity) {
    return scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = $1 AND entity = $2",
                           {action, entity});
  }
};

TEST_F(DemoSite, LoadsEveryPartOnceAndRemovesThemAll) {
  Response w = demo("GET");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"loaded\":false,\"available\":true}\n");

  w = demo("POST");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  // Kept as a value of its own, because w is overwritten by the later requests while the plant is
  // still compared with their answers.
  const json::value plant = body(w).at("plant");
  EXPECT_EQ(body(w).at("loaded"), true);
  const std::vector<int64_t> machines = ids(plant, "machineIds");
  ASSERT_EQ(machines.size(), 3u);
  EXPECT_EQ(ids(plant, "alarmIds").size(), 4u);
  EXPECT_EQ(plant.at("createdBy"), "boss");
  EXPECT_EQ(plant.at("pageSlug"), "demo-plant");
  for (const char* k : {"lineId", "tableId", "pageId", "reportId"})
    EXPECT_GT(plant.at(k).as_int64(), 0) << k;
  // There are fewer columns than tags because not every tag is logged: the press and the oven log
  // five each and the compressor four, which makes 14 of the 21.
  std::map<std::string, int64_t> loaded = {
      {"lines", 1},    {"machines", 3}, {"tags", 21},   {"tables", 1}, {"columns", 14},
      {"physical", 1}, {"alarms", 4},   {"reports", 1}, {"pages", 1},  {"setting", 1}};
  EXPECT_EQ(counts(), loaded);
  // The stored record is the answer's; every step audited.
  auto stored = core::ParseJSON(
      scalar<std::string>("SELECT value::text FROM settings WHERE key = 'demo_plant'"));
  ASSERT_TRUE(stored);
  // Both sides are parsed values, so the spacing and key order that jsonb gives the stored text
  // make no difference.
  EXPECT_EQ(*stored, plant);
  EXPECT_EQ(audits("load", "demo_plant"), 1);
  EXPECT_EQ(audits("create", "line"), 1);
  EXPECT_EQ(audits("create", "machine"), 3);
  EXPECT_EQ(audits("create", "alarm"), 4);
  EXPECT_EQ(audits("create", "report"), 1);
  EXPECT_EQ(audits("create", "data_table"), 1);
  // Columns named machine_tag, the report with its alarm section, the screen published
  // to everyone.
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(column_name, ',' ORDER BY id) FROM "
                                "data_table_columns"),
            "demo_press_running,demo_press_speed,demo_press_temperature,demo_press_pressure,"
            "demo_press_parts,demo_oven_running,demo_oven_speed,demo_oven_temperature,"
            "demo_oven_pressure,demo_oven_parts,demo_compressor_running,demo_compressor_speed,"
            "demo_compressor_temperature,demo_compressor_pressure");
  EXPECT_EQ(scalar<std::string>("SELECT definition->'alarms'->>'source' FROM reports"), "demo_");
  EXPECT_TRUE(scalar<bool>("SELECT published_version IS NOT NULL FROM pages"));
  auto grants = svc->Grants(ctx, plant.at("pageId").as_int64());
  ASSERT_TRUE(grants) << grants.err().Text();
  ASSERT_EQ(grants->size(), 1u);
  // A grant without a user id is the one for everyone; a single such grant at level "view" is what
  // the load should leave.
  EXPECT_FALSE((*grants)[0].UserID);
  EXPECT_EQ((*grants)[0].Level, "view");
  // Quiet from the first machine on; each machine runs on its own device.
  ASSERT_GE(quietHistory.size(), 3u);
  // The first set handed over holds just the first machine, so quiet began before the other two
  // existed and not once at the end of the load.
  EXPECT_EQ(quietHistory[0], (std::set<int64_t>{machines[0]}));
  EXPECT_EQ(quietNow(), std::set<int64_t>(machines.begin(), machines.end()));
  for (int64_t id : machines) EXPECT_TRUE(host->Running(id)) << id;
  EXPECT_GT(signal.n.load(), 0);
  // Comparing the whole vector checks the number of calls as well as the id: the load announces
  // its table exactly once.
  EXPECT_EQ(tables.changed, std::vector<int64_t>{plant.at("tableId").as_int64()});

  // A second load changes nothing.
  w = demo("POST");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "DEMO_EXISTS");
  EXPECT_EQ(message(w), "The demo plant is already loaded. Remove it first to load it again.");
  // The refusal has to come before the first write; a second line, machine or setting row would
  // show here.
  EXPECT_EQ(counts(), loaded);
  w = demo("GET");
  EXPECT_EQ(body(w).at("loaded"), true);
  EXPECT_EQ(body(w).at("plant"), plant);

  // Someone who is not an administrator may do none of it.
  testing::Browser user = signedIn("olga", "user");
  // The handlers compare no role themselves, so this loop is what notices if one of the three
  // routes loses its administrator rule. The demo plant is loaded at this point, so a DELETE let
  // through would also upset the checks below.
  for (const char* m : {"GET", "POST", "DELETE"}) {
    w = demo(m, user);
    EXPECT_EQ(w.Status(), 403) << m;
    EXPECT_EQ(message(w), "Only an administrator can do this.") << m;
  }

  w = demo("DELETE");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"loaded\":false}\n");
  EXPECT_EQ(counts(), none());
  EXPECT_EQ(audits("remove", "demo_plant"), 1);
  EXPECT_EQ(audits("delete", "machine"), 3);
  EXPECT_EQ(audits("delete", "line"), 1);
  EXPECT_TRUE(quietNow().empty());
  // Deleting the rows is not enough: the simulated devices have to stop as well, or they would go
  // on running without a machine.
  for (int64_t id : machines) EXPECT_FALSE(host->Running(id)) << id;
  // Removal is not silently repeatable: with no stored record left, the second DELETE is a 404 and
  // not another 200.
  w = demo("DELETE");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(message(w), "The demo plant is not loaded.");
}

// Every tag the screen names: value bindings, trend pens and the names in expressions.
void screenTags(const json::value& v, std::set<std::string>& out) {
  // Walks the document depth first. An array only passes its elements on, while an object can add
  // names itself, from a tag binding or from an expression, before its children are walked.
  if (v.is_array()) {
    for (const json::value& e : v.as_array()) screenTags(e, out);
    return;
  }
  if (!v.is_object()) return;
  const json::object& o = v.as_object();
  if (const json::value* k = o.if_contains("kind"); k && *k == "tag" && o.contains("tag"))
    out.insert(std::string(o.at("tag").as_string()));
  if (const json::value* e = o.if_contains("expr"); e && e->is_string()) {
    const std::string_view x = e->as_string();
    // Takes the text between each pair of braces. In "{a.x} > {b.y}" the first brace is at 0 and
    // closes at 4, giving "a.x"; the search goes on from 1, finds the brace at 8 and gives "b.y".
    // A brace that is never closed adds nothing.
    for (size_t at = x.find('{'); at != std::string_view::npos; at = x.find('{', at + 1))
      if (size_t end = x.find('}', at); end != std::string_view::npos)
        out.insert(std::string(x.substr(at + 1, end - at - 1)));
  }
  // Children are walked even when this object already gave a name, because bindings can be nested.
  // Plain strings and numbers end the recursion at the is_object test.
  for (const auto& [key, child] : o) screenTags(child, out);
}

// The screen names only tags the load made, and each has a value on its simulator from the
// start: a calculated tag reads its own machine's tags without waiting for the server to
// poll them (here no lookup is installed at all), so it never starts as a bad value.
TEST_F(DemoSite, EveryScreenTagIsMadeAndHasAValueAtOnce) {
  Response w = demo("POST");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  std::map<std::string, std::pair<int64_t, model::Tag>> made;  // path to port and tag
  for (int64_t id : ids(body(w).at("plant"), "machineIds")) {
    auto m = store::GetMachine(ctx, pool(), id);
    ASSERT_TRUE(m) << m.err().Text();
    // The key is built as machine name, dot, tag name, the same form the screen uses for a path,
    // so the two can be compared directly.
    for (const model::Group& g : m->Groups)
      for (const model::Tag& t : g.Tags) made[m->Name + "." + t.Name] = {m->Port, t};
  }
  // Reads the version that is published, not the draft, since that is the document operators are
  // shown.
  auto doc = core::ParseJSON(
      scalar<std::string>("SELECT v.document::text FROM pages p JOIN page_versions v ON "
                          "v.page_id = p.id AND v.version = p.published_version"));
  ASSERT_TRUE(doc);
  std::set<std::string> shown;
  screenTags(doc->at("components"), shown);
  // Counts distinct paths, as the set drops repeats. It also keeps the test honest: if the walk
  // found nothing, the loop below would pass without checking a single tag.
  EXPECT_EQ(shown.size(), 14u);
  for (const std::string& path : shown) {
    SCOPED_TRACE(path);
    auto it = made.find(path);
    ASSERT_NE(it, made.end()) << "the screen names a tag the load did not make";
    const auto& [port, t] = it->second;
    platform::modbus::ClientConfiguration conf;
    conf.URL = "tcp://127.0.0.1:" + std::to_string(port);
    conf.Timeout = std::chrono::seconds(2);
    conf.Logger = platform::modbus::DiscardLog();
    auto client = platform::modbus::NewClient(conf);
    ASSERT_TRUE(client) << client.err().Text();
    // Open returns an error object, so false means that the connection was made.
    ASSERT_FALSE((*client)->Open(ctx));
    (*client)->SetUnitId(1);
    const decode::Spec spec = t.Spec();
    // The register count comes from the tag's own type, so a value spread over several 16-bit
    // registers is read in one request and decoded from a complete set of words.
    auto words = (*client)->ReadRegisters(ctx, static_cast<uint16_t>(t.Address),
                                          static_cast<uint16_t>(spec.Registers()),
                                          platform::modbus::RegType::HoldingRegister);
    ASSERT_TRUE(words) << words.err().Text();
    auto v = decode::Words(*words, spec, nullptr);
    // Only that the words decode to a value is checked, not which value, because the simulated
    // signals change with time.
    EXPECT_TRUE(v) << v.err().Text();
  }
}

TEST_F(DemoSite, RefusesAPlantWithRealMachinesOrTakenNames) {
  // Stored in other letter case than the demo plant uses. The clash is still found, and the
  // message gives the demo plant's spelling, "Demo line", not the one in the row.
  exec("INSERT INTO lines (name, slug) VALUES ('DEMO LINE', 'demo-line')");
  exec("INSERT INTO reports (name, definition) VALUES ('demo daily report', '{}')");
  Response w = demo("POST");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "NAME_TAKEN");
  EXPECT_EQ(message(w),
            "These names are already used, so the demo plant was not loaded: line Demo line, "
            "report Demo daily report. Rename or delete them first.");
  // The details carry the same names as the sentence, one per entry, so a client need not take the
  // message apart.
  EXPECT_EQ(json::serialize(body(w).at("error").at("details")),
            R"(["line Demo line","report Demo daily report"])");
  exec("DELETE FROM lines");
  exec("DELETE FROM reports");

  // The table name counts once whether the row, the physical table or both exist.
  exec("CREATE TABLE data.demo_plant_log (ts timestamptz)");
  // The first pass has only the physical table and the second has the row as well; after the DROP
  // below only the row is left. All three must give one entry, never two.
  for (bool row : {false, true}) {
    if (row)
      exec(
          "INSERT INTO data_tables (name, log_mode, interval_ms) VALUES ('demo_plant_log', "
          "'interval', 1000)");
    w = demo("POST");
    EXPECT_EQ(json::serialize(body(w).at("error").at("details")),
              R"(["data table demo_plant_log"])")
        << row;
  }
  exec("DROP TABLE data.demo_plant_log");
  w = demo("POST");
  EXPECT_EQ(json::serialize(body(w).at("error").at("details")), R"(["data table demo_plant_log"])");
  exec("DELETE FROM data_tables");

  // None of this machine's names clash with the demo plant, so the refusal can only come from its
  // being there. The count of lines afterwards shows that nothing was built first.
  model::Machine real = store::testing::Machine(
      "plc1", {store::testing::Group("g", "holding_register", 0, 9,
                                     {store::testing::Tag("speed", 0, "FLOAT32")})});
  storeMachine(real);
  w = demo("POST");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "LIVE_PLANT");
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM lines"), 0);
}

// A step made to fail: the answer is its error and the clean-up leaves nothing, the
// screen included once it was created; the last case is the record's own transaction.
TEST_F(DemoSite, AFailedLoadTakesAwayWhatItMade) {
  int64_t screens = 0;  // screens made so far, each deleted again
  // The steps are in build order, and the screen is created between "report" and "publish". So
  // screens stays 0 for the first two rounds, then becomes 1 and 2, with as many deletions as
  // creations each time.
  for (std::string step : {"table", "report", "publish", "record"}) {
    SCOPED_TRACE(step);
    failStep = step;
    Response w = demo("POST");
    EXPECT_EQ(w.Status(), 500) << w.Body();
    EXPECT_EQ(counts(), none());
    EXPECT_TRUE(quietNow().empty());
    w = demo("GET");
    EXPECT_EQ(body(w).at("loaded"), false);
    if (step == "publish" || step == "record") ++screens;
    EXPECT_EQ(audits("create", "page"), screens);
    EXPECT_EQ(audits("delete", "page"), screens);
  }
  EXPECT_EQ(audits("load", "demo_plant"), 0);
  // The same site is used again on purpose: a name left behind by one of the four failed loads
  // would make this one answer 409 instead of 201.
  failStep.clear();
  Response w = demo("POST");
  EXPECT_EQ(w.Status(), 201) << w.Body();
}

TEST_F(DemoSite, RemovalKeepsWhatIsStillUsedAndCountsWhatIsGone) {
  Response w = demo("POST");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const json::value plant = body(w).at("plant");
  const std::vector<int64_t> machines = ids(plant, "machineIds");
  const std::vector<int64_t> alarmIDs = ids(plant, "alarmIds");

  // Another table logs demo_press.temperature: that machine and the line stay.
  const int64_t temp = scalar<int64_t>(
      "SELECT id FROM tags WHERE name = 'temperature' AND machine_id = $1", {machines[0]});
  tablelog::Request other;
  other.Name = "other_log";
  tablelog::ColumnRequest col;
  col.TagID = temp;
  other.Columns.push_back(col);
  int64_t otherID = 0;
  kel::Err e = store::InTx(ctx, pool(), [&](store::Tx& tx) -> kel::Err {
    // Saving with id 0 makes a new table; its id comes back in the result and is kept for the
    // deletion further down.
    auto s = tablelog::Save(ctx, tx, "boss", 0, other);
    if (!s) return s.err();
    otherID = s->Table.ID;
    return {};
  });
  ASSERT_FALSE(e) << e.Text();
  // The answer is a refusal, yet everything that was not held back is gone. The stored record is
  // rewritten to name only what is left, which is what the next DELETE works from.
  w = demo("DELETE");
  EXPECT_EQ(w.Status(), 409) << w.Body();
  EXPECT_EQ(code(w), "TAG_IN_USE");
  auto left = demoplant::parseDemoPlant(
      scalar<std::string>("SELECT value::text FROM settings WHERE key = 'demo_plant'"));
  ASSERT_TRUE(left) << left.err().Text();
  EXPECT_EQ(left->machineIds, std::vector<int64_t>{machines[0]});
  EXPECT_EQ(left->lineId, plant.at("lineId").as_int64());
  EXPECT_TRUE(left->alarmIds.empty());
  // In the record a zero id means that the part is gone; the lists show the same by being empty.
  EXPECT_EQ(left->tableId, 0);
  EXPECT_EQ(left->pageId, 0);
  EXPECT_EQ(left->reportId, 0);
  // The remaining machine stays quiet while the other two are taken out of the set, so quiet
  // follows the record and not the outcome of the request.
  EXPECT_EQ(quietNow(), std::set<int64_t>{machines[0]});
  EXPECT_EQ(body(demo("GET")).at("loaded"), true);
  // The audit entry stands for a completed removal, so a partial one must not write it.
  EXPECT_EQ(audits("remove", "demo_plant"), 0);

  // Dropping the other table frees the tag, which was the only thing holding back the machine and,
  // through it, the line.
  e = store::InTx(ctx, pool(), [&](store::Tx& tx) -> kel::Err {
    return tablelog::Delete(ctx, tx, "boss", otherID, true).err();
  });
  ASSERT_FALSE(e) << e.Text();
  w = demo("DELETE");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(counts(), none());

  // Parts deleted by hand count as removed.
  w = demo("POST");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const json::value again = body(w).at("plant");
  // Deleted straight in the database, so the stored record still names the page and the alarm. The
  // removal must take a missing part as done instead of failing on it.
  exec("DELETE FROM pages");
  exec("DELETE FROM alarm_defs WHERE id = $1", {ids(again, "alarmIds")[0]});
  w = demo("DELETE");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(counts(), none());
  // Two complete removals, the one after the other table was dropped and this one; the refused
  // attempt does not count.
  EXPECT_EQ(audits("remove", "demo_plant"), 2);
}

class DemoSimOff : public DemoSite {
 protected:
  // Has to be set before the base SetUp, which builds the site and reads the flag while doing so.
  void SetUp() override {
    simEnabled = false;
    DemoSite::SetUp();
  }
};

TEST_F(DemoSimOff, CannotLoadButStillRemoves) {
  Response w = demo("GET");
  // "available" tells a client in advance that a load would be refused, which "loaded" alone could
  // not.
  EXPECT_EQ(w.Body(), "{\"loaded\":false,\"available\":false}\n");
  w = demo("POST");
  EXPECT_EQ(w.Status(), 501);
  EXPECT_EQ(code(w), "NOT_SUPPORTED");
  EXPECT_EQ(message(w),
            "The built-in simulator is turned off on this server (simulator.enabled in "
            "config.yaml), so the demo plant cannot run.");
  // A plant stored while the simulator was on.
  exec("INSERT INTO lines (name, slug) VALUES ('Demo line', 'demo-line')");
  const int64_t line = scalar<int64_t>("SELECT id FROM lines");
  // The doubled braces are fmt's way to write one brace; the single pair takes the line id. The
  // record names no table, page or report, and alarm 7 has no row, so the removal has to cope with
  // absent keys as well as missing parts.
  exec("INSERT INTO settings (key, value) VALUES ('demo_plant', $1::jsonb)",
       {fmt::format(R"({{"createdAt":"2026-01-02T03:04:05Z","createdBy":"boss","lineId":{},)"
                    R"("machineIds":[],"alarmIds":[7]}})",
                    line)});
  w = demo("DELETE");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(counts(), none());
}

}  // namespace
}  // namespace kel::api
