// The live cache. The update path runs under the read lock and its machine's own lock,
// and allocates nothing once a machine's table and its subscribers' keys are in place:
// values are stored in place, and changes reach only the subscribers that an index names
// for the machine or tag.
#include "internal/live/live.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/core/core.hpp"
#include "internal/live/subscriber.hpp"

namespace kel::live {

// --- Message, Signal ------------------------------------------------------------------

void Message::assign(const live::Value& v) {
  // Only a change of kind constructs a new value; a message that already holds a Value is
  // overwritten by plain assignment.
  if (auto* p = std::get_if<0>(&m_))
    *p = v;
  else
    m_.emplace<0>(v);
}

void Message::assign(const live::Status& s) {
  if (auto* p = std::get_if<1>(&m_))
    *p = s;
  else
    m_.emplace<1>(s);
}

void Signal::Post() {
  bool notify;
  {
    // The waker is called with mu_ held. waitOnClock clears waker_ under the same lock before its
    // local cancel function goes out of scope, so the pointer cannot dangle here.
    std::lock_guard lk(mu_);
    // The post that set the flag has already done the waking, so a further one has nothing to add.
    if (set_) return;
    set_ = true;
    // Ends a manual-clock waiter's private context; that only wakes it.
    if (const core::CancelFunc* w = std::exchange(waker_, nullptr)) (*w)();
    notify = waiters_ > 0;
  }
  if (notify) cv_.notify_one();
}

bool Signal::TryTake() {
  std::lock_guard lk(mu_);
  return std::exchange(set_, false);
}

bool Signal::Wait(const core::Context& ctx) { return wait(ctx, nullptr, {}); }

bool Signal::WaitFor(const core::Context& ctx, const core::Clock& clock, core::Duration d) {
  return wait(ctx, &clock, d);
}

bool Signal::wait(const core::Context& ctx, const core::Clock* clock, core::Duration d) {
  {
    std::lock_guard lk(mu_);
    // A signal already posted wins over an ended context and over a zero duration.
    if (std::exchange(set_, false)) return true;
  }
  // A duration of zero or less turns WaitFor into a poll.
  if (ctx.Done() || (clock && d <= core::Duration::zero())) return false;
  // Clocks are told apart by address: the condition variable can only follow real time, so another
  // clock has to do the sleeping itself.
  if (clock && clock != &core::RealClock()) return waitOnClock(ctx, *clock, d);

  // The end of ctx is learnt from its callback only: asking ctx.Done() under mu_ could
  // run the callbacks (a passed deadline) on this thread while it holds mu_.
  bool ended = false;
  // The callback writes to ended on this stack frame. reg is declared after ended, so the
  // registration is undone before the flag goes away.
  core::DoneRegistration reg = ctx.OnDone([this, &ended] {
    std::lock_guard lk(mu_);
    ended = true;
    cv_.notify_all();
  });
  bool got;
  {
    std::unique_lock lk(mu_);
    ++waiters_;
    // The predicate is also tested before the first sleep, so a Post that came after the check at
    // the top is not slept through.
    auto woken = [&] { return set_ || ended; };
    if (clock)
      cv_.wait_until(lk, std::chrono::steady_clock::now() + d, woken);
    else
      cv_.wait(lk, woken);
    --waiters_;
    // The result depends on the signal alone: if ctx ended and a post arrived together, the signal
    // is taken and the wait returns true.
    got = std::exchange(set_, false);
  }
  return got;  // reg is undone here, outside mu_, which its callback takes
}

// Only the clock can say when its time has come, so the wait sleeps on it with a
// private context that Post ends.
bool Signal::waitOnClock(const core::Context& ctx, const core::Clock& clock, core::Duration d) {
  auto [wctx, cancel] = core::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    // Checked again in the same critical section that publishes waker_. A Post since the check in
    // wait found no waker to call, and without this test the sleep would run its full length
    // despite the signal.
    if (std::exchange(set_, false)) {
      cancel();
      return true;
    }
    waker_ = &cancel;
  }
  clock.Sleep(wctx, d);
  bool got;
  {
    // Whatever ended the sleep, set_ decides the result, so a Post that lands just as the time
    // runs out still counts.
    std::lock_guard lk(mu_);
    waker_ = nullptr;
    got = std::exchange(set_, false);
  }
  cancel();
  return got;
}

void Watcher::Cancel() {
  // Updates post to raw Watcher pointers while holding this lock for reading. Taking it for
  // writing means that no update still uses the watcher once Cancel returns. active_ makes a
  // second call, such as the destructor's after an explicit Cancel, do nothing.
  std::unique_lock lk(c_.mu_);
  if (active_) c_.unregisterWatcher(this);
}

