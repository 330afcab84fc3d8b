// The recipe routes through the router, against PostgreSQL, signed in with the account
// area's sessions, over the real write gate and a scripted executor.
#include "internal/api/recipes/recipes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/writesvc/testing.hpp"

namespace kel::api {
namespace {

using testing::Browser;

// Stands in for the device side of the write gate. Each job is answered as if the machine had
// taken it, and the words are kept so a test can see what would have reached the registers. The
// machine id is ignored, which is enough while the fixture has one machine.
class Echo final : public writesvc::Executor {
 public:
  poller::WriteResult Submit(const core::Context&, int64_t, poller::WriteJob job) override {
    poller::WriteResult r;
    // The read-back repeats the requested words, so a comparison of written and read values finds
    // no difference.
    r.ReadBack.Words = job.Words;
    std::lock_guard lk(mu);
    // Word i lands at the job's address plus i: a job of two words at address 4 would fill 4 and
    // 5. The fixture's INT16 tags take one word each.
    for (size_t i = 0; i < job.Words.size(); ++i)
      regs[job.Address + static_cast<int64_t>(i)] = job.Words[i];
    return r;
  }
  // Public because tests hold it themselves while they read regs.
  std::mutex mu;
  std::map<int64_t, uint16_t> regs;
};

// Access view that a test scripts by username. Tag and machine are ignored, so a level set for a
// user holds for whatever machine is asked about.
class Levels final : public RecipeAccess {
 public:
  int AlarmLevel(const WritePrincipal& u, int64_t, int64_t) const override {
    std::lock_guard lk(mu);
    auto it = levels.find(u.Username);
    // A user without an entry has level 0, so everyone starts out seeing no machine until a test
    // calls Set.
    return it == levels.end() ? 0 : it->second;
  }
  void Set(std::string user, int l) {
    std::lock_guard lk(mu);
    levels[user] = l;
  }
  // Mutable because AlarmLevel is const and still has to lock; Set may be called between requests
  // while the server reads the map.
  mutable std::mutex mu;
  std::map<std::string, int> levels;
};

// Lets the recipe routes read the same fake live values as the write gate. It keeps only a
// reference, so the FakeLive must outlive it.
class MonitorLiveOf final : public recipes::MonitorLive {
 public:
  explicit MonitorLiveOf(const writesvc::testing::FakeLive& l) : l_(l) {}
  std::optional<live::Value> Latest(int64_t id) const override { return l_.Latest(id); }
  bool Online(int64_t id) const override { return l_.Online(id); }

 private:
  const writesvc::testing::FakeLive& l_;
};

// Site with one machine, Mixer, and four writable INT16 tags at addresses 0 to 3, present both in
// the database and in the catalog snapshot. Members are declared so that users come after what
// they point to: the gate after cat, live and exec, the routes after the gate and levels.
// Destruction runs in reverse, so no pointer outlives its target.
class Recipes : public testing::AccountSite {
 protected:
  int64_t machine = 0, group = 0;
  std::vector<int64_t> tags;
  std::shared_ptr<const catalog::Snapshot> snap;
  writesvc::testing::FixedCatalog cat;
  writesvc::testing::FakeLive live;
  writesvc::testing::MemoryAudit audits;
  MonitorLiveOf monitorLive{live};
  Echo exec;
  std::unique_ptr<writesvc::Service> gate;
  Levels levels;
  std::unique_ptr<RecipeRoutes> recipeRoutes;
  Browser admin;

