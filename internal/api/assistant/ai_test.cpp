// The assistant's routes against the run's PostgreSQL and the scripted model peer (as
// the relay, or as the provider with a stored key), through the router with signed-in
// people.
#include "internal/api/assistant/ai.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <thread>

#include "internal/ai/testing/modelpeer.hpp"
#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/api/inner.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/skyloft/client.hpp"

namespace kel::api {
namespace {

using ai::testing::Step;

// Splits a streamed answer into its events, one JSON object a line; the last line may lack its
// newline. A line that does not parse marks the test as failed and is left out, so indexes into
// the result can shift after such a failure. It uses EXPECT because the ASSERT macros need a
// function that returns void.
std::vector<boost::json::object> lines(const std::string& body) {
  std::vector<boost::json::object> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    auto v = core::ParseJSON(std::string_view(body).substr(start, nl - start));
    EXPECT_TRUE(v && v->is_object()) << body.substr(start, nl - start);
    if (v && v->is_object()) out.push_back(v->as_object());
    start = nl + 1;
  }
  return out;
}

// at() throws when an event has no type, so a malformed event ends the test instead of comparing
// as empty.
std::string type(const boost::json::object& o) { return std::string(o.at("type").as_string()); }

// A site with the assistant on it and one scripted peer that plays both the relay and the
// provider. SetUp starts the peer and the client before the base class, because makeHooks needs
// the peer's URL. The tools and routes put in by makeHooks are doubles that record what reached
// them or wait for the test.
class AssistantSite : public testing::AccountSite {
 protected:
  std::unique_ptr<ai::testing::ModelPeer> peer;
  std::unique_ptr<skyloft::Client> sky;
  std::unique_ptr<Assistant> area;
  // Read when makeHooks runs, so a fixture that wants no relay has to clear it before SetUp.
  bool withRelay = true;
  secretbox::Box box = secretbox::Box::New("test-server-secret", kPurposeAIKey);
  // The waiting tool's approval and the long tool's start, for the tests to wait on.
  std::promise<std::string> approvalAsked;
  // A promise can be set once, so the list_machines double may run once in a test; a second run
  // would throw. The same holds for approvalAsked and the approvals that list_alarms asks for.
  std::promise<void> longStarted;
  // Written on the thread that runs the turn. Tests read it after turn.get(), which makes the
  // write visible to them.
  std::string approvalResult;
  // Guards pageIssues, which the tests fill and the validatePage hook reads, possibly from another
  // thread.
  std::mutex issuesMu;
  std::map<int64_t, std::vector<aiPageIssue>> pageIssues;
  std::vector<std::string> published;  // paths that reached the route doubles

