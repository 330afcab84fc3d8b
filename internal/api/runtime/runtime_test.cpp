// The runtime routes and the designer's preview through the route tree, with the real
// page service, catalog and access view on the run's PostgreSQL and signed-in accounts
// of each role.
#include "internal/api/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/access/access.hpp"
#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pages/service.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Body for CreateSymbol: one ellipse filling a 64 by 48 symbol and no parameters, so a page can
// place it without giving any values.
constexpr std::string_view kSymbolBody =
    R"({"schemaVersion":1,"name":"Motor","width":64,"height":48,"parameters":[],)"
    R"("components":[{"id":"body","type":"basic.ellipse","x":0,"y":0,"w":64,"h":48}]})";

// Builds page JSON by plain text substitution, with nothing escaped. components must be a complete
// JSON array, and extraCanvas lands inside the canvas object straight after the height, so it has
// to start with a comma: ,"backgroundImage":"as_Shown12345" makes that a third canvas key. The
// doubled braces come out of fmt as single ones.
std::string pageDoc(std::string_view id, std::string_view components,
                    std::string_view extraCanvas = "") {
  return fmt::format(
      R"({{"id":"{}","kind":"page","canvas":{{"width":0,"height":0{}}},"parameters":[],)"
      R"("components":{},"popups":[]}})",
      id, extraCanvas, components);
}

// A trend component with a single pen. tag is written as machine.tag, such as Press1.temp, and
// this reference is what ties a page to a tag in the tests below.
std::string trend(std::string_view id, std::string_view tag) {
  return fmt::format(R"({{"id":"{}","type":"data.trend","x":0,"y":0,"w":10,"h":10,)"
                     R"("props":{{"pens":[{{"tag":{{"kind":"tag","tag":"{}"}}}}]}}}})",
                     id, tag);
}

// Fixture that puts the runtime routes on top of the signed-in account site. The services point at
// one another through raw pointers, so they are built in the order cat, svc, view, area and taken
// down from the other end.
class RuntimeSite : public testing::AccountSite {
 protected:
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<pages::Service> svc;
  std::unique_ptr<access::Service> view;
  std::unique_ptr<Runtime> area;
  testing::Browser admin, op;
  int64_t opID = 0;

