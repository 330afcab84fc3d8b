// The assistant panel against the real program, with the scripted model peer as the relay:
// a turn whose plan and tool calls show as they run, an approval given in the panel that
// publishes a screen, a turn that fails at the model showing the server's sentence, and a
// machine value change the model asks for that the person declines.
#include <gtest/gtest.h>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel {
namespace {

TEST_F(AssistantRun, BrowserAssistantPlansAsksAndFails) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(StartWithModel("e2e-admin-pass-1"));
  std::string pageID;
  ASSERT_NO_FATAL_FAILURE(NewPage("Chiller overview", pageID));
  const std::string publish = R"({"method":"POST","path":"/admin/pages/)" + pageID +
                              R"(/publish","reason":"Publish the chiller overview"})";
  // Six model requests: the plan with the publish, the answer after it, the check's request
  // to mend the screen's finding (the script gives the screen a trend of a tag no table
  // logs), which the model leaves, an overload, the write of the inlet valve and the answer
  // after it was declined.
  peer->Push(ai::testing::Step{
      .calls = {{"toolu_P",
                 "show_plan",
                 {R"({"steps":["Check the chiller overview","Publish the screen"],"done":1})"}},
                {"toolu_A", "do_action", {publish}}},
      .stop = "tool_use"});
  peer->Push(ai::testing::Step{.text = {"The chiller overview ", "is published."}});
  peer->Push(ai::testing::Step{.text = {"The chiller overview is published."}});
  peer->Push(ai::testing::Step{
      .status = 529,
      .errorType = "overloaded_error",
      .errorMessage = "Kelvanor AI is very busy right now. Try again in a minute."});
  peer->Push(ai::testing::Step{
      .calls =
          {{"toolu_W",
            "request_write",
            {R"({"tag":"sim_01.inlet_valve","value":true,"reason":"Open the inlet valve to fill the tank"})"}}},
      .stop = "tool_use"});
  peer->Push(ai::testing::Step{.text = {"I left the inlet valve closed."}});

  const fs::path shots = ShotsFolder("browser-assistant");
  RunBrowserScript(
      "real-assistant.test.mjs",
      {URLSetting(), "KEL_E2E_SHOTS=" + shots.string(), "KEL_E2E_PAGE=" + pageID, SimSetting()},
      home);
  EXPECT_TRUE(fs::exists(shots / "assistant-approval.png")) << shots;
  EXPECT_TRUE(fs::exists(shots / "assistant-write-approval.png")) << shots;
  EXPECT_TRUE(peer->WaitRequests(6));
  auto reqs = peer->Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_NE(reqs[2].body.find("Kelvanor check (not from the person)"), std::string::npos);
  Stop();
}

// A new user asks for an equipment screen: the model's plan, the machine it makes after the
// person approved the change shown, the screen it creates and builds on the simulated
// machine, and the publish the person approves; the runtime then shows it live.
TEST_F(AssistantRun, BrowserAssistantBuildsAnEquipmentScreen) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(StartWithModel("e2e-admin-pass-1"));
  // The model names the page it creates by id when it publishes: page ids are never used
  // again, so a page made and deleted here tells the next one.
  std::string probeText;
  ASSERT_NO_FATAL_FAILURE(NewPage("Probe", probeText));
  const int64_t probeID = std::stoll(probeText);
  auto gone = api::testing::Fetch(
      web, {"DELETE", "/api/v1/admin/pages/" + std::to_string(probeID), headers, ""});
  ASSERT_TRUE(gone) << gone.err().Text();
  ASSERT_LT(gone->status, 300) << gone->body;
  const std::string pageID = std::to_string(probeID + 1);

  const std::string equipment =
      R"({"machines":[{"name":"chiller_room","tags":[)"
      R"({"name":"running","type":"bool","pattern":"memory","initial":true},)"
      R"({"name":"supply_temp","type":"number","unit":"°C","pattern":"sine","min":6,"max":9,)"
      R"("periodS":60,"noise":3}]}]})";
  const std::string screen =
      R"({"page":"Chiller room","title":"Chiller room","kpis":[)"
      R"({"label":"Supply","tag":"chiller_room.supply_temp","unit":"°C","decimals":2},)"
      R"({"label":"Machine temperature","tag":"sim_01.temperature","decimals":2}],)"
      R"("sections":[{"title":"Equipment","cards":[)"
      R"({"title":"Chiller","graphic":"compressor","status_tag":"chiller_room.running",)"
      R"("rows":[{"label":"Supply","tag":"chiller_room.supply_temp","decimals":2}]},)"
      R"({"title":"sim_01","graphic":"motor","status_tag":"sim_01.running","rows":[)"
      R"({"label":"Speed","tag":"sim_01.speed"},{"label":"Temperature","tag":"sim_01.temperature"}]}]}]})";
  const std::string publish = R"({"method":"POST","path":"/admin/pages/)" + pageID +
                              R"(/publish","reason":"Publish the chiller room screen"})";
  peer->Push(ai::testing::Step{
      .calls = {{"toolu_P",
                 "show_plan",
                 {R"({"steps":["Make the chiller room equipment","Create the screen",)"
                  R"("Build the equipment screen","Publish the screen"],"done":0})"}},
                {"toolu_E", "create_equipment", {equipment}},
                {"toolu_C", "create_screen", {R"({"name":"Chiller room"})"}},
                {"toolu_B", "build_equipment_screen", {screen}},
                {"toolu_A", "do_action", {publish}}},
      .stop = "tool_use"});
  peer->Push(ai::testing::Step{.text = {"The chiller room screen ", "is published."}});

  const fs::path shots = ShotsFolder("browser-assistant-builder");
  RunBrowserScript("real-builder.test.mjs",
                   {URLSetting(), "KEL_E2E_SHOTS=" + shots.string(), "KEL_E2E_PAGE=" + pageID},
                   home);
  EXPECT_TRUE(fs::exists(shots / "builder-runtime.png")) << shots;
  EXPECT_TRUE(peer->WaitRequests(2));
  Stop();
}

// The demo plant from the empty start screen: loaded, its machines running and counting
// parts in the database with no alarm at first, the alarms its process raises read whole
// on its screen, removed again.
TEST_F(ServerRun, BrowserDemoPlantLoadsMovesAndGoes) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  ASSERT_NO_FATAL_FAILURE(Serve());
  const fs::path shots = ShotsFolder("browser-demo-plant");
  RunBrowserScript("real-demo.test.mjs", {URLSetting(), "KEL_E2E_SHOTS=" + shots.string()}, home);
  EXPECT_TRUE(fs::exists(shots / "demo-screen.png")) << shots;
  EXPECT_TRUE(fs::exists(shots / "demo-screen-alarms.png")) << shots;
  Stop();
}

}  // namespace
}  // namespace kel
