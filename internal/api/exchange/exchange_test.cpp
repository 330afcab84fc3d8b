// The tag-reference routes, the tag list, the tag tree and the page rewrite after a
// machine rename, through the router with a signed-in administrator, against PostgreSQL.
#include "internal/api/exchange/exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/project.hpp"
#include "internal/pages/service.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/machines_testing.hpp"
#include "internal/tablelog/manage.hpp"

namespace kel::api {
namespace {

using testing::Browser;
using ::testing::ElementsAre;

// Builds the JSON of one button whose click writes 1 to the given tag, for use both in a page
// draft and in a symbol. The doubled braces are how fmt spells literal ones. Both arguments go in
// unescaped, so they must not contain quotes or backslashes.
std::string button(std::string_view id, std::string_view tag) {
  return fmt::format(
      R"({{"id":"{}","type":"control.button","x":10,"y":10,"w":120,"h":60,)"
      R"("bindings":{{"value":{{"kind":"static"}}}},"actions":[{{"id":"a1","trigger":"click",)"
      R"("timing":"onUp","command":{{"type":"writeTag","tag":"{}","op":"set","value":1}}}}]}})",
      id, tag);
}

class Exchange : public testing::AccountSite {
 protected:
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<pages::Service> svc;
  std::unique_ptr<ExchangeRoutes> area;
  Browser admin;
  pages::Actor ann;
  // The paired hook reads this at call time, so a test may change it after the routes are
  // registered.
  bool paired = false;
  std::vector<std::string> calls;      // the steps after an applied import
  std::function<void()> duringImport;  // runs while an import holds its lock

