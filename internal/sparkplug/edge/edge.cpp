// The Sparkplug B edge node (edge.hpp).
#include "internal/sparkplug/edge/edge.hpp"

#include <condition_variable>

#include "internal/sparkplug/topic.hpp"

namespace kel::sparkplug::edge {
namespace {

using namespace std::chrono_literals;

// Runs the node as one loop in Run: it subscribes for rebirth commands, publishes the births, then
// alternates sleeps with update until ctx ends and death follows. birth and update each take one
// catalogue and one live snapshot and build metrics through tagMetric. What was last announced
// stays in sent_ (value and quality by tag ID) and known_ (signature by machine name), and update
// publishes only the differences. The broker's handler touches nothing but the signalSlot, so
// births are published from Run's own thread.
constexpr core::Duration kDefaultInterval = 500ms;
// Rebirth commands may come from any broker client: at most one birth per 5 s.
constexpr core::Duration kRebirthGap = 5s;

// A one-slot signal queue that can cut the node's wait short.
class signalSlot {
 public:
  void Offer() {
    core::CancelFunc wake;
    {
      std::lock_guard lk(mu_);
      // Further signals fold into the pending one, so ten commands before Take cause one birth.
      if (pending_) return;
      pending_ = true;
      wake = wake_;
    }
    // The callback runs on a copy after mu_ is released, so it can't deadlock by coming back into
    // the slot.
    if (wake) wake();
  }
  bool Pending() {
    std::lock_guard lk(mu_);
    return pending_;
  }
  void Take() {
    std::lock_guard lk(mu_);
    pending_ = false;
  }
  // Sets what ends the current wait; a pending signal ends it at once.
  void Arm(core::CancelFunc wake) {
    bool now;
    {
      // Storing wake_ and reading pending_ under one lock leaves no gap: a signal just before is
      // seen here, and one just after finds the new wake_.
      std::lock_guard lk(mu_);
      wake_ = wake;
      now = pending_;
    }
    if (now && wake) wake();
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  core::CancelFunc wake_;
};

}  // namespace

std::string Signature(std::span<const catalog::Tag* const> tags) {
  std::string s;
  for (const catalog::Tag* t : tags) {
    s += t->Name;
    // The NUL keeps neighbouring fields apart; without it "ab" and "c" would give the same text as
    // "a" and "bc".
    s.push_back('\0');
    s += t->DataType.Name();
    s.push_back('\0');
  }
  return s;
}

std::string Publisher::RebirthTopic() const { return "spBv1.0/" + Group + "/NCMD/" + Node; }

uint64_t Publisher::now() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock->Now().time_since_epoch())
          .count());
}

uint64_t Publisher::nextSeq() {
  uint64_t s = seq_;
  // The number is handed out before the step, so 255 is followed by 0.
  seq_ = (seq_ + 1) % 256;
  return s;
}

void Publisher::publish(std::string_view type, std::string_view device, uint64_t ts,
                        std::optional<uint64_t> seq, std::vector<Metric> metrics) {
  Payload p;
  p.Timestamp = ts;
  if (seq) {
    p.HasSeq = true;
    p.Seq = *seq;
  }
  p.Metrics = std::move(metrics);
  const std::string topic = Topic{Group, std::string(type), Node, std::string(device)}.String();
  auto bytes = Encode(p);
  Err e = bytes ? Broker->Publish(topic, *bytes, false) : bytes.err();
  // A failure is only logged. The sequence number is already spent and update has already stored
  // the value in sent_, so nothing is sent again until it changes.
  if (e && Log) Log->Warn("sparkplug publish", {{"topic", topic}, {"err", e.Text()}});
}

Metric Publisher::tagMetric(const catalog::Tag& t, const live::Value* v) const {
  Metric m;
  m.Alias = static_cast<uint64_t>(t.ID);
  m.HasAlias = true;
  const std::string base = t.DataType.Base().Name();
  // Every base type other than BOOL and STRING goes out as a double, which is why integers are
  // converted below: 7 becomes 7.0.
  m.Datatype = base == "BOOL" ? kBoolean : base == "STRING" ? kString : kDouble;
  // Without a live value or with a quality other than good, Value stays empty and the metric goes
  // out as null with its data type.
  if (v && v->Q == live::kGood) {
    const decode::Value& x = v->V;
    if (x.IsBool() || x.IsFloat() || x.IsString())
      m.Value = x;
    else if (x.IsInt())
      m.Value = static_cast<double>(x.Int());
    else if (x.IsUint())
      m.Value = static_cast<double>(x.Uint());
  }
  m.Timestamp = v && v->TS > 0 ? static_cast<uint64_t>(v->TS) : now();
  return m;
}

void Publisher::deviceBirth(const std::map<int64_t, const live::Value*>& values,
                            const catalog::Snapshot& snap, const catalog::Machine& m) {
  auto tags = snap.MachineTags(m.ID);
  const uint64_t seq = nextSeq();
  const uint64_t ts = now();
  std::vector<Metric> metrics;
  metrics.reserve(tags.size());
  for (const catalog::Tag* t : tags) {
    if (t->System) continue;
    auto it = values.find(t->ID);
    const live::Value* v = it == values.end() ? nullptr : it->second;
    Metric mt = tagMetric(*t, v);
    mt.Name = t->Name;
    metrics.push_back(std::move(mt));
    (*sent_)[t->ID] = v ? sentValue{v->V, v->Q} : sentValue{};
  }
  known_[m.Name] = Signature(tags);
  publish("DBIRTH", m.Name, ts, seq, std::move(metrics));
}