// --- Filters --------------------------------------------------------------------------

namespace detail {

CompiledFilter CompiledFilter::Compile(const Filter& f) {
  CompiledFilter c;
  // The three lists add up rather than narrow each other: a machine named in one or on a line
  // listed in another is selected either way.
  c.all = f.Machines.empty() && f.Lines.empty() && f.Tags.empty();
  c.machines.insert(f.Machines.begin(), f.Machines.end());
  c.lines.insert(f.Lines.begin(), f.Lines.end());
  c.tags.insert(f.Tags.begin(), f.Tags.end());
  return c;
}

bool CompiledFilter::Match(const live::Machine& m, const live::Value* v,
                           const live::Status* s) const {
  // System values skip the machine test, so even a filter that selects everything gets value -5
  // only when -5 is among its tags.
  if (v && v->TagID < 0) return HasTag(v->TagID);
  if (Selects(m)) return true;
  if (v) return HasTag(v->TagID);
  // A status also goes to whoever lists one of the machine's tags. This needs m.Tags filled in,
  // which the cache's own entries leave empty.
  if (s)
    for (const live::Tag& t : m.Tags)
      if (HasTag(t.ID)) return true;
  return false;
}

}  // namespace detail

// --- Cache ----------------------------------------------------------------------------

std::string_view QualityText(uint8_t code) {
  switch (code) {
    case kGoodQ:
      return kGood;
    case kBadQ:
      return kBad;
    case kStaleQ:
      return kStale;
    default:
      return {};
  }
}

// The texts differ in length, so a code costs a length test and one fixed-width load.
uint8_t QualityCode(std::string_view q) {
  // Reads k.size() bytes of q, so it may be called only after the switch has matched the length.
  // The three lengths 4, 3 and 5 have to stay distinct to serve as case labels.
  auto is = [q](std::string_view k) { return std::memcmp(q.data(), k.data(), k.size()) == 0; };
  switch (q.size()) {
    case kGood.size():
      return is(kGood) ? kGoodQ : 0;
    case kBad.size():
      return is(kBad) ? kBadQ : 0;
    case kStale.size():
      return is(kStale) ? kStaleQ : 0;
    default:
      return 0;
  }
}

Cache::Cache(const core::Clock& clock, core::Duration minInterval)
    : clock_(clock), minInterval_(minInterval) {}

Cache::~Cache() = default;

int64_t Cache::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
      .count();
}

namespace {

constexpr uint8_t kOtherQ = 0;

std::string_view slotQ(const std::string* otherQ, uint8_t q) {
  // The returned view points into the slot's own string and lasts only until the slot's quality
  // changes.
  if (q == kOtherQ) return otherQ ? std::string_view(*otherQ) : std::string_view();
  return QualityText(q);
}

}  // namespace

// s must be a home slot, since name and unit are filled in there only. out's strings are assigned
// rather than replaced, which lets a reused out keep its buffers.
void Cache::valueOf(const Entry& e, const Slot& s, live::Value& out) {
  out.TagID = s.id;
  out.Machine.assign(e.meta.Name);
  out.Tag.assign(s.tag);
  out.TS = s.ts;
  out.V = s.v;
  out.Q.assign(slotQ(s.otherQ.get(), s.q));
  out.U.assign(e.units[s.unit]);
}

live::Value Cache::aged(const Entry& e, const Slot& s, int64_t now) const {
  live::Value out;
  valueOf(e, s, out);
  // With a scan period of 1000 ms a good value aged 3000 ms still reads as good and one aged 3001
  // ms as stale. A period of zero turns ageing off. The stored slot keeps its quality; only the
  // copy changes.
  const int64_t maxAge = 3 * int64_t{e.meta.ScanMs};
  if (s.q == kGoodQ && maxAge > 0 && now - s.ts > maxAge) out.Q = kStale;
  return out;
}