  // Builds the machine, the gate and the recipe routes, and runs before any request is made. The
  // rows go into the database first because the snapshot needs the ids that it hands out.
  RouteHooks makeHooks() override {
    RouteHooks hooks = AccountSite::makeHooks();
    // Scan returns an error that is true on failure, hence EXPECT_FALSE. The ASSERT forms cannot
    // be used here, since they need a function returning void.
    EXPECT_FALSE(pool()
                     .QueryRow(ctx,
                               "INSERT INTO machines (name, protocol, ip) VALUES ('Mixer', "
                               "'modbus_tcp', '127.0.0.1') RETURNING id")
                     .Scan(machine));
    EXPECT_FALSE(pool()
                     .QueryRow(ctx,
                               "INSERT INTO register_groups (machine_id, register_type, "
                               "start_address, end_address) VALUES ($1, 'holding_register', 0, "
                               "10) RETURNING id",
                               {machine})
                     .Scan(group));
    // The snapshot repeats the inserted rows under their database ids; a template saved with these
    // ids must name the same tags in the tables and in the gate's catalog.
    catalog::Machine m;
    m.ID = machine;
    m.Name = "Mixer";
    m.Protocol = "modbus_tcp";
    m.Enabled = true;
    std::vector<catalog::Tag> rows;
    for (int i = 0; i < 4; ++i) {
      int64_t id = 0;
      // Gives sp0, sp1 and sp2 for the setpoints and running for the last tag, which templateBody
      // uses as the interlock.
      const std::string name = i == 3 ? "running" : "sp" + std::to_string(i);
      EXPECT_FALSE(pool()
                       .QueryRow(ctx,
                                 "INSERT INTO tags (group_id, machine_id, name, address, "
                                 "data_type, writable) VALUES ($1, $2, $3, $4, 'INT16', true) "
                                 "RETURNING id",
                                 {group, machine, name, i})
                       .Scan(id));
      tags.push_back(id);
      catalog::Tag t;
      t.ID = id;
      t.MachineID = machine;
      t.Name = name;
      t.Address = i;
      t.RegisterType = model::RegisterType("holding_register");
      t.Spec.DataType = decode::DataType("INT16");
      t.Writable = true;
      rows.push_back(t);
    }
    snap = catalog::Snapshot::Build({m}, rows);
    cat.snap = snap;
    live.SetOnline(machine, true);
    // The interlock tag reads 0 on an online machine, the state in which PreviewAndLoad expects a
    // recipe to be ready. The three setpoint tags have no live value until a test sets one.
    live.Set(tags[3], decode::Value(int64_t{0}));
    writesvc::Deps d;
    d.Config.Enabled = true;
    d.Exec = &exec;
    d.Catalog = &cat;
    d.Live = &live;
    d.Audit = audits.Func();
    gate = std::make_unique<writesvc::Service>(std::move(d));
    RecipeDeps rd;
    rd.db = &pool();
    // Reads snap at each call instead of copying it now, so a test that replaces the member
    // changes what the routes see.
    rd.catalog = [this] { return snap; };
    rd.writes = gate.get();
    // The monitor stays null, which is why the variance route answers an empty list in these
    // tests.
    rd.live = &monitorLive;
    recipeRoutes = std::make_unique<RecipeRoutes>(*srv, std::move(rd));
    // Without an access view only administrators would reach the machine, and the supervisor and
    // operator cases could not pass.
    recipeRoutes->SetAccess(&levels);
    recipeRoutes->Register(routes);
    return routes.Hooks();
  }

  void SetUp() override {
    AccountSite::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check the sign-in
    // below would run against a site that was never finished.
    if (HasFatalFailure()) return;
    admin = signedIn("boss", "admin");
  }

