// The turn loop: asks the model, runs every tool it calls through the caller's
// executor, feeds the results back and asks again until the model ends the turn, a
// limit is reached or the person stops it. For the level "auto" it also picks the model
// level, rising from low to medium once the work needs more than reading.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/direct.hpp"
#include "internal/ai/message.hpp"

namespace kel::ai {

struct ExecResult {
  std::string Text{};
  std::vector<Image> Images{};
  bool IsError = false;
};

using Emit = std::function<void(const Event&)>;

// A plain record filled by its caller for one turn.
struct Agent {
  std::shared_ptr<const ai::Client> Client;
  std::string System;
  std::vector<ai::Tool> Tools;
  std::function<ExecResult(const core::Context&, const ToolCall&)> Exec;
  int MaxSteps = 0;  // 0 or less: 30
  std::string Effort;
  std::string Level;  // "auto", "low", "medium", "max" or empty
  std::string Start;  // auto only: "low" starts low, anything else medium
  bool WebSearch = false;
  std::function<void()> OnWeb;
  // At the natural end, one more user text for the model (empty ends the turn). The text
  // the model answers it with is not emitted: the person has had the turn's answer.
  std::function<std::string(const core::Context&, bool last)> FollowUp;
  int MaxFollowUps = 0;  // 0 or less: 3
  std::function<void(const std::vector<Message>&)> Persist;

  struct Outcome {
    std::vector<Message> history;
    kel::Err err;
  };
  // Runs the turn on the calling task; emit is called there, one event at a time.
  Outcome Run(const core::Context& ctx, std::vector<Message> history, const Emit& emit) const;
};

// "low" or "medium" for the start of an auto turn.
std::string AutoStart(std::string_view message, bool hasPictures);

// Unanswered tool calls of earlier turns get error results.
std::vector<Message> repair(std::vector<Message> history);
// Over 300 messages: from the first plain user message among the last 300.
std::vector<Message> trim(std::vector<Message> history);
// An answer that calls a tool other than the read-only ones.
bool needsMore(const std::vector<std::string>& content);
// An answer that used the provider's web search or fetch.
bool usedWeb(const std::vector<std::string>& content);
// A user message without tool results.
bool isPlainUser(const Message& m);

}  // namespace kel::ai