namespace {

// The quality of an input of Update, as text and as code.
std::string_view qualityText(const live::Value& v) { return v.Q; }
// These overloads let one update template take both input types. A text outside the three known
// ones has code 0, and update then keeps the text itself in the slot.
uint8_t qualityCode(const live::Value& v) { return QualityCode(v.Q); }
std::string_view qualityText(const live::Sample& s) { return QualityText(s.Q); }
uint8_t qualityCode(const live::Sample& s) { return s.Q; }

bool byName(const std::string& a, int64_t aID, const std::string& b, int64_t bID) {
  // std::string compares bytes as unsigned char, so "Zeta" sorts before "alpha".
  const int c = a.compare(b);
  // The id breaks ties, so machines of the same name keep a fixed order.
  return c != 0 ? c < 0 : aID < bID;
}

template <class T>
void eraseOne(std::vector<T*>& v, T* p) {
  // Erasing shifts the rest down without reordering it, which keeps byName_ sorted.
  auto it = std::find(v.begin(), v.end(), p);
  if (it != v.end()) v.erase(it);
}

template <class M, class K, class T>
void eraseFrom(M& map, const K& key, T* p) {
  auto it = map.find(key);
  if (it == map.end()) return;
  eraseOne(it->second, p);
  // Empty lists are dropped so that the empty() tests on the index maps remain a quick way out
  // when nobody is registered.
  if (it->second.empty()) map.erase(it);
}

using slotIndex = std::vector<std::pair<int64_t, uint32_t>>;
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// unit's index in units, which it joins when new there: the previous tag's, else one of
// the first few; past those a unit is kept as it comes, so many different ones cost no
// search.
uint32_t internUnit(std::vector<std::string>& units, std::string_view unit) {
  constexpr size_t kSearched = 16;
  if (!units.empty() && units.back() == unit) return static_cast<uint32_t>(units.size() - 1);
  for (size_t i = 0; i < std::min(units.size(), kSearched); ++i)
    if (units[i] == unit) return static_cast<uint32_t>(i);
  // With 20 units stored, one equal to the 18th is appended again. The repeat costs a string but
  // is harmless, as the index serves only to fetch the text.
  units.emplace_back(unit);
  return static_cast<uint32_t>(units.size() - 1);
}

// The home slot of id in an entry's index, or kNoSlot.
uint32_t homeIn(const slotIndex& index, int64_t id) {
  auto it = std::lower_bound(
      index.begin(), index.end(), id,
      [](const std::pair<int64_t, uint32_t>& e, int64_t v) { return e.first < v; });
  return it != index.end() && it->first == id ? it->second : kNoSlot;
}

}  // namespace

// Reads the table in e.slots, so it has to run before that table is replaced or the entry is
// erased.
void Cache::unmapTags(const Entry& e) {
  for (const Slot& s : e.slots) {
    // A tag moved to another machine keeps that machine's claim.
    auto it = tags_.find(s.id);
    if (it != tags_.end() && it->second == e.meta.ID) tags_.erase(it);
  }
}

void Cache::SetMachine(const live::Machine& m) {
  std::unique_lock lk(mu_);
  // The entry is built in place and its address stays the same when the map grows, which the
  // pointers in byName_ rely on.
  auto [it, created] = machines_.try_emplace(m.ID);
  Entry& e = it->second;
  if (created) {
    e.meta.ID = m.ID;
    e.status.MachineID = m.ID;
    e.status.Status = kUnknown;
  } else {
    unmapTags(e);
    // The entry leaves the sorted list before its name changes and is inserted at its new place
    // below. Left in, it could break the order that the upper_bound search needs.
    eraseOne(byName_, &e);
  }

  std::vector<Slot> slots(m.Tags.size());
  std::vector<std::string> units;
  slotIndex index;
  index.reserve(m.Tags.size());
  for (size_t i = 0; i < m.Tags.size(); ++i) {
    slots[i].id = m.Tags[i].ID;
    index.emplace_back(m.Tags[i].ID, static_cast<uint32_t>(i));
  }
  // A repeated id: the last one counts.
  std::sort(index.begin(), index.end());
  // Pairs sort by id, then by position, so the last of equal ids is the latest in the table. Ids
  // 7, 5, 7 sort to (5,1), (7,0), (7,2) and shrink to (5,1), (7,2), which makes slot 2 the home of
  // both slots with id 7.
  size_t kept = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    if (kept > 0 && index[kept - 1].first == index[i].first)
      index[kept - 1] = index[i];
    else
      index[kept++] = index[i];
  }
  index.resize(kept);
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    s.home = homeIn(index, s.id);
    // The machine registered last with a tag owns it: Latest and LatestOf find the tag's value
    // through this map.
    tags_[s.id] = m.ID;
    if (s.home != i) continue;
    // e.index and e.slots still describe the old table here, so a value follows its tag by id even
    // if the table was reordered. Moving it out loses nothing, because an id has one home in the
    // new table and the old table is dropped below.
    if (const uint32_t old = homeIn(e.index, s.id); old != kNoSlot && e.slots[old].has) {
      Slot& was = e.slots[old];
      s.ts = was.ts;
      s.v = std::move(was.v);
      s.q = was.q;
      s.otherQ = std::move(was.otherQ);
      s.has = true;
    }
    s.tag = m.Tags[i].Name;
    s.unit = internUnit(units, m.Tags[i].Unit);
  }
  // tagCount_ counts slots, repeated ids included, and serves as the reserve size of a full
  // snapshot.
  tagCount_ = tagCount_ - e.slots.size() + slots.size();
  e.slots = std::move(slots);
  e.units = std::move(units);
  e.index = std::move(index);
  e.meta.Name = m.Name;
  e.meta.LineID = m.LineID;
  e.meta.ScanMs = m.ScanMs;
  e.status.Machine = m.Name;
  e.status.LineID = m.LineID;
  for (live::Value& v : e.sys) v.Machine = m.Name;
  // subsVersion_ starts at 1 and counts up, so 0 forces refreshFans to rebuild. The new slots have
  // no fans yet, and a changed name or line may alter who selects the machine.
  e.fanVersion = 0;
  byName_.insert(std::upper_bound(byName_.begin(), byName_.end(), &e,
                                  [](const Entry* a, const Entry* b) {
                                    return byName(a->meta.Name, a->meta.ID, b->meta.Name,
                                                  b->meta.ID);
                                  }),
                 &e);
  std::vector<Subscriber*> wakes;
  // e.mu is not needed while mu_ is held for writing. For a new machine this stores the four
  // system values before its first scan: with the status unknown they all hold None.
  updateSys(e, wakes);
  flushWakes(wakes);
}