  // Template body with a text key and three numbers: a, b and c write to tags 0, 1 and 2, and tag
  // 3 is the interlock. Only a has a limit, 100, which the tests exceed with 500. Doubled braces
  // are fmt's escape for a single one; the name goes in unescaped, so it must need no JSON
  // escaping.
  std::string templateBody(std::string_view name = "Mixer recipes") {
    return fmt::format(R"({{"name":"{}","machineId":{},"interlockTagId":{},"fields":[)"
                       R"({{"key":"code","label":"Code","kind":"text","isKey":true}},)"
                       R"({{"key":"a","label":"A","kind":"number","tagId":{},"max":100}},)"
                       R"({{"key":"b","label":"B","kind":"number","tagId":{}}},)"
                       R"({{"key":"c","label":"C","kind":"number","tagId":{}}}]}})",
                       name, machine, tags[3], tags[0], tags[1], tags[2]);
  }
  // Saves the standard template as the administrator and returns its id, or 0 when the answer is
  // not an object.
  int64_t makeTemplate() {
    Response w = call(admin, "POST", "/admin/recipe-templates", templateBody());
    EXPECT_EQ(w.Status(), 201) << w.Body();
    auto v = body(w);
    return v.is_object() ? v.at("id").as_int64() : 0;
  }
  // The values are inserted as raw JSON, so callers pass a whole object. The returned body carries
  // the id and the updatedAt that later changes must send back.
  boost::json::value makeRecipe(Browser& b, int64_t tpl, std::string values) {
    Response w = call(b, "POST", "/app/recipes",
                      fmt::format(R"({{"templateId":{},"values":{}}})", tpl, values));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    return body(w);
  }
};

TEST_F(Recipes, RoleGatesAndMachineLevels) {
  const int64_t tpl = makeTemplate();
  Browser viewer = signedIn("vic", "viewer");
  Browser user = signedIn("uli", "user");
  Browser sup = signedIn("sue", "supervisor");
  // Each route answers with the sentence of its own gate, whoever is refused.
  const std::string operators = "Recipes are for operators, supervisors and administrators.";
  // Batch records are refused with this sentence too, although they are only read: an operator may
  // not list them.
  const std::string editors = "Only a supervisor or an administrator can change recipes.";
  // No recipe has been created when these run, so a 403 for /app/recipes/1 shows that the role is
  // checked before the recipe is looked up.
  struct Case {
    Browser* who;
    std::string method, path, message;
  } cases[] = {
      {&viewer, "GET", "/app/recipes/templates", operators},
      {&viewer, "GET", "/app/recipes/1", operators},
      {&viewer, "GET", "/app/recipes/batch-records", editors},
      {&viewer, "POST", "/app/recipes", editors},
      {&viewer, "PUT", "/app/recipes/1", editors},
      {&viewer, "POST", "/app/recipes/import", editors},
      {&user, "POST", "/app/recipes", editors},
      {&user, "GET", "/app/recipes/batch-records", editors},
  };
  for (const Case& c : cases) {
    Response w = call(*c.who, c.method, c.path, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(w.Status(), 403) << c.method << " " << c.path;
    EXPECT_EQ(message(w), c.message) << c.method << " " << c.path;
  }
  Response w;

  // A supervisor whose screens do not show the machine sees no template.
  w = call(sup, "GET", "/app/recipes/templates");
  // The list silently leaves out templates of unseen machines, while a request that names such a
  // template is refused with a reason.
  EXPECT_EQ(w.Body(), "[]\n");
  w = call(sup, "GET", "/app/recipes?template=" + std::to_string(tpl));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "None of your screens shows this machine, so you cannot see its recipes.");
  // Level 1, view, is enough for a supervisor to see the template.
  levels.Set("sue", 1);
  w = call(sup, "GET", "/app/recipes/templates");
  EXPECT_EQ(body(w).as_array().size(), 1u);
  EXPECT_EQ(body(w).as_array()[0].at("machine").as_string(), "Mixer");
  w = call(sup, "GET", "/app/recipes?template=x");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "template");
  // The leading blank and the trailing letters are ignored, so with id 1 the text " 1abc" means 1.
  // The x above has no digits to start with and is refused.
  w = call(sup, "GET", "/app/recipes?template= " + std::to_string(tpl) + "abc");
  EXPECT_EQ(w.Status(), 200) << "a leading number counts";
  // The fixed words reach their own handlers.
  w = call(admin, "GET", "/app/recipes/variance");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "[]\n");
}

TEST_F(Recipes, TemplatesForAdministrators) {
  Response w = call(admin, "POST", "/admin/recipe-templates",
                    R"({"name":"_bad","fields":[{"key":"1x","label":"","kind":"text"}]})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "name");
  const int64_t tpl = makeTemplate();
  w = call(admin, "PUT", "/admin/recipe-templates/" + std::to_string(tpl), templateBody("Renamed"));
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("name").as_string(), "Renamed");
  w = call(admin, "PUT", "/admin/recipe-templates/999", templateBody("Other"));
  EXPECT_EQ(w.Status(), 404);
  w = call(admin, "DELETE", "/admin/recipe-templates/" + std::to_string(tpl));
  EXPECT_EQ(w.Status(), 204);
  // Only the template from makeTemplate counts; the refused request left no audit entry.
  EXPECT_EQ(auditCount("create", "entity = 'recipe_template'"), 1);
}

