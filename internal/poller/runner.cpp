// The machine runner's scan loop: schedule, one cycle over all groups, failure and
// back-off, switching to the other address, deadband and publication.
#include "internal/poller/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "internal/broker/topic.hpp"
#include "internal/core/json.hpp"
#include "internal/core/supervise.hpp"
#include "internal/decode/decode.hpp"
#include "internal/model/formula.hpp"

namespace kel::poller::detail {

using namespace std::chrono_literals;

namespace {

// Limits only the log line. Every overrun is still counted in st_.overruns, so the next warning
// carries the full total.
constexpr std::chrono::seconds kOverrunLogEvery{60};

// The operator sentence of the first driver Error in err's chain, else err's text.
std::string message(const kel::Err& err) {
  if (const auto* d = kel::As<driver::Error>(err)) return d->Message;
  return err.Text();
}

// Non-numeric kinds give 0, so applyDeadband tests IsNumber before it relies on the result.
// Integers beyond 2^53 may lose their lowest digits in the double.
double number(const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::Int:
      return static_cast<double>(v.Int());
    case decode::Value::Kind::Uint:
      return static_cast<double>(v.Uint());
    case decode::Value::Kind::Float:
      return v.Float();
    default:
      return 0;
  }
}

int64_t unixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t millis(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// v's index in kept, which it joins when new there: a machine's tags mostly share a few
// specs and units. The previous tag's, else one of the first few; past those a value is
// kept as it comes, so a machine of many different ones costs no search.
template <class T>
uint32_t intern(std::vector<T>& kept, T v) {
  // Equal values can end up stored twice: with 20 kept, one equal to kept[17] but not to the last
  // is pushed again. An index therefore leads to the right value, but different indexes do not
  // prove different values.
  constexpr size_t kSearched = 16;
  if (!kept.empty() && kept.back() == v) return static_cast<uint32_t>(kept.size() - 1);
  for (size_t i = 0; i < std::min(kept.size(), kSearched); ++i)
    if (kept[i] == v) return static_cast<uint32_t>(i);
  kept.push_back(std::move(v));
  return static_cast<uint32_t>(kept.size() - 1);
}

}  // namespace

runner::runner(const settings& s, std::unique_ptr<driver::Driver> drv,
               std::optional<state> inherited, model::Machine m, const tagDigests& d,
               std::shared_ptr<writeQueue> queue)
    : s_(s),
      clock_(*s.clock),
      m_(std::move(m)),
      digests_(d),
      log_(s.log.With({{"machine", m_.Name}})),
      writes_(queue ? std::move(queue) : std::make_shared<writeQueue>()) {
  setDriver(std::move(drv));
  if (inherited) st_ = std::move(*inherited);
  // A replacement for a machine that was offline starts offline too, so writes are refused until
  // one of its own cycles succeeds.
  offline.store(st_.status == live::kOffline);

  size_t n = 0;
  for (const model::Group& g : m_.Groups) n += g.Tags.size();
  tags_.reserve(n);
  values_.resize(n);
  ids_.reserve(n);
  const std::string_view line = m_.LineSlug;  // TagTopic puts "_unassigned" for ""
  // A level holds no "/" (TagTopic replaces it), so the prefix is what precedes the last.
  prefix_ = broker::TagTopic(s_.site, line, m_.Name, "");
  for (const model::Group& g : m_.Groups) {
    groupRef gr;
    gr.start = g.Start;
    gr.first = tags_.size();
    gr.count = g.Tags.size();
    gr.items = g.RegisterType == model::kItems;
    gr.bits = g.RegisterType.Bits();
    // Tested on the wide integers before the casts below, because a start of 70000 would wrap to
    // 4464 in uint16_t and read foreign registers. A group that fails the test keeps a default
    // range, which cycle never hands to the driver.
    gr.inRange = g.Start >= 0 && g.End <= 65535 && g.Start <= g.End;
    if (gr.inRange)
      gr.range = {g.RegisterType.Name(), static_cast<uint16_t>(g.Start),
                  static_cast<uint16_t>(g.End)};
    for (const model::Tag& t : g.Tags) {
      tagRef tr;
      tr.id = t.ID;
      tr.address = t.Address;
      decode::Spec spec = t.Spec();
      if (gr.items) {
        // Set before interning, so item tags whose specs differ only in byte order or bit index
        // share one entry.
        spec.ByteOrder = decode::ByteOrder("ABCD");
        spec.BitIndex = 0;
        gr.itemList.push_back({t.Item, t.DataType, t.StringLength.value_or(0)});
      }
      tr.spec = intern(specs_, std::move(spec));
      // Left at 0 for non-numeric tags and for tags without a deadband, which is what makes
      // applyDeadband skip them.
      if (t.Deadband > 0 && t.DataType.Numeric()) tr.deadband = t.Deadband;
      tr.unit = intern(units_, t.Unit);
      const std::string topic = broker::TagTopic(s_.site, line, m_.Name, t.Name);
      // The offset is the length of levels_ before the append below, so the two steps must keep
      // this order. With levels "temp" and "press" the records are at 0 size 4 and at 4 size 5.
      idRef ir{t.ID, static_cast<uint32_t>(levels_.size()),
               static_cast<uint32_t>(topic.size() - prefix_.size())};
      levels_.append(topic, prefix_.size());
      ids_.push_back(ir);
      tags_.push_back(std::move(tr));
    }
    groups_.push_back(std::move(gr));
  }
  levels_.shrink_to_fit();
  // One record per id, the last tag's topic where an id repeats (a stable sort keeps
  // the tags of an id in scan order).
  std::stable_sort(ids_.begin(), ids_.end(),
                   [](const idRef& a, const idRef& b) { return a.id < b.id; });
  // Compacts in place; kept never runs ahead of i, so no unread record is overwritten. Sorted
  // records (3,a), (3,b), (7,c) become (3,b), (7,c): the second 3 replaces the first, then 7 moves
  // to index 1.
  size_t kept = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (kept > 0 && ids_[kept - 1].id == ids_[i].id)
      ids_[kept - 1] = ids_[i];
    else
      ids_[kept++] = ids_[i];
  }
  ids_.resize(kept);
  ids_.shrink_to_fit();
  // The records of these ids, carried over from the inherited ones where they exist.
  std::vector<std::pair<int64_t, publication>> published;
  published.reserve(ids_.size());
  // Both lists ascend by id, so one forward walk matches them. Inherited 2, 5, 9 against ids 5, 7:
  // 2 is skipped, 5 is copied, 7 finds 9 waiting and gets an empty record. Records of ids this
  // runner lacks are dropped.
  auto from = st_.published.begin();
  for (const idRef& ir : ids_) {
    while (from != st_.published.end() && from->first < ir.id) ++from;
    if (from != st_.published.end() && from->first == ir.id)
      published.emplace_back(ir.id, from->second);
    else
      published.emplace_back(ir.id, publication{});
  }
  // From here on index i means the same id in ids_ and in st_.published, which lets one rec serve
  // both.
  st_.published = std::move(published);
  // Each tag's id was put into ids_ above, so the search always lands on an exact match. Tags that
  // repeat an id share one record.
  for (tagRef& t : tags_)
    t.rec = static_cast<uint32_t>(
        std::lower_bound(ids_.begin(), ids_.end(), t.id,
                         [](const idRef& r, int64_t id) { return r.id < id; }) -
        ids_.begin());
  // Set once here; the reading code below fills in only TS, V and Q, so values_ must stay in the
  // order of tags_.
  for (size_t i = 0; i < tags_.size(); ++i) values_[i].TagID = tags_[i].id;
  // Everything of the tags the runner needs is in the refs now.
  for (model::Group& g : m_.Groups) std::vector<model::Tag>().swap(g.Tags);
}

