// The direct client against the scripted model peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/ai/direct.hpp"
#include "internal/ai/friendly.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::ai {
namespace {

namespace json = boost::json;
using testing::ModelPeer;
using testing::Step;

// Runs the direct client end to end over HTTP: a test queues Steps on a scripted ModelPeer, calls
// Stream, then compares the returned Result or error with the requests the peer recorded. Steps
// are answered in the order they were pushed, one per call to the peer, so a retry inside the
// client uses up a step of its own. Each test gets a fresh peer, which makes request indexes start
// at 0 and makes request counts run over the whole test. Steps have to be pushed before the Stream
// that needs them, because Stream blocks until its answer ends.
struct DirectTest : ::testing::Test {
  std::unique_ptr<ModelPeer> peer;
  void SetUp() override {
    auto p = ModelPeer::Start();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests and helpers
    // can use peer without a null check.
    ASSERT_TRUE(p) << p.err().Text();
    peer = std::move(*p);
  }
  // Builds a new client per call; the tests still see one sequence of requests because the
  // recording lives in the peer. The default model is one that gets the fallbacks field and its
  // beta, which the header checks below depend on.
  Anthropic client(std::string model = "claude-sonnet-5-5") {
    return NewAnthropic("sk-test-key", std::move(model), {WithBaseURL(peer->URL())});
  }
  // Parses the i-th recorded request, counted from 0. The at() throws when fewer requests arrived,
  // so a call that was never made fails the test instead of reading past the end.
  json::object body(size_t i) {
    auto v = core::ParseJSON(peer->Requests().at(i).body, {.maxDepth = 256, .maxBytes = 64u << 20});
    EXPECT_TRUE(v);
    return v->as_object();
  }
  std::string header(size_t i, std::string_view name) {
    return std::string(peer->Requests().at(i).header.Get(name));
  }
};

// The text is pasted into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
Request ask(std::string text = "hi") {
  Request r;
  r.Messages = {{"user", {R"({"type":"text","text":")" + text + "\"}"}}};
  return r;
}

// Two calls contrast a level that picks its own model with a plain request that uses the client's
// model and its fallbacks.
TEST_F(DirectTest, LowLevelAndFallbackModel) {
  peer->Push(Step{.text = {"Hel", "lo"}});
  peer->Push(Step{.text = {"x"}});
  Request r = ask();
  r.Level = "low";
  std::vector<std::string> pieces;
  auto res = client().Stream({}, r, [&](std::string_view t) { pieces.emplace_back(t); });
  ASSERT_TRUE(res) << res.err().Text();
  // onText gets the pieces as they were sent, while the Result joins them: "Hel" and "lo" become
  // one block with "Hello".
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_EQ(res->Content.size(), 1u);
  EXPECT_EQ(res->Content[0], R"({"type":"text","text":"Hello"})");
  EXPECT_EQ(res->StopReason, "end_turn");
  EXPECT_EQ(res->Model, "claude-haiku-5-5");
  EXPECT_EQ(res->Usage.InputTokens, 10);
  EXPECT_EQ(res->Usage.OutputTokens, 5);
  EXPECT_EQ(res->Usage.CacheReadTokens, 2);
  EXPECT_EQ(res->Usage.CacheWriteTokens, 3);
  json::object b = body(0);
  // Level "low" replaces the client's claude-sonnet-5-5 by claude-haiku-5-5 and sets effort
  // medium. MaxTokens was left at 0, so the default of 32000 is sent.
  EXPECT_EQ(b["model"].as_string(), "claude-haiku-5-5");
  EXPECT_EQ(b["output_config"].as_object()["effort"].as_string(), "medium");
  EXPECT_EQ(b["max_tokens"].as_int64(), 32000);
  EXPECT_EQ(b["cache_control"].as_object()["type"].as_string(), "ephemeral");
  EXPECT_FALSE(b.contains("system"));
  // The model chosen by this level is not a fallback model, so both the fallbacks field and its
  // beta name are absent.
  EXPECT_FALSE(b.contains("fallbacks"));
  EXPECT_EQ(header(0, "anthropic-beta"), "context-management-2025-06-27");
  EXPECT_EQ(header(0, "x-api-key"), "sk-test-key");
  EXPECT_FALSE(header(0, "anthropic-version").empty());
  EXPECT_EQ(peer->Requests()[0].path, "/v1/messages");
  EXPECT_TRUE(b["stream"].as_bool());

  Request q = ask();
  q.System = "You help.";
  q.MaxTokens = 100;
  // A null onText is allowed; the answer is then only in the Result.
  ASSERT_TRUE(client().Stream({}, q, nullptr));
  json::object c = body(1);
  EXPECT_EQ(c["model"].as_string(), "claude-sonnet-5-5");
  EXPECT_EQ(c["max_tokens"].as_int64(), 100);
  EXPECT_EQ(c["fallbacks"].as_string(), "default");
  // The header lists the betas in the order BuildProviderRequest adds them, joined by a comma
  // without a space.
  EXPECT_EQ(header(1, "anthropic-beta"),
            "server-side-fallback-2026-07-01,context-management-2025-06-27");
  // The system text travels as a list with one text block, so that it can carry its own
  // cache_control.
  EXPECT_EQ(core::ToJSON(c["system"]),
            R"([{"type":"text","text":"You help.","cache_control":{"type":"ephemeral"}}])");
  // The comparison is on serialized text, so the order of the keys counts as well as the values.
  const auto& edit = c["context_management"].as_object().at("edits").as_array().at(0).as_object();
  EXPECT_EQ(
      core::ToJSON(json::value(edit)),
      R"({"type":"clear_tool_uses_20250919","trigger":{"type":"input_tokens","value":60000},)"
      R"("keep":{"type":"tool_uses","value":8},"clear_at_least":{"type":"input_tokens","value":20000}})");
}