  void SetUp() override {
    auto p = ai::testing::ModelPeer::Start();
    ASSERT_TRUE(p) << p.err().Text();
    peer = std::move(*p);
    auto c = skyloft::Client::New(peer->URL());
    ASSERT_TRUE(c);
    sky = std::move(*c);
    AccountSite::SetUp();
  }
  RouteHooks makeHooks() override {
    AssistantDeps d;
    d.db = &pool();
    d.keyBox = box;
    // The relay is the real client talking to the scripted peer, so what the peer streams passes
    // through the client's own reading before it reaches the assistant.
    if (withRelay)
      d.relay = [this](const core::Context& ctx, std::string body,
                       const std::function<bool(std::string_view)>& sink) {
        return sky->AIStream(ctx, "site-cred", std::move(body), sink);
      };
    d.providerOptions = {ai::WithBaseURL(peer->URL())};
    // An id without an entry is an error, which is not the same as an entry with an empty list:
    // the first means the check could not be made, the second that the page has no issues.
    // LeftToFix uses both.
    d.validatePage = [this](const core::Context&,
                            int64_t id) -> kel::Result<std::vector<aiPageIssue>> {
      std::lock_guard lk(issuesMu);
      auto it = pageIssues.find(id);
      if (it == pageIssues.end()) return kel::Err::New("no such page");
      return it->second;
    };
    area = std::make_unique<Assistant>(*srv, std::move(d));
    routes.Handle("publishPage", [this](Response& w, Request& r) {
      published.push_back(r.path);
      w.WriteHeader(204);
    });
    // Records r.target, which still holds the query, while the publish double records r.path. The
    // do_action test relies on the query being there to see that it reached the route.
    routes.Handle("listAlarmDefs", [this](Response& w, Request& r) {
      published.push_back(r.target);
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(R"([{"id":1}])");
    });
    // Answers with CSV, so that do_action can be tested on a change whose answer is a file.
    routes.Handle("createAlarmDef", [this](Response& w, Request& r) {
      published.push_back(r.target);
      w.Header().Set("Content-Type", "text/csv");
      w.WriteHeader(200);
      w.Write("a,b\n");
    });
    // Records the method as well, to show that a method sent in small letters reaches the route as
    // DELETE.
    routes.Handle("deletePage", [this](Response& w, Request& r) {
      published.push_back(r.method + " " + r.target);
      w.WriteHeader(204);
    });
    routes.Handle("backupFile", [this](Response& w, Request& r) {
      published.push_back(r.path);
      w.WriteHeader(200);
    });
    // Stands in for the real list_alarms with a tool that asks the person and then reports the
    // answer. Its tap passes the event on before it sets the promise, so the approval event has
    // already gone out when the test wakes up. A failed ask, such as one that ran out of time,
    // becomes an error result.
    area->AddTool("list_alarms",
                  [this](aiToolset& t, const core::Context& ctx, const Request&,
                         aiConversation& conv, const ai::Emit& emit, const ai::ToolCall& call) {
                    ai::Emit tap = [&](const ai::Event& e) {
                      emit(e);
                      if (e.Type == "approval") approvalAsked.set_value(e.ID);
                    };
                    auto ok = t.ask(ctx, conv, tap, "Do the thing?", R"({"action":"x"})", call);
                    if (!ok) return ai::ExecResult{ok.err().Text(), {}, true};
                    approvalResult = *ok ? "approved" : "declined";
                    return ai::ExecResult{approvalResult, {}, false};
                  });
    // Tells the test that it has started and then waits until its context ends. Without a stop or
    // another end of the turn it would not return.
    area->AddTool("list_machines", [this](aiToolset&, const core::Context& ctx, const Request&,
                                          aiConversation&, const ai::Emit&, const ai::ToolCall&) {
      longStarted.set_value();
      ctx.Wait();
      return ai::ExecResult{"ended", {}, false};
    });
    area->Register(routes);
    return AccountSite::makeHooks();
  }
  Response chat(testing::Browser& b, std::string body) {
    return call(b, "POST", "/ai/chat", std::move(body));
  }
};

// The test saves no AI settings of its own, so these are the powers a role starts with: a
// supervisor may write but not build, and user and viewer get nothing. The reason is sent just
// when the assistant is not available.
TEST_F(AssistantSite, StatusByRole) {
  struct {
    std::string role;
    bool available, canBuild, canWrite;
  } cases[] = {{"admin", true, true, true},
               {"supervisor", true, false, true},
               {"user", false, false, false},
               {"viewer", false, false, false}};
  for (const auto& c : cases) {
    testing::Browser b = signedIn("p_" + c.role, c.role);
    Response w = call(b, "GET", "/ai/status");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    auto o = core::ParseJSON(w.Body())->as_object();
    EXPECT_EQ(o["mode"].as_string(), "tolvane");
    EXPECT_EQ(o["available"].as_bool(), c.available) << c.role;
    EXPECT_EQ(o["canBuild"].as_bool(), c.canBuild) << c.role;
    EXPECT_EQ(o["canWrite"].as_bool(), c.canWrite) << c.role;
    if (!c.available) {
      EXPECT_EQ(o["reason"].as_string(),
                "Your role cannot use Kelvanor AI. An administrator can change this in Settings.");
    } else {
      EXPECT_FALSE(o.contains("reason"));
    }
  }
}

TEST_F(AssistantSite, SettingsKeyAndSupportAccount) {
  testing::Browser admin = signedIn("root", "admin");
  struct {
    std::string key;
    int status;
  } keys[] = {{std::string(19, 'k'), 422},
              {std::string(401, 'k'), 422},
              {"sk-abc def-0123456789xyz", 422},
              {std::string(400, 'k'), 200},
              {"  sk-0123456789abcdefghij  ", 200}};
  for (const auto& k : keys) {
    Response w = call(admin, "PUT", "/admin/ai",
                      R"({"roles":["admin","user"],"allowBuild":true,"ownKey":")" + k.key + "\"}");
    EXPECT_EQ(w.Status(), k.status) << k.key.size() << w.Body();
    if (k.status == 422) {
      EXPECT_NE(w.Body().find("This does not look like an AI key."), std::string::npos);
    }
  }
  Response w = call(admin, "GET", "/admin/ai");
  // The settings answer says that a key is set but has no ownKey member. The stored row holds the
  // key in sealed form, known by its prefix, and the audit entry holds no part of it.
  EXPECT_EQ(w.Body().find("ownKey"), std::string::npos);
  EXPECT_NE(w.Body().find(R"("keySet":true,"mode":"own_key")"), std::string::npos) << w.Body();
  std::string row = scalar<std::string>("SELECT value::text FROM settings WHERE key = 'ai'");
  EXPECT_EQ(row.find("sk-0123456789abcdefghij"), std::string::npos);
  EXPECT_NE(row.find("enc:v1:"), std::string::npos);
  std::string audit = scalar<std::string>(
      "SELECT details::text FROM audit_log WHERE entity = 'ai_settings' ORDER BY id DESC LIMIT 1");
  EXPECT_NE(audit.find(R"("key": "replaced")"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("sk-"), std::string::npos);

  // Only roles: the rest off, the key kept.
  w = call(admin, "PUT", "/admin/ai", R"({"roles":["admin"]})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The fields left out of the request go back to false, but a missing ownKey is different: it
  // means keep the key. So a client that saves just the roles does not lose it.
  EXPECT_NE(
      w.Body().find(
          R"({"roles":["admin"],"allowBuild":false,"allowWrites":false,"imageSearch":false,"keySet":true)"),
      std::string::npos)
      << w.Body();
  w = call(admin, "PUT", "/admin/ai", R"({"roles":["boss"]})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_NE(w.Body().find("Roles are admin, supervisor, user and viewer."), std::string::npos);

  // The support account may not decide where plant data goes.
  testing::Browser support = signedIn("helper", "admin");
  // The account still has the admin role; with an end set on its access, the same route answers
  // 403.
  exec("UPDATE users SET access_until = now() + interval '1 hour' WHERE username = 'helper'");
  // Taken before the refused request, which sends other roles and an empty key. The same text
  // afterwards shows that neither part was written.
  const std::string before =
      scalar<std::string>("SELECT value::text FROM settings WHERE key = 'ai'");
  w = call(support, "PUT", "/admin/ai", R"({"roles":["admin","viewer"],"ownKey":""})");
  EXPECT_EQ(w.Status(), 403) << w.Body();
  EXPECT_EQ(scalar<std::string>("SELECT value::text FROM settings WHERE key = 'ai'"), before);

  // Removing the key: back to the relay.
  w = call(admin, "PUT", "/admin/ai", R"({"roles":["admin"],"ownKey":"   "})");
  // An ownKey of blanks is trimmed to nothing and removes the key, where leaving the member out
  // keeps it. Without a key the mode goes back to the relay.
  EXPECT_NE(w.Body().find(R"("keySet":false,"mode":"tolvane")"), std::string::npos) << w.Body();
}

TEST_F(AssistantSite, ChatThroughTheRelay) {
  testing::Browser admin = signedIn("root", "admin");
  // The answer comes in two pieces, to show that they are passed on as separate text events, and
  // holds characters that the stream has to escape.
  peer->Push(Step{.text = {"The tank ", "is <full> & fine."}});
  Response w = chat(
      admin,
      R"({"message":"  How is the tank?  ","page":{"path":"/admin/machines","title":"Machines"}})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.Header().Get("X-Accel-Buffering"), "no");
  EXPECT_NE(w.Body().find("\\u003cfull\\u003e \\u0026"), std::string::npos);
  auto ls = lines(w.Body());
  ASSERT_GE(ls.size(), 4u) << w.Body();
  EXPECT_EQ(type(ls[0]), "conversation");
  std::string id(ls[0]["id"].as_string());
  EXPECT_EQ(id.size(), 24u);
  // The title comes from the trimmed question, without the page line that the model gets in front
  // of it. projectId is present as null when the chat has no project.
  EXPECT_EQ(core::ToJSON(ls[0]["data"]), R"({"projectId":null,"title":"How is the tank?"})");
  EXPECT_EQ(type(ls[1]), "text");
  EXPECT_EQ(ls[1]["text"].as_string(), "The tank ");
  EXPECT_EQ(type(ls.back()), "done");
  EXPECT_EQ(ls.back().size(), 1u);
  // The model got the page line in front of the question.
  auto reqs = peer->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(
      reqs[0].body.find(R"([The person is on /admin/machines (Machines).]\nHow is the tank?)"),
      std::string::npos)
      << reqs[0].body;
  EXPECT_NE(reqs[0].body.find("The person is root (role: admin)."), std::string::npos);
  // Stored and audited.
  std::string hist = scalar<std::string>("SELECT history::text FROM ai_chats WHERE id = $1", {id});
  EXPECT_NE(hist.find("is <full> & fine."), std::string::npos) << hist;
  EXPECT_NE(scalar<std::string>("SELECT title FROM ai_chats WHERE id = $1", {id}), "");
  std::string audit = scalar<std::string>(
      "SELECT details::text FROM audit_log WHERE action = 'ai_question' ORDER BY id DESC LIMIT 1");
  // 16 is the length of "How is the tank?" after trimming, so neither the spaces around it nor the
  // page line count.
  EXPECT_NE(audit.find(R"("chars": 16)"), std::string::npos) << audit;

  // The next turn continues the conversation.
  w = chat(admin, R"({"conversationId":")" + id + R"(","message":"And now?"})");
  ls = lines(w.Body());
  EXPECT_EQ(ls[0]["id"].as_string(), id);
  // "The tank is" spans the two pieces streamed in the first turn, so finding it shows that the
  // answer was joined into one text before it went back to the model as history.
  EXPECT_NE(peer->Requests()[1].body.find("The tank is"), std::string::npos);

  // A failing relay ends the stream with its words.
  peer->Push(Step{.text = {"a"}, .relayNoEnd = true});
  w = chat(admin, R"({"message":"again"})");
  ls = lines(w.Body());
  // This time the relay sends some text and then stops without its end. The failure is read from
  // the last event of the stream, which takes the place of done and carries a code in id.
  EXPECT_EQ(type(ls.back()), "error");
  EXPECT_EQ(ls.back()["id"].as_string(), "UNAVAILABLE");
  EXPECT_EQ(ls.back()["text"].as_string(),
            "Kelvanor AI is not available right now. Try again later.");
}

// A published screen whose check still finds something the model does not mend: the
// person reads the model's answer once and the check's finding once, as a finding; the
// model is not asked again about a finding its last round did not change.
TEST_F(AssistantSite, AFindingAfterTheAnswerIsSaidOnce) {
  testing::Browser admin = signedIn("root", "admin");
  makePage("pg_line1");
  // The page gets a name that differs from its public id, so the finding below shows which of the
  // two the person reads.
  exec("UPDATE pages SET name = 'Line 1' WHERE public_id = 'pg_line1'");
  const int64_t id = scalar<int64_t>("SELECT id FROM pages WHERE public_id = 'pg_line1'");
  {
    // The issue is filed under the page's number, the same number that stands in the publish path.
    // That is how the check after the action comes to find it.
    std::lock_guard lk(issuesMu);
    pageIssues[id] = {{"warning", "trend", "The pen speed is not logged"}};
  }
  const std::string publish = R"({"method":"POST","path":"/admin/pages/)" + std::to_string(id) +
                              R"(/publish","reason":"Publish Line 1"})";
  peer->Push(Step{.calls = {{"toolu_A", "do_action", {publish}}}, .stop = "tool_use"});
  peer->Push(Step{.text = {"The Line 1 screen ", "is published."}});
  // autoApprove is needed here: the publish action would otherwise wait for an answer, and nobody
  // in this test gives one.
  Response w = chat(admin, R"({"message":"Publish Line 1","autoApprove":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  std::string said;
  std::vector<std::string> findings;
  for (auto& l : lines(w.Body())) {
    if (type(l) == "text") said += l.at("text").as_string();
    if (type(l) == "finding") findings.emplace_back(l.at("text").as_string());
  }
  // Two steps are scripted but three requests arrive below. Whatever the peer answers to the third
  // does not appear in the text, so the person reads the answer once.
  EXPECT_EQ(said, "The Line 1 screen is published.") << w.Body();
  EXPECT_EQ(findings, std::vector<std::string>{"Screen \u201cLine 1\u201d is not clean yet (1 "
                                               "warning): trend: The pen speed is not logged."})
      << w.Body();
  EXPECT_EQ(type(lines(w.Body()).back()), "done");
  // The action, the answer, and one request to mend the finding that changed nothing.
  auto reqs = peer->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The third request carries the check's own message, marked as not coming from the person, with
  // the issue in it. The issue list is fixed, so the round changes nothing and no fourth request
  // follows.
  EXPECT_NE(reqs[2].body.find("Kelvanor check (not from the person)"), std::string::npos);
  EXPECT_NE(reqs[2].body.find("trend: The pen speed is not logged"), std::string::npos);
}

TEST_F(AssistantSite, ChatRefusals) {
  testing::Browser admin = signedIn("root", "admin");
  // The eight bytes of the PNG signature with some text behind them; that is enough to pass as a
  // picture in these tests.
  const std::string png = ai::B64Encode(std::string("\x89PNG\r\n\x1A\n", 8) + "data");
  const std::string pdf = ai::B64Encode("%PDF-1.7 x");
  // Five pictures, one over the limit of four. Each of them is good by itself, so the number is
  // the sole reason for the refusal.
  std::string five;
  for (int i = 0; i < 5; ++i) five += (i ? "," : "") + std::string(R"({"data":")") + png + "\"}";
  struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"message":"hi","level":"high"})", 422, "Level must be auto, low, medium or max"},
      {R"({"message":"   "})", 422, "Type a question (up to 20,000 characters)."},
      {R"({"message":")" + std::string(20001, 'a') + "\"}", 422,
       "Type a question (up to 20,000 characters)."},
      {R"({"message":"x","images":[)" + five + "]}", 422, "Attach up to 4 pictures."},
      {R"({"message":"x","images":[{"data":"@@@"}]})", 422, "A picture could not be read."},
      {R"({"message":"x","images":[{"mediaType":"image/png","data":")" + pdf + "\"}]}", 422,
       "Attach PNG, JPEG, GIF or WebP pictures."},
      {R"({"message":"x","images":[{"data":")" + ai::B64Encode(std::string(3500001, 'a')) + "\"}]}",
       422, "Each picture must be under 3.5 MB."},
  };
  for (const auto& c : cases) {
    Response w = chat(admin, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.text;
    // Prints just the start of the body, so a failure does not fill the log.
    EXPECT_NE(w.Body().find(c.text), std::string::npos) << w.Body().substr(0, 300);
  }
  // None of the refusals reached the model. This is checked before the next request, which is
  // refused for the role and not for its content.
  EXPECT_TRUE(peer->Requests().empty());
  testing::Browser user = signedIn("operator1", "user");
  Response w = chat(user, R"({"message":"hi"})");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_NE(w.Body().find("Your role cannot use Kelvanor AI."), std::string::npos);
}