publication* state::publishedOf(int64_t id) {
  // The binary search depends on the records being in ascending id order, as the runner's
  // constructor leaves them.
  auto it = std::lower_bound(
      published.begin(), published.end(), id,
      [](const std::pair<int64_t, publication>& r, int64_t v) { return r.first < v; });
  return it != published.end() && it->first == id ? &it->second : nullptr;
}

// The view points into topic_ and holds only until the next call, so a caller that needs the topic
// longer must copy it.
std::string_view runner::topicAt(uint32_t rec) {
  const idRef& r = ids_[rec];
  topic_.assign(prefix_);
  topic_.append(levels_, r.at, r.size);
  return topic_;
}

std::vector<std::pair<int64_t, std::string>> runner::tagTopics() const {
  std::vector<std::pair<int64_t, std::string>> out;
  out.reserve(ids_.size());
  for (const idRef& r : ids_) out.emplace_back(r.id, prefix_ + levels_.substr(r.at, r.size));
  return out;
}

// Builds a new string instead of using topic_, so it changes nothing in the runner.
std::optional<std::string> runner::topicOf(int64_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id,
                             [](const idRef& r, int64_t v) { return r.id < v; });
  if (it == ids_.end() || it->id != id) return std::nullopt;
  return prefix_ + levels_.substr(it->at, it->size);
}

