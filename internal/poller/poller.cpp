// Runner management: the one task that loads machine configuration and starts,
// replaces and stops runners, with the clean-up of retained topics.
#include "internal/poller/poller.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "internal/broker/topic.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/live/live.hpp"
#include "internal/model/protocol.hpp"
#include "internal/poller/runner.hpp"
#include "internal/store/errors.hpp"

namespace kel::poller {

using namespace std::chrono_literals;

namespace {

class storeSource final : public MachineSource {
 public:
  explicit storeSource(store::Q& q) : q_(q) {}
  Result<store::EnabledMachines> ListEnabledMachines(const core::Context& ctx) override {
    return store::ListEnabledMachines(ctx, q_);
  }
  Result<model::Machine> GetMachine(const core::Context& ctx, int64_t id) override {
    return store::GetMachine(ctx, q_, id);
  }

 private:
  store::Q& q_;
};

// Stands in for a driver that its factory refused to make (settings it cannot use), so
// that the machine is polled like one that does not answer: it goes offline with the
// refusal as its error, shows on the live screens and raises its communication alarm.
class unmadeDriver final : public driver::ItemDriver {
 public:
  // The refusal is kept twice: err_ is what calls return, and health_ is filled at once, so Health
  // gives the reason even before the first call has failed.
  explicit unmadeDriver(const kel::Err& why)
      : err_(driver::NewError(std::string(driver::kCodeUnknown), why.Text(), why)) {
    health_.LastError = why.Text();
    health_.ErrorCode = std::string(driver::kCodeUnknown);
  }
  kel::Err Close() override { return {}; }
  kel::Err Connect(const core::Context&) override { return fail(); }
  driver::Health Health() const override {
    std::lock_guard lk(mu_);
    return health_;
  }
  Result<driver::RawRange> ReadRange(const core::Context&, const driver::Range&) override {
    return fail();
  }
  kel::Err WriteMasked(const core::Context&, uint16_t, uint16_t, uint16_t) override {
    return fail();
  }
  kel::Err WriteRange(const core::Context&, const driver::WriteRange&) override { return fail(); }
  Result<std::vector<driver::ItemValue>> ReadItems(const core::Context&,
                                                   std::span<const driver::Item>) override {
    return fail();
  }
  kel::Err WriteItem(const core::Context&, const driver::Item&,
                     std::span<const uint16_t>) override {
    return fail();
  }