void Cache::RemoveMachine(int64_t machineID) {
  std::unique_lock lk(mu_);
  auto it = machines_.find(machineID);
  if (it == machines_.end()) return;
  Entry& e = it->second;
  unmapTags(e);
  eraseOne(byName_, &e);
  tagCount_ -= e.slots.size();
  // e refers into this map, so the steps that read it come before the erase.
  machines_.erase(it);
}

void Cache::refreshFans(Entry& e) {
  if (e.fanVersion == subsVersion_) return;
  e.whole.clear();
  e.statusSubs.clear();
  // Gathered from three indexes, a subscriber that names both the machine and its line comes up
  // twice. The sort below allows the duplicates to be removed and also the binary search in
  // whole().
  e.whole = allSubs_;
  if (!nameSubs_.empty())
    if (auto it = nameSubs_.find(e.meta.Name); it != nameSubs_.end())
      e.whole.insert(e.whole.end(), it->second.begin(), it->second.end());
  if (e.meta.LineID && !lineSubs_.empty())
    if (auto it = lineSubs_.find(*e.meta.LineID); it != lineSubs_.end())
      e.whole.insert(e.whole.end(), it->second.begin(), it->second.end());
  std::sort(e.whole.begin(), e.whole.end());
  e.whole.erase(std::unique(e.whole.begin(), e.whole.end()), e.whole.end());
  auto whole = [&](Subscriber* s) { return std::binary_search(e.whole.begin(), e.whole.end(), s); };
  e.fans.clear();
  for (size_t i = 0; i < e.slots.size(); ++i) {
    Slot& s = e.slots[i];
    // A slot's fans form one contiguous run. With two, none and one subscribers on three slots,
    // fansAt becomes 0, 2, 2 and fanCount 2, 0, 1.
    s.fansAt = static_cast<uint32_t>(e.fans.size());
    s.fanCount = 0;
    if (tagSubs_.empty()) continue;
    auto it = tagSubs_.find(s.id);
    if (it == tagSubs_.end()) continue;
    for (Subscriber* sub : it->second)
      if (!whole(sub)) e.statusSubs.push_back(sub);
    // A repeated id adds its fans at the home slot only, because update looks at no other slot.
    // The status list above may take it twice, as it is made unique afterwards.
    if (s.home != i) continue;
    for (Subscriber* sub : it->second)
      if (!whole(sub)) e.fans.push_back({sub, &sub->key({false, s.id})});
    s.fanCount = static_cast<uint32_t>(e.fans.size() - s.fansAt);
  }
  std::sort(e.statusSubs.begin(), e.statusSubs.end());
  e.statusSubs.erase(std::unique(e.statusSubs.begin(), e.statusSubs.end()), e.statusSubs.end());
  e.fanVersion = subsVersion_;
}

// Wakes each consumer at most once per write, once all of the write is in place.
void Cache::flushWakes(std::vector<Subscriber*>& wakes) {
  if (wakes.size() > 1) {
    std::sort(wakes.begin(), wakes.end());
    wakes.erase(std::unique(wakes.begin(), wakes.end()), wakes.end());
  }
  for (Subscriber* s : wakes) s->notify_.Post();
  // Clearing keeps the capacity, so an entry's wakeBuf serves the next cycle without allocating.
  wakes.clear();
}

// A system value goes only to the subscribers that list its id.
void Cache::broadcastSys(const live::Value& v, std::vector<Subscriber*>& wakes) {
  if (tagSubs_.empty()) return;
  auto it = tagSubs_.find(v.TagID);
  if (it == tagSubs_.end()) return;
  for (Subscriber* s : it->second)
    if (s->offer(v)) wakes.push_back(s);
}

