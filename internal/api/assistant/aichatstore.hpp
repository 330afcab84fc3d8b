// The stored chats as the chat route uses them: load, start, save the history (cut from
// the front past 6 MiB), project ownership and notes. Every statement is limited to the
// person's own user id; failures never stop a turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ai/message.hpp"
#include "internal/core/context.hpp"
#include "internal/core/log.hpp"

namespace kel::store {
class Pool;
}

namespace kel::api {

inline constexpr size_t kMaxStoredHistory = 6291456;

// Collapsed white space; "New chat" when empty; past 60 code points cut (at a space more
// than 30 bytes in) and ended with "…".
std::string chatTitle(std::string_view message);
// White space runs collapsed to single spaces, both ends trimmed.
std::string collapseSpace(std::string_view s);
std::vector<ai::Message> trimToUser(std::vector<ai::Message> history);
bool hasToolResult(const ai::Message& m);
// The history as stored: its JSON, shortened from the front while over the limit.
std::string storedHistory(std::vector<ai::Message> history);

struct loadedChat {
  std::vector<ai::Message> history;
  std::optional<int64_t> projectID;
};
std::optional<loadedChat> aiLoadChat(const core::Context& ctx, store::Pool& db, std::string_view id,
                                     int64_t userID);
std::pair<std::string, std::string> aiProjectNotes(const core::Context& ctx, store::Pool& db,
                                                   std::optional<int64_t> projectID,
                                                   int64_t userID);
void aiStartChat(const core::Context& ctx, store::Pool& db, const core::Logger& log,
                 std::string_view id, int64_t userID, std::optional<int64_t> projectID,
                 std::string_view message);
void aiSaveHistory(const core::Context& ctx, store::Pool& db, const core::Logger& log,
                   std::string_view id, int64_t userID, const std::vector<ai::Message>& history);
bool aiOwnsProject(const core::Context& ctx, store::Pool& db, int64_t projectID, int64_t userID);

}  // namespace kel::api
