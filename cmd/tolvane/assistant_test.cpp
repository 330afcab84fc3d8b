// The assistant against the real program, with the scripted model peer as the relay:
// the model shows a plan and asks to publish a screen; the person approves once and
// refuses once, through the approve route, as the browser's panel would; a plain
// question answered as a stream of JSON lines, stored and audited; and a turn the person
// leaves by closing the connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/testproc_test.hpp"
#include "internal/ai/testing/modelpeer.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(AssistantRun, AssistantPublishesAScreenAfterApproval) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase());
  ASSERT_NO_FATAL_FAILURE(StartWithModel("assistant-trial-1"));
  std::string pageID;
  ASSERT_NO_FATAL_FAILURE(NewPage("Chiller overview", pageID));
  const std::string publish = R"({"method":"POST","path":"/admin/pages/)" + pageID +
                              R"(/publish","reason":"Publish the chiller overview"})";

  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st) << st.err().Text();
  // One turn: a plan, then the publish that waits for the person's answer.
  auto turn = [&](const std::string& call, bool yes) -> std::string {
    peer->Push(ai::testing::Step{
        .calls = {{"toolu_P", "show_plan", {R"({"steps":["Publish the screen"],"done":0})"}},
                  {"toolu_" + call, "do_action", {publish}}},
        .stop = "tool_use"});
    peer->Push(ai::testing::Step{.text = {"Finished."}});
    auto chat = std::async(std::launch::async, [&] {
      return api::testing::Fetch(web, {"POST", "/api/v1/ai/chat", headers,
                                       R"({"message":"Publish the chiller overview"})"});
    });
    // The approval is registered while the stream runs; answer it as the panel would.
    std::string convID;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (status != 200 && std::chrono::steady_clock::now() < end) {
      // The newest chat is this turn's once its row is made.
      (void)(*st)
          ->Pool()
          .QueryRow(ctx, "SELECT id FROM ai_chats ORDER BY updated_at DESC LIMIT 1")
          .Scan(convID);
      if (!convID.empty()) {
        auto a =
            api::testing::Fetch(web, {"POST", "/api/v1/ai/approve", headers,
                                      R"({"conversationId":")" + convID + R"(","id":"t_)" + call +
                                          R"(","approve":)" + (yes ? "true" : "false") + "}"});
        if (a) status = a->status;
      }
      if (status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200);
    auto res = chat.get();
    EXPECT_TRUE(res) << res.err().Text();
    return res ? res->body : std::string();
  };

  const std::string approved = turn("A", true);
  EXPECT_THAT(approved, HasSubstr(R"({"type":"tool","id":"t_P","tool":"show_plan")"));
  EXPECT_THAT(approved, HasSubstr(R"({"type":"plan")"));
  EXPECT_THAT(
      approved,
      HasSubstr(R"({"type":"approval","id":"t_A","summary":"Publish the chiller overview")"));
  EXPECT_THAT(approved,
              HasSubstr(R"({"type":"refresh","summary":"/admin/pages/)" + pageID + "/publish\"}"));
  EXPECT_THAT(
      approved,
      HasSubstr(
          R"({"type":"tool_done","id":"t_A","tool":"do_action","summary":"Published the screen","ok":true})"));
  EXPECT_THAT(approved, HasSubstr(R"({"type":"done")"));
  bool published = false;
  (void)(*st)
      ->Pool()
      .QueryRow(ctx, "SELECT published_version IS NOT NULL FROM pages WHERE id = $1",
                {std::stoll(pageID)})
      .Scan(published);
  EXPECT_TRUE(published);
  std::string audit;
  (void)(*st)
      ->Pool()
      .QueryRow(ctx,
                "SELECT details::text FROM audit_log WHERE action = 'ai_action' ORDER BY id DESC "
                "LIMIT 1")
      .Scan(audit);
  EXPECT_THAT(audit, HasSubstr(R"("autoApproved": false)"));
  EXPECT_THAT(audit, HasSubstr(R"("status": 2)"));

  const std::string refused = turn("B", false);
  EXPECT_THAT(refused,
              HasSubstr(R"({"type":"tool_done","id":"t_B","tool":"do_action","ok":false})"));
  int64_t declined = 0;
  (void)(*st)
      ->Pool()
      .QueryRow(ctx, "SELECT count(*) FROM audit_log WHERE action = 'ai_action_declined'")
      .Scan(declined);
  EXPECT_EQ(declined, 1);
  // The model got the person's refusal as the tool's result.
  ASSERT_TRUE(peer->WaitRequests(4));
  EXPECT_THAT(peer->Requests().back().body,
              HasSubstr("The person declined this. Do not try again unless they ask."));
  (*st)->Close();
}

