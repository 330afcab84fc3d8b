/*
 * Checks the station side twice over: first Answer alone, with a recorder standing in for the
 * link, then a real Server on a loopback port with Master links dialled into it. The Server tests
 * build on one fixture that installs the hooks, starts listening on a free port and logs
 * connection events under a mutex, because the hooks run on the server's own tasks. State that
 * changes on those tasks is polled with a deadline, not read once. Two tests pair a master that
 * never acknowledges with a normal one to show that the first cannot hold up the second.
 */
#include "internal/platform/iec104/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/testing/ports.hpp"
#include "internal/platform/iec104/testing/master.hpp"

namespace kel::platform::iec104 {
namespace {

using namespace std::chrono_literals;
using testing::Master;

// Floats go into the list before singles, so an answer with singles first proves that Answer
// grouped them and did not just follow the list. Singles count from 1 and floats from 100; keep
// singles below 100 or the addresses overlap.
std::vector<Point> mixed(int singles, int floats) {
  std::vector<Point> out;
  for (int i = 0; i < floats; i++) out.push_back({uint32_t(100 + i), kMMeNc1, i * 0.5});
  for (int i = 0; i < singles; i++) out.push_back({uint32_t(1 + i), kMSpNa1, double(i % 2)});
  return out;
}

// The function from f() points back at this object, so a Sent must stay in place for as long as
// that function may be called.
struct Sent {
  std::vector<ASDU> out;
  SendFunc f() {
    return [this](const ASDU& a) {
      out.push_back(a);
      return kel::Err();
    };
  }
};

TEST(Answer, InterrogationOrderAndAddresses) {
  for (uint16_t to : {uint16_t{1}, kBroadcastCA}) {
    Sent s;
    ASDU gi{kCIcNa1, kCotActivation, false, to, {{0, kCIcNa1}}, 20};
    Answer(
        gi, true, 1, [] { return mixed(20, 40); }, nullptr, s.f());
    std::vector<std::pair<int, int>> shape;  // type, objects
    // 20 singles split at 15 per ASDU into 15 and 5, 40 floats into 15, 15 and 10. With the
    // confirmation and the termination (type 100) around them that makes seven ASDUs.
    for (auto& a : s.out) shape.push_back({a.Type, int(a.Points.size())});
    EXPECT_EQ(shape, (std::vector<std::pair<int, int>>{
                         {100, 1}, {1, 15}, {1, 5}, {13, 15}, {13, 15}, {13, 10}, {100, 1}}));
    ASSERT_EQ(s.out.size(), 7u);
    EXPECT_EQ(s.out.front().COT, kCotActCon);
    EXPECT_EQ(s.out.back().COT, kCotActTerm);
    // The confirmation and termination repeat the address that was asked, even the broadcast one,
    // while the data between them carries the station's own address, 1.
    EXPECT_EQ(s.out.front().CA, to);
    EXPECT_EQ(s.out.back().CA, to);
    EXPECT_EQ(s.out.back().QOI, 20);
    for (size_t i = 1; i + 1 < s.out.size(); i++) {
      EXPECT_EQ(s.out[i].CA, 1);
      EXPECT_EQ(s.out[i].COT, kCotInterrogated);
    }
    EXPECT_EQ(s.out[1].Points[0].IOA, 1u);  // list order within a group
  }
  // With no points the interrogation is still confirmed and terminated, so a master is never left
  // waiting for the end.
  Sent none;
  Answer(
      {kCIcNa1, 6, false, 1, {{0}}, 20}, true, 1, [] { return std::vector<Point>{}; }, nullptr,
      none.f());
  ASSERT_EQ(none.out.size(), 2u);
}

// An unknown type is tolerated here because the station must still answer such an ASDU; the other
// decode errors fail the test.
ASDU decoded(std::vector<uint8_t> b) {
  ASDU a;
  kel::Err e = Decode(b, a);
  EXPECT_TRUE(!e || e.SameAs(ErrUnknownType())) << e.Text();
  return a;
}

TEST(Answer, RefusalsAndCommands) {
  auto refuse = [](uint32_t, double) { return kel::Err::New("no"); };
  std::vector<std::pair<uint32_t, double>> calls;
  // Records what reaches the handler, so the check after the loop can show which cases were
  // stopped before it.
  CommandFunc accept = [&](uint32_t ioa, double v) {
    calls.push_back({ioa, v});
    return kel::Err();
  };
  struct Case {
    const char* name;
    ASDU in;
    bool active;
    CommandFunc cmd;
    int cot;  // -1: no answer
    bool negative;
  } cases[] = {
      {"foreign common address", {kCScNa1, 6, false, 7, {{5, 0, 1}}}, true, accept, 46, true},
      {"before start", {kCScNa1, 6, false, 1, {{5, 0, 1}}}, false, accept, -1, false},
      {"deactivation", {kCScNa1, 8, false, 1, {{5, 0, 1}}}, true, accept, 45, true},
      {"two objects", {kCScNa1, 6, false, 1, {{5, 0, 1}, {6, 0, 1}}}, true, accept, 45, true},
      {"no handler", {kCScNa1, 6, false, 1, {{5, 0, 1}}}, true, nullptr, 7, true},
      {"handler refuses", {kCSeNc1, 6, false, 1, {{5, 0, 2.5}}}, true, refuse, 7, true},
      {"handler accepts", {kCSeNc1, 6, false, 0xFFFF, {{9, 0, 72.5}}}, true, accept, 7, false},
      {"measured value", {kMMeNc1, 3, false, 1, {{5, 0, 1}}}, true, accept, 44, true},
      // Types the station does not serve are mirrored as received, cause 44.
      {"clock sync", decoded({103, 1, 6, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}), true, accept, 44,
       true},
      {"counter interrogation", decoded({101, 1, 6, 0, 1, 0, 0, 0, 0, 5}), true, accept, 44, true},
      {"read", decoded({102, 1, 5, 0, 1, 0, 0xE9, 0x03, 0}), true, accept, 44, true},
      {"clock sync before start", decoded({103, 1, 6, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}),
       false, accept, -1, false},
      {"unknown type built here", {103, 6, false, 1, {}}, true, accept, -1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s;
    Answer(
        c.in, c.active, 1, [] { return mixed(1, 1); }, c.cmd, s.f());
    if (c.cot < 0) {
      EXPECT_TRUE(s.out.empty());
      continue;
    }
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].COT, c.cot);
    EXPECT_EQ(s.out[0].Negative, c.negative);
    EXPECT_EQ(s.out[0].Type, c.in.Type);
    EXPECT_EQ(s.out[0].CA, c.in.CA);
    EXPECT_EQ(s.out[0].Points, c.in.Points);
    // Only cases built from received bytes have these to compare; the hand-written ones leave Raw
    // empty.
    if (!c.in.Raw.empty()) {
      // The mirror is the received ASDU with only the cause byte changed.
      auto wire = Encode(s.out[0]);
      ASSERT_TRUE(wire) << wire.err().Text();
      std::vector<uint8_t> want = c.in.Raw;
      // Byte 2 holds the cause: the negative bit 0x40 with 44 (0x2C) gives 0x6C, whatever cause
      // was received, 5 for the read and 6 for the others.
      want[2] = static_cast<uint8_t>(0x40 | 44);
      EXPECT_EQ(*wire, want);
    }
  }
  // Six cases before the accepted one or beside it also pass this handler or none, yet one call is
  // recorded: a foreign address, an inactive link, a deactivation or a second object must never
  // operate anything.
  EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, double>>{{9, 72.5}}));
}

