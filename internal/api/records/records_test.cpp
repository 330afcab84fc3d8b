// The record-table routes through the router, against PostgreSQL, signed in with the
// account area's sessions; operators reach a table through a published page that shows
// it, as the server's access view decides.
#include "internal/api/records/records.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/access/access.hpp"
#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/core/base64.hpp"
#include "internal/pages/service.hpp"

namespace kel::api {
namespace {

using testing::Browser;
namespace json = boost::json;

// The server's access view over published pages, as the app hands it to the routes.
class PageRecords final : public RecordAccess {
 public:
  // Keeps a reference only, so the access service must outlive this adapter.
  explicit PageRecords(const access::Service& v) : v_(v) {}
  bool RecordTableAllowed(const WritePrincipal& u, int64_t id) const override {
    // The user is rebuilt by position, so the order of these members must follow the declaration
    // of access::User.
    return v_.RecordTableAllowed(
        access::User{u.ID, u.Username, u.Admin, u.Role, u.System, u.Remote}, id);
  }

 private:
  const access::Service& v_;
};

class RecordRoutes : public testing::AccountSite {
 protected:
  // Each of these is built from ones above it: svc takes cat, view takes both, pageAccess refers
  // to view and recs holds a pointer to pageAccess. Their order of creation and release follows
  // from that.
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<pages::Service> svc;
  std::unique_ptr<access::Service> view;
  std::unique_ptr<PageRecords> pageAccess;
  std::unique_ptr<Records> recs;
  Browser admin;
  bool showNewTables = true;    // makeTable publishes a page showing the table to everyone
  records::RowFormula formula;  // empty: tables with computed columns are refused

  // Builds the whole chain from catalog to routes, and needs the base site's pool, srv and routes
  // to be in place. The formula is copied into the deps here, so a derived fixture has to set it
  // earlier, as FormulaRecords does in its constructor.
  RouteHooks makeHooks() override {
    cat = std::make_unique<catalog::Catalog>(pool());
    svc = pages::NewService(pool(), cat.get(), core::Logger());
    view = std::make_unique<access::Service>(pool(), *cat, svc.get(), core::Logger());
    pageAccess = std::make_unique<PageRecords>(*view);
    RecordDeps d;
    d.db = &pool();
    d.zone = date::locate_zone("UTC");
    d.formula = formula;
    recs = std::make_unique<Records>(*srv, std::move(d));
    // Without this call the gate would refuse everyone but administrators, and each operator test
    // would see 403.
    recs->SetAccess(pageAccess.get());
    recs->Register(routes);
    return AccountSite::makeHooks();
  }
  void SetUp() override {
    AccountSite::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // sign-in would go on against a site that is not fully set up.
    if (HasFatalFailure()) return;
    admin = signedIn("boss", "admin");
  }
  void TearDown() override {
    // Released in reverse order of dependence, so that nothing outlives what it points to, and
    // before the base class takes its own parts down.
    recs.reset();
    pageAccess.reset();
    view.reset();
    svc.reset();
    AccountSite::TearDown();
  }

  // A page showing the record table, published as version 1. user: the one user granted
  // it, 0 for everyone, none for nobody but administrators.
  void publish(std::string_view publicID, std::string_view name, int64_t table,
               std::optional<int64_t> user) {
    // In a fmt string a doubled brace prints one brace; only the two single pairs are filled in,
    // with the public id and the table id. The props.tableId of the data.recordTable component is
    // what ties the page to the table.
    const std::string doc = fmt::format(
        R"({{"id":"{}","kind":"page","canvas":{{"width":0,"height":0}},"parameters":[],)"
        R"("components":[{{"id":"c1","type":"data.recordTable","x":0,"y":0,"w":10,"h":10,)"
        R"("props":{{"tableId":{}}}}}],"popups":[]}})",
        publicID, table);
    // The same document serves as draft and as published version. The published_version of 1 has
    // to agree with the page_versions row inserted next.
    const int64_t id = scalar<int64_t>(
        "INSERT INTO pages (public_id, name, slug, kind, draft, published_version) VALUES ($1, "
        "$2, $3, 'page', $4::jsonb, 1) RETURNING id",
        {publicID, name, pages::Slugify(name), doc});
    exec("INSERT INTO page_versions (page_id, version, document) VALUES ($1, 1, $2::jsonb)",
         {id, doc});
    // Three cases: no value writes no grant at all, 0 writes a grant whose user_id is null and so
    // covers everyone, and another number grants that one user.
    if (user)
      exec("INSERT INTO page_grants (page_id, user_id, level) VALUES ($1, $2, 'operate')",
           {id, *user ? store::Arg(*user) : store::Arg(nullptr)});
    // The view has to be reloaded after the tables are changed behind its back. An assertion that
    // fails here leaves only this helper; the calling test carries on with the failure recorded.
    ASSERT_FALSE(view->Reload(ctx));
  }
  // Derives the page's public id from the table id, 7 giving "pg_table7", so unpublish can find
  // the page that makeTable created without storing anything.
  static std::string screenOf(int64_t table) { return "pg_table" + std::to_string(table); }
  // Takes the table's page away again (see showNewTables).
  void unpublish(int64_t table) {
    exec("DELETE FROM pages WHERE public_id = $1", {screenOf(table)});
    ASSERT_FALSE(view->Reload(ctx));
  }

