// The relay client through the cloud relay client's AI stream, against the scripted
// peer's JSON lines.
#include <gtest/gtest.h>

#include "internal/ai/friendly.hpp"
#include "internal/ai/relay.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/skyloft/client.hpp"

namespace kel::ai {
namespace {

using testing::ModelPeer;
using testing::Step;

// Runs Relay::Stream over real HTTP: the fixture starts a ModelPeer, points a skyloft client at it
// and makes relay.Post call that client's AIStream. A test pushes steps first, then streams, then
// checks the result and what the peer recorded. Members are destroyed in reverse order, so the
// relay, whose Post uses sky, goes before sky, and the peer goes last.
struct RelayTest : ::testing::Test {
  std::unique_ptr<ModelPeer> peer;
  std::unique_ptr<skyloft::Client> sky;
  Relay relay;
  void SetUp() override {
    auto p = ModelPeer::Start();
    ASSERT_TRUE(p) << p.err().Text();
    peer = std::move(*p);
    auto c = skyloft::Client::New(peer->URL());
    ASSERT_TRUE(c) << c.err().Text();
    sky = std::move(*c);
    relay.Post = [this](const core::Context& ctx, std::string body,
                        const std::function<bool(std::string_view)>& sink) {
      return sky->AIStream(ctx, "site-cred", std::move(body), sink);
    };
  }
};

Request lowAsk() {
  Request r;
  // Content holds each block as JSON text, not as a parsed value.
  r.Messages = {{"user", {R"({"type":"text","text":"hi"})"}}};
  r.Level = "low";
  return r;
}

TEST_F(RelayTest, LinesToResult) {
  // With junk set the peer first sends a line that is not JSON and one of unknown type; neither
  // may disturb the result.
  peer->Push(Step{.text = {"a", "", "b"},
                  .calls = {{"toolu_Q", "list_alarms", {"{}"}}},
                  .stop = "tool_use",
                  .junk = true});
  std::vector<std::string> pieces;
  auto res = relay.Stream({}, lowAsk(), [&](std::string_view t) { pieces.emplace_back(t); });
  ASSERT_TRUE(res) << res.err().Text();
  // An empty text piece still reaches the callback, hence three pieces and not two.
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(res->StopReason, "tool_use");
  EXPECT_EQ(res->Model, "");
  EXPECT_EQ(res->Usage.InputTokens, 10);
  // The pieces a, empty and b come back as one text block, so the tool call is the second block,
  // at index 1.
  ASSERT_EQ(res->Content.size(), 2u);
  // The scripted id toolu_Q is expected here in the relay's form, t_Q.
  EXPECT_EQ(res->Content[1], R"({"type":"tool_use","id":"t_Q","name":"list_alarms","input":{}})");
  auto reqs = peer->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/plant/v1/ai");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer site-cred");
  EXPECT_NE(reqs[0].body.find(R"("level":"low")"), std::string::npos);
  // The key must be absent altogether when web search was not asked for.
  EXPECT_EQ(reqs[0].body.find("webSearch"), std::string::npos);
}

TEST_F(RelayTest, FailuresInWords) {
  struct {
    Step step;
    std::string code, message;
  } cases[] = {
      {Step{.text = {"a"}, .relayNoEnd = true}, "UNAVAILABLE",
       "Kelvanor AI is not available right now. Try again later."},
      {Step{.text = {"a"}, .relayErrorCode = "QUOTA", .relayErrorMessage = "Your plan is used up."},
       "QUOTA", "Your plan is used up."},
      {Step{.status = 402, .errorType = "PAYMENT", .errorMessage = "Pay first."}, "PAYMENT",
       "Pay first."},
      {Step{.text = {"a"}, .cut = true}, "UNAVAILABLE",
       "Kelvanor AI is not available right now. Try again later."},
  };
  for (auto& c : cases) {
    peer->Push(c.step);
    // A null callback is allowed: the text lines are read but passed to no one.
    auto res = relay.Stream({}, lowAsk(), nullptr);
    ASSERT_FALSE(res) << c.code;
    FriendlyText f = Friendly(res.err());
    EXPECT_EQ(f.code, c.code) << res.err().Text();
    EXPECT_EQ(f.message, c.message) << res.err().Text();
  }
  // The table compares only the friendly wording, which two of its cases share; this checks the
  // reader's own error for a reply that ends cleanly but too early.
  peer->Push(Step{.text = {"a"}, .relayNoEnd = true});
  auto res = relay.Stream({}, lowAsk(), nullptr);
  EXPECT_EQ(res.err().Text(), "the answer stopped before it was complete");
}

}  // namespace
}  // namespace kel::ai
