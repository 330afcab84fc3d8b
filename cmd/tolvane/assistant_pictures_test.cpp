// The picture tools of the running program, tried as a new person would: the scripted
// model asks to place a picture at an address inside the plant network, and the guarded
// download refuses it with the line the model reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/testproc_test.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

using ::testing::HasSubstr;

TEST_F(Tolvane, PlacePicturesRefusesAnAddressInsideThePlant) {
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
  auto signedIn = assistantrun::SetUpAdmin(web, "picture-trial-1");
  ASSERT_TRUE(signedIn) << signedIn.err().Text();
  api::testing::RequestSpec::HeaderList headers = std::move(*signedIn);
  auto page = api::testing::Fetch(
      web, {"POST", "/api/v1/admin/pages", headers, R"({"name":"Pump pictures"})"});
  ASSERT_TRUE(page) << page.err().Text();
  ASSERT_EQ(page->status, 201) << page->body;
  auto doc = core::ParseJSON(page->body);
  ASSERT_TRUE(doc && doc->is_object());
  const std::string pageID = core::ToJSON(doc->as_object().at("id"));

  (*peer)->Push(ai::testing::Step{
      .calls = {{"toolu_1",
                 "place_pictures",
                 {R"({"page":")" + pageID +
                  R"(","items":[{"name":"x","url":"https://127.0.0.1/x.jpg"}]})"}}},
      .stop = "tool_use"});
  (*peer)->Push(ai::testing::Step{.text = {"That picture could not be used."}});
  auto chat = api::testing::Fetch(
      web, {"POST", "/api/v1/ai/chat", headers, R"({"message":"Put a photo of x on the screen"})"});
  ASSERT_TRUE(chat) << chat.err().Text();
  EXPECT_THAT(chat->body, HasSubstr(R"({"type":"tool","id":"t_1","tool":"place_pictures")"));
  EXPECT_THAT(chat->body, HasSubstr(R"("tool":"place_pictures","ok":false})"));
  ASSERT_TRUE((*peer)->WaitRequests(2));
  EXPECT_THAT((*peer)->Requests().back().body,
              HasSubstr("x: not placed, could not download it (that address is inside a private "
                        "network). Find another picture."));
}

}  // namespace
}  // namespace kel