  // A table; operators reach it through a published page unless showNewTables is off.
  int64_t makeTable(std::string_view name, std::string_view columns,
                    std::string_view options = "{}") {
    // Goes through the administrators' route rather than an INSERT, so the definition passes the
    // same checks as a real one. The options text must be a complete JSON object, as it is pasted
    // in unquoted.
    Response w =
        call(admin, "POST", "/admin/record-tables",
             fmt::format(R"({{"name":"{}","columns":{},"options":{}}})", name, columns, options));
    EXPECT_EQ(w.Status(), 200) << w.Body();
    const int64_t id = body(w).at("id").as_int64();
    // The page is granted to everyone, so any signed-in operator passes the gate and a test can
    // concentrate on roles and columns.
    if (showNewTables) publish(screenOf(id), "Screen " + std::to_string(id), id, 0);
    return id;
  }
  std::string path(int64_t id, std::string_view rest = "") {
    return "/app/record-tables/" + std::to_string(id) + std::string(rest);
  }
  // Reads any single integer, not just a count: tests also use it for ids, versions and sequence
  // numbers. The query should give exactly one row.
  int64_t count(std::string_view sql, const store::Args& args = {}) {
    return scalar<int64_t>(sql, args);
  }
  // Returns the error's details as JSON text for substring checks, or an empty string when the
  // error has none.
  static std::string details(const Response& w) {
    json::value v = body(w);
    const auto& e = v.at("error").as_object();
    return e.contains("details") ? json::serialize(e.at("details")) : "";
  }
};

// The set most tests share: a unique text, a number with a unit, a column hidden from operators
// and one that a plain user can see but not edit. Many expected messages, column counts and
// permission lists below depend on it, so a change here reaches far.
constexpr std::string_view kCols =
    R"([{"key":"code","label":"Code","type":"text","unique":true},)"
    R"({"key":"temp","label":"Temperature","type":"number","unit":"°C"},)"
    R"({"key":"secret","label":"Secret","type":"text","viewRole":"none"},)"
    R"({"key":"note","label":"Note","type":"text","editRole":"supervisor"}])";

TEST_F(RecordRoutes, AdministrationAndAccess) {
  EXPECT_EQ(call(admin, "GET", "/admin/record-tables").Body(), "[]\n");
  // Breaks several rules at once: a blank name, no columns and a description of 1001 characters,
  // one over the limit. The message carries the name problem, while the description's is found in
  // the details.
  Response bad =
      call(admin, "POST", "/admin/record-tables",
           R"({"name":" ","columns":[],"description":")" + std::string(1001, 'x') + "\"}");
  EXPECT_EQ(bad.Status(), 422);
  EXPECT_EQ(message(bad), "Give the table a name (at most 80 characters).");
  EXPECT_NE(details(bad).find("The description can be at most 1,000 characters."),
            std::string::npos);
  // A PUT to an id that does not exist must answer 404 and not create the table.
  Response missing = call(admin, "PUT", "/admin/record-tables/4242",
                          R"({"name":"X","columns":[{"key":"a","label":"","type":"text"}]})");
  EXPECT_EQ(missing.Status(), 404);

  // The spaces around the name are deliberate: the name read back is trimmed, and the duplicate
  // check then collides with the trimmed form.
  const int64_t id = makeTable("  Line checks ", kCols);
  Response got = call(admin, "GET", "/admin/record-tables/" + std::to_string(id));
  EXPECT_EQ(body(got).at("name").as_string(), "Line checks");
  EXPECT_EQ(body(got).at("columns").as_array().size(), 4u);
  Response dup = call(admin, "POST", "/admin/record-tables",
                      R"({"name":"Line checks","columns":[{"key":"a","label":"","type":"text"}]})");
  EXPECT_EQ(dup.Status(), 422);
  EXPECT_EQ(field(dup), "name");

  Browser ulla = signedIn("ulla", "user");
  // The same unknown id is asked for twice. The operator is stopped by the gate with 403 before
  // any lookup, while the administrator passes the gate and gets 404.
  Response nope = call(ulla, "GET", path(999999));
  EXPECT_EQ(nope.Status(), 403);
  EXPECT_EQ(message(nope), "No table on your pages shows these records.");
  EXPECT_EQ(call(admin, "GET", path(999999)).Status(), 404);

  Response app = call(ulla, "GET", path(id));
  ASSERT_EQ(app.Status(), 200) << app.Body();
  json::value v = body(app);
  EXPECT_EQ(v.at("table").at("columns").as_array().size(), 3u);  // no "secret"
  // Compared as serialized text, so the order of the members is fixed too. "note" is missing from
  // the editable list because a plain user is below its editRole, and "secret" because it is not
  // visible.
  EXPECT_EQ(json::serialize(v.at("perms")),
            R"({"canAdd":true,"canEdit":true,"canDelete":true,"canApprove":false,)"
            R"("canImport":true,"editable":["code","temp"],"role":"user"})");

  // The list counts live rows only.
  exec("INSERT INTO record_rows (table_id, data) VALUES ($1, '{}'), ($1, '{}')", {id});
  // Marks one of the two rows as deleted, so the list has to report 1 and not 2.
  exec("UPDATE record_rows SET deleted_at = now() WHERE id = (SELECT min(id) FROM record_rows)");
  Response list = call(admin, "GET", "/admin/record-tables");
  EXPECT_EQ(body(list).at(0).at("rows").as_int64(), 1);

  // A draft screen showing the table keeps it; then the exact name deletes it.
  unpublish(id);
  exec(R"(INSERT INTO pages (public_id, name, slug, kind, draft) VALUES ('pg_line2', 'Line 2',
       'line-2', 'page', jsonb_build_object('items', jsonb_build_array(jsonb_build_object(
       'type', 'data.recordTable', 'props', jsonb_build_object('tableId', $1::bigint))))))",
       {id});
  const std::string del = "/admin/record-tables/" + std::to_string(id) + "?confirm=";
  Response refs = call(admin, "DELETE", del + "Line%20checks");
  EXPECT_EQ(refs.Status(), 409);
  EXPECT_EQ(message(refs), "Screens show this table: Line 2. Remove it from them first.");
  exec("DELETE FROM pages WHERE public_id = 'pg_line2'");
  // Differs from the name only in the case of its first letter, which shows that the confirmation
  // is compared exactly.
  Response wrongCase = call(admin, "DELETE", del + "line%20checks");
  EXPECT_EQ(wrongCase.Status(), 409);
  EXPECT_EQ(code(wrongCase), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(field(wrongCase), "confirm");
  EXPECT_EQ(call(admin, "DELETE", del + "Line%20checks").Status(), 204);
  EXPECT_EQ(count("SELECT count(*) FROM record_rows"), 0);
  // The rows are gone with the table, but the audit entry still holds the definition as it was
  // before the delete.
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'delete' AND entity = "
                  "'record_table' AND details->'before'->>'name' = 'Line checks'"),
            1);
}