  void SetUp() override {
    AccountSite::SetUp();
    // A fatal assertion in the base SetUp only leaves that function; without this check the code
    // below would go on with a half-built site.
    if (HasFatalFailure()) return;
    store::SetMachineSecretKey(store::testing::kSecret);
    using store::testing::Tag;
    // Takes the tag by value and returns the changed copy. Both machines use it for both tags,
    // which is why the writable filter is expected to find four.
    auto writable = [](model::Tag t) {
      t.Writable = true;
      return t;
    };
    for (auto [name, line] : {std::pair{"Press1", false}, {"Zeta", true}}) {
      model::Machine m = store::testing::Machine(
          name, {store::testing::Group("g", "holding_register", 0, 9,
                                       {writable(Tag("Temp", 0)), writable(Tag("Speed", 1))})});
      if (line) {
        // The id is fixed at 7 so that the machine can name its line without reading the id back.
        exec("INSERT INTO lines (id, name, slug) VALUES (7, 'Hall', 'hall')");
        m.LineID = 7;
      }
      kel::Err e = store::InTx(
          ctx, pool(), [&](store::Tx& tx) { return store::CreateMachine(ctx, tx, m).err(); });
      ASSERT_FALSE(e) << e.Text();
    }
    // The catalog was constructed before these machines were stored, so it has to load again
    // before routes and pages can resolve their tags.
    ASSERT_FALSE(cat->Reload(ctx));
    admin = signedIn("root", "admin");
    // The same user as the signed-in browser, for calls that go straight to the page service. The
    // empty last field means no edit session.
    ann = {idOf("root"), "root", ""};
  }
  // The catalog comes first because the page service takes a pointer to it, and the routes then
  // borrow both. The three hooks record their calls in one list, so a test can check their order
  // as well as their arguments.
  RouteHooks makeHooks() override {
    cat = std::make_unique<catalog::Catalog>(pool());
    svc = pages::NewService(pool(), cat.get(), core::Logger());
    ExchangeDeps d;
    d.db = &pool();
    d.pages = svc.get();
    d.cat = cat.get();
    d.paired = [this] { return paired; };
    d.ensureSimulators = [this](const core::Context&) {
      calls.push_back("simulators");
      if (duringImport) duringImport();
    };
    d.machineChanged = [this](const core::Context&, int64_t id) {
      calls.push_back("machines " + std::to_string(id));
    };
    d.tableChanged = [this](const core::Context&, int64_t id) {
      calls.push_back("table " + std::to_string(id));
    };
    area = std::make_unique<ExchangeRoutes>(*srv, std::move(d));
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  // Releases in reverse order of borrowing: the routes point at the service and the catalog, the
  // service points at the catalog, and they use the pool of the base class, which therefore goes
  // last.
  void TearDown() override {
    area.reset();
    svc.reset();
    cat.reset();
    AccountSite::TearDown();
  }
  Response as(std::string method, std::string path, std::string body = {}) {
    return call(admin, std::move(method), path, std::move(body));
  }
  // A page whose draft holds one button writing tag, published.
  int64_t page(std::string name, std::string_view tag) {
    // Creates the page through the service, then swaps the components in its stored draft by SQL.
    // The other keys of the generated draft stay as the service wrote them.
    auto p = svc->Create(ctx, ann, pages::CreateRequest{.Name = name, .Kind = "page"});
    EXPECT_TRUE(p) << p.err().Text();
    auto v = core::ParseJSON(p->Draft);
    v->as_object()["components"] = *core::ParseJSON("[" + button("b1", tag) + "]");
    // This has to come before Publish, so that the published version contains the button as well.
    exec("UPDATE pages SET draft = $2::jsonb WHERE id = $1", {p->Summary.ID, core::ToJSON(*v)});
    pages::PublishResult r;
    kel::Err e = svc->Publish(ctx, ann, p->Summary.ID, "", r);
    EXPECT_FALSE(e) << e.Text();
    return p->Summary.ID;
  }
};

// Pages A and B and symbol C must follow the rename, while page D, which another user has locked,
// must keep its old reference and be named in the warning.
TEST_F(Exchange, AMachineRenameCarriesIntoPagesAndSymbols) {
  const int64_t a = page("A", "Press1.Temp");
  const int64_t b = page("B", "Press1.Speed");
  const int64_t d = page("D", "Press1.Speed");
  Result<pages::Symbol> c = svc->CreateSymbol(
      ctx, ann,
      R"({"schemaVersion":1,"name":"C","width":64,"height":48,"parameters":[],"components":[)" +
          button("b1", "Press1.Temp") + "]}");
  ASSERT_TRUE(c) << c.err().Text();
  // Bob holds the lock under edit session "t", so the rewrite done as root meets a page in someone
  // else's hands.
  pages::Actor bob{makeUser("bob", "correct horse battery", "admin"), "bob", "t"};
  ASSERT_TRUE(svc->Lock(ctx, bob, d, false));

  // Renames the rows directly, without the machine routes, so nothing has touched the pages when
  // followRenames is called. The reload then gives the catalog the new names that the rewritten
  // references point to.
  exec("UPDATE machines SET name = 'Press2' WHERE name = 'Press1'");
  exec(
      "UPDATE tags SET name = 'Temperature' WHERE name = 'Temp' AND machine_id ="
      " (SELECT id FROM machines WHERE name = 'Press2')");
  ASSERT_FALSE(cat->Reload(ctx));
  // The machine routes hand the renames sorted by old name, the machine first.
  std::vector<pages::Rename> renames = {{"Press1", "Press2", true},
                                        {"Press1.Temp", "Press2.Temperature", false}};
  // The tag rename has to come first. With the machine first, Press1.Temp would match it and
  // become Press2.Temp, a tag that no longer exists; in this order it becomes Press2.Temperature,
  // and Press1.Speed falls through to the machine rename.
  EXPECT_THAT(orderRenames(renames), ElementsAre(renames[1], renames[0]));
  User u;
  u.ID = ann.ID;
  u.Username = "root";
  // The list is passed with the machine still first, so the results below also show that
  // followRenames does the ordering itself.
  FollowOutcome out =
      followRenames(WithIdentity(ctx, u, Session{}), svc.get(), core::Logger(), renames);
  EXPECT_THAT(out.notices,
              ElementsAre("Updated 3 screen(s) and symbol(s) to the new name: A, B, C"));
  EXPECT_THAT(out.warnings,
              ElementsAre("Not updated because someone is editing them: D. Use Find and replace "
                          "tags on the Screens page when they finish."));
  auto draft = [&](int64_t id) {
    return scalar<std::string>("SELECT draft::text FROM pages WHERE id = $1", {id});
  };
  // A took the tag rename. B took the machine rename and kept its tag name. D still has the old
  // machine name because it was skipped.
  EXPECT_NE(draft(a).find("Press2.Temperature"), std::string::npos);
  EXPECT_NE(draft(b).find("Press2.Speed"), std::string::npos);
  EXPECT_NE(draft(d).find("Press1.Speed"), std::string::npos);
  // Two versions, for A and B: D was not republished, and the symbol adds no row to this table.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM page_versions WHERE note = 'Tag rename'"), 2);
  auto sym = svc->GetSymbol(ctx, c->ID);
  ASSERT_TRUE(sym);
  // The published form is checked here, not the draft, to prove that the symbol was republished
  // and not merely edited.
  EXPECT_NE(sym->Published.find("Press2.Temperature"), std::string::npos);

  // No renames: nothing to say.
  FollowOutcome none = followRenames(ctx, svc.get(), core::Logger(), {});
  EXPECT_TRUE(none.notices.empty() && none.warnings.empty());
}

TEST_F(Exchange, UsagesAndReplaceThroughTheRoutes) {
  page("A", "Press1.Temp");
  // The lower-case query must still find Press1.Temp, so the lookup ignores case.
  Response w = as("GET", "/admin/tag-usages?tag=press1.temp");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at(0).at("name").as_string(), "A");
  EXPECT_EQ(body(w).at(0).at("refs").at(0).at("where").as_string(), "write");
  EXPECT_TRUE(body(w).at(0).at("templates").as_array().empty());
  w = as("GET", "/admin/tag-usages");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "Enter a tag path or machine name.");