std::vector<int64_t> runner::tagIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(tags_.size());
  for (const tagRef& t : tags_) ids.push_back(t.id);
  return ids;
}

runner::~runner() {
  if (thread_.joinable()) {
    // Without the cancel, the join would wait for a loop that has no other reason to end; without
    // the join, destroying a running std::thread would terminate the process.
    cancel();
    thread_.join();
  }
}

void runner::start(const core::Context& ctx) {
  // The task gets its own context derived from ctx, so cancel() ends this runner without
  // cancelling the caller's context.
  auto [c, cancel] = core::WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::thread([this, c = std::move(c)] { run(c); });
}

void runner::cancel() {
  if (cancel_) cancel_();
}

void runner::wait() {
  if (thread_.joinable()) thread_.join();
}

void runner::postWake() {
  // The flag is stored before the notification, so a task woken by it finds the flag set. The
  // release pairs with the acquire in waitUntil.
  wakePosted_.store(true, std::memory_order_release);
  wakeEv_.Notify();
}

void runner::setDriver(std::unique_ptr<driver::Driver> d) {
  drv_ = std::move(d);
  // items_ is a second pointer to the object drv_ owns, so both must change together or items_
  // would dangle. It is null for a driver that cannot read by item, which readItems checks.
  items_ = dynamic_cast<driver::ItemDriver*>(drv_.get());
}

// Wall time serves the timestamps that leave the runner; periods, back-off and heartbeat use
// clock_.Steady(), which clock corrections must not disturb.
int64_t runner::nowMs() const { return unixMs(clock_.Now()); }

void runner::run(const core::Context& ctx) {
  core::Supervise(
      ctx, log_, "poller " + m_.Name, [this](const core::Context& c) { loop(c); }, clock_);
  // Runs after loop has ended for good, still on the runner's thread, so nothing else is using the
  // driver when it is closed.
  core::Recover(log_, "poller " + m_.Name, [&] {
    drv_->Close();
    endWrites(ctx);
  });
  // Stored last, so whoever sees ended() return true knows that the closing steps above are over.
  done_.store(true, std::memory_order_release);
  doneEv_.Notify();
}

// The order of the tests is the priority when several things are pending: the end of the context,
// then writes, then a wake, then the timer. A return from Wait proves nothing by itself, so the
// loop tests everything again.
runner::woke runner::waitUntil(const core::Context& ctx, core::SteadyTime next) {
  for (;;) {
    Waiter w(ctx, {&writes_->pushed, &wakeEv_});
    if (ctx.Done()) return woke::done;
    if (!writes_->empty()) return woke::write;
    // The exchange consumes the request, and several posts before it count as one wake. A wake
    // posted during a cycle stays set until the next call here.
    if (wakePosted_.exchange(false, std::memory_order_acq_rel)) return woke::wake;
    if (clock_.Steady() >= next) return woke::timer;
    w.Wait(clock_, next);
  }
}