// A saved template names who besides the administrators sees it: the people whose shared
// screens show its machine, at their level; nobody while no screen does.
TEST_F(Recipes, TemplateSaveNamesWhoSeesIt) {
  // Signing in creates the accounts, which must exist before the save for the audience to be able
  // to name them.
  Browser sup = signedIn("sue", "supervisor");
  Browser user = signedIn("uli", "user");
  Response w = call(admin, "POST", "/admin/recipe-templates", templateBody());
  ASSERT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(boost::json::serialize(body(w).at("audience")), R"({"people":[],"more":0})");
  const int64_t tpl = body(w).at("id").as_int64();
  EXPECT_TRUE(body(w).at("fields").is_array()) << "the template itself is answered as before";

  levels.Set("sue", 1);
  levels.Set("uli", 2);
  // The administrator gets a level as well and must still be missing from the list expected below.
  levels.Set("boss", 2);
  w = call(admin, "PUT", "/admin/recipe-templates/" + std::to_string(tpl), templateBody("Renamed"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  std::vector<std::string> seen;
  const boost::json::value saved = body(w);
  for (const auto& p : saved.at("audience").at("people").as_array())
    seen.push_back(std::string(p.at("username").as_string()) + " " +
                   std::string(p.at("role").as_string()) + " " +
                   std::string(p.at("level").as_string()));
  // Sorted because the order of the people is not part of what is tested.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"sue supervisor view", "uli user operate"}));
}

// Follows one recipe through its versions. The updatedAt that a client read acts as its claim to
// the state it edits, so each accepted change makes the earlier stamp useless for the next one.
TEST_F(Recipes, CreateOverwriteVersionsAndReview) {
  const int64_t tpl = makeTemplate();
  Browser sup = signedIn("sue", "supervisor");
  levels.Set("sue", 1);
  auto r = makeRecipe(sup, tpl, R"({"code":"P-1","a":1,"b":2,"c":3})");
  ASSERT_TRUE(r.is_object());
  const std::string id = std::to_string(r.at("id").as_int64());
  const std::string opened(r.at("updatedAt").as_string());

  // 500 is over the limit of 100 for a. The refusal saves nothing, so the stamp in opened is still
  // good for the overwrite further down.
  Response w = call(sup, "PUT", "/app/recipes/" + id,
                    R"({"values":{"code":"P-1","a":500},"updatedAt":")" + opened + "\"}");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "values.a");
  w = call(sup, "PUT", "/app/recipes/" + id, R"({"values":{"code":"P-1","a":5}})");
  EXPECT_EQ(field(w), "updatedAt");
  w = call(sup, "PUT", "/app/recipes/" + id,
           R"({"values":{"code":"P-1","a":5,"b":2,"c":3},"updatedAt":")" + opened + "\"}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Sends the same stamp a second time. The overwrite just accepted has moved the recipe on, so
  // this one conflicts instead of replacing it unseen.
  w = call(sup, "PUT", "/app/recipes/" + id,
           R"({"values":{"code":"P-1","a":6,"b":2,"c":3},"updatedAt":")" + opened + "\"}");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "VERSION_CONFLICT");

  w = call(sup, "GET", "/app/recipes/" + id + "/versions");
  // Creation and the one accepted overwrite make two versions; the three refused requests added
  // none.
  ASSERT_EQ(body(w).as_array().size(), 2u);
  for (const char* v : {"0", "x"}) {
    w = call(sup, "POST", "/app/recipes/" + id + "/versions/" + v + "/review",
             R"({"decision":"approve"})");
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(message(w), "No such version.");
  }
  // Version 2 exists, so only the decision is at fault: the word is matched with its case, and a
  // capital A is not accepted.
  w = call(sup, "POST", "/app/recipes/" + id + "/versions/2/review", R"({"decision":"Approve"})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "Approve or reject");

  // Fetches the current stamp, because opened went stale with the overwrite.
  const std::string now(body(call(sup, "GET", "/app/recipes/" + id)).at("updatedAt").as_string());
  w = call(sup, "POST", "/app/recipes/" + id + "/versions/1/restore",
           R"({"updatedAt":")" + now + "\"}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Restoring adds a version with the old values instead of going back: versions 1 and 2 stay, and
  // the copy of 1 becomes 3.
  EXPECT_EQ(body(w).at("version").as_int64(), 3);
  EXPECT_EQ(scalar<std::string>("SELECT reason FROM recipe_versions WHERE version = 3"),
            "Restored version 1");
  // Uses the stamp from the restore's own answer, so the request is up to date and fails only
  // because there is no version 99.
  w = call(sup, "POST", "/app/recipes/" + id + "/versions/99/restore",
           R"({"updatedAt":")" + std::string(body(w).at("updatedAt").as_string()) + "\"}");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(message(w), "Not found");

  w = call(sup, "DELETE", "/app/recipes/" + id);
  EXPECT_EQ(w.Status(), 204);
  w = call(sup, "GET", "/app/recipes/" + id + "/versions");
  EXPECT_EQ(w.Status(), 200) << "a deleted recipe's versions are still answered";
  // Bringing a recipe back needs no updatedAt, unlike an overwrite or a restore.
  w = call(sup, "POST", "/app/recipes/" + id + "/undelete", "{}");
  EXPECT_EQ(w.Status(), 200) << w.Body();
}

