/*
 * Runs a real link on one end of an in-memory pipe and hand-built frames on the other, so the
 * tests check the bytes sent as well as what the link reports. Rig keeps the link's reader going
 * in its own thread and collects the delivered ASDUs under a mutex, while Peer speaks for the far
 * side. Window, idle and read limits are shortened through Timing where a test has to see them
 * pass.
 */
#include "internal/platform/iec104/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/platform/iec104/pipe_test.hpp"

namespace kel::platform::iec104 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The far end of a link, speaking raw frames.
struct Peer {
  std::shared_ptr<testing::PipeEnd> end;

  // Returns an empty vector on time-out or end of stream, which is how tests check for silence.
  // One deadline covers both reads.
  Bytes frame(std::chrono::milliseconds wait = 2000ms) {
    uint8_t h[2];
    auto dl = std::chrono::steady_clock::now() + wait;
    if (end->ReadFull(h, dl)) return {};
    Bytes f(h, h + 2);
    f.resize(2 + h[1]);
    if (end->ReadFull(std::span(f).subspan(2), dl)) return {};
    return f;
  }
  // The ASSERT macro needs a function returning void, and on failure it leaves only this helper.
  // The pipe ignores the write deadline.
  void write(Bytes b) { ASSERT_FALSE(end->Write(b, {})); }
  void i(uint16_t ns, uint16_t nr, Bytes asdu) {
    Bytes f = {kStartByte,
               static_cast<uint8_t>(asdu.size() + 4),
               static_cast<uint8_t>(ns << 1),
               static_cast<uint8_t>(ns >> 7),
               static_cast<uint8_t>(nr << 1),
               static_cast<uint8_t>(nr >> 7)};
    f.insert(f.end(), asdu.begin(), asdu.end());
    write(f);
  }
  void s(uint16_t nr) {
    write({kStartByte, 4, 1, 0, static_cast<uint8_t>(nr << 1), static_cast<uint8_t>(nr >> 7)});
  }
  void u(uint8_t fn) { write({kStartByte, 4, fn, 0, 0, 0}); }
};

uint16_t nrOf(const Bytes& f) { return static_cast<uint16_t>((f[4] | (f[5] << 8)) >> 1); }
uint16_t nsOf(const Bytes& f) { return static_cast<uint16_t>((f[2] | (f[3] << 8)) >> 1); }

// Type 1, one object, cause 3, originator 0, station address 1, object address 5, value 1.
const Bytes kPoint = {1, 1, 3, 0, 1, 0, 5, 0, 0, 1};  // one single point

// A link under test with its reader running, and the raw peer.
struct Rig {
  Peer peer;
  std::unique_ptr<Link> link;
  std::vector<ASDU> got;
  std::mutex mu;
  std::future<kel::Err> run;