// One peer plays both relay and provider, so the path and the key header tell which way a request
// went. The number of requests at the end covers both ways at once.
TEST_F(AssistantSite, OwnKeyGoesToTheProviderAndABadKeyIsReported) {
  testing::Browser admin = signedIn("root", "admin");
  ASSERT_EQ(
      call(admin, "PUT", "/admin/ai", R"({"roles":["admin"],"ownKey":"sk-0123456789abcdefghij"})")
          .Status(),
      200);
  peer->Push(Step{.text = {"direct"}});
  Response w = chat(admin, R"({"message":"show the tank levels","level":"auto"})");
  auto ls = lines(w.Body());
  // With level auto, the level chosen comes as an event of its own, after the conversation and
  // before the text. A question about showing levels gets low.
  EXPECT_EQ(type(ls[1]), "level");
  EXPECT_EQ(ls[1]["text"].as_string(), "low");
  auto reqs = peer->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header.Get("x-api-key"), "sk-0123456789abcdefghij");
  // A key sealed under another secret: no silent reroute through the relay.
  auto other =
      secretbox::Box::New("another-secret", kPurposeAIKey).Seal("sk-zzzzzzzzzzzzzzzzzzzzz");
  // Written straight into the row, because the settings route would seal the key under the
  // server's own secret and the assistant could then read it.
  exec(
      R"(UPDATE settings SET value = jsonb_set(value, '{ownKey}', to_jsonb($1::text)) WHERE key = 'ai')",
      {*other});
  w = chat(admin, R"({"message":"hi"})");
  EXPECT_EQ(w.Status(), 503);
  EXPECT_NE(
      w.Body().find(
          R"("code":"AI_UNAVAILABLE","message":"The saved AI key cannot be read. Enter it again in Settings \u003e Kelvanor AI.")"),
      std::string::npos)
      << w.Body();
  // Still the one request from before: after the unreadable key, neither the provider nor the
  // relay was called.
  EXPECT_EQ(peer->Requests().size(), 1u);
}

TEST_F(AssistantSite, ApproveOnceAndOnlyByTheOwner) {
  testing::Browser admin = signedIn("root", "admin");
  testing::Browser other = signedIn("other", "admin");
  peer->Push(Step{.calls = {{"toolu_A", "list_alarms", {"{}"}}}, .stop = "tool_use"});
  peer->Push(Step{.text = {"done"}});
  // A copy for the turn's thread, since this thread goes on using admin for its own calls while
  // the turn is still running.
  testing::Browser turnBrowser = admin;
  auto turn =
      std::async(std::launch::async, [&] { return chat(turnBrowser, R"({"message":"do it"})"); });
  auto asked = approvalAsked.get_future();
  // The approval has to be out before the test can answer it. The time limit lets the test fail
  // with a message instead of waiting without end when no approval comes.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The approval's id is made from the tool call's id: toolu_A becomes t_A here, and toolu_T
  // becomes t_T in the next test.
  EXPECT_EQ(asked.get(), "t_A");
  std::string convID;
  // The conversation id: the only one in the registry for this person.
  for (int tries = 0; tries < 1 && convID.empty(); ++tries)
    convID = scalar<std::string>("SELECT id FROM ai_chats ORDER BY created_at DESC LIMIT 1");
  // Another admin gets the answer for a conversation that is not there, so the reply does not tell
  // that it exists. The request stays open, as the owner's approval right after it shows.
  Response w = call(other, "POST", "/ai/approve",
                    R"({"conversationId":")" + convID + R"(","id":"t_A","approve":true})");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_NE(w.Body().find("That conversation has ended."), std::string::npos);
  w = call(admin, "POST", "/ai/approve",
           R"({"conversationId":")" + convID + R"(","id":"t_A","approve":true})");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
  w = call(admin, "POST", "/ai/approve",
           R"({"conversationId":")" + convID + R"(","id":"t_A","approve":true})");
  // The first answer used the request up. The same body sent again gets 404, now with the sentence
  // about the request and not the one about the conversation.
  EXPECT_EQ(w.Status(), 404);
  EXPECT_NE(w.Body().find("That request is no longer waiting."), std::string::npos);
  // Waits for the turn to end, which has to come before approvalResult is read.
  Response done = turn.get();
  EXPECT_EQ(approvalResult, "approved");
  auto ls = lines(done.Body());
  bool sawApproval = false;
  for (auto& l : ls)
    if (type(l) == "approval") {
      sawApproval = true;
      EXPECT_EQ(l["summary"].as_string(), "Do the thing?");
    }
  EXPECT_TRUE(sawApproval);
  EXPECT_EQ(type(ls.back()), "done");
  // Stopping a conversation that does not exist is answered with ok, so a stop that comes too late
  // is no error for the client.
  w = call(admin, "POST", "/ai/stop", R"({"conversationId":"nothing-here"})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"ok\":true}\n");
}