// Two users of the same role differ only in machine level: olga may operate, lou may only view.
// Refused loads come first, so that the batch record count can show that they left nothing behind.
TEST_F(Recipes, PreviewAndLoad) {
  const int64_t tpl = makeTemplate();
  Browser sup = signedIn("sue", "supervisor");
  Browser op = signedIn("olga", "user");
  Browser looker = signedIn("lou", "user");
  levels.Set("sue", 1);
  levels.Set("olga", 2);
  levels.Set("lou", 1);
  auto r = makeRecipe(sup, tpl, R"({"code":"P-1","a":11,"b":22,"c":33})");
  ASSERT_TRUE(r.is_object());
  const std::string id = std::to_string(r.at("id").as_int64());
  const std::string opened(r.at("updatedAt").as_string());

  Response w = call(op, "GET", "/app/recipes/" + id + "/preview");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto p = body(w);
  EXPECT_TRUE(p.at("ready").as_bool()) << w.Body();
  // One row for each of the four fields, including the text key, which has no tag to write to.
  EXPECT_EQ(p.at("rows").as_array().size(), 4u);
  EXPECT_TRUE(p.at("rows").as_array()[0].at("stored").as_bool());
  // Position 0 means the body starts with blockers; this pins the order of the keys as well as
  // their presence.
  EXPECT_EQ(w.Body().find("{\"blockers\":"), 0u);
  w = call(op, "GET", "/app/recipes/" + id + "/preview?factor=500");
  EXPECT_EQ(field(w), "factor");

  // The confirmation is asked for first: this body also has a negative factor and no updatedAt,
  // yet the answer is about confirm.
  w = call(op, "POST", "/app/recipes/" + id + "/load", R"({"confirm":false,"factor":-3})");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(field(w), "confirm");
  w = call(looker, "GET", "/app/recipes/" + id + "/preview");
  EXPECT_EQ(w.Status(), 200);
  // Both users send this same body, so only the level decides between lou's 403 and olga's 200.
  const std::string load = R"({"confirm":true,"updatedAt":")" + opened + "\"}";
  w = call(looker, "POST", "/app/recipes/" + id + "/load", load);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w),
            "You may not operate this machine from any of your screens, so you cannot load its "
            "recipes.");
  w = call(op, "POST", "/app/recipes/" + id + "/load",
           R"({"confirm":true,"updatedAt":"2020-01-01T00:00:00Z"})");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "VERSION_CONFLICT");
  // None of the refused loads, whether unconfirmed, without the level or with an old stamp, wrote
  // a batch record.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM recipe_batch_records"), 0);

  w = call(op, "POST", "/app/recipes/" + id + "/load", load);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_TRUE(body(w).at("ok").as_bool()) << w.Body();
  {
    std::lock_guard lk(exec.mu);
    // Fields a, b and c are bound to the tags at addresses 0, 1 and 2, so 11, 22 and 33 must
    // appear there in that order.
    EXPECT_EQ(exec.regs[0], 11);
    EXPECT_EQ(exec.regs[1], 22);
    EXPECT_EQ(exec.regs[2], 33);
  }
  w = call(sup, "GET", "/app/recipes/batch-records");
  ASSERT_EQ(w.Status(), 200);
  ASSERT_EQ(body(w).as_array().size(), 1u);
  EXPECT_EQ(body(w).as_array()[0].at("result").as_string(), "ok");
  const std::string rec = std::to_string(body(w).as_array()[0].at("id").as_int64());
  // Takes the machine away from the supervisor after the load. The record then vanishes from her
  // list, and asking for it by id answers 404, the same as for one that does not exist.
  levels.Set("sue", 0);
  w = call(sup, "GET", "/app/recipes/batch-records");
  EXPECT_EQ(w.Body(), "[]\n") << "records of machines the user cannot see are left out";
  w = call(sup, "GET", "/app/recipes/batch-records/" + rec);
  EXPECT_EQ(w.Status(), 404);
  // The administrator has no entry in levels and reads the record all the same.
  w = call(admin, "GET", "/app/recipes/batch-records/" + rec);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(body(w).at("hashOK").as_bool());
}