struct Served {
  Server srv;
  std::string addr;
  std::mutex mu;
  std::vector<std::string> events;
  // The setup runs after the defaults, so a test can override them, and before Listen, since the
  // server's fields must be set by then.
  explicit Served(std::function<void(Server&)> setup = nullptr) {
    srv.CA = 1;
    srv.Points = [] { return mixed(2, 3); };
    srv.OnRefused = [this](const std::string& p) { note("refused " + p); };
    srv.OnConnected = [this](const std::string& p) { note("connected " + p); };
    srv.OnDisconnected = [this](const std::string& p) { note("disconnected " + p); };
    if (setup) setup(srv);
    // Port 0 lets the system pick a free port; Listen gives back the real one for the masters to
    // dial.
    auto a = srv.Listen("127.0.0.1:0");
    EXPECT_TRUE(a) << a.err().Text();
    addr = a.value_or("");
  }
  void note(std::string s) {
    std::lock_guard lk(mu);
    events.push_back(std::move(s));
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
};

// Tests the condition before looking at the clock, so it runs at least once, and again after each
// 5 ms sleep. Gives false once the wait has passed.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds wait = 3s) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Server, ServesOverTCP) {
  Served s;
  EXPECT_NE(s.addr, "127.0.0.1:0");
  Master m(s.addr);
  ASSERT_TRUE(m.Ok());
  // The dial can succeed before the server has counted the connection, hence the polling.
  ASSERT_TRUE(eventually([&] { return s.srv.Clients() == 1; }));
  ASDU gi{kCIcNa1, kCotActivation, false, 1, {{0, kCIcNa1}}, 20};
  // Before STARTDT: no answer, and nothing published.
  ASSERT_FALSE(m.L().Send(gi));
  s.srv.Publish(mixed(1, 1));
  // Silence cannot be waited for, so give a wrong answer time to arrive before checking that none
  // did.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m.Got().empty());
  ASSERT_FALSE(m.L().Start(2s));
  ASSERT_FALSE(m.L().Send(gi));
  // Two singles and three floats fit one ASDU each; with confirmation and termination that is
  // four.
  auto got = m.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].Type, kMSpNa1);
  EXPECT_EQ(got[2].Type, kMMeNc1);
  EXPECT_EQ(got[3].COT, kCotActTerm);
  m.Clear();
  const auto t = core::WallTime(std::chrono::seconds(1717323330));
  // The points go in as the untimed types and must come out as their timed counterparts, with time
  // and invalid mark kept.
  s.srv.Publish({{13, kMSpNa1, 1, false, t}, {12, kMMeNc1, 2.5, true, t}});
  got = m.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, kMSpTb1);
  EXPECT_EQ(got[0].COT, kCotSpontaneous);
  EXPECT_EQ(got[1].Type, kMMeTf1);
  EXPECT_EQ(got[1].Points[0].Time, t);
  EXPECT_TRUE(got[1].Points[0].Invalid);
  // Close returns only after the serving tasks have ended, so the count and the events below need
  // no polling.
  s.srv.Close();
  EXPECT_TRUE(m.WaitClosed());
  EXPECT_EQ(s.srv.Clients(), 0u);
  auto ev = s.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].rfind("connected 127.0.0.1:", 0), 0u);
  EXPECT_EQ(ev[1].rfind("disconnected 127.0.0.1:", 0), 0u);
}