void Cache::Update(int64_t machineID, std::span<const live::Value> values,
                   const live::Status& status) {
  update(machineID, values, status);
}

void Cache::UpdateSamples(int64_t machineID, std::span<const live::Sample> values,
                          const live::Status& status) {
  update(machineID, values, status);
}

template <class V>
void Cache::update(int64_t machineID, std::span<const V> values, const live::Status& status) {
  // Holding mu_ for reading keeps the entry and its layout in place and lets other machines update
  // at the same time; e.mu then serializes the writers and readers of this one.
  std::shared_lock lk(mu_);
  auto it = machines_.find(machineID);
  // A cycle that arrives after its machine was removed is dropped without notice.
  if (it == machines_.end()) return;
  Entry& e = it->second;
  std::lock_guard el(e.mu);
  refreshFans(e);
  std::vector<Subscriber*>& wakes = e.wakeBuf;
  e.watchBuf.clear();

  // A runner hands its table in table order, which spares the index.
  const bool tableOrder = values.size() == e.slots.size();
  for (size_t i = 0; i < values.size(); ++i) {
    const V& in = values[i];
    uint32_t home;
    if (tableOrder && e.slots[i].id == in.TagID) {
      home = e.slots[i].home;
    } else {
      home = homeIn(e.index, in.TagID);
      // An id outside the table is skipped; the remaining values and the status are still applied.
      if (home == kNoSlot) continue;
    }
    Slot& slot = e.slots[home];

    // "stale" without a value keeps the last value and its time; with nothing to keep
    // it is simply "bad".
    const decode::Value* nv = &in.V;
    int64_t nts = in.TS;
    std::string_view nq = qualityText(in);
    uint8_t nqc = qualityCode(in);
    // Say the slot holds a good 42 from time 1000 and None arrives as stale at time 2000: the slot
    // keeps 42 and 1000, and only its quality turns stale. Repeating the same input then counts as
    // no change.
    if (nqc == kStaleQ && in.V.IsNone()) {
      if (slot.has && !slot.v.IsNone()) {
        nv = &slot.v;
        nts = slot.ts;
      } else {
        nq = kBad;
        nqc = kBadQ;
      }
    }
    // Code 0 stands for many texts, so for it the texts themselves have to be compared.
    const bool sameQ = slot.q == nqc && (nqc != kOtherQ || slotQ(slot.otherQ.get(), slot.q) == nq);
    // The time is left out: the same value and quality with a newer time is stored but not pushed.
    // This must be worked out before the slot is overwritten below.
    const bool changed = !slot.has || !sameQ || !(slot.v == *nv);
    // nv may point at the slot's own value in the stale case, where there is nothing to copy.
    if (nv != &slot.v) slot.v = *nv;
    slot.ts = nts;
    if (!sameQ) {
      slot.q = nqc;
      if (nqc == kOtherQ)
        slot.otherQ = std::make_unique<std::string>(nq);
      else
        slot.otherQ.reset();
    }
    slot.has = true;
    if (!changed || (e.whole.empty() && slot.fanCount == 0 && tagWatchers_.empty())) continue;

    // To the subscribers that select the machine whole, then to those that list the tag
    // (the fans leave the first ones out).
    live::Value& st = e.valueBuf;
    // The message is put together once and offered to each receiver. It is skipped when only
    // watchers exist, since they get a signal without data.
    if (!e.whole.empty() || slot.fanCount != 0) valueOf(e, slot, st);
    for (Subscriber* s : e.whole)
      if (s->offer(st)) wakes.push_back(s);
    for (uint32_t k = slot.fansAt; k < slot.fansAt + slot.fanCount; ++k)
      if (e.fans[k].sub->offer(*e.fans[k].key, st)) wakes.push_back(e.fans[k].sub);
    if (!tagWatchers_.empty())
      if (auto w = tagWatchers_.find(in.TagID); w != tagWatchers_.end())
        e.watchBuf.insert(e.watchBuf.end(), w->second.begin(), w->second.end());
  }
  // A watcher of several changed tags is in the buffer once per tag; removing duplicates leaves
  // one post for the whole cycle.
  if (e.watchBuf.size() > 1) {
    std::sort(e.watchBuf.begin(), e.watchBuf.end());
    e.watchBuf.erase(std::unique(e.watchBuf.begin(), e.watchBuf.end()), e.watchBuf.end());
  }
  // e.mu is still held, so a woken reader of this machine waits until the status below is in place
  // as well.
  for (Watcher* x : e.watchBuf) x->sig_.Post();

  // The identity fields are restored from the registered machine, so whatever the caller put there
  // is not kept.
  e.status = status;
  e.status.MachineID = e.meta.ID;
  e.status.Machine = e.meta.Name;
  e.status.LineID = e.meta.LineID;
  // Unlike values, the status is offered in each cycle, changed or not. The two lists share no
  // subscriber, so none is offered it twice.
  for (Subscriber* s : e.whole)
    if (s->offer(e.status)) wakes.push_back(s);
  for (Subscriber* s : e.statusSubs)
    if (s->offer(e.status)) wakes.push_back(s);
  updateSys(e, wakes);
  flushWakes(wakes);
}