TEST_F(DirectTest, ToolsIdsAndWebSearch) {
  // The input of the first call comes in three pieces that only form JSON once joined:
  // {"filter":"a"}. The second call sends no pieces at all and must still end up with the input
  // {}.
  peer->Push(Step{.text = {"Looking"},
                  .calls = {{"toolu_R", "list_machines", {"{\"fil", "ter\":", "\"a\"}"}},
                            {"toolu_E", "list_alarms", {}}},
                  .webSearch = true,
                  .stop = "tool_use"});
  peer->Push(Step{.text = {"ok"}});
  Request r = ask();
  r.WebSearch = true;
  r.Tools = {{"list_machines", "Lists machines", R"({"type":"object","properties":{}})"}};
  auto res = client().Stream({}, r, nullptr);
  ASSERT_TRUE(res) << res.err().Text();
  // The web search blocks and the text take indexes 0 to 2, the two tool calls 3 and 4.
  ASSERT_EQ(res->Content.size(), 5u);
  EXPECT_NE(res->Content[0].find(R"("type":"opaque")"), std::string::npos);
  EXPECT_EQ(res->Content[3],
            R"({"type":"tool_use","id":"t_R","name":"list_machines","input":{"filter":"a"}})");
  EXPECT_EQ(res->Content[4], R"({"type":"tool_use","id":"t_E","name":"list_alarms","input":{}})");
  EXPECT_EQ(res->StopReason, "tool_use");
  auto tools = body(0)["tools"].as_array();
  // WebSearch puts two provider tools, search and fetch, ahead of the request's own, so one own
  // tool gives three entries.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].as_object().at("type").as_string(), "web_search_20260209");
  EXPECT_EQ(tools[0].as_object().at("max_uses").as_int64(), 5);
  EXPECT_EQ(tools[1].as_object().at("type").as_string(), "web_fetch_20260209");
  EXPECT_EQ(tools[1].as_object().at("max_content_tokens").as_int64(), 8000);
  EXPECT_EQ(tools[2].as_object().at("name").as_string(), "list_machines");
  EXPECT_FALSE(tools[2].as_object().contains("cache_control"));

  // The answer goes back: the stored ids as the provider's, the opaque blocks as received.
  Request next = r;
  // Content goes back untouched, as the agent would store it. The client has to undo both stored
  // forms: t_R becomes toolu_R again, and an opaque block becomes the provider block it was made
  // from.
  next.Messages.push_back({"assistant", res->Content});
  next.Messages.push_back(
      {"user",
       {R"({"type":"tool_result","tool_use_id":"t_R","content":"none","is_error":false})"}});
  ASSERT_TRUE(client().Stream({}, next, nullptr));
  auto msgs = body(1)["messages"].as_array();
  auto back = msgs[1].as_object().at("content").as_array();
  EXPECT_EQ(back[0].as_object().at("type").as_string(), "server_tool_use");
  EXPECT_EQ(core::ToJSON(back[0].as_object().at("input")), R"({"query":"pump"})");
  EXPECT_EQ(back[3].as_object().at("id").as_string(), "toolu_R");
  // The tool_use_id must be turned back along with the id of the call, or the result would no
  // longer match its call.
  EXPECT_EQ(
      msgs[2].as_object().at("content").as_array()[0].as_object().at("tool_use_id").as_string(),
      "toolu_R");
}