TEST(Server, RefusedMasterIsClosedBeforeAnyFrame) {
  Served s([](Server& v) { v.Admit = [](const std::string&) { return false; }; });
  Master m(s.addr);
  // The dial itself succeeds even for a refused master, because the server decides only after
  // accepting the TCP connection.
  ASSERT_TRUE(m.Ok());
  EXPECT_TRUE(m.WaitClosed());
  EXPECT_TRUE(m.Got().empty());
  ASSERT_TRUE(eventually([&] { return s.Events().size() == 1; }));
  EXPECT_EQ(s.Events()[0].rfind("refused 127.0.0.1:", 0), 0u);
  EXPECT_EQ(s.srv.Clients(), 0u);
}

TEST(Server, ListenFailureIsReturned) {
  kel::testing::HeldPort held;
  Server srv;
  srv.Points = [] { return std::vector<Point>{}; };
  auto r = srv.Listen("127.0.0.1:" + std::to_string(held.Port()));
  EXPECT_FALSE(r);
}

TEST(Server, ASlowMasterHoldsNobody) {
  Served s([](Server& v) { v.LinkTiming.Window = 300ms; });
  // The slow master starts data transfer, then never acknowledges anything.
  Timing deaf;
  deaf.Tick = 1h;
  deaf.W = 1 << 20;
  Master slow(s.addr, deaf);
  Master fast(s.addr);
  ASSERT_TRUE(slow.Ok() && fast.Ok());
  ASSERT_FALSE(slow.L().Start(2s));
  ASSERT_FALSE(fast.L().Start(2s));
  int rounds = 0;
  core::Duration worst{0};
  // 400 rounds of at least 2 ms take 0.8 s or more, well past the 300 ms window, so the slow link
  // has time to fail inside the loop.
  for (; rounds < 400 && !slow.L().Done().Done(); rounds++) {
    auto t0 = std::chrono::steady_clock::now();
    s.srv.Publish({{uint32_t(rounds + 1), kMMeNc1, double(rounds), false, core::WallTime{}}});
    // The longest single Publish call: it must stay short while one link is stuck, since
    // publishing only queues.
    worst = std::max<core::Duration>(worst, std::chrono::steady_clock::now() - t0);
    std::this_thread::sleep_for(2ms);  // a fast tick; the slow master still falls behind
  }
  EXPECT_LT(worst, 100ms);
  // The fast master got every change, within a second of the last.
  auto got = fast.WaitFor(size_t(rounds), 1s);
  EXPECT_EQ(got.size(), size_t(rounds)) << fast.L().Err().Text() << " / " << slow.L().Err().Text();
  // The slow one made no progress within the window and was dropped.
  EXPECT_TRUE(eventually([&] { return slow.L().Done().Done(); }));
  EXPECT_TRUE(eventually([&] { return s.srv.Clients() == 1; }));
}