  // The base SetUp has to run first: makeHooks, which creates cat, runs within it. A fatal failure
  // there returns from the base function alone, so it is checked here before cat is used.
  void SetUp() override {
    AccountSite::SetUp();
    if (HasFatalFailure()) return;
    // The ids are fixed because the expectations below name them directly. The two machines differ
    // in the case of their first letter, which lets a request for PRESS1 show that case is
    // ignored.
    exec(
        "INSERT INTO machines (id, name, protocol, ip) VALUES (1, 'Press1', 'modbus_tcp', 'h'),"
        " (2, 'press2', 'modbus_tcp', 'h')");
    exec(
        "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address)"
        " VALUES (1, 1, 'holding_register', 0, 99), (2, 2, 'holding_register', 0, 99),"
        " (3, 1, 'input_register', 0, 99)");
    // Tag 5 has a unit and is read-only, tag 9 is writable with an empty unit, and tag 12 repeats
    // the name speed on the other machine. The tag map expectations rest on these differences.
    exec(
        "INSERT INTO tags (id, group_id, machine_id, name, address, data_type, register_type,"
        " writable, unit) VALUES (5, 3, 1, 'speed', 0, 'INT16', 'input_register', false, 'rpm'),"
        " (9, 1, 1, 'temp', 1, 'INT16', 'holding_register', true, ''),"
        " (12, 2, 2, 'speed', 0, 'INT16', 'holding_register', false, '')");
    // The catalog object was created before these rows were inserted, so it is loaded again here.
    // Reload returns an error value, and false means it succeeded.
    ASSERT_FALSE(cat->Reload(ctx));
    admin = signedIn("admin", "admin");
    op = signedIn("olga", "user");
    opID = idOf("olga");
  }
  // Builds the services from the bottom up, since each constructor takes the ones before it, then
  // lets Register add the runtime routes to routes before the base's own hooks are made.
  RouteHooks makeHooks() override {
    cat = std::make_unique<catalog::Catalog>(pool());
    svc = pages::NewService(pool(), cat.get(), core::Logger());
    view = std::make_unique<access::Service>(pool(), *cat, svc.get(), core::Logger());
    RuntimeDeps d;
    d.pages = svc.get();
    d.view = view.get();
    d.cat = cat.get();
    d.db = &pool();
    // A fixed client count, which the status route is expected to report as active.
    d.clients = [] { return size_t{3}; };
    area = std::make_unique<Runtime>(*srv, std::move(d));
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  // area holds raw pointers to view, svc, cat and the pool, so it goes first; view goes before the
  // svc it was built on. The base is torn down last because the pool and the server belong to it.
  void TearDown() override {
    area.reset();
    view.reset();
    svc.reset();
    AccountSite::TearDown();
  }

  // A page published as version 1 with doc, granted to grantee (none: nobody).
  int64_t published(std::string_view publicID, std::string_view name, const std::string& doc,
                    std::optional<int64_t> grantee) {
    // Writes the rows directly instead of going through the page service. published_version 1
    // needs the matching page_versions row below, and draft and published document are the same
    // text. The slug comes from the name, so "Visible" is also reachable as /pages/visible.
    int64_t id = scalar<int64_t>(
        "INSERT INTO pages (public_id, name, slug, kind, draft, published_version)"
        " VALUES ($1, $2, $3, 'page', $4::jsonb, 1) RETURNING id",
        {publicID, name, pages::Slugify(name), doc});
    exec("INSERT INTO page_versions (page_id, version, document) VALUES ($1, 1, $2::jsonb)",
         {id, doc});
    // Without a grant the page is still published, which is how a test gets a page that exists but
    // is closed to olga.
    if (grantee)
      exec("INSERT INTO page_grants (page_id, user_id, level) VALUES ($1, $2, 'operate')",
           {id, *grantee});
    return id;
  }
  // Must follow the direct inserts of published, which do not tell the access view about new pages
  // or grants.
  void reload() { ASSERT_FALSE(view->Reload(ctx)); }

  // Text that does not parse becomes JSON null, so a comparison with it fails and a lookup in it
  // throws, rather than passing unnoticed.
  static json::value body(const Response& w) {
    auto v = core::ParseJSON(w.Body());
    return v ? *v : json::value();
  }
  // Gives an empty string when the answer is not an error envelope, so a wrong kind of answer
  // shows up as a plain mismatch.
  static std::string message(const Response& w) {
    json::value v = body(w);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").at("message").as_string());
  }
};

// What olga may fetch follows from the documents of the pages granted to her: the symbol versions
// placed there, the machines used and the images shown. The administrator is not bound by this.
TEST_F(RuntimeSite, SymbolsMachinesAndImagesFollowTheCallersPages) {
  pages::Actor a{idOf("admin"), "admin", ""};
  auto sym = svc->CreateSymbol(ctx, a, kSymbolBody);
  ASSERT_TRUE(sym) << sym.err().Text();
  // v merely counts two publishes. After them version 3 is the one placed on the page, version 2
  // exists but is on no page, and version 9 does not exist.
  for (int v = 2; v <= 3; ++v) {
    pages::PublishResult out;
    ASSERT_FALSE(svc->PublishSymbol(ctx, a, sym->ID, out));
  }
  const std::string symID = sym->PublicID;
  // One image for each way to be reached: on a granted page, on a page without a grant, and as the
  // header logo. The model file has a type that is not an image, for the header checks further
  // down.
  exec(
      "INSERT INTO assets (public_id, filename, mime, bytes, sha256) VALUES"
      " ('as_Shown12345', 'a.png', 'image/png', '\\x89504e47', 'x'),"
      " ('as_Hidden1234', 'b.png', 'image/png', '\\x89504e47', 'x'),"
      " ('as_Logo123456', 'c.png', 'image/png', '\\x89504e47', 'x'),"
      " ('as_Model12345', 'm.stl', 'model/stl', 'solid x', 'x')");
  // This page is olga's route to symbol version 3, the tag Press1.temp and the first image.
  published("pg_visible001", "Visible",
            pageDoc("pg_visible001",
                    fmt::format(R"([{{"id":"s1","type":"symbol","x":0,"y":0,"w":64,"h":48,)"
                                R"("symbolId":"{}","symbolVersion":3}},{}])",
                                symID, trend("t1", "Press1.temp")),
                    R"(,"backgroundImage":"as_Shown12345")"),
            opID);
  // A page whose machine parameter may show Press1.
  published("pg_machine001", "Machine",
            R"({"id":"pg_machine001","kind":"page","canvas":{"width":0,"height":0},)"
            R"("parameters":[{"name":"machine","type":"machine",)"
            R"("allowedMachines":{"machines":["Press1"]}}],"components":[],"popups":[]})",
            opID);
  // Here are the one use of press2 and of the second image, on a page nobody was granted, so both
  // must stay out of olga's reach.
  published("pg_hidden0001", "Hidden",
            pageDoc("pg_hidden0001", "[" + trend("t2", "press2.speed") + "]",
                    R"(,"backgroundImage":"as_Hidden1234")"),
            std::nullopt);
  reload();
  // Works on a copy and sets it back as a whole. The logo is on no page, so olga's 200 for it
  // below comes from this setting.
  RuntimeSettings rs = *srv->runtimeSettings();
  rs.header.logo = "as_Logo123456";
  srv->SetRuntimeSettings(rs);

  // An empty message means that the status alone is checked. For olga, press2 and a machine that
  // does not exist give the same 404 text, so the answer does not tell her which names are real.
  // Pages differ: a closed one is 403 and an unknown one 404.
  struct {
    testing::Browser* who;
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {&op, "/symbols/" + symID + "/3", 200, ""},
      {&op, "/symbols/" + symID + "/2", 403, "You do not have access to this symbol."},
      {&op, "/symbols/" + symID + "/0", 404, "Not found"},
      {&admin, "/symbols/" + symID + "/2", 200, ""},
      {&admin, "/symbols/" + symID + "/9", 404, "Symbol version not found."},
      {&op, "/machines/PRESS1/tagmap", 200, ""},
      {&op, "/machines/press2/tagmap", 404, "This machine is not on any of your pages."},
      {&op, "/machines/nosuch/tagmap", 404, "This machine is not on any of your pages."},
      {&op, "/assets/as_Shown12345", 200, ""},
      {&op, "/assets/as_Hidden1234", 404, "This image is not on any of your pages."},
      {&op, "/assets/as_Logo123456", 200, ""},
      {&admin, "/assets/as_Gone12345", 404, "Image not found."},
      {&op, "/pages/visible", 200, ""},
      {&op, "/pages/pg_visible001", 200, ""},
      {&op, "/pages/hidden", 403, "You do not have access to this page."},
      {&op, "/pages/nosuch", 404, "This page does not exist or is not published."},
  };
  for (const auto& c : cases) {
    Response w = call(*c.who, "GET", "/app" + c.path);
    EXPECT_EQ(w.Status(), c.status) << c.path << " " << w.Body();
    if (!c.message.empty()) {
      EXPECT_EQ(message(w), c.message) << c.path;
    }
  }

  // A stored model/stl goes out as a plain byte stream, and nosniff keeps the browser from
  // guessing another type. The max-age of 86400 seconds is one day.
  Response model = call(admin, "GET", "/app/assets/as_Model12345");
  ASSERT_EQ(model.Status(), 200);
  EXPECT_EQ(model.Header().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(model.Header().Get("Cache-Control"), "private, max-age=86400, immutable");
  EXPECT_EQ(model.Header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(model.Body(), "solid x");

  // The answer uses the stored spelling Press1 although PRESS1 was asked for. Names starting with
  // $ have negative ids, so they cannot collide with tag rows. temp has an empty unit and is
  // missing from units; limits lists 9, the writable tag, and not the read-only 5. Comparing JSON
  // objects ignores the order of keys.
  Response map = call(op, "GET", "/app/machines/PRESS1/tagmap");
  EXPECT_EQ(body(map), json::parse(R"({"machine":"Press1","id":1,
      "tags":{"$last_seen":-19,"$latency_ms":-18,"$overruns":-20,"$status":-17,"speed":5,"temp":9},
      "units":{"-18":"ms","5":"rpm"},"limits":{"9":{}}})"));

  Response page = call(op, "GET", "/app/pages/visible");
  json::object p = body(page).as_object();
  // The keys are collected into a vector because object equality would not notice a changed order,
  // while iteration follows the order in the response.
  std::vector<std::string> keys;
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "slug", "kind", "icon", "version",
                                            "level", "document", "tagMap", "units", "limits",
                                            "symbols", "machines"}));
  EXPECT_EQ(p.at("level"), json::value("operate"));
  // Symbols are keyed by public id and version joined with @, so two versions of one symbol could
  // stand side by side on a page.
  EXPECT_TRUE(p.at("symbols").as_object().contains(symID + "@3"));
  EXPECT_EQ(p.at("limits"), json::parse(R"({"9":{}})"));

