// Live subscribers: per-key coalescing and pacing of the live feed. Locks: the cache's
// first, then the subscriber's own (offer, SetFilter, Replace); take and Next take only
// the subscriber's.
#include "internal/live/subscriber.hpp"

#include <algorithm>

namespace kel::live {

using detail::SubKey;

// Keeps the newest message per key and hands messages out in paced batches. An offer stores the
// message and queues its key in due_ when the key may go at once, else in the list of the cohort
// that last delivered it. Next loops over take, which collects what is due, stamps those keys with
// a new cohort, or says how long to wait. SetFilter and Replace swap the selection and restart
// this state from a snapshot.
Subscriber::~Subscriber() { Close(); }

void Subscriber::Close() {
  std::unique_lock lk(c_.mu_);
  if (registered_) c_.unregisterSub(this);
}

SubKey& Subscriber::key(Key k) {
  std::lock_guard lk(mu_);
  return keyLocked(k);
}

// Ids are consecutive, so the distance from the front is the index: with 5 at the front, id 7 sits
// at index 2. Null means pacing no longer holds the key back; id 0 always gives null, since ids
// start at 1.
Subscriber::Cohort* Subscriber::cohortLocked(uint64_t id) {
  if (cohorts_.empty() || id < cohorts_.front().id) return nullptr;
  return &cohorts_[id - cohorts_.front().id];
}

bool Subscriber::wakeLocked() {
  if (wakeBefore_ == core::SteadyTime::min()) return false;
  wakeBefore_ = core::SteadyTime::min();
  return true;
}

void Subscriber::pendLocked(SubKey& k, bool& post) {
  post = false;
  if (k.pending) return;  // its due time is known already
  k.pending = true;
  ++pendingCount_;
  core::SteadyTime due = core::SteadyTime::min();
  if (Cohort* c = cohortLocked(k.cohort)) {
    c->pending.push_back(&k);
    due = c->at + c_.minInterval_;
  } else {
    due_.push_back(&k);  // never handed out, or long enough ago
  }
  // A key due at or after the end of the present wait needs no wake: the take that follows the
  // wait sees it. After a wake the limit is min, which no due time is below.
  if (due < wakeBefore_) post = wakeLocked();
}

bool Subscriber::offer(SubKey& k, const Value& v) {
  bool post;
  std::lock_guard lk(mu_);
  k.msg.assign(v);
  pendLocked(k, post);
  return post;
}

bool Subscriber::offer(const Value& v) {
  bool post;
  std::lock_guard lk(mu_);
  SubKey& k = keyLocked({false, v.TagID});
  k.msg.assign(v);
  pendLocked(k, post);
  return post;
}

bool Subscriber::offer(const Status& s) {
  bool post;
  std::lock_guard lk(mu_);
  SubKey& k = keyLocked({true, s.MachineID});
  k.msg.assign(s);
  pendLocked(k, post);
  return post;
}

std::pair<std::vector<Message>, core::Duration> Subscriber::take() {
  std::vector<Message> out;
  core::Duration wait{0};
  std::lock_guard lk(mu_);
  if (!ready_.empty()) {
    out.swap(ready_);
    wakeBefore_ = core::SteadyTime::min();
    return {std::move(out), wait};
  }
  // An empty batch with a zero wait makes Next wait without a limit, so any offer must be able to
  // wake it.
  if (pendingCount_ == 0) {
    wakeBefore_ = core::SteadyTime::max();
    return {std::move(out), wait};
  }

  const core::SteadyTime now = c_.clock_.Steady();
  const core::Duration min = c_.minInterval_;
  const uint64_t id = nextCohort_;
  auto handOut = [&](SubKey* k) {
    out.push_back(std::move(k->msg));
    k->pending = false;
    k->cohort = id;
  };
  for (SubKey* k : due_) handOut(k);
  due_.clear();
  while (!cohorts_.empty() && now - cohorts_.front().at >= min) {
    Cohort& c = cohorts_.front();
    for (SubKey* k : c.pending) handOut(k);
    c.pending.clear();
    spare_.push_back(std::move(c.pending));
    cohorts_.pop_front();
  }
  pendingCount_ -= out.size();

  // Only a non-empty batch uses up the id, which keeps the ids consecutive for cohortLocked.
  if (!out.empty()) {
    Cohort c{id, now, {}};
    if (!spare_.empty()) {
      c.pending = std::move(spare_.back());
      spare_.pop_back();
    }
    cohorts_.push_back(std::move(c));
    ++nextCohort_;
    wakeBefore_ = core::SteadyTime::min();
    std::sort(out.begin(), out.end(), [](const Message& a, const Message& b) {
      if (a.IsStatus() != b.IsStatus()) return a.IsStatus();
      if (a.IsStatus()) return a.Status()->MachineID < b.Status()->MachineID;
      return a.Value()->TagID < b.Value()->TagID;
    });
  } else {
    // Cohorts are in time order: the first that holds a message is the next due.
    wakeBefore_ = core::SteadyTime::max();
    for (const Cohort& c : cohorts_)
      if (!c.pending.empty()) {
        wakeBefore_ = c.at + min;
        // Above zero, because the loop above removed each cohort whose interval had passed; Next
        // would read zero as no limit.
        wait = wakeBefore_ - now;
        break;
      }
  }
  return {std::move(out), wait};
}

Result<std::vector<Message>> Subscriber::Next(const core::Context& ctx) {
  for (;;) {
    auto [msgs, wait] = take();
    // Checked before ctx, so a context that has already ended still receives what is due.
    if (!msgs.empty()) return std::move(msgs);
    if (wait > core::Duration::zero())
      notify_.WaitFor(ctx, c_.clock_, wait);
    else
      notify_.Wait(ctx);
    if (ctx.Done()) return ctx.Err();
  }
}

void Subscriber::selectLocked(const Filter& f, live::Snapshot& snap) {
  detail::CompiledFilter cf = detail::CompiledFilter::Compile(f);
  // Unindexed while filter_ still holds the old selection, indexed once it holds the new one. A
  // closed subscriber skips both but still gets its snapshot.
  if (registered_) c_.unindex(this);
  filter_ = std::move(cf);
  if (registered_) c_.index(this);
  c_.snapshotLocked(filter_, snap);
}

void Subscriber::resetLocked(core::SteadyTime now) {
  // The flag must be cleared along with the list entry: a surviving key still marked pending would
  // make pendLocked return early and never be queued again.
  for (SubKey* k : due_) k->pending = false;
  due_.clear();
  for (Cohort& c : cohorts_) {
    for (SubKey* k : c.pending) k->pending = false;
    c.pending.clear();
  }
  pendingCount_ = 0;
  ready_.clear();
  // A key whose last hand-out is MinInterval old or more paces like one never handed
  // out, so forgetting it keeps memory to the keys of the present selection.
  while (!cohorts_.empty() && now - cohorts_.front().at >= c_.minInterval_) {
    spare_.push_back(std::move(cohorts_.front().pending));
    cohorts_.pop_front();
  }
  // With a 250 ms interval and cohorts 4 (300 ms old) and 5 (100 ms old), 4 is popped and keys
  // stamped 0 to 4 are erased. Without cohorts every key goes. The pointer lists were emptied
  // above, so none dangles.
  const uint64_t keep = cohorts_.empty() ? nextCohort_ : cohorts_.front().id;
  std::erase_if(keys_, [&](const auto& kv) { return kv.second.cohort < keep; });
}

// Counts the snapshot's keys (its values, and its statuses too when asked) as handed
// out now.
void Subscriber::markLocked(const live::Snapshot& snap, bool statuses, core::SteadyTime now) {
  if (snap.Values.empty() && (!statuses || snap.Machines.empty())) return;
  const uint64_t id = nextCohort_++;
  cohorts_.push_back({id, now, {}});
  if (statuses)
    for (const live::Status& s : snap.Machines) keyLocked({true, s.MachineID}).cohort = id;
  for (const live::Value& v : snap.Values) keyLocked({false, v.TagID}).cohort = id;
}

void Subscriber::SetFilter(const Filter& f) {
  live::Snapshot snap;
  std::unique_lock lk(c_.mu_);
  selectLocked(f, snap);
  const core::SteadyTime now = c_.clock_.Steady();
  bool post;
  {
    std::lock_guard sl(mu_);
    resetLocked(now);
    markLocked(snap, true, now);
    ready_.reserve(snap.Machines.size() + snap.Values.size());
    for (live::Status& s : snap.Machines) ready_.emplace_back(std::move(s));
    for (live::Value& v : snap.Values) ready_.emplace_back(std::move(v));
    post = wakeLocked();
  }
  if (post) notify_.Post();
}

// Posts no wake, as nothing is pending afterwards: a consumer whose old wait runs out finds
// nothing and waits again.
live::Snapshot Subscriber::Replace(const Filter& f) {
  live::Snapshot snap;
  std::unique_lock lk(c_.mu_);
  selectLocked(f, snap);
  const core::SteadyTime now = c_.clock_.Steady();
  std::lock_guard sl(mu_);
  resetLocked(now);
  markLocked(snap, false, now);
  return snap;
}

}  // namespace kel::live
