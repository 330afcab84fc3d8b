// The builder tools through the dispatcher, against the run's PostgreSQL: the real page
// service and designer routes (drafts, menu, grants), the real catalogue, and doubles for
// the machine and data-table routes that keep what they are sent. Every change goes
// through inner calls as the signed-in person.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>

#include "internal/access/access.hpp"
#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/designer/designer.hpp"
#include "internal/api/inner.hpp"
#include "internal/api/respond.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pages/service.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

// Checks the assistant's builder tools by running single calls and comparing the reply text, the
// emitted events and what the database or the doubles hold afterwards. BuilderSite wires the
// services together, and its run helper builds a tool set for one call and hands it the emit
// function of a tap. The tap records events under a mutex, because some tests run the tool on a
// second thread while the test thread answers or moves the clock. Its promise is fulfilled by an
// approval event and can be set only once, so each question needs a fresh tap, which must outlive
// the call.
struct tap {
  std::mutex mu;
  std::vector<ai::Event> events;
  std::promise<ai::Event> asked;
  ai::Emit emit() {
    return [this](const ai::Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      if (e.Type == "approval") asked.set_value(e);
    };
  }
  // Returns copies made under the lock, so the result stays valid while a running tool may still
  // be adding events. The order is the order of emission, which lets tests index into it.
  std::vector<ai::Event> of(std::string_view type) {
    std::lock_guard lk(mu);
    std::vector<ai::Event> out;
    for (const auto& e : events)
      if (e.Type == type) out.push_back(e);
    return out;
  }
};