  // The two threes have different sources: tags matches the three rows inserted in SetUp, active
  // the number returned by the clients callback.
  Response status = call(op, "GET", "/app/status");
  EXPECT_EQ(body(status).at("tags"), json::value(3));
  EXPECT_EQ(body(status).at("active"), json::value(3));
}

// The page is created through the service and never published, so whatever the preview shows comes
// from the draft.
TEST_F(RuntimeSite, PreviewResolvesTheDraft) {
  pages::Actor a{idOf("admin"), "admin", ""};
  auto pg = svc->Create(ctx, a, pages::CreateRequest{.Name = "Line 1", .Kind = "page"});
  ASSERT_TRUE(pg) << pg.err().Text();
  const std::string base = fmt::format("/admin/pages/{}/preview", pg->Summary.ID);
  Response w = call(admin, "GET", base);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::object p = body(w).as_object();
  // Version 0 stands for a draft with no published version, and the administrator gets the operate
  // level without a grant.
  EXPECT_EQ(p.at("version"), json::value(0));
  EXPECT_EQ(p.at("level"), json::value("operate"));
  EXPECT_EQ(p.at("draft"), json::value(true));
  EXPECT_EQ(p.at("draftRev"), json::value(pg->Summary.DraftRev));
  EXPECT_TRUE(p.at("machines").as_array().empty());

  // An asUser that is not a number is a field error, 422, whereas a well-formed id with no account
  // behind it is 404.
  Response bad = call(admin, "GET", base + "?asUser=abc");
  EXPECT_EQ(bad.Status(), 422);
  EXPECT_EQ(message(bad), "asUser must be a user id");
  EXPECT_EQ(body(bad).at("error").at("field"), json::value("asUser"));
  EXPECT_EQ(call(admin, "GET", base + "?asUser=987654").Status(), 404);
  // Never published: nobody but the preview sees it.
  Response as = call(admin, "GET", base + "?asUser=" + std::to_string(opID));
  EXPECT_EQ(body(as).at("level"), json::value("none"));
  // An unknown page id is also 404, even for an administrator.
  EXPECT_EQ(call(admin, "GET", "/admin/pages/424242/preview").Status(), 404);
}

