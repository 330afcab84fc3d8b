// The edge node on a real in-process broker with a fake catalogue and live source and a
// manual clock.
#include "internal/sparkplug/edge/edge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/broker/broker.hpp"
#include "internal/catalog/testing.hpp"
#include "internal/sparkplug/topic.hpp"

namespace kel::sparkplug::edge {
namespace {

using namespace std::chrono_literals;

// Drives a Publisher on its own thread against a real broker, with the catalogue, live values and
// clock under the test's control. The fixture subscribes to the node's topics and collects each
// decoded message in seen_, and log lines in logs_, both guarded by mu_. A test calls start,
// changes the fakes, moves time with tick and then checks the messages by index, the first three
// being the births. waitFor proves that enough messages came, while count shows that no more did.
catalog::Tag tag(int64_t id, int64_t machine, std::string name, std::string type, int64_t address) {
  catalog::Tag t = catalog::testing::TestTag(id, machine, std::move(name), std::move(type));
  t.Address = address;
  return t;
}

catalog::Machine machine(int64_t id, std::string name) {
  catalog::Machine m;
  m.ID = id;
  m.Name = std::move(name);
  return m;
}

class FakeCat final : public Catalogue {
 public:
  std::shared_ptr<const catalog::Snapshot> Snapshot() const override {
    std::lock_guard lk(mu);
    return snap;
  }
  void Set(std::vector<catalog::Machine> ms, std::vector<catalog::Tag> ts) {
    // Built before the lock is taken, then swapped in as a whole, so a snapshot the node already
    // holds stays as it was.
    auto s = catalog::Snapshot::Build(std::move(ms), std::move(ts));
    std::lock_guard lk(mu);
    snap = std::move(s);
  }
  mutable std::mutex mu;
  std::shared_ptr<const catalog::Snapshot> snap;
};

class FakeLive final : public Live {
 public:
  // Ignores the filter and returns copies of every value, ordered by tag ID.
  live::Snapshot Snapshot(const live::Filter&) const override {
    std::lock_guard lk(mu);
    live::Snapshot s;
    for (auto& [id, v] : values) s.Values.push_back(v);
    return s;
  }
  // The default time of 1000 differs from the clock's on purpose of the checks: a metric stamped
  // 1000 took its time from the value.
  void Set(int64_t id, decode::Value v, std::string q = "good", int64_t ts = 1000) {
    std::lock_guard lk(mu);
    live::Value x;
    x.TagID = id;
    x.V = std::move(v);
    x.Q = std::move(q);
    x.TS = ts;
    values[id] = x;
  }
  mutable std::mutex mu;
  std::map<int64_t, live::Value> values;
};

// The embedded broker, publishing through its in-process client; fails topics on demand.
class BrokerAdapter final : public Broker {
 public:
  explicit BrokerAdapter(broker::Broker& b) : b_(b) {}
  Err Publish(std::string_view topic, std::string_view payload, bool retain) override {
    // Only DDATA fails, so births and deaths still get through while the flag is set.
    if (failing && topic.find("/DDATA/") != std::string_view::npos)
      return Err::New("broker is down");
    return b_.Publish(topic, payload, retain);
  }
  Result<std::function<void()>> Subscribe(
      std::string_view filter, std::function<void(std::string_view, std::string_view)> h) override {
    auto r = b_.Subscribe(filter, std::move(h));
    if (!r) return r.err();
    return std::function<void()>(*r);
  }
  // Atomic because the test thread sets it while the node's thread reads it in Publish.
  std::atomic<bool> failing{false};