// Text that does not parse is recorded as a failure but does not stop the test: the caller gets a
// JSON null, and a following as_object() or as_array() on it throws.
json::value parsed(std::string_view s) {
  auto v = core::ParseJSON(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::value();
}

// The fixture owns services that hold pointers or references to one another: the page service uses
// the catalogue, the access service uses both, and the designer uses the page and access services.
// makeHooks creates them in that order and TearDown releases the dependants first.
class BuilderSite : public testing::AccountSite {
 protected:
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<pages::Service> svc;
  std::unique_ptr<access::Service> view;
  std::unique_ptr<Designer> designer;
  std::unique_ptr<Assistant> area;
  core::ManualClock clock;  // the 5 minutes a question waits
  testing::Browser admin;
  // Guards the three records below against the route doubles, which may run on a tool's thread.
  // Tests read the records without it, after the call has returned.
  std::mutex dmu;
  // Raw request bodies in order of arrival, refused machines included, so a size of 0 proves that
  // the route was not reached.
  std::vector<std::string> machineBodies;
  json::array tables;  // the data tables the double keeps
  std::vector<std::string> tableWrites;

  void SetUp() override {
    AccountSite::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the sign-in would go on against a site that did not start.
    if (HasFatalFailure()) return;
    admin = signedIn("admin", "admin");
  }
  // The assistant goes first because it holds a pointer to clock. That member is declared after
  // area, so plain member destruction would end the clock while the assistant still existed. The
  // base is torn down last, since the services were built on its pool and server.
  void TearDown() override {
    area.reset();
    designer.reset();
    view.reset();
    svc.reset();
    AccountSite::TearDown();
  }
  // Besides building the services, this registers the designer's real routes and the doubles in
  // the shared route table before the base makes its hooks. A new double has to be added before
  // the final return as well.
  RouteHooks makeHooks() override {
    cat = std::make_unique<catalog::Catalog>(pool());
    svc = pages::NewService(pool(), cat.get(), core::Logger());
    view = std::make_unique<access::Service>(pool(), *cat, svc.get(), core::Logger());
    DesignerDeps dd;
    dd.pages = svc.get();
    dd.view = view.get();
    dd.db = &pool();
    designer = std::make_unique<Designer>(*srv, std::move(dd));
    designer->Register(routes);
    AssistantDeps d;
    d.db = &pool();
    d.keyBox = secretbox::Box::New("test-server-secret", kPurposeAIKey);
    // The assistant gets a function rather than one snapshot, so each lookup sees the catalogue as
    // it stands after the latest reload. CreateEquipment relies on this kind of refresh when it
    // resolves a tag right after the tool has created it.
    d.catalog = [this] { return cat->Snapshot(); };
    d.reloadCatalog = [this](const core::Context& c) { return cat->Reload(c); };
    d.clock = &clock;
    area = std::make_unique<Assistant>(*srv, std::move(d));
    routes.Handle("createSimulatedMachine",
                  [this](Response& w, Request& r) { createMachine(w, r); });
    routes.Handle("listDataTables", [this](Response& w, Request&) {
      std::lock_guard lk(dmu);
      writeText(w, 200, core::ToJSON(tables));
    });
    routes.Handle("getDataTable", [this](Response& w, Request& r) {
      std::lock_guard lk(dmu);
      // The route parameter is text and the stored id a number, so the id is turned into text for
      // the comparison. When no table matches, the loop falls through to the 404.
      for (const json::value& t : tables)
        if (std::to_string(t.at("id").to_number<int64_t>()) == r.Param("id"))
          return writeText(w, 200, core::ToJSON(t));
      writeText(w, 404, R"({"error":{"code":"NOT_FOUND","message":"No such table"}})");
    });
    routes.Handle("updateDataTable", [this](Response& w, Request& r) {
      std::lock_guard lk(dmu);
      tableWrites.push_back("PUT " + std::string(r.Param("id")));
      // The body replaces the stored table whole, so it has to carry the id along: a table without
      // one would make the next lookup throw at t.at("id"). An unknown id changes nothing and is
      // still answered with 200.
      for (json::value& t : tables)
        if (std::to_string(t.at("id").to_number<int64_t>()) == r.Param("id")) t = parsed(r.body);
      writeText(w, 200, r.body);
    });
    routes.Handle("createDataTable", [this](Response& w, Request& r) {
      std::lock_guard lk(dmu);
      tableWrites.push_back("POST");
      json::value t = parsed(r.body);
      // Ids count up from 1, so the first table gets 1 and the second 2. They stay unique because
      // none of the doubles removes a table.
      t.as_object()["id"] = static_cast<int64_t>(tables.size() + 1);
      tables.push_back(t);
      writeText(w, 201, core::ToJSON(t));
    });
    return AccountSite::makeHooks();
  }
  static void writeText(Response& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  }
  // The machine route's double: the rows the real one writes, enough for the catalogue.
  void createMachine(Response& w, Request& r) {
    json::object b = parsed(r.body).as_object();
    const std::string name(b.at("name").as_string());
    {
      // The lock covers only the recording and is released before the database work. The body is
      // kept before the name check, which is why a refused machine also counts in machineBodies.
      std::lock_guard lk(dmu);
      machineBodies.push_back(r.body);
    }
    // Names are compared without regard to case. The details array matters: the tool joins its
    // field and message into the line "Check the machine; name: Name already taken" that
    // CreateEquipment expects.
    if (scalar<int64_t>("SELECT count(*) FROM machines WHERE lower(name) = lower($1)", {name}) > 0)
      return writeText(w, 422,
                       R"({"error":{"code":"VALIDATION_FAILED","message":"Check the machine",)"
                       R"("details":[{"field":"name","message":"Name already taken"}]}})");
    const int64_t id = scalar<int64_t>(
        "INSERT INTO machines (name, protocol, ip, internal, simulated, scan_ms) "
        "VALUES ($1, 'modbus_tcp', '127.0.0.1', true, true, 500) RETURNING id",
        {name});
    // One register group covers all tags of the machine. Addresses start at 0 and rise by 2 per
    // tag, so the six tags of plant() get 0, 2, 4, 6, 8 and 10, well inside the range of 0 to 100.
    const int64_t group = scalar<int64_t>(
        "INSERT INTO register_groups (machine_id, register_type, start_address, end_address) "
        "VALUES ($1, 'holding_register', 0, 100) RETURNING id",
        {id});
    int64_t addr = 0;
    for (const json::value& t : b.at("tags").as_array()) {
      const json::object& o = t.as_object();
      const json::object& sim = o.at("simulation").as_object();
      // A calculated tag is read-only unless the request says otherwise; other patterns are
      // writable by default. This makes chiller_1.calc_run read-only, which EquipmentScreen needs
      // to see its START / STOP button refused.
      bool writable = sim.at("pattern").as_string() != "calc";
      if (const json::value* x = o.if_contains("writable")) writable = x->as_bool();
      const std::string type(o.at("dataType").as_string());
      exec(
          "INSERT INTO tags (group_id, machine_id, name, address, data_type, writable, "
          "description) VALUES ($1, $2, $3, $4, $5, $6, $7)",
          {group, id, std::string(o.at("name").as_string()), addr, type == "BOOL" ? "BOOL" : type,
           writable, std::string(o.at("description").as_string())});
      addr += 2;
    }
    writeText(w, 201, R"({"id":)" + std::to_string(id) + "}");
  }

  // The cookie is what matters here: inner calls made from this request act as the person signed
  // in to b. The chat route itself is not called.
  Request requestOf(testing::Browser& b) {
    return testing::MakeRequest(
        testing::RequestSpec{"POST", "/api/v1/ai/chat", {{"Cookie", b.CookieHeader()}}});
  }
  // Runs one tool call as b; autoApprove as the chat asked.
  ai::ExecResult run(testing::Browser& b, aiConversation& conv, tap& t, std::string name,
                     std::string input, bool autoApprove = true) {
    // The request and the tool set live on this stack frame, so the call must finish before run
    // returns. A test that has to answer a question therefore puts the whole of run on another
    // thread.
    Request r = requestOf(b);
    auto ts = aiTools(
        *area, r.ctx,
        aiStatus{.Mode = "", .Available = true, .Reason = "", .CanBuild = true, .CanWrite = true});
    // Set on the tool set after it is built, so the choice holds for this one call and does not
    // carry over to the next call in the same conversation.
    ts->autoApprove = autoApprove;
    return ts->run(r.ctx, r, conv, t.emit(),
                   ai::ToolCall{"call-1", std::move(name), std::move(input)});
  }
  // Answers the approval asked in conv.
  static ai::Event answer(tap& t, aiConversation& conv, bool yes) {
    // A promise gives out its future once, so answer can be called once per tap. The 20 seconds
    // are real time, not the manual clock, and only bound the wait for a question that does not
    // come.
    auto f = t.asked.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ai::Event e = f.get();
    std::shared_ptr<approvalChan> ch;
    {
      // The channel is looked up and removed under the conversation's lock, but the answer is put
      // after the lock is released, so the waiting tool can take amu itself. at() throws on an
      // unknown id, so the tool has to register the question before it emits the event.
      std::lock_guard lk(conv.amu);
      ch = conv.approvals.at(e.ID);
      conv.approvals.erase(e.ID);
    }
    ch->Put(yes);
    return e;
  }
  // Goes through the real designer route as admin. The name is placed in the JSON unescaped, so it
  // must not contain quotes or backslashes; the doubled braces are literal braces for fmt. Returns
  // 0 when the reply is not an object.
  int64_t createPage(std::string_view name, std::string_view kind = "page") {
    Response w = call(admin, "POST", "/admin/pages",
                      fmt::format(R"({{"name":"{}","kind":"{}"}})", name, kind));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    json::value v = parsed(w.Body());
    return v.is_object() ? v.at("id").to_number<int64_t>() : 0;
  }
  // Reads the stored column directly, so a test sees what was really saved and not what a route
  // chooses to return.
  json::object draftOf(int64_t id) {
    return parsed(scalar<std::string>("SELECT draft::text FROM pages WHERE id = $1", {id}))
        .as_object();
  }
  int64_t draftRev(int64_t id) {
    return scalar<int64_t>("SELECT draft_rev FROM pages WHERE id = $1", {id});
  }
  // Writes past the page rules and sets only the draft column, not draft_rev. Use it to arrange a
  // starting state, not to imitate a save by another session.
  void setDraft(int64_t id, const json::object& doc) {
    exec("UPDATE pages SET draft = $2::jsonb WHERE id = $1", {id, core::ToJSON(doc)});
  }
  // The page on the default canvas of the layout rules, 1600 × 900 on grid 8.
  void defaultCanvas(int64_t id) {
    // The pixel values expected in the screen tests follow from this width and grid, so changing
    // either one changes those numbers too.
    json::object doc = draftOf(id);
    json::object& c = doc["canvas"].as_object();
    c["width"] = 1600;
    c["height"] = 900;
    c["grid"] = 8;
    setDraft(id, doc);
  }
  json::array menu() { return parsed(call(admin, "GET", "/admin/navigation").Body()).as_array(); }
  json::array grantsOf(int64_t id) {
    return parsed(call(admin, "GET", fmt::format("/admin/pages/{}/grants", id)).Body()).as_array();
  }
  // Ids in component order with duplicates kept, so a test can use count to prove that a component
  // was not added twice.
  std::vector<std::string> ids(int64_t page) {
    std::vector<std::string> out;
    const json::object doc = draftOf(page);
    for (const json::value& c : doc.at("components").as_array())
      out.push_back(idText(c.as_object()));
    return out;
  }
  // Machines with tags for the screen tools, through the tool itself.
  void plant() {
    // Leaves chiller_1 with two bool tags that can be written, three number tags and the read-only
    // calc_run. The assertion at the end returns only from this helper, so a failure here is
    // reported but the calling test carries on.
    aiConversation conv;
    tap t;
    auto res = run(
        admin, conv, t, "create_equipment",
        R"({"machines":[{"name":"chiller_1","tags":[{"name":"running","type":"bool"},)"
        R"({"name":"supply_temp","type":"number","description":"Supply temperature"},)"
        R"({"name":"return_temp","type":"number"},{"name":"power","type":"number"},)"
        R"({"name":"cmd","type":"bool"},)"
        R"({"name":"calc_run","type":"bool","pattern":"calc","expr":"{chiller_1.running}"}]}]})");
    ASSERT_FALSE(res.IsError) << res.Text;
  }
};

TEST_F(BuilderSite, SaveDraftRefusesBrokenDocumentsAndStaleVersions) {
  const int64_t id = createPage("Kit");
  Request r = requestOf(admin);
  auto ts = aiTools(*area, r.ctx,
                    aiStatus{.Mode = "", .Available = true, .Reason = "", .CanBuild = true});
  json::object doc = draftOf(id);
  const int64_t rev = draftRev(id);
  // A copy is broken so that doc stays valid for the saves further down.
  json::object broken = doc;
  json::array cs;
  for (int i = 0; i < 12; ++i)
    cs.push_back(json::object{{"id", "c" + std::to_string(i)},
                              {"type", "basic.rect"},
                              {"x", "left"},
                              {"y", 0},
                              {"w", 10},
                              {"h", 10}});
  // Each of the 12 rectangles has text where x needs a number, which gives more problems than the
  // message lists and so forces the shortened form.
  broken["components"] = cs;
  Err e = ts->saveDraft(r.ctx, r, id, broken, rev);
  ASSERT_TRUE(e);
  const std::string text = e.Text();
  EXPECT_EQ(text.rfind("the draft was not saved because it breaks the page rules:\n- ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n- …\nFix these and try again"), std::string::npos) << text;
  // Ten line breaks mean eight listed problems, one line with the ellipsis and the closing line: 8
  // + 1 + 1.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_EQ(draftRev(id), rev);

  // Saved meanwhile by another session: the route's own words.
  ASSERT_FALSE(ts->saveDraft(r.ctx, r, id, doc, rev));
  EXPECT_EQ(draftRev(id), rev + 1);
  // The same rev is used again although the save above raised the stored one to rev + 1, so this
  // save must lose and must not overwrite the newer draft.
  Err stale = ts->saveDraft(r.ctx, r, id, doc, rev);
  EXPECT_EQ(stale.Text(),
            "the draft was not saved: The page was changed elsewhere. Reload it to continue.");
}

TEST_F(BuilderSite, AddToMenu) {
  const int64_t boilers = createPage("Boilers");
  const int64_t chillers = createPage("Chillers");
  createPage("Pump popup", "popup");
  const std::string boilersPub =
      scalar<std::string>("SELECT public_id FROM pages WHERE id = $1", {boilers});
  const std::string chillersPub =
      scalar<std::string>("SELECT public_id FROM pages WHERE id = $1", {chillers});
  // Boilers sits two folders deep under the label B. The tool can find it only by searching nested
  // folders and comparing page ids, since neither the top level nor the label would match.
  ASSERT_EQ(
      call(
          admin, "PUT", "/admin/navigation",
          R"([{"kind":"folder","label":"LINE 1","icon":"folder","children":[)"
          R"({"kind":"folder","label":"Deep","icon":"folder","children":[{"kind":"page","label":"B","pageId":")" +
              boilersPub + R"("}]}]}])")
          .Status(),
      200);
  const json::array before = menu();
  aiConversation conv;
  {
    tap t;
    auto res = run(admin, conv, t, "add_to_menu", R"({"screens":["Boilers"],"folder":"Other"})");
    EXPECT_FALSE(res.IsError);
    EXPECT_EQ(
        res.Text,
        "Boilers: already in the menu\nNot published yet (users see a screen in the menu only "
        "once it is published and they have access): Boilers");
    EXPECT_EQ(menu(), before);  // no new folder either
  }
  {
    tap t;
    auto res = run(admin, conv, t, "add_to_menu",
                   R"({"screens":["chillers","Pump popup","999","Chillers"],"folder":" line 1 "})");
    EXPECT_FALSE(res.IsError) << res.Text;
    EXPECT_EQ(res.Text,
              "Chillers: added to line 1\nPump popup: \"Pump popup\" is a popup; only screens can "
              "be in the "
              "menu\n999: no screen \"999\"; use list_screens\nChillers: already in the menu\nNot "
              "published yet (users see a screen in the menu only once it is published and they "
              "have access): Chillers, Chillers");
    const json::array m = menu();
    ASSERT_EQ(m.size(), 1u);
    const json::array& kids = m[0].at("children").as_array();
    // The existing subfolder keeps its place and the new screen is added after it. A count of 3
    // would mean that the repeated Chillers had been added again.
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[1].at("pageId").as_string(), chillersPub);
    EXPECT_EQ(kids[1].at("label"), "Chillers");
    // The menu is refreshed once for the whole call, not once per screen.
    EXPECT_EQ(t.of("refresh").size(), 1u);
  }
  {
    tap t;
    auto res = run(admin, conv, t, "add_to_menu", R"({"screens":[]})");
    EXPECT_TRUE(res.IsError);
    EXPECT_EQ(res.Text, "give the screens to add");
  }
}

