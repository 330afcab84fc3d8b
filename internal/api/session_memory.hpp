// What the server keeps of sessions between database reads: the sessions it verified
// lately, which admit their panels while the database does not answer, the sessions
// signed out here whose deletion has not reached the database yet, which are refused
// meanwhile, and what it heard of ends and changes made anywhere (the database's
// notifications). A remembered session stands in only where nothing this server did not
// hear can have changed it since it was read. All of it is bounded; none of it decides
// anything about a session by itself (the server's admission rule does).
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
    // Listening that ended this long before the database's last answer may have missed
    // a change: a sync on the listening connection is made about once a second.
    core::Duration hearingSlack = std::chrono::seconds(2);
    // Ends and changes heard, kept for the live connections' checks.
    size_t heard = 4096;
  };
  struct Entry {
    Session session;  // Read: when the read that verified it began
    User user;
    core::SteadyTime verified{};  // when that read answered
  };

  SessionMemory() : SessionMemory(Limits{}) {}
  explicit SessionMemory(Limits l) : lim_(l) {}

  // Keeps s and u as the read begun at began found them (now: when it answered). Not
  // kept when an account change or a sign-out came after began.
  void Remember(const Session& s, const User& u, core::SteadyTime began, core::SteadyTime now);
  // The entry of a session verified within the fresh time that may stand in (Trusted),
  // marked Remembered; an older one is dropped. lastAnswer: when the database last
  // answered any statement of this server, if known.
  std::optional<Entry> Recall(std::string_view id, core::SteadyTime now,
                              std::optional<core::SteadyTime> lastAnswer = std::nullopt);
  void Forget(std::string_view id);
  // Every entry of the account, and (see Limits::settle) the reads of it in flight.
  void ForgetUser(int64_t userID, core::SteadyTime now);

  // --- What was heard of changes made anywhere ---
  // From now on what this server remembers stands in only while it hears of every
  // change (the server listens to the database's notifications).
  void ExpectHearing();
  // Listening since `since` (when the listening began): every change committed after
  // it is heard.
  void Listening(core::SteadyTime since);
  // Every change committed before t has been heard.
  void HeardUntil(core::SteadyTime t);
  // The listening connection is gone; what was heard until then still counts.
  void Deaf();
  // A session row deleted (or cut short), or an account changed, anywhere.
  void HeardSessionEnd(const std::string& id, core::SteadyTime now);
  void HeardAccountChange(int64_t userID, core::SteadyTime now);
  // Something of which only "everything may have changed" is known.
  void HeardEverything(core::SteadyTime now);
  // Whether what a read begun at `read` found may stand in for the database now: it
  // was read while this server listened, and the listening lasted until the database
  // stopped answering (lastAnswer) or still does.
  bool Trusted(core::SteadyTime read, std::optional<core::SteadyTime> lastAnswer) const;
  // Whether s (read at s.Read) of user userID still holds as far as this server knows:
  // Trusted, and nothing heard of the session or the account since.
  bool StillTrue(const Session& s, std::optional<core::SteadyTime> lastAnswer) const;
  // Whether an end of s or a change of its account was heard since s was read.
  bool HeardOf(const Session& s) const;
  // Whether a change of the account was heard at or after since.
  bool AccountChangedSince(int64_t userID, core::SteadyTime since) const;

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
  bool trustedLocked(core::SteadyTime read, std::optional<core::SteadyTime> lastAnswer) const;
  bool heardOfLocked(const Session& s) const;
  // Keeps what was heard of key at now, within the bound: past it the oldest goes and
  // nothing read before it is trusted any more.
  template <class Map, class Key>
  void heardLocked(Map& m, const Key& key, core::SteadyTime now);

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

  // Hearing: when not expected, what is remembered stands in as verified (a server
  // without a database of its own to listen to).
  bool hearing_ = false;
  std::optional<core::SteadyTime> listenSince_;  // of the present or last listening
  bool listening_ = false;
  core::SteadyTime heardUntil_{};
  core::SteadyTime horizon_{};                                // nothing read before it is trusted
  std::unordered_map<std::string, core::SteadyTime> goneAt_;  // sessions heard ended
  std::unordered_map<int64_t, core::SteadyTime> changedAt_;   // accounts heard changed
};

}  // namespace kel::api
