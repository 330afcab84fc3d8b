// What the assistant exchanges with a language model: the stored conversation
// (messages of raw JSON content blocks), tools and tool calls, one model request and its
// result, the events of a turn as the browser receives them, and the package's errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace kel::ai {

// One message; each content block is one JSON object kept as its text.
struct Message {
  std::string Role{};  // "user" or "assistant"
  std::vector<std::string> Content{};
};

struct Tool {
  std::string Name{};
  std::string Description{};
  std::string InputSchema{};  // raw JSON: a JSON Schema object
};

// A call as the tool executor sees it: the stored id form.
struct ToolCall {
  std::string ID{};
  std::string Name{};
  std::string Input{};  // raw JSON object
};

// A picture handed back by a tool; Data holds the bytes.
struct Image {
  std::string MediaType{};
  std::string Data{};
};

struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
};

struct Request {
  std::string System{};
  std::vector<Tool> Tools{};
  std::vector<Message> Messages{};
  int64_t MaxTokens = 0;  // 0: the client's default
  std::string Effort{};   // "", "low", "medium", "high"
  bool WebSearch = false;
  std::string Level{};  // "", "low", "medium", "max"
};

struct Result {
  std::vector<std::string> Content{};  // stored block shapes
  std::string StopReason{};
  ai::Usage Usage{};
  std::string Model{};  // empty from the relay
};

// One event of a turn, one JSON line to the browser.
struct Event {
  std::string Type{};
  std::string Text{};
  std::string ID{};
  std::string Tool{};
  std::string Summary{};
  std::optional<bool> OK{};
  std::string Data{};  // raw JSON; empty: absent
};

// {"type",...} with the empty fields left out.
std::string EventJSON(const Event& e);

void WriteJSON(core::JsonWriter& w, const Message& m);
void WriteJSON(core::JsonWriter& w, const std::vector<Message>& h);
std::string HistoryJSON(const std::vector<Message>& h);
// A stored history; elements that are not {role, content:[objects]} are skipped and
// the messages read so far are kept, with the error.
std::vector<Message> ParseHistory(std::string_view json, kel::Err* err = nullptr);
// The Request in the relay's form: system, tools, messages, maxTokens, effort, and
// webSearch and level only when set.
std::string RequestJSON(const Request& r);
void WriteJSON(core::JsonWriter& w, const Usage& u);

// Provider id to stored id ("toolu_R" -> "t_R", anything else I -> "x_I") and back.
std::string idOut(std::string_view providerID);
std::string idIn(std::string_view storedID);

// Standard Base64 with padding.
std::string B64Encode(std::string_view bytes);
std::optional<std::string> B64Decode(std::string_view text);

// A request the direct client cannot turn into a provider call.
struct BadRequest final : ErrorValue {
  std::string Message;
  explicit BadRequest(std::string m) : Message(std::move(m)) {}
  std::string Text() const override { return Message; }
};

// An error with a code and a sentence for the person.
struct said final : ErrorValue {
  std::string Code, Message;
  said(std::string c, std::string m) : Code(std::move(c)), Message(std::move(m)) {}
  std::string Text() const override { return Message; }
  std::pair<std::string, std::string> UserMessage() const { return {Code, Message}; }
};
kel::Err Said(std::string code, std::string message);

// A refusal of the provider's API: an answer of 300 or more, or an error event of the
// stream with the status its type stands for.
struct APIError final : ErrorValue {
  int Status = 0;
  std::string Type, Message;
  std::string Text() const override;
};

}  // namespace kel::ai
