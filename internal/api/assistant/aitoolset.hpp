// The assistant's tools of one turn: the catalogue offered to the model, the dispatcher
// that reports each call and hands it to its handler, the person's approval (ask), the
// plan shown to the person, the API actions, the end-of-turn check and the system text.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/agent.hpp"
#include "internal/api/assistant/ai.hpp"
#include "internal/api/assistant/aitidy.hpp"

namespace kel::api {

// The question to the person goes unanswered after this long.
inline constexpr auto kApprovalWait = std::chrono::seconds(300);
// The result of a call the person refused.
inline constexpr std::string_view kDeclined =
    "The person declined this. Do not try again unless they ask.";

struct aiToolset {
  Assistant* s = nullptr;
  aiStatus st;
  std::vector<ai::Tool> defs;
  std::mutex tmu;
  std::set<int64_t> touched;  // under tmu
  std::mutex pmu;
  std::vector<std::string> plan;  // under pmu
  int planDone = 0;
  std::vector<std::vector<std::string>> planWork;
  bool autoApprove = false;  // the chat request's autoApprove
  // Set by ask when the person refuses inside the running call; run reads it after
  // the handler (calls run one at a time on the turn's task).
  bool refused = false;

  // Runs one tool call of the turn (the turn loop's executor).
  ai::ExecResult run(const core::Context& ctx, const Request& r, aiConversation& conv,
                     const ai::Emit& emit, const ai::ToolCall& call);
  // Marks a screen changed in this turn; ids below 1 are ignored.
  void touch(int64_t pageID);
  // The nudge about changed screens that still have problems; empty when none.
  std::string leftToFix(const core::Context& ctx, bool last);

  // The plan (aisteps.cpp).
  kel::Result<std::string> showPlan(const ai::ToolCall& call, const ai::Emit& emit);
  void advancePlan(std::string_view milestone, const ai::Emit& emit);
  // Every step done, once; nothing without a plan or when it is finished already.
  void finishPlan(const ai::Emit& emit);

  // The API actions (aiactions.cpp).
  kel::Result<std::string> findActions(const ai::ToolCall& call);
  kel::Result<std::string> doAction(const core::Context& ctx, const Request& r,
                                    aiConversation& conv, const ai::Emit& emit,
                                    const ai::ToolCall& call);
  // Asks the person; true when approved. Fails when the turn ends first or nobody
  // answers within 5 minutes. A refusal marks the running call as refused.
  kel::Result<bool> ask(const core::Context& ctx, aiConversation& conv, const ai::Emit& emit,
                        const std::string& reason, const std::string& dataJSON,
                        const ai::ToolCall& call);

  // The builder kit (aitidy.cpp). Stores a draft loaded at version after checking the
  // page rules; nothing is sent when the document breaks them.
  Err saveDraft(const core::Context& ctx, const Request& r, int64_t pageID,
                const boost::json::object& doc, int64_t version);

 private:
  // The plan event of the current state; taken under pmu.
  ai::Event planEvent() const;
};

// The toolset of one turn for the person's status.
std::unique_ptr<aiToolset> aiTools(Assistant& s, const core::Context& ctx, const aiStatus& st);

// The names of the whole catalogue, in its order.
std::vector<std::string_view> aiCatalogueNames();
// The input schema text of a tool.
std::string schema(std::string_view properties, const std::vector<std::string_view>& required);
// The sentence shown while a tool runs, by tool name.
const std::map<std::string, std::string, std::less<>>& toolSummaries();

// The plan's milestones (aisteps.cpp).
std::string milestone(const ai::ToolCall& call);
std::string actionMilestone(std::string_view method, std::string_view path);
std::string lastWord(std::string_view path);

// The path rules of the API actions (aiactions.cpp), on bare paths.
bool actionBlocked(std::string_view path);
bool needsApproval(std::string_view method, std::string_view path);
bool autoAllowed(std::string_view method, std::string_view path);

// The system text of one turn (aiprompt.cpp).
std::string aiSystemPrompt(const aiStatus& st, const User& u);
// The two texts carried in the program.
std::string_view aiInstructions();
std::string_view aiGuide();

}  // namespace kel::api
