// The turn loop against a scripted fake client.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "internal/ai/agent.hpp"

namespace kel::ai {
namespace {

// Drives the turn loop with scripted model answers and checks what it emits, what it asks the
// model and what history it returns. The fake client serves its queued answers in order, then
// repeats its fallback, and keeps a copy of each request so that tests can count calls and compare
// levels. It passes text blocks to the loop's callback, so the recorder sees only what the loop
// chose to pass on. Answers and callbacks must be set before Run.
struct fakeClient final : Client {
  mutable std::mutex mu;
  mutable std::deque<std::pair<std::vector<std::string>, std::string>> answers;  // content, stop
  mutable std::vector<Request> seen;
  std::pair<std::vector<std::string>, std::string> fallback;

  kel::Result<ai::Result> Stream(const core::Context& ctx, const Request& req,
                                 const OnText& onText) const override {
    std::lock_guard lk(mu);
    // Recorded before the cancel check, so a request made on a stopped context still counts in
    // seen.
    seen.push_back(req);
    if (ctx.Done()) return ctx.Err();
    // The fallback serves once the queue is empty, which lets a test run the loop until one of its
    // own limits ends it.
    auto a = fallback;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    ai::Result r;
    r.Content = a.first;
    r.StopReason = a.second;
    for (const auto& b : a.first) {
      // The pattern is 8 characters long and ends with the opening quote, so for
      // {"type":"text","text":"hello"} the part from p + 8 up to the last quote is hello. The
      // "text" after "type" does not match, as no colon follows it.
      auto p = b.find(R"("text":")");
      if (b.find(R"("type":"text")") != std::string::npos && p != std::string::npos && onText)
        onText(b.substr(p + 8, b.rfind('"') - p - 8));
    }
    return r;
  }
};

std::string text(std::string t) { return R"({"type":"text","text":")" + t + "\"}"; }
std::string toolUse(std::string id, std::string name) {
  return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":{"a":1}})";
}

std::vector<Message> question() { return {{"user", {text("hello")}}}; }

struct recorder {
  std::vector<Event> events;
  // The callback holds a pointer to this recorder, which must therefore outlive the Run it is
  // passed to.
  Emit emit() {
    return [this](const Event& e) { events.push_back(e); };
  }
  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (const auto& e : events) t.push_back(e.Type + (e.Text.empty() ? "" : ":" + e.Text));
    return t;
  }
};

TEST(AgentRun, AutoLowRisesAndDropsTheAnswer) {
  auto c = std::make_shared<fakeClient>();
  // create_screen is not a read-only tool, so this low answer is thrown away whole: its text is
  // not emitted and its tool is not run.
  c->answers.push_back({{text("dropped"), toolUse("t_1", "create_screen")}, "tool_use"});
  c->answers.push_back({{text("Done")}, "end_turn"});
  Agent a;
  a.Client = c;
  a.Level = "auto";
  a.Start = "low";
  bool ran = false;
  a.Exec = [&](const core::Context&, const ToolCall&) {
    ran = true;
    return ExecResult{};
  };
  recorder rec;
  auto out = a.Run({}, question(), rec.emit());
  EXPECT_FALSE(out.err);
  EXPECT_FALSE(ran);
  EXPECT_EQ(rec.types(),
            (std::vector<std::string>{"level:low", "level:medium", "text:Done", "done"}));
  ASSERT_EQ(c->seen.size(), 2u);
  EXPECT_EQ(c->seen[0].Level, "low");
  // The medium level goes to the client as an empty Level. The message count stays the same
  // because the dropped answer never entered the history.
  EXPECT_EQ(c->seen[1].Level, "");
  EXPECT_EQ(c->seen[1].Messages.size(), c->seen[0].Messages.size());
  EXPECT_EQ(out.history.size(), 2u);
}

TEST(AgentRun, AutoStaysLowForEightReadingSteps) {
  auto c = std::make_shared<fakeClient>();
  c->fallback = {{toolUse("t_r", "read_live_values")}, "tool_use"};
  Agent a;
  a.Client = c;
  a.Level = "auto";
  a.Start = "low";
  a.MaxSteps = 10;
  a.Exec = [](const core::Context&, const ToolCall&) { return ExecResult{"v", {}, false}; };
  recorder rec;
  a.Run({}, question(), rec.emit());
  ASSERT_GE(c->seen.size(), 10u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c->seen[i].Level, "low") << i;
  EXPECT_EQ(c->seen[9].Level, "");
  // 8 kept low answers: 8 results rounds; the 9th was dropped.
  EXPECT_EQ(rec.events[1].Type, "level");
}

TEST(AgentRun, StopWhileSecondOfThreeToolsRuns) {
  auto c = std::make_shared<fakeClient>();
  c->answers.push_back({{toolUse("t_1", "list_machines"), toolUse("t_2", "list_alarms"),
                         toolUse("t_3", "list_screens")},
                        "tool_use"});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Agent a;
  a.Client = c;
  int calls = 0;
  a.Exec = [&, cancel = cancel](const core::Context&, const ToolCall& tc) {
    ++calls;
    // Cancels from inside the second tool, so Exec still returns a normal result after the stop.
    if (tc.ID == "t_2") cancel();
    return ExecResult{"result of " + tc.ID, {}, false};
  };
  int persisted = 0;
  a.Persist = [&](const std::vector<Message>&) { ++persisted; };
  recorder rec;
  auto out = a.Run(ctx, question(), rec.emit());
  EXPECT_TRUE(Is(out.err, core::Canceled()));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(persisted, 1);
  for (const auto& e : rec.events) EXPECT_NE(e.Type, "done");
  ASSERT_EQ(out.history.size(), 3u);
  // One user message answers all three calls, so none is left open: t_1 keeps its result, the text
  // t_2 returned gives way to the stopped notice, and t_3 is marked as not run.
  const auto& r = out.history[2].Content;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(r[0].find(R"("content":"result of t_1","is_error":false)"), std::string::npos);
  EXPECT_NE(r[1].find("Stopped by the person while this ran; it may or may not have finished. "
                      "Check before doing it again."),
            std::string::npos);
  EXPECT_NE(r[1].find(R"("is_error":true)"), std::string::npos);
  EXPECT_NE(r[2].find(R"("content":"Not run: the person stopped this turn.","is_error":true)"),
            std::string::npos);
}