TEST_F(RecordRoutes, SaveChecksWarningsAndHistory) {
  const int64_t id = makeTable(
      "Tests", kCols, R"({"rules":[{"left":"temp","op":"<=","right":"80","severity":"warning"}]})");
  Browser ulla = signedIn("ulla", "user");
  EXPECT_EQ(message(call(ulla, "POST", path(id, "/save"), "{}")), "Nothing to save.");

  // 85 breaks the rule temp <= 80, whose severity is only "warning": the save is held back until
  // it is confirmed rather than refused outright.
  Response warn =
      call(ulla, "POST", path(id, "/save"), R"({"creates":[{"code":"A1","temp":"85"}]})");
  EXPECT_EQ(warn.Status(), 422);
  EXPECT_EQ(code(warn), "CONFIRMATION_REQUIRED");
  // Accepting the warnings is not enough: a reason made of spaces counts as none.
  EXPECT_EQ(code(call(ulla, "POST", path(id, "/save"),
                      R"({"creates":[{"code":"A1","temp":"85"}],"acceptWarnings":true,)"
                      R"("reason":"   "})")),
            "CONFIRMATION_REQUIRED");
  Response ok = call(ulla, "POST", path(id, "/save"),
                     R"({"creates":[{"code":"A1","temp":"85"}],"acceptWarnings":true,)"
                     R"("reason":"hot day"})");
  ASSERT_EQ(ok.Status(), 200) << ok.Body();
  json::value row = body(ok).at("rows").at(0);
  const int64_t rowID = row.at("id").as_int64();
  // Sent as the text "85" and stored as a number, because the column is of type number.
  EXPECT_EQ(row.at("data").at("temp").to_number<double>(), 85.0);
  EXPECT_EQ(count("SELECT count(*) FROM record_history WHERE reason = 'hot day'"), 1);

  // A change, then a stale version is a conflict.
  Response changed =
      call(ulla, "POST", path(id, "/save"),
           fmt::format(R"({{"changes":[{{"id":{},"version":1,"data":{{"temp":20}}}}]}})", rowID));
  ASSERT_EQ(changed.Status(), 200) << changed.Body();
  EXPECT_EQ(body(changed).at("rows").at(0).at("version").as_int64(), 2);
  // The row stands at version 2 after the change above, so a change that still names version 1 is
  // based on old data and must not overwrite the 20.
  Response stale =
      call(ulla, "POST", path(id, "/save"),
           fmt::format(R"({{"changes":[{{"id":{},"version":1,"data":{{"temp":21}}}}]}})", rowID));
  EXPECT_EQ(stale.Status(), 409);
  EXPECT_EQ(code(stale), "VERSION_CONFLICT");
  // Two changes of the row at the version read: refused, naming both, the row as it was.
  Response twice = call(ulla, "POST", path(id, "/save"),
                        fmt::format(R"({{"changes":[{{"id":{0},"version":2,"data":{{"temp":22}}}},)"
                                    R"({{"id":{0},"version":2,"data":{{"temp":23}}}}]}})",
                                    rowID));
  EXPECT_EQ(twice.Status(), 422);
  // The field points at the second change of the pair, and the message names the first one.
  EXPECT_EQ(field(twice), "changes[1].id");
  EXPECT_EQ(message(twice),
            fmt::format("Row {} is already changed at changes[0] in this save.", rowID));
  // Still version 2 and 20: neither 22 nor 23 was written, so a save with a refused change stores
  // none of them.
  EXPECT_EQ(count("SELECT count(*) FROM record_rows WHERE version = 2 AND data->>'temp' = '20'"),
            1);

  // Unchanged values keep the version; a column the user may not edit refuses changes.
  const std::string same = fmt::format(
      R"({{"changes":[{{"id":{},"version":2,"data":{{"code":"A1","note":null,"temp":"20"}}}}]}})",
      rowID);
  Response kept = call(ulla, "POST", path(id, "/save"), same);
  ASSERT_EQ(kept.Status(), 200) << kept.Body();
  EXPECT_EQ(body(kept).at("rows").at(0).at("version").as_int64(), 2);
  // The same column with a real value is a change, and so it is refused.
  Response forbidden =
      call(ulla, "POST", path(id, "/save"),
           fmt::format(R"({{"changes":[{{"id":{},"version":2,"data":{{"note":"x"}}}}]}})", rowID));
  EXPECT_EQ(forbidden.Status(), 422);
  EXPECT_EQ(message(forbidden), "You do not have permission to edit Note.");

  // Uniqueness ignores case: "a1" collides with the stored "A1", and the message quotes the value
  // as it was typed.
  Response dupe = call(ulla, "POST", path(id, "/save"), R"({"creates":[{"code":"a1"}]})");
  EXPECT_EQ(dupe.Status(), 422);
  EXPECT_EQ(message(dupe), fmt::format("Code a1 is already used by row {}.", rowID));

  Response hist = call(ulla, "GET", path(id, "/rows/" + std::to_string(rowID) + "/history"));
  ASSERT_EQ(hist.Status(), 200);
  // Newest first. Two entries are all there are: the refused saves and the one with unchanged
  // values left no trace.
  json::array h = body(hist).as_array();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].at("action").as_string(), "update");
  EXPECT_EQ(h[0].at("field").as_string(), "temp");
  EXPECT_EQ(h[1].at("action").as_string(), "create");

  // The row limit counts live rows only.
  exec("INSERT INTO record_rows (table_id, data) SELECT $1, '{}' FROM generate_series(1, 49998)",
       {id});
  // The table now holds 1 + 49,998 = 49,999 rows. Two more would make 50,001 and are refused
  // together; the single row afterwards reaches exactly 50,000 and is accepted.
  Response limit =
      call(ulla, "POST", path(id, "/save"), R"({"creates":[{"code":"B"},{"code":"C"}]})");
  EXPECT_EQ(limit.Status(), 422);
  EXPECT_EQ(message(limit), "A record table holds at most 50000 rows.");
  EXPECT_EQ(call(ulla, "POST", path(id, "/save"), R"({"creates":[{"code":"B"}]})").Status(), 200);
}

