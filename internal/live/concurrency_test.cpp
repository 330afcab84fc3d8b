// Writers, readers, watchers and subscribers at once on the real clock; meant to be run
// under the sanitizers as well.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/core/core.hpp"
#include "internal/live/live.hpp"
#include "internal/live/subscriber.hpp"
#include "internal/live/testutil.hpp"

namespace kel::live {
namespace {

using namespace testutil;

constexpr int kMachines = 4;
constexpr int kTags = 40;
constexpr int64_t kCycles = 600;

int64_t tagID(int m, int i) { return m * 1000 + i; }

// Pumps one subscriber and keeps the newest value it received per tag and the newest
// status time per machine; flags any value that goes backwards.
class Pump {
 public:
  explicit Pump(Subscriber& s) : s_(s) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    th_ = std::thread([this] { run(); });
  }
  ~Pump() { Stop(); }
  void Stop() {
    cancel_();
    if (th_.joinable()) th_.join();
  }
  // True once every tag in want shows value v.
  bool Saw(const std::vector<int64_t>& want, int64_t v) {
    std::lock_guard lk(mu_);
    for (int64_t t : want) {
      auto it = last_.find(t);
      if (it == last_.end() || it->second != v) return false;
    }
    return true;
  }
  std::vector<int64_t> Keys() {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (const auto& [k, v] : last_) out.push_back(k);
    return out;
  }
  std::atomic<bool> backwards{false};
  std::atomic<int64_t> batches{0};

 private:
  void run() {
    for (;;) {
      auto r = s_.Next(ctx_);
      if (!r) return;
      ++batches;
      std::lock_guard lk(mu_);
      for (const Message& m : *r) {
        if (m.IsStatus()) {
          statuses_[m.Status()->MachineID] = m.Status()->TS;
          continue;
        }
        const Value& v = *m.Value();
        if (v.TagID < 0 || !v.V.IsInt()) continue;  // system values may go down
        int64_t& slot = last_[v.TagID];
        if (v.V.Int() < slot) backwards = true;
        slot = v.V.Int();
      }
    }
  }