void Publisher::birth() {
  std::lock_guard lk(mu_);
  // Restarting here gives NBIRTH sequence 0 and the device births 1, 2 and so on.
  seq_ = 0;
  bdSeq_ = (bdSeq_ + 1) % 256;
  sent_.emplace();
  known_.clear();
  const uint64_t ts = now();
  std::vector<Metric> node(2);
  node[0].Name = "bdSeq";
  node[0].Timestamp = ts;
  node[0].Datatype = kUInt64;
  node[0].Value = bdSeq_;
  node[1].Name = "Node Control/Rebirth";
  node[1].Timestamp = ts;
  node[1].Datatype = kBoolean;
  node[1].Value = false;
  publish("NBIRTH", "", ts, nextSeq(), std::move(node));
  auto snap = Cat->Snapshot();
  live::Snapshot ls = Live->Snapshot({});
  std::map<int64_t, const live::Value*> values;
  // The map points into ls.Values, so ls must stay alive and unchanged while the map is used.
  for (const auto& v : ls.Values) values[v.TagID] = &v;
  for (const auto& m : snap->Machines) deviceBirth(values, *snap, m);
}

void Publisher::update() {
  std::lock_guard lk(mu_);
  if (!sent_) return;
  auto snap = Cat->Snapshot();
  live::Snapshot ls = Live->Snapshot({});
  std::map<int64_t, const live::Value*> values;
  for (const auto& v : ls.Values) values[v.TagID] = &v;
  std::set<std::string> present;
  for (const auto& m : snap->Machines) {
    present.insert(m.Name);
    auto tags = snap->MachineTags(m.ID);
    auto k = known_.find(m.Name);
    const std::string sig = Signature(tags);
    // A machine missing from known_ compares as an empty signature, so a new machine with tags
    // gets its DBIRTH here.
    if (sig != (k == known_.end() ? std::string() : k->second)) {
      deviceBirth(values, *snap, m);
      continue;
    }
    std::vector<Metric> changed;
    for (const catalog::Tag* t : tags) {
      if (t->System) continue;
      auto it = values.find(t->ID);
      const live::Value* v = it == values.end() ? nullptr : it->second;
      sentValue now = v ? sentValue{v->V, v->Q} : sentValue{};
      sentValue& was = (*sent_)[t->ID];
      // The timestamp is left out, so a value that only gets a newer time sends nothing.
      if (was.v == now.v && was.q == now.q) continue;
      was = std::move(now);
      changed.push_back(tagMetric(*t, v));
    }
    if (!changed.empty()) publish("DDATA", m.Name, this->now(), nextSeq(), std::move(changed));
  }
  for (auto it = known_.begin(); it != known_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    // The name is copied because erase destroys the key that the topic still needs.
    std::string name = it->first;
    it = known_.erase(it);
    publish("DDEATH", name, now(), nextSeq(), {});
  }
}

void Publisher::death() {
  std::lock_guard lk(mu_);
  const uint64_t ts = now();
  std::vector<Metric> node(1);
  node[0].Name = "bdSeq";
  node[0].Timestamp = ts;
  node[0].Datatype = kUInt64;
  // Repeats the number of the latest NBIRTH, which ties this death to that birth.
  node[0].Value = bdSeq_;
  publish("NDEATH", "", ts, std::nullopt, std::move(node));
}

void Publisher::Run(const core::Context& ctx) {
  const core::Duration interval = Interval > core::Duration::zero() ? Interval : kDefaultInterval;
  // Shared with the handler, so the slot lives as long as either of them holds it.
  auto slot = std::make_shared<signalSlot>();
  std::function<void()> unsubscribe;
  auto sub = Broker->Subscribe(RebirthTopic(), [slot](std::string_view, std::string_view p) {
    auto d = Decode(p);
    if (!d) return;
    for (const Metric& m : d->Metrics)
      if (m.Name == "Node Control/Rebirth" && m.Value == decode::Value(true)) slot->Offer();
  });
  if (sub)
    unsubscribe = std::move(*sub);
  else if (Log)
    Log->Error("sparkplug subscribe", {{"err", sub.err().Text()}});

  // Comes after the subscription, so a command arriving during the birth waits in the slot.
  birth();
  std::optional<core::SteadyTime> lastRebirth;
  core::SteadyTime nextTick = Clock->Steady() + interval;
  while (!ctx.Done()) {
    const core::SteadyTime t = Clock->Steady();
    const bool pending = slot->Pending();
    if (pending && (!lastRebirth || t >= *lastRebirth + kRebirthGap)) {
      // Taken before birth, so a command that arrives while it publishes counts as a new one.
      slot->Take();
      birth();
      lastRebirth = t;
      continue;
    }
    if (t >= nextTick) {
      update();
      nextTick += interval;
      // Ticks missed during slow work are dropped, not caught up: with 500 ms, a tick due at 1000
      // and t at 2300, the next is 2800.
      if (nextTick <= t) nextTick = t + interval;
      continue;
    }
    core::SteadyTime wake = nextTick;
    // lastRebirth is set here, since a pending signal without it would have been served above.
    if (pending) wake = std::min(wake, *lastRebirth + kRebirthGap);
    auto [wctx, cancel] = core::WithCancel(ctx);
    // Arming with a signal pending would cancel the sleep at once and spin the loop until the gap
    // is over.
    if (!pending) slot->Arm(cancel);
    Clock->Sleep(wctx, wake - t);
    slot->Arm(nullptr);
    cancel();
  }
  death();
  if (unsubscribe) unsubscribe();
}

}  // namespace kel::sparkplug::edge
