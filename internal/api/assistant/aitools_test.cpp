// The parts of the toolset that need no server: milestones and the plan, the path
// rules, find_actions over the carried document, do_action's refusals before anything
// runs, and the carried texts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/ai/direct.hpp"
#include "internal/api/assistant/aiactions.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/routes.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;

struct recorder {
  std::vector<ai::Event> events;
  // The callback captures this recorder by address, so the recorder must stay alive and in place
  // while the callback is in use. Events pile up over calls and are not reset, which is why the
  // tests below compare counts before and after a step.
  ai::Emit emit() {
    return [this](const ai::Event& e) { events.push_back(e); };
  }
  // Plan events in arrival order, returned as a fresh copy. A reference from plans().back() dies
  // at the end of the full expression, so callers parse it within the same statement instead of
  // keeping it.
  std::vector<ai::Event> plans() const {
    std::vector<ai::Event> out;
    for (const auto& e : events)
      if (e.Type == "plan") out.push_back(e);
    return out;
  }
};

// The input is raw JSON text and is not checked here, so a test can hand a tool malformed input
// such as "not json". The call id is the same for each call.
ai::ToolCall callOf(std::string name, std::string input) {
  return ai::ToolCall{"call-1", std::move(name), std::move(input)};
}

// Takes the parse for granted: text that does not parse is not handled, and a value that is not an
// object throws. Use it on plan events, whose data is an object. The object is returned by value,
// so it outlives the parse result.
json::object planData(const ai::Event& e) { return core::ParseJSON(e.Data)->as_object(); }

// The "work" array runs parallel to "steps": entry i lists the milestones filed under step i. The
// index is not range checked, so step must be below the number of steps in the plan.
std::vector<std::string> workOf(const json::object& d, size_t step) {
  std::vector<std::string> out;
  for (const auto& w : d.at("work").as_array()[step].as_array()) out.emplace_back(w.as_string());
  return out;
}