  Subscriber& s_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::thread th_;
  std::mutex mu_;
  std::map<int64_t, int64_t> last_;
  std::map<int64_t, int64_t> statuses_;
};

bool eventually(const std::function<bool()>& f) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

TEST(LiveConcurrency, WritersReadersAndSubscribersAtOnce) {
  Cache c(core::RealClock(), 2ms);
  std::vector<int64_t> allTags;
  for (int m = 1; m <= kMachines; ++m) {
    std::vector<int64_t> ids;
    for (int i = 0; i < kTags; ++i) ids.push_back(tagID(m, i));
    allTags.insert(allTags.end(), ids.begin(), ids.end());
    c.SetMachine(Mach(m, "M" + std::to_string(m), ids, m % 2, 10));
  }

  auto all = c.Subscribe();
  auto byName = c.Subscribe();
  auto byLine = c.Subscribe();
  auto byTags = c.Subscribe();
  auto idle = c.Subscribe();  // never reads
  auto churn = c.Subscribe();
  all->SetFilter({});
  byName->Replace({.Machines = {"M2"}});
  byLine->SetFilter({.Lines = {1}});
  const std::vector<int64_t> someTags = {tagID(1, 3), tagID(3, 7), tagID(4, 39)};
  byTags->Replace({.Tags = {tagID(1, 3), tagID(3, 7), tagID(4, 39), -1, -17}});
  idle->Replace({});

  Pump pAll(*all), pName(*byName), pLine(*byLine), pTags(*byTags), pChurn(*churn);

  std::atomic<bool> stop{false};
  std::atomic<bool> readerFault{false};
  std::vector<std::thread> threads;
  for (int m = 1; m <= kMachines; ++m)
    threads.emplace_back([&c, m] {
      std::vector<Value> vals(kTags);
      for (int64_t n = 1; n <= kCycles; ++n) {
        const int64_t now = NowMs(core::RealClock());
        for (int i = 0; i < kTags; ++i) vals[i] = Val(tagID(m, i), n, kGood, now);
        Status st = St(n % 100 == 0 ? "offline" : "online", now, now);
        st.LatencyMs = n % 7;
        c.Update(m, vals, st);
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      std::map<int64_t, int64_t> seen;
      size_t i = static_cast<size_t>(r);
      while (!stop) {
        const int64_t id = allTags[i++ % allTags.size()];
        if (auto v = c.Latest(id); v && v->V.IsInt()) {
          if (v->V.Int() < seen[id]) readerFault = true;
          seen[id] = v->V.Int();
        }
        if (i % 64 == 0) {
          const Snapshot s = c.Snapshot({});
          if (s.Machines.size() != kMachines) readerFault = true;
          c.Online(1 + static_cast<int64_t>(i % kMachines));
          c.MachineStatus(2);
          c.Latest(-18);
        }
      }
    });
  threads.emplace_back([&] {  // the system-tags job
    for (int n = 0; !stop; ++n) {
      c.SetSystem(std::vector<Value>{Val(-1, static_cast<double>(n % 10))});
      std::this_thread::sleep_for(1ms);
    }
  });
  threads.emplace_back([&] {  // a table logger waiting for changes
    auto w = c.Watch({tagID(2, 0), tagID(3, 0)});
    while (!stop) {
      if (w->Signal().WaitFor(core::Context::Background(), core::RealClock(), 5ms))
        c.Latest(tagID(2, 0));
    }
  });
  threads.emplace_back([&] {  // a client changing its selection
    for (int n = 0; !stop; ++n) {
      if (n % 2)
        churn->SetFilter({.Machines = {"M" + std::to_string(1 + n % kMachines)}});
      else
        churn->Replace({.Tags = {tagID(1 + n % kMachines, n % kTags)}});
      std::this_thread::sleep_for(1ms);
    }
  });

  for (int m = 0; m < kMachines; ++m) threads[m].join();
  // The latest value of every selected key always arrives.
  std::vector<int64_t> m2, line1;
  for (int i = 0; i < kTags; ++i) {
    m2.push_back(tagID(2, i));
    line1.push_back(tagID(1, i));
    line1.push_back(tagID(3, i));
  }
  EXPECT_TRUE(eventually([&] { return pAll.Saw(allTags, kCycles); }));
  EXPECT_TRUE(eventually([&] { return pName.Saw(m2, kCycles); }));
  EXPECT_TRUE(eventually([&] { return pLine.Saw(line1, kCycles); }));
  EXPECT_TRUE(eventually([&] { return pTags.Saw(someTags, kCycles); }));
  EXPECT_EQ(pName.Keys(), m2);
  stop = true;
  for (size_t i = kMachines; i < threads.size(); ++i) threads[i].join();

  for (Pump* p : {&pAll, &pName, &pLine, &pTags, &pChurn}) EXPECT_FALSE(p->backwards);
  EXPECT_FALSE(readerFault);
  // The reader that never read holds one message per key: the newest.
  const auto held = Due(*idle);
  ASSERT_EQ(held.size(), static_cast<size_t>(kMachines * (kTags + 1)));
  for (const Message& m : held) {
    if (const Value* v = m.Value()) {
      EXPECT_EQ(v->V, decode::Value(kCycles)) << v->TagID;
    }
  }
  // The churned subscriber still works once its selection settles.
  churn->SetFilter({.Tags = {tagID(4, 1)}});
  EXPECT_TRUE(eventually([&] { return pChurn.Saw({tagID(4, 1)}, kCycles); }));
}

// A batch read happens between two scan cycles, never inside one: every tag of a
// machine reads the same cycle number, and the numbers never go back, while two
// machines run their cycles at once.
TEST(LiveConcurrency, BatchReadSeesWholeCycles) {
  constexpr int kCount = 20;
  constexpr int64_t kLast = 3000;
  Cache c;
  std::vector<int64_t> ids[2], all;
  for (int m = 1; m <= 2; ++m) {
    for (int i = 0; i < kCount; ++i) ids[m - 1].push_back(tagID(m, i));
    c.SetMachine(Mach(m, "M" + std::to_string(m), ids[m - 1], std::nullopt, 3600 * 1000));
  }
  // Interleaved, so that a read goes back and forth between the machines.
  for (int i = 0; i < kCount; ++i) all.insert(all.end(), {ids[0][size_t(i)], ids[1][size_t(i)]});
  auto cycle = [&](int m, int64_t k) {
    std::vector<Value> vals;
    for (int64_t id : ids[m - 1]) vals.push_back(Val(id, k, kGood, NowMs(core::RealClock())));
    Update(c, m, vals);
  };
  cycle(1, 0);
  cycle(2, 0);
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int m = 1; m <= 2; ++m)
    writers.emplace_back([&, m] {
      for (int64_t k = 1; k <= kLast; ++k) cycle(m, k);
      ++done;
    });
  std::vector<Reading> out;
  int64_t seen[2] = {0, 0}, reads = 0, torn = 0, back = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done < 2 && std::chrono::steady_clock::now() < deadline) {
    c.LatestOf(all, out);
    ++reads;
    for (size_t m = 0; m < 2; ++m) {
      const int64_t k = out[m].V.Int();
      for (size_t i = m; i < out.size(); i += 2) torn += !out[i].Found || out[i].V.Int() != k;
      back += k < seen[m];
      seen[m] = k;
    }
  }
  for (std::thread& w : writers) w.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(back, 0);
  c.LatestOf(all, out);
  for (const Reading& r : out) EXPECT_EQ(r.V, decode::Value(kLast));
}

}  // namespace
}  // namespace kel::live