TEST_F(RecordRoutes, RowActionsAndQuery) {
  const int64_t id = makeTable("Lots", kCols, R"({"approval":true})");
  const int64_t other = makeTable("Other", kCols);
  Browser sue = signedIn("sue", "supervisor");
  // Four rows for the steps below: a with 7, b with 9 sent as text with spaces around it, c with
  // 10, and d with no temperature.
  Response made = call(sue, "POST", path(id, "/save"),
                       R"({"creates":[{"code":"a","temp":7},{"code":"b","temp":" 9 "},)"
                       R"({"code":"c","temp":10},{"code":"d"}]})");
  ASSERT_EQ(made.Status(), 200) << made.Body();
  // Collects the new ids in the order of the creates, so ids[0] to ids[3] stand for a, b, c and d
  // from here on.
  std::vector<int64_t> ids;
  const json::value madeRows = body(made).at("rows");
  for (const json::value& r : madeRows.as_array()) ids.push_back(r.at("id").as_int64());
  exec("INSERT INTO record_rows (table_id, data) VALUES ($1, '{}')", {other});
  // The row just inserted has the highest id. It exists but belongs to the other table, so actions
  // on this table must report it as not found.
  const int64_t foreign = count("SELECT max(id) FROM record_rows");

  // Builds 5001 ids, one over the limit. They are all 1, so the limit applies to the length of the
  // list and not to the number of distinct rows.
  std::string many = "{\"ids\":[";
  for (int i = 0; i < 5001; ++i) many += (i ? ",1" : "1");
  Response tooMany = call(sue, "POST", path(id, "/delete"), many + "],\"reason\":\"xyz\"}");
  EXPECT_EQ(tooMany.Status(), 422);
  EXPECT_EQ(message(tooMany), "Choose between 1 and 5,000 rows.");

  // Approves b, then the next call deletes c, so the mixed delete meets one row in each state that
  // has to be skipped.
  ASSERT_EQ(call(sue, "POST", path(id, "/approve"),
                 fmt::format(R"({{"ids":[{}],"comment":"fine"}})", ids[1]))
                .Status(),
            200);
  ASSERT_EQ(call(sue, "POST", path(id, "/delete"),
                 fmt::format(R"({{"ids":[{}],"reason":"typo"}})", ids[2]))
                .Status(),
            200);
  // Taken after the approval and the first delete, so that the comparison further down covers only
  // the mixed delete and the revise.
  const int64_t audits = count("SELECT count(*) FROM audit_log");
  // One list with every outcome: a can be deleted, b is approved, c is already deleted, the fourth
  // id is foreign and a comes a second time. The good row goes through, and the others are
  // reported in request order, each with its reason.
  Response mixed = call(sue, "POST", path(id, "/delete"),
                        fmt::format(R"({{"ids":[{},{},{},{},{}],"reason":"wrong lot"}})", ids[0],
                                    ids[1], ids[2], foreign, ids[0]));
  ASSERT_EQ(mixed.Status(), 200) << mixed.Body();
  EXPECT_EQ(body(mixed).at("rows").as_array().size(), 1u);
  EXPECT_EQ(
      json::serialize(body(mixed).at("skipped")),
      fmt::format(R"([{{"id":{},"reason":"approved rows are kept; revise instead"}},)"
                  R"({{"id":{},"reason":"already deleted"}},{{"id":{},"reason":"not found"}},)"
                  R"({{"id":{},"reason":"listed twice"}}])",
                  ids[1], ids[2], foreign, ids[0]));
  // d was never approved, so there is nothing to revise. The call changes no row and must write no
  // audit entry, which leaves the count one above the earlier figure, from the mixed delete.
  Response none = call(sue, "POST", path(id, "/revise"),
                       fmt::format(R"({{"ids":[{}],"reason":"nope"}})", ids[3]));
  EXPECT_EQ(body(none).at("rows").as_array().size(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log"), audits + 1);

  // Deleted rows only; then live rows filtered, sorted and paged.
  Response del = call(sue, "POST", path(id, "/query"), R"({"deleted":true})");
  EXPECT_EQ(body(del).at("total").as_int64(), 2);
  // Several odd inputs in one query. The filter on "secret" would leave no row if it were applied,
  // but the column is hidden from this user and the filter has no effect. A limit of 0 and a
  // negative offset are accepted too.
  Response q = call(sue, "POST", path(id, "/query"),
                    R"({"filters":[{"column":"temp","op":">","values":["5"]},)"
                    R"({"column":"secret","op":"=","values":["x"]}],)"
                    R"("sort":[{"column":"temp","dir":"desc"}],"limit":0,"offset":-3})");
  ASSERT_EQ(q.Status(), 200) << q.Body();
  EXPECT_EQ(body(q).at("total").as_int64(), 1);  // only b (9) is live and above 5
  // Two live rows are left, b and d, so an offset of 99 is brought back to 2.
  Response sorted =
      call(sue, "POST", path(id, "/query"), R"({"sort":[{"column":"temp"}],"offset":99})");
  EXPECT_EQ(body(sorted).at("offset").as_int64(), 2);
  Response s2 = call(sue, "POST", path(id, "/query"), R"({"sort":[{"column":"temp"}]})");
  json::array rows = body(s2).at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("data").at("code").as_string(), "b");
  EXPECT_EQ(rows[1].at("data").at("code").as_string(), "d");  // no value: last
}

// The browser encodes the file with btoa, which pads to whole groups of four; a file whose
// length was not a multiple of three used to be refused as no file at all.
TEST_F(RecordRoutes, ImportReadsPaddedBase64FromTheBrowser) {
  const int64_t id = makeTable("Padded", kCols);
  Browser ulla = signedIn("ulla", "user");
  // Base64Encode leaves the padding off, so it is added here. 16 bytes give 22 characters, 22 % 4
  // = 2, and two signs are added; 15 bytes give 20, and the outer % 4 turns the 4 into 0.
  auto padded = [](std::string_view bytes) {
    std::string s = core::Base64Encode(bytes);
    s.append((4 - s.size() % 4) % 4, '=');
    return s;
  };
  // The refused files each break the form in one way: a padding sign too many, one in front,
  // padded groups in the middle, and a line break at the end. The last is written as an escaped \n
  // because the text is pasted into a JSON string.
  struct Case {
    std::string file;
    int rows;  // -1: refused as no file
  } cases[] = {
      {padded("Code\nA1\nB2\nC34\n"), 3},               // 15 bytes: no padding
      {padded("Code\nA1\nB2\nC345\n"), 3},              // 16 bytes: "=="
      {padded("Code\nA1\nB2\nC3456\n"), 3},             // 17 bytes: "="
      {core::Base64Encode("Code\nA1\nB2\nC345\n"), 3},  // the same unpadded
      {padded("Code\nA1\nB2\nC345\n") + "=", -1},
      {"=" + core::Base64Encode("Code\nA1\nB2\nC34\n"), -1},
      {padded("Code\nA1\n") + padded("Code\nA1\n"), -1},  // padding inside
      {padded("Code\nA1\nB2\nC345\n") + "\\n", -1},
  };
  for (const Case& c : cases) {
    // A dry run stores nothing, so each case meets the same empty table and the codes used again
    // never collide.
    Response w = call(ulla, "POST", path(id, "/import"),
                      R"({"fileName":"lots.csv","dryRun":true,"file":")" + c.file + "\"}");
    if (c.rows < 0) {
      EXPECT_EQ(w.Status(), 422) << c.file;
      EXPECT_EQ(message(w), "Choose a CSV or Excel (.xlsx) file.") << c.file;
      continue;
    }
    ASSERT_EQ(w.Status(), 200) << c.file << ": " << w.Body();
    EXPECT_EQ(body(w).at("rows").as_int64(), c.rows) << c.file;
  }
}

