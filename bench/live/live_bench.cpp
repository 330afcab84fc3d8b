// The live cache's hot paths: one writer reporting scan cycles while 100 live
// subscribers (each selecting 1% of 100,000 tags by id) are pumped, and snapshots of the
// whole cache. Beside them the same cycles into a bare hash map that coalesces and paces
// each changed value for the subscribers that chose it as the cache does, with as many
// pump threads, in the same run; both print the values they delivered. Goals: the cache
// within 2x of that bare map, a snapshot of all 100,000 values under 20 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/rates.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/live/live.hpp"
#include "internal/live/subscriber.hpp"

namespace {

using namespace kel;

constexpr int kMachines = 100;
constexpr int kTagsPerMachine = 1000;
constexpr int kSubscribers = 100;
constexpr int kTagsPerSubscriber = kMachines * kTagsPerMachine / 100;

int64_t tagID(int m, int i) { return int64_t{m} * 10000 + i; }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             core::RealClock().Now().time_since_epoch())
      .count();
}

// The tags each subscriber selects: 1% of all, the same in every run.
std::vector<std::vector<int64_t>> subscriptions() {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> pickM(1, kMachines), pickT(0, kTagsPerMachine - 1);
  std::vector<std::vector<int64_t>> out;
  for (int s = 0; s < kSubscribers; ++s) {
    std::unordered_set<int64_t> picked;
    while (static_cast<int>(picked.size()) < kTagsPerSubscriber)
      picked.insert(tagID(pickM(rng), pickT(rng)));
    out.emplace_back(picked.begin(), picked.end());
  }
  return out;
}

// One reusable cycle per machine in which every value changes to n + 0.5.
struct Cycles {
  std::vector<std::vector<live::Value>> cycles;
  Cycles() {
    for (int m = 1; m <= kMachines; ++m) {
      std::vector<live::Value> cycle;
      for (int i = 0; i < kTagsPerMachine; ++i) {
        live::Value v;
        v.TagID = tagID(m, i);
        v.V = 0.0;
        v.Q = live::kGood;
        cycle.push_back(v);
      }
      cycles.push_back(std::move(cycle));
    }
  }
  std::vector<live::Value>& at(int m, int64_t n) {
    std::vector<live::Value>& cycle = cycles[m - 1];
    const int64_t ts = nowMs();
    for (live::Value& v : cycle) {
      v.V = static_cast<double>(n) + 0.5;
      v.TS = ts;
    }
    return cycle;
  }
};

// 100 machines of 1000 tags, every tag holding a value, and the subscribers with their
// pump threads (which read as a live-channel connection does).
struct World {
  live::Cache cache;
  std::vector<std::vector<live::Value>> cycles;  // one reusable cycle per machine
  std::vector<std::unique_ptr<live::Subscriber>> subs;
  std::vector<std::thread> pumps;
  std::atomic<int64_t> delivered{0};
  core::Context ctx;
  core::CancelFunc stop;

  World() {
    for (int m = 1; m <= kMachines; ++m) {
      live::Machine mach;
      mach.ID = m;
      mach.Name = "Machine " + std::to_string(m);
      mach.LineID = m % 10;
      mach.ScanMs = 1000;
      std::vector<live::Value> cycle;
      for (int i = 0; i < kTagsPerMachine; ++i) {
        mach.Tags.push_back({tagID(m, i), "tag_" + std::to_string(i), i % 3 ? "" : "bar"});
        live::Value v;
        v.TagID = tagID(m, i);
        v.V = 0.0;
        v.Q = live::kGood;
        cycle.push_back(v);
      }
      cache.SetMachine(mach);
      cycles.push_back(std::move(cycle));
    }
    for (int m = 1; m <= kMachines; ++m) step(m, 0);

    auto [c, cancel] = core::WithCancel(core::Context::Background());
    ctx = c;
    stop = cancel;
    for (std::vector<int64_t>& picked : subscriptions()) {
      live::Filter f;
      f.Tags = std::move(picked);
      subs.push_back(cache.Subscribe());
      subs.back()->Replace(f);
    }
    for (auto& s : subs)
      pumps.emplace_back([this, sp = s.get()] {
        // Each connection has its own context, as the live channel gives it.
        auto [own, release] = core::WithCancel(ctx);
        for (;;) {
          auto r = sp->Next(own);
          if (!r) {
            release();
            return;
          }
          delivered += static_cast<int64_t>(r->size());
        }
      });
  }