TEST_F(AssistantRun, AssistantAnswersAQuestionAsAStreamAndStoresIt) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  ASSERT_NO_FATAL_FAILURE(StartWithModel("assistant-trial-1"));

  peer->Push(ai::testing::Step{.text = {"The line ", "is running."}});
  auto chat = api::testing::Fetch(
      web, {"POST", "/api/v1/ai/chat", headers, R"({"message":"Is the line running?"})"});
  ASSERT_TRUE(chat) << chat.err().Text();
  ASSERT_EQ(chat->status, 200) << chat->body;
  EXPECT_EQ(chat->header.Get("Content-Type"), "application/x-ndjson");
  std::vector<std::string> lines;
  for (size_t at = 0; at < chat->body.size();) {
    const size_t nl = chat->body.find('\n', at);
    lines.push_back(chat->body.substr(at, nl == std::string::npos ? nl : nl - at));
    at = nl == std::string::npos ? chat->body.size() : nl + 1;
  }
  ASSERT_GE(lines.size(), 3u) << chat->body;
  auto first = core::ParseJSON(lines.front());
  ASSERT_TRUE(first && first->is_object()) << lines.front();
  EXPECT_EQ(core::ToJSON(first->as_object().at("type")), R"("conversation")");
  const std::string id = std::string(first->as_object().at("id").as_string());
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_THAT(chat->body, HasSubstr("The line "));
  EXPECT_THAT(lines.back(), HasSubstr(R"({"type":"done")"));

  auto stored = api::testing::Fetch(web, {"GET", "/api/v1/ai/chats/" + id, headers, ""});
  ASSERT_TRUE(stored) << stored.err().Text();
  EXPECT_EQ(stored->status, 200) << stored->body;
  EXPECT_THAT(stored->body, HasSubstr(R"("title":"Is the line running?")"));

  // The model's history is kept for the next turn; the route shows only what the panel saved.
  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st) << st.err().Text();
  std::string history;
  (void)(*st)
      ->Pool()
      .QueryRow(ctx, "SELECT history::text FROM ai_chats WHERE id = $1", {id})
      .Scan(history);
  EXPECT_THAT(history, HasSubstr("Is the line running?"));
  EXPECT_THAT(history, HasSubstr("is running."));
  int64_t asked = 0;
  (void)(*st)
      ->Pool()
      .QueryRow(ctx, "SELECT count(*) FROM audit_log WHERE action = 'ai_question'")
      .Scan(asked);
  EXPECT_EQ(asked, 1);
  (*st)->Close();
}