// The query's order over two keys (numbers by value, other texts with ASCII letters
// folded, cells without a value last, first when descending), and a search over columns
// no filter reads.
TEST_F(RecordRoutes, QuerySortsAndSearches) {
  const int64_t id = makeTable("Sorted", kCols);
  // Inserted directly, which lets the number column hold the text "n/a". The rows also give equal
  // notes in different case, numeric notes, equal temperatures and one row with no note.
  for (const char* data :
       {R"({"code":"a","note":"beta","temp":10})", R"({"code":"b","note":"Alpha","temp":9})",
        R"({"code":"c","note":"alpha","temp":100})", R"({"code":"d","temp":5})",
        R"({"code":"e","note":"10","temp":7})", R"({"code":"f","note":"9","temp":7})",
        R"({"code":"g","note":"beta","temp":"n/a"})"})
    exec("INSERT INTO record_rows (table_id, data) VALUES ($1, $2::jsonb)", {id, data});
  Browser ulla = signedIn("ulla", "user");
  // In the first case the notes order as 9, 10, alpha, beta, none. The two alphas tie once folded,
  // so the falling temperature puts c (100) before b (9). Among the betas g comes before a,
  // because "n/a" sorts above "10" as text. In the third case e and f tie at 7 and stay in the
  // order they were inserted.
  struct Case {
    std::string query, want;
  } cases[] = {
      {R"("sort":[{"column":"note"},{"column":"temp","dir":"desc"}])", "fecbgad"},
      {R"("sort":[{"column":"note","dir":"desc"},{"column":"temp"}])", "dagbcef"},
      {R"("sort":[{"column":"temp"}])", "defbacg"},
      {R"("filters":[{"column":"temp","op":">","values":["6"]}],"search":"ALPHA",)"
       R"("sort":[{"column":"temp"}])",
       "bc"},
  };
  for (const Case& c : cases) {
    Response w = call(ulla, "POST", path(id, "/query"), "{" + c.query + "}");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    // The codes are single letters, so joining them shows which rows came back and in what order.
    std::string got;
    const json::value b = body(w);
    for (const json::value& row : b.at("rows").as_array())
      got += std::string(row.at("data").at("code").as_string());
    EXPECT_EQ(got, c.want) << c.query;
  }
}