  ~World() {
    stop();
    for (auto& t : pumps) t.join();
  }

  // One scan cycle of machine m in which every value changes.
  void step(int m, int64_t n) {
    std::vector<live::Value>& cycle = cycles[m - 1];
    const int64_t ts = nowMs();
    for (live::Value& v : cycle) {
      v.V = static_cast<double>(n) + 0.5;
      v.TS = ts;
    }
    live::Status st;
    st.Status = live::kOnline;
    st.TS = ts;
    st.LastSeen = ts;
    st.LatencyMs = n % 13;
    cache.Update(m, cycle, st);
  }
};

World& world() {
  static World* w = new World();  // left to the process exit; pumps run to the end
  return *w;
}

void BM_UpdateWithSubscribers(benchmark::State& state) {
  World& w = world();
  int64_t n = 1;
  int m = 1;
  const int64_t before = w.delivered.load();
  for (auto _ : state) {
    w.step(m, n);
    if (++m > kMachines) {
      m = 1;
      ++n;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTagsPerMachine);
  state.counters["delivered/s"] = benchmark::Counter(
      static_cast<double>(w.delivered.load() - before), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateWithSubscribers)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// The bare limit: a hash map of the values and per-subscriber key tables under a mutex
// each. Comparable: it coalesces and paces as the cache does (per subscriber and tag the
// newest value waits, handed out at most once per kMinInterval; a writer wakes a consumer
// only when a key it made pending falls due before the consumer's wait ends), so it makes
// the same deliveries; it leaves out the filters, snapshots, statuses and the cache's locking.
struct BareWorld {
  struct Key {
    live::Value v;
    core::SteadyTime lastOut = core::SteadyTime::min();
    bool pending = false;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<int64_t, Key> keys;  // the tags it chose, made up front
    std::vector<Key*> pending;
    // The end of the consumer's present wait (max: without a limit; min: a wake is posted).
    core::SteadyTime wakeAt = core::SteadyTime::max();
    bool stop = false;
  };
  std::unordered_map<int64_t, live::Value> values;
  std::unordered_map<int64_t, std::vector<int>> chosenBy;  // tag id -> subscribers
  std::vector<std::unique_ptr<Queue>> queues;
  std::vector<std::vector<const live::Value*>> outbox;  // the writer's, per subscriber
  std::vector<int> touched;
  std::vector<std::thread> pumps;
  std::atomic<int64_t> delivered{0};
  Cycles cycles;

  BareWorld() {
    for (int m = 1; m <= kMachines; ++m)
      for (int i = 0; i < kTagsPerMachine; ++i) {
        live::Value v;
        v.TagID = tagID(m, i);
        v.Machine = "Machine " + std::to_string(m);
        v.Tag = "tag_" + std::to_string(i);
        v.U = i % 3 ? "" : "bar";
        values.emplace(v.TagID, std::move(v));
      }
    int s = 0;
    for (const std::vector<int64_t>& picked : subscriptions()) {
      queues.push_back(std::make_unique<Queue>());
      for (int64_t id : picked) {
        chosenBy[id].push_back(s);
        queues.back()->keys[id];
      }
      ++s;
    }
    outbox.resize(queues.size());
    for (auto& q : queues) pumps.emplace_back([this, q = q.get()] { pump(*q); });
  }
  ~BareWorld() {
    for (auto& q : queues) {
      std::lock_guard lk(q->mu);
      q->stop = true;
      q->cv.notify_one();
    }
    for (auto& t : pumps) t.join();
  }

  void pump(Queue& q) {
    std::vector<live::Value> got;
    std::unique_lock lk(q.mu);
    while (!q.stop) {
      const core::SteadyTime now = std::chrono::steady_clock::now();
      core::SteadyTime next = core::SteadyTime::max();
      std::erase_if(q.pending, [&](Key* k) {
        const core::SteadyTime due = k->lastOut + live::kMinInterval;
        if (k->lastOut != core::SteadyTime::min() && due > now) {
          next = std::min(next, due);
          return false;
        }
        got.push_back(std::move(k->v));
        k->pending = false;
        k->lastOut = now;
        return true;
      });
      if (!got.empty()) {
        lk.unlock();
        delivered += static_cast<int64_t>(got.size());
        got.clear();
        lk.lock();
        continue;
      }
      q.wakeAt = next;
      if (next == core::SteadyTime::max())
        q.cv.wait(lk);
      else
        q.cv.wait_until(lk, next);
    }
  }

  void step(int m, int64_t n) {
    for (const live::Value& in : cycles.at(m, n)) {
      auto it = values.find(in.TagID);
      if (it == values.end()) continue;
      live::Value& st = it->second;
      const bool changed = st.Q != in.Q || !(st.V == in.V);
      st.V = in.V;
      st.TS = in.TS;
      st.Q = in.Q;
      if (!changed) continue;
      if (auto c = chosenBy.find(in.TagID); c != chosenBy.end())
        for (int s : c->second) {
          if (outbox[s].empty()) touched.push_back(s);
          outbox[s].push_back(&st);
        }
    }
    for (int s : touched) {
      Queue& q = *queues[s];
      bool wake = false;
      {
        std::lock_guard lk(q.mu);
        for (const live::Value* v : outbox[s]) {
          Key& k = q.keys.find(v->TagID)->second;
          k.v = *v;
          if (k.pending) continue;
          k.pending = true;
          q.pending.push_back(&k);
          const core::SteadyTime due = k.lastOut == core::SteadyTime::min()
                                           ? core::SteadyTime::min()
                                           : k.lastOut + live::kMinInterval;
          if (due < q.wakeAt) {
            q.wakeAt = core::SteadyTime::min();
            wake = true;
          }
        }
      }
      outbox[s].clear();
      if (wake) q.cv.notify_one();
    }
    touched.clear();
  }
};

void BM_BareMapWithQueues(benchmark::State& state) {
  static BareWorld* w = new BareWorld();  // left to the process exit like the cache's
  int64_t n = 1;
  int m = 1;
  const int64_t before = w->delivered.load();
  for (auto _ : state) {
    w->step(m, n);
    if (++m > kMachines) {
      m = 1;
      ++n;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTagsPerMachine);
  state.counters["delivered/s"] = benchmark::Counter(
      static_cast<double>(w->delivered.load() - before), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareMapWithQueues)->Unit(benchmark::kMicrosecond)->MinTime(3)->UseRealTime();

// Cycles that change nothing: the cost an unchanging plant puts on the cache.
void BM_UpdateUnchanged(benchmark::State& state) {
  World& w = world();
  int m = 1;
  for (auto _ : state) {
    w.step(m, -1);
    if (++m > kMachines) m = 1;
  }
  state.SetItemsProcessed(state.iterations() * kTagsPerMachine);
}
BENCHMARK(BM_UpdateUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SnapshotAll(benchmark::State& state) {
  World& w = world();
  size_t values = 0;
  for (auto _ : state) {
    live::Snapshot s = w.cache.Snapshot({});
    values = s.Values.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_SnapshotAll)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnePercent(benchmark::State& state) {
  World& w = world();
  live::Filter f;
  for (int i = 0; i < kTagsPerSubscriber; ++i) f.Tags.push_back(tagID(1 + i % kMachines, i));
  for (auto _ : state) benchmark::DoNotOptimize(w.cache.Snapshot(f));
}
BENCHMARK(BM_SnapshotOnePercent)->Unit(benchmark::kMillisecond);

void BM_Latest(benchmark::State& state) {
  World& w = world();
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.cache.Latest(tagID(1 + i % kMachines, i % kTagsPerMachine)));
    ++i;
  }
}
BENCHMARK(BM_Latest);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  std::printf("values delivered per second: cache %.0f, bare map %.0f\n",
              rep.Counter("BM_UpdateWithSubscribers", "delivered/s"),
              rep.Counter("BM_BareMapWithQueues", "delivered/s"));
  kel::bench::Goal(
      "update time with subscribers to the bare map's",
      kel::bench::Ratio(rep.Rate("BM_BareMapWithQueues"), rep.Rate("BM_UpdateWithSubscribers")),
      "<=", 2);
  kel::bench::Goal("full snapshot in ms", rep.Seconds("BM_SnapshotAll") * 1e3, "<", 20);
  return 0;
}