// A cut label has 100 characters: 94 kept ones, the ellipsis and the five characters of "(cut)".
// Counted in bytes, 75 two-byte letters would be 150 and would be cut, but as 75 characters they
// stay whole.
TEST_F(BuilderSite, AddToMenuCutsALongFolderToALabelTheMenuTakes) {
  createPage("Ovens");
  createPage("Kilns");
  aiConversation conv;
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string folder, label;
  };
  // The limit counts characters: a two-byte letter is never split, and 150 bytes of them
  // fit whole.
  for (const auto& c : std::vector<Case>{{times("f", 150), times("f", 94) + "…(cut)"},
                                         {times("ä", 75), times("ä", 75)},
                                         {times("ä", 120), times("ä", 94) + "…(cut)"}}) {
    // Starts each case with an empty menu, so the single folder found at the end can only come
    // from this case.
    ASSERT_EQ(call(admin, "PUT", "/admin/navigation", "[]").Status(), 200);
    std::string folderJSON;
    // The helper adds the surrounding quotes as well as the escapes, which is why the folder is
    // joined to the input below without quotes of its own.
    core::AppendJSONString(folderJSON, c.folder);
    // The second screen has to find the folder by its shortened label. Comparing the full name
    // with the stored one would miss it and create a second folder.
    for (const char* screen : {"Ovens", "Kilns"}) {
      tap t;
      auto res =
          run(admin, conv, t, "add_to_menu",
              std::string(R"({"screens":[")") + screen + R"("],"folder":)" + folderJSON + "}");
      EXPECT_FALSE(res.IsError) << res.Text;
      EXPECT_EQ(res.Text.find("not saved"), std::string::npos) << res.Text;
    }
    // Both screens went into the one folder.
    const json::array m = menu();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::string(m[0].at("label").as_string()), c.label);
    EXPECT_EQ(m[0].at("children").as_array().size(), 2u);
  }
}