TEST_F(AssistantSite, UnansweredApprovalGivesUpAfterFiveMinutes) {
  testing::Browser admin = signedIn("root", "admin");
  peer->Push(Step{.calls = {{"toolu_T", "list_alarms", {"{}"}}}, .stop = "tool_use"});
  peer->Push(Step{.text = {"ok"}});
  testing::Browser turnBrowser = admin;
  auto turn =
      std::async(std::launch::async, [&] { return chat(turnBrowser, R"({"message":"do it"})"); });
  auto asked = approvalAsked.get_future();
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The turn has to be asleep on the test's clock before the clock moves. If the time were
  // advanced first, the wait could start after it and would not run out.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One second more than the five minutes, so the wait is over without the test having to sleep.
  clock.Advance(std::chrono::seconds(301));
  Response done = turn.get();
  // Running out of time does not fail the turn: the model is told that nothing was done, answers,
  // and the stream ends with done.
  EXPECT_EQ(type(lines(done.Body()).back()), "done");
  std::string convID =
      scalar<std::string>("SELECT id FROM ai_chats ORDER BY created_at DESC LIMIT 1");
  std::string hist =
      scalar<std::string>("SELECT history::text FROM ai_chats WHERE id = $1", {convID});
  EXPECT_NE(hist.find("no answer from the person within 5 minutes; nothing was done"),
            std::string::npos)
      << hist;
  Response w = call(admin, "POST", "/ai/approve",
                    R"({"conversationId":")" + convID + R"(","id":"t_T","approve":true})");
  // A late approval finds nothing to answer, so the action cannot start after the person was told
  // that it did not happen.
  EXPECT_EQ(w.Status(), 404);
  EXPECT_NE(w.Body().find("That request is no longer waiting."), std::string::npos);
}

TEST_F(AssistantSite, StopDuringATool) {
  testing::Browser admin = signedIn("root", "admin");
  const std::string png = ai::B64Encode(std::string("\x89PNG\r\n\x1A\n", 8) + "data");
  // Two calls in one step. The first waits until the stop and the second must not start: the
  // double sets a promise that can be set once, and the history has to say that the call was not
  // run.
  peer->Push(
      Step{.calls = {{"toolu_L", "list_machines", {"{}"}}, {"toolu_M", "list_machines", {"{}"}}},
           .stop = "tool_use"});
  testing::Browser turnBrowser = admin;
  auto turn = std::async(std::launch::async, [&] {
    return chat(turnBrowser,
                R"({"message":"","images":[{"data":")" + png + R"("},{"data":")" + png + "\"}]}");
  });
  // Waits until the tool is running, so the stop arrives in the middle of a tool and not before
  // it.
  ASSERT_EQ(longStarted.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::string convID =
      scalar<std::string>("SELECT id FROM ai_chats ORDER BY created_at DESC LIMIT 1");
  // A second turn in the same conversation is refused while this one runs.
  Response busy = chat(admin, R"({"conversationId":")" + convID + R"(","message":"more"})");
  // The refusal comes as a status of its own, 409, and not inside a stream; the turn that is
  // running goes on until the stop below.
  EXPECT_EQ(busy.Status(), 409);
  EXPECT_NE(busy.Body().find("AI_BUSY"), std::string::npos);
  Response w = call(admin, "POST", "/ai/stop", R"({"conversationId":")" + convID + "\"}");
  EXPECT_EQ(w.Status(), 200);
  Response done = turn.get();
  auto ls = lines(done.Body());
  EXPECT_EQ(type(ls.back()), "error");
  EXPECT_EQ(ls.back()["text"].as_string(), "Stopped.");
  // A stop ends the stream with an error event, but without an id. That tells it apart from a
  // failure such as UNAVAILABLE.
  EXPECT_FALSE(ls.back().contains("id"));
  std::string hist =
      scalar<std::string>("SELECT history::text FROM ai_chats WHERE id = $1", {convID});
  // history is a jsonb column, whose text form puts a space after the colon. The search text needs
  // that space, or it would find nothing even with a picture stored.
  EXPECT_EQ(hist.find(R"("type": "image")"), std::string::npos) << hist;
  size_t first = hist.find("[An attached picture was shown here.]");
  EXPECT_NE(first, std::string::npos);
  // Two pictures were sent, yet the note that stands in for them appears once in the stored
  // message.
  EXPECT_EQ(hist.find("[An attached picture was shown here.]", first + 1), std::string::npos);
  EXPECT_NE(hist.find("Not run: the person stopped this turn."), std::string::npos);
  // The message was empty, so a sentence of its own was put in beside the pictures.
  EXPECT_NE(hist.find("Here is a picture."), std::string::npos);
}

