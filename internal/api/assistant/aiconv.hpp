// The in-memory assistant conversations: what a running or recent turn needs beyond its
// stored history (the turn lock, the running turn's cancel function, waiting
// approvals, pictures). At most about 200 are kept; idle ones go after 12 hours.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/ai/message.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"

namespace kel::api {

// A channel with room for one answer; Put never waits. The waiting side passes its
// wake-up through the cancel function it registers.
class approvalChan {
 public:
  // false when an answer is there already.
  bool Put(bool v);
  std::optional<bool> Take();
  void OnPut(core::CancelFunc wake);

 private:
  std::mutex mu_;
  std::optional<bool> v_;
  core::CancelFunc wake_;
};

// A picture found for the person (filled by the picture search). Only id, title,
// thumb, page, source, licence and credit are ever shown; the full address, the second
// preview and the saved asset stay on the server.
struct aiImage {
  std::string id{}, title{}, thumb{}, page{}, source{}, licence{}, credit{};
  std::string url{}, thumb2{};
  std::string assetID{};  // the saved asset's public id; empty until saved
};

struct aiConversation {
  std::mutex mu;  // the turn lock: only ever tried
  int64_t userID = 0;
  std::vector<ai::Message> history;  // under the turn lock
  core::WallTime lastUsed{};         // under the registry's lock

  std::mutex amu;  // guards the fields below; held only for short updates
  core::CancelFunc cancel;
  std::map<std::string, std::shared_ptr<approvalChan>> approvals;
  std::map<std::string, aiImage> images;
  std::optional<std::map<int64_t, std::vector<std::string>>> built;
  std::optional<std::map<std::string, std::string>> uploads;
  std::vector<std::string> uploadOrder;
};

class aiConversations {
 public:
  explicit aiConversations(const core::Clock& clock) : clock_(clock) {}

  // The user's conversation under id, or a new one under a new id.
  std::pair<std::shared_ptr<aiConversation>, std::string> get(const std::string& id,
                                                              int64_t userID);
  // The user's conversation under id, or none; lastUsed is not touched.
  std::shared_ptr<aiConversation> find(const std::string& id, int64_t userID);
  // Takes a stored chat up under its id unless one is held there already.
  void adopt(const std::string& id, int64_t userID, std::vector<ai::Message> history);
  // Drops the user's conversation under id; a running turn runs to its end.
  void forget(const std::string& id, int64_t userID);
  size_t size();

 private:
  const core::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<aiConversation>> byID_;
};

// 12 random bytes as 24 lower-case hex digits.
std::string newConversationID();

}  // namespace kel::api