void runner::loop(const core::Context& ctx) {
  const core::Duration scan = std::chrono::milliseconds(m_.ScanMs);
  // Already due, so the first cycle runs without waiting a scan period.
  core::SteadyTime next = clock_.Steady();
  for (;;) {
    bool due = false;
    while (!due && clock_.Steady() < next) {
      switch (waitUntil(ctx, next)) {
        case woke::done:
          return;
        case woke::write:
          if (offline.load()) {
            refuseQueued(machineOffline());
            // Leaves the switch but not the while: due stays false, so a refused write does not
            // shorten the back-off.
            break;
          }
          drainWrites(ctx);
          // A cycle follows the writes at once, so their effect is read back without waiting for
          // the period to end.
          due = true;
          break;
        case woke::wake:
        case woke::timer:
          due = true;
          break;
      }
    }
    if (ctx.Done()) return;
    const core::SteadyTime start = clock_.Steady();
    kel::Err fail = cycle(ctx);
    // A cycle cut short by cancellation is no machine failure, so it must return before the
    // failure handling below.
    if (ctx.Done()) return;
    // cycle does not drain the queue while the machine is offline, so writes that arrived
    // meanwhile, or before this cycle turned it offline, get their answer here.
    if (offline.load()) refuseQueued(machineOffline());

    const core::SteadyTime now = clock_.Steady();
    if (fail) {
      drv_->Close();  // the next read reconnects
      // With a backup address, failures 3, 6, 9 and so on change sides and read again at once,
      // while 4 and 5 wait out the back-off. If no driver can be made for the other address, the
      // back-off applies as well. Failures 1 and 2 keep the normal scan period.
      if (!m_.BackupIP.empty() && st_.fails % 3 == 0 && switchPath())
        next = now;
      else if (st_.fails >= 3)
        next = now + st_.backoff;
      else
        next = start + scan;
      continue;
    }
    if (st_.wroteInCycle) {
      st_.wroteInCycle = false;
      // A write happened between the reads, so groups read before it may show old values; the next
      // cycle starts at once.
      next = now;
    } else if (now > start + scan) {
      ++st_.overruns;
      next = now;  // no catch-up of missed periods
      if (!st_.lastOverrun || now - *st_.lastOverrun >= kOverrunLogEvery) {
        st_.lastOverrun = now;
        log_.Warn("scan cycle took longer than the scan time",
                  {{"took", now - start}, {"scanMs", m_.ScanMs}, {"overruns", st_.overruns}});
      }
    } else {
      // Counted from the start of the cycle, so reading time does not stretch the period: with a
      // 1000 ms scan, a cycle that took 400 ms is followed by a wait of 600 ms.
      next = start + scan;
    }
  }
}

void runner::setBad(const groupRef& g, int64_t ts) {
  for (size_t i = g.first; i < g.first + g.count; ++i) {
    live::Sample& v = values_[i];
    v.TS = ts;
    v.V = decode::Value();
    v.Q = live::kBadQ;
  }
}