 private:
  broker::Broker& b_;
};

struct Seen {
  std::string topic;
  Payload p;
};

class Edge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = broker::Start("", "", "", {}, core::Logger());
    ASSERT_TRUE(b);
    broker_ = std::move(*b);
    adapter_ = std::make_unique<BrokerAdapter>(*broker_);
    auto unsub = broker_->Subscribe("spBv1.0/#", [this](std::string_view t, std::string_view p) {
      auto d = Decode(p);
      // Commands are skipped because the tests send them themselves, and counting them would shift
      // the indexes in seen_.
      if (t.find("/NCMD/") != std::string_view::npos || !d) return;
      std::lock_guard lk(mu_);
      seen_.push_back({std::string(t), *d});
      cv_.notify_all();
    });
    ASSERT_TRUE(unsub);
    // The four types cover each branch of the data type choice: BOOL, a string type, and REAL and
    // DINT, which both become doubles.
    cat_.Set({machine(1, "boiler"), machine(2, "press")},
             {tag(11, 1, "run", "BOOL", 0), tag(12, 1, "temp", "REAL", 1),
              tag(13, 1, "name", "WSTRING", 2), tag(21, 2, "count", "DINT", 0)});
    live_.Set(11, true);
    live_.Set(12, 21.5);
    live_.Set(13, "hot");
    live_.Set(21, int64_t{7});
    pub_.Group = "Kelvanor";
    pub_.Node = "plant";
    pub_.Broker = adapter_.get();
    pub_.Cat = &cat_;
    pub_.Live = &live_;
    pub_.Clock = &clock_;
    pub_.Log = core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view l) {
          // Log lines are written from the node's thread, so they share the lock with seen_.
          std::lock_guard lk(mu_);
          logs_.emplace_back(l);
        },
        core::Level::Debug));
  }
  void TearDown() override { stop(); }

  void start() {
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, c = c] { pub_.Run(c); });
    ASSERT_TRUE(waitFor(3));  // NBIRTH and two DBIRTHs
  }
  void stop() {
    // Makes a second call harmless: a test may stop the node itself and TearDown still calls this.
    if (!runner_.joinable()) return;
    cancel_();
    // Run returns only after death, so the NDEATH has been handed to the broker by the time join
    // ends.
    runner_.join();
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu_);
    // The 10 s are real time, not the manual clock's. The test is for at least n messages, so it
    // can't show that there are too many.
    return cv_.wait_for(lk, 10s, [&] { return seen_.size() >= n; });
  }
  // One tick: wait until the node sleeps, advance, and wait until it sleeps again.
  void tick(core::Duration d = 500ms) {
    // Advancing before the node sleeps would move time before its next wake-up is worked out, and
    // the tick could be lost.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(d);
    // The node runs the tick and goes back to sleep with its next wake-up ahead.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

  std::unique_ptr<broker::Broker> broker_;
  std::unique_ptr<BrokerAdapter> adapter_;
  FakeCat cat_;
  FakeLive live_;
  core::ManualClock clock_;
  Publisher pub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<std::string> logs_;
  core::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(Edge, BirthSequenceAndDeath) {
  EXPECT_EQ(pub_.RebirthTopic(), "spBv1.0/Kelvanor/NCMD/plant");
  start();
  auto s = seen();
  EXPECT_EQ(s[0].topic, "spBv1.0/Kelvanor/NBIRTH/plant");
  EXPECT_TRUE(s[0].p.HasSeq);
  // NBIRTH has sequence 0 and the two device births follow with 1 and 2.
  EXPECT_EQ(s[0].p.Seq, 0u);
  ASSERT_EQ(s[0].p.Metrics.size(), 2u);
  EXPECT_EQ(s[0].p.Metrics[0].Name, "bdSeq");
  // The counter starts at 0 and is raised before use, so the first birth carries 1.
  EXPECT_EQ(s[0].p.Metrics[0].Value, decode::Value(uint64_t{1}));
  EXPECT_EQ(s[0].p.Metrics[1].Name, "Node Control/Rebirth");
  EXPECT_EQ(s[0].p.Metrics[1].Value, decode::Value(false));

  EXPECT_EQ(s[1].topic, "spBv1.0/Kelvanor/DBIRTH/plant/boiler");
  EXPECT_EQ(s[1].p.Seq, 1u);
  ASSERT_EQ(s[1].p.Metrics.size(), 3u);
  const auto& m = s[1].p.Metrics;
  EXPECT_EQ(m[0].Name, "run");
  EXPECT_EQ(m[0].Alias, 11u);
  EXPECT_EQ(m[0].Datatype, kBoolean);
  EXPECT_EQ(m[1].Datatype, kDouble);
  // The time comes from the live value, not from the clock.
  EXPECT_EQ(m[1].Timestamp, 1000u);
  EXPECT_EQ(m[2].Datatype, kString);
  EXPECT_EQ(m[2].Value, decode::Value("hot"));
  EXPECT_EQ(s[2].topic, "spBv1.0/Kelvanor/DBIRTH/plant/press");
  EXPECT_EQ(s[2].p.Metrics[0].Datatype, kDouble);  // DINT
  // The live value is the integer 7, converted to match the double data type.
  EXPECT_EQ(s[2].p.Metrics[0].Value, decode::Value(7.0));

  stop();
  auto last = seen().back();
  EXPECT_EQ(last.topic, "spBv1.0/Kelvanor/NDEATH/plant");
  // The death is published without a sequence number, unlike the births.
  EXPECT_FALSE(last.p.HasSeq);
  ASSERT_EQ(last.p.Metrics.size(), 1u);
  // Still 1, the number of the birth that this death ends.
  EXPECT_EQ(last.p.Metrics[0].Value, decode::Value(uint64_t{1}));
}

TEST_F(Edge, ChangesQualityAndSeqWrap) {
  start();
  // Bad quality: a null metric by alias without a name; good again: the value.
  live_.Set(12, 21.5, "bad");
  tick();
  ASSERT_TRUE(waitFor(4));
  auto d = seen()[3];
  EXPECT_EQ(d.topic, "spBv1.0/Kelvanor/DDATA/plant/boiler");
  ASSERT_EQ(d.p.Metrics.size(), 1u);
  // A DDATA metric is identified by its alias alone, which is the tag ID; the name was given in
  // the DBIRTH.
  EXPECT_TRUE(d.p.Metrics[0].Name.empty());
  EXPECT_EQ(d.p.Metrics[0].Alias, 12u);
  EXPECT_TRUE(d.p.Metrics[0].Value.IsNone());
  live_.Set(12, 22.0);
  tick();
  ASSERT_TRUE(waitFor(5));
  EXPECT_EQ(seen()[4].p.Metrics[0].Value, decode::Value(22.0));
  // Stale once, then nothing more while it stays stale; a new time alone sends nothing.
  live_.Set(12, 22.0, "stale");
  tick();
  ASSERT_TRUE(waitFor(6));
  EXPECT_TRUE(seen()[5].p.Metrics[0].Value.IsNone());
  tick();
  live_.Set(21, int64_t{7}, "good", 5000);
  tick();
  // Three births and three DDATA. The two quiet ticks added nothing, as neither value nor quality
  // changed.
  EXPECT_EQ(count(), 6u);

  // The sequence wraps after 255.
  for (int i = 0; i < 260; ++i) {
    // Each value differs from the one before, so every tick sends one DDATA. The first six
    // messages used 0 to 5, so these run from 6 through 255 and on from 0 to 9.
    live_.Set(21, int64_t{100 + i});
    tick();
  }
  auto all = seen();
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_EQ(all[i].p.Seq, (all[i - 1].p.Seq + 1) % 256) << i;
}

TEST_F(Edge, TagSetChangesDeathsAndFailedPublish) {
  start();
  // A new tag on boiler: a DBIRTH for boiler only, and no DDATA on the next tick.
  cat_.Set({machine(1, "boiler"), machine(2, "press")},
           {tag(11, 1, "run", "BOOL", 0), tag(12, 1, "temp", "REAL", 1),
            tag(13, 1, "name", "WSTRING", 2), tag(14, 1, "extra", "INT", 3),
            tag(21, 2, "count", "DINT", 0)});
  tick();
  ASSERT_TRUE(waitFor(4));
  EXPECT_EQ(seen()[3].topic, "spBv1.0/Kelvanor/DBIRTH/plant/boiler");
  // The new tag has no live value, yet the birth lists it, with a null value.
  EXPECT_EQ(seen()[3].p.Metrics.size(), 4u);
  tick();
  // The birth recorded all four tags as sent, so the next comparison finds no change.
  EXPECT_EQ(count(), 4u);
  // press deleted: DDEATH on its topic.
  cat_.Set({machine(1, "boiler")},
           {tag(11, 1, "run", "BOOL", 0), tag(12, 1, "temp", "REAL", 1),
            tag(13, 1, "name", "WSTRING", 2), tag(14, 1, "extra", "INT", 3)});
  tick();
  ASSERT_TRUE(waitFor(5));
  EXPECT_EQ(seen()[4].topic, "spBv1.0/Kelvanor/DDEATH/plant/press");
  // A device death carries no metrics; the topic names the device.
  EXPECT_TRUE(seen()[4].p.Metrics.empty());
  // A publish that fails is logged and the unchanged value is not sent again.
  adapter_->failing = true;
  live_.Set(12, 30.0);
  tick();
  adapter_->failing = false;
  tick();
  // 30.0 was stored as sent before the publish failed, so the tick after recovery sees no change.
  EXPECT_EQ(count(), 5u);
  // The node is still running and may log, so logs_ is read under the lock.
  std::lock_guard lk(mu_);
  bool logged = false;
  for (auto& l : logs_)
    logged |= l.find("sparkplug publish") != std::string::npos &&
              l.find("spBv1.0/Kelvanor/DDATA/plant/boiler") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(Edge, RebirthCommandsAreServedAtMostEveryFiveSeconds) {
  start();
  auto command = [&](bool v) {
    Payload p;
    Metric m;
    m.Name = "Node Control/Rebirth";
    m.Datatype = kBoolean;
    m.Value = v;
    p.Metrics.push_back(m);
    // Publish returns an Err, which is false on success.
    ASSERT_FALSE(broker_->Publish(pub_.RebirthTopic(), *Encode(p), false));
  };
  command(false);
  tick();
  // A command whose value is false is ignored, so only the three births are there.
  EXPECT_EQ(count(), 3u);
  command(true);
  // No tick is needed: the signal cuts the node's sleep short, and the first rebirth has no
  // earlier one to wait for. It adds an NBIRTH and two DBIRTHs, from 3 to 6.
  ASSERT_TRUE(waitFor(6));
  EXPECT_EQ(seen()[3].topic, "spBv1.0/Kelvanor/NBIRTH/plant");
  EXPECT_EQ(seen()[3].p.Metrics[0].Value, decode::Value(uint64_t{2}));
  for (int i = 0; i < 10; ++i) command(true);
  // Held until 5 s after the last one, then served once.
  for (int i = 0; i < 9; ++i) tick();
  // Nine ticks make 4.5 s since the rebirth, still under the 5 s gap.
  EXPECT_EQ(count(), 6u);
  // Reaches 5.1 s, past the gap, so the held signal is served.
  tick(600ms);
  ASSERT_TRUE(waitFor(9));
  tick(5s);
  // The ten commands shared one pending signal, so another 5 s bring no further birth.
  EXPECT_EQ(count(), 9u);
  EXPECT_EQ(seen()[6].p.Metrics[0].Value, decode::Value(uint64_t{3}));
}

}  // namespace
}  // namespace kel::sparkplug::edge