 private:
  // The connect, read and write calls end here, so each failed attempt raises ErrorCount by one.
  // The count shares mu_ with the copy that Health takes; err_ is const and would need no lock.
  kel::Err fail() {
    std::lock_guard lk(mu_);
    ++health_.ErrorCount;
    return err_;
  }
  const kel::Err err_;
  mutable std::mutex mu_;
  driver::Health health_;
};

// Stands in when no source is configured, so that Run reports it instead of crashing.
class noSource final : public MachineSource {
 public:
  Result<store::EnabledMachines> ListEnabledMachines(const core::Context&) override {
    return kel::Err::New("poller: no machine source configured");
  }
  Result<model::Machine> GetMachine(const core::Context&, int64_t) override {
    return kel::Err::New("poller: no machine source configured");
  }
};

// The static object lives until the program ends, so the pointer kept in the settings stays valid.
// It has no state, so several pollers and their runner tasks can share it without a lock.
noPublish& silent() {
  static noPublish p;
  return p;
}

int64_t unixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<MachineSource> StoreSource(store::Q& q) { return std::make_unique<storeSource>(q); }

// Replaces null pointers and durations of zero or less by defaults, so that later code can use
// them unchecked. The cache is the exception: it may stay null and is tested before each use here.
// The settings sit on the heap because runners are built with a reference to them.
Poller::Poller(Config cfg) : s_(std::make_unique<detail::settings>()) {
  detail::settings& s = *s_;
  s.site = std::move(cfg.Site);
  s.cache = cfg.Cache;
  s.pub = cfg.Pub ? cfg.Pub : &silent();
  s.clock = cfg.Clock ? cfg.Clock : &core::RealClock();
  s.heartbeat = cfg.Heartbeat > core::Duration(0) ? cfg.Heartbeat : core::Duration(60s);
  s.baseBackoff = cfg.BaseBackoff > core::Duration(0) ? cfg.BaseBackoff : core::Duration(1s);
  s.maxBackoff = cfg.MaxBackoff > core::Duration(0) ? cfg.MaxBackoff : core::Duration(30s);
  s.retryDelay = cfg.RetryDelay > core::Duration(0) ? cfg.RetryDelay : core::Duration(5s);
  s.log = (cfg.Log.Valid() ? cfg.Log : core::DefaultLogger()).With({{"module", "poller"}});
  // An explicit factory wins over the registry. With neither, a factory that refuses every
  // protocol is set, so startRunner can call newDriver without a check and gets an ordinary error.
  if (cfg.NewDriver) {
    s.newDriver = std::move(cfg.NewDriver);
  } else if (cfg.Drivers) {
    const driver::Registry* reg = cfg.Drivers;
    // The lambda copies the registry pointer, not cfg, which ends with the constructor. The
    // registry must therefore outlive the poller.
    s.newDriver = [reg](const driver::MachineConfig& mc) { return reg->New(mc); };
  } else {
    s.newDriver = [](const driver::MachineConfig& mc) -> Result<std::unique_ptr<driver::Driver>> {
      return kel::Err::Newf("protocol {} is not available", core::Quote(mc.Protocol));
    };
  }
  // A source given by the caller is borrowed and must outlive the poller; ownSource_ holds just
  // the fallback made here. reload goes through source_ in both cases.
  if (cfg.Machines) {
    source_ = cfg.Machines;
  } else {
    ownSource_ = cfg.DB ? StoreSource(*cfg.DB) : std::make_unique<noSource>();
    source_ = ownSource_.get();
  }
}

Poller::~Poller() {
  // Cancelling every runner before waiting for the first lets them wind down side by side. Nothing
  // is cleared or published here, unlike in stopRunner, and runners_ has no lock, so Run must have
  // returned before.
  for (auto& [id, r] : runners_) r->cancel();
  for (auto& [id, r] : runners_) r->wait();
}

std::unique_ptr<Poller> New(Config cfg) { return std::make_unique<Poller>(std::move(cfg)); }

// The flag is set before the event is raised, so a task woken by the event finds it. Several calls
// before Run looks collapse into one reload.
void Poller::postWake() {
  {
    std::lock_guard lk(mu_);
    wake_ = true;
  }
  wakeEv_.Notify();
}

// The lock is released before postWake, which takes the same non-recursive mutex. all_ is set
// before wake_, so a reload caused by this wake sees the request.
void Poller::ReloadAll() {
  {
    std::lock_guard lk(mu_);
    all_ = true;
  }
  postWake();
}

// pending_ is a set: a machine changed several times before the next reload is looked at once,
// with its latest stored record.
void Poller::MachineChanged(int64_t machineID) {
  {
    std::lock_guard lk(mu_);
    pending_.insert(machineID);
  }
  postWake();
}

void Poller::RetryMachine(int64_t machineID) {
  {
    std::lock_guard lk(rmu_);
    // With 16 requests waiting the new one is dropped silently. The same id may stand in the queue
    // more than once.
    if (retries_.size() >= kRetryQueue) return;
    retries_.push_back(machineID);
  }
  retryEv_.Notify();
}

std::shared_ptr<driver::Tracer> Poller::Tracer(int64_t machineID) const {
  std::lock_guard lk(tmu_);
  // Looked up with find rather than the index operator, so that asking for an unknown machine adds
  // no empty entry.
  auto it = tracers_.find(machineID);
  return it == tracers_.end() ? nullptr : it->second;
}

// Makes the tracer on first use and returns the same one afterwards, which is how its counters
// carry on when a runner is replaced.
std::shared_ptr<driver::Tracer> Poller::tracer(int64_t id) {
  std::lock_guard lk(tmu_);
  auto& t = tracers_[id];
  if (!t) t = driver::NewTracer(*s_->clock);
  return t;
}

// Each outer pass does one reload; the inner loop then waits until a wake, a retry request or the
// timer asks for the next pass. all_ starts out true, so the first pass loads every machine even
// without ReloadAll.
void Poller::Run(const core::Context& ctx) {
  const core::Clock& clock = *s_->clock;
  for (;;) {
    std::optional<core::SteadyTime> timer;
    if (kel::Err e = reload(ctx); e && !ctx.Done()) {
      s_->log.Error("loading machine configuration failed, retrying",
                    {{"in", s_->retryDelay}, {"err", e}});
      // A deadline exists only after a failed load. After a good one the task waits without a time
      // limit for an event.
      timer = clock.Steady() + s_->retryDelay;
    }
    for (bool again = false; !again;) {
      // The waiter is set up before ctx, the flag and the queue are checked. In the other order,
      // an event raised between the check and the wait could be missed.
      detail::Waiter w(ctx, {&wakeEv_, &retryEv_});
      if (ctx.Done()) {
        stopAll();
        return;
      }
      {
        std::lock_guard lk(mu_);
        again = std::exchange(wake_, false);
      }
      std::optional<int64_t> retry;
      // A wake goes first and leaves the retry requests queued for the next pass.
      if (!again) {
        std::lock_guard lk(rmu_);
        if (!retries_.empty()) {
          retry = retries_.front();
          retries_.pop_front();
        }
      }
      // One request is taken per pass. Ending the inner loop also runs reload again, which does
      // nothing if no change is pending but repeats a failed load before its delay is over.
      // runners_ belongs to this task, which is why RetryMachine hands over an id instead of
      // waking the runner itself.
      if (retry) {
        if (auto it = runners_.find(*retry); it != runners_.end()) it->second->postWake();
        again = true;
      }
      if (!again && timer && clock.Steady() >= *timer) again = true;
      if (!again) w.Wait(clock, timer);
    }
  }
}

// Takes the pending ids and the full-reload flag in one step, so changes that arrive meanwhile
// collect for the next pass. Ids are worked off in ascending order and erased when done. With 1, 2
// and 3 pending and a failed read of 2, machine 1 is applied and 2 and 3 go back.
kel::Err Poller::reload(const core::Context& ctx) {
  std::set<int64_t> taken;
  bool all = false;
  {
    std::lock_guard lk(mu_);
    taken.swap(pending_);
    all = std::exchange(all_, false);
  }
  auto putBack = [&] {
    std::lock_guard lk(mu_);
    if (all) all_ = true;
    pending_.insert(taken.begin(), taken.end());
  };

  // Machines of the full listing are used as listed rather than read a second time.
  std::unordered_map<int64_t, model::Machine> listed;
  if (all) {
    auto got = source_->ListEnabledMachines(ctx);
    if (!got) {
      putBack();
      return got.err();
    }
    for (model::Machine& m : got->Machines) {
      taken.insert(m.ID);
      const int64_t id = m.ID;
      listed.insert_or_assign(id, std::move(m));
    }
    for (const store::UnreadableMachine& u : got->Unreadable)
      s_->log.Error("machine settings cannot be read, not polled",
                    {{"machine", u.Name}, {"err", u.Err}});
    // Runners missing from the listing are looked at too. Their machines are then read one by one,
    // which tells a deleted machine from a disabled or unreadable one.
    for (const auto& [id, r] : runners_) taken.insert(id);
  }

  while (!taken.empty()) {
    const int64_t id = *taken.begin();
    model::Machine m;
    if (auto it = listed.find(id); it != listed.end()) {
      m = std::move(it->second);
    } else {
      auto got = source_->GetMachine(ctx, id);
      if (!got) {
        if (kel::Is(got.err(), store::NotFound())) {
          // The empty reason marks a deleted machine: its status topic is removed instead of being
          // left at "disabled".
          if (auto it = runners_.find(id); it != runners_.end()) stopRunner(id, it->second, "");
        } else if (const auto* bad = kel::As<store::SettingUnreadable>(got.err())) {
          // A running runner keeps its last readable configuration.
          s_->log.Error("machine settings cannot be read, not polled",
                        {{"machine", bad->Machine}, {"err", got.err()}});
        } else {
          // Any other error is taken as a failed load and ends the pass. The current id is still
          // in taken, so it is tried again.
          putBack();
          return got.err();
        }
        taken.erase(id);
        continue;
      }
      m = std::move(*got);
    }
    if (m.Enabled) {
      startRunner(ctx, m);
    } else if (auto it = runners_.find(id); it != runners_.end()) {
      stopRunner(id, it->second, live::kDisabled);
    }
    taken.erase(id);
  }
  return {};
}

// Builds the new driver before touching the old runner, so a refusal leaves a running machine as
// it is. Then the old runner is stopped, its state and perhaps its queue move over, outdated
// topics are cleared, and the new runner starts last.
void Poller::startRunner(const core::Context& ctx, const model::Machine& m) {
  runnerPtr old;
  if (auto it = runners_.find(m.ID); it != runners_.end()) old = it->second;
  const detail::tagDigests digests = detail::digestOf(m);
  if (old && detail::sameConfig(old->machine(), old->digests(), m, digests)) return;

  driver::MachineConfig mc{
      m.Protocol, m.IP, m.Port, m.UnitID, std::chrono::milliseconds(m.TimeoutMs), m.Settings};
  auto made = s_->newDriver(mc);
  // A factory that reports success with a null pointer is turned into an error, so that both
  // failures take the path below.
  if (made && !*made) made = kel::Err::New("the driver factory made no driver");
  if (!made) {
    s_->log.Error("cannot create driver", {{"machine", m.Name}, {"err", made.err()}});
    // A running machine keeps its old settings; one that is not polled yet is shown
    // offline with the refusal instead of silently missing.
    if (old) return;
    made = std::unique_ptr<driver::Driver>(std::make_unique<unmadeDriver>(made.err()));
  }
  std::shared_ptr<driver::Tracer> tr = tracer(m.ID);
  // Captured texts are shown to administrators: no secret setting may appear in them.
  std::vector<std::string> secrets;
  for (const auto& [key, value] : m.Settings)
    if (model::IsSecretSetting(key)) secrets.push_back(value);
  tr->SetSecrets(std::move(secrets));
  std::unique_ptr<driver::Driver> drv = driver::Trace(std::move(*made), tr);

  std::optional<detail::state> inherited;
  std::shared_ptr<detail::writeQueue> queue;
  if (old) {
    const bool same = detail::sameWriteLayout(old->machine(), old->digests(), m, digests);
    // Both flags are set before the cancel, so the old runner can see them while it ends. A new
    // scan period keeps the queued writes; a new tag address does not, since a waiting write could
    // reach another register.
    old->dropQueue.store(!same);
    old->handover.store(true);
    old->cancel();
    old->wait();
    // The state may be moved only after wait has returned, because until then the old runner's
    // task may still use it.
    inherited = std::move(old->st());
    if (same) queue = old->writes();
  }

  auto r = std::make_shared<detail::runner>(*s_, std::move(drv), std::move(inherited), m, digests,
                                            std::move(queue));
  if (old) {
    detail::state& st = r->st();  // not started yet: safe to touch
    // The new runner keeps records only of its own tags.
    for (const auto& [id, topic] : old->tagTopics()) {
      // Compared by tag id, not by place in the list. A renamed tag has its old topic cleared and
      // its publication record unset; a deleted one also loses its held entry.
      const std::optional<std::string> now = r->topicOf(id);
      if (!now) {
        clear(topic);
        st.held.erase(id);
      } else if (*now != topic) {
        clear(topic);
        if (detail::publication* p = st.publishedOf(id))
          p->set = false;  // published afresh on its new topic at once
      }
    }
    if (old->machine().Name != m.Name) clear(broker::StatusTopic(old->machine().Name));
  }

  if (s_->cache) {
    live::Machine lm{m.ID, m.Name, m.LineID, static_cast<int>(m.ScanMs), {}};
    for (const model::Group& g : m.Groups)
      for (const model::Tag& t : g.Tags) lm.Tags.push_back({t.ID, t.Name, t.Unit});
    s_->cache->SetMachine(lm);
  }

  runners_[m.ID] = r;
  {
    // Other threads look up queues_, so it needs the lock that runners_, used by the management
    // task alone, does without.
    std::unique_lock lk(qmu_);
    queues_[m.ID] = r;
  }
  queuesChanged_.Notify();
  if (old)
    s_->log.Info("polling reloaded", {{"machine", m.Name}});
  else
    s_->log.Info("polling started", {{"machine", m.Name}, {"scanMs", m.ScanMs}});
  // Started last, since from here on the runner's task owns the state that was edited above.
  r->start(ctx);
}

// Order matters: the queue entry goes first so that new writes no longer find the machine, then
// the runner ends, and only then are topics cleared. Cleared earlier, a topic could be filled
// again by a last read. A non-empty reason stays as the retained status; an empty one removes it.
void Poller::stopRunner(int64_t id, const runnerPtr& held, std::string_view reason) {
  const runnerPtr r = held;  // the map entry goes away below
  {
    std::unique_lock lk(qmu_);
    queues_.erase(id);
  }
  queuesChanged_.Notify();
  r->cancel();
  r->wait();
  runners_.erase(id);

  for (const auto& [tag, topic] : r->tagTopics()) clear(topic);
  const model::Machine& m = r->machine();
  const std::string statusTopic = broker::StatusTopic(m.Name);
  const int64_t now = unixMs(s_->clock->Now());
  if (!reason.empty()) {
    std::string buf;
    core::JsonWriter w(buf);
    broker::WriteJSON(w, broker::StatusPayload{now, std::string(reason), 0, ""});
    if (kel::Err e = s_->pub->Publish(statusTopic, buf, true))
      s_->log.Error("mqtt publish failed", {{"topic", statusTopic}, {"err", e}});
  } else {
    clear(statusTopic);
  }

  if (s_->cache) {
    // Each tag gets a final bad value and the machine a disabled status before it leaves the
    // cache, also when it was deleted. lastSeen can be read without a lock because the runner has
    // ended.
    std::vector<live::Value> values;
    for (int64_t tag : r->tagIDs()) {
      live::Value v;
      v.TagID = tag;
      v.TS = now;
      v.Q = live::kBad;
      values.push_back(std::move(v));
    }
    live::Status st;
    st.TS = now;
    st.Status = live::kDisabled;
    st.LastSeen = r->st().lastSeen;
    s_->cache->Update(id, values, st);
    s_->cache->RemoveMachine(id);
  }
  s_->log.Info("polling stopped", {{"machine", m.Name}});
}

void Poller::stopAll() {
  // Every runner's context is a child of the ending one: all stop at once, and each
  // stopRunner below only waits for its own.
  while (!runners_.empty()) {
    // begin is fetched afresh each time, as stopRunner erases the entry and so invalidates the
    // iterator.
    auto it = runners_.begin();
    stopRunner(it->first, it->second, live::kDisabled);
  }
}

// A failure is logged and not passed on, so that the caller finishes its remaining steps.
void Poller::clear(const std::string& topic) {
  if (kel::Err e = s_->pub->Publish(topic, "", true))
    s_->log.Error("mqtt clear failed", {{"topic", topic}, {"err", e}});
}

}  // namespace kel::poller