// The relay's address without the site's credential cannot answer: the status and the
// settings say that the plant's own key is needed, and a turn is refused before it asks.
TEST_F(AssistantRun, AssistantWithoutKeyOrRelayCredentialSaysWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  auto p = ai::testing::ModelPeer::Start();
  ASSERT_TRUE(p) << p.err().Text();
  peer = std::move(*p);
  extraEnv = {"TOLVANE_SKYLOFT_URL=" + peer->URL(), "TOLVANE_SKYLOFT_CREDENTIAL="};
  server = start({"run"}, "run");
  ASSERT_TRUE(serving(std::chrono::seconds(10))) << server->Err();
  web = "127.0.0.1:" + std::to_string(httpPort);
  auto signedIn = assistantrun::SetUpAdmin(web, "assistant-trial-1");
  ASSERT_TRUE(signedIn) << signedIn.err().Text();
  headers = std::move(*signedIn);

  const std::string needKey =
      "An administrator needs to enter your AI key in Settings > Kelvanor AI.";
  auto status = api::testing::Fetch(web, {"GET", "/api/v1/ai/status", headers, ""});
  ASSERT_TRUE(status) << status.err().Text();
  ASSERT_EQ(status->status, 200) << status->body;
  auto st = core::ParseJSON(status->body);
  ASSERT_TRUE(st && st->is_object()) << status->body;
  EXPECT_EQ(core::ToJSON(st->as_object().at("mode")), R"("own_key")");
  EXPECT_EQ(core::ToJSON(st->as_object().at("available")), "false");
  EXPECT_EQ(st->as_object().at("reason").as_string(), needKey);
  auto settings = api::testing::Fetch(web, {"GET", "/api/v1/admin/ai", headers, ""});
  ASSERT_TRUE(settings) << settings.err().Text();
  EXPECT_THAT(settings->body, HasSubstr(R"("keySet":false,"mode":"own_key")"));

  // The turn is refused with the same sentence, before anything is asked of the relay.
  auto chat = api::testing::Fetch(
      web, {"POST", "/api/v1/ai/chat", headers, R"({"message":"Is the line running?"})"});
  ASSERT_TRUE(chat) << chat.err().Text();
  EXPECT_GE(chat->status, 400) << chat->body;
  auto refused = core::ParseJSON(chat->body);
  ASSERT_TRUE(refused && refused->is_object()) << chat->body;
  EXPECT_EQ(refused->as_object().at("error").at("message").as_string(), needKey);
  EXPECT_TRUE(peer->Requests().empty());
}

TEST_F(AssistantRun, AssistantTurnEndsWhenThePersonClosesTheConnection) {
  ASSERT_NO_FATAL_FAILURE(FreshDatabase(false));
  ASSERT_NO_FATAL_FAILURE(StartWithModel("assistant-trial-1"));

  // The model starts answering and then keeps its stream open, as a long answer would.
  peer->Push(ai::testing::Step{.text = {"Checking the line "}, .hang = true});
  const std::string body = R"({"message":"Why did the line stop?"})";
  std::string request = "POST /api/v1/ai/chat HTTP/1.1\r\nHost: " + web +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n" + body;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(httpPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string seen;
  char buf[4096];
  while (seen.find("Checking the line") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_THAT(seen, HasSubstr("Checking the line")) << seen;
  ASSERT_THAT(seen, HasSubstr(R"("type":"conversation")"));
  const size_t idAt = seen.find(R"("id":")");
  ASSERT_NE(idAt, std::string::npos) << seen;
  const std::string id = seen.substr(idAt + 6, 24);
  ::close(fd);

  // Leaving ends the model's stream; the turn's history up to the unfinished answer (the
  // question) is kept.
  EXPECT_TRUE(peer->WaitClientGone());
  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st) << st.err().Text();
  std::string history;
  for (int i = 0; i < 100 && history.find("Why did the line stop?") == std::string::npos; ++i) {
    history.clear();
    (void)(*st)
        ->Pool()
        .QueryRow(ctx, "SELECT history::text FROM ai_chats WHERE id = $1", {id})
        .Scan(history);
    if (history.find("Why did the line stop?") == std::string::npos)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(history, HasSubstr("Why did the line stop?"));
  EXPECT_THAT(history, Not(HasSubstr("Checking the line")));
  // The server goes on answering after the abandoned turn.
  auto health = api::testing::Fetch(web, {"GET", "/api/v1/health", {}, ""});
  ASSERT_TRUE(health) << health.err().Text();
  EXPECT_EQ(health->status, 200);
  (*st)->Close();
}

}  // namespace
}  // namespace kel
