/*
 * Exercises the dashboard definition without a database: its validation, its JSON form and who may
 * see it. The validation table starts each case from the same small valid definition, makes one
 * change and compares the reported path and message. The JSON test parses a text, looks at the
 * result and writes it back, so parser and writer are held to the same bytes. The visibility test
 * asks one definition first without a share and then with one, for users of differing names and
 * roles.
 */
#include "internal/dashboards/dashboards.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kel::dashboards {
namespace {

// The valid starting point: one widget at x 0, 6 wide and 4 high. Cases lean on these numbers, so
// a change here can turn their expected results.
Definition oneTab() {
  Definition d;
  Tab t{"t1", "Overview", {}};
  t.Widgets.push_back(Widget{"w1", "trend", 0, 0, 6, 4, "", ""});
  d.Tabs.push_back(t);
  return d;
}

// An empty path and message mean valid. The limits are tried from both sides, as with refresh 5
// and 4, or 3600 and 3601. A long logo is reported under company, and the oversized props are
// 65535 letters plus two quotes, 65537 bytes.
TEST(Validate, ChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(Definition&)> change;
    std::string path, message;
  };
  const std::string refresh = "Refresh every 5 to 3600 seconds, or 0 for each minute";
  const std::string grid = "The widget is outside the grid";
  std::vector<Case> cases = {
      {"valid", [](Definition&) {}, "", ""},
      {"no tabs", [](Definition& d) { d.Tabs.clear(); }, "tabs", "A dashboard has 1 to 20 tabs"},
      {"refresh 0", [](Definition& d) { d.Refresh = 0; }, "", ""},
      {"refresh 5", [](Definition& d) { d.Refresh = 5; }, "", ""},
      {"refresh 3600", [](Definition& d) { d.Refresh = 3600; }, "", ""},
      {"refresh 4", [](Definition& d) { d.Refresh = 4; }, "refresh", refresh},
      {"refresh 3601", [](Definition& d) { d.Refresh = 3601; }, "refresh", refresh},
      {"refresh -1", [](Definition& d) { d.Refresh = -1; }, "refresh", refresh},
      {"logo 101", [](Definition& d) { d.Logo = std::string(101, 'a'); }, "company",
       "Company up to 120 characters"},
      {"orientation", [](Definition& d) { d.Page = Page{.Orientation = "Portrait"}; },
       "page.orientation", "Portrait or landscape"},
      {"footer", [](Definition& d) { d.Page = Page{.Footer = std::string(161, 'f')}; },
       "page.title", "Title up to 120 characters, subtitle and footer up to 160"},
      {"share role",
       [](Definition& d) {
         d.Share = Share{{"supervisor"}, {}};
       },
       "share.roles", "Share with operators or viewers"},
      {"filter op",
       [](Definition& d) {
         d.Filters = {Filter{"f", "Line", 7, "line", "IN"}};
       },
       "filters[0].op", "Unknown condition"},
      {"filter id twice",
       [](Definition& d) {
         // Both filters are otherwise complete, so only the repeated id can fail, and it is
         // reported on the later one.
         d.Filters = {Filter{"f", "Line", 7, "line", "="}, Filter{"f", "B", 7, "b", "="}};
       },
       "filters[1].id", "Each filter needs its own id"},
      {"filter blank name",
       [](Definition& d) {
         // A name of spaces alone counts as missing.
         d.Filters = {Filter{"f", "  ", 7, "c", "="}};
       },
       "filters[0].name", "Give each filter a name of up to 60 characters"},
      {"filter table",
       [](Definition& d) {
         d.Filters = {Filter{"f", "L", 0, "c", "="}};
       },
       "filters[0].column", "Choose the data table and column of each filter"},
      {"x 6 w 6", [](Definition& d) { d.Tabs[0].Widgets[0].X = 6; }, "", ""},
      {"second widget x 7 w 6",
       [](Definition& d) {
         // 7 + 6 = 13 passes the 12 columns, while x 6 with w 6 ends exactly at 12 and is valid.
         d.Tabs[0].Widgets.push_back(Widget{"w2", "kpi", 7, 0, 6, 2});
       },
       "tabs[0].widgets[1]", grid},
      {"w 0", [](Definition& d) { d.Tabs[0].Widgets[0].W = 0; }, "tabs[0].widgets[0]", grid},
      {"h 61", [](Definition& d) { d.Tabs[0].Widgets[0].H = 61; }, "tabs[0].widgets[0]", grid},
      {"y 1001", [](Definition& d) { d.Tabs[0].Widgets[0].Y = 1001; }, "tabs[0].widgets[0]", grid},
      {"y -1", [](Definition& d) { d.Tabs[0].Widgets[0].Y = -1; }, "tabs[0].widgets[0]", grid},
      {"kind", [](Definition& d) { d.Tabs[0].Widgets[0].Kind = "Trend"; },
       "tabs[0].widgets[0].kind", "Unknown kind of widget"},
      {"widget id on tab 2",
       [](Definition& d) {
         // Widget ids are unique over the whole dashboard, not per tab.
         d.Tabs.push_back(Tab{"t1", "Second", {Widget{"w1", "kpi", 0, 0, 2, 2}}});
       },
       "tabs[1].widgets[0].id", "Each widget needs its own id"},
      {"props too large",
       [](Definition& d) { d.Tabs[0].Widgets[0].Props = "\"" + std::string(65535, 'a') + "\""; },
       "tabs[0].widgets[0].props", "The widget's settings are too large"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    Definition d = oneTab();
    c.change(d);
    auto [path, message] = d.Validate();
    EXPECT_EQ(path, c.path) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(Definition, PropsKeepTheirBytes) {
  // The uneven spacing and the 1.50 inside props are deliberate: parsing and rewriting them would
  // lose both.
  const std::string text =
      R"({"tabs":[{"id":"t1","name":"A","widgets":[{"id":"w","kind":"rows","x":0,"y":0,"w":4,)"
      R"("h":2,"title":"T","props":{ "tableId" : 7,"b":1.50, "a":[1 ,2]}}]}],"page":{"frame":false},)"
      R"("share":{"users":["ANN"]},"filters":[{"id":"f","name":"Line","tableId":9,"column":"c",)"
      R"("op":"=","sameColumn":true}]})";
  auto d = ParseDefinition(text);
  ASSERT_TRUE(d) << d.err().Text();
  EXPECT_EQ(d->Tabs[0].Widgets[0].Props, R"({ "tableId" : 7,"b":1.50, "a":[1 ,2]})");
  ASSERT_TRUE(d->Page);
  // Frame was sent as false and must stay present; ExcelPictures was not sent, so its optional is
  // empty.
  EXPECT_EQ(d->Page->Frame, std::optional<bool>(false));
  EXPECT_FALSE(d->Page->ExcelPictures);
  // 7 comes from tableId in the widget's props, 9 from the filter.
  EXPECT_EQ(d->Tables(), (std::set<int64_t>{7, 9}));
  // Keys the input lacked, such as time, refresh and roles, stay out of the output, yet x and y
  // are written even at 0.
  EXPECT_EQ(ToJSON(*d),
            R"({"tabs":[{"id":"t1","name":"A","widgets":[{"id":"w","kind":"rows","x":0,"y":0,)"
            R"("w":4,"h":2,"title":"T","props":{ "tableId" : 7,"b":1.50, "a":[1 ,2]}}]}],)"
            R"("page":{"frame":false},"share":{"users":["ANN"]},"filters":[{"id":"f",)"
            R"("name":"Line","tableId":9,"column":"c","op":"=","sameColumn":true}]})");
  // A number sent as a string is refused, not converted.
  EXPECT_FALSE(ParseDefinition(R"({"tabs":[{"widgets":[{"x":"1"}]}]})"));
}

TEST(Definition, Visible) {
  Definition d = oneTab();
  EXPECT_TRUE(d.Visible({1, "boss", "supervisor"}));
  EXPECT_FALSE(d.Visible({1, "ann", "user"}));
  // The names check folding in both directions, including a letter outside ASCII.
  d.Share = Share{{"viewer"}, {"ANN", "Jörg"}};
  EXPECT_TRUE(d.Visible({1, "ann", "user"}));
  EXPECT_TRUE(d.Visible({1, "JÖRG", "user"}));
  EXPECT_TRUE(d.Visible({1, "bob", "viewer"}));
  EXPECT_FALSE(d.Visible({1, "bob", "user"}));
  // Roles compare exactly, so "Admin" gains nothing from the rights of "admin".
  EXPECT_FALSE(d.Visible({1, "bob", "Admin"}));
}

}  // namespace
}  // namespace kel::dashboards