  // A dry run reports what would change: one reference on page A, with nothing published.
  w = as("POST", "/admin/tag-replace",
         R"({"renames":[{"from":"Press1.Temp","to":"Press1.Speed"}],"dryRun":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Compares the whole body, which pins the key order and the closing newline. The page id is
  // taken from the answer itself because the database assigns it.
  EXPECT_EQ(w.Body(), R"([{"kind":"page","id":)" +
                          std::to_string(body(w).at(0).at("id").as_int64()) +
                          R"(,"name":"A","changes":1,"published":false}])"
                          "\n");
  // A body of the right shape with a rename that is not accepted gives 422 and names the field;
  // the next request, where renames is a string and not a list, fails earlier with 400.
  w = as("POST", "/admin/tag-replace", R"({"renames":[{"from":"ab","to":"abc","machine":true}]})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "renames");
  EXPECT_EQ(as("POST", "/admin/tag-replace", R"({"renames":"x"})").Status(), 400);
}

// The list under /ext must be byte for byte the administrators' list, and the filters must narrow
// it or refuse a malformed value.
TEST_F(Exchange, TheTagListAndItsFilters) {
  Response key = as("POST", "/admin/api-keys", R"({"name":"erp"})");
  ASSERT_EQ(key.Status(), 201) << key.Body();
  // This browser has no session, so the bearer key alone has to admit the request.
  Browser none;
  Response ext =
      call(none, "GET", "/ext/tags", {},
           {{"Authorization", "Bearer " + std::string(body(key).at("key").as_string())}});
  ASSERT_EQ(ext.Status(), 200) << ext.Body();
  EXPECT_EQ(ext.Body(), as("GET", "/admin/tags").Body());
  EXPECT_EQ(body(ext).as_array().size(), 4u);

  auto names = [&](std::string query) {
    Response w = as("GET", "/admin/tags" + query);
    EXPECT_EQ(w.Status(), 200) << query << w.Body();
    std::vector<std::string> out;
    const auto v = body(w);
    for (const auto& t : v.as_array()) out.emplace_back(t.at("fullName").as_string());
    return out;
  };
  // Press1 is the machine without a line. Temp comes before Speed, as in the machine's definition,
  // so the order is not alphabetical.
  EXPECT_THAT(names("?line=none"), ElementsAre("Press1.Temp", "Press1.Speed"));
  EXPECT_EQ(names("?writable=TRUE").size(), 4u);
  // %25 decodes to a percent sign, which must be searched for literally. Taken as an SQL wildcard
  // it would match all four tags instead of none.
  EXPECT_TRUE(names("?search=%25").empty());
  struct Case {
    std::string query, field, message;
  } bad[] = {{"?machine=x", "machine", "machine must be a machine ID"},
             {"?line=2x", "line", "line must be a line ID or \"none\""}};
  for (const Case& c : bad) {
    Response w = as("GET", "/admin/tags" + c.query);
    EXPECT_EQ(w.Status(), 422) << c.query;
    EXPECT_EQ(field(w), c.field);
    EXPECT_EQ(message(w), c.message);
  }
}

TEST_F(Exchange, TheTagTreeGroupsByLineWithUnassignedLast) {
  exec("INSERT INTO data_tables (name) VALUES ('log1')");
  // Gives both Zeta tags a column in the table but makes only that of Temp active, so the tree
  // must mark Temp as logged and Speed as not logged. The inner select without a condition relies
  // on log1 being the only data table.
  exec(
      "INSERT INTO data_table_columns (data_table_id, tag_id, column_name, column_type, active)"
      " SELECT (SELECT id FROM data_tables), id, lower(name), 'smallint', name = 'Temp'"
      " FROM tags WHERE machine_id = (SELECT id FROM machines WHERE name = 'Zeta')");
  Response w = as("GET", "/admin/tagtree");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = body(w);
  const auto& lines = v.at("lines").as_array();
  // Hall holds Zeta. Press1 has no line and goes into the closing group, whose id is null because
  // no stored line stands behind it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("name").as_string(), "Hall");
  EXPECT_EQ(lines[1].at("name").as_string(), "Unassigned");
  EXPECT_TRUE(lines[1].at("id").is_null());
  const auto& tags = lines[0].at("machines").at(0).at("tags").as_array();
  // Two tags of the machine itself, then four system tags: 2 + 4 = 6. The loop below therefore
  // starts at index 2.
  ASSERT_EQ(tags.size(), 6u);
  EXPECT_TRUE(tags[0].at("logged").as_bool());
  EXPECT_FALSE(tags[1].at("logged").as_bool());
  std::vector<std::string> status;
  for (size_t i = 2; i < 6; ++i) {
    status.emplace_back(tags[i].at("name").as_string());
    EXPECT_EQ(tags[i].at("dataType").as_string(), "INT64");
    EXPECT_TRUE(tags[i].at("system").as_bool());
  }
  EXPECT_THAT(status, ElementsAre("$status", "$latency_ms", "$last_seen", "$overruns"));
  std::vector<std::string> sys;
  for (const auto& s : v.at("system").as_array()) sys.emplace_back(s.at("name").as_string());
  EXPECT_THAT(sys, ElementsAre("$sys.cpu", "$sys.mem_mb", "$sys.buffer_rows", "$sys.clients",
                               "$sys.holds"));
  // The same routes now answer as one of a pair, which adds two system tags to the five above.
  paired = true;
  EXPECT_EQ(body(as("GET", "/admin/tagtree")).at("system").as_array().size(), 7u);
}

TEST_F(Exchange, TheExportIsOneZipDownload) {
  page("A", "Press1.Temp");
  Response w = as("POST", "/admin/export");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/zip");
  const std::string cd(w.Header().Get("Content-Disposition"));
  EXPECT_TRUE(cd.starts_with("attachment; filename=\"tolvane-project-")) << cd;
  // The file name contains the time of the export, so only its length is compared, using a sample
  // name of the same form.
  EXPECT_EQ(cd.size(),
            std::string("attachment; filename=\"tolvane-project-20261216-0700.zip\"").size());
  auto r = pages::ReadProject(w.Body());
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->project.Pages.size(), 1u);
  // A request without a body leaves the machines out; they have to be asked for, as in the next
  // request, and then the line comes along with them.
  EXPECT_TRUE(r->project.Machines.empty());
  w = as("POST", "/admin/export", R"({"machines":true})");
  ASSERT_EQ(w.Status(), 200);
  r = pages::ReadProject(w.Body());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project.Machines.size(), 2u);
  EXPECT_EQ(r->project.Lines.size(), 1u);
  EXPECT_EQ(as("POST", "/admin/export", R"({"machines":1})").Status(), 400);
}

// Pads the Base64 text to a multiple of four characters: 4 bytes encode to 6 characters, and (4 -
// 6 % 4) % 4 adds two '='. The outer remainder turns a computed 4 into 0 when the length already
// fits. The choices must be valid JSON, as they are inserted unchanged.
std::string importBody(std::string_view zip, bool apply, std::string_view choices = "{}") {
  std::string b64 = core::Base64Encode(zip);
  b64.append((4 - b64.size() % 4) % 4, '=');
  return fmt::format(R"({{"file":"{}","apply":{},"choices":{}}})", b64, apply, choices);
}

// Page A stays in place while the data table is deleted after the export, so one archive covers
// both an item that exists and one that is new.
TEST_F(Exchange, TheImportPreviewsAppliesAndTellsTheServer) {
  // A data table here, exported, then removed with its history: the import makes it again.
  tablelog::Request req;
  req.Name = "press_log";
  req.Columns.push_back(
      {0,
       scalar<int64_t>("SELECT t.id FROM tags t JOIN machines m ON m.id ="
                       " t.machine_id WHERE m.name = 'Press1' AND t.name = 'Temp'"),
       "", 0});
  int64_t old = 0;
  ASSERT_FALSE(store::InTx(ctx, pool(), [&](store::Tx& tx) -> kel::Err {
    auto r = tablelog::Save(ctx, tx, "root", 0, req);
    if (r) old = r->Table.ID;
    return r.err();
  }));
  page("A", "Press1.Temp");
  std::string zip;
  // The version and site given here have to come back unchanged in the preview below.
  ASSERT_FALSE(svc->Export(ctx, ann, false, "2.0.1", "North", zip));
  ASSERT_FALSE(store::InTx(ctx, pool(), [&](store::Tx& tx) -> kel::Err {
    return tablelog::Delete(ctx, tx, "root", old, true).err();
  }));

  // An empty field means that only the status and the code are checked. "UE=s" has a valid length
  // and valid characters but its padding is in the middle, and "just text" is proper Base64 that
  // does not hold an archive.
  struct tc {
    std::string name, body;
    int status;
    std::string code, field;
  } refusals[] = {
      {"not base64", R"({"file":"***","apply":true})", 422, "VALIDATION_FAILED", "file"},
      {"padding inside", R"({"file":"UE=s","apply":true})", 422, "VALIDATION_FAILED", "file"},
      {"not a project", importBody("just text", true), 422, "VALIDATION_FAILED", ""},
      {"a bad choice", importBody(zip, true, R"({"table:press_log":"later"})"), 422,
       "VALIDATION_FAILED", "table:press_log"},
      {"no body", "", 400, "BAD_REQUEST", ""},
  };
  for (const tc& c : refusals) {
    SCOPED_TRACE(c.name);
    Response w = as("POST", "/admin/import", c.body);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    auto v = core::ParseJSON(w.Body());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("error").at("code").as_string(), c.code);
    if (!c.field.empty()) {
      EXPECT_EQ(v->at("error").at("field").as_string(), c.field);
    }
  }
  EXPECT_THAT(as("POST", "/admin/import", R"({"file":"***"})").Body(),
              ::testing::HasSubstr("The file must be base64"));
  // A refused import must not start a simulator or announce a change, even when it asked to be
  // applied.
  EXPECT_TRUE(calls.empty());

