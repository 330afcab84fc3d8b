// The picture tools of the running program, tried as a new person would: the scripted
// model asks to place a picture at an address inside the plant network, and the guarded
// download refuses it with the line the model reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/testproc_test.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/config/config.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/picture/testing/fakesite.hpp"
#include "internal/picture/testing/pictures.hpp"
#include "internal/store/store.hpp"

namespace kel {
namespace {

using ::testing::HasSubstr;

// One chat turn costs two model requests here: the first is answered with the tool call, the
// second brings the tool's result back to the model. Both answers are queued before the chat is
// posted.
TEST_F(AssistantRun, PlacePicturesRefusesAnAddressInsideThePlant) {
  // A fatal assertion inside a helper only returns from that helper, so the wrapper is what stops
  // the test from going on without a database, server or page.
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(StartWithModel("picture-trial-1"));
  std::string pageID;
  ASSERT_NO_FATAL_FAILURE(NewPage("Pump pictures", pageID));

  peer->Push(ai::testing::Step{
      .calls = {{"toolu_1",
                 "place_pictures",
                 {R"({"page":")" + pageID +
                  R"(","items":[{"name":"x","url":"https://127.0.0.1/x.jpg"}]})"}}},
      .stop = "tool_use"});
  peer->Push(ai::testing::Step{.text = {"That picture could not be used."}});
  // This call blocks until the stream ends and nothing here answers an approval, so the turn must
  // finish without asking for one.
  auto chat = api::testing::Fetch(
      web, {"POST", "/api/v1/ai/chat", headers, R"({"message":"Put a photo of x on the screen"})"});
  ASSERT_TRUE(chat) << chat.err().Text();
  // The browser sees a shortened call id: toolu_1 from the model becomes t_1 in the events.
  EXPECT_THAT(chat->body, HasSubstr(R"({"type":"tool","id":"t_1","tool":"place_pictures")"));
  // A refused call has no summary between the tool's name and ok, unlike the successful one in the
  // next test.
  EXPECT_THAT(chat->body, HasSubstr(R"("tool":"place_pictures","ok":false})"));
  // Waiting for the second request makes back() the one that holds the tool's result.
  ASSERT_TRUE(peer->WaitRequests(2));
  EXPECT_THAT(peer->Requests().back().body,
              HasSubstr("x: not placed, could not download it (that address is inside a private "
                        "network). Find another picture."));
}

// With the trial site let through by the settings, the picture is downloaded, stored
// in the asset library and laid out as a card on the draft the page service keeps.
TEST_F(AssistantRun, PlacePicturesStoresAndLaysOutAPicture) {
  picture::testing::FakeSite site;
  ASSERT_FALSE(site.startError()) << site.startError().Text();
  site.file("/pump.jpg", picture::testing::makeJPEG(800, 600), "image/jpeg");
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  cfg->Pictures.CAFile = site.caFile();
  cfg->Pictures.AllowAddresses = {site.address()};
  // The settings have to be on disk before StartWithModel launches the program.
  ASSERT_FALSE(config::Save((home / "config.yaml").string(), *cfg));
  ASSERT_NO_FATAL_FAILURE(StartWithModel("picture-trial-2"));
  std::string pageID;
  ASSERT_NO_FATAL_FAILURE(NewPage("Pump pictures", pageID));

  peer->Push(ai::testing::Step{
      .calls = {{"toolu_1",
                 "place_pictures",
                 {R"({"page":")" + pageID + R"(","items":[{"name":"Feed pump","url":")" +
                  site.url("/pump.jpg") + R"("}]})"}}},
      .stop = "tool_use"});
  peer->Push(ai::testing::Step{.text = {"The picture is on the screen."}});
  auto chat = api::testing::Fetch(
      web, {"POST", "/api/v1/ai/chat", headers, R"({"message":"Show the feed pump"})"});
  ASSERT_TRUE(chat) << chat.err().Text();
  EXPECT_THAT(
      chat->body,
      HasSubstr(R"("tool":"place_pictures","summary":"Placed 1 picture on the screen","ok":true)"));
  EXPECT_THAT(chat->body, HasSubstr(R"({"type":"screen","id":")" + pageID +
                                    R"(","summary":"Added 1 pictures")"));
  // Exactly one hit shows that checking, storing and laying out the picture share a single
  // download.
  EXPECT_EQ(site.hits("/pump.jpg"), 1u);
  ASSERT_TRUE(peer->WaitRequests(2));
  EXPECT_THAT(peer->Requests().back().body,
              HasSubstr("1. Feed pump: picture 1 below, component pic_feed_pump"));
  auto draft =
      api::testing::Fetch(web, {"GET", "/api/v1/admin/pages/" + pageID + "/draft", headers, ""});
  ASSERT_TRUE(draft) << draft.err().Text();
  // The draft's JSON has a space after the colon, which the streamed events do not, and the match
  // depends on it.
  EXPECT_THAT(draft->body, HasSubstr(R"("id": "pic_feed_pump")"));
  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st) << st.err().Text();
  std::string name;
  // Without an ORDER BY this names a definite row only while the table holds a single asset.
  EXPECT_FALSE((*st)->Pool().QueryRow(ctx, "SELECT filename FROM assets LIMIT 1").Scan(name));
  // The stored name comes from the item's name, not its address: "Feed pump" at /pump.jpg gives
  // feed-pump.jpg, while the component id uses underscores.
  EXPECT_EQ(name, "feed-pump.jpg");
  (*st)->Close();
}

}  // namespace
}  // namespace kel