// Separates two kinds of error. fail means the link is in doubt: the remaining groups are not read
// and the failure count rises. answered means the device replied with a refusal: the other groups
// are still read and the machine counts as online. Only fail is returned, so only it makes loop
// close the driver.
kel::Err runner::cycle(const core::Context& ctx) {
  kel::Err fail;
  kel::Err answered;  // the first device error that left the link sound
  size_t firstStale = npos;
  st_.wroteInCycle = false;

  // With nothing to read, connecting is the only test of whether the machine is there.
  if (m_.Groups.empty()) {
    fail = drv_->Connect(ctx);
    if (fail && ctx.Done()) return ctx.Err();
  }
  for (const groupRef& g : groups_) {
    if (fail) {
      setBad(g, nowMs());
      continue;
    }
    // Draining before each group keeps a queued write from waiting for the whole cycle.
    if (!offline.load() && drainWrites(ctx)) st_.wroteInCycle = true;
    if (g.items) {
      kel::Err e = readItems(ctx, g, answered);
      if (e) {
        if (ctx.Done()) return ctx.Err();
        firstStale = g.first;
        setBad(g, nowMs());
        fail = std::move(e);
      }
      continue;
    }
    // Nothing is sent for such a group. It is reported like a refusal by the device, so a
    // configuration error does not take the machine offline.
    if (!g.inRange) {
      setBad(g, nowMs());
      if (!answered)
        answered = driver::NewError(std::string(driver::kCodeIllegalDataAddress),
                                    "The group's addresses lie outside 0-65535.");
      continue;
    }
    auto raw = drv_->ReadRange(ctx, g.range);
    if (!raw) {
      if (ctx.Done()) return ctx.Err();
      setBad(g, nowMs());
      const auto* de = kel::As<driver::Error>(raw.err());
      if (de && de->Answered()) {
        if (!answered) answered = raw.err();
      } else {
        firstStale = g.first;
        fail = raw.err();
      }
      continue;
    }
    appendDecoded(g, *raw);
  }
  // Picks up writes queued during the last group's read, and is the only drain in the cycle of a
  // machine without groups.
  if (!offline.load() && drainWrites(ctx)) st_.wroteInCycle = true;

  const int64_t now = nowMs();
  const driver::Health health = drv_->Health();
  live::Status status;
  status.TS = now;
  status.LatencyMs = st_.latencyMs;
  if (fail) {
    ++st_.fails;
    ++st_.errorCount;
    if (st_.fails >= 3) {
      st_.status = live::kOffline;
      offline.store(true);
      // The third failure starts from a back-off of 0 and so gets baseBackoff; each further one
      // doubles it, to 2 and 4 times the base, until maxBackoff caps it.
      st_.backoff = std::min(std::max(2 * st_.backoff, s_.baseBackoff), s_.maxBackoff);
      status.RetryAt = now + millis(st_.backoff);
    } else if (firstStale != npos) {
      // The cache shows the last known value as stale.
      for (size_t i = firstStale; i < values_.size(); ++i) {
        // Replaces the bad quality setBad gave during this cycle. With two groups of 10 tags and a
        // failure in the second, values 10 to 19 turn stale and 0 to 9 keep what was read. From
        // the third failure on this branch is not taken and they stay bad.
        values_[i].Q = live::kStaleQ;
        values_[i].V = decode::Value();
      }
    }
    status.ErrorCode = driver::CodeOf(fail);
    status.ErrorMessage = message(fail);
    // Logs the first failure and the one that turns the machine offline; the rest only raise the
    // counters.
    if (st_.fails == 1 || st_.fails == 3)
      log_.Warn("machine read failed",
                {{"code", status.ErrorCode}, {"err", fail}, {"failures", st_.fails}});
  } else {
    if (st_.status == live::kOffline) log_.Info("machine back online");
    st_.fails = 0;
    st_.backoff = core::Duration(0);
    st_.status = live::kOnline;
    offline.store(false);
    st_.lastSeen = now;
    st_.latencyMs = health.LatencyMs;
    status.LatencyMs = health.LatencyMs;
    // The machine stays online with fails at 0, yet the status carries the first refusal's code
    // and the error count goes up.
    if (answered) {
      ++st_.errorCount;
      const auto* de = kel::As<driver::Error>(answered);
      status.ErrorCode = de ? de->Code : driver::CodeOf(answered);
      status.ErrorMessage = message(answered);
    }
  }
  status.Status = st_.status;
  status.LastSeen = st_.lastSeen;
  status.ErrorCount = st_.errorCount;
  status.Overruns = st_.overruns;

  // Must come before the cache and the publisher, so that both see the held value rather than the
  // raw reading.
  applyDeadband();
  if (s_.cache) s_.cache->UpdateSamples(m_.ID, values_, status);
  publish(status);
  return fail;
}

