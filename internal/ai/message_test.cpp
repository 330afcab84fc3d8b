// The package's pure parts: ids, encodings, the event-stream reader, request building,
// Friendly and the loop's helpers.
#include <gtest/gtest.h>

#include "internal/ai/agent.hpp"
#include "internal/ai/direct.hpp"
#include "internal/ai/friendly.hpp"
#include "internal/ai/message.hpp"
#include "internal/ai/sse.hpp"
#include "internal/core/context.hpp"

namespace kel::ai {
namespace {

// Checks the parts of the package that need no peer, mostly with tables of input and expected
// output. The encoding and id tests compare exact text, since stored histories and other programs
// rely on it. The event reader is fed by hand, and request building is judged by searching the
// JSON it returns. The agent tests build small histories from the use, res and kText helpers and
// pass them to repair, trim, needsMore and usedWeb.
TEST(Message, StoredIDsRoundTrip) {
  struct {
    std::string provider, stored;
  } cases[] = {{"toolu_R1", "t_R1"}, {"srvtoolu_9", "x_srvtoolu_9"}, {"abc", "x_abc"}};
  for (const auto& c : cases) {
    EXPECT_EQ(idOut(c.provider), c.stored);
    EXPECT_EQ(idIn(c.stored), c.provider);
  }
  EXPECT_EQ(idIn("plain"), "plain");
}

TEST(Message, EventLeavesOutEmptyFields) {
  EXPECT_EQ(EventJSON({.Type = "done"}), R"({"type":"done"})");
  // OK false has to appear, unlike the empty texts: it is an optional, left out only when unset.
  EXPECT_EQ(EventJSON({.Type = "tool_done", .ID = "t_1", .Tool = "x", .OK = false}),
            R"({"type":"tool_done","id":"t_1","tool":"x","ok":false})");
  EXPECT_EQ(EventJSON({.Type = "text", .Text = "<a&b>"}),
            R"({"type":"text","text":"\u003ca\u0026b\u003e"})");
}

TEST(Message, RequestJSONLeavesOutWebSearchAndLevel) {
  Request r;
  r.System = "s";
  r.Messages = {{"user", {R"({"type":"text","text":"hi"})"}}};
  // maxTokens 0 and an empty effort are written all the same; only webSearch and level depend on
  // being set.
  EXPECT_EQ(
      RequestJSON(r),
      R"({"system":"s","tools":[],"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"maxTokens":0,"effort":""})");
  r.WebSearch = true;
  r.Level = "low";
  EXPECT_NE(RequestJSON(r).find(R"("webSearch":true,"level":"low")"), std::string::npos);
}

// "ab" encodes to three characters and one "=". Without its padding the text has a length of 3,
// not a multiple of 4, and is refused.
TEST(Message, PaddedBase64) {
  EXPECT_EQ(B64Encode("ab"), "YWI=");
  EXPECT_EQ(B64Decode("YWI="), "ab");
  EXPECT_FALSE(B64Decode("YWI"));
  EXPECT_FALSE(B64Decode("Y!I="));
}

TEST(SSE, EventsLinesAndComments) {
  std::vector<std::pair<std::string, std::string>> got;
  SSEReader r([&](std::string_view e, std::string_view d) {
    got.emplace_back(e, d);
    return true;
  });
  // Split at awkward places, CRLF and CR line ends, a comment, multi-line data.
  std::string in = ": hello\r\nevent: a\r\ndata: one\r\ndata:two\r\n\r\ndata: x\r\rid: 5\n\n";
  // One byte per Feed puts a break at every place, also between the CR and LF of one line end,
  // which must not count as a blank line.
  for (char c : in) ASSERT_TRUE(r.Feed(std::string_view(&c, 1)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "a");
  EXPECT_EQ(got[0].second, "one\ntwo");
  EXPECT_EQ(got[1].first, "message");
  EXPECT_EQ(got[1].second, "x");
}

TEST(SSE, LineBound) {
  SSEReader r([](std::string_view, std::string_view) { return true; });
  // With the "data: " already fed, the unfinished line is six bytes over kMaxSSELine, so Feed
  // returns false and Err is set, although no line end ever came.
  std::string big(kMaxSSELine, 'a');
  EXPECT_TRUE(r.Feed("data: "));
  EXPECT_FALSE(r.Feed(big));
  EXPECT_TRUE(r.Err());
}

// Covers each kind of input the builder refuses; positions in the messages count from 1.
TEST(Direct, BadRequestsMakeNoCall) {
  Request r;
  r.Messages = {{"user", {R"({"type":"text","text":"a"})"}},
                {"assistant", {R"({"type":"text","text":"b"})"}},
                {"user", {R"({"type":"text","text":"c"})", R"({"type":"video"})"}}};
  std::vector<std::string> betas;
  auto b = BuildProviderRequest(r, "claude-sonnet-5-5", true, betas);
  ASSERT_FALSE(b);
  ASSERT_TRUE(As<BadRequest>(b.err()));
  EXPECT_EQ(b.err().Text(), "message 3, block 2: block type video is not supported");

  struct {
    std::string block, want;
  } cases[] = {
      {"[1]", "message 1, block 1: not a JSON object"},
      {R"({"type":"opaque","data":"e30=x"})",
       "message 1, block 1: an opaque block was changed; send it back exactly as received"},
      {R"({"text":"no type"})", "message 1, block 1: block type <nil> is not supported"},
  };
  for (const auto& c : cases) {
    Request q;
    q.Messages = {{"user", {c.block}}};
    auto x = BuildProviderRequest(q, "m", true, betas);
    ASSERT_FALSE(x) << c.block;
    EXPECT_EQ(x.err().Text(), c.want);
  }

  // A schema must be an object with type object. A null one is accepted and sent as an object
  // schema without properties, which matches the null RequestJSON writes for a tool without a
  // schema.
  Request t;
  t.Tools = {{"pick", "d", R"({"type":"array"})"}};
  auto y = BuildProviderRequest(t, "m", true, betas);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.err().Text(), "tool pick: inputSchema must be a JSON Schema object");
  t.Tools = {{"pick", "d", "null"}};
  auto z = BuildProviderRequest(t, "m", true, betas);
  ASSERT_TRUE(z);
  EXPECT_NE(z->find(R"("input_schema":{"type":"object","properties":{}})"), std::string::npos);
}

// Shows how Level and Effort combine. A known level sets the effort itself: low gives medium, max
// gives high. An empty or unknown level keeps the client's model and uses Effort, or medium when
// that is empty too; "odd" with Effort "low" therefore sends low.
TEST(Direct, RequestShape) {
  struct {
    std::string level, effort, wantModel, wantEffort;
    std::vector<std::string> betas;
  } cases[] = {
      {"low", "", "claude-haiku-5-5", "medium", {"context-management-2025-06-27"}},
      {"max",
       "",
       "claude-sonnet-5-5",
       "high",
       {"server-side-fallback-2026-07-01", "context-management-2025-06-27"}},
      {"",
       "",
       "claude-sonnet-5-5",
       "medium",
       {"server-side-fallback-2026-07-01", "context-management-2025-06-27"}},
      {"odd",
       "low",
       "claude-sonnet-5-5",
       "low",
       {"server-side-fallback-2026-07-01", "context-management-2025-06-27"}},
  };
  for (const auto& c : cases) {
    Request r;
    r.Level = c.level;
    r.Effort = c.effort;
    std::vector<std::string> betas;
    auto b = BuildProviderRequest(r, "claude-sonnet-5-5", true, betas);
    ASSERT_TRUE(b);
    EXPECT_NE(b->find(R"("model":")" + c.wantModel + "\""), std::string::npos) << c.level;
    EXPECT_NE(b->find(R"("output_config":{"effort":")" + c.wantEffort + "\"}"), std::string::npos);
    EXPECT_EQ(betas, c.betas) << c.level;
    EXPECT_EQ(b->find("\"system\""), std::string::npos);
    EXPECT_NE(b->find(R"("max_tokens":32000)"), std::string::npos);
    // The search covers the whole body, so these words may not occur in any value either.
    for (std::string_view no :
         {"thinking", "temperature", "tool_choice", "stop_sequences", "metadata"})
      EXPECT_EQ(b->find(no), std::string::npos) << no;
  }
}