// A 400 whose message names context_management is answered by one more call without that edit. The
// request counts are totals for the test: 2 after the first Stream, 4 after the second, 5 after
// the third.
TEST_F(DirectTest, ContextManagementRetryOnce) {
  peer->Push(Step{.status = 400,
                  .errorType = "invalid_request_error",
                  .errorMessage = "context_management: not supported"});
  peer->Push(Step{.text = {"fine"}});
  auto res = client().Stream({}, ask(), nullptr);
  ASSERT_TRUE(res) << res.err().Text();
  ASSERT_EQ(peer->Requests().size(), 2u);
  EXPECT_FALSE(body(1).contains("context_management"));
  // Only the context-management beta goes away with the edit; the fallback beta belongs to the
  // model and stays.
  EXPECT_EQ(header(1, "anthropic-beta"), "server-side-fallback-2026-07-01");

  // A second failure is returned; no third call.
  peer->Push(Step{.status = 400,
                  .errorType = "invalid_request_error",
                  .errorMessage = "context_management is off"});
  peer->Push(Step{.status = 400,
                  .errorType = "invalid_request_error",
                  .errorMessage = "context_management again"});
  auto bad = client().Stream({}, ask(), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(peer->Requests().size(), 4u);
  // Other 400s are not retried.
  peer->Push(Step{.status = 400, .errorType = "invalid_request_error", .errorMessage = "nope"});
  EXPECT_FALSE(client().Stream({}, ask(), nullptr));
  EXPECT_EQ(peer->Requests().size(), 5u);
}

// Each row drives a real failure through Stream and then Friendly, so it checks the status the
// client gives an error as well as the wording. The last three rows fail after the text "par" has
// been sent: a partial answer is still an error, whether the stream reports one or is just cut.
TEST_F(DirectTest, FailuresInWords) {
  struct {
    Step step;
    std::string code, message;
  } cases[] = {
      {Step{.status = 529, .errorType = "overloaded_error"}, "BUSY",
       "Kelvanor AI is busy. Try again in a minute."},
      {Step{.status = 429, .errorType = "rate_limit_error"}, "BUSY",
       "Kelvanor AI is busy. Try again in a minute."},
      {Step{.status = 413, .errorType = "request_too_large"}, "BAD_REQUEST",
       "Kelvanor AI could not read this conversation. Start a new one."},
      {Step{.status = 500}, "UNAVAILABLE",
       "Kelvanor AI is not available right now. Try again later."},
      {Step{.text = {"par"}, .streamError = "overloaded_error"}, "BUSY",
       "Kelvanor AI is busy. Try again in a minute."},
      {Step{.text = {"par"}, .streamError = "invalid_request_error"}, "BAD_REQUEST",
       "Kelvanor AI could not read this conversation. Start a new one."},
      {Step{.text = {"par"}, .cut = true}, "UNAVAILABLE",
       "Kelvanor AI is not available right now. Try again later."},
  };
  for (auto& c : cases) {
    peer->Push(c.step);
    auto res = client().Stream({}, ask(), nullptr);
    ASSERT_FALSE(res) << c.code;
    // Error events inside a stream come after the HTTP status, so their type decides:
    // overloaded_error ends as BUSY, invalid_request_error as BAD_REQUEST.
    FriendlyText f = Friendly(res.err());
    EXPECT_EQ(f.code, c.code) << res.err().Text();
    EXPECT_EQ(f.message, c.message) << res.err().Text();
  }
  // Junk lines and comments are no events.
  peer->Push(Step{.text = {"fine"}, .junk = true});
  auto ok = client().Stream({}, ask(), nullptr);
  ASSERT_TRUE(ok) << ok.err().Text();
}

// Messages and blocks are counted from 1 in the error text: ask() is message 1, the assistant's is
// 2, and the video block is the second block of message 3. No step is queued, and the empty
// request list shows that building failed before anything was sent.
TEST_F(DirectTest, BadRequestMakesNoCall) {
  Request r = ask();
  r.Messages.push_back({"assistant", {R"({"type":"text","text":"a"})"}});
  r.Messages.push_back({"user", {R"({"type":"text","text":"b"})", R"({"type":"video"})"}});
  auto res = client().Stream({}, r, nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.err().Text(), "message 3, block 2: block type video is not supported");
  EXPECT_EQ(Friendly(res.err()).code, "BAD_REQUEST");
  EXPECT_TRUE(peer->Requests().empty());
}

TEST_F(DirectTest, CancelEndsTheStream) {
  // The peer sends one piece and then keeps the stream open, so only the cancel in the callback
  // can end this call.
  peer->Push(Step{.text = {"start"}, .hang = true});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto res = client().Stream(ctx, ask(), [&, c = cancel](std::string_view) { c(); });
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.err(), core::Canceled()));
  // Returning the error is not enough: the client must also drop its connection, which the peer
  // waits to see.
  EXPECT_TRUE(peer->WaitClientGone());
  EXPECT_FALSE(Friendly(res.err()).show);
}

}  // namespace
}  // namespace kel::ai