  explicit Rig(Timing t = slow()) {
    auto [a, b] = testing::Pipe();
    peer.end = b;
    link = std::make_unique<Link>(
        a, 1s,
        [this](ASDU x) {
          // Runs in the reader's thread while the test reads got from its own.
          std::lock_guard lk(mu);
          got.push_back(std::move(x));
        },
        nullptr, t);
    // The explicit policy matters: a deferred Run would read nothing until someone waited for it.
    run = std::async(std::launch::async, [this] { return link->Run(); });
  }
  ~Rig() {
    // Closing makes the blocked read fail, so Run returns and the wait ends before the members are
    // destroyed.
    link->Close();
    run.wait();
  }
  // Keep-alive out of the way unless a test wants it.
  static Timing slow() {
    Timing t;
    // A long tick does not delay the end of a test, since failing the link interrupts the sleep.
    t.Tick = 1h;
    return t;
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

ASDU point(uint32_t ioa) { return ASDU{kMSpNa1, kCotSpontaneous, false, 1, {{ioa, 0, 1}}}; }

TEST(Link, EightFramesBringOneAcknowledgement) {
  Rig r;
  // Eight is the default W. Frames 0 to 7 arrive, so the answer must name 8 as the next one
  // expected.
  for (uint16_t n = 0; n < 8; n++) r.peer.i(n, 0, kPoint);
  Bytes f = r.peer.frame();
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[2], 0x01);
  EXPECT_EQ(nrOf(f), 8);
  // Nothing more until more frames arrive; a ninth is not yet acknowledged.
  r.peer.i(8, 0, kPoint);
  EXPECT_TRUE(r.peer.frame(100ms).empty());
  EXPECT_EQ(r.count(), 9u);
  // An I-frame we send acknowledges it.
  ASSERT_FALSE(r.link->Send(point(1)));
  f = r.peer.frame();
  EXPECT_EQ(nsOf(f), 0);
  EXPECT_EQ(nrOf(f), 9);
}

TEST(Link, WindowHoldsTheThirteenthSend) {
  Timing t = Rig::slow();
  t.Window = 300ms;
  Rig r(t);
  // Twelve is the default K, so frames 0 to 11 leave without any acknowledgement.
  for (int n = 0; n < 12; n++) ASSERT_FALSE(r.link->Send(point(n + 1)));
  for (int n = 0; n < 12; n++) EXPECT_EQ(nsOf(r.peer.frame()), n);
  auto blocked = std::async(std::launch::async, [&] { return r.link->Send(point(99)); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  const auto acked = std::chrono::steady_clock::now();
  r.peer.s(5);
  ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
  // About 200 ms of the 300 ms window remain when the acknowledgement is sent, so finishing within
  // 150 ms shows that it woke the sender, not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - acked, 150ms);
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(nsOf(r.peer.frame()), 12);
  // Window full again (13 - 5 = 8 out, 4 more fill it); no acknowledgement comes.
  for (int n = 0; n < 4; n++) ASSERT_FALSE(r.link->Send(point(1)));
  kel::Err e = r.link->Send(point(1));
  EXPECT_TRUE(e.SameAs(ErrNoAck())) << e.Text();
  EXPECT_EQ(e.Text(), "iec104: no acknowledgement: timeout");
  EXPECT_TRUE(r.link->Err().SameAs(ErrNoAck()));
  EXPECT_TRUE(r.link->Done().Done());
  // Once the link has failed, Send returns the stored reason without waiting.
  EXPECT_TRUE(r.link->Send(point(1)).SameAs(ErrNoAck()));
}

TEST(Link, CloseReleasesAWaitingSend) {
  Rig r;
  for (int n = 0; n < 12; n++) ASSERT_FALSE(r.link->Send(point(1)));
  auto blocked = std::async(std::launch::async, [&] { return r.link->Send(point(1)); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // The default window is 15 seconds, so the early return comes from the close.
  r.link->Close();
  EXPECT_TRUE(blocked.get().SameAs(ErrLinkClosed()));
}

TEST(Link, OutOfSequenceFrameEndsTheLink) {
  Rig r;
  for (uint16_t n = 0; n < 4; n++) r.peer.i(n, 0, kPoint);
  r.peer.i(5, 0, kPoint);
  kel::Err e = r.run.get();
  // get() leaves the future without a state, and the destructor of Rig waits on it, so a fresh one
  // is put in its place.
  r.run = std::async([] { return kel::Err(); });
  EXPECT_EQ(e.Text(), "iec104: frame 5 arrived, expected 4");
  EXPECT_EQ(r.count(), 4u);
}

TEST(Link, FramingFaults) {
  // The last case has a valid header and the expected number 0, so it passes the framing and
  // sequence checks and fails in the decoder.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"start byte", {0x67, 4, 1, 0, 0, 0}, "iec104: not an APCI frame"},
      {"length 3", {0x68, 3, 1, 0, 0, 0}, "iec104: not an APCI frame"},
      {"I-frame without ASDU", {0x68, 4, 0, 0, 0, 0}, "iec104: short ASDU"},
  };
  for (auto& c : cases) {
    Rig r;
    r.peer.write(c.bytes);
    kel::Err e = r.run.get();
    r.run = std::async([] { return kel::Err(); });
    EXPECT_EQ(e.Text(), c.want) << c.name;
  }
}

TEST(Link, SequenceNumbersWrap) {
  Rig r;
  // The peer acknowledges what it reads, so our sends never run out of window.
  std::atomic<int> seen{0};
  std::thread reader([&] {
    // Two frames more than the 32768 numbers, so the count passes 32767 and goes on with 0 and 1.
    for (int n = 0; n < 32770; n++) {
      Bytes f = r.peer.frame();
      if (f.empty() || (f[2] & 1)) continue;
      EXPECT_EQ(nsOf(f), n % 32768);
      seen++;
      // An acknowledgement names the next frame expected: after 32767 that is 0.
      r.peer.s(static_cast<uint16_t>((n + 1) % 32768));
    }
  });
  for (int n = 0; n < 32770; n++) {
    ASSERT_FALSE(r.link->Send(point(1)));
  }
  reader.join();
  EXPECT_EQ(seen.load(), 32770);
  // And V(R): the peer numbers its frames through the wrap.
  for (int n = 0; n < 32770; n++) r.peer.i(static_cast<uint16_t>(n % 32768), 0, kPoint);
  // Delivery happens in the reader's thread, so this polls for up to about 10 seconds. The link's
  // S-frames go unread meanwhile; the pipe has no size limit, so they block nobody.
  for (int n = 0; n < 2000 && r.count() < 32770; n++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r.count(), 32770u);
  EXPECT_FALSE(r.link->Err());
}

TEST(Link, UFramesAreAnsweredAlsoBeforeStart) {
  std::vector<uint8_t> us;
  std::mutex mu;
  auto [a, b] = testing::Pipe();
  Peer peer{b};
  // Built without Rig, which passes no U-frame callback.
  Link link(
      a, 1s, [](ASDU) {},
      [&](uint8_t fn) {
        std::lock_guard lk(mu);
        us.push_back(fn);
      },
      Rig::slow());
  auto run = std::async(std::launch::async, [&] { return link.Run(); });
  peer.u(kTestFRAct);
  EXPECT_EQ(peer.frame(), (Bytes{0x68, 4, kTestFRCon, 0, 0, 0}));
  EXPECT_FALSE(link.Active());
  peer.u(kStartDTAct);
  EXPECT_EQ(peer.frame(), (Bytes{0x68, 4, kStartDTCon, 0, 0, 0}));
  // Can be checked as soon as the answer is read, because the link sets the flag before it sends
  // the confirmation.
  EXPECT_TRUE(link.Active());
  peer.u(kStopDTAct);
  EXPECT_EQ(peer.frame(), (Bytes{0x68, 4, kStopDTCon, 0, 0, 0}));
  EXPECT_FALSE(link.Active());
  // Undefined functions reach the callback and get no answer; the test answer after it
  // shows it was read.
  peer.u(0x33);
  peer.u(kTestFRAct);
  EXPECT_EQ(peer.frame(), (Bytes{0x68, 4, kTestFRCon, 0, 0, 0}));
  link.Close();
  run.wait();
  std::lock_guard lk(mu);
  // The test requests are absent because the link answers them without calling back.
  EXPECT_EQ(us, (std::vector<uint8_t>{kStartDTAct, kStopDTAct, 0x33}));
}

TEST(Link, UnknownTypeIsDeliveredAndAcknowledged) {
  Timing t = Rig::slow();
  // One frame is far below W, so the acknowledgement has to come from the keep-alive tick.
  t.Tick = 20ms;
  Rig r(t);
  r.peer.i(0, 0, {103, 1, 6, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7});
  Bytes f = r.peer.frame();
  EXPECT_EQ(f[2], 0x01);
  EXPECT_EQ(nrOf(f), 1);
  ASSERT_EQ(r.count(), 1u);
  EXPECT_EQ(r.got[0].Type, 103);
  EXPECT_TRUE(r.got[0].Points.empty());
}

TEST(Link, KeepAliveTestsASilentPeerAndGivesUp) {
  Timing t;
  t.Tick = 10ms;
  t.Idle = 200ms;
  // After the first test the idle clock stands at 50 ms, so the second is due 150 ms later; the
  // check below allows 140.
  t.Retest = 50ms;
  t.Read = 500ms;
  const auto start = std::chrono::steady_clock::now();
  Rig r(t);
  Bytes f = r.peer.frame();
  auto first = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f, (Bytes{0x68, 4, kTestFRAct, 0, 0, 0}));
  EXPECT_GE(first, 200ms);
  f = r.peer.frame();
  auto second = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f, (Bytes{0x68, 4, kTestFRAct, 0, 0, 0}));
  EXPECT_GE(second - first, 140ms);
  kel::Err e = r.run.get();
  r.run = std::async([] { return kel::Err(); });
  // The peer never answers, so the reader's 500 ms deadline is what ends the link.
  EXPECT_NE(e.Text().find("timeout"), std::string::npos) << e.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(Link, StartWaitsForTheConfirmation) {
  Rig r;
  auto started = std::async(std::launch::async, [&] { return r.link->Start(1s); });
  EXPECT_EQ(r.peer.frame(), (Bytes{0x68, 4, kStartDTAct, 0, 0, 0}));
  r.peer.u(kStartDTCon);
  EXPECT_FALSE(started.get());
  EXPECT_TRUE(r.link->Active());

  Rig silent;
  kel::Err e = silent.link->Start(50ms);
  EXPECT_EQ(e.Text(), "iec104: no STARTDT confirmation: timeout");
  // A missing confirmation fails the call but not the link.
  EXPECT_FALSE(silent.link->Err());
}

TEST(Link, SendPointsSplitsIntoFifteens) {
  Rig r;
  std::vector<Point> pts(31, Point{7, 0, 1.0});
  ASSERT_FALSE(SendPoints(*r.link, 1, kCotInterrogated, kMMeNc1, pts));
  std::vector<int> counts;
  // Byte 7 follows the six header bytes and the type. Its low seven bits are the object count; the
  // top bit is a flag.
  for (int n = 0; n < 3; n++) counts.push_back(r.peer.frame()[7] & 0x7F);
  EXPECT_EQ(counts, (std::vector<int>{15, 15, 1}));
  EXPECT_FALSE(SendPoints(*r.link, 1, 3, kMMeNc1, {}));
  EXPECT_TRUE(r.peer.frame(50ms).empty());
  // An encoding refusal leaves the link up.
  EXPECT_EQ(SendPoints(*r.link, 1, 3, kMStNa1, pts).Text(), "type 5 is not supported");
  // Send returns the encoding error before it takes a sequence number, so the numbering has no
  // gap.
  EXPECT_FALSE(r.link->Err());
}

}  // namespace
}  // namespace kel::platform::iec104