TEST(AgentRun, StepLimit) {
  auto c = std::make_shared<fakeClient>();
  // MaxSteps stays 0, which means 30, and each answer asks for a tool, so only the limit ends this
  // turn.
  c->fallback = {{toolUse("t_1", "list_machines")}, "tool_use"};
  Agent a;
  a.Client = c;
  a.Exec = [](const core::Context&, const ToolCall&) { return ExecResult{"x", {}, false}; };
  recorder rec;
  auto out = a.Run({}, question(), rec.emit());
  EXPECT_FALSE(out.err);
  EXPECT_EQ(c->seen.size(), 30u);
  ASSERT_GE(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[rec.events.size() - 2].Text,
            "\n\n(I stopped after many steps. Say \"continue\" to keep going.)");
  EXPECT_EQ(rec.events.back().Type, "done");
}

TEST(AgentRun, FollowUpsEndAfterFiveCalls) {
  auto c = std::make_shared<fakeClient>();
  c->fallback = {{text("a")}, "end_turn"};
  Agent a;
  a.Client = c;
  std::vector<bool> lasts;
  a.FollowUp = [&](const core::Context&, bool last) {
    lasts.push_back(last);
    return std::string("more");
  };
  recorder rec;
  a.Run({}, question(), rec.emit());
  EXPECT_EQ(c->seen.size(), 5u);
  // MaxFollowUps 0 means 3: three follow-ups with last false, then one with last true, each
  // bringing another request. With the first question that makes 1 + 4 = 5 calls, though FollowUp
  // never returns an empty text.
  EXPECT_EQ(lasts, (std::vector<bool>{false, false, false, true}));
  // One reply: the answers to the follow-ups are the model's, not the person's to read.
  EXPECT_EQ(rec.types(), (std::vector<std::string>{"text:a", "done"}));
}

TEST(AgentRun, EndsByStopReason) {
  struct {
    std::string stop, lastText;
  } cases[] = {
      {"max_tokens", "\n\n(The answer was cut short. Ask me to continue.)"},
      {"refusal", "\n\nKelvanor AI can't help with that request."},
  };
  for (const auto& cs : cases) {
    auto c = std::make_shared<fakeClient>();
    c->answers.push_back({{text("part")}, cs.stop});
    Agent a;
    a.Client = c;
    a.Level = "max";
    recorder rec;
    auto out = a.Run({}, question(), rec.emit());
    EXPECT_EQ(rec.types(), (std::vector<std::string>{"text:part", "text:" + cs.lastText, "done"}));
    // The closing notice adds no message of its own: the history is the question and the answer.
    EXPECT_EQ(out.history.size(), 2u);
    EXPECT_EQ(c->seen[0].Level, "max");
  }
  // A paused answer is kept and the model is asked again.
  auto c = std::make_shared<fakeClient>();
  c->answers.push_back({{text("wait")}, "pause_turn"});
  c->answers.push_back({{text("ok")}, "end_turn"});
  Agent a;
  a.Client = c;
  recorder rec;
  auto out = a.Run({}, question(), rec.emit());
  EXPECT_EQ(c->seen.size(), 2u);
  // The question and the paused answer, with no new user message after them; the final answer then
  // makes three.
  EXPECT_EQ(c->seen[1].Messages.size(), 2u);
  EXPECT_EQ(out.history.size(), 3u);
}

TEST(AgentRun, PicturesInToolResults) {
  auto c = std::make_shared<fakeClient>();
  c->answers.push_back({{toolUse("t_1", "find_photos")}, "tool_use"});
  c->answers.push_back({{text("ok")}, "end_turn"});
  Agent a;
  a.Client = c;
  a.Exec = [](const core::Context&, const ToolCall&) {
    return ExecResult{"two", {{"image/png", "ab"}, {"image/jpeg", "c"}}, false};
  };
  recorder rec;
  auto out = a.Run({}, question(), rec.emit());
  ASSERT_EQ(out.history.size(), 4u);
  // With pictures the result's content becomes a list, text first, instead of the plain string of
  // a text-only result. The bytes are base64 encoded: "ab" gives YWI= and the single byte "c"
  // gives Yw==.
  EXPECT_EQ(
      out.history[2].Content[0],
      R"({"type":"tool_result","tool_use_id":"t_1","content":[{"type":"text","text":"two"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWI="}},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"Yw=="}}],"is_error":false})");
}

TEST(AgentRun, ModelFailureEndsWithItsError) {
  struct failing final : Client {
    kel::Result<ai::Result> Stream(const core::Context&, const Request&,
                                   const OnText&) const override {
      return kel::Err::New("boom");
    }
  };
  Agent a;
  a.Client = std::make_shared<failing>();
  recorder rec;
  auto out = a.Run({}, question(), rec.emit());
  EXPECT_EQ(out.err.Text(), "boom");
  // No level is set and the call fails before any text, so nothing is emitted, not even "done".
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(out.history.size(), 1u);
}

}  // namespace
}  // namespace kel::ai