// The returned error means that the whole request failed, and cycle treats it as a lost link. An
// error on a single item goes to answered and spoils only that tag.
kel::Err runner::readItems(const core::Context& ctx, const groupRef& g, kel::Err& answered) {
  if (!items_)
    return driver::NewError(std::string(driver::kCodeNotSupported),
                            "The driver does not read tags by address.");
  auto got = items_->ReadItems(ctx, g.itemList);
  if (!got) return got.err();
  // The loop below pairs items and tags by position, so a short answer would be read past its end.
  if (got->size() != g.itemList.size())
    return kel::Err::Newf("driver returned {} values for {} items", got->size(), g.itemList.size());
  const int64_t ts = nowMs();
  for (size_t k = 0; k < g.count; ++k) {
    live::Sample& v = values_[g.first + k];
    const driver::ItemValue& iv = (*got)[k];
    v.TS = ts;
    if (iv.Err) {
      if (!answered) answered = iv.Err;
      v.V = decode::Value();
      v.Q = live::kBadQ;
      continue;
    }
    // A decoding error marks this tag bad but is not reported as a device error.
    auto dec = decode::Words(iv.Words, specs_[tags_[g.first + k].spec], model::ApplyFormula);
    if (dec) {
      v.V = std::move(*dec);
      v.Q = live::kGoodQ;
    } else {
      v.V = decode::Value();
      v.Q = live::kBadQ;
    }
  }
  return {};
}

void runner::appendDecoded(const groupRef& g, const driver::RawRange& raw) {
  // The time of the read itself, so all tags of the group share one timestamp however long
  // decoding takes.
  const int64_t ts = unixMs(raw.ReadAt);
  const int64_t start = g.start;
  for (size_t k = 0; k < g.count; ++k) {
    const tagRef& t = tags_[g.first + k];
    live::Sample& v = values_[g.first + k];
    // Each tag starts out bad and turns good only when its data lies inside the answer and
    // decodes, so a short answer spoils just the tags beyond its end.
    v.TS = ts;
    v.V = decode::Value();
    v.Q = live::kBadQ;
    // The tag's position within the answer: in a group starting at 100, address 104 is element 4.
    // It is signed, so an address below the start gives a negative offset that the checks catch.
    const int64_t off = t.address - start;
    if (g.bits) {
      if (off >= 0 && off < static_cast<int64_t>(raw.Bits.size())) {
        v.V = decode::Bit(raw.Bits[static_cast<size_t>(off)]);
        v.Q = live::kGoodQ;
      }
      continue;
    }
    if (off < 0 || off >= static_cast<int64_t>(raw.Words.size())) continue;
    // Passes everything from the tag's first word to the end of the answer, since a value may span
    // several words.
    auto dec = decode::Words(std::span(raw.Words).subspan(static_cast<size_t>(off)), specs_[t.spec],
                             model::ApplyFormula);
    if (dec) {
      v.V = std::move(*dec);
      v.Q = live::kGoodQ;
    }
  }
}

void runner::applyDeadband() {
  for (size_t i = 0; i < tags_.size(); ++i) {
    const tagRef& t = tags_[i];
    if (!(t.deadband > 0)) continue;
    live::Sample& v = values_[i];
    const int64_t id = t.id;
    if (v.Q != live::kGoodQ || !v.V.IsNumber()) {
      // Forgets the held value, so the first good reading after a gap passes through however small
      // the change.
      st_.held.erase(id);
      continue;
    }
    auto it = st_.held.find(id);
    if (it == st_.held.end()) {
      st_.held.emplace(id, v.V);
      continue;
    }
    // Compares with the held value, not the previous reading, so a slow drift still gets through.
    // With a deadband of 0.5 and 20.0 held, 20.3 is shown as 20.0, while 20.6 passes and becomes
    // the new held value. A difference of exactly the deadband passes too.
    if (std::fabs(number(v.V) - number(it->second)) < t.deadband)
      v.V = it->second;
    else
      it->second = v.V;
  }
}