// Filters and the search read each cell as it prints, lower-cased: whole and decimal
// numbers as their digits (never in exponent form), texts with any letters folded, and
// never a column the user cannot see; the answer holds no hidden cell either.
TEST_F(RecordRoutes, QueryReadsCellsAsTheyPrint) {
  const int64_t id = makeTable("Printed", kCols);
  // Inserted directly so that cells can hold what the test needs: a text in the number column, a
  // very large number, and a value in the hidden column of row d.
  for (const char* data :
       {R"({"code":"a","temp":10,"note":"Größe"})",
        R"({"code":"b","temp":2.5,"note":"ALPHA beta"})", R"({"code":"c","temp":100,"note":"x10"})",
        R"({"code":"d","temp":-0.5,"secret":"alpha"})",
        R"({"code":"e","temp":"n/a","note":"Beta"})", R"({"code":"f","temp":1e21})"})
    exec("INSERT INTO record_rows (table_id, data) VALUES ($1, $2::jsonb)", {id, data});
  Browser ulla = signedIn("ulla", "user");
  // Searching "10" finds a by its 10, c by 100 and x10, and f because 1e21 prints as a one
  // followed by 21 zeros. Searching "alpha" gives b alone: d has it only in the hidden column. The
  // negative filters keep rows with an empty cell, so d and f pass notcontains although they have
  // no note.
  struct Case {
    std::string query, want;
  } cases[] = {
      {R"("search":"GRÖ")", "a"},
      {R"("search":"alpha")", "b"},
      {R"("search":"10")", "acf"},
      {R"("search":".5")", "bd"},
      {R"("search":"-0")", "d"},
      {R"("search":"0000000000")", "f"},
      {R"("search":"N/")", "e"},
      {R"("search":"X1")", "c"},
      {R"("filters":[{"column":"temp","op":"contains","values":["0"]}])", "acdf"},
      {R"("filters":[{"column":"temp","op":"in","values":["2.5","N/A"]}])", "be"},
      {R"("filters":[{"column":"temp","op":"notin","values":["10","n/a"]}])", "bcdf"},
      {R"("filters":[{"column":"note","op":"notcontains","values":["BETA"]}])", "acdf"},
      {R"("filters":[{"column":"temp","op":"<=","values":["2.5"]}],"search":"5")", "bd"},
  };
  for (const Case& c : cases) {
    // The sort by code is added to each query so the result has one fixed order. It starts with a
    // comma, so a case must not have an empty query.
    Response w =
        call(ulla, "POST", path(id, "/query"), "{" + c.query + R"(,"sort":[{"column":"code"}]})");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    std::string got;
    const json::value b = body(w);
    for (const json::value& row : b.at("rows").as_array()) {
      got += std::string(row.at("data").at("code").as_string());
      EXPECT_FALSE(row.at("data").as_object().contains("secret")) << c.query;
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST_F(RecordRoutes, ImportPlansUpdatesAndRefuses) {
  const int64_t id = makeTable("Imports", kCols);
  Browser ulla = signedIn("ulla", "user");
  // Sends the file unpadded, in the default mode unless extra says otherwise. Extra is pasted in
  // after the file member and so must begin with a comma.
  auto import = [&](std::string csv, std::string extra = "") {
    return call(
        ulla, "POST", path(id, "/import"),
        R"({"fileName":"lots.csv","file":")" + core::Base64Encode(csv) + "\"" + extra + "}");
  };
  // Neither heading names a column. The answer is still 200, with the finding listed as a problem
  // and nothing saved, whereas a file that cannot be used at all gets an error message.
  Response noHead = import("Colour;Shade\nred;dark\n");
  ASSERT_EQ(noHead.Status(), 200) << noHead.Body();
  EXPECT_EQ(body(noHead).at("problems").at(0).at("code").as_string(), "header");
  EXPECT_FALSE(body(noHead).at("saved").as_bool());
  EXPECT_EQ(message(import("", "")), "Choose a CSV or Excel (.xlsx) file.");
  EXPECT_EQ(message(import("Code\n")),
            "The file needs a heading row and at least one row of values.");

  // Three lines follow the heading, but the one with only commas creates nothing: 3 rows read, 2
  // created. The heading with the unit in brackets matches the temperature column. Note and Secret
  // stay unmatched, as this user may not edit the one or see the other.
  Response dry =
      import("Code,Temperature (°C),Note,Secret\nA1,20,x,y\n,,,\nB2,21,,\n", R"(,"dryRun":true)");
  ASSERT_EQ(dry.Status(), 200) << dry.Body();
  json::value d = body(dry);
  EXPECT_EQ(d.at("rows").as_int64(), 3);
  EXPECT_EQ(d.at("created").as_int64(), 2);
  EXPECT_FALSE(d.at("saved").as_bool());
  EXPECT_EQ(json::serialize(d.at("matched")), R"j({"Code":"code","Temperature (°C)":"temp"})j");
  EXPECT_EQ(json::serialize(d.at("unmatched")), R"(["Note","Secret"])");
  EXPECT_EQ(count("SELECT count(*) FROM record_rows"), 0);

  Response stored = import("Code,Temperature\nA1,20\n");
  ASSERT_TRUE(body(stored).at("saved").as_bool()) << stored.Body();
  // Unlike a save, an update by import counts the matched row as updated even with equal values:
  // the version goes from 1 to 2 and a second import entry is written to the history.
  Response same = import("Code,Temperature\nA1,20\n", R"(,"mode":"update")");
  ASSERT_EQ(body(same).at("updated").as_int64(), 1) << same.Body();
  EXPECT_EQ(count("SELECT version FROM record_rows"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM record_history WHERE action = 'import' AND field = ''"), 2);
  Response fail = import("Code,Temperature\nA1,25\n", R"(,"mode":"fail")");
  EXPECT_EQ(
      body(fail).at("problems").at(0).at("message").as_string(),
      fmt::format("Line 2 is already in the table (row {}).", count("SELECT id FROM record_rows")));
  // No mode is given: a line whose key is already stored is skipped, and the new temperature of 25
  // is not taken over.
  Response skip = import("Code,Temperature\nA1,25\n");
  EXPECT_EQ(body(skip).at("skipped").as_int64(), 1);

  exec("INSERT INTO record_rows (table_id, data) SELECT $1, '{}' FROM generate_series(1, 49998)",
       {id});
  // 49,999 rows are stored and the file brings two, one too many. Neither is created, not even the
  // one that would still fit.
  Response limit = import("Code\nX1\nX2\n");
  json::value l = body(limit);
  EXPECT_FALSE(l.at("saved").as_bool());
  EXPECT_EQ(l.at("created").as_int64(), 0);
  EXPECT_EQ(l.at("problems").at(0).at("message").as_string(),
            "A record table holds at most 50000 rows.");
}

// The import matches against live rows only, fills an update's empty cells from the
// stored data (cells of no column too), and checks unique cells against rows it does
// not touch, numbering new rows on from the live ones.
TEST_F(RecordRoutes, ImportAgainstStoredRows) {
  const int64_t id =
      makeTable("Lots", R"([{"key":"code","label":"Code","type":"text","unique":true},)"
                        R"({"key":"temp","label":"Temperature","type":"number"},)"
                        R"({"key":"lot","label":"Lot","type":"text","unique":true},)"
                        R"({"key":"seq","label":"Seq","type":"integer","default":"next"}])");
  Browser ulla = signedIn("ulla", "user");
  auto import = [&](std::string csv, std::string extra) {
    return call(ulla, "POST", path(id, "/import"),
                R"({"fileName":"lots.csv","mode":"update","file":")" + core::Base64Encode(csv) +
                    "\"" + extra + "}");
  };
  // A1 carries "extra", a key of no column, whose text holds quotes, a backslash, a tab and a line
  // break; it has to come through the update unharmed. B1 has the highest seq and is deleted next,
  // and C1 becomes an approved row.
  exec(
      "INSERT INTO record_rows (table_id, data) VALUES "
      R"(($1, '{"code":"A1","temp":20,"lot":"L1","seq":7,"extra":"a \"q\"\\\t\nb"}'),)"
      R"(($1, '{"code":"B1","lot":"L9","seq":50}'), ($1, '{"code":"C1","lot":"L3","seq":3}'))",
      {id});
  const int64_t a = count("SELECT id FROM record_rows WHERE data->>'code' = 'A1'");
  const int64_t c = count("SELECT id FROM record_rows WHERE data->>'code' = 'C1'");
  exec("UPDATE record_rows SET deleted_at = now() WHERE data->>'code' = 'B1'");
  exec("UPDATE record_rows SET status = 'approved' WHERE id = $1", {c});

  Response dry =
      import("Code,Temperature,Lot\nA1,,L1\nB1,5,L9\nN1,6,L3\nc1,1,\n", R"(,"dryRun":true)");
  ASSERT_EQ(dry.Status(), 200) << dry.Body();
  json::value d = body(dry);
  EXPECT_EQ(d.at("updated").as_int64(), 1);
  EXPECT_EQ(d.at("created").as_int64(), 2);  // B1: a deleted row neither matches nor blocks
  std::vector<std::string> got;
  for (const json::value& p : d.at("problems").as_array())
    got.push_back(fmt::format("{} {} {}", p.at("line").as_int64(), p.at("code").as_string(),
                              p.at("field").as_string()));
  EXPECT_EQ(got, (std::vector<std::string>{"5 locked ", "4 duplicate lot"})) << dry.Body();
  EXPECT_NE(d.at("problems").at(1).at("message").as_string().find(fmt::format("row {}", c)),
            std::string::npos);

  // The same file without the two refused lines, this time stored.
  Response saved = import("Code,Temperature,Lot\nA1,,L1\nB1,5,L9\n", R"(,"reason":"lots")");
  ASSERT_TRUE(body(saved).at("saved").as_bool()) << saved.Body();
  // The empty Temperature cell kept the stored 20, and seq and extra are as before. The comparison
  // is made as jsonb, so key order and spacing do not matter. The doubled braces and backslashes
  // are for fmt and C++ only.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM record_rows WHERE id = {} AND version = 2 "
                              "AND data = '{{\"code\":\"A1\",\"temp\":20,\"lot\":\"L1\","
                              "\"seq\":7,\"extra\":\"a \\\"q\\\"\\\\\\t\\nb\"}}'::jsonb",
                              a)),
            1);
  // Numbered on from the live rows (7), not the deleted one (50).
  EXPECT_EQ(count("SELECT (data->>'seq')::int FROM record_rows WHERE data->>'code' = 'B1' AND "
                  "deleted_at IS NULL"),
            8);
}

