// The assistant's tools of one turn: the catalogue offered to the model, the dispatcher
// that reports each call and hands it to its handler, the person's approval (ask), the
// end-of-turn checks, and the system text.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/ai/agent.hpp"
#include "internal/api/assistant/ai.hpp"

namespace kel::api {

// The question to the person goes unanswered after this long.
inline constexpr auto kApprovalWait = std::chrono::seconds(300);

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

  // Runs one tool call of the turn (the turn loop's executor).
  ai::ExecResult run(const core::Context& ctx, const Request& r, aiConversation& conv,
                     const ai::Emit& emit, const ai::ToolCall& call);
  // The nudge about changed screens that still have problems; empty when none.
  std::string leftToFix(const core::Context& ctx, bool last);
  // The plan's last progress event; nothing without a plan.
  void finishPlan(const ai::Emit& emit);
  // Asks the person; true when approved. Fails when the turn ends first or nobody
  // answers within 5 minutes.
  kel::Result<bool> ask(const core::Context& ctx, aiConversation& conv, const ai::Emit& emit,
                        const std::string& reason, const std::string& dataJSON,
                        const ai::ToolCall& call);
};

// The toolset of one turn for the person's status.
std::unique_ptr<aiToolset> aiTools(Assistant& s, const core::Context& ctx, const aiStatus& st);

// The system text of one turn.
std::string aiSystemPrompt(const aiStatus& st, const User& u);

}  // namespace kel::api