TEST_F(AssistantSite, InnerCalls) {
  testing::Browser op = signedIn("operator1", "user");
  // Stands for the chat request of a signed-in operator. The inner calls get it so that they run
  // with this person's cookie and rights.
  Request r = testing::MakeRequest(
      testing::RequestSpec{"POST", "/api/v1/ai/chat", {{"Cookie", op.CookieHeader()}}});
  InnerAnswer a = inner(*srv, r.ctx, r, "GET", "/api/v1/admin/users");
  // The inner call goes through the same role check as a call from outside: an operator asking for
  // the users is refused, and apiErr takes the sentence out of the error body.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(apiErr(a.status, a.body), "Only an administrator can do this.");
  a = inner(*srv, r.ctx, r, "GET", "/api/v1/admin/pages?name=a b");
  // The path holds a plain space. It is answered as a bad path, with advice on how to write it, so
  // the model can correct its own call.
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find(R"("code":"BAD_PATH")"), std::string::npos);
  EXPECT_NE(a.body.find("encode spaces as %20."), std::string::npos);
  a = inner(*srv, r.ctx, r, "GET", "/api/v1/auth/me");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"operator1\""), std::string::npos);
  // Without a body, apiErr falls back to the standard words for the status; with one, it takes
  // error.message.
  EXPECT_EQ(apiErr(404, ""), "Not Found");
  EXPECT_EQ(apiErr(422, R"({"error":{"message":"Give it a name."}})"), "Give it a name.");
  // A state-changing call passes the request rule (header and JSON type set here).
  a = inner(*srv, r.ctx, r, "POST", "/api/v1/ai/stop", nullptr,
            std::string(R"({"conversationId":"x"})"));
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(AssistantSite, StoredChatsAndProjects) {
  testing::Browser me = signedIn("root", "admin");
  testing::Browser other = signedIn("other", "admin");
  Response w = call(me, "GET", "/ai/chats");
  EXPECT_EQ(w.Body(), "{\"projects\":[],\"chats\":[]}\n");
  w = call(me, "POST", "/ai/projects", R"({"instructions":"x"})");
  // The name is missing here, and notes alone do not make a project.
  EXPECT_EQ(w.Status(), 422);
  EXPECT_NE(w.Body().find("Give the project a name (up to 60 characters)."), std::string::npos);
  w = call(me, "POST", "/ai/projects", R"({"name":"  Line   2 ","instructions":" Use metric. "})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  auto proj = core::ParseJSON(w.Body())->as_object();
  const int64_t pid = proj["id"].as_int64();
  // Runs of spaces inside the name become one, and the ends are trimmed; the instructions lose the
  // spaces at their ends.
  EXPECT_EQ(proj["name"].as_string(), "Line 2");
  EXPECT_EQ(proj["instructions"].as_string(), "Use metric.");
  w = call(other, "POST", "/ai/projects", R"({"name":"Theirs"})");
  // The other person's project id is used below to show that it works neither for a new chat nor
  // for moving one.
  const int64_t theirs = core::ParseJSON(w.Body())->as_object()["id"].as_int64();

  // A new chat in my project; the project's notes reach the model.
  w = chat(me, R"({"message":"hello","projectId":)" + std::to_string(pid) + "}");
  auto ls = lines(w.Body());
  const std::string id(ls[0]["id"].as_string());
  EXPECT_EQ(ls[0]["data"].as_object()["projectId"].as_int64(), pid);
  EXPECT_NE(peer->Requests().back().body.find(
                R"(This chat is in the person's project \"Line 2\". Their notes for this project)"),
            std::string::npos);
  // Someone else's project is ignored for a new chat.
  w = chat(me, R"({"message":"hi","projectId":)" + std::to_string(theirs) + "}");
  // The chat is made all the same, without a project, and projectId comes back as null.
  EXPECT_TRUE(lines(w.Body())[0]["data"].as_object()["projectId"].is_null());

  w = call(me, "PUT", "/ai/chats/" + id, R"({"title":")" + std::string(81, 't') + "\"}");
  EXPECT_EQ(w.Status(), 422);
  // 80 characters is the longest title taken; the request before had 81. This one joins a good
  // title with someone else's project: the answer is 422, but the title is kept, as the query
  // below shows.
  w = call(
      me, "PUT", "/ai/chats/" + id,
      R"({"title":")" + std::string(80, 't') + R"(","projectId":)" + std::to_string(theirs) + "}");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_NE(w.Body().find("That project was not found."), std::string::npos);
  EXPECT_EQ(scalar<std::string>("SELECT title FROM ai_chats WHERE id = $1", {id}),
            std::string(80, 't'));
  w = call(me, "PUT", "/ai/chats/" + id + "/display", R"({"items":{}})");
  EXPECT_NE(w.Body().find("items must be a list."), std::string::npos);
  // A chat of another person is answered like one that does not exist, for writing here and for
  // reading below.
  w = call(other, "PUT", "/ai/chats/" + id + "/display", R"({"items":[1]})");
  EXPECT_EQ(w.Status(), 404);
  w = call(me, "PUT", "/ai/chats/" + id + "/display", R"({"items":[{"k":"v"}]})");
  EXPECT_EQ(w.Status(), 204);
  w = call(me, "GET", "/ai/chats/" + id);
  ASSERT_EQ(w.Status(), 200);
  // The display was sent without a space after the colon and comes back with one, which is how
  // PostgreSQL writes jsonb as text. The stored text goes into the answer as it is.
  EXPECT_NE(w.Body().find(R"("display":[{"k": "v"}])"), std::string::npos) << w.Body();
  EXPECT_EQ(call(other, "GET", "/ai/chats/" + id).Status(), 404);

  // Deleting the project keeps its chats, without a project.
  EXPECT_EQ(call(me, "DELETE", "/ai/projects/" + std::to_string(pid)).Status(), 204);
  w = call(me, "GET", "/ai/chats");
  EXPECT_NE(w.Body().find(R"("projects":[])"), std::string::npos);
  EXPECT_NE(w.Body().find(R"("id":")" + id + R"(","title":")"), std::string::npos);
  EXPECT_NE(w.Body().find(R"("projectId":null)"), std::string::npos);
  EXPECT_EQ(call(me, "DELETE", "/ai/chats/" + id).Status(), 204);
  // Deleting a chat also takes it out of the registry in memory, not just out of the table.
  EXPECT_EQ(area->aiConvs().find(id, idOf("root")), nullptr);
}

// Records the events of one toolset call; tells when an approval is asked.
struct eventTap {
  std::mutex mu;
  std::vector<ai::Event> events;
  std::promise<std::string> asked;
  ai::Emit emit() {
    return [this](const ai::Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      if (e.Type == "approval") asked.set_value(e.ID);
    };
  }
  // Copies the names under the lock, because a run on another thread may still be adding events.
  std::vector<std::string> types() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
};

// Answers the approval waiting in conv once it is asked.
void answer(eventTap& tap, aiConversation& conv, bool yes) {
  // get_future may be called once on a promise, so answer can be used once for a tap.
  auto f = tap.asked.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string id = f.get();
  std::shared_ptr<approvalChan> ch;
  {
    // Takes the waiting request out of the conversation by hand, in place of the approve route.
    // The shared pointer keeps the channel alive after the erase, and the lock is released before
    // the answer is put in. at() throws when the id is not waiting.
    std::lock_guard lk(conv.amu);
    ch = conv.approvals.at(id);
    conv.approvals.erase(id);
  }
  ch->Put(yes);
}

class ToolsetSite : public AssistantSite {
 protected:
  // A double for every catalogue tool without a handler of its own.
  void registerDoubles() {
    for (std::string_view n : aiCatalogueNames()) {
      // Tools that already have a handler are passed over, so the doubles of AssistantSite for
      // list_alarms and list_machines stay as they are.
      if (area->handler(n, false)) continue;
      area->AddTool(std::string(n), [](aiToolset&, const core::Context&, const Request&,
                                       aiConversation&, const ai::Emit&, const ai::ToolCall& c) {
        return ai::ExecResult{"ran " + c.Name, {}, false};
      });
    }
  }
  Request requestOf(testing::Browser& b) {
    // A chat request with the person's cookie, for tests that call the toolset directly and not
    // through the router.
    return testing::MakeRequest(
        testing::RequestSpec{"POST", "/api/v1/ai/chat", {{"Cookie", b.CookieHeader()}}});
  }
  static std::vector<std::string> names(const aiToolset& t) {
    std::vector<std::string> out;
    for (const auto& d : t.defs) out.push_back(d.Name);
    return out;
  }
};

TEST_F(ToolsetSite, CatalogueFollowsPowersAndHandlers) {
  // Without doubles: only the tools this area carries itself (no picture source here).
  aiStatus st{.Available = true, .CanBuild = true, .CanWrite = true};
  auto t = aiTools(*area, core::Context::Background(), st);
  // The list is compared with its order. Tools from the catalogue that have no handler here are
  // not offered, even with both powers on.
  EXPECT_EQ(names(*t), (std::vector<std::string>{
                           "list_machines",       "read_live_values", "tag_history",
                           "list_alarms",         "list_screens",     "read_screen",
                           "find_symbols",        "show_plan",        "find_components",
                           "find_actions",        "do_action",        "add_to_menu",
                           "grant_screen_access", "create_equipment", "build_equipment_screen",
                           "build_3d_scene",      "create_screen",    "add_components",
                           "update_component",    "remove_component", "request_write"}));
  registerDoubles();
  struct {
    bool build, write, pictures;
    size_t count;
  } cases[] = {{false, false, true, 11}, {false, true, true, 12}, {true, false, false, 20},
               {true, true, false, 21},  {true, false, true, 26}, {true, true, true, 27}};
  for (const auto& c : cases) {
    exec(std::string("INSERT INTO settings (key, value) VALUES ('ai', '{\"imageSearch\":") +
         (c.pictures ? "true" : "false") +
         "}') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value");
    aiStatus s{.Available = true, .CanBuild = c.build, .CanWrite = c.write};
    auto ts = aiTools(*area, core::Context::Background(), s);
    auto got = names(*ts);
    EXPECT_EQ(got.size(), c.count) << c.build << c.write << c.pictures;
    std::vector<std::string> order;
    // Picks the offered names out of the catalogue in its order, so the comparison below fails for
    // a wrong order as well as for a name that the catalogue does not have.
    for (std::string_view n : aiCatalogueNames())
      if (std::find(got.begin(), got.end(), n) != got.end()) order.emplace_back(n);
    EXPECT_EQ(got, order);
    EXPECT_EQ(std::find(got.begin(), got.end(), "request_write") != got.end(), c.write);
    for (const auto& d : ts->defs) {
      auto v = core::ParseJSON(d.InputSchema);
      ASSERT_TRUE(v && v->is_object()) << d.Name << " " << d.InputSchema;
      const auto& o = v->as_object();
      EXPECT_EQ(o.at("type").as_string(), "object") << d.Name;
      // A required field that is missing from properties would ask the model for something the
      // schema does not describe.
      for (const auto& r : o.at("required").as_array())
        EXPECT_TRUE(o.at("properties").as_object().contains(r.as_string())) << d.Name;
      EXPECT_FALSE(d.Description.empty());
    }
  }
}

TEST_F(ToolsetSite, DispatchEvents) {
  registerDoubles();
  // A double in place of the real create_equipment, which the area carries itself.
  area->AddTool("create_equipment", [](aiToolset&, const core::Context&, const Request&,
                                       aiConversation&, const ai::Emit&, const ai::ToolCall& c) {
    return ai::ExecResult{"ran " + c.Name, {}, false};
  });
  testing::Browser admin = signedIn("root", "admin");
  Request r = requestOf(admin);
  aiConversation conv;
  // Not offered without write powers: tool, then tool_done not ok.
  {
    auto t = aiTools(*area, r.ctx, aiStatus{.Available = true, .CanBuild = true});
    eventTap tap;
    auto res = t->run(r.ctx, r, conv, tap.emit(), {"c1", "request_write", "{}"});
    // The call is refused for the missing power, though a double for the tool may be registered.
    // Both events are still sent, so the person sees that something was tried and that it failed.
    EXPECT_TRUE(res.IsError);
    EXPECT_EQ(res.Text, "the tool request_write is not available");
    EXPECT_EQ(tap.types(), (std::vector<std::string>{"tool", "tool_done"}));
    EXPECT_EQ(tap.events[0].Summary, "Asking to change a value");
    EXPECT_EQ(tap.events[1].OK, false);
  }
  // find_components has no summary; an ok call with no milestone files nothing.
  {
    auto t = aiTools(*area, r.ctx, aiStatus{.Available = true});
    eventTap tap;
    auto res = t->run(r.ctx, r, conv, tap.emit(), {"c2", "find_components", R"({"query":"x"})"});
    EXPECT_FALSE(res.IsError);
    // Compares the whole event text: a member without a value, such as the summary here, is left
    // out and not sent as empty.
    EXPECT_EQ(ai::EventJSON(tap.events[0]),
              R"({"type":"tool","id":"c2","tool":"find_components"})");
    EXPECT_EQ(ai::EventJSON(tap.events[1]),
              R"({"type":"tool_done","id":"c2","tool":"find_components","ok":true})");
  }
  // A builder question refused: tool, approval, tool_done not ok, no refresh; the
  // declined text is a normal result.
  area->SetBuildApproval([](const ai::ToolCall& c) {
    // An empty aiBuildApproval means that there is nothing to ask, so other tools run straight
    // away.
    if (c.Name != "create_equipment") return aiBuildApproval{};
    return aiBuildApproval{"Create the ch1 machine with simulated tags", R"({"machines":"ch1"})"};
  });
  {
    auto t = aiTools(*area, r.ctx, aiStatus{.Available = true, .CanBuild = true});
    eventTap tap;
    // The run waits for the answer that this thread gives, so it needs a thread of its own.
    auto turn = std::async(std::launch::async, [&] {
      return t->run(r.ctx, r, conv, tap.emit(), {"c3", "create_equipment", "{}"});
    });
    answer(tap, conv, false);
    auto res = turn.get();
    EXPECT_FALSE(res.IsError);
    EXPECT_EQ(res.Text, "The person declined this. Do not try again unless they ask.");
    EXPECT_EQ(tap.types(), (std::vector<std::string>{"tool", "approval", "tool_done"}));
    EXPECT_EQ(
        tap.events[1].Data,
        R"({"action":"Create the ch1 machine with simulated tags","method":"POST","body":"{\"machines\":\"ch1\"}"})");
    // A refusal counts as not ok for the person's view of the tool, although the result for the
    // model is not marked as an error. A model that saw an error might take it for something to
    // repair.
    EXPECT_EQ(tap.events[2].OK, false);
  }
  // Approved, or with auto-approve on: the tool runs, refresh, milestone and plan follow.
  for (bool autoOn : {false, true}) {
    auto t = aiTools(*area, r.ctx, aiStatus{.Available = true, .CanBuild = true});
    t->autoApprove = autoOn;
    eventTap tap;
    // A plan with one step and nothing done yet. The milestone of the tool run below moves it on,
    // which gives the plan event at the end; without a plan there would be no such event.
    ASSERT_TRUE(t->showPlan({"p", "show_plan", R"({"steps":["Create the machines"],"done":0})"},
                            [](const ai::Event&) {}));
    auto turn = std::async(std::launch::async, [&] {
      return t->run(r.ctx, r, conv, tap.emit(),
                    {"c4", "create_equipment", R"({"machines":[{"name":"ch1","tags":[{}]}]})"});
    });
    if (!autoOn) answer(tap, conv, true);
    auto res = turn.get();
    EXPECT_EQ(res.Text, "ran create_equipment");
    std::vector<std::string> want = {"tool", "refresh", "tool_done", "plan"};
    // With a question asked, the approval comes second, after tool and before refresh, so the two
    // cases differ by one entry.
    if (!autoOn) want.insert(want.begin() + 1, "approval");
    EXPECT_EQ(tap.types(), want);
    const auto& evs = tap.events;
    // Counted from the end, because the approval shifts the front: refresh is third from last and
    // tool_done second from last in both cases. The milestone names the machine and its number of
    // tags, taken from the input of the call.
    EXPECT_EQ(evs[want.size() - 3].Summary, "/admin/machines");
    EXPECT_EQ(evs[want.size() - 2].Summary, "Created machine ch1 with 1 tags");
  }
  // A refusal asked inside the tool: not ok, no milestone, no refresh, text unflagged.
  area->AddTool("grant_screen_access",
                [](aiToolset& t, const core::Context& ctx, const Request&, aiConversation& c,
                   const ai::Emit& emit, const ai::ToolCall& call) {
                  // Here the tool itself asks, not the builder question set above, and it answers
                  // a refusal with its own words and without an error mark. The toolset still has
                  // to notice the refusal.
                  auto ok = t.ask(ctx, c, emit, "Let them operate?", "{}", call);
                  if (!ok) return ai::ExecResult{ok.err().Text(), {}, true};
                  return ai::ExecResult{
                      *ok ? "granted" : "The person declined giving operate access.", {}, false};
                });
  {
    auto t = aiTools(*area, r.ctx, aiStatus{.Available = true, .CanBuild = true});
    eventTap tap;
    auto turn = std::async(std::launch::async, [&] {
      return t->run(r.ctx, r, conv, tap.emit(), {"c5", "grant_screen_access", "{}"});
    });
    answer(tap, conv, false);
    auto res = turn.get();
    EXPECT_FALSE(res.IsError);
    EXPECT_EQ(res.Text, "The person declined giving operate access.");
    EXPECT_EQ(tap.types(), (std::vector<std::string>{"tool", "approval", "tool_done"}));
    EXPECT_EQ(tap.events.back().OK, false);
    EXPECT_TRUE(tap.events.back().Summary.empty());
  }
}

TEST_F(ToolsetSite, LeftToFix) {
  auto t = aiTools(*area, core::Context::Background(), aiStatus{.Available = true});
  // No screen has been touched yet, so there is nothing to check.
  EXPECT_EQ(t->leftToFix(core::Context::Background(), false), "");
  makePage("pg_boiler");
  const int64_t named = scalar<int64_t>("SELECT id FROM pages WHERE public_id = 'pg_boiler'");
  // No page has this id, so there is no name to find, and the line shows the number in place of a
  // name.
  const int64_t unnamed = named + 1000;
  {
    std::lock_guard lk(issuesMu);
    std::vector<aiPageIssue> many;
    // Twelve issues, two more than a line lists: three errors and nine warnings, the first tied to
    // a component. The line therefore ends after m9 with "and 2 more".
    for (int i = 0; i < 12; ++i)
      many.push_back({i < 3 ? "error" : "warning", i == 0 ? "c1" : "", "m" + std::to_string(i)});
    pageIssues[unnamed] = many;
    pageIssues[named] = {};  // clean: no line
  }
  t->touch(unnamed);
  t->touch(named);
  // Neither 0 nor the unknown id below may leave a line in the message or stop the check of the
  // other screens.
  t->touch(0);
  t->touch(987654);  // validation fails: skipped
  const std::string u = std::to_string(unnamed);
  const std::string line = "Screen \"" + u + "\" (id " + u +
                           "): 3 error(s), 9 warning(s): c1: m0; m1; m2; m3; m4; m5; m6; m7; m8; "
                           "m9; and 2 more";
  EXPECT_EQ(t->leftToFix(core::Context::Background(), false),
            "Kelvanor check (not from the person): you are not finished. Screens you changed "
            "must end with 0 errors and 0 warnings:\n" +
                line +
                "\nFix every one now (change, connect or remove those components), then give "
                "your final answer again. Do not mention this check.");
  // While the model is still being asked to mend the screens, nothing is filed for the person.
  EXPECT_TRUE(t->findings.empty());
  // The same problems again: the model's round changed nothing, so it is not asked again
  // and what is left goes to the person, a sentence a screen.
  EXPECT_EQ(t->leftToFix(core::Context::Background(), false), "");
  const std::string said = "Screen \u201c" + u +
                           "\u201d is not clean yet (3 errors and 9 warnings): c1: m0; m1; m2; m3; "
                           "m4; m5; m6; m7; m8; m9; and 2 more.";
  EXPECT_EQ(t->findings, std::vector<std::string>{said});
  // A round that changed what is found is asked again, but not on the last round.
  {
    std::lock_guard lk(issuesMu);
    pageIssues[named] = {{"warning", "", "Say \"hi\""}};
  }
  const std::string next = t->leftToFix(core::Context::Background(), false);
  // The screen with the lower id comes first, although it was touched later. A quotation mark
  // inside an issue is passed on as it is.
  EXPECT_NE(next.find("Screen \"pg_boiler\" (id " + std::to_string(named) +
                      "): 0 error(s), 1 warning(s): Say \"hi\"\n" + line + "\n"),
            std::string::npos)
      << next;
  EXPECT_TRUE(t->findings.empty());
  {
    std::lock_guard lk(issuesMu);
    pageIssues[named] = {{"warning", "", "Say \"hi\""}, {"error", "b1", "No tag."}};
  }
  // The issues have changed since the last call, which would normally mean asking the model again.
  // The argument true marks the last round, so they go to the person at once.
  EXPECT_EQ(t->leftToFix(core::Context::Background(), true), "");
  EXPECT_EQ(t->findings, (std::vector<std::string>{
                             "Screen \u201cpg_boiler\u201d is not clean yet (1 error and 1 "
                             "warning): Say \"hi\"; b1: No tag.",
                             said}));
}

TEST_F(ToolsetSite, DoActionAsksRunsAuditsAndTouches) {
  testing::Browser admin = signedIn("root", "admin");
  Request r = requestOf(admin);
  aiConversation conv;
  auto t = aiTools(*area, r.ctx, aiStatus{.Available = true, .CanBuild = true, .CanWrite = true});
  // The path carries the API prefix and a fragment, and the reason has spaces around it. The
  // approval and the audit show all three cleaned, so the person judges the same path that is run.
  const std::string input =
      R"({"method":"POST","path":"/api/v1/admin/pages/7/publish#top","reason":" Publish it "})";
  // Asked, refused: nothing reaches the API; the refusal is audited.
  {
    eventTap tap;
    auto turn = std::async(std::launch::async, [&] {
      return t->doAction(r.ctx, r, conv, tap.emit(), {"a1", "do_action", input});
    });
    answer(tap, conv, false);
    auto res = turn.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(*res, "The person declined this. Do not try again unless they ask.");
    EXPECT_EQ(tap.events[0].Summary, "Publish it");
    EXPECT_EQ(tap.events[0].Data,
              R"({"action":"Publish it","method":"POST","path":"/admin/pages/7/publish"})");
    // The route double was not reached: the question comes before the call, not after it.
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(t->refused);
    EXPECT_EQ(scalar<std::string>("SELECT details::text FROM audit_log WHERE action = "
                                  "'ai_action_declined' ORDER BY id DESC LIMIT 1"),
              R"({"after": {"path": "/admin/pages/7/publish", "method": "POST"}})");
  }
  // With auto-approve on it runs at once, is audited and touches the page.
  t->autoApprove = true;
  {
    eventTap tap;
    auto res = t->doAction(r.ctx, r, conv, tap.emit(), {"a2", "do_action", input});
    ASSERT_TRUE(res) << res.err().Text();
    EXPECT_EQ(*res, "Done (204).");
    EXPECT_EQ(published, std::vector<std::string>{"/api/v1/admin/pages/7/publish"});
    // No approval event: with auto-approve on, the publish ran without a question and refresh is
    // the one event sent.
    EXPECT_EQ(tap.types(), std::vector<std::string>{"refresh"});
    EXPECT_EQ(tap.events[0].Summary, "/admin/pages/7/publish");
    // The page number is read from the path of the action. It marks the screen as changed, so that
    // the check at the end of the turn looks at it.
    EXPECT_EQ(t->touched, std::set<int64_t>{7});
    const std::string audit = scalar<std::string>(
        "SELECT details::text FROM audit_log WHERE action = 'ai_action' ORDER BY id DESC LIMIT 1");
    EXPECT_NE(audit.find(R"("status": 204)"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("autoApproved": true)"), std::string::npos) << audit;
    EXPECT_NE(audit.find(R"("path": "/admin/pages/7/publish")"), std::string::npos) << audit;
  }
  // A failed call is still audited and reads as the API's sentence; a GET is not audited.
  {
    eventTap tap;
    // Counted before the two failing calls: the GET must leave the number alone, and the PUT must
    // add one even though it fails.
    const int64_t before = scalar<int64_t>("SELECT count(*) FROM audit_log");
    auto res = t->doAction(r.ctx, r, conv, tap.emit(),
                           {"a3", "do_action", R"({"method":"GET","path":"/admin/no-such?x=1"})"});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.err().Text().starts_with("Kelvanor answered 404: ")) << res.err().Text();
    EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log"), before);
    res = t->doAction(r.ctx, r, conv, tap.emit(),
                      {"a4", "do_action", R"({"method":"PUT","path":"/admin/no-such"})"});
    ASSERT_FALSE(res);
    EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log"), before + 1);
    // Neither a read nor a failed change sends a refresh, since nothing on the person's screen is
    // out of date.
    EXPECT_TRUE(tap.events.empty());
  }
  // The query goes along to the route; the gates, the audit and refresh see the bare path.
  {
    published.clear();
    eventTap tap;
    auto res =
        t->doAction(r.ctx, r, conv, tap.emit(),
                    {"a6", "do_action", R"({"method":"GET","path":"admin/alarms?limit=5"})"});
    ASSERT_TRUE(res) << res.err().Text();
    // For a read, the model gets the body of the answer itself. The path was sent without its
    // leading slash and still found the route.
    EXPECT_EQ(*res, R"([{"id":1}])");
    // A change answered with a file: the model gets the sentence, not the file.
    res = t->doAction(
        r.ctx, r, conv, tap.emit(),
        {"a7", "do_action", R"({"method":"POST","path":"/admin/alarms?x=%20y","body":{"a":1}})"});
    ASSERT_TRUE(res) << res.err().Text();
    EXPECT_EQ(*res,
              "That action gives a file; the person can download it from its page in Kelvanor.");
    // The queries arrive as they were written, with %20 still encoded, while the refresh and the
    // audit below leave them out.
    EXPECT_EQ(published, (std::vector<std::string>{"/api/v1/admin/alarms?limit=5",
                                                   "/api/v1/admin/alarms?x=%20y"}));
    EXPECT_EQ(tap.types(), std::vector<std::string>{"refresh"});
    EXPECT_EQ(tap.events[0].Summary, "/admin/alarms");
    EXPECT_NE(scalar<std::string>("SELECT details::text FROM audit_log WHERE action = "
                                  "'ai_action' ORDER BY id DESC LIMIT 1")
                  .find(R"("path": "/admin/alarms")"),
              std::string::npos);
    // Set back to one entry, as the count at the end of the test expects.
    published = {"/api/v1/admin/pages/7/publish"};
  }
  // DELETE asks also with auto-approve on; a deleted page is not a changed screen.
  {
    eventTap tap;
    auto turn = std::async(std::launch::async, [&] {
      return t->doAction(r.ctx, r, conv, tap.emit(),
                         {"a8", "do_action", R"({"method":"delete","path":"/admin/pages/9"})"});
    });
    answer(tap, conv, true);
    auto res = turn.get();
    ASSERT_TRUE(res) << res.err().Text();
    EXPECT_EQ(*res, "Done (204).");
    EXPECT_EQ(tap.types(), (std::vector<std::string>{"approval", "refresh"}));
    // Page 9 is gone after the call and is not added, as there is no screen left to check. 7 is
    // still there from the publish.
    EXPECT_EQ(t->touched, std::set<int64_t>{7});
    EXPECT_EQ(published.back(), "DELETE /api/v1/admin/pages/9");
    published = {"/api/v1/admin/pages/7/publish"};
  }
  // Blocked paths never reach their route, however they are written.
  for (std::string p :
       {"/admin/backups/x/file", "/admin/backups/%78/file", "admin/backups/x/file?"}) {
    // One of the paths writes the x as %78 and another ends in a bare question mark. The refusal
    // has to hold for each spelling, so the path is judged after it has been brought to one form.
    eventTap tap;
    auto res = t->doAction(r.ctx, r, conv, tap.emit(),
                           {"a5", "do_action", R"({"method":"GET","path":")" + p + "\"}"});
    EXPECT_FALSE(res) << p;
  }
  // The backup double records any request that reaches it, so the one entry left from above shows
  // that none did.
  EXPECT_EQ(published.size(), 1u);
}

TEST_F(AssistantSite, StoredChatsListAndTables) {
  testing::Browser me = signedIn("root", "admin");
  const int64_t uid = idOf("root");
  // 301 chats, one a minute apart: the list holds the 300 most recently used.
  exec(
      "INSERT INTO ai_chats (id, user_id, updated_at) SELECT 'chat-' || lpad(g::text, 4, '0'), "
      "$1, now() - (g || ' minutes')::interval FROM generate_series(1, 301) g",
      {uid});
  Response w = call(me, "GET", "/ai/chats");
  ASSERT_EQ(w.Status(), 200);
  auto o = core::ParseJSON(w.Body())->as_object();
  const auto& chats = o.at("chats").as_array();
  // chat-0001 was used one minute ago and chat-0301 longest ago, so the 301st falls off the end.
  // The padded numbers make the ids easy to check by place.
  ASSERT_EQ(chats.size(), 300u);
  EXPECT_EQ(chats.front().as_object().at("id").as_string(), "chat-0001");
  EXPECT_EQ(chats.back().as_object().at("id").as_string(), "chat-0300");
  EXPECT_TRUE(chats.front().as_object().at("projectId").is_null());

  // The tables and indexes the storage relies on.
  EXPECT_EQ(scalar<std::string>(
                "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ', ' "
                "ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = "
                "'ai_chats'"),
            "id text NO, user_id bigint NO, project_id bigint YES, title text NO, display jsonb "
            "NO, history jsonb NO, created_at timestamp with time zone NO, updated_at timestamp "
            "with time zone NO");
  EXPECT_EQ(scalar<std::string>(
                "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ', ' "
                "ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = "
                "'ai_projects'"),
            "id bigint NO, user_id bigint NO, name text NO, instructions text NO, created_at "
            "timestamp with time zone NO, updated_at timestamp with time zone NO");
  // Primary keys are left out by name. The two indexes on user_id and updated_at DESC fit a list
  // of one person's rows with the latest first, and the one on project_id holds just the chats
  // that have a project.
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(indexdef, '; ' ORDER BY indexname) FROM "
                                "pg_indexes WHERE tablename IN ('ai_chats', 'ai_projects') AND "
                                "indexname NOT LIKE '%pkey'"),
            "CREATE INDEX ai_chats_project ON public.ai_chats USING btree (project_id) WHERE "
            "(project_id IS NOT NULL); CREATE INDEX ai_chats_user ON public.ai_chats USING btree "
            "(user_id, updated_at DESC); CREATE INDEX ai_projects_user ON public.ai_projects "
            "USING btree (user_id, updated_at DESC)");
  // Deleting the user deletes their chats and projects.
  ASSERT_EQ(call(me, "POST", "/ai/projects", R"({"name":"P"})").Status(), 201);
  // Keeps the first ten chats, so that deleting the user has chats to take along as well as the
  // project made above. The text comparison works because the numbers are padded to four digits.
  exec("DELETE FROM ai_chats WHERE user_id = $1 AND id > 'chat-0010'", {uid});
  exec("DELETE FROM sessions WHERE user_id = $1", {uid});
  exec("DELETE FROM users WHERE id = $1", {uid});
  // The counts look for the old user id, so they would still see rows that had been left behind.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM ai_chats WHERE user_id = $1", {uid}), 0);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM ai_projects WHERE user_id = $1", {uid}), 0);
}