// Builds the errors directly, without a client. A cancellation must be found even when wrapped,
// and it alone is hidden; a passed deadline is shown as UNAVAILABLE.
TEST(Friendly, Table) {
  auto api = [](int st) {
    APIError e;
    e.Status = st;
    return kel::Err::Of(e);
  };
  struct {
    kel::Err err;
    std::string code, message;
    bool show;
  } cases[] = {
      {kel::Err::Wrap(core::Canceled(), "turn"), "", "", false},
      {Said("AI_NO_KEY", "Enter a key."), "AI_NO_KEY", "Enter a key.", true},
      {kel::Err::Of(BadRequest("message 1, block 1: x")), "BAD_REQUEST", "message 1, block 1: x",
       true},
      {api(400), "BAD_REQUEST", "Kelvanor AI could not read this conversation. Start a new one.",
       true},
      {api(413), "BAD_REQUEST", "Kelvanor AI could not read this conversation. Start a new one.",
       true},
      {api(429), "BUSY", "Kelvanor AI is busy. Try again in a minute.", true},
      {api(529), "BUSY", "Kelvanor AI is busy. Try again in a minute.", true},
      {api(500), "UNAVAILABLE", "Kelvanor AI is not available right now. Try again later.", true},
      {core::DeadlineExceeded(), "UNAVAILABLE",
       "Kelvanor AI is not available right now. Try again later.", true},
  };
  for (const auto& c : cases) {
    FriendlyText f = Friendly(c.err);
    EXPECT_EQ(f.show, c.show) << c.err.Text();
    EXPECT_EQ(f.code, c.code) << c.err.Text();
    EXPECT_EQ(f.message, c.message) << c.err.Text();
  }
}