void Cache::updateSys(Entry& e, std::vector<Subscriber*>& wakes) {
  const live::Status& st = e.status;
  // A status without a time, as a newly registered machine has, takes the current time.
  const int64_t ts = st.TS != 0 ? st.TS : nowMs();
  const bool online = st.Status == kOnline;
  // Stays empty for an unknown status, which makes the first and last value below bad and without
  // a number.
  std::optional<int64_t> code;
  if (online)
    code = 1;
  else if (st.Status == kOffline)
    code = 2;
  else if (st.Status == kDisabled)
    code = 0;

  struct Computed {
    std::optional<int64_t> v;  // set exactly when the quality is good
    std::string_view q;
    std::string_view u;
  };
  // The rows must follow the order of core::kMachineSlots, which gives row k its id and name.
  // Offline with 3 overruns and LastSeen 0 gives 2 as good, None as stale, None as bad and 3 as
  // good.
  const Computed computed[4] = {
      {code, code ? kGood : kBad, ""},
      {online ? std::optional<int64_t>(st.LatencyMs) : std::nullopt, online ? kGood : kStale, "ms"},
      {st.LastSeen != 0 ? std::optional<int64_t>(st.LastSeen) : std::nullopt,
       st.LastSeen != 0 ? kGood : kBad, ""},
      {code ? std::optional<int64_t>(st.Overruns) : std::nullopt, code ? kGood : kBad, ""},
  };
  for (size_t k = 0; k < 4; ++k) {
    const Computed& c = computed[k];
    live::Value& cur = e.sys[k];
    const bool sameV = c.v ? cur.V.IsInt() && cur.V.Int() == *c.v : cur.V.IsNone();
    // Compared before the fields are overwritten. A new time alone does not count, so an idle
    // machine sends no system values.
    const bool changed = !e.sysHas[k] || cur.Q != c.q || !sameV;
    cur.TagID = core::MachineSysID(e.meta.ID, core::kMachineSlots[k].slot);
    cur.Machine = e.meta.Name;
    cur.Tag = core::kMachineSlots[k].name;
    cur.TS = ts;
    if (c.v)
      cur.V = *c.v;
    else if (!cur.V.IsNone())
      cur.V = decode::Value();
    cur.Q.assign(c.q);
    cur.U.assign(c.u);
    e.sysHas[k] = true;
    if (changed) broadcastSys(cur, wakes);
  }
}

void Cache::SetSystem(std::span<const live::Value> values) {
  std::unique_lock lk(mu_);
  static const live::Machine kNoMachine;
  std::vector<Subscriber*> wakes;
  for (const live::Value& in : values) {
    auto [it, created] = sys_.try_emplace(in.TagID);
    live::Value& cur = it->second;
    // Quality is not compared because it is forced to good below; a value seen for the first time
    // counts as changed even if it is None.
    const bool changed = created || !(cur.V == in.V);
    cur = in;
    cur.Q = kGood;
    if (!changed) continue;
    if (cur.TagID < 0) {
      broadcastSys(cur, wakes);
    } else {
      // Not a system id: rare enough to match every subscriber against an empty table.
      for (Subscriber* s : subs_)
        if (s->filter_.Match(kNoMachine, &cur, nullptr) && s->offer(cur)) wakes.push_back(s);
    }
  }
  flushWakes(wakes);
}

std::unique_ptr<Watcher> Cache::Watch(const std::vector<int64_t>& tagIDs) {
  std::vector<int64_t> ids = tagIDs;
  std::sort(ids.begin(), ids.end());
  // A repeated id would put the watcher twice into one list, while unregistering removes one entry
  // per id and would leave a dangling pointer behind.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::unique_ptr<Watcher> w(new Watcher(*this, std::move(ids)));
  std::unique_lock lk(mu_);
  for (int64_t id : w->tags_) tagWatchers_[id].push_back(w.get());
  w->active_ = true;
  return w;
}

void Cache::unregisterWatcher(Watcher* w) {
  for (int64_t id : w->tags_) eraseFrom(tagWatchers_, id, w);
  w->active_ = false;
}