// The same site with a request limit so tight that a few calls in a row run into it.
class LimitedSite : public AssistantSite {
 protected:
  void editServer(ServerDeps& d) override {
    AssistantSite::editServer(d);
    d.limits = {1e-6, 4};
  }
};

TEST_F(LimitedSite, InnerCallsSkipTheRateLimit) {
  testing::Browser op = signedIn("operator1", "supervisor");
  int limited = 0;
  for (int i = 0; i < 6; ++i)
    if (call(op, "GET", "/ai/status").Status() == 429) ++limited;
  // Makes sure that the person's allowance is really used up. Without this, the 200 for the inner
  // call below would show nothing about the limit.
  ASSERT_GT(limited, 0);
  Request r = testing::MakeRequest(
      testing::RequestSpec{"POST", "/api/v1/ai/chat", {{"Cookie", op.CookieHeader()}}});
  // Sent for the same person whose calls from outside were just refused with 429. The calls a turn
  // makes must not use up or run into the limit of the chat request that started it.
  InnerAnswer a = inner(*srv, r.ctx, r, "POST", "/api/v1/ai/stop", nullptr,
                        std::string(R"({"conversationId":"x"})"));
  EXPECT_EQ(a.status, 200) << a.body;
}

}  // namespace
}  // namespace kel::api
