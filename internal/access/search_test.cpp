// The operator menu and the search index over the view.
#include <gmock/gmock.h>

#include "internal/access/access_testing.hpp"
#include "internal/core/json.hpp"

namespace kel::access {
namespace {

using testing::AccessTest;
using testing::doc;
using ::testing::ElementsAre;
using testing::spark;

// Checks the tidying of menu sections, the navigation built for different accounts, and the search
// index with its machine entries. The database tests write accounts, pages, grants and menu rows
// straight into the tables and then call reload, since the service answers from its loaded view
// and not from the tables. Menus are flattened into one string, with pages shown by label and
// other entries by kind, so that a whole level is compared at once.
std::string kinds(const std::vector<NavEntry>& list) {
  std::string out;
  for (const NavEntry& e : list) {
    if (!out.empty()) out += " ";
    out += e.kind == "page" ? e.label : e.kind;
  }
  return out;
}

NavEntry entry(std::string kind, std::string label = "") {
  NavEntry e;
  e.kind = std::move(kind);
  e.label = std::move(label);
  return e;
}

// Needs no database, so it runs without the fixture.
TEST(Sections, TidiesDividersAndHeadings) {
  struct Case {
    std::vector<std::string> in;  // "d" divider, "h" heading, else a page label
    std::string want;
  };
  // In heading, heading, A the first heading has no page of its own and goes, while the second
  // stays. In heading, divider, A the heading goes first, which leaves the divider leading, so it
  // goes too.
  const Case cases[] = {
      {{"d", "A"}, "A"},
      {{"A", "d", "d", "B"}, "A divider B"},
      {{"h", "d", "A"}, "A"},
      {{"h", "h", "A"}, "heading A"},
      {{"A", "h"}, "A"},
      {{"A", "d", "h", "d"}, "A"},
      {{"h", "A", "d", "B"}, "heading A divider B"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<NavEntry> in;
    for (const std::string& k : c.in)
      in.push_back(k == "d" ? entry("divider") : k == "h" ? entry("heading") : entry("page", k));
    EXPECT_EQ(kinds(sections(std::move(in))), c.want) << ::testing::PrintToString(c.in);
  }
}

class Menu : public AccessTest {
 protected:
  std::string json(const access::Navigation& n) {
    std::string out;
    core::JsonWriter w(out);
    WriteJSON(w, n);
    return out;
  }
  void navItem(std::string_view kind, std::string_view label, std::optional<int64_t> pageID,
               int order, std::string_view lines = "{}") {
    exec(
        "INSERT INTO navigation_items (kind, label, page_id, sort_order, line_ids)"
        " VALUES ($1, $2, $3, $4, $5::bigint[])",
        {kind, label, pageID, order, lines});
  }
};

// With no menu rows the granted pages form the top level without a folder. The public ids run
// against the names, so the expected order comes from sorting by label.
TEST_F(Menu, EmptyModelListsVisiblePagesByName) {
  User u = account("uma", "user");
  for (auto [id, name] : {std::pair{"pg_menu000001", "beta"},
                          {"pg_menu000002", "Alpha"},
                          {"pg_menu000003", "hidden"}}) {
    int64_t pid = page(id, "page", name, doc(id, "page", "[]"));
    if (std::string_view(name) != "hidden") grant(pid, u.ID, "operate");
  }
  reload();
  access::Navigation n = acc->Navigation(u);
  EXPECT_EQ(kinds(n.items), "Alpha beta");
  // The exact text pins the field order, the empty icon that is still written and the absence of
  // params and children. Home repeats the first menu page because uma has none of her own.
  EXPECT_EQ(json(n),
            R"({"items":[{"kind":"page","label":"Alpha","icon":"","pageId":"pg_menu000002",)"
            R"("slug":"alpha","level":"operate"},{"kind":"page","label":"beta","icon":"",)"
            R"("pageId":"pg_menu000001","slug":"beta","level":"operate"}],)"
            R"("home":{"kind":"page","label":"Alpha","icon":"","pageId":"pg_menu000002",)"
            R"("slug":"alpha","level":"operate"}})");
  // Without a grant both pages stay out, and home is null instead of missing.
  User nobody = account("nick", "user");
  EXPECT_EQ(json(acc->Navigation(nobody)), R"({"items":[],"home":null})");
}

TEST_F(Menu, LinesHidePagesAndOthersGoIntoAFolder) {
  User u = account("uma", "user");
  exec("UPDATE users SET line_ids = '{7}' WHERE id = $1", {u.ID});
  int64_t mine = page("pg_line000007", "page", "Line seven", doc("pg_line000007", "page", "[]"));
  int64_t other = page("pg_line000008", "page", "Line eight", doc("pg_line000008", "page", "[]"));
  int64_t loose = page("pg_loose00001", "page", "Loose", doc("pg_loose00001", "page", "[]"));
  // A grant without a user id gives uma access although no row names her, so only the line filter
  // can hide a page here.
  for (int64_t p : {mine, other, loose}) grant(p, std::nullopt, "view");
  navItem("heading", "Lines", std::nullopt, 1);
  // The empty label makes the entry take the page's name.
  navItem("page", "", mine, 2, "{7}");
  navItem("page", "", other, 3, "{8}");
  // Home is set to the page her lines hide, to show that the line filter does not apply to it.
  exec("UPDATE users SET home_page_id = $1 WHERE id = $2", {other, u.ID});
  reload();
  access::Navigation n = acc->Navigation(u);
  ASSERT_EQ(n.items.size(), 3u);
  EXPECT_EQ(kinds(n.items), "heading Line seven folder");
  EXPECT_EQ(n.items[2].label, "Other screens");
  EXPECT_EQ(n.items[2].icon, "folder");
  EXPECT_EQ(kinds(n.items[2].children), "Loose");  // line eight does not come back
  ASSERT_TRUE(n.home);
  EXPECT_EQ(n.home->pageId, "pg_line000008");  // the home page is the user's own

  // An administrator sees every line.
  User admin = account("root", "admin");
  // No second reload is needed for the lines, as the filter reads the Admin flag from the User
  // value. The folder remains because the loose page is still not in the menu.
  EXPECT_EQ(kinds(acc->Navigation(admin).items), "heading Line seven Line eight folder");
}

// Adds the machine apress beside press1, which the base fixture supplies. The machine page gives
// one entry for each of the two and the plain page gives one, three in all.
TEST_F(Menu, SearchEntriesPerMachine) {
  User u = account("uma", "user");
  exec("INSERT INTO machines (id, name, protocol, ip) VALUES (2, 'apress', 'modbus_tcp', 'h')");
  exec(
      "INSERT INTO register_groups (id, machine_id, register_type, start_address, end_address)"
      " VALUES (2, 2, 'holding_register', 0, 99)");
  exec(
      "INSERT INTO tags (id, group_id, machine_id, name, address, data_type, register_type)"
      " VALUES (11, 2, 2, 'flow', 0, 'INT16', 'holding_register')");
  // The catalog has to be loaded before the access view, because the index resolves tags and
  // machines through the catalog's snapshot.
  ASSERT_FALSE(cat->Reload(ctx));
  // Binds the same tag twice and one "$" path, so that both the merging of duplicates and the
  // filter are exercised. The parameter's name, "unit", becomes the key in params.
  int64_t m = page("pg_search0001", "page", "Machine view",
                   doc("pg_search0001", "page",
                       "[" + spark("s1", "press1.speed") + "," + spark("s2", "press1.speed") + "," +
                           spark("s3", "$machine.$status") + "]",
                       "[]",
                       R"([{"name":"unit","type":"machine",)"
                       R"("allowedMachines":{"machines":["press1","apress"]}}])"));
  int64_t plain = page("pg_search0002", "page", "a plain page",
                       doc("pg_search0002", "page",
                           "[" + spark("s1", "press1.speed") + "," + spark("s2", "press1.speed") +
                               "," + spark("s3", "$sys.cpu") + "]"));
  grant(m, u.ID, "view");
  grant(plain, u.ID, "view");
  reload();
  std::vector<SearchEntry> list = acc->SearchIndex(u);
  ASSERT_EQ(list.size(), 3u);
  // Names sort without regard to case, then by machine, so the plain page leads and apress
  // precedes press1.
  EXPECT_EQ(list[0].name, "a plain page");
  ASSERT_EQ(list[0].tags.size(), 1u);  // bound twice, once; no system tag
  EXPECT_EQ(list[0].tags[0].path, "press1.speed");
  EXPECT_EQ(list[1].machine, "apress");
  EXPECT_EQ(list[2].machine, "press1");
  EXPECT_THAT(list[1].params,
              ElementsAre(std::pair<const std::string, std::string>("unit", "apress")));
  std::vector<std::string> paths;
  for (const SearchTag& t : list[1].tags) paths.push_back(t.path);
  // The page's own press1.speed stays in the apress entry, next to the tag that belongs to apress.
  EXPECT_THAT(paths, ElementsAre("apress.flow", "press1.speed"));
  paths.clear();
  for (const SearchTag& t : list[2].tags) paths.push_back(t.path);
  // Here press1.speed comes from the page and from the machine and must be merged, while
  // press1.setpoint comes from the machine alone.
  EXPECT_THAT(paths, ElementsAre("press1.setpoint", "press1.speed"));  // once each

  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, std::vector<SearchEntry>{});
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace kel::access
