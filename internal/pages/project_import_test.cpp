// Project import: the routines that rewrite documents and word warnings, the data tables
// of a file, and whole imports across two databases, including the published pages and
// the references that follow a kept or renamed page.
#include <gmock/gmock.h>

#include <boost/json.hpp>

#include "internal/model/errors.hpp"
#include "internal/pages/export_tables.hpp"
#include "internal/pages/project.hpp"
#include "internal/pages/project_import.hpp"
#include "internal/pages/publish.hpp"
#include "internal/pages/publish_testing.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/machines_testing.hpp"
#include "internal/tablelog/manage.hpp"

namespace kel::pages {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both strings come by value and are moved in; the fields not set here keep their defaults, so the
// entry is a plain page link without children.
NavItem link(std::string label, std::string pageID) {
  NavItem n;
  n.Kind = "page";
  n.Label = std::move(label);
  n.PageID = std::move(pageID);
  return n;
}

// An id counts only as a whole string or directly before an "@". "pg_ab" starts with pg_a but goes
// on with a letter, and "a pg_a" has the id in the middle, so both stay as they are.
TEST(ImportRoutines, RewriteIDsChangesWholeStringsAndPinnedReferencesOnly) {
  const IDRenames r = {{"pg_a", "pg_z"}, {"sym_s", "sym_t"}};
  struct tc {
    std::string in, want;
  } cases[] = {
      {R"({"pageId":"pg_a"})", R"({"pageId":"pg_z"})"},
      {R"({"pg_a":1})", R"({"pg_z":1})"},
      {R"({"symbolId":"sym_s@3"})", R"({"symbolId":"sym_t@3"})"},
      {R"({"x":"pg_ab","y":"a pg_a","z":"pg_a b"})", R"({"x":"pg_ab","y":"a pg_a","z":"pg_a b"})"},
      // Escaped quotes sit inside a string: the id after them is not a whole string.
      {R"({"t":"say \"pg_a\" now","u":"pg_a"})", R"({"t":"say \"pg_a\" now","u":"pg_z"})"},
      {R"({"t":"end\\","u":"pg_a"})", R"({"t":"end\\","u":"pg_z"})"},
      {R"(["pg_a","sym_s","pg_a@"])", R"(["pg_z","sym_t","pg_z@"])"},
  };
  for (const tc& c : cases) EXPECT_EQ(rewriteIDs(c.in, r), c.want) << c.in;
}

// 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. A detour through
// double would print ...992, so this case fails if integers lose their own type on the way.
TEST(ImportRoutines, SetFieldSortsKeysAndKeepsBigIntegers) {
  EXPECT_EQ(setField(R"({"z":9007199254740993,"a":0.1,"name":"old","s":"<b>"})",
                     {{"name", boost::json::value("new")}, {"id", boost::json::value("pg_1")}}),
            R"({"a":0.1,"id":"pg_1","name":"new","s":"\u003cb\u003e","z":9007199254740993})");
  EXPECT_EQ(setField("[1]", {{"id", boost::json::value("x")}}), "[1]");
  // A parse failure is not reported: the caller gets its own text back and cannot tell it from a
  // document that needed no change.
  EXPECT_EQ(setField("not json", {{"id", boost::json::value("x")}}), "not json");
}

// Five names are written out and the rest only counted: six names give "and 1 more", seven give
// "and 2 more". An empty list gives an empty string, with no "and 0 more".
TEST(ImportRoutines, ShortListAndErrorSentences) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(shortList({}), "");
  EXPECT_EQ(shortList({names.begin(), names.begin() + 5}), "a, b, c, d, e");
  EXPECT_EQ(shortList({names.begin(), names.begin() + 6}), "a, b, c, d, e and 1 more");
  EXPECT_EQ(shortList(names), "a, b, c, d, e and 2 more");

  // Two field errors go in, and the sentence shown is that of the first one added. The words given
  // to Wrap, "save" and "x" below, must not reach the user either.
  model::Errors fe;
  fe.add("name", "Use letters first.");
  fe.add("columns", "Second.");
  struct tc {
    kel::Err err;
    std::string want;
  } cases[] = {
      {kel::Err::Wrap(model::AsError(fe), "save"), "Use letters first."},
      {store::NewConflict("NAME_TAKEN", "name", "That name is taken."), "That name is taken."},
      {kel::Err::Wrap(core::E("VALIDATION_FAILED", "Too long."), "x"), "Too long."},
      {kel::Err::New("plain failure"), "plain failure"},
  };
  for (const tc& c : cases) EXPECT_EQ(importErrText(c.err), c.want);
}