// The outer spaces do not matter, but a message of spaces alone gives medium, and so do pictures
// with a text that would give low by itself. The length limit lies between 400 and 401 characters.
TEST(Agent, AutoStart) {
  struct {
    std::string msg;
    bool pics;
    std::string want;
  } cases[] = {
      {"What is the IP address of the press?", false, "medium"},  // "add" in address
      {"  Show me the tank levels  ", false, "low"},
      {"Show me the tank levels", true, "medium"},
      {"   ", false, "medium"},
      {std::string(401, 'x'), false, "medium"},
      {std::string(400, 'x'), false, "low"},
      {"MAKE it so", false, "medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoStart(c.msg, c.pics), c.want) << c.msg;
}

// Like res below, it pastes the id into the JSON as it is, so ids must need no escaping.
std::string use(std::string id, std::string name = "list_machines") {
  return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":{}})";
}
std::string res(std::string id) {
  return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":"ok","is_error":false})";
}
const std::string kText = R"({"type":"text","text":"hi"})";

TEST(Agent, RepairAddsMissingResults) {
  // Neither call was answered before the person wrote again, so a user message with two error
  // results is put between them: three messages become four.
  auto h = repair({{"user", {kText}}, {"assistant", {use("t_a"), use("t_b")}}, {"user", {kText}}});
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2].Role, "user");
  ASSERT_EQ(h[2].Content.size(), 2u);
  EXPECT_NE(
      h[2].Content[0].find(
          R"("tool_use_id":"t_a","content":"Not finished: the turn was stopped.","is_error":true)"),
      std::string::npos);
  // Here t_a has its result, so the one for t_b is added to that same message and the count stays
  // at two.
  auto g = repair({{"assistant", {use("t_a"), use("t_b")}}, {"user", {res("t_a")}}});
  ASSERT_EQ(g.size(), 2u);
  ASSERT_EQ(g[1].Content.size(), 2u);
  EXPECT_NE(g[1].Content[1].find("t_b"), std::string::npos);
}

// A history is cut to 300 messages and should begin with a user message that is not made of tool
// results. Of these 301, dropping the first leaves exactly 300 that start with the user's text.
TEST(Agent, Trim) {
  std::vector<Message> h;
  h.push_back({"assistant", {kText}});
  h.push_back({"user", {kText}});
  for (int i = 0; i < 299; ++i) h.push_back({"assistant", {kText}});
  ASSERT_EQ(h.size(), 301u);
  auto t = trim(h);
  EXPECT_EQ(t.size(), 300u);
  EXPECT_EQ(t.front().Role, "user");
  // The 300 user messages hold only results whose calls are not in the history, so none can be the
  // start and just the last message is left.
  std::vector<Message> none(301, Message{"user", {res("t_x")}});
  none.back() = Message{"assistant", {kText}};
  auto u = trim(none);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].Role, "assistant");
}

// Reading live values together with a text needs no more, while create_screen or show_plan alone
// does.
TEST(Agent, NeedsMoreAndUsedWeb) {
  EXPECT_FALSE(needsMore({use("t_1", "read_live_values"), kText}));
  EXPECT_TRUE(needsMore({use("t_1", "create_screen")}));
  EXPECT_TRUE(needsMore({use("t_1", "show_plan")}));
  // The tool's name is inside the Base64 data of the opaque block, so usedWeb must decode it to
  // find web_search.
  std::string web = R"({"type":"opaque","data":")" +
                    B64Encode(R"({"type":"server_tool_use","name":"web_search"})") + "\"}";
  EXPECT_TRUE(usedWeb({web}));
  EXPECT_FALSE(usedWeb({kText}));
}

}  // namespace
}  // namespace kel::ai
