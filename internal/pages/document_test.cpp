/*
 * Pins down how Parse turns JSON text into the document model, and checks values from the page
 * kind and component type tables. One test reads two complete documents from the test data
 * directory, the next feeds short inline texts with nulls and unmodelled members, and another
 * feeds texts that must be refused and looks for the offending path in the error. The last one
 * walks the tables without parsing anything. The tests share no state, so their order does not
 * matter.
 */
#include "internal/pages/document.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/pages/testing/corpus.hpp"

namespace kel::pages {
namespace {

TEST(Parse, ReadsEveryModelledMember) {
  auto d = Parse(testing::ReadFile(KEL_PAGES_TESTDATA "/base-page.json"));
  // Stops here on a failed parse, because the checks below dereference d.
  ASSERT_TRUE(d) << d.err().Text();
  EXPECT_EQ(d->SchemaVersion, 1);
  EXPECT_EQ(d->ID, "pg_Ab3dE5fG7h");
  EXPECT_EQ(d->Slug, "line-1");
  EXPECT_EQ(d->Kind, "page");
  EXPECT_EQ(d->Icon, "factory");
  EXPECT_EQ(d->Canvas.Width, 1920);
  EXPECT_EQ(d->Canvas.ScaleMode, "fit");
  EXPECT_EQ(d->Canvas.Background, "#1e1e1e");
  ASSERT_EQ(d->Parameters.size(), 2u);
  // A null default is kept apart from an absent one.
  ASSERT_TRUE(d->Parameters[0].Default.has_value());
  EXPECT_TRUE(d->Parameters[0].Default->is_null());
  ASSERT_TRUE(d->Parameters[0].AllowedMachines);
  EXPECT_EQ(d->Parameters[0].AllowedMachines->Machines,
            (std::vector<std::string>{"Press1", "Press-2"}));
  EXPECT_EQ(d->Parameters[0].AllowedMachines->Line, "L1");
  // The second parameter leaves the optional empty, which a reader can tell from a present
  // AllowedMachines that lists nothing.
  EXPECT_FALSE(d->Parameters[1].AllowedMachines);
  EXPECT_EQ(d->Popups, (std::vector<std::string>{"pp_Pop1", "pp_Pop2"}));

  ASSERT_EQ(d->Components.size(), 2u);
  const Component& c = *d->Components[0];
  EXPECT_EQ(c.ID, "pump1");
  EXPECT_EQ(c.Name, "Feed pump");
  EXPECT_EQ(c.Y, 20.5);
  EXPECT_EQ(c.Z, 2);
  EXPECT_EQ(c.Visible, true);
  EXPECT_EQ(c.Style.at("fill").as_string(), "token:accent-1");
  EXPECT_TRUE(c.Props.contains("anything"));
  ASSERT_EQ(c.Bindings.size(), 5u);
  EXPECT_EQ(c.Bindings.at("running").Tag, "Press1.running");
  EXPECT_EQ(c.Bindings.at("speed").Expr, "$machine.speed * 2");
  EXPECT_TRUE(c.Bindings.at("label").Value.is_object());
  EXPECT_EQ(c.Bindings.at("title").Name, "machine");
  EXPECT_EQ(c.Dynamics.size(), 3u);
  ASSERT_EQ(c.Actions.size(), 9u);
  const Command& set = c.Actions[0].Command;
  EXPECT_EQ(c.Actions[0].RequiresOperate, true);
  EXPECT_EQ(set.Op, "set");
  // Present zeros and false stay apart from absent members.
  EXPECT_EQ(set.Step, 0.0);
  EXPECT_EQ(set.Min, 0.0);
  EXPECT_EQ(set.Max, 10.0);
  EXPECT_EQ(set.ReleaseOnRestart, false);
  const Command& jog = c.Actions[1].Command;
  EXPECT_EQ(c.Actions[1].IntervalMs, 250);
  EXPECT_FALSE(jog.Step);
  EXPECT_FALSE(jog.Min);
  EXPECT_FALSE(jog.ReleaseOnRestart);
  EXPECT_FALSE(jog.Value);
  EXPECT_EQ(jog.PressValue, boost::json::value(true));
  EXPECT_EQ(jog.MaxHoldMs, 5000);
  EXPECT_EQ(jog.PulseMs, 300);
  EXPECT_EQ(jog.Values.size(), 3u);
  EXPECT_EQ(c.Actions[2].Command.PageID, "pg_Other1");
  EXPECT_EQ(c.Actions[2].Command.Params.size(), 3u);
  EXPECT_EQ(c.Actions[3].Command.PopupID, "pp_Pop1");
  EXPECT_EQ(c.Actions[6].Command.URL, "/pages/x");
  ASSERT_EQ(c.Children.size(), 1u);
  // Children are components themselves; this reaches two levels below the top-level component, so
  // it fails if decoding does not recurse.
  EXPECT_EQ(c.Children[0]->Children[0]->ID, "c1_1");
  const Component& sym = *d->Components[1];
  EXPECT_EQ(sym.SymbolID, "sym_Motor1");
  EXPECT_EQ(sym.SymbolVersion, 3);
  EXPECT_EQ(sym.Params.size(), 4u);

  // A symbol carries its size in the top-level Width and Height instead of in Canvas.
  auto s = Parse(testing::ReadFile(KEL_PAGES_TESTDATA "/base-symbol.json"));
  ASSERT_TRUE(s) << s.err().Text();
  EXPECT_EQ(s->Width, 64);
  EXPECT_EQ(s->Height, 48.5);
}

// Null has two outcomes: as a list entry it keeps its place as an empty optional, so component "a"
// stays at index 1, while as the value of canvas or name it counts as absent.
TEST(Parse, NullEntriesAndUnknownMembers) {
  auto d = Parse(R"({"components":[null,{"id":"a","tooltip":{"text":"x"},"children":[null]}],
                     "notes":[{"id":"n"}],"canvas":null,"name":null})");
  ASSERT_TRUE(d) << d.err().Text();
  ASSERT_EQ(d->Components.size(), 2u);
  EXPECT_FALSE(d->Components[0]);
  EXPECT_EQ(d->Components[1]->ID, "a");
  ASSERT_EQ(d->Components[1]->Children.size(), 1u);
  EXPECT_FALSE(d->Components[1]->Children[0]);
  // A bare null is accepted as a document, unlike the top-level array in the next test.
  EXPECT_TRUE(Parse("null"));
}

TEST(Parse, TypesTheModelCannotHoldNameTheirPath) {
  struct Case {
    const char* text;
    const char* path;
  };
  // Paths count list entries from zero: in ["a",2] the number is the second entry, so the error
  // names /popups/1. Nothing is converted to fit, so schemaVersion refuses both 1.5 and "1".
  const Case cases[] = {
      {R"({"canvas":"1920x1080"})", "/canvas"},
      {R"({"schemaVersion":1.5})", "/schemaVersion"},
      {R"({"schemaVersion":"1"})", "/schemaVersion"},
      {R"({"name":5})", "/name"},
      {R"({"popups":["a",2]})", "/popups/1"},
      {R"({"parameters":[{"allowedMachines":{"all":"yes"}}]})",
       "/parameters/0/allowedMachines/all"},
      {R"({"components":[{"x":"10"}]})", "/components/0/x"},
      {R"({"components":[{"children":[{"symbolVersion":2.5}]}]})",
       "/components/0/children/0/symbolVersion"},
      {R"({"components":[{"bindings":{"a":5}}]})", "/components/0/bindings/a"},
      {R"({"components":[{"dynamics":[1]}]})", "/components/0/dynamics/0"},
      {R"({"components":[{"style":[]}]})", "/components/0/style"},
      {R"({"components":[{"actions":[{"command":{"step":"1"}}]}]})",
       "/components/0/actions/0/command/step"},
      {R"({"components":[{"actions":[{"command":{"maxHoldMs":1.5}}]}]})",
       "/components/0/actions/0/command/maxHoldMs"},
      {R"({"components":{}})", "/components"},
      {R"([])", "/"},
  };
  for (const Case& c : cases) {
    auto d = Parse(c.text);
    ASSERT_FALSE(d) << c.text;
    // The colon closes the path, so an error about /components/0 does not satisfy the row that
    // expects /components.
    EXPECT_NE(d.err().Text().find("decode " + std::string(c.path) + ":"), std::string::npos)
        << c.text << " gave " << d.err().Text();
  }
  // Neither text is complete JSON; just the failure is checked here, not a path.
  EXPECT_FALSE(Parse(""));
  EXPECT_FALSE(Parse("{\"id\":"));
}

TEST(Tables, KindsAndComponentTypes) {
  const kindSize* header = KindSize("header");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->defW, 1920);
  EXPECT_EQ(header->defH, 56);
  EXPECT_EQ(header->minW, 400);
  EXPECT_EQ(header->maxH, 200);
  const kindSize* sidebar = KindSize("sidebar");
  ASSERT_NE(sidebar, nullptr);
  EXPECT_EQ(sidebar->defW, 264);
  EXPECT_EQ(sidebar->maxW, 600);
  EXPECT_EQ(sidebar->minH, 300);
  EXPECT_EQ(KindSize("popup")->defH, 400);
  EXPECT_EQ(KindSize("page")->maxW, 7680);
  EXPECT_EQ(KindSize("screen"), nullptr);
  EXPECT_EQ(Kinds().size(), 4u);

  std::set<std::string_view> all;
  size_t count = 0;
  for (const ComponentFamily& f : ComponentFamilies()) {
    for (std::string_view t : f.types) {
      ++count;
      all.insert(t);
      // A type starts with its family name and a dot: for "frame.admin" in a family "frame", the
      // first 6 characters are "frame.". The plain "symbol" has no dot and is exempt.
      EXPECT_TRUE(t == "symbol" || t.substr(0, f.name.size() + 1) == std::string(f.name) + ".")
          << t << " in " << f.name;
    }
  }
  // A type listed twice raises count but not the set, so swapping one type for a copy of another
  // would give 117 here and 116 below.
  EXPECT_EQ(count, 117u);
  EXPECT_EQ(all.size(), 117u) << "a type is listed twice";
  EXPECT_TRUE(IsComponentType("frame.admin"));
  EXPECT_FALSE(IsComponentType("frame"));
}

}  // namespace
}  // namespace kel::pages
