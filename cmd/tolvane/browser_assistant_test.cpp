// The assistant panel against the real program, with the scripted model peer as the relay:
// a turn whose plan and tool calls show as they run, an approval given in the panel that
// publishes a screen, and a turn that fails at the model showing the server's sentence.
#include <gtest/gtest.h>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/browserrun_test.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

TEST_F(Tolvane, BrowserAssistantPlansAsksAndFails) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  auto cfg = migrateAndAddSimulatedMachine();
  ASSERT_TRUE(cfg) << cfg.err().Text();
  auto peer = ai::testing::ModelPeer::Start();
  ASSERT_TRUE(peer) << peer.err().Text();
  extraEnv = assistantrun::RelayEnv(**peer);
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  const std::string web = "127.0.0.1:" + std::to_string(httpPort);
  auto signedIn = assistantrun::SetUpAdmin(web, "e2e-admin-pass-1");
  ASSERT_TRUE(signedIn) << signedIn.err().Text();
  api::testing::RequestSpec::HeaderList headers = std::move(*signedIn);
  auto page = api::testing::Fetch(
      web, {"POST", "/api/v1/admin/pages", headers, R"({"name":"Chiller overview"})"});
  ASSERT_TRUE(page) << page.err().Text();
  ASSERT_EQ(page->status, 201) << page->body;
  auto pageDoc = core::ParseJSON(page->body);
  ASSERT_TRUE(pageDoc && pageDoc->is_object());
  const std::string pageID = core::ToJSON(pageDoc->as_object().at("id"));
  const std::string publish = R"({"method":"POST","path":"/admin/pages/)" + pageID +
                              R"(/publish","reason":"Publish the chiller overview"})";
  // Three model requests: the plan with the publish, the answer after it, an overload.
  (*peer)->Push(ai::testing::Step{
      .calls = {{"toolu_P",
                 "show_plan",
                 {R"({"steps":["Check the chiller overview","Publish the screen"],"done":1})"}},
                {"toolu_A", "do_action", {publish}}},
      .stop = "tool_use"});
  (*peer)->Push(ai::testing::Step{.text = {"The chiller overview ", "is published."}});
  (*peer)->Push(ai::testing::Step{
      .status = 529,
      .errorType = "overloaded_error",
      .errorMessage = "Kelvanor AI is very busy right now. Try again in a minute."});

  const fs::path shots = fs::path(KEL_ARTEFACT_DIR) / "browser-assistant";
  fs::remove_all(shots);
  RunBrowserScript("real-assistant.test.mjs",
                   {"KEL_E2E_URL=http://127.0.0.1:" + std::to_string(httpPort),
                    "KEL_E2E_SHOTS=" + shots.string(), "KEL_E2E_PAGE=" + pageID},
                   home);
  EXPECT_TRUE(fs::exists(shots / "assistant-approval.png")) << shots;
  EXPECT_TRUE((*peer)->WaitRequests(3));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
