// The conversation registry.
#include "internal/api/assistant/aiconv.hpp"

#include "internal/core/random.hpp"

namespace kel::api {

namespace {
constexpr auto kIdle = std::chrono::hours(12);
constexpr size_t kMaxConversations = 200;
}  // namespace

// Keeps the first answer for good: v_ is never cleared, so a later Put returns false even with the
// same value. The wake-up is copied under mu_ but called after the lock is released, so that a
// callback which calls Take does not lock mu_ a second time.
bool approvalChan::Put(bool v) {
  core::CancelFunc wake;
  {
    std::lock_guard lk(mu_);
    if (v_) return false;
    v_ = v;
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

std::optional<bool> approvalChan::Take() {
  std::lock_guard lk(mu_);
  return v_;
}

// Covers both orders of arrival: an answer that is there already wakes the caller here, a later
// one does so through Put. Storing wake_ and reading v_ under one lock leaves no gap in which an
// answer could go unnoticed.
void approvalChan::OnPut(core::CancelFunc wake) {
  bool now;
  {
    std::lock_guard lk(mu_);
    wake_ = wake;
    now = v_.has_value();
  }
  if (now && wake) wake();
}

std::string newConversationID() { return core::RandomHex(12); }

std::pair<std::shared_ptr<aiConversation>, std::string> aiConversations::get(const std::string& id,
                                                                             int64_t userID) {
  std::lock_guard lk(mu_);
  const core::WallTime now = clock_.Now();
  // An unknown id and an id of another user take the same path to a new conversation.
  if (auto it = byID_.find(id); !id.empty() && it != byID_.end() && it->second->userID == userID) {
    it->second->lastUsed = now;
    return {it->second, id};
  }
  // Idle ones go, unless a turn runs in them.
  for (auto it = byID_.begin(); it != byID_.end();) {
    aiConversation& c = *it->second;
    // The unlock must come before the erase, because the erase may drop the last reference and
    // destroy the mutex. Exactly 12 hours is not idle yet.
    if (now - c.lastUsed > kIdle && c.mu.try_lock()) {
      c.mu.unlock();
      it = byID_.erase(it);
    } else {
      ++it;
    }
  }
  if (byID_.size() >= kMaxConversations) {
    auto oldest = byID_.end();
    for (auto it = byID_.begin(); it != byID_.end(); ++it) {
      if (!it->second->mu.try_lock()) continue;
      it->second->mu.unlock();
      if (oldest == byID_.end() || it->second->lastUsed < oldest->second->lastUsed) oldest = it;
    }
    // With every conversation busy, oldest is still end() and the map grows past the limit.
    if (oldest != byID_.end()) byID_.erase(oldest);
  }
  auto c = std::make_shared<aiConversation>();
  c->userID = userID;
  c->lastUsed = now;
  std::string fresh;
  do {
    fresh = newConversationID();
  } while (byID_.count(fresh));
  byID_[fresh] = c;
  return {c, fresh};
}

std::shared_ptr<aiConversation> aiConversations::find(const std::string& id, int64_t userID) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end() || it->second->userID != userID) return nullptr;
  return it->second;
}

void aiConversations::adopt(const std::string& id, int64_t userID,
                            std::vector<ai::Message> history) {
  std::lock_guard lk(mu_);
  if (byID_.count(id)) return;
  auto c = std::make_shared<aiConversation>();
  c->userID = userID;
  c->history = std::move(history);
  c->lastUsed = clock_.Now();
  byID_[id] = std::move(c);
}

void aiConversations::forget(const std::string& id, int64_t userID) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(id);
  if (it != byID_.end() && it->second->userID == userID) byID_.erase(it);
}

size_t aiConversations::size() {
  std::lock_guard lk(mu_);
  return byID_.size();
}

}  // namespace kel::api