  Response w = as("POST", "/admin/import", importBody(zip, false));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = core::ParseJSON(w.Body());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("appVersion").as_string(), "2.0.1");
  EXPECT_EQ(v->at("site").as_string(), "North");
  EXPECT_FALSE(v->at("exportedAt").as_string().empty());
  std::vector<std::string> items;
  for (const auto& it : v->at("items").as_array())
    items.push_back(std::string(it.at("key").as_string()) + " " +
                    std::string(it.at("status").as_string()));
  // The page key is compared by its prefix only, while the table key contains the name and can be
  // given in full.
  EXPECT_THAT(items, ElementsAre(::testing::StartsWith("page:"), "table:press_log new"));
  EXPECT_TRUE(calls.empty());

  // A second import while one runs is refused at once, preview or not.
  std::vector<int> busy;
  // Runs from the simulators hook, while the outer request is still being handled, so both inner
  // requests meet a busy import.
  duringImport = [&] {
    for (bool apply : {false, true}) {
      Response b = as("POST", "/admin/import", importBody(zip, apply));
      busy.push_back(b.Status());
      EXPECT_THAT(b.Body(), ::testing::HasSubstr("SERVICE_BUSY"));
    }
  };
  w = as("POST", "/admin/import", importBody(zip, true));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The missing table was created, and page A, still present and with no choice given for it,
  // counts as skipped.
  EXPECT_EQ(w.Body(), R"({"created":1,"updated":0,"skipped":1,"published":0,"warnings":[]})"
                      "\n");
  EXPECT_THAT(busy, ElementsAre(409, 409));
  const int64_t made = scalar<int64_t>("SELECT id FROM data_tables WHERE name = 'press_log'");
  // The hooks ran once and in this order, so the two refused requests triggered nothing. The table
  // hook receives the id of the newly made table.
  EXPECT_THAT(calls, ElementsAre("simulators", "machines 0", "table " + std::to_string(made)));
}

}  // namespace
}  // namespace kel::api