void runner::publish(const live::Status& status) {
  const core::SteadyTime now = clock_.Steady();
  for (size_t i = 0; i < tags_.size(); ++i) {
    const tagRef& t = tags_[i];
    const live::Sample& v = values_[i];
    publication& rec = st_.published[t.rec].second;
    // A record is always of the tag's present topic, and its quality is a code, so an
    // unchanged tag compares no strings.
    const uint8_t q = v.Q;
    // An unchanged tag is sent again only once the heartbeat has elapsed since its last record. A
    // timestamp that moved alone does not count as a change.
    if (rec.set && rec.v == v.V && rec.q == q && q != 0 && now - rec.at < s_.heartbeat) continue;
    send(topicAt(t.rec),
         broker::TagPayload{v.TS, v.V, std::string(live::QualityText(q)), units_[t.unit]});
    rec.set = true;
    rec.v = v.V;
    rec.q = q;
    rec.at = now;
  }
  // Latency alone does not trigger a message; a new status, error code or machine name does, as
  // does the heartbeat. Comparing the name makes a renamed machine report at once under its new
  // topic.
  if (st_.statusName == m_.Name && st_.statusPub.Status == status.Status &&
      st_.statusPub.ErrorCode == status.ErrorCode && now - st_.statusAt < s_.heartbeat)
    return;
  broker::StatusPayload p{status.TS, status.Status, status.LatencyMs, status.ErrorCode};
  send(broker::StatusTopic(m_.Name), p);
  st_.statusPub = std::move(p);
  st_.statusAt = now;
  st_.statusName = m_.Name;
}

void runner::send(std::string_view topic, const broker::TagPayload& p) {
  buf_.clear();
  core::JsonWriter w(buf_);
  kel::Err e = broker::WriteJSON(w, p);
  // A payload that could not be written is not published; either error ends in the log line below,
  // and the cycle goes on.
  if (!e) e = s_.pub->Publish(topic, buf_, true);
  if (e) log_.Error("mqtt publish failed", {{"topic", topic}, {"err", e}});
}

void runner::send(std::string_view topic, const broker::StatusPayload& p) {
  buf_.clear();
  core::JsonWriter w(buf_);
  broker::WriteJSON(w, p);
  if (kel::Err e = s_.pub->Publish(topic, buf_, true))
    log_.Error("mqtt publish failed", {{"topic", topic}, {"err", e}});
}

bool runner::switchPath() {
  const std::string& host = onBackup_ ? m_.IP : m_.BackupIP;
  driver::MachineConfig cfg{
      m_.Protocol, host, m_.Port, m_.UnitID, std::chrono::milliseconds(m_.TimeoutMs), m_.Settings};
  auto d = s_.newDriver(cfg);
  // A null driver is turned into an error, because the runner calls drv_ without testing it.
  if (d && !*d) d = kel::Err::New("the driver factory made no driver");
  if (!d) {
    log_.Error("cannot create driver for the other address", {{"host", host}, {"err", d.err()}});
    return false;
  }
  // The old driver is closed only once its replacement exists. On the failure path above, drv_ and
  // onBackup_ stay as they were and the runner retries the same address.
  drv_->Close();
  // Untraced on purpose: the tracer counts the traffic of the configured address.
  setDriver(std::move(*d));
  onBackup_ = !onBackup_;
  log_.Warn("machine not answering: switching to its other address",
            {{"host", host}, {"backup", onBackup_}});
  return true;
}

}  // namespace kel::poller::detail