// A machine stopping sends thousands of changes in one tick: a master that acknowledges
// gets them all and keeps its link; only the one that never acknowledges is dropped.
TEST(Server, ABurstReachesAFastMasterWhole) {
  Served s([](Server& v) { v.LinkTiming.Window = 500ms; });
  Timing deaf;
  deaf.Tick = 1h;
  deaf.W = 1 << 20;
  Master slow(s.addr, deaf);
  Master fast(s.addr);
  ASSERT_TRUE(slow.Ok() && fast.Ok());
  ASSERT_FALSE(slow.L().Start(2s));
  ASSERT_FALSE(fast.L().Start(2s));
  ASSERT_TRUE(eventually([&] { return s.srv.Clients() == 2; }));
  constexpr int kPoints = 4000;
  std::vector<Point> burst;
  for (int i = 0; i < kPoints; i++)
    burst.push_back({uint32_t(i + 1), kMMeNc1, double(i), true, core::WallTime{}});
  s.srv.Publish(burst);
  // Rounds up: 4000 points at 15 each give (4000 + 14) / 15 = 267 ASDUs, the last with 10 points.
  // That is far below kOutgoingBacklog, so the backlog limit plays no part here.
  const size_t asdus = (kPoints + kPointsPerASDU - 1) / kPointsPerASDU;
  auto got = fast.WaitFor(asdus, 20s);
  ASSERT_EQ(got.size(), asdus) << fast.L().Err().Text();
  // Counts through the addresses across ASDU borders, so a lost, repeated or reordered point shows
  // up; after the last one it stands at 4001.
  uint32_t next = 1;
  for (const ASDU& a : got)
    for (const Point& p : a.Points) EXPECT_EQ(p.IOA, next++);
  EXPECT_EQ(next, uint32_t(kPoints + 1));
  EXPECT_TRUE(eventually([&] { return slow.L().Done().Done(); }, 10s));
  EXPECT_TRUE(eventually([&] { return s.srv.Clients() == 1; }));
  EXPECT_FALSE(fast.L().Err());
  // The kept link still carries the next change.
  fast.Clear();
  s.srv.Publish({{1, kMMeNc1, 1.5, false, core::WallTime{}}});
  EXPECT_EQ(fast.WaitFor(1).size(), 1u);
}

TEST(Server, FloodOfRequestsFailsTheLink) {
  // Declared before the fixture, so it outlives the server tasks that read it.
  std::atomic<bool> release{false};
  Served s([&](Server& v) {
    v.OnCommand = [&](uint32_t, double) {
      while (!release) std::this_thread::sleep_for(1ms);
      return kel::Err();
    };
  });
  Master m(s.addr);
  ASSERT_TRUE(m.Ok());
  ASSERT_FALSE(m.L().Start(2s));
  // This command occupies the handler, which spins until released; the ones after it can only
  // queue.
  ASSERT_FALSE(m.L().Send({kCScNa1, 6, false, 1, {{1, 0, 1}}}));
  // 20 more are enough to pass the 16 that may wait. The loop ends early once the link has failed.
  for (int i = 0; i < 20 && !m.L().Err(); i++) m.L().Send({kCScNa1, 6, false, 1, {{1, 0, 1}}});
  EXPECT_TRUE(m.WaitClosed());
  // The serving task stuck in the handler cannot end before this, so the count would not drop and
  // closing the server would wait for it.
  release = true;
  EXPECT_TRUE(eventually([&] { return s.srv.Clients() == 0; }));
}

}  // namespace
}  // namespace kel::platform::iec104