TEST_F(BuilderSite, GrantScreenAccessAsksForOperate) {
  const int64_t page = createPage("Boilers");
  makeUser("olga", "pw", "user");
  makeUser("sam", "pw", "supervisor");
  const int64_t gone = makeUser("gone", "pw", "user");
  // Disabled in the table directly, so that "operators" has an account it must leave out. Only
  // olga and sam remain, as the admin is not counted among them.
  exec("UPDATE users SET disabled = true WHERE id = $1", {gone});
  const int64_t olga = idOf("olga"), sam = idOf("sam");
  // A level that is not view or operate stops before any screen is read.
  {
    aiConversation conv;
    tap t;
    auto res = run(admin, conv, t, "grant_screen_access",
                   R"({"screens":["nowhere"],"grants":[{"who":"operators","level":"admin"}]})");
    EXPECT_TRUE(res.IsError);
    EXPECT_EQ(res.Text, "level must be view or operate, not \"admin\"");
  }
  // Operate is asked even with auto-approve on; declining changes nothing.
  const std::string input =
      R"({"screens":["Boilers"],"grants":[{"who":"operators","level":" operate"}]})";
  {
    aiConversation conv;
    tap t;
    // The tool blocks until the question is answered, so it runs on its own thread while this one
    // plays the person. turn.get() must come after the answer, or both would wait.
    auto turn = std::async(std::launch::async,
                           [&] { return run(admin, conv, t, "grant_screen_access", input); });
    ai::Event q = answer(t, conv, false);
    EXPECT_EQ(q.Summary, "Let operators operate Boilers (press buttons and acknowledge alarms)?");
    auto res = turn.get();
    // Declining is a normal outcome and not a tool error; the text tells the model not to ask
    // again.
    EXPECT_FALSE(res.IsError);
    EXPECT_EQ(res.Text,
              "The person declined giving operate access. Do not try again unless they ask.");
    EXPECT_TRUE(grantsOf(page).empty());
  }
  {
    aiConversation conv;
    tap t;
    auto turn = std::async(std::launch::async,
                           [&] { return run(admin, conv, t, "grant_screen_access", input); });
    answer(t, conv, true);
    auto res = turn.get();
    ASSERT_FALSE(res.IsError) << res.Text;
    EXPECT_EQ(res.Text,
              "Boilers: olga operate, sam operate (not published yet: access applies once it is "
              "published)\nOperate access lets a user press buttons and acknowledge alarms on that "
              "screen; admins always have full access.");
    std::set<int64_t> users;
    for (const json::value& g : grantsOf(page)) users.insert(g.at("userId").to_number<int64_t>());
    EXPECT_EQ(users, (std::set<int64_t>{olga, sam}));
  }
  // View for someone who operates already changes nothing; all users is one grant.
  {
    aiConversation conv;
    tap t;
    // Names and levels are accepted in other cases and with stray spaces. Olga is missing from the
    // reply because operate already includes view, so only the grant for all users is new.
    auto res = run(
        admin, conv, t, "grant_screen_access",
        R"({"screens":["Boilers"],"grants":[{"who":"OLGA","level":"view"},{"who":"All Users","level":"view "}]})");
    ASSERT_FALSE(res.IsError) << res.Text;
    EXPECT_EQ(res.Text.substr(0, res.Text.find('\n')),
              "Boilers: All users view (not published yet: access applies once it is published)");
    // Three grants: olga and sam with operate from before, plus one for all users.
    EXPECT_EQ(grantsOf(page).size(), 3u);
    res = run(admin, conv, t, "grant_screen_access",
              R"({"screens":["Boilers"],"grants":[{"who":"olga","level":"view"}]})");
    EXPECT_EQ(res.Text.substr(0, res.Text.find('\n')), "Boilers: already had that access");
    res = run(admin, conv, t, "grant_screen_access",
              R"({"screens":["Boilers"],"grants":[{"who":"nobody","level":"view"}]})");
    EXPECT_EQ(res.Text,
              "no user \"nobody\"; use \"all users\", \"operators\" (every non-admin user) or a "
              "username");
  }
}