TEST_F(Recipes, CaptureTakesGoodValues) {
  const int64_t tpl = makeTemplate();
  // Has more decimals than a capture keeps: 12.3456789 comes back as 12.345679.
  live.Set(tags[0], decode::Value(12.3456789));
  live.Set(tags[1], decode::Value(int64_t{7}));
  // The tag has a value, but its quality is bad, so c is reported as missing instead of being
  // captured. The text key has no tag and appears in neither list.
  live.Set(tags[2], decode::Value(int64_t{1}), "bad");
  Response w = call(admin, "GET", "/app/recipes/templates/" + std::to_string(tpl) + "/capture");
  EXPECT_EQ(w.Body(), "{\"values\":{\"a\":12.345679,\"b\":7},\"missing\":[\"c\"]}\n");
  Browser user = signedIn("uli", "user");
  w = call(user, "GET", "/app/recipes/templates/" + std::to_string(tpl) + "/capture");
  // This user has no level on the machine either, but the role is refused first.
  EXPECT_EQ(message(w), "Only a supervisor or an administrator can change recipes.");
}

TEST_F(Recipes, ExportGuardsCells) {
  Response w = call(admin, "POST", "/admin/recipe-templates",
                    fmt::format(R"({{"name":"Texts","machineId":{},"fields":[)"
                                R"({{"key":"code","label":"Code","kind":"text","isKey":true}},)"
                                R"({{"key":"note","label":"Note","kind":"text"}},)"
                                R"({{"key":"n","label":"N","kind":"number"}}]}})",
                                machine));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const int64_t tpl = body(w).at("id").as_int64();
  // The raw string needs the js delimiter because the value itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  makeRecipe(admin, tpl, R"js({"code":"=SUM(A1)","note":"-5","n":-5})js");
  // Leaves out note, which must export as an empty cell, and uses a number large enough that it
  // would tempt a formatter into exponent form.
  makeRecipe(admin, tpl, R"({"code":"big","n":1e21})");
  w = call(admin, "GET", "/app/recipes/export.csv?template=" + std::to_string(tpl));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "attachment; filename=\"recipes_Texts.csv\"");
  // Text that starts like a formula gets a leading apostrophe, so the text -5 becomes '-5, while
  // the number -5 stays as it is and still reads as a number. The last column is empty because
  // neither recipe has a master.
  EXPECT_EQ(w.Body(), "code,note,n,_master\n'=SUM(A1),'-5,-5,\nbig,,1000000000000000000000,\n");
}

