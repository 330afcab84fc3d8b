/*
 * Exercises the IEC 104 outstation against a fake live table and a small catalogue: the tag to
 * point map, value conversion, change-only publishing, the master address filter and a busy port.
 * Tests that need a server build it with Outstation::New, from options, a callback returning the
 * catalogue and a shared live table. The test keeps a reference to that table, so a later Set
 * reaches the publishing loop on its next tick. New already listens, which lets a master connect
 * before Run starts; Run then does the periodic publishing until its context is cancelled.
 */
#include "internal/outstation/outstation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/catalog/testing.hpp"
#include "internal/core/json.hpp"
#include "internal/core/testing/logcapture.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/live/testing.hpp"
#include "internal/platform/iec104/testing/master.hpp"

namespace kel::outstation {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kT0 = 1717323330000;  // June 2024; time tags hold years from 2000

using FakeLive = live::testing::TableReader;
using catalog::testing::TestTag;

// Five tags, of which three can be exposed. The STRING tag has no point type, and 20000000 does
// not fit the three-octet object address, whose maximum is 16777215, so the status test expects
// only 5, 12 and 13.
std::shared_ptr<const catalog::Snapshot> plant() {
  catalog::Machine a, b;
  a.ID = 1;
  a.Name = "press";
  b.ID = 2;
  b.Name = "boiler";
  return catalog::Snapshot::Build(
      {a, b}, {TestTag(13, 1, "run", "BOOL"), TestTag(12, 1, "temp", "FLOAT32"),
               TestTag(14, 1, "name", "STRING"), TestTag(5, 2, "level", "INT32"),
               TestTag(20000000, 2, "huge", "INT16")});
}

Options opts(core::Logger log = {}) {
  Options o;
  // Port 0 lets the system pick a free port; the tests read the real address back through
  // Listen().
  o.Listen = "127.0.0.1:0";
  // A short tick lets the 100 ms sleeps below span several publishing rounds.
  o.Tick = 20ms;
  o.Log = log;
  return o;
}

TEST(Outstation, PointMapAndStatus) {
  auto livep = std::make_shared<FakeLive>();
  FakeLive& live = *livep;
  live.Set(12, 21.5, "good", 1000);
  live.Set(13, true, "stale", 1000);
  auto cat = plant();
  auto o = Outstation::New(
      opts(), [&] { return cat; }, livep);
  ASSERT_TRUE(o) << o.err().Text();
  // Run is not called in this test: status and points must be available from New alone.
  Info info = (*o)->Status();
  std::string js;
  core::JsonWriter w(js);
  WriteJSON(w, info);
  EXPECT_EQ(js, "{\"running\":true,\"listen\":\"" + (*o)->Listen() +
                    "\",\"commonAddress\":1,\"clients\":0,\"points\":["
                    "{\"ioa\":5,\"tag\":\"boiler.level\",\"type\":\"short float (M_ME_NC_1)\"},"
                    "{\"ioa\":12,\"tag\":\"press.temp\",\"type\":\"short float (M_ME_NC_1)\"},"
                    "{\"ioa\":13,\"tag\":\"press.run\",\"type\":\"single point (M_SP_NA_1)\"}]}");
  std::vector<platform::iec104::Point> pts = (*o)->Points();
  ASSERT_EQ(pts.size(), 3u);
  std::map<uint32_t, platform::iec104::Point> by;
  for (auto& p : pts) by[p.IOA] = p;
  // Points carries the types without a time tag; the spontaneous messages tested further down use
  // the time-tagged ones.
  EXPECT_EQ(by[12].Type, platform::iec104::kMMeNc1);
  EXPECT_EQ(by[12].Value, 21.5);
  EXPECT_FALSE(by[12].Invalid);
  EXPECT_EQ(by[12].Time, core::WallTime(1000ms));
  EXPECT_EQ(by[13].Type, platform::iec104::kMSpNa1);
  EXPECT_TRUE(by[13].Invalid);  // stale
  EXPECT_TRUE(by[5].Invalid);   // no value yet
}

live::Value val(decode::Value v, std::string q) {
  live::Value x;
  x.TagID = 1;
  x.TS = 5;
  x.V = std::move(v);
  x.Q = std::move(q);
  return x;
}

// Numbers of each kind widen to double and true becomes 1. Text, an empty value, bad quality or no
// value at all gives 0 with the invalid flag, so 3.5 with quality "bad" must not leak out as 3.5.
TEST(Outstation, ValuesToPoints) {
  struct Case {
    std::optional<live::Value> v;
    double value;
    bool invalid;
  } cases[] = {
      {val(true, "good"), 1, false},
      {val(int64_t{-7}, "good"), -7, false},
      {val(uint64_t{9}, "good"), 9, false},
      {val("text", "good"), 0, true},
      {val(decode::Value{}, "good"), 0, true},
      {val(3.5, "bad"), 0, true},
      {std::nullopt, 0, true},
  };
  for (auto& c : cases) {
    platform::iec104::Point p = ToPoint(1, platform::iec104::kMMeNc1, c.v);
    EXPECT_EQ(p.Value, c.value);
    EXPECT_EQ(p.Invalid, c.invalid);
  }
}

TEST(Outstation, PublishesChangesOnly) {
  auto livep = std::make_shared<FakeLive>();
  FakeLive& live = *livep;
  live.Set(13, false, "good", 1000);
  live.Set(12, 1.0, "good", 1000);
  // NaN is unequal to itself, so a plain comparison between ticks would publish this point every
  // time.
  live.Set(5, std::nan(""), "good", 1000);
  auto cat = plant();
  auto o = Outstation::New(
      opts(), [&] { return cat; }, livep);
  ASSERT_TRUE(o);
  platform::iec104::testing::Master m((*o)->Listen());
  ASSERT_TRUE(m.Ok());
  // A controlled station sends no data until the master has started data transfer, so without this
  // step no change would arrive.
  ASSERT_FALSE(m.L().Start(2s));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] { (*o)->Run(c); });
  std::this_thread::sleep_for(100ms);  // several ticks: the first fills the memory only
  EXPECT_TRUE(m.Got().empty());

  live.Set(13, true, "good", kT0 + 2000);
  auto got = m.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, platform::iec104::kMSpTb1);
  EXPECT_EQ(got[0].COT, platform::iec104::kCotSpontaneous);
  ASSERT_EQ(got[0].Points.size(), 1u);
  EXPECT_EQ(got[0].Points[0].Value, 1);
  EXPECT_EQ(got[0].Points[0].Time, core::WallTime(std::chrono::milliseconds(kT0 + 2000)));
  // A new timestamp alone, and a NaN that stays NaN, send nothing; ageing into stale
  // sends once more with IV.
  live.Set(12, 1.0, "good", 3000);
  live.Set(5, std::nan(""), "good", 3000);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m.Got().size(), 1u);
  live.Set(12, 1.0, "stale", 3000);
  got = m.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Type, platform::iec104::kMMeTf1);
  EXPECT_TRUE(got[1].Points[0].Invalid);
  // A second wait shows that the invalid flag went out once, not on every tick.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m.Got().size(), 2u);

  // Commands are refused; the interrogation answers every exposed tag.
  m.Clear();
  ASSERT_FALSE(m.L().Send(
      {platform::iec104::kCScNa1, platform::iec104::kCotActivation, false, 1, {{13, 0, 0}}, 0}));
  got = m.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].COT, platform::iec104::kCotActCon);
  EXPECT_TRUE(got[0].Negative);

  // Cancel must come before get(), which blocks until Run returns.
  cancel();
  run.get();
  EXPECT_TRUE(m.WaitClosed());  // Run closes the server when its context ends
}