// The same leaf is used inside the folder and at the top level, so the rename has to be applied at
// both depths; pg_b has no entry in the map and must stay.
TEST(ImportRoutines, RewriteNavFollowsRenamesInChildren) {
  NavItem leaf = link("A", "pg_a");
  NavItem folder;
  folder.Kind = "folder";
  folder.Children = {leaf, link("B", "pg_b")};
  std::vector<NavItem> out = rewriteNav({folder, leaf}, {{"pg_a", "pg_z"}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Children[0].PageID, "pg_z");
  EXPECT_EQ(out[0].Children[1].PageID, "pg_b");
  EXPECT_EQ(out[1].PageID, "pg_z");
}

constexpr std::string_view kRect = R"({"id":"r1","type":"basic.rect","x":0,"y":0,"w":5,"h":5})";
// The body has no id: the tests read the public id from what CreateSymbol returns and, where a
// file needs one inside the document, add it with setField.
constexpr std::string_view kSymbolBody =
    R"({"schemaVersion":1,"name":"Motor","width":64,"height":48,"parameters":[],)"
    R"("components":[{"id":"body","type":"basic.ellipse","x":0,"y":0,"w":64,"h":48}]})";

// fmt reads doubled braces as literal ones, so the single {} near the end is the one place filled
// in, with the public id of the page to open. A brace added to this JSON has to be doubled too.
std::string navButton(std::string_view target) {
  return fmt::format(
      R"({{"id":"n1","type":"control.button","x":0,"y":0,"w":10,"h":10,)"
      R"("bindings":{{"value":{{"kind":"static"}}}},"actions":[{{"id":"a1","trigger":"click",)"
      R"("timing":"onUp","command":{{"type":"navigate","pageId":"{}"}}}}]}})",
      target);
}

// A catalog that can never load: the reload after an import fails.
class brokenQ final : public store::Q {
 public:
  Result<store::CommandTag> Exec(const core::Context&, std::string_view,
                                 const store::Args&) override {
    return kel::Err::New("database gone");
  }
  Result<store::Rows> Query(const core::Context&, std::string_view, const store::Args&) override {
    return kel::Err::New("database gone");
  }
  // QueryRow has no Result to return, so the error travels inside the RowResult instead.
  store::RowResult QueryRow(const core::Context&, std::string_view, const store::Args&) override {
    return store::RowResult(kel::Err::New("database gone"));
  }
};

// The inherited service, pool and actor A are the installation that exports, or the only one in a
// test; "other" is the second one. Each has its own database, so row ids of one mean nothing in
// the other and public ids link them.
class Import : public testing::PubTest {
 protected:
  // A second, empty installation to import into.
  struct other {
    // Members are destroyed in reverse order, so the database, declared first, goes last, after
    // the store that has connections to it.
    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<store::Store> st;
    std::unique_ptr<catalog::Catalog> cat;
    std::unique_ptr<Service> svc;
    Actor actor;  // an administrator of this installation
    // Valid only once fresh() has opened the store; before that st is null.
    store::Pool& pool() { return st->Pool(); }
    // The service was built on the pool and the catalog, and the catalog on a database handle, so
    // they go in that order before the store closes. The store is null when fresh() gave up before
    // opening it.
    ~other() {
      svc.reset();
      cat.reset();
      if (st) st->Close();
    }
  };
  // Returns null after recording a failure, so callers must check the pointer. EXPECT is used with
  // an explicit return because the ASSERT macros return nothing and do not compile in a function
  // with a result. A catalogDB passed in stays the caller's and has to outlive the returned
  // object.
  std::unique_ptr<other> fresh(store::Q* catalogDB = nullptr) {
    auto o = std::make_unique<other>();
    auto d = pgtest::FreshDatabase();
    EXPECT_TRUE(d) << d.err().Text();
    if (!d) return nullptr;
    o->db = std::move(*d);
    auto s = store::Store::Open(ctx, o->db->URL());
    EXPECT_TRUE(s) << s.err().Text();
    if (!s) return nullptr;
    o->st = std::move(*s);
    // Only the catalog gets the substitute; the service below still works on the real pool. That
    // is how a test lets writes succeed while catalog loads fail.
    o->cat = std::make_unique<catalog::Catalog>(catalogDB ? *catalogDB : o->st->Pool());
    o->svc = NewService(o->st->Pool(), o->cat.get(), core::Logger());
    // The id is read back from the inserted row, so the actor names a user of this database and
    // not one of the fixture's.
    o->actor = {scalarOn<int64_t>(o->pool(),
                                  "INSERT INTO users (username, password_hash, role)"
                                  " VALUES ('bob', 'x', 'admin') RETURNING id"),
                "bob", ""};
    return o;
  }
  // On an error the failure is recorded with the SQL and a zero value comes back; the test goes
  // on, so a second mismatch after it may be only a consequence.
  template <class T>
  T scalarOn(store::Q& q, std::string_view sql, const store::Args& args = {}) {
    T v{};
    kel::Err e = q.QueryRow(ctx, sql, args).Scan(v);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return v;
  }
  // The project goes through the real zip and back through ReadProject, so the tests import what
  // survives writing and reading, not the structures in memory.
  ReadResult exported(bool machines = true) {
    std::string zip;
    kel::Err e = svc->Export(ctx, A, machines, "1.0.0", "Riverside", zip);
    EXPECT_FALSE(e) << e.Text();
    auto r = ReadProject(zip);
    EXPECT_TRUE(r) << r.err().Text();
    return r ? std::move(*r) : ReadResult{};
  }
  // ASSERT in a helper leaves only the helper: the calling test runs on after a failed publish,
  // with the failure recorded.
  void publish(const Page& p) {
    PublishResult r;
    kel::Err e = svc->Publish(ctx, A, p.Summary.ID, "v", r);
    ASSERT_FALSE(e) << e.Text() << " " << issuesJSON(r.Issues);
  }
  // The callback can return only an error, so the new id leaves through the captured variable; it
  // stays 0 when the save fails. Columns follow the order of the tags given.
  int64_t dataTable(std::string name, std::vector<int64_t> tags) {
    tablelog::Request req;
    req.Name = std::move(name);
    for (int64_t t : tags) req.Columns.push_back({0, t, "", 0});
    int64_t id = 0;
    kel::Err e = store::InTx(ctx, pool(), [&](store::Tx& tx) -> kel::Err {
      auto s = tablelog::Save(ctx, tx, "ann", 0, req);
      if (!s) return s.err();
      id = s->Table.ID;
      return {};
    });
    EXPECT_FALSE(e) << e.Text();
    return id;
  }
  // A populated installation: a line with the machine, a published page whose draft
  // moved on, a published popup, a published symbol, an image, a menu, a data table.
  void populate() {
    exec("INSERT INTO lines (name, slug) VALUES ('Hall A', 'hall-a')");
    // The subquery without a condition works because exactly one line exists at this point; with a
    // second line PostgreSQL would refuse it for returning more than one row.
    exec("UPDATE machines SET line_id = (SELECT id FROM lines), ip = '192.168.1.50' WHERE id = 1");
    exec("UPDATE tags SET write_min = 0, write_max = 100");
    // The popup is created before "Line", so its public id is known for the button below and it is
    // the first page of the export; the tests rely on "Line" being Pages[1].
    Page pop = create("Pop", "popup");
    saveComponents(pop, "[" + std::string(kRect) + "]");
    publish(pop);
    Page line = create("Line");
    saveComponents(line, "[" + std::string(kRect) + "]");
    publish(line);
    // This save is not published: the published version of "Line" keeps the rectangle while its
    // draft holds the button. Tests that compare both documents need this difference.
    saveComponents(line, "[" + navButton(pop.Summary.PublicID) + "]");
    auto sym = svc->CreateSymbol(ctx, A, kSymbolBody);
    ASSERT_TRUE(sym) << sym.err().Text();
    PublishResult pr;
    ASSERT_FALSE(svc->PublishSymbol(ctx, A, sym->ID, pr));
    // Eight bytes of PNG signature and the four of "rest" make the 12 given as length; change the
    // literal and the count together.
    ASSERT_TRUE(svc->UploadAsset(ctx, A, "logo.png", std::string("\x89PNG\r\n\x1A\nrest", 12)));
    ASSERT_FALSE(svc->PutNavigation(ctx, A, {link("Line", line.Summary.PublicID)}));
    dataTable("line_log", {1, 2});
  }
};

TEST_F(Import, RoundTripIntoAnEmptyInstallationAndBack) {
  populate();
  ReadResult file = exported();
  auto dst = fresh();
  ASSERT_TRUE(dst);
  auto items = dst->svc->ImportPreview(ctx, file.project);
  ASSERT_TRUE(items) << items.err().Text();
  std::vector<std::string> seen;
  // Public ids differ from run to run, so the key is cut at the colon. "navigation" has none: find
  // returns npos and substr keeps the whole key.
  for (const ImportItem& it : *items)
    seen.push_back(it.Key.substr(0, it.Key.find(':')) + " " + it.Status + " " + it.Choice);
  EXPECT_THAT(seen, ElementsAre("asset new create", "symbol new create", "page new create",
                                "page new create", "machine new create", "table new create",
                                "navigation new overwrite"));

  // With no choices given, each item takes the one the preview suggested.
  auto res = dst->svc->Import(ctx, dst->actor, file.project, file.entries, {});
  ASSERT_TRUE(res) << res.err().Text();
  // One asset, one symbol, two pages, one machine and one data table make six; the menu was
  // written too but is not counted.
  EXPECT_EQ(res->Created, 6) << ::testing::PrintToString(res->Warnings);
  // Only the two pages count here, although the symbol gets its version as well, as the
  // symbol_versions check below shows.
  EXPECT_EQ(res->Published, 2);
  EXPECT_THAT(res->Warnings, ElementsAre());
  ASSERT_EQ(res->TableIDs.size(), 1u);

  store::Pool& q = dst->pool();
  // Pages: the new version is the file's published document; the moved-on draft came
  // back; the popup went first.
  for (const ProjectPage& pg : file.project.Pages) {
    SCOPED_TRACE(pg.Name);
    const std::string pubHere = scalarOn<std::string>(
        q,
        "SELECT v.document::text FROM pages p JOIN page_versions v ON v.page_id = p.id"
        " AND v.version = p.published_version WHERE p.public_id = $1",
        {pg.PublicID});
    // Compared as JSON values because the text PostgreSQL returns has its own spacing and key
    // order. Both pages of populate() were published, so Published has a value.
    EXPECT_TRUE(jsonEqual(pubHere, *pg.Published)) << pubHere;
    EXPECT_TRUE(
        jsonEqual(scalarOn<std::string>(q, "SELECT draft::text FROM pages WHERE public_id = $1",
                                        {pg.PublicID}),
                  pg.Draft));
    EXPECT_EQ(
        scalarOn<std::string>(q,
                              "SELECT note FROM page_versions v JOIN pages p ON p.id = v.page_id"
                              " WHERE p.public_id = $1",
                              {pg.PublicID}),
        "Imported");
  }
  EXPECT_EQ(scalarOn<std::string>(q,
                                  "SELECT string_agg(p.kind, ',' ORDER BY v.published_at, p.id)"
                                  " FROM page_versions v JOIN pages p ON p.id = v.page_id"),
            "popup,page");
  // Symbols, assets with their digest, the menu, lines, machines, the data table and its
  // history table.
  EXPECT_EQ(scalarOn<int64_t>(q, "SELECT count(*) FROM symbol_versions"), 1);
  EXPECT_EQ(scalarOn<std::string>(q, "SELECT encode(bytes, 'hex') || ' ' || sha256 FROM assets"),
            scalar<std::string>("SELECT encode(bytes, 'hex') || ' ' || sha256 FROM assets"));
  EXPECT_EQ(scalarOn<std::string>(q,
                                  "SELECT string_agg(p.public_id, ',') FROM navigation_items n"
                                  " JOIN pages p ON p.id = n.page_id"),
            file.project.Pages[1].PublicID);
  EXPECT_EQ(scalarOn<std::string>(q,
                                  "SELECT l.name FROM machines m JOIN lines l ON l.id = m.line_id"
                                  " WHERE m.name = 'press1'"),
            "Hall A");
  EXPECT_EQ(scalarOn<int64_t>(q, "SELECT count(*) FROM data_table_columns WHERE active"), 2);
  // to_regclass returns null for a table that does not exist, where a plain cast to regclass would
  // raise an error and hide the comparison.
  EXPECT_TRUE(scalarOn<bool>(q, "SELECT to_regclass('data.line_log') IS NOT NULL"));
  EXPECT_THAT(
      scalarOn<std::string>(q, "SELECT details::text FROM audit_log WHERE action = 'import'"),
      HasSubstr(R"("created": 6)"));

  // The same file into the installation that wrote it: nothing to do but the audit.
  auto again = svc->ImportPreview(ctx, file.project);
  ASSERT_TRUE(again);
  seen.clear();
  for (const ImportItem& it : *again) seen.push_back(it.Status + " " + it.Choice);
  // The menu reads "conflict" even though it came from this installation; its default is then
  // "skip", so a menu already here is replaced only when the user asks.
  EXPECT_THAT(seen, ElementsAre("same skip", "same skip", "same skip", "same skip", "same skip",
                                "same skip", "conflict skip"));
  // Row counts alone would miss a draft saved again with the same content, so the highest
  // draft_rev is part of the snapshot. The second reading subtracts one from the audit count for
  // the import's own entry.
  const std::string before = scalar<std::string>(
      "SELECT (SELECT count(*) FROM pages) || ' ' || (SELECT count(*) FROM page_versions) || ' ' ||"
      " (SELECT count(*) FROM symbol_versions) || ' ' || (SELECT count(*) FROM assets) || ' ' ||"
      " (SELECT max(draft_rev) FROM pages) || ' ' || (SELECT count(*) FROM audit_log)");
  auto none = svc->Import(ctx, A, file.project, file.entries, {});
  ASSERT_TRUE(none) << none.err().Text();
  EXPECT_EQ(none->Created + none->Updated + none->Published, 0);
  EXPECT_EQ(none->Skipped, 6);  // the menu is no counted item
  EXPECT_EQ(scalar<std::string>(
                "SELECT (SELECT count(*) FROM pages) || ' ' || (SELECT count(*) FROM page_versions)"
                " || ' ' || (SELECT count(*) FROM symbol_versions) || ' ' ||"
                " (SELECT count(*) FROM assets) || ' ' || (SELECT max(draft_rev) FROM pages) || ' '"
                " || (SELECT count(*) - 1 FROM audit_log)"),
            before);
  EXPECT_EQ(scalar<std::string>("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1"), "import");
}

TEST_F(Import, AFailedCatalogReloadStillPublishesAndKeepsDrafts) {
  populate();
  ReadResult file = exported();
  // Declared before dst, so it is destroyed after the catalog that uses it.
  brokenQ broken;
  auto dst = fresh(&broken);
  ASSERT_TRUE(dst);
  auto res = dst->svc->Import(ctx, dst->actor, file.project, file.entries, {});
  ASSERT_TRUE(res) << res.err().Text();
  EXPECT_EQ(res->Published, 2) << ::testing::PrintToString(res->Warnings);
  EXPECT_EQ(res->TableIDs.size(), 1u);
  // "Line" is the page whose draft differs from its published version. An import that stopped
  // after publishing would leave the rectangle here instead of the button.
  const ProjectPage& line = file.project.Pages[1];
  EXPECT_TRUE(jsonEqual(
      scalarOn<std::string>(dst->pool(), "SELECT draft::text FROM pages WHERE public_id = $1",
                            {line.PublicID}),
      line.Draft));
}

TEST_F(Import, OverwriteBySlugKeepsThisPageAndRenameFollowsEverywhere) {
  // Here: page "Line" in the menu, and "Other" navigating to it.
  Page here = create("Line");
  Page other = create("Other");
  saveComponents(other, "[" + navButton(here.Summary.PublicID) + "]");
  ASSERT_FALSE(svc->PutNavigation(ctx, A, {link("Line", here.Summary.PublicID)}));
  // The file: its own "Line" (another id, the same slug) and a page that navigates to it
  // and pins it in a text.
  Project p;
  p.Format = 1;
  const std::string fileID = "pg_FileLine01";
  // The id stands in the record and in the document, and both must follow. The nullopt at the end
  // means the page was never published, so the file has only a draft for it.
  p.Pages.push_back({fileID, "Line", "line", "page", "",
                     R"({"schemaVersion":1,"id":"pg_FileLine01","name":"Line","slug":"line",)"
                     R"("kind":"page","width":800,"height":600,"components":[]})",
                     std::nullopt});
  p.Pages.push_back({"pg_FileNext01", "Next", "next", "page", "",
                     R"({"schemaVersion":1,"id":"pg_FileNext01","name":"Next","slug":"next",)"
                     R"("kind":"page","width":800,"height":600,"components":[)" +
                         navButton(fileID) +
                         R"(,{"id":"t1","type":"basic.text","x":0,"y":0,)"
                         R"("w":5,"h":5,"name":"pg_FileLine01@2"}]})",
                     std::nullopt});
  p.Navigation = R"([{"kind":"page","label":"L","pageId":"pg_FileLine01"}])";

  // A choice outside the known words refuses the whole import, and the error's field is the item
  // key, so the caller can point at the item.
  auto bad = svc->Import(ctx, A, p, {}, {{"page:" + fileID, "replace"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(testing::codeOf(bad.err()), "VALIDATION_FAILED");
  EXPECT_EQ(testing::asError(bad.err())->Field, "page:" + fileID);
  // "create" is a valid word, but the slug is taken here. The error ends the import instead of
  // becoming a warning, and its text names the item.
  auto conflict = svc->Import(ctx, A, p, {}, {{"page:" + fileID, "create"}});
  ASSERT_FALSE(conflict);
  EXPECT_THAT(conflict.err().Text(), HasSubstr("page Line: NAME_TAKEN"));

  // "Line" is matched by slug and keeps the id it has here, so the file's id becomes a rename to
  // that id. "Next" has no choice and takes its default, "create", hence one updated and one
  // created.
  auto res = svc->Import(ctx, A, p, {}, {{"page:" + fileID, "overwrite"}});
  ASSERT_TRUE(res) << res.err().Text();
  EXPECT_EQ(res->Updated, 1);
  EXPECT_EQ(res->Created, 1);
  EXPECT_EQ(scalar<std::string>("SELECT public_id FROM pages WHERE slug = 'line'"),
            here.Summary.PublicID);
  const std::string next = draftOf(scalar<int64_t>("SELECT id FROM pages WHERE slug = 'next'"));
  // The space after the colon is how PostgreSQL prints jsonb, so these strings do not match the
  // compact form of the file.
  EXPECT_THAT(next, HasSubstr("\"pageId\": \"" + here.Summary.PublicID + "\""));
  EXPECT_THAT(next, HasSubstr("\"" + here.Summary.PublicID + "@2\""));
  EXPECT_THAT(next, ::testing::Not(HasSubstr(fileID)));
  EXPECT_THAT(draftOf(here.Summary.ID), HasSubstr("\"id\": \"" + here.Summary.PublicID + "\""));
  auto nav = svc->Navigation(ctx);
  ASSERT_TRUE(nav);
  ASSERT_EQ(nav->size(), 1u);
  EXPECT_EQ((*nav)[0].PageID, here.Summary.PublicID);

  // Rename: a new pg_ id, the slug with -2, and every reference and the menu follow.
  exec("DELETE FROM navigation_items");
  // "Next" exists since the import above and needs "overwrite" to be written again. It starts from
  // the file's text, which still has the file's id, so the new rename applies in full.
  auto renamed = svc->Import(ctx, A, p, {},
                             {{"page:" + fileID, "rename"}, {"page:pg_FileNext01", "overwrite"}});
  ASSERT_TRUE(renamed) << renamed.err().Text();
  const std::string newID =
      scalar<std::string>("SELECT public_id FROM pages WHERE slug = 'line-2'");
  EXPECT_TRUE(newID.starts_with("pg_")) << newID;
  EXPECT_NE(newID, fileID);
  const std::string next2 = draftOf(scalar<int64_t>("SELECT id FROM pages WHERE slug = 'next'"));
  EXPECT_THAT(next2, HasSubstr("\"pageId\": \"" + newID + "\""));
  EXPECT_THAT(next2, HasSubstr("\"" + newID + "@2\""));
  nav = svc->Navigation(ctx);
  ASSERT_TRUE(nav);
  ASSERT_EQ(nav->size(), 1u);
  EXPECT_EQ((*nav)[0].PageID, newID);
}

TEST_F(Import, DataTablesTakeTheTagsFoundHere) {
  exec("INSERT INTO data_tables (name) VALUES ('kept')");
  ProjectDataTable three;
  three.Name = "three";
  three.LogMode = "interval";
  three.IntervalMs = 1000;
  three.RetentionDays = 30;
  three.Enabled = true;
  // Tags are found without regard to letter case: PRESS1/Speed matches press1/speed. Only "gone"
  // is missing, so two of the three columns remain.
  three.Columns = {
      {{"PRESS1", "Speed"}, "", 0}, {{"press1", "gone"}, "", 0}, {{"press1", "setpoint"}, "", 0}};
  // A missing trigger tag does not stop the table: it joins the missing columns in the same
  // warning, and the table is saved without a trigger.
  three.TriggerTag = ProjectTagRef{"press1", "nothere"};
  ProjectDataTable none = three;
  none.Name = "none";
  none.TriggerTag.reset();
  none.Columns.clear();
  // Seven machines, m0 to m6, none of them here: two more than the five names a warning writes
  // out, so the "and 2 more" ending is covered.
  for (int i = 0; i < 7; ++i) none.Columns.push_back({{"m" + std::to_string(i), "t"}, "", 0});
  ProjectDataTable refused = three;
  refused.Name = "Bad Name!";
  refused.TriggerTag.reset();

  struct tc {
    std::string name;
    const ProjectDataTable* t;
    bool created;
    std::vector<std::string> warnings;
  } cases[] = {
      {"some tags missing",
       &three,
       true,
       {"Data table three: tags not found here were left out: press1/gone, press1/nothere."}},
      {"no tag found",
       &none,
       false,
       {"Data table none skipped: none of its tags exist here (m0/t, m1/t, m2/t, m3/t, m4/t and 2 "
        "more). Import or create the machines first."}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    importedTable got;
    // An unusable table is no error: the callback returns success with id 0 and a warning, so the
    // transaction commits and other items in it would survive.
    kel::Err e = store::InTx(ctx, pool(), [&](store::Tx& tx) -> kel::Err {
      auto r = importDataTable(ctx, tx, "ann", *c.t);
      if (!r) return r.err();
      got = *r;
      return {};
    });
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(got.id != 0, c.created);
    EXPECT_EQ(got.warnings, c.warnings);
  }
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_table_columns c JOIN data_tables t"
                            " ON t.id = c.data_table_id WHERE t.name = 'three'"),
            2);
  // The arrow operator gives SQL NULL only when the key is absent; a stored JSON null would not
  // pass, so the option must be left out entirely.
  EXPECT_EQ(
      scalar<bool>("SELECT options->'triggerTagId' IS NULL FROM data_tables WHERE name = 'three'"),
      true);

  // Names match letter for letter; a refused save is a warning and the rest of the
  // import stays.
  Project p;
  p.Format = 1;
  // From here on this variable hides the fixture's fresh() method within the test.
  ProjectDataTable fresh = none;
  fresh.Name = "fresh";
  fresh.Columns = {{{"press1", "speed"}, "", 0}};
  ProjectDataTable kept = fresh, upper = fresh;
  kept.Name = "kept";
  upper.Name = "Kept";
  // "Kept" differs from the existing "kept" only in its first letter. The preview calls it new,
  // the save then refuses it, and it counts as skipped beside "kept" itself, which gives the 2
  // below.
  p.DataTables = {upper, kept, fresh};
  auto items = svc->ImportPreview(ctx, p);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].Status + " " + (*items)[0].Detail, "new Data logging, 1 tags");
  EXPECT_EQ((*items)[1].Status + " " + (*items)[1].Choice, "same skip");
  auto res = svc->Import(ctx, A, p, {}, {});
  ASSERT_TRUE(res) << res.err().Text();
  ASSERT_EQ(res->Warnings.size(), 1u);
  EXPECT_THAT(res->Warnings[0], ::testing::StartsWith("Data table Kept skipped: "));
  EXPECT_EQ(res->TableIDs.size(), 1u);
  EXPECT_EQ(res->Skipped, 2);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM data_tables WHERE name = 'fresh'"), 1);
}

TEST_F(Import, ChoicesForSymbolsAssetsMachinesAndTheMenu) {
  auto sym = svc->CreateSymbol(ctx, A, kSymbolBody);
  ASSERT_TRUE(sym) << sym.err().Text();
  PublishResult pr;
  ASSERT_FALSE(svc->PublishSymbol(ctx, A, sym->ID, pr));
  exec("INSERT INTO lines (name, slug) VALUES ('Hall A', 'hall-a')");
  // The fixture's rows carry their own ids.
  for (std::string_view t : {"machines", "register_groups", "tags"})
    exec(fmt::format("SELECT setval(pg_get_serial_sequence('{}', 'id'), 100)", t));
  Page here = create("Here");
  ASSERT_FALSE(svc->PutNavigation(ctx, A, {link("Here", here.Summary.PublicID)}));

  Project p;
  p.Format = 1;
  // The same public id with a width of 99 instead of 64: known here but different in content,
  // which the preview reports as a conflict.
  std::string other = setField(
      kSymbolBody, {{"id", boost::json::value(sym->PublicID)}, {"width", boost::json::value(99)}});
  p.Symbols.push_back({sym->PublicID, "Motor", "custom", false, other, other});
  p.Assets.push_back({"as_Gone0000001", "gone.png", "image/png", "assets/as_Gone0000001"});
  p.Assets.push_back({"as_Here0000001", "here.png", "image/png", "assets/as_Here0000001"});
  model::Line hall;
  // Written in other letters than the existing "Hall A"; the import must find that line and not
  // add a second one.
  hall.Name = "HALL A";
  p.Lines = {hall};
  model::Machine ok = store::testing::Machine(
      "mach2",
      {store::testing::Group("g", "holding_register", 0, 9, {store::testing::Tag("t", 0)})});
  ok.LineName = "HALL A";
  model::Machine bad = ok;
  bad.Name = "mach3";
  bad.IP = "not an address";
  p.Machines = {ok, bad};
  p.Navigation = R"([{"kind":"page","label":"Again","pageId":")" + here.Summary.PublicID + R"("}])";
  // Only as_Here0000001 has bytes. The preview is not given the entries, so it still lists
  // as_Gone0000001 as new, and the lack shows only in the import.
  const ProjectEntries files = {
      {"assets/as_Here0000001", std::string("\x89PNG\r\n\x1A\nrest", 12)}};

  auto items = svc->ImportPreview(ctx, p);
  ASSERT_TRUE(items);
  std::vector<std::string> seen;
  for (const ImportItem& it : *items) seen.push_back(it.Key + " " + it.Status + " " + it.Choice);
  EXPECT_THAT(seen,
              ElementsAre("asset:as_Gone0000001 new create", "asset:as_Here0000001 new create",
                          "symbol:" + sym->PublicID + " conflict skip", "machine:mach2 new create",
                          "machine:mach3 new create", "navigation conflict skip"));

  // The last key belongs to no item of the file, so its invalid word is ignored; the same kind of
  // word on a listed item refuses the import.
  auto res = svc->Import(ctx, A, p, files,
                         {{"symbol:" + sym->PublicID, "rename"},
                          {"asset:as_Here0000001", "rename"},
                          {"navigation", "overwrite"},
                          {"page:unlisted", "nonsense"}});
  ASSERT_TRUE(res) << res.err().Text();
  // The missing asset is skipped silently; the invalid machine only warns.
  EXPECT_EQ(res->Skipped, 1);
  // The asset with bytes, the renamed symbol and mach2.
  EXPECT_EQ(res->Created, 3) << ::testing::PrintToString(res->Warnings);
  ASSERT_EQ(res->Warnings.size(), 1u) << ::testing::PrintToString(res->Warnings);
  EXPECT_THAT(res->Warnings[0], ::testing::StartsWith("Machine mach3 skipped: "));
  // A new asset keeps its id whatever was chosen; the renamed symbol is a new one.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM assets WHERE public_id = 'as_Here0000001'"), 1);
  // The renamed symbol has a new public id, carries the suffix in its row and in its draft, and is
  // at version 1 because the file's published document was published for it.
  EXPECT_EQ(scalar<std::string>("SELECT name || ' ' || current_version || ' ' ||"
                                " (public_id <> $1)::text || ' ' || (draft->>'name')"
                                " FROM symbols WHERE name LIKE '%(imported)'",
                                {sym->PublicID}),
            "Motor (imported) 1 true Motor (imported)");
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(l.name, ',') FROM lines l"
                                " JOIN machines m ON m.line_id = l.id"),
            "Hall A");
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM lines"), 1);
  auto nav = svc->Navigation(ctx);
  ASSERT_TRUE(nav);
  ASSERT_EQ(nav->size(), 1u);
  // Both menus link to the same page, so only the label tells that the file's menu replaced the
  // old one.
  EXPECT_EQ((*nav)[0].Label, "Again");
}

}  // namespace
}  // namespace kel::pages