TEST_F(Recipes, ImportChecksEverythingThenSavesAllOrNothing) {
  const int64_t tpl = makeTemplate();
  const std::string id = std::to_string(tpl);
  makeRecipe(admin, tpl, R"({"code":"P-1","a":1,"b":2,"c":3})");
  Response w = call(admin, "GET", "/app/recipes/export.csv?template=" + id);
  ASSERT_EQ(w.Status(), 200);
  const std::string exported = w.Body();
  // The file travels inside a JSON string, so its line breaks and quotes are escaped first. With
  // apply false the import is only checked.
  auto send = [&](const std::string& csv, bool apply) {
    std::string csvJSON;
    core::AppendJSONString(csvJSON, csv);
    return call(admin, "POST", "/app/recipes/import",
                fmt::format(R"({{"templateId":{},"csv":{},"apply":{},"reason":"moved"}})", tpl,
                            csvJSON, apply ? "true" : "false"));
  };
  // The export reads back unchanged.
  w = send("\xEF\xBB\xBF" + exported, true);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The file was sent with a UTF-8 byte order mark in front, which must not end up in the name of
  // the first column.
  EXPECT_EQ(body(w).at("unchanged").as_int64(), 1) << w.Body();
  // Taken as a baseline because makeRecipe has already written one create entry.
  const int64_t auditsBefore = auditCount("create", "entity = 'recipe'");

  // A sub-recipe placed before its master, an overwrite and a new master.
  const std::string file =
      "code,a,b,c,_master\n"
      "S-1,,9,,P-2\n"
      "P-1,5,2,3,\n"
      "P-2,1,1,1,\n";
  w = send(file, false);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = body(w);
  EXPECT_TRUE(v.at("ok").as_bool());
  // S-1 and P-2 are new, and P-1 exists with a changing from 1 to 5: two to create, one to
  // overwrite.
  EXPECT_EQ(v.at("create").as_int64(), 2);
  EXPECT_EQ(v.at("overwrite").as_int64(), 1);
  w = call(admin, "GET", "/app/recipes?template=" + id);
  EXPECT_EQ(body(w).as_array().size(), 1u) << "a check keeps nothing";
  EXPECT_EQ(auditCount("create", "entity = 'recipe'"), auditsBefore);

  w = send(file, true);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_TRUE(body(w).at("ok").as_bool()) << w.Body();
  w = call(admin, "GET", "/app/recipes?template=" + id);
  const auto saved = body(w);
  ASSERT_EQ(saved.as_array().size(), 3u);
  for (const auto& rec : saved.as_array())
    if (rec.at("name").as_string() == "S-1") {
      EXPECT_EQ(rec.at("parent").as_string(), "P-2");
      // The a cell of S-1 is empty in the file, so the value comes from its master P-2, where it
      // is 1.
      EXPECT_EQ(rec.at("resolved").at("a").to_number<double>(), 1);
    }
  EXPECT_EQ(auditCount("create", "entity = 'recipe'"), auditsBefore + 2);
  EXPECT_EQ(auditCount("update", "entity = 'recipe'"), 1);
  // The applied import that changed nothing counts as well as this one; the check in between left
  // no entry.
  EXPECT_EQ(auditCount("import", "entity = 'recipe_template'"), 2);

  // One bad line refuses the file, every line listed.
  w = send(
      "code,a,b,c,_master\n"
      "P-9,7,1,1,\n"
      "P-1,500,1,1,\n"
      "p-9 ,8,1,1,\n"
      "S-2,,,,Nobody\n",
      true);
  // A file with bad rows is still answered with 200. The outcome is in ok and in the errors of
  // each row.
  ASSERT_EQ(w.Status(), 200) << w.Body();
  v = body(w);
  EXPECT_FALSE(v.at("ok").as_bool());
  // The error key is for a file that cannot be read as a whole, as with the unknown column further
  // down, not for faults in single rows.
  EXPECT_FALSE(v.as_object().contains("error"));
  const auto& rows = v.at("rows").as_array();
  ASSERT_EQ(rows.size(), 4u);
  // P-9 is sound by itself and is listed as a creation, but the other rows keep it from being
  // saved: the count below stays at 3.
  EXPECT_EQ(rows[0].at("action").as_string(), "create");
  EXPECT_EQ(rows[1].at("action").as_string(), "error");
  // The name "p-9 " equals P-9 once case and the trailing blank are disregarded. The later row
  // carries the error, not the first.
  EXPECT_EQ(rows[2].at("errors").as_array()[0].as_string(),
            "Another row of this file has the same identity");
  EXPECT_EQ(rows[3].at("errors").as_array()[0].as_string(), "No master recipe has this name");
  w = call(admin, "GET", "/app/recipes?template=" + id);
  EXPECT_EQ(body(w).as_array().size(), 3u);

  w = send("code,size\nx,1\n", true);
  EXPECT_EQ(body(w).at("error").as_string(), "Column \"size\" is not a field of this template.");
  Browser user = signedIn("uli", "user");
  w = call(user, "POST", "/app/recipes/import", "{}");
  // The role is refused before the empty body is looked at.
  EXPECT_EQ(w.Status(), 403);
}