// A question nobody answers ends the call after 5 minutes of the clock, not before, and
// nothing is changed; a late answer finds no question waiting.
TEST_F(BuilderSite, UnansweredQuestionsEndTheCall) {
  // Two tools cover the two places a question can come from: inside the grant tool, and in the
  // dispatcher before the equipment tool runs.
  const int64_t page = createPage("Boilers");
  makeUser("olga", "pw", "user");
  struct {
    const char* tool;
    const char* input;
    bool autoApprove;
  } cases[] = {
      // Operate access is asked whatever the chat's auto-approve says.
      {"grant_screen_access",
       R"({"screens":["Boilers"],"grants":[{"who":"operators","level":"operate"}]})", true},
      // Equipment is asked by the dispatcher unless the chat approves builds.
      {"create_equipment",
       R"({"machines":[{"name":"boiler_1","tags":[{"name":"running","type":"bool"}]}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    aiConversation conv;
    tap t;
    auto turn = std::async(std::launch::async,
                           [&] { return run(admin, conv, t, c.tool, c.input, c.autoApprove); });
    ASSERT_EQ(t.asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The tool must be waiting on the clock before time moves. If the clock advanced first, the 5
    // minutes would start from the later time and the steps below would not reach the end.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(299));
    // At 299 of 300 seconds the call must still be open. The 200 ms of real time give a call that
    // ends too early the chance to show itself; the next second completes the 5 minutes.
    EXPECT_EQ(turn.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(turn.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto res = turn.get();
    EXPECT_TRUE(res.IsError);
    EXPECT_EQ(res.Text, "no answer from the person within 5 minutes; nothing was done");
    auto done = t.of("tool_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].OK, false);
    EXPECT_TRUE(t.of("refresh").empty());
    // The expired question has been taken out of the conversation, so a late answer has nothing to
    // match.
    std::lock_guard lk(conv.amu);
    EXPECT_TRUE(conv.approvals.empty());
  }
  EXPECT_TRUE(grantsOf(page).empty());
  EXPECT_TRUE(machineBodies.empty());
}

TEST_F(BuilderSite, CreateEquipment) {
  aiConversation conv;
  {
    tap t;
    std::string many = R"({"machines":[)";
    // Counts 0 to 30, which makes 31 machines, one over the limit. The whole call is refused and
    // not just the surplus, as the empty machineBodies shows.
    for (int i = 0; i < 31; ++i)
      many += std::string(i ? "," : "") + R"({"name":"m)" + std::to_string(i) + R"(","tags":[]})";
    auto res = run(admin, conv, t, "create_equipment", many + "]}");
    EXPECT_TRUE(res.IsError);
    EXPECT_EQ(res.Text, "send 1 to 30 machines");
    EXPECT_TRUE(machineBodies.empty());
    res = run(admin, conv, t, "create_equipment", "[");
    EXPECT_EQ(res.Text, "the tool input is not valid");
  }
  exec("INSERT INTO machines (name, protocol, ip) VALUES ('taken', 'modbus_tcp', 'h')");
  tap t;
  // The second machine tests how loose input is tidied: "Boolean " becomes BOOL, " Sine " becomes
  // sine, a type of string falls back to FLOAT32, and an initial of null is dropped while false is
  // kept.
  auto res = run(
      admin, conv, t, "create_equipment",
      R"({"machines":[{"name":"taken","tags":[{"name":"a","type":"bool"}]},)"
      R"({"name":"chiller_1","tags":[{"name":"running","type":"Boolean ","initial":false,"min":0},)"
      R"({"name":"supply_temp","type":"string","pattern":" Sine ","initial":null,"writable":false}]}]})");
  // One refused machine among several does not make the call an error. Only a call that creates
  // nothing does, as the end of this test shows.
  ASSERT_FALSE(res.IsError) << res.Text;
  EXPECT_EQ(res.Text.substr(0, res.Text.find("\n\n")),
            "taken: not created, Check the machine; name: Name already taken\n"
            "chiller_1: created with chiller_1.running, chiller_1.supply_temp");
  EXPECT_TRUE(res.Text.ends_with("Use these tag paths on the screen.")) << res.Text;
  ASSERT_EQ(machineBodies.size(), 2u);
  // Parsed values are compared, so key order does not matter. A tag without a pattern gets memory,
  // and writable is sent only when the input gave it, leaving the default to the route.
  EXPECT_EQ(parsed(machineBodies[1]),
            parsed(R"({"name":"chiller_1","internal":true,"tags":[)"
                   R"({"name":"running","dataType":"BOOL","unit":"","description":"",)"
                   R"("simulation":{"pattern":"memory","min":0,"initial":false}},)"
                   R"({"name":"supply_temp","dataType":"FLOAT32","unit":"","description":"",)"
                   R"("simulation":{"pattern":"sine"},"writable":false}]})"));
  auto progress = t.of("tool_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].Summary, "Creating equipment: 2 of 2 (chiller_1)");
  EXPECT_EQ(t.of("refresh").at(0).Summary, "/admin/machines");
  // The tags are in the catalogue at once.
  EXPECT_TRUE(cat->Snapshot()->Resolve("chiller_1.supply_temp"));
  // Nothing created: an error with the lines.
  res = run(admin, conv, t, "create_equipment", R"({"machines":[{"name":"taken","tags":[]}]})");
  EXPECT_TRUE(res.IsError);
  EXPECT_EQ(
      res.Text,
      "no equipment was created:\ntaken: not created, Check the machine; name: Name already taken");
}

TEST_F(BuilderSite, EquipmentScreen) {
  plant();
  const int64_t page = createPage("Overview");
  defaultCanvas(page);
  createPage("Chiller detail");
  aiConversation conv;
  // The input packs in several edge cases: two cards with the same title, one picture address used
  // twice, a start/stop tag that is read-only, and a link to a screen that must already exist.
  const std::string input =
      R"({"page":"Overview","title":"Chillers","kpis":[{"label":"Supply","tag":"chiller_1.supply_temp"},)"
      R"({"label":"Return","tag":"chiller_1.return_temp"},{"label":"Power","tag":"chiller_1.power"},)"
      R"({"label":"Run","tag":"chiller_1.running"}],)"
      R"("sections":[{"title":"Units","cards":[)"
      R"({"title":"Pump 1","picture_url":"https://example.com/p.jpg","status_tag":"chiller_1.running",)"
      R"("start_stop_tag":"chiller_1.cmd","open_screen":"Chiller detail","rows":[)"
      R"({"label":"Supply","tag":"chiller_1.supply_temp"},{"label":"Return","tag":"chiller_1.return_temp"},)"
      R"({"label":"Power","tag":"chiller_1.power"}]},)"
      R"({"title":"Pump 1","picture_url":"https://example.com/p.jpg","start_stop_tag":"chiller_1.calc_run"},)"
      R"({"title":"Pump 2","graphic":"fan"}]}],)"
      R"("trends":[{"tags":["chiller_1.supply_temp","chiller_1.return_temp"]}],"alarm_table":true})";
  tap t;
  auto res = run(admin, conv, t, "build_equipment_screen", input);
  ASSERT_FALSE(res.IsError) << res.Text;
  json::object doc = draftOf(page);
  // A missing id is reported by name and yields an empty object, so a later at() on the result
  // throws.
  auto find = [&](std::string_view id) -> json::object {
    for (const json::value& c : doc.at("components").as_array())
      if (idText(c.as_object()) == id) return c.as_object();
    ADD_FAILURE() << id;
    return {};
  };
  // Four tiles share the 1600 wide canvas: 1600 less two margins of 24 and three gaps of 16 leaves
  // 1504, or 376 each.
  EXPECT_EQ(boxOf(find("kpi_supply_tile")).w, 376);
  box card = boxOf(find("pump_1_card"));
  // Three cards in a row: 1600 - 48 - 32 = 1520, a third of that is about 506, and rounding down
  // to the grid of 8 gives 504.
  EXPECT_EQ(card.w, 504);
  EXPECT_EQ(card.h, 288);
  // The second card called Pump 1 gets the suffix _2, since ids must stay distinct. It starts
  // after the margin, the first card and one gap, at 544.
  EXPECT_EQ(boxOf(find("pump_1_card_2")).x, 24 + 504 + 16);
  EXPECT_EQ(find("pump_1_graphic").at("type"), "process.pump");
  EXPECT_TRUE(res.Text.starts_with(
      "Built the screen draft: 4 KPI tiles and 3 equipment cards, laid out by Kelvanor (light "
      "theme). It is showing on the left in the designer now.\nNo START / STOP button for "
      "chiller_1.calc_run: the tag is read-only."))
      << res.Text;
  EXPECT_NE(res.Text.find("\nPump 1: the picture could not be used (picture download is not "
                          "available in this build), a pump graphic is shown instead"),
            std::string::npos)
      << res.Text;
  EXPECT_NE(res.Text.find("\nLogging the 2 trend tags every 5 s in a new data table ai_trend_log; "
                          "the trend fills from now on."),
            std::string::npos)
      << res.Text;
  EXPECT_EQ(t.of("tool_progress").size(), 1u);  // one distinct picture address
  ASSERT_EQ(t.of("screen").size(), 1u);
  EXPECT_EQ(t.of("screen")[0].ID, std::to_string(page));
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].at("intervalMs"), 5000);
  EXPECT_EQ(tables[0].at("retentionDays"), 90);
  EXPECT_EQ(tables[0].at("columns").as_array().size(), 2u);
  const size_t built = doc.at("components").as_array().size();

  // The person adds a component; the second build replaces only what the first made.
  json::array& cs = doc["components"].as_array();
  // Built by hand, so the tool must keep it on the next run. The expected total is then built + 1:
  // the old generated parts go, the same number come back, and this one stays.
  cs.push_back(json::object{
      {"id", "mine"}, {"type", "basic.rect"}, {"x", 1400}, {"y", 2000}, {"w", 40}, {"h", 40}});
  setDraft(page, doc);
  tap t2;
  res = run(admin, conv, t2, "build_equipment_screen", input);
  ASSERT_FALSE(res.IsError) << res.Text;
  EXPECT_NE(
      res.Text.find(fmt::format(
          " It removed the {} components that were there before (nothing is duplicated).", built)),
      std::string::npos)
      << res.Text;
  EXPECT_NE(res.Text.find("\nThe trend tags are already logged."), std::string::npos) << res.Text;
  std::vector<std::string> now = ids(page);
  EXPECT_EQ(now.size(), built + 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "mine"), 1);
  EXPECT_EQ(std::count(now.begin(), now.end(), "pump_1_card"), 1);

  // Two new trend tags on another screen join the same table.
  createPage("Second");
  tap t3;
  // chiller_1.power is named twice but logged once, so the two new tags bring the shared table
  // from 2 columns to 4.
  res = run(
      admin, conv, t3, "build_equipment_screen",
      R"({"page":"Second","trends":[{"tags":["chiller_1.power","chiller_1.running","chiller_1.power"]}]})");
  ASSERT_FALSE(res.IsError) << res.Text;
  EXPECT_NE(res.Text.find("\nLogging 2 more trend tags every 5 s in data table ai_trend_log; the "
                          "trend fills from now on."),
            std::string::npos)
      << res.Text;
  EXPECT_EQ(tables[0].at("columns").as_array().size(), 4u);
  EXPECT_EQ(tables[0].at("name"), "ai_trend_log");

  // Unknown tags are named in order and nothing is read.
  res = run(admin, conv, t3, "build_equipment_screen",
            R"({"page":"nowhere","kpis":[{"label":"x","tag":"a.b"}],"trends":[{"tags":["c.d"]}]})");
  EXPECT_EQ(res.Text,
            "these tags do not exist yet: a.b, c.d. Create them with create_equipment (or use "
            "existing ones from read_live_values) and try again");
  res = run(admin, conv, t3, "build_equipment_screen", R"({"page":"Second"})");
  EXPECT_EQ(res.Text, "give at least one KPI or one card");
  // The name is trimmed before it is looked up and quoted back. The link target is checked even
  // though the card is otherwise complete.
  res = run(admin, conv, t3, "build_equipment_screen",
            R"({"page":"Second","sections":[{"cards":[{"title":"a","open_screen":" Nope "}]}]})");
  EXPECT_TRUE(res.Text.starts_with("open_screen \"Nope\": no screen ")) << res.Text;
  EXPECT_TRUE(res.Text.ends_with(" (create that screen first)")) << res.Text;
}

TEST_F(BuilderSite, Scene3D) {
  plant();
  const int64_t page = createPage("Plant 3D");
  defaultCanvas(page);
  json::object doc = draftOf(page);
  // Gives the page a component whose lower edge is at 600 + 100 = 700, so the test can tell that
  // the scene goes below existing content.
  doc["components"] = json::array{json::object{
      {"id", "panel"}, {"type", "basic.rect"}, {"x", 0}, {"y", 600}, {"w", 200}, {"h", 100}}};
  setDraft(page, doc);
  aiConversation conv;
  tap t;
  auto res =
      run(admin, conv, t, "build_3d_scene",
          R"({"page":"nowhere","equipment":[{"name":"a","kind":"pump","status_tag":"x.y"}]})");
  EXPECT_EQ(res.Text,
            "these tags do not exist yet: x.y. Create them with create_equipment (or use existing "
            "ones from read_live_values) and try again");
  // Pipe ends are matched to equipment without regard to case, so chiller finds Chiller. The pipe
  // to tank has no such end and is left out and reported, which leaves 1 pipe of the 2 asked for.
  const std::string input =
      R"({"page":"Plant 3D","equipment":[{"name":"Chiller","kind":"chiller","status_tag":"chiller_1.running"},)"
      R"({"name":"Pump","kind":"pump"}],"pipes":[{"from":"chiller","to":"pump"},{"from":"pump","to":"tank"}]})";
  res = run(admin, conv, t, "build_3d_scene", input);
  ASSERT_FALSE(res.IsError) << res.Text;
  EXPECT_TRUE(
      res.Text.starts_with("Built the 3D scene on Plant 3D: 2 pieces of equipment and 1 pipes"))
      << res.Text;
  EXPECT_NE(res.Text.find("\nNo pipe for these names, which are not equipment in the scene: tank."),
            std::string::npos);
  doc = draftOf(page);
  // The scene is appended, so it is the last component. This is a reference into doc, which must
  // not be reassigned while scene is in use.
  const json::object& scene = doc.at("components").as_array().back().as_object();
  EXPECT_EQ(scene.at("id"), "scene3d_ai");
  // 24 below the panel's lower edge at 700. With a height of 560 the scene ends at 1284, past the
  // canvas height of 900, so the canvas has to grow; 1320 leaves 36 below it.
  EXPECT_EQ(boxOf(scene).y, 724);
  EXPECT_EQ(boxOf(scene).h, 560);
  EXPECT_EQ(boxOf(scene).w, 1536);
  EXPECT_EQ(*numOf(doc.at("canvas").as_object(), "height"), 1320);
  EXPECT_EQ(t.of("screen").back().Summary,
            "Built a 3D scene with 2 pieces of equipment and 1 pipes");

  res = run(admin, conv, t, "build_3d_scene", input);
  ASSERT_FALSE(res.IsError) << res.Text;
  EXPECT_NE(res.Text.find(" It replaced the 3D scene built before on this screen."),
            std::string::npos);
  std::vector<std::string> now = ids(page);
  EXPECT_EQ(std::count(now.begin(), now.end(), "scene3d_ai"), 1);
  // The same position as after the first build shows that the old scene is left out when the free
  // space is measured. Otherwise the new one would start below 1284 and move down with each build.
  EXPECT_EQ(boxOf(draftOf(page).at("components").as_array().back().as_object()).y, 724);
}

}  // namespace
}  // namespace kel::api