// The first row fixes the clean-up before matching: " post " is trimmed and read in any case, and
// "/api/v1" is dropped from the path. Deletes name the thing from the path, so
// /admin/data-tables/12 gives "data table", and a path of bare numbers falls back to "it".
TEST(AIMilestones, ByToolAndAction) {
  struct {
    // An empty want means the call earns no milestone, as with reads, component searches and input
    // that does not parse. For equipment, tags are added up over all machines but only named
    // machines are listed: ch1 with 2 tags plus an unnamed one with 1 gives "ch1 with 3 tags".
    // With no name at all the sentence turns general.
    std::string tool, input, want;
  } cases[] = {
      {"do_action", R"({"method":" post ","path":"/api/v1/admin/pages/7/publish"})",
       "Published the screen"},
      {"do_action", R"({"method":"GET","path":"/admin/alarms"})", ""},
      {"do_action", R"({"method":"DELETE","path":"/admin/data-tables/12"})", "Deleted data table"},
      {"do_action", R"({"method":"DELETE","path":"admin/alarms/3"})", "Deleted alarm"},
      {"do_action", R"({"method":"DELETE","path":"/admin/pages/7"})", "Deleted page"},
      {"do_action", R"({"method":"DELETE","path":"/12/34"})", "Deleted it"},
      {"do_action", R"({"method":"PUT","path":"/admin/pages/7/grants"})",
       "Gave access to the screen"},
      {"do_action", R"({"method":"PUT","path":"//admin/navigation"})",
       "Updated the operators' menu"},
      {"do_action", R"({"method":"POST","path":"/admin/alarms"})", "Set up the alarms"},
      {"do_action", R"({"method":"POST","path":"/admin/data-tables/3/enable"})",
       "Set up data logging"},
      {"do_action", R"({"method":"PUT","path":"/admin/machines/3"})", "Saved the machine settings"},
      {"do_action", R"({"method":"PUT","path":"/admin/pages/3/draft"})", "Saved the screen"},
      {"do_action", R"({"method":"POST","path":"/admin/reports"})", "Saved the report"},
      {"do_action", R"({"method":"POST","path":"/app/recipes"})", "Saved the recipe"},
      {"do_action", R"({"method":"POST","path":"/maintenance/plans"})",
       "Saved the maintenance plan"},
      {"do_action", R"({"method":"PUT","path":"/admin/users/4"})", "Saved the user"},
      {"do_action", R"({"method":"PUT","path":"/energy/settings"})", "Saved the change"},
      {"do_action", "not json", ""},
      {"add_pictures", R"({"items":[{},{}]})", "Placed 2 pictures on the screen"},
      {"place_pictures", R"({"items":[{}]})", "Placed 1 picture on the screen"},
      {"place_pictures", R"({})", "Placed the pictures"},
      {"create_screen", R"({"name":"  Boiler   room "})",
       "Created the screen \u201CBoiler room\u201D"},
      {"create_screen", R"({"name":7})", "Created the screen"},
      {"request_write", R"({"tag":" pump.speed "})", "Wrote pump.speed"},
      {"request_write", R"({})", "Wrote the value"},
      {"create_equipment", R"({"machines":[{"name":"ch1","tags":[{},{}]},{"tags":[{}]}]})",
       "Created machine ch1 with 3 tags"},
      {"create_equipment", R"({"machines":[{"name":"a","tags":[]},{"name":"b","tags":[{}]}]})",
       "Created machines a, b with 1 tags"},
      {"create_equipment", R"({"machines":[{"tags":[{}]}]})", "Created the equipment"},
      {"build_equipment_screen", "{}", "Built the screen"},
      {"build_equipment_screen",
       R"({"kpis":[{"label":"a","tag":"m.a"},{"label":"b","tag":"m.b"}],)"
       R"("sections":[{"cards":[{"title":"P1"}]},{"cards":[{"title":"P2"}]}]})",
       "Built 2 KPI tiles and 2 equipment cards"},
      {"build_equipment_screen", R"({"trends":[{"title":"T","tags":["m.a"]}],"alarm_table":true})",
       "Built 1 trend and the alarm table"},
      {"find_components", R"({"query":"x"})", ""},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rest; the tool and its input are
  // printed to tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(milestone(callOf(c.tool, c.input)), c.want) << c.tool << " " << c.input;
}

TEST(AIPlan, ShowPlanStepsAndProgress) {
  // No server is set up: the plan methods are driven with nothing but the toolset and an emitter.
  aiToolset t;
  recorder rec;
  auto shown =
      t.showPlan(callOf("show_plan", R"({"steps":["   ","Read the tags"],"done":0})"), rec.emit());
  ASSERT_TRUE(shown);
  // The blank step is dropped before counting, so two steps sent become one shown.
  EXPECT_EQ(*shown, "Shown: 0 of 1 done.");
  ASSERT_EQ(rec.plans().size(), 1u);
  // Compared as exact text, which fixes the key order and the rule that each step has a work list
  // even while it is empty.
  EXPECT_EQ(rec.plans()[0].Data, R"({"steps":["Read the tags"],"done":0,"work":[[]]})");

  // The first three are refused for their form: steps that are no array, a missing done, and input
  // that is no object. The last two have the right form but the wrong count: none left after
  // blanks are dropped, and seven where six is the limit.
  struct {
    std::string input, err;
  } bad[] = {{R"({"steps":"x","done":0})", "give the steps and how many are done"},
             {R"({"steps":["a"]})", "give the steps and how many are done"},
             {"[]", "give the steps and how many are done"},
             {R"({"steps":["  "],"done":0})", "give 1 to 6 steps"},
             {R"({"steps":["1","2","3","4","5","6","7"],"done":0})", "give 1 to 6 steps"}};
  for (const auto& b : bad) {
    auto r = t.showPlan(callOf("show_plan", b.input), rec.emit());
    ASSERT_FALSE(r) << b.input;
    EXPECT_EQ(r.err().Text(), b.err);
  }
  EXPECT_EQ(rec.plans().size(), 1u);  // refusals show nothing

  // A long step is cut; done is kept within the steps.
  auto r = t.showPlan(
      callOf("show_plan", R"({"steps":[")" + std::string(130, 'x') + R"(","b"],"done":9})"),
      rec.emit());
  ASSERT_TRUE(r);
  // done was sent as 9 for a plan of two steps and is brought down to 2.
  EXPECT_EQ(*r, "Shown: 2 of 2 done.");
  // The limit of 120 applies to the kept text; the cut mark comes on top of it. The 130 characters
  // sent therefore become 120 and the mark.
  EXPECT_EQ(t.plan[0], std::string(120, 'x') + "…(cut)");
}

TEST(AIPlan, SamePlanKeepsProgressAndWork) {
  aiToolset t;
  recorder rec;
  const std::string steps = R"(["Create the machines","Build the screen"])";
  ASSERT_TRUE(
      t.showPlan(callOf("show_plan", R"({"steps":)" + steps + R"(,"done":1})"), rec.emit()));
  // This text fits no particular step, so it lands on the one in progress: with done at 1 that is
  // index 1, "Build the screen".
  t.advancePlan("Saved the change", rec.emit());
  ASSERT_TRUE(
      t.showPlan(callOf("show_plan", R"({"steps":)" + steps + R"(,"done":0})"), rec.emit()));
  // The same steps came again with done 0, yet progress stays at 1 and the filed work is kept. A
  // repeated plan cannot set the shown progress back.
  EXPECT_EQ(t.planDone, 1);
  EXPECT_EQ(t.planWork[1], std::vector<std::string>{"Saved the change"});
  // One changed word, "screens" for "screen", makes it another plan: done is taken from the input
  // again and the old work is dropped.
  ASSERT_TRUE(t.showPlan(
      callOf("show_plan", R"({"steps":["Create the machines","Build the screens"],"done":0})"),
      rec.emit()));
  EXPECT_EQ(t.planDone, 0);
  EXPECT_EQ(t.planWork, (std::vector<std::vector<std::string>>{{}, {}}));
}

// The calls build on each other: where a milestone goes depends on the progress left by the ones
// before it, so their order cannot be changed freely.
TEST(AIPlan, MilestonesFindTheirStep) {
  aiToolset t;
  recorder rec;
  ASSERT_TRUE(t.showPlan(
      callOf("show_plan", R"({"steps":["Create the chiller machines",)"
                          R"("Build the overview screen","Publish and add to the menu"],)"
                          R"("done":0})"),
      rec.emit()));
  // Matches the second step while the first is still open. The milestone is filed at index 1 and
  // done moves to 1, so the skipped first step counts as finished with no work of its own.
  t.advancePlan("Built the screen: cards, values, trends and alarm table", rec.emit());
  auto d = planData(rec.plans().back());
  EXPECT_EQ(d.at("done").as_int64(), 1);
  EXPECT_TRUE(workOf(d, 0).empty());
  EXPECT_EQ(workOf(d, 1),
            std::vector<std::string>{"Built the screen: cards, values, trends and alarm table"});
  EXPECT_TRUE(workOf(d, 2).empty());
  // "publish" puts a milestone under the menu-and-access step whatever else it says.
  t.advancePlan("Published the screen", rec.emit());
  d = planData(rec.plans().back());
  EXPECT_EQ(d.at("done").as_int64(), 2);
  EXPECT_EQ(workOf(d, 2), std::vector<std::string>{"Published the screen"});
  // The same milestone twice in a row is filed once; one of no kind goes to the step in
  // progress.
  t.advancePlan("Published the screen", rec.emit());
  // The spaces around the text are trimmed before it is filed. done is 2 at this point, so the
  // step in progress is index 2.
  t.advancePlan("  Saved the change ", rec.emit());
  d = planData(rec.plans().back());
  EXPECT_EQ(workOf(d, 2), (std::vector<std::string>{"Published the screen", "Saved the change"}));
  // An equipment milestone goes back to the finished equipment step.
  t.advancePlan("Created machine ch1 with 3 tags", rec.emit());
  EXPECT_EQ(t.planWork[0], std::vector<std::string>{"Created machine ch1 with 3 tags"});
  // Filing under an earlier step adds work there but does not move progress back.
  EXPECT_EQ(t.planDone, 2);

  // Counted first because the recorder still holds the events of all earlier calls; finishing must
  // add exactly one plan event.
  const size_t before = rec.plans().size();
  t.finishPlan(rec.emit());
  ASSERT_EQ(rec.plans().size(), before + 1);
  EXPECT_EQ(planData(rec.plans().back()).at("done").as_int64(), 3);
  t.advancePlan("Saved the change", rec.emit());  // every step finished: the last one
  EXPECT_EQ(t.planWork[2].back(), "Saved the change");
  const size_t finished = rec.plans().size();
  // Finishing a plan that is already complete must not send a further event.
  t.finishPlan(rec.emit());
  EXPECT_EQ(rec.plans().size(), finished);
}

TEST(AIPlan, LaterUnfinishedStepWinsAndNoPlanNoEvent) {
  aiToolset t;
  recorder rec;
  // With no plan shown there is nothing to file under, so neither call may emit anything.
  t.advancePlan("Built the screen", rec.emit());
  t.finishPlan(rec.emit());
  EXPECT_TRUE(rec.events.empty());
  ASSERT_TRUE(t.showPlan(
      callOf("show_plan", R"({"steps":["Draw the layout","Read the tags","Build the cards"],)"
                          R"("done":0})"),
      rec.emit()));
  // Step 0 is in progress, but the picture milestone is expected at index 2, the cards. done jumps
  // to 2 and the two steps passed over stay without work.
  t.advancePlan("Replaced a picture", rec.emit());
  EXPECT_EQ(t.planDone, 2);
  EXPECT_EQ(t.planWork[2], std::vector<std::string>{"Replaced a picture"});
  EXPECT_TRUE(t.planWork[0].empty());
}

// Prefixes must end at a path segment: "/auth" and "/auth/me" are blocked, "/authors" is not.
// Position counts too: /admin/diagnostics is blocked, while /admin/machines/3/diagnostics is open.
TEST(AIActions, PathRules) {
  struct {
    std::string method, path;
    // The three answers are independent. A blocked GET still has autoOK true, so autoAllowed on
    // its own does not open a path; actionBlocked has to be asked as well. Approval and autoOK can
    // both hold, as for publishing a page, while a delete of an alarm needs approval and is not
    // autoOK.
    bool blocked, approval, autoOK;
  } cases[] = {
      {"GET", "/auth/me", true, false, true},
      {"GET", "/auth", true, false, true},
      {"GET", "/authors", false, false, true},
      {"GET", "/ai/chats", true, false, true},
      {"GET", "/ext/tags", true, false, true},
      {"GET", "/setup/status", true, false, true},
      {"GET", "/metrics", true, false, true},
      {"GET", "/admin/ai", true, false, true},
      {"GET", "/admin/backups/x/file", true, false, true},
      {"GET", "/admin/diagnostics", true, false, true},
      {"GET", "/admin/diagnostics/report", true, false, true},
      {"GET", "/admin/machines/3/diagnostics", false, false, true},
      {"GET", "/admin/reports/runs/4/file", true, false, true},
      {"GET", "/app/export-jobs/4/download", true, false, true},
      {"POST", "/report-dashboards/4/pdf", true, false, false},
      {"POST", "/admin/tags/csv/export", true, false, false},
      {"POST", "/admin/export", true, false, false},
      {"GET", "/energy/export.csv", true, false, true},
      {"GET", "/admin/alarms", false, false, true},
      {"POST", "/admin/alarms", false, false, false},
      {"DELETE", "/admin/alarms/3", false, true, false},
      {"POST", "/admin/pages/7/publish", false, true, true},
      {"POST", "/admin/pages/7/rollback/3", false, true, false},
      {"PUT", "/admin/pages/7/grants", false, true, true},
      {"PUT", "/admin/users/3", false, true, false},
      {"POST", "/admin/machines", false, true, true},
      {"PUT", "/admin/machines/3/config", false, true, true},
      {"POST", "/admin/machines/3/enable", false, true, true},
      {"POST", "/admin/test-write", false, true, false},
      {"POST", "/app/recipes/3/load", false, true, false},
      {"POST", "/admin/data-tables/3/columns/2/drop", false, true, true},
      {"POST", "/report-dashboards/3/email", false, true, false},
      {"PUT", "/admin/notifications", false, true, false},
  };
  for (const auto& c : cases) {
    // Blocking depends on the path alone; the other two rules also take the method, as GET and
    // POST on /admin/alarms show for autoAllowed.
    EXPECT_EQ(actionBlocked(c.path), c.blocked) << c.path;
    EXPECT_EQ(needsApproval(c.method, c.path), c.approval) << c.method << " " << c.path;
    EXPECT_EQ(autoAllowed(c.method, c.path), c.autoOK) << c.method << " " << c.path;
  }
}

TEST(AIActions, DocumentHoldsTheRouteTable) {
  // Method and path pairs from three sources: the server's route table, the carried API document,
  // and the list the assistant searches. A route added to the table alone makes this test fail
  // until the document describes it too.
  std::set<std::pair<std::string, std::string>> routes, doc, catalogue;
  for (const RouteSpec& r : RouteList()) routes.emplace(r.method, r.path);
  const std::vector<apiOp> ops = aiReadAPIDocument(aiAPIDocument());
  for (const apiOp& op : ops) {
    // emplace reports false for a pair already in the set, so an operation listed twice in the
    // document fails here.
    EXPECT_TRUE(doc.emplace(op.Method, op.Path).second) << op.Method << " " << op.Path;
    EXPECT_FALSE(op.Summary.empty()) << op.Path;
    EXPECT_FALSE(op.Tag.empty()) << op.Path;
    // Writes that carry data must describe their body, or the model would have nothing to build
    // the request from. DELETE is left out of this rule.
    if (op.Method == "POST" || op.Method == "PUT" || op.Method == "PATCH") {
      EXPECT_TRUE(op.Body) << op.Method << " " << op.Path;
    }
  }
  // Two one-way loops instead of one comparison of the sets, so a failure names the route and says
  // on which side it is missing.
  for (const auto& r : routes)
    EXPECT_TRUE(doc.contains(r)) << "missing " << r.first << " " << r.second;
  for (const auto& d : doc)
    EXPECT_TRUE(routes.contains(d)) << "extra " << d.first << " " << d.second;

  for (const apiOp& op : aiAPIOps()) catalogue.emplace(op.Method, op.Path);
  // The searchable list must hold a documented operation exactly when its path is not blocked, so
  // a change to actionBlocked also changes what can be found.
  for (const auto& d : doc) EXPECT_EQ(catalogue.contains(d), !actionBlocked(d.second)) << d.second;
  const auto& cat = aiAPIOps();
  // Ordered by path, then by method, so operations on the same path stand next to each other.
  EXPECT_TRUE(std::is_sorted(cat.begin(), cat.end(), [](const apiOp& a, const apiOp& b) {
    return a.Path != b.Path ? a.Path < b.Path : a.Method < b.Method;
  }));
  EXPECT_TRUE(cat.end() == std::find_if(cat.begin(), cat.end(),
                                        [](const apiOp& o) { return o.Path.starts_with("/ai"); }));
}

TEST(AIActions, DocumentReading) {
  // The sample mixes what counts with what must be passed over: "parameters" beside the methods is
  // no operation, "trace" is not taken up, and "Post" must come out as "POST". That leaves two
  // operations.
  auto ops = aiReadAPIDocument(R"(
paths:
  /x/{id}:
    parameters:
      - name: id
        in: path
    get:
      tags: [app, other]
      summary: "Read x"
      parameters:
        - name: id
          in: path
        - "$ref": "#/components/parameters/Limit"
    Post:
      requestBody:
        content:
          application/json:
            schema: {type: object, properties: {n: {type: integer, minimum: 1}}}
    trace:
      summary: skipped
)");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].Method, "GET");
  // Of several tags the first one is kept.
  EXPECT_EQ(ops[0].Tag, "app");
  // id is declared both on the path and on the operation but is listed once, and the parameter
  // given by reference adds no entry.
  EXPECT_EQ(ops[0].Params, std::vector<std::string>{"id (path)"});
  EXPECT_FALSE(ops[0].Body);
  EXPECT_EQ(ops[1].Method, "POST");
  ASSERT_TRUE(ops[1].Body);
  // The canonical form sorts keys, so "minimum" comes before "type" although the sample has them
  // the other way round.
  EXPECT_EQ(core::CanonicalJSON(*ops[1].Body),
            R"({"properties":{"n":{"minimum":1,"type":"integer"}},"type":"object"})");
  // A document that does not parse gives an empty list, not an exception.
  EXPECT_TRUE(aiReadAPIDocument("paths: [unclosed").empty());
}

TEST(AIActions, SchemaBriefDepth) {
  // One case each for references: Grant is found and written out, Missing is not found and becomes
  // null, and a reference into another file is cut to its last name, "X". Keys outside the kept
  // set, such as title, x-extra and properties2, are dropped.
  auto v = core::ParseJSON(
      R"({"type":"object","title":"dropped","properties":{"a":{"$ref":"#/components/schemas/Grant"},)"
      R"("b":{"$ref":"#/components/schemas/Missing"},"c":{"$ref":"other.yaml#/X"}},)"
      R"("items":{"type":"array","x-extra":1},"properties2":1})");
  // The second argument is the nesting depth to start from; at 0 a reference is still expanded in
  // place.
  json::value b = schemaBrief(*v, 0);
  EXPECT_EQ(
      core::CanonicalJSON(b),
      R"({"items":{"type":"array"},"properties":{"a":{"properties":{"level":{"enum":["view","operate"],"type":"string"},"userId":{"type":"integer"}},"required":["userId","level"],"type":"object"},"b":null,"c":"X"},"type":"object"})");
  // Deeper than two levels a reference stays its name.
  EXPECT_EQ(core::CanonicalJSON(
                schemaBrief(*core::ParseJSON(R"({"$ref":"#/components/schemas/Grant"})"), 3)),
            R"("Grant")");
  // Malformed properties, here an array, become an empty object so the result keeps its shape.
  EXPECT_EQ(core::CanonicalJSON(schemaBrief(*core::ParseJSON(R"({"properties":[1]})"), 0)),
            R"({"properties":{}})");
}

TEST(AIActions, FindActions) {
  aiToolset t;
  auto r = t.findActions(callOf("find_actions", R"({"query":"alarm definitions"})"));
  ASSERT_TRUE(r);
  // Paths holding "alarm" first, those whose text also says definition before the rest.
  std::vector<std::string> heads;
  // Each hit starts at the left edge and its details are indented, so lines without a leading
  // space are the hits plus the closing sentence. At least 5 such lines therefore means at least 4
  // hits.
  std::istringstream in(*r);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != ' ') heads.push_back(line);
  ASSERT_GE(heads.size(), 5u);
  EXPECT_TRUE(heads[0].find("/admin/alarms") != std::string::npos) << *r;
  EXPECT_TRUE(heads[0].find("definition") != std::string::npos) << *r;
  // A whole heading is checked: method, path, summary and the mark for actions that need approval.
  // The mark tells the model beforehand that the person will be asked.
  EXPECT_NE(
      r->find("DELETE /admin/alarms/{id} — Delete an alarm definition [asks the person first]"),
      std::string::npos)
      << *r;
  EXPECT_NE(r->find("  body: {"), std::string::npos);
  EXPECT_NE(r->find("  parameters: id (path)"), std::string::npos);
  EXPECT_TRUE(r->ends_with(
      "Read the current state with GET first, then send the full object back with your change "
      "(PUT replaces)."));
  EXPECT_LE(heads.size(), 9u);  // 8 hits and the closing sentence

  // The query is not blank but holds only small filler words. That is a normal answer with advice
  // for the next try, whereas a blank, missing or unreadable query below is an error.
  auto none = t.findActions(callOf("find_actions", R"({"query":"a to be or"})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none,
            "No matching action. Try other words (the thing: alarms, machines, users, recipes, "
            "reports, pages, navigation, settings…).");
  for (std::string q : {R"({"query":"   "})", R"({})", "nonsense"}) {
    auto e = t.findActions(callOf("find_actions", q));
    ASSERT_FALSE(e) << q;
    EXPECT_EQ(e.err().Text(),
              "say what you want to do, e.g. \"alarm definitions\" or \"publish page\"");
  }
}

TEST(AIActions, RefusedBeforeAnythingRuns) {
  // No server: a refusal must come before anything reaches it.
  aiToolset t;
  // Both powers are off so that the last rows reach the refusals for machine writes and for
  // building. Those refusals ignore the method: a GET on the test write is turned down like a
  // POST.
  t.st.CanBuild = false;
  t.st.CanWrite = false;
  Request r;
  recorder rec;
  // This text follows the path as cleaned up, not as sent: "/api/v1/ai/chats" is reported as
  // "/ai/chats", "ext/tags" gains its slash and "/metrics?x=1" loses its query.
  const std::string blocked =
      " is not available to the assistant (sign-in, setup and assistant settings are for the "
      "person only)";
  // Given for spellings that could name one path in two ways. Dots inside a name are another
  // matter: "/admin/a..b" gets the blocked message, since ".." is not a whole segment there.
  const std::string plain = "write the path plainly, without %-escapes, \"//\" or dot segments";
  const std::string machines =
      "changes to machines are switched off for the assistant in Settings → Kelvanor AI";
  const std::string building =
      "building and changing screens, equipment and the menu is switched off for the assistant "
      "in Settings → Kelvanor AI";
  struct {
    std::string input, err;
  } cases[] = {
      {"[1]", "the tool input is not valid"},
      {R"({"method":3,"path":"/x"})", "the tool input is not valid"},
      {R"({"method":"HEAD","path":"/admin/alarms"})",
       "method must be GET, POST, PUT, PATCH or DELETE"},
      {R"({"method":"GET","path":"/auth/me"})", "/auth/me" + blocked},
      {R"({"method":"GET","path":"/api/v1/ai/chats"})", "/ai/chats" + blocked},
      {R"({"method":"GET","path":"ext/tags"})", "/ext/tags" + blocked},
      {R"({"method":"GET","path":"/admin/ai"})", "/admin/ai" + blocked},
      {R"({"method":"get","path":"/metrics?x=1"})", "/metrics" + blocked},
      {R"({"method":"GET","path":"/admin/backups/x/file"})", "/admin/backups/x/file" + blocked},
      {R"({"method":"GET","path":"/admin/a..b"})", "/admin/a..b" + blocked},
      {R"({"method":"GET","path":"/admin/%75sers"})", plain},
      {R"({"method":"GET","path":"/admin/users/../ai"})", plain},
      {R"({"method":"GET","path":"/admin/./ai"})", plain},
      {R"({"method":"GET","path":"/admin//ai"})", plain},
      {R"({"method":"GET","path":"/admin\\ai"})", plain},
      {R"({"method":"GET","path":"/admin/ai\u0000"})", plain},
      {R"({"method":"POST","path":"/admin/test-write","body":{"confirm":true}})", machines},
      {R"({"method":"GET","path":"/admin/test-write"})", machines},
      {R"({"method":"POST","path":"/app/recipes/3/load"})", machines},
      {R"({"method":"POST","path":"/admin/pages"})", building},
      {R"({"method":"DELETE","path":"/admin/navigation"})", building},
  };
  // One conversation serves all rows, as a refused call should leave nothing behind that affects
  // the next.
  aiConversation conv;
  for (const auto& c : cases) {
    auto res =
        t.doAction(core::Context::Background(), r, conv, rec.emit(), callOf("do_action", c.input));
    ASSERT_FALSE(res) << c.input;
    EXPECT_EQ(res.err().Text(), c.err) << c.input;
  }
  // Not even an approval question may be shown for an action that is refused.
  EXPECT_TRUE(rec.events.empty());
}

TEST(AIActions, ErrorDetail) {
  // With no body to read, the standard phrase for the status code is used.
  EXPECT_EQ(apiErrDetail(404, ""), "Not Found");
  // Four field errors go in and three come out, so a long validation answer stays short for the
  // model.
  EXPECT_EQ(
      apiErrDetail(422, R"({"error":{"code":"VALIDATION_FAILED","message":"Check the fields",)"
                        R"("details":[{"field":"a","message":"A"},{"field":"b","message":"B"},)"
                        R"({"field":"c","message":"C"},{"field":"d","message":"D"}]}})"),
      "Check the fields; a: A; b: B; c: C");
}

// The two counts and the loop belong together: a new tool needs a place in the catalogue, a
// sentence in toolSummaries and both numbers raised. find_components is the single tool allowed to
// have no sentence, hence 27 against 26.
TEST(AITools, Schemas) {
  EXPECT_EQ(schema("", {}), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(schema(R"("q":{"type":"string"})", {"q"}),
            R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
  EXPECT_EQ(aiCatalogueNames().size(), 27u);
  EXPECT_EQ(toolSummaries().size(), 26u);
  EXPECT_FALSE(toolSummaries().contains("find_components"));
  for (std::string_view n : aiCatalogueNames())
    EXPECT_TRUE(n == "find_components" || toolSummaries().contains(n)) << n;
}

// The longest runs of the given characters in s.
std::vector<std::string> runs(const std::string& s, std::string_view chars) {
  // i moves to the start of the next run and j to the first character after it. With letters and
  // "_" as the set, "add_image, then" gives "add_image" and "then".
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_of(chars, i);
    if (i == std::string::npos) break;
    size_t j = s.find_first_not_of(chars, i);
    // A run that reaches the end of the text has no character after it, so the end itself closes
    // it.
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A file that cannot be opened reads as empty text; no error is raised.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AIPrompt, TextsNameOnlyRealToolsPagesAndNoModel) {
  const std::vector<std::string_view> names = aiCatalogueNames();
  const std::set<std::string_view> tools(names.begin(), names.end());
  const std::string all = std::string(aiInstructions()) + "\n" + std::string(aiGuide());
  EXPECT_GT(aiInstructions().size(), 6000u);
  EXPECT_GT(aiGuide().size(), 12000u);
  // Words with an underscore in the instructions are tool names (the guide also names
  // file columns).
  for (const std::string& w :
       runs(std::string(aiInstructions()), "abcdefghijklmnopqrstuvwxyz0123456789_"))
    if (w.find('_') != std::string::npos && w.front() != '_' && w.back() != '_') {
      EXPECT_TRUE(tools.contains(w)) << w;
    }
  // Rows without a model name are skipped because searching for an empty string finds a match at
  // position 0, which would fail the check for any text.
  for (const ai::LevelRow& row : ai::LevelTable())
    if (!row.model.empty()) {
      EXPECT_EQ(all.find(row.model), std::string::npos) << row.model;
    }
  for (std::string_view word : {"Claude", "Anthropic", "OpenAI", "GPT"})
    EXPECT_EQ(all.find(word), std::string::npos) << word;

  // The browser client's pages: every path="..." of its routes, the library's below
  // /admin/library.
  std::vector<std::string> pages;
  // Reads the web client's sources from the source tree at run time. A missing folder throws here,
  // so the test cannot run from the built program alone.
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(KEL_SOURCE_DIR) / "web" / "src")) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".tsx") || name.find(".test.") != std::string::npos) continue;
    const std::string src = readFile(e.path());
    // Routes in this file are written relative to the library page: "symbols" would become
    // "/admin/library/symbols", while one that starts with a slash is kept.
    const bool library = name == "Library.tsx";
    for (size_t at = src.find("path=\""); at != std::string::npos;
         at = src.find("path=\"", at + 1)) {
      // Six is the length of path=" so start is the first character of the address and close the
      // quote that ends it.
      const size_t start = at + 6, close = src.find('"', start);
      if (close == std::string::npos) break;
      std::string p = src.substr(start, close - start);
      if (library && !p.starts_with("/")) p = "/admin/library/" + p;
      pages.push_back(p);
    }
  }
  // Stops here if the scan found hardly any routes, for instance after a change in how they are
  // written; otherwise each address below would be reported as wrong.
  ASSERT_GT(pages.size(), 20u);
  auto isPage = [&](const std::string& addr) {
    for (const std::string& p : pages) {
      if (p == addr) return true;
      if (p.ends_with("/*") && addr.starts_with(p.substr(0, p.size() - 1))) return true;
    }
    return false;
  };
  const std::string guide(aiGuide());
  size_t seen = 0;
  // The colon belongs to the set so that an address with a placeholder such as ":id" stays whole
  // and is compared literally with the route. Each run is a copy because trailing slashes are
  // trimmed from it.
  for (std::string a : runs(guide, "abcdefghijklmnopqrstuvwxyz0123456789:/-")) {
    if (!a.starts_with("/admin")) continue;
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    if (a == "/admin") continue;
    ++seen;
    EXPECT_TRUE(isPage(a)) << a;
  }
  // Keeps the loop from passing merely because it found no addresses in the guide.
  EXPECT_GT(seen, 20u);
}

TEST(AIPrompt, PersonLineAndPowers) {
  User u;
  u.Username = "ann";
  u.Role = "supervisor";
  // Relies on both powers being off in a new aiStatus, so both limiting sentences must appear, in
  // this order and before the guide.
  aiStatus none;
  const std::string a = aiSystemPrompt(none, u);
  EXPECT_NE(a.find("\nThe person is ann (role: supervisor). They cannot build screens through "
                   "you. Writes to machines are not available to them through you.\n\nThe "
                   "Kelvanor guide follows.\n\n"),
            std::string::npos);
  EXPECT_TRUE(a.starts_with("You are Kelvanor AI"));
  EXPECT_TRUE(a.ends_with(aiGuide()));
  aiStatus both;
  both.CanBuild = both.CanWrite = true;
  EXPECT_NE(aiSystemPrompt(both, u).find(
                "The person is ann (role: supervisor).\n\nThe Kelvanor guide follows.\n\n# "),
            std::string::npos);
  aiStatus build;
  build.CanBuild = true;
  const std::string b = aiSystemPrompt(build, u);
  EXPECT_NE(b.find("(role: supervisor). Writes to machines are not available to them through "
                   "you.\n\n"),
            std::string::npos);
  // The two limits are independent: with building allowed, only the sentence on machine writes may
  // remain.
  EXPECT_EQ(b.find("cannot build"), std::string::npos);
}

}  // namespace
}  // namespace kel::api