TEST_F(Recipes, ImportNeedsTheMachineAndNamesItsAuthor) {
  const int64_t tpl = makeTemplate();
  const std::string id = std::to_string(tpl);
  Browser sup = signedIn("sue", "supervisor");
  // Inside the raw string \n stays a backslash and an n, which JSON then reads as a line break, so
  // this file needs no escaping step.
  auto send = [&](Browser& who, bool apply) {
    return call(who, "POST", "/app/recipes/import",
                fmt::format(R"({{"templateId":{},"csv":"code,a,b,c\nP-1,1,2,3\n","apply":{}}})",
                            tpl, apply ? "true" : "false"));
  };
  // No screen of hers shows the machine: refused like every other change, nothing kept.
  for (bool apply : {false, true}) {
    // A mere check is refused as well, since its answer would already tell about the recipes of a
    // machine she cannot see.
    Response w = send(sup, apply);
    EXPECT_EQ(w.Status(), 403) << apply << " " << w.Body();
    EXPECT_EQ(message(w),
              "None of your screens shows this machine, so you cannot see its recipes.");
  }
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM recipes WHERE template_id = $1", {tpl}), 0);
  EXPECT_EQ(auditCount("import", "entity = 'recipe_template'"), 0);
  EXPECT_EQ(auditCount("create", "entity = 'recipe'"), 0);

  // View level is enough for a supervisor to import; operating the machine is not needed to change
  // its recipes.
  levels.Set("sue", 1);
  Response w = send(sup, true);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("create").as_int64(), 1) << w.Body();
  // Every entry of the import names the user by id as well as by name.
  EXPECT_EQ(auditCount("import",
                       "entity = 'recipe_template' AND user_id IS NOT NULL AND "
                       "username = 'sue'"),
            1);
  // Counts the entries without a user id, so 0 means that each created recipe is tied to an
  // account.
  EXPECT_EQ(auditCount("create", "entity = 'recipe' AND user_id IS NULL"), 0);
}

TEST_F(Recipes, Rules) {
  const int64_t tpl = makeTemplate();
  Response w = call(admin, "POST", "/admin/recipe-rules",
                    R"({"name":"night","templateId":999,"enabled":true})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "templateId");
  EXPECT_EQ(message(w), "Choose a recipe template");
  w = call(admin, "POST", "/admin/recipe-rules",
           fmt::format(R"({{"name":"night","templateId":{}}})", tpl));
  EXPECT_EQ(w.Status(), 422);
  // The missing selector tag is the single complaint: the template is valid, and the rule is
  // checked although it is not sent as enabled.
  EXPECT_EQ(body(w).at("error").at("details").as_array().size(), 1u);
  EXPECT_EQ(message(w), "Choose the tag that selects the recipe");
  w = call(admin, "POST", "/admin/recipe-rules",
           fmt::format(R"({{"name":"night","templateId":{},"selectorTagId":{},"enabled":true}})",
                       tpl, tags[2]));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const std::string id = std::to_string(body(w).at("id").as_int64());
  // The request gave no debounce, so the answer shows the default of 2000.
  EXPECT_EQ(body(w).at("debounceMs").as_int64(), 2000);
  w = call(admin, "PUT", "/admin/recipe-rules/" + id,
           fmt::format(R"({{"name":"night","templateId":{},"selectorTagId":{}}})", tpl, tags[2]));
  EXPECT_EQ(w.Status(), 200) << w.Body();
  w = call(admin, "GET", "/admin/recipe-rules");
  // One rule remains: the two refused requests stored nothing, and the update changed the rule in
  // place.
  EXPECT_EQ(body(w).as_array().size(), 1u);
  w = call(admin, "DELETE", "/admin/recipe-rules/" + id);
  EXPECT_EQ(w.Status(), 204);
}

}  // namespace
}  // namespace kel::api
