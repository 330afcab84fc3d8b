// The menu and access helpers without a server: menu labels, the menu walk and the
// consent questions of the builder calls.
#include <gtest/gtest.h>

#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {
namespace {

TEST(AIAccess, MenuLabel) {
  // The third case sits exactly on the limit of 20. The last one shows that whole words are kept:
  // "Kühlwasser" has 10 code points, and the second word would bring the label to 26.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Boiler house  ", "Boiler house"},
      {"Chilled water plant overview", "Chilled water plant"},  // cut at a word
      {"Exactly twenty chars", "Exactly twenty chars"},
      {"Supercalifragilisticexpialidocious pump", "Supercalifragilistic"},
      {"K\u00fchlwasser Pumpen\u00fcbersicht Halle", "K\u00fchlwasser"},
  };
  for (const auto& c : cases) EXPECT_EQ(menuLabel(c.in), c.out) << c.in;
}

TEST(AIAccess, NavHas) {
  // pg_deep lies two folders down and the inner folder has no label, so the walk must not depend
  // on one. pg_view has a pageId but the wrong kind, and pg_TOP differs from an existing id only
  // in case.
  auto menu = core::ParseJSON(
      R"([{"kind":"folder","label":"A","children":[{"kind":"folder","children":[{"kind":"page","pageId":"pg_deep"}]}]},)"
      R"({"kind":"view","pageId":"pg_view"},{"kind":"page","pageId":"pg_top"}])");
  ASSERT_TRUE(menu);
  EXPECT_TRUE(navHas(menu->as_array(), "pg_deep"));
  EXPECT_TRUE(navHas(menu->as_array(), "pg_top"));
  EXPECT_FALSE(navHas(menu->as_array(), "pg_view"));
  EXPECT_FALSE(navHas(menu->as_array(), "pg_TOP"));
}

TEST(AIAccess, BuildApproval) {
  // The first case spreads three tags over machines a and c with none on b, which checks the count
  // across machines and the plural. The blank folder must not show up in the summary. The cases
  // with empty strings cover empty lists, broken input and a tool that asks for itself.
  struct {
    const char* name;
    const char* input;
    const char* action;
    const char* summary;
  } cases[] = {
      {"create_equipment",
       R"({"machines":[{"name":"a","tags":[{"name":"x"},{"name":"y"}]},{"name":"b","tags":[]},{"name":"c","tags":[{"name":"z"}]}]})",
       "Create the a, b, c machines with simulated tags",
       R"({"machines":"a, b, c","tags":"3: x, y, z"})"},
      {"create_equipment", R"({"machines":[{"name":"ch1","tags":[{"name":"run"}]}]})",
       "Create the ch1 machine with simulated tags", R"({"machines":"ch1","tags":"1: run"})"},
      {"create_equipment", R"({"machines":[]})", "", ""},
      {"add_to_menu", R"({"screens":["Boilers","7"],"folder":"Line 1"})",
       "Add Boilers, 7 to the operators' menu", R"({"folder":"Line 1","screens":"Boilers, 7"})"},
      {"add_to_menu", R"({"screens":["Boilers"],"folder":"  "})",
       "Add Boilers to the operators' menu", R"({"screens":"Boilers"})"},
      {"add_to_menu", R"({"screens":[]})", "", ""},
      {"add_to_menu", "not json", "", ""},
      {"grant_screen_access", R"({"screens":["a"]})", "", ""},
  };
  for (const auto& c : cases) {
    aiBuildApproval a = builderApproval(ai::ToolCall{"id", c.name, c.input});
    // A default aiBuildApproval has to compare equal to two empty strings, which is how the cases
    // without a question are checked.
    EXPECT_EQ(a.action, c.action) << c.input;
    EXPECT_EQ(a.summary, c.summary) << c.input;
  }
}

}  // namespace
}  // namespace kel::api
