/*
 * Holds recently verified sessions in a list ordered by verification, indexed by session id and by
 * account, beside records of sign-outs and of changes heard elsewhere. Remember takes in a
 * database read only if no record contradicts it, and Recall hands it back while it is fresh and
 * trusted. Reads are judged by when they began, since one under way during a change may carry the
 * old row. The helpers ending in Locked need mu_ held by the caller.
 */
#include "internal/api/session_memory.hpp"

#include <algorithm>

namespace kel::api {

// The iterator comes by value because callers pass the one stored in byID_, which the first erase
// destroys. The list node goes last, as the lines before still read its ids.
void SessionMemory::dropLocked(lru::iterator it) {
  byID_.erase(it->session.ID);
  if (auto u = byUser_.find(it->user.ID); u != byUser_.end()) {
    std::erase(u->second, it);
    if (u->second.empty()) byUser_.erase(u);
  }
  order_.erase(it);
}

// Says whether a read began before the account's fence and so may show the account as it was. A
// read begun exactly at the fence passes.
bool SessionMemory::fencedLocked(int64_t userID, core::SteadyTime began, core::SteadyTime now) {
  auto f = fences_.find(userID);
  if (f == fences_.end()) return false;
  if (began < f->second) return true;
  if (now - f->second > lim_.settle) fences_.erase(f);
  return false;
}

bool SessionMemory::endedLocked(std::string_view id, core::SteadyTime now) {
  auto e = ended_.find(id);
  if (e == ended_.end()) return false;
  // Gone from the database a while ago (every read that saw the row has answered), or
  // every cookie of it has expired: the record has done its work.
  if (now >= e->second.until || (e->second.deleted && now - *e->second.deleted > lim_.settle)) {
    ended_.erase(e);
    // Ended reads this count without the lock, so it must follow every change in the size of
    // ended_.
    endedCount_ = ended_.size();
    return false;
  }
  return true;
}

// With hearing expected, a read must have begun no earlier than both the present listening and the
// horizon. While deaf, an unknown last answer counts as untrusted.
bool SessionMemory::trustedLocked(core::SteadyTime read,
                                  std::optional<core::SteadyTime> lastAnswer) const {
  if (!hearing_) return true;
  if (!listenSince_ || read < *listenSince_ || read < horizon_) return false;
  if (listening_) return true;
  // Deaf since heardUntil_: only while nothing can have been committed since.
  return lastAnswer && *lastAnswer <= heardUntil_ + lim_.hearingSlack;
}

// Keeps the latest time for each key. Past the limit the oldest record goes and the horizon rises
// to its time, since an older read can no longer be checked against it: with a limit of 2 and
// records at 10, 20 and 30, the first goes and a read begun at 8 loses trust.
template <class Map, class Key>
void SessionMemory::heardLocked(Map& m, const Key& key, core::SteadyTime now) {
  m[key] = now;
  if (m.size() <= lim_.heard) return;
  auto oldest = std::min_element(m.begin(), m.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  horizon_ = std::max(horizon_, oldest->second);
  m.erase(oldest);
}

void SessionMemory::Remember(const Session& s, const User& u, core::SteadyTime began,
                             core::SteadyTime now) {
  std::lock_guard lk(mu_);
  if (fencedLocked(u.ID, began, now) || endedLocked(s.ID, now) ||
      (!s.ParentID.empty() && endedLocked(s.ParentID, now)) || began < horizon_)
    return;
  if (auto g = goneAt_.find(s.ID); g != goneAt_.end() && !(g->second < began)) return;
  Session kept = s;
  kept.Read = began;
  kept.Remembered = false;
  if (auto it = byID_.find(s.ID); it != byID_.end()) {
    if (it->second->user.ID == u.ID) {
      *it->second = Entry{kept, u, now};
      // Splicing moves the node without invalidating the iterators that both indexes hold.
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    // The same id under another account cannot be replaced in place, because byUser_ files the
    // entry under the old one.
    dropLocked(it->second);
  }
  // The account's own limit comes first: the room it makes can spare another account's entry from
  // the total limit below.
  if (auto mine = byUser_.find(u.ID);
      mine != byUser_.end() && mine->second.size() >= lim_.perAccount) {
    auto oldest = *std::min_element(
        mine->second.begin(), mine->second.end(),
        [](lru::iterator a, lru::iterator b) { return a->verified < b->verified; });
    dropLocked(oldest);
  }
  if (byID_.size() >= lim_.total) dropLocked(order_.begin());
  order_.push_back(Entry{std::move(kept), u, now});
  auto last = std::prev(order_.end());
  byID_.emplace(s.ID, last);
  // Looked up afresh, as a drop above may have erased this account's list.
  byUser_[u.ID].push_back(last);
}

std::optional<SessionMemory::Entry> SessionMemory::Recall(
    std::string_view id, core::SteadyTime now, std::optional<core::SteadyTime> lastAnswer) {
  std::lock_guard lk(mu_);
  auto it = byID_.find(std::string(id));
  if (it == byID_.end()) return std::nullopt;
  if (now - it->second->verified > lim_.fresh) {
    dropLocked(it->second);
    return std::nullopt;
  }
  // Kept: a read once the database answers makes it trusted again.
  if (!trustedLocked(it->second->session.Read, lastAnswer)) return std::nullopt;
  // Only the copy is marked, so admit limits what it may reach. The stored entry keeps its
  // verification time, and recalling it does not prolong it.
  Entry e = *it->second;
  e.session.Remembered = true;
  return e;
}

void SessionMemory::Forget(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto it = byID_.find(std::string(id)); it != byID_.end()) dropLocked(it->second);
}

void SessionMemory::ForgetUser(int64_t userID, core::SteadyTime now) {
  std::lock_guard lk(mu_);
  if (auto u = byUser_.find(userID); u != byUser_.end()) {
    // Walks a copy, because dropLocked shrinks the account's list and finally erases it.
    const std::vector<lru::iterator> mine = u->second;
    for (lru::iterator it : mine) dropLocked(it);
  }
  std::erase_if(fences_, [&](const auto& f) { return now - f.second > lim_.settle; });
  core::SteadyTime& f = fences_[userID];
  // EndUserSessions calls this before its delete, so reads begun shortly afterwards may still find
  // the old rows. If settle were 5 s, a change at 100 would bar reads begun before 105.
  f = std::max(f, now + lim_.settle);
  heardLocked(changedAt_, userID, now);
}

void SessionMemory::End(const std::string& id, const std::string& parentID, core::SteadyTime until,
                        core::SteadyTime now) {
  std::lock_guard lk(mu_);
  // Records nobody asks about again are cleared here.
  std::erase_if(ended_, [&](const auto& e) {
    return now >= e.second.until || (e.second.deleted && now - *e.second.deleted > lim_.settle);
  });
  const std::string root = parentID.empty() ? id : parentID;
  // Both the session and its root are recorded, so signing out B with parent A also refuses C,
  // whose parent is A.
  ended_[id] = ended{root, until, std::nullopt};
  if (root != id) ended_[root] = ended{root, until, std::nullopt};
  endedCount_ = ended_.size();
  if (auto it = byID_.find(id); it != byID_.end()) dropLocked(it->second);
}

bool SessionMemory::Ended(std::string_view id, std::string_view parentID, core::SteadyTime now) {
  if (endedCount_.load() == 0) return false;
  std::lock_guard lk(mu_);
  return endedLocked(id, now) || (!parentID.empty() && endedLocked(parentID, now));
}

// Starts the settle period rather than erasing the records: a read that saw the row before its
// deletion may still be on its way and must be refused.
void SessionMemory::Deleted(std::string_view id, const std::vector<std::string>& ids,
                            core::SteadyTime now) {
  std::lock_guard lk(mu_);
  for (const std::string& x : ids)
    if (auto it = byID_.find(x); it != byID_.end()) dropLocked(it->second);
  auto mark = [&](std::string_view x) {
    if (auto e = ended_.find(x); e != ended_.end()) e->second.deleted = now;
  };
  if (auto e = ended_.find(id); e != ended_.end()) {
    const std::string root = e->second.root;
    mark(id);
    mark(root);
  }
  for (const std::string& x : ids) mark(x);
}

void SessionMemory::ExpectHearing() {
  std::lock_guard lk(mu_);
  hearing_ = true;
}

// Reads begun before this moment lose trust, as changes during a gap in listening went unheard.
void SessionMemory::Listening(core::SteadyTime since) {
  std::lock_guard lk(mu_);
  listenSince_ = since;
  listening_ = true;
  heardUntil_ = std::max(heardUntil_, since);
}

void SessionMemory::HeardUntil(core::SteadyTime t) {
  std::lock_guard lk(mu_);
  heardUntil_ = std::max(heardUntil_, t);
}

void SessionMemory::Deaf() {
  std::lock_guard lk(mu_);
  listening_ = false;
}

void SessionMemory::HeardSessionEnd(const std::string& id, core::SteadyTime now) {
  std::lock_guard lk(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) dropLocked(it->second);
  // Recorded even when the session is not remembered, so that a read already under way cannot
  // bring it back.
  heardLocked(goneAt_, id, now);
}

void SessionMemory::HeardAccountChange(int64_t userID, core::SteadyTime now) {
  std::lock_guard lk(mu_);
  if (auto u = byUser_.find(userID); u != byUser_.end()) {
    const std::vector<lru::iterator> mine = u->second;
    for (lru::iterator it : mine) dropLocked(it);
  }
  // Heard after the change committed: a read begun from now on sees it.
  core::SteadyTime& f = fences_[userID];
  f = std::max(f, now);
  heardLocked(changedAt_, userID, now);
}

// The raised horizon stands in for the cleared records: earlier reads are neither remembered nor
// trusted. Sign-outs and fences stay.
void SessionMemory::HeardEverything(core::SteadyTime now) {
  std::lock_guard lk(mu_);
  while (!order_.empty()) dropLocked(order_.begin());
  horizon_ = std::max(horizon_, now);
  goneAt_.clear();
  changedAt_.clear();
}

bool SessionMemory::Trusted(core::SteadyTime read,
                            std::optional<core::SteadyTime> lastAnswer) const {
  std::lock_guard lk(mu_);
  return trustedLocked(read, lastAnswer);
}

// A change at the very moment the read began counts as heard: for a read at 50, one at 50 counts
// and one at 49 does not.
bool SessionMemory::heardOfLocked(const Session& s) const {
  if (s.Read < horizon_) return true;
  if (auto g = goneAt_.find(s.ID); g != goneAt_.end() && !(g->second < s.Read)) return true;
  if (!s.ParentID.empty())
    if (auto g = goneAt_.find(s.ParentID); g != goneAt_.end() && !(g->second < s.Read)) return true;
  auto c = changedAt_.find(s.UserID);
  return c != changedAt_.end() && !(c->second < s.Read);
}

// Both tests share one lock, so no change can be recorded between them.
bool SessionMemory::StillTrue(const Session& s, std::optional<core::SteadyTime> lastAnswer) const {
  std::lock_guard lk(mu_);
  return trustedLocked(s.Read, lastAnswer) && !heardOfLocked(s);
}

// The horizon is not consulted, so false means that no such record is held, not that nothing
// changed.
bool SessionMemory::AccountChangedSince(int64_t userID, core::SteadyTime since) const {
  std::lock_guard lk(mu_);
  auto c = changedAt_.find(userID);
  return c != changedAt_.end() && !(c->second < since);
}

bool SessionMemory::HeardOf(const Session& s) const {
  std::lock_guard lk(mu_);
  return heardOfLocked(s);
}

size_t SessionMemory::Size() const {
  std::lock_guard lk(mu_);
  return byID_.size();
}

}  // namespace kel::api