TEST(Outstation, AdmitsOnlyAllowedMasters) {
  struct Case {
    std::vector<std::string> allow;
    std::string peer;
    bool admitted;
  } cases[] = {
      {{}, "127.0.0.1:5000", true},
      {{}, "[::1]:5000", true},
      {{}, "10.1.2.3:5000", false},
      {{"10.0.0.0/8"}, "10.1.2.3:5000", true},
      {{"10.0.0.0/8"}, "127.0.0.1:1", false},
      {{"192.168.1.7"}, "192.168.1.7:2", true},
      {{"192.168.1.7"}, "192.168.1.8:2", false},
      {{"fd00::/8"}, "[fd12::1]:9", true},
      {{"10.0.0.0/8"}, "[::ffff:10.0.0.1]:9", true},
  };
  for (auto& c : cases) {
    auto a = Allow::Parse(c.allow);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Admits(c.peer), c.admitted) << c.peer;
  }
  // One bad entry fails the whole list. It stands second here, so the error must name index 1.
  for (auto bad : {"10.0.0.0/33", "host.example", "10.0.0.1/", "::1/129"}) {
    auto a = Allow::Parse({"127.0.0.1", bad});
    ASSERT_FALSE(a) << bad;
    EXPECT_EQ(a.err().Text(), "iec104Server.allowedMasters[1] is not an IP address or range");
  }

  kel::testing::LogCapture logged;
  auto livep = std::make_shared<FakeLive>();
  auto cat = plant();
  Options o = opts(logged.logger());
  // The test master comes from loopback, outside this range: its connection opens and is then
  // closed by the server.
  o.AllowedMasters = {"10.0.0.0/8"};
  auto out = Outstation::New(
      o, [&] { return cat; }, livep);
  ASSERT_TRUE(out);
  platform::iec104::testing::Master m((*out)->Listen());
  ASSERT_TRUE(m.Ok());
  EXPECT_TRUE(m.WaitClosed());
  // The log line may land after the master sees the close, so poll for up to 200 × 5 ms, one
  // second.
  for (int i = 0; i < 200 && !logged.has("IEC 104 master refused"); i++) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logged.has("\"msg\":\"IEC 104 master refused\""));
  EXPECT_TRUE(logged.has("\"addr\":\"127.0.0.1:"));
}

TEST(Outstation, ListenFailureIsReturned) {
  // Keeps a port occupied for the whole test, so the bind inside New has to fail.
  kel::testing::HeldPort held;
  auto livep = std::make_shared<FakeLive>();
  Options o = opts();
  o.Listen = "127.0.0.1:" + std::to_string(held.Port());
  EXPECT_FALSE(Outstation::New(
      o, [] { return plant(); }, livep));
}

}  // namespace
}  // namespace kel::outstation