// A dry run checks a matched row with the stored cells the file leaves empty, and
// matches on stored texts that need escaping.
// A file's problems come in line order whatever found them: a refused cell, a line that
// is already stored, a bound; the same whether the table holds fewer rows than the file
// has lines or none, and whether it is a dry run or not.
TEST_F(RecordRoutes, ImportListsProblemsInLineOrder) {
  const int64_t id =
      makeTable("Ordered", R"([{"key":"code","label":"Code","type":"text","unique":true},)"
                           R"({"key":"temp","label":"Temperature","type":"number",)"
                           R"("min":0,"max":100},{"key":"note","label":"Note","type":"text"}])");
  Browser ulla = signedIn("ulla", "user");
  const std::string csv =
      "Code,Temperature,Note\nA1,20,x\nB1,abc,\nB2,150,\nA2,10,\nB3,x,y\nB4,-5,\nB5,50,\n";
  // Each entry reads line, code, field. A duplicate names no field, which is why those two end in
  // a space.
  const std::vector<std::string> stored = {"2 duplicate ", "3 type temp", "4 max temp",
                                           "5 duplicate ", "6 type temp", "7 min temp"};
  const std::vector<std::string> empty = {"3 type temp", "4 max temp", "6 type temp", "7 min temp"};
  // The empty table has to come first: the rows inserted in the second pass stay until the end of
  // the test.
  for (bool withRows : {false, true}) {
    if (withRows)
      exec(R"(INSERT INTO record_rows (table_id, data) VALUES ($1, '{"code":"A1"}'),)"
           R"(($1, '{"code":"a2","temp":3}'))",
           {id});
    for (const char* extra : {R"(,"dryRun":true)", ""}) {
      Response w = call(ulla, "POST", path(id, "/import"),
                        R"({"fileName":"o.csv","mode":"fail","file":")" + core::Base64Encode(csv) +
                            "\"" + extra + "}");
      ASSERT_EQ(w.Status(), 200) << w.Body();
      const json::value b = body(w);
      std::vector<std::string> got;
      for (const json::value& p : b.at("problems").as_array())
        got.push_back(fmt::format("{} {} {}", p.at("line").as_int64(), p.at("code").as_string(),
                                  p.at("field").as_string()));
      EXPECT_EQ(got, withRows ? stored : empty) << extra << " " << w.Body();
      EXPECT_FALSE(b.at("saved").as_bool());
    }
  }
  // Just the two rows inserted by the test itself, after four imports.
  EXPECT_EQ(count("SELECT count(*) FROM record_rows"), 2);
}