// Follows notes from creation through listing to removal. With just this one page published, temp
// (9) is the tag olga can see; speed (5) and the other machine's tag (12) are on no page of hers.
TEST_F(RuntimeSite, TrendNotes) {
  published("pg_visible001", "Visible",
            pageDoc("pg_visible001", "[" + trend("t1", "Press1.temp") + "]"), opID);
  reload();
  testing::Browser viewer = signedIn("vera", "viewer");
  testing::Browser sup = signedIn("sam", "supervisor");
  // Times are taken from the site's own clock, not the system's, so the limits on future times
  // below can be tested to the second.
  const std::string now = core::FormatTime(clock.Now());
  // tags is JSON text such as [5, 9]. An empty ts leaves the key out altogether, which is the
  // missing time case.
  auto note = [](std::string_view text, std::string_view ts, std::string_view tags) {
    json::object o{{"text", text}, {"tagIds", json::parse(tags)}};
    if (!ts.empty()) o["ts"] = ts;
    return json::serialize(o);
  };
  // Each é takes two bytes in UTF-8, so this is 500 characters but 1000 bytes. It is accepted
  // below while 501 characters are refused, which shows that the limit counts characters.
  std::string text500;
  for (int i = 0; i < 500; ++i) text500 += "é";
  // Each refused case breaks one rule, and field names the input at fault. A time 59 s ahead is
  // accepted and 61 s is refused, so the allowance for clocks running ahead ends between them. The
  // last case alone stores a note.
  struct {
    testing::Browser* who;
    std::string body;
    int status;
    std::string field;
  } cases[] = {
      {&viewer, note("x", now, "[9]"), 403, ""},
      {&op, note("  ", now, "[9]"), 422, "text"},
      {&op, note(text500 + "é", now, "[9]"), 422, "text"},
      {&op, note("x", "", "[9]"), 422, "ts"},
      {&op, note("x", core::FormatTime(clock.Now() + 61s), "[9]"), 422, "ts"},
      {&op, note("x", now, "[5]"), 422, "tagIds"},
      {&op, note(text500, core::FormatTime(clock.Now() + 59s), "[9]"), 201, ""},
  };
  for (const auto& c : cases) {
    Response w = call(*c.who, "POST", "/app/annotations", c.body);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (!c.field.empty()) {
      EXPECT_EQ(body(w).at("error").at("field"), json::value(c.field));
    }
  }
  // A note on 5 and 9, written by an administrator, is listed with only 9 for olga.
  Response both = call(admin, "POST", "/app/annotations", note(" pump swapped ", now, "[5, 9]"));
  ASSERT_EQ(both.Status(), 201) << both.Body();
  // The spaces around the text were removed before it was stored.
  EXPECT_EQ(body(both).at("text"), json::value("pump swapped"));
  int64_t bothID = body(both).at("id").to_number<int64_t>();
  // The first stored note is dated 59 s ahead; after two minutes both notes lie in the past.
  clock.Advance(2min);
  // Neither a tag olga cannot see (12) nor a word that is no number (x) makes the request fail;
  // the notes on 9 still come back.
  Response list = call(op, "GET", "/app/annotations?tagIds=12,%20x%20,9");
  ASSERT_EQ(list.Status(), 200) << list.Body();
  json::array notes = body(list).as_array();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].at("tagIds"), json::parse("[9]"));
  // Asking for no tags yields an empty list, not an error and not every note.
  EXPECT_EQ(call(op, "GET", "/app/annotations").Body(), "[]\n");
  // Of the two notes so far, the administrator's alone was written on tag 5.
  EXPECT_EQ(body(call(admin, "GET", "/app/annotations?tagIds=5")).as_array().size(), 1u);

  // Removal: by the author's account or an administrator.
  Response mine = call(op, "POST", "/app/annotations", note("mine", now, "[9]"));
  int64_t mineID = body(mine).at("id").to_number<int64_t>();
  // A supervisor is refused too, so a role above user is not enough to remove someone else's note.
  Response refused = call(sup, "DELETE", fmt::format("/app/annotations/{}", mineID));
  EXPECT_EQ(refused.Status(), 403);
  EXPECT_EQ(message(refused), "Only its author or an administrator can remove a note.");
  EXPECT_EQ(call(op, "DELETE", fmt::format("/app/annotations/{}", bothID)).Status(), 403);
  // A new account that takes the name of a deleted author cannot remove the note.
  exec("UPDATE trend_annotations SET created_by_id = NULL WHERE id = $1", {mineID});
  // Olga's name still matches the note, but the author's id is gone, and the id is what decides.
  EXPECT_EQ(call(op, "DELETE", fmt::format("/app/annotations/{}", mineID)).Status(), 403);
  EXPECT_EQ(call(admin, "DELETE", fmt::format("/app/annotations/{}", mineID)).Status(), 204);
  // A second removal finds nothing and says so, instead of repeating the 204.
  Response again = call(admin, "DELETE", fmt::format("/app/annotations/{}", mineID));
  EXPECT_EQ(again.Status(), 404);
  EXPECT_EQ(message(again), "Note not found.");
  Response word = call(admin, "DELETE", "/app/annotations/abc");
  EXPECT_EQ(word.Status(), 422);
  EXPECT_EQ(message(word), "Bad id");
  // Three notes were stored (the 500-character one, the pump note and "mine") and one was removed:
  // 3 + 1 = 4. Refused attempts leave no entry.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'annotation'"), 4);
}

}  // namespace
}  // namespace kel::api