std::unique_ptr<Subscriber> Cache::Subscribe() {
  std::unique_ptr<Subscriber> s(new Subscriber(*this));
  std::unique_lock lk(mu_);
  // The subscriber joins subs_ but none of the selection indexes, so updates do not reach it yet.
  subs_.insert(s.get());
  s->registered_ = true;
  return s;
}

void Cache::index(Subscriber* s) {
  const detail::CompiledFilter& f = s->filter_;
  if (f.all) allSubs_.push_back(s);
  for (const std::string& n : f.machines) nameSubs_[n].push_back(s);
  for (int64_t l : f.lines) lineSubs_[l].push_back(s);
  for (int64_t t : f.tags) tagSubs_[t].push_back(s);
  // Outdates the fan lists of every machine; each rebuilds its own at its next update.
  ++subsVersion_;
}

void Cache::unindex(Subscriber* s) {
  // The filter must still be the one that index saw. If it were replaced first, the old lists
  // would keep pointers to this subscriber.
  const detail::CompiledFilter& f = s->filter_;
  if (f.all) eraseOne(allSubs_, s);
  for (const std::string& n : f.machines) eraseFrom(nameSubs_, n, s);
  for (int64_t l : f.lines) eraseFrom(lineSubs_, l, s);
  for (int64_t t : f.tags) eraseFrom(tagSubs_, t, s);
  ++subsVersion_;
}

void Cache::unregisterSub(Subscriber* s) {
  unindex(s);
  subs_.erase(s);
  s->registered_ = false;
}

const Cache::Entry* Cache::sysEntry(int64_t id) const {
  const core::SysIDParts p = core::SplitSysID(id);
  // Slots 1 to 4 correspond to positions 0 to 3 of Entry::sys.
  if (!p.ok || p.slot < 1 || p.slot > 4) return nullptr;
  auto it = machines_.find(p.machineID);
  return it == machines_.end() ? nullptr : &it->second;
}

std::optional<live::Value> Cache::sysLocked(int64_t id) const {
  // A server-wide value stored under the id takes precedence over a machine's.
  if (auto it = sys_.find(id); it != sys_.end()) return it->second;
  const Entry* e = sysEntry(id);
  if (!e) return std::nullopt;
  const size_t k = static_cast<size_t>(core::SplitSysID(id).slot - 1);
  if (!e->sysHas[k]) return std::nullopt;
  return e->sys[k];
}

std::optional<live::Value> Cache::Latest(int64_t tagID) const {
  std::shared_lock lk(mu_);
  if (tagID < 0) {
    const Entry* e = sysEntry(tagID);
    // Without a machine entry only sys_ can hold the id, and that changes only under mu_ held for
    // writing, so no further lock is needed.
    if (!e) return sysLocked(tagID);
    std::lock_guard el(e->mu);
    return sysLocked(tagID);
  }
  auto t = tags_.find(tagID);
  if (t == tags_.end()) return std::nullopt;
  auto m = machines_.find(t->second);
  if (m == machines_.end()) return std::nullopt;
  const Entry& e = m->second;
  // The index is part of the layout, so mu_ held for reading is enough here; e.mu is taken later
  // for the value itself.
  const uint32_t ix = homeIn(e.index, tagID);
  if (ix == kNoSlot) return std::nullopt;
  const int64_t now = nowMs();
  std::lock_guard el(e.mu);
  if (!e.slots[ix].has) return std::nullopt;
  return aged(e, e.slots[ix], now);
}