TEST_F(RecordRoutes, ImportChecksTheStoredCellsOfMatchedRows) {
  const int64_t id =
      makeTable("Checked", R"([{"key":"code","label":"Code","type":"text","unique":true},)"
                           R"({"key":"temp","label":"Temperature","type":"number","max":100},)"
                           R"({"key":"lot","label":"Lot","type":"text","required":true},)"
                           R"({"key":"note","label":"Note","type":"text"}])");
  // The first row could not be saved in this form: 150 is over the maximum and the required lot is
  // missing. Its code holds a quote, a backslash and a non-ASCII letter.
  exec(
      "INSERT INTO record_rows (table_id, data) VALUES "
      R"(($1, '{"code":"Q\"1\\ Ä","temp":150,"note":"n"}'),)"
      R"(($1, '{"code":"B1","temp":5,"lot":"L1"}'))",
      {id});
  Browser ulla = signedIn("ulla", "user");
  const std::string csv = "Code,Note\n\"q\"\"1\\ ä\",x\nB1,y\nN1,z\n";
  Response dry = call(ulla, "POST", path(id, "/import"),
                      R"({"fileName":"c.csv","mode":"update","dryRun":true,"file":")" +
                          core::Base64Encode(csv) + "\"}");
  ASSERT_EQ(dry.Status(), 200) << dry.Body();
  json::value d = body(dry);
  // Lines with problems are still counted by what they would do: two matches and one new row.
  EXPECT_EQ(d.at("updated").as_int64(), 2);
  EXPECT_EQ(d.at("created").as_int64(), 1);
  std::vector<std::string> got;
  for (const json::value& p : d.at("problems").as_array())
    got.push_back(fmt::format("{} {} {}", p.at("line").as_int64(), p.at("code").as_string(),
                              p.at("field").as_string()));
  EXPECT_EQ(got, (std::vector<std::string>{"2 max temp", "2 required lot", "4 required lot"}))
      << dry.Body();
}

// A computed column may read any stored cell, so a dry run computes over the whole data.
class FormulaRecords : public RecordRoutes {
 protected:
  // Set in the constructor because makeHooks copies the formula while the fixture is being set up;
  // a value assigned in the test body would come too late.
  FormulaRecords() {
    // The formula names a cell; its number is the result.
    formula = [](std::string_view f, const records::RowMap& row) {
      auto it = row.find(f);
      // A cell that is missing or holds no number gives a null result rather than an error.
      auto n = it == row.end() ? std::nullopt : records::num(it->second);
      return n ? records::Value::Of(*n) : records::Value::Null();
    };
  }
};

TEST_F(FormulaRecords, ImportComputesOverTheWholeStoredRow) {
  const int64_t id =
      makeTable("Computed", R"([{"key":"code","label":"Code","type":"text","unique":true},)"
                            R"({"key":"qty","label":"Qty","type":"number"},)"
                            R"({"key":"copy","label":"Copy","type":"number","formula":"extra",)"
                            R"("max":10}])");
  // "extra" belongs to no column, yet the computed column reads it. Its 50 is above the maximum of
  // 10, so the problem below can arise only if the dry run loads the whole stored row.
  exec(R"(INSERT INTO record_rows (table_id, data) VALUES ($1, '{"code":"A1","extra":50}'))", {id});
  Browser ulla = signedIn("ulla", "user");
  Response dry = call(ulla, "POST", path(id, "/import"),
                      R"({"fileName":"c.csv","mode":"update","dryRun":true,"file":")" +
                          core::Base64Encode("Code,Qty\nA1,3\n") + "\"}");
  ASSERT_EQ(dry.Status(), 200) << dry.Body();
  json::value d = body(dry);
  EXPECT_EQ(d.at("updated").as_int64(), 1);
  ASSERT_EQ(d.at("problems").as_array().size(), 1u) << dry.Body();
  // The problem is reported on the computed column, although the file itself only sets Qty.
  EXPECT_EQ(d.at("problems").at(0).at("code").as_string(), "max");
  EXPECT_EQ(d.at("problems").at(0).at("field").as_string(), "copy");
}

}  // namespace
}  // namespace kel::api

namespace kel::api {
namespace {

// Tables no page shows until the test publishes one.
class PublishedRecords : public RecordRoutes {
 protected:
  // Set before any table is made, since makeTable reads the flag when it decides whether to
  // publish a page.
  PublishedRecords() { showNewTables = false; }
};

TEST_F(PublishedRecords, APublishedPageOpensTheTable) {
  const int64_t shown = makeTable("Line checks", kCols);
  const int64_t other = makeTable("Other checks", kCols);
  Browser ulla = signedIn("ulla", "user");
  Browser otto = signedIn("otto", "user");
  // Brings the view up to date first, so the 403 that follows means no page shows the table and
  // not that the view is behind.
  ASSERT_FALSE(view->Reload(ctx));
  EXPECT_EQ(call(ulla, "GET", path(shown)).Status(), 403) << "no page shows it yet";

  // Granted to ulla alone, which lets one page show both that the grant opens the table and that
  // others stay out.
  publish("pg_checks0001", "Checks", shown, idOf("ulla"));
  Response w = call(ulla, "GET", path(shown));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  std::vector<std::string> keys;
  const json::value table = body(w);
  for (const auto& c : table.at("table").at("columns").as_array())
    keys.emplace_back(c.at("key").as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "temp", "note"})) << "no hidden column";
  // Saving and querying are tried as well as reading, since the page has to open those table
  // routes too.
  w = call(ulla, "POST", path(shown, "/save"), R"({"creates":[{"code":"A1","temp":"21"}]})");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  w = call(ulla, "POST", path(shown, "/query"), "{}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(body(w).at("total").as_int64(), 1);

  // Access is per table: the page opens the one it shows and leaves the other closed to the same
  // user.
  EXPECT_EQ(call(ulla, "GET", path(other)).Status(), 403) << "the page shows another table";
  w = call(otto, "GET", path(shown));
  EXPECT_EQ(w.Status(), 403) << "the page is not granted to otto";
  EXPECT_EQ(message(w), "No table on your pages shows these records.");
}

}  // namespace
}  // namespace kel::api
