// What the server keeps of sessions between database reads: the sessions it verified
// lately, which admit their panels while the database does not answer, and the sessions
// signed out here whose deletion has not reached the database yet, which are refused
// meanwhile. Both are bounded; neither decides anything about a session by itself (the
// server's admission rule does).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/api/identity.hpp"
#include "internal/core/clock.hpp"

namespace kel::api {

// Thread-safe; every call is short and holds one lock, no call waits for anything else.
class SessionMemory {
 public:
  struct Limits {
    size_t total = 4096;  // sessions remembered in all
    // Per account, the most lately verified kept: one account's sign-ins cannot push out
    // the other accounts' sessions.
    size_t perAccount = 8;
    // How recent a verification must be to admit a session without the database.
    core::Duration fresh = std::chrono::minutes(5);
    // After an account change, reads of its sessions begun within this long are not
    // kept: a read that began before the change's transaction committed may have seen
    // the account as it was.
    core::Duration settle = std::chrono::seconds(10);
  };
  struct Entry {
    Session session;
    User user;
    core::SteadyTime verified{};
  };

  SessionMemory() : SessionMemory(Limits{}) {}
  explicit SessionMemory(Limits l) : lim_(l) {}

  // Keeps s and u as the read begun at began found them (now: when it answered). Not
  // kept when an account change or a sign-out came after began.
  void Remember(const Session& s, const User& u, core::SteadyTime began, core::SteadyTime now);
  // The entry of a session verified within the fresh time; an older one is dropped.
  std::optional<Entry> Recall(std::string_view id, core::SteadyTime now);
  void Forget(std::string_view id);
  // Every entry of the account, and (see Limits::settle) the reads of it in flight.
  void ForgetUser(int64_t userID, core::SteadyTime now);

  // Signed out here: the session, and its family's root when known (parentID; a
  // session's own id when it is a root), are refused until Deleted and then a little
  // longer; at the latest until `until` (when every cookie of the session has expired).
  void End(const std::string& id, const std::string& parentID, core::SteadyTime until,
           core::SteadyTime now);
  // Whether the session, or the root of its family, was signed out here.
  bool Ended(std::string_view id, std::string_view parentID, core::SteadyTime now);
  // The sign-out of id reached the database, which deleted ids.
  void Deleted(std::string_view id, const std::vector<std::string>& ids, core::SteadyTime now);

  size_t Size() const;

 private:
  using lru = std::list<Entry>;
  struct ended {
    std::string root;  // the family's root, recorded with it; empty when unknown
    core::SteadyTime until{};
    std::optional<core::SteadyTime> deleted;  // when the database confirmed
  };
  void dropLocked(lru::iterator it);
  bool endedLocked(std::string_view id, core::SteadyTime now);
  bool fencedLocked(int64_t userID, core::SteadyTime began, core::SteadyTime now);

  const Limits lim_;
  mutable std::mutex mu_;
  lru order_;  // least lately verified first
  std::unordered_map<std::string, lru::iterator> byID_;
  std::unordered_map<int64_t, std::vector<lru::iterator>> byUser_;
  // Reads of an account begun before its time are not kept.
  std::unordered_map<int64_t, core::SteadyTime> fences_;
  std::map<std::string, ended, std::less<>> ended_;
  // ended_'s size, read without the lock: every request asks, and nearly always none.
  std::atomic<size_t> endedCount_{0};
};

}  // namespace kel::api