void Cache::LatestOf(std::span<const int64_t> tagIDs, std::vector<Reading>& out) const {
  out.resize(tagIDs.size());
  std::shared_lock lk(mu_);
  const int64_t now = nowMs();
  // The machines of the ids, each locked for the whole read (in address order, as every
  // reader that holds more than one), so no machine is seen half way through a cycle.
  std::vector<const Entry*> of(tagIDs.size(), nullptr);
  std::vector<const Entry*> held;
  {
    const Entry* last = nullptr;
    // Starts empty, which differs from any machine id, so the first tag is looked up whatever its
    // machine's id is.
    std::optional<int64_t> lastID;
    for (size_t i = 0; i < tagIDs.size(); ++i) {
      if (tagIDs[i] < 0) {
        of[i] = sysEntry(tagIDs[i]);
      } else if (auto t = tags_.find(tagIDs[i]); t != tags_.end()) {
        // A table's columns mostly come from one machine: its entry is looked up once.
        if (t->second != lastID) {
          auto m = machines_.find(t->second);
          last = m == machines_.end() ? nullptr : &m->second;
          lastID = t->second;
          if (last) held.push_back(last);
        }
        of[i] = last;
      }
      if (tagIDs[i] < 0 && of[i]) held.push_back(of[i]);
    }
  }
  // Sorting gives concurrent batch reads one locking order, so they cannot deadlock on each other.
  // Removing duplicates matters too, as locking a std::mutex twice from one thread is undefined.
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  for (const Entry* e : held) e->mu.lock();
  // Releases the locks on every way out, including an exception from a copy below.
  struct Unlock {
    const std::vector<const Entry*>& held;
    ~Unlock() {
      for (const Entry* e : held) e->mu.unlock();
    }
  } unlock{held};

  for (size_t i = 0; i < tagIDs.size(); ++i) {
    Reading& r = out[i];
    const Entry* e = nullptr;
    std::optional<live::Value> sys;
    const Slot* slot = nullptr;
    if (tagIDs[i] < 0) {
      sys = sysLocked(tagIDs[i]);
    } else if ((e = of[i])) {
      const uint32_t ix = homeIn(e->index, tagIDs[i]);
      if (ix != kNoSlot && e->slots[ix].has) slot = &e->slots[ix];
    }
    r.Found = sys || slot;
    if (sys) {
      r.V = sys->V;
      r.Q.assign(sys->Q);
      continue;
    }
    if (!slot) {
      // out may come from an earlier call, so a missing value has to clear what its element held
      // before.
      r.V = decode::Value();
      r.Q.clear();
      continue;
    }
    r.V = slot->v;
    // As aged: a good value older than three scan periods reads as stale.
    const int64_t maxAge = 3 * int64_t{e->meta.ScanMs};
    if (slot->q == kGoodQ && maxAge > 0 && now - slot->ts > maxAge)
      r.Q.assign(kStale);
    else
      r.Q.assign(slotQ(slot->otherQ.get(), slot->q));
  }
}

std::optional<live::Status> Cache::MachineStatus(int64_t machineID) const {
  std::shared_lock lk(mu_);
  auto it = machines_.find(machineID);
  if (it == machines_.end()) return std::nullopt;
  std::lock_guard el(it->second.mu);
  return it->second.status;
}

std::vector<live::Status> Cache::Statuses() const {
  std::vector<live::Status> out;
  std::shared_lock lk(mu_);
  out.reserve(byName_.size());
  // One machine is locked at a time, so the statuses may come from different moments.
  for (const Entry* e : byName_) {
    std::lock_guard el(e->mu);
    out.push_back(e->status);
  }
  return out;
}

bool Cache::Online(int64_t machineID) const {
  std::shared_lock lk(mu_);
  auto it = machines_.find(machineID);
  // An unregistered machine counts as not online.
  if (it == machines_.end()) return false;
  std::lock_guard el(it->second.mu);
  return it->second.status.Status == kOnline;
}

live::Snapshot Cache::Snapshot(const Filter& filter) const {
  // Compiled before the lock is taken, so building the sets holds up no writer.
  const detail::CompiledFilter f = detail::CompiledFilter::Compile(filter);
  live::Snapshot out;
  std::shared_lock lk(mu_);
  snapshotLocked(f, out);
  return out;
}

void Cache::snapshotLocked(const detail::CompiledFilter& f, live::Snapshot& out) const {
  const int64_t now = nowMs();
  out.Machines.clear();
  out.Values.clear();
  if (f.all) {
    out.Machines.reserve(byName_.size());
    out.Values.reserve(tagCount_);
  }
  for (const Entry* e : byName_) {
    const bool selected = f.Selects(e->meta);
    // Without a tag list an unselected machine has nothing to give, so its lock is not taken.
    if (!selected && f.tags.empty()) continue;
    // Each machine as one of its cycles left it.
    std::lock_guard el(e->mu);
    bool wanted = false;
    if (selected || !f.tags.empty()) {
      for (const Slot& s : e->slots) {
        if (!selected && !f.tags.contains(s.id)) continue;
        // Set even when no value has arrived yet: a listed tag brings its machine's status into
        // the snapshot regardless.
        wanted = true;
        // Repeated ids read from their home, so the value appears once for each slot in the table.
        const Slot& home = e->slots[s.home];
        if (home.has) out.Values.push_back(aged(*e, home, now));
      }
      // System values need their id in the filter, even for a machine selected as a whole.
      for (size_t k = 0; k < 4; ++k)
        if (e->sysHas[k] && f.HasTag(e->sys[k].TagID)) {
          out.Values.push_back(e->sys[k]);
          wanted = true;
        }
    }
    if (selected || wanted) out.Machines.push_back(e->status);
  }
  if (!f.tags.empty())
    for (const auto& [id, v] : sys_)
      if (f.tags.contains(id)) out.Values.push_back(v);
}

}  // namespace kel::live
