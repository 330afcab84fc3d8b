/*
 * Runs the IEC 104 driver against a small station on loopback and checks address parsing, reads,
 * commands and error texts. Station accepts a link, records each object it receives and lets
 * proto::Answer reply from the points and the command callback a test has set. The driver's values
 * arrive on another thread, so tests poll with eventually() instead of expecting them at once.
 * Delays in the callback are chosen against the driver's time-out to force late or absent
 * confirmations. Further cases use a bare listener that stays silent, or a port where nobody
 * listens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "internal/core/gofmt.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/driver/iec104/iec104.hpp"
#include "internal/platform/iec104/netconn.hpp"
#include "internal/platform/iec104/server.hpp"

namespace kel::driver::iec104 {
namespace {

using namespace std::chrono_literals;

// A station on loopback: one link at a time, answering by the server's rules and
// recording what it received.
struct Station {
  std::unique_ptr<platform::netx::Listener> l;
  std::string addr;
  // Guards got, points, onCommand and link, which the station's threads use. Tests fill points and
  // onCommand without it, so they must do so before a driver connects.
  std::mutex mu;
  std::vector<proto::ASDU> got;
  std::vector<proto::Point> points;
  proto::CommandFunc onCommand;
  std::shared_ptr<proto::Link> link;
  std::thread accept;
  std::atomic<int> accepted{0};

  Station() {
    // Port 0 lets the system pick a free one; addr then holds the real port for Port().
    auto r = platform::netx::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(r);
    l = std::move(*r);
    addr = l->Addr();
    accept = std::thread([this] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        accepted++;
        auto lk = std::make_shared<proto::Link>(std::make_shared<proto::NetConn>(std::move(*c)), 2s,
                                                [this](proto::ASDU a) { handle(a); });
        {
          std::lock_guard g(mu);
          // Published before Run() starts, because handle() takes the link from here to send its
          // answers.
          link = lk;
        }
        // The thread holds its own reference to the link, so a newer connection replacing link
        // does not destroy one that is still running.
        std::thread([lk] { lk->Run(); }).detach();
      }
    });
  }
  ~Station() {
    // Closing the listener makes Accept() fail, which ends the accept loop; without that join()
    // would not return.
    l->Close();
    accept.join();
    std::lock_guard g(mu);
    if (link) link->Close();
    std::this_thread::sleep_for(20ms);
  }
  // Copies what it needs under the lock and answers without it: the points callback locks mu
  // again, which would deadlock, and onCommand may sleep or block while a test calls Got().
  void handle(const proto::ASDU& a) {
    std::shared_ptr<proto::Link> lk;
    proto::CommandFunc cmd;
    {
      std::lock_guard g(mu);
      got.push_back(a);
      lk = link;
      cmd = onCommand;
    }
    proto::Answer(
        a, lk->Active(), 1,
        [this] {
          std::lock_guard g(mu);
          return points;
        },
        cmd, [&](const proto::ASDU& r) { return lk->Send(r); });
  }
  // Sends values unasked, as a station does on a change. The default common address 1 is the one
  // the driver uses when its settings name none.
  void spontaneous(std::vector<proto::Point> p, uint16_t ca = 1) {
    std::shared_ptr<proto::Link> lk;
    {
      std::lock_guard g(mu);
      lk = link;
    }
    ASSERT_TRUE(lk);
    ASSERT_FALSE(lk->Send({proto::kMMeNc1, proto::kCotSpontaneous, false, ca, std::move(p), 0}));
  }
  std::vector<proto::ASDU> Got() {
    std::lock_guard g(mu);
    return got;
  }
  uint16_t Port() const {
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
};

MachineConfig config(const Station& s, core::Duration timeout = 300ms) {
  MachineConfig c;
  c.Protocol = "iec104";
  c.Host = "127.0.0.1";
  c.Port = s.Port();
  c.Timeout = timeout;
  return c;
}

// Tries for about 3 s (600 times 5 ms), then checks one last time and returns that result.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 600 && !f(); i++) std::this_thread::sleep_for(5ms);
  return f();
}

// High word first, the order the tests expect from the driver: 1.0f is 0x3F800000 and gives
// {0x3F80, 0x0000}.
std::vector<uint16_t> floatWords(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return {uint16_t(b >> 16), uint16_t(b)};
}

// Tries both edges of the IOA range: 16777215 (2^24 - 1) is the last one accepted and 16777216 is
// refused. "123456789" already fails on its length, and "1001>0" shows that the command part obeys
// the same limits.
TEST(Address, Grammar) {
  struct Case {
    const char* in;
    uint32_t read, command;  // 0: refused
  } cases[] = {
      {"1001", 1001, 1001},
      {"1001>2001", 1001, 2001},
      {" 1001 ", 1001, 1001},
      {"16777215", 16777215, 16777215},
      {"0", 0, 0},
      {"16777216", 0, 0},
      {"1001>0", 0, 0},
      {"abc", 0, 0},
      {"1001 > 2001", 0, 0},
      {"123456789", 0, 0},
      {"", 0, 0},
      {"-5", 0, 0},
  };
  for (auto& c : cases) {
    auto r = ParseAddress(c.in);
    if (c.read == 0) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(CodeOf(r.err()), kCodeIllegalDataAddress);
      EXPECT_EQ(r.err().Text(), std::string("ILLEGAL_DATA_ADDRESS: ") + core::Quote(c.in) +
                                    " is not an IOA: use e.g. 1001, or 1001>2001 to write to "
                                    "IOA 2001");
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->Read, c.read);
    EXPECT_EQ(r->Command, c.command);
  }
  // Unusable settings fall back to 1 without an error; 65534 is the highest address taken as
  // given.
  for (auto [in, want] : std::vector<std::pair<const char*, int>>{
           {"0", 1}, {"65535", 1}, {"x", 1}, {"7", 7}, {"65534", 65534}, {"-3", 1}}) {
    MachineConfig c;
    c.Settings["commonAddress"] = in;
    EXPECT_EQ(CommonAddress(c), want) << in;
  }
  EXPECT_EQ(CommonAddress(MachineConfig{}), 1);
}

TEST(Driver, ReadsFromTheStore) {
  Station s;
  s.points = {
      {1001, proto::kMMeNc1, 12.7}, {1002, proto::kMSpNa1, 1}, {1003, proto::kMMeNc1, 5, true}};
  Driver d(config(s));
  std::vector<Item> items = {{"1001>2001", "INT16"}, {"1001", "BOOL"},      {"1001", "FLOAT32"},
                             {"1003", "FLOAT32"},    {"1001", "STRING", 4}, {"bad", "INT16"}};
  // This read connects and looks up the values under one hold of mu_, so no answer to the
  // interrogation can slip in between. That makes DEVICE_BUSY certain here.
  auto first = d.ReadItems({}, items);
  ASSERT_TRUE(first) << first.err().Text();
  for (auto& v : *first) {
    // Stops before item 5, whose address is malformed and which has its own check below. The
    // STRING item is still DEVICE_BUSY, since a missing value is noticed before the type is looked
    // at.
    if (&v - first->data() >= 5) break;
    EXPECT_EQ(CodeOf(v.Err), kCodeDeviceBusy) << v.Err.Text();
  }
  EXPECT_EQ(
      (*first)[0].Err.Text(),
      "DEVICE_BUSY: The station has not sent IOA 1001. Check the IOA and the common address.");
  EXPECT_EQ(CodeOf((*first)[5].Err), kCodeIllegalDataAddress);
  EXPECT_TRUE(d.Health().Connected);
  EXPECT_EQ(d.Health().LatencyMs, 0);
  // The interrogation was sent with QOI 20 to common address 1.
  ASSERT_TRUE(eventually([&] { return !s.Got().empty(); }));
  EXPECT_EQ(s.Got()[0].Type, proto::kCIcNa1);
  EXPECT_EQ(s.Got()[0].QOI, 20);
  ASSERT_TRUE(eventually([&] {
    auto x = d.ReadItems({}, items);
    return x && !(*x)[0].Err;
  }));
  auto r = d.ReadItems({}, items);
  ASSERT_TRUE(r);
  // 12.7 read as INT16 is truncated, not rounded, to 12.
  EXPECT_EQ((*r)[0].Words, std::vector<uint16_t>{12});
  EXPECT_EQ((*r)[1].Words, std::vector<uint16_t>{1});
  EXPECT_EQ((*r)[2].Words, floatWords(12.7f));
  EXPECT_EQ((*r)[3].Err.Text(), "DEVICE_FAILURE: The station marks IOA 1003 as invalid.");
  EXPECT_EQ((*r)[4].Err.Text(),
            "ILLEGAL_DATA_VALUE: IEC 104 values are numbers: choose a number or BOOL");
  // Another common address never reaches the store; ours replaces the value.
  s.spontaneous({{1001, 0, 99}}, 2);
  // Sent after the foreign 99 on the same link, so it serves as a marker: once IOA 1003 is valid,
  // the 99 has been handled too, and 1001 still reading 12 proves it was dropped.
  s.spontaneous({{1003, 0, 4}});
  ASSERT_TRUE(eventually([&] {
    auto x = d.ReadItems({}, items);
    return x && !(*x)[3].Err;
  }));
  r = d.ReadItems({}, items);
  EXPECT_EQ((*r)[0].Words, std::vector<uint16_t>{12});
}

TEST(Driver, Commands) {
  Station s;
  s.points = {{1001, proto::kMMeNc1, 0}};
  std::vector<std::pair<uint32_t, double>> calls;
  std::atomic<int> delayMs{0};
  std::atomic<bool> refuse{false};
  // Runs on the station's side before the confirmation goes out, so delayMs postpones the
  // confirmation and an error turns it into a refusal.
  s.onCommand = [&](uint32_t ioa, double v) -> kel::Err {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    if (refuse) return kel::Err::New("no");
    calls.push_back({ioa, v});
    return {};
  };
  Driver d(config(s, 200ms));
  ASSERT_FALSE(d.Connect({}));

  auto sentTypes = [&] {
    std::vector<int> t;
    for (auto& a : s.Got()) {
      if (proto::CommandType(a.Type)) t.push_back(a.Type);
    }
    return t;
  };
  // Mend: a whole number the short float cannot hold is refused before sending.
  Item i32{"1001>2001", "INT32"};
  // The words 0x0100 and 0x0001 make 16777217 (2^24 + 1), the first whole number a single cannot
  // hold.
  kel::Err e = d.WriteItem({}, i32, std::vector<uint16_t>{0x0100, 0x0001});
  EXPECT_EQ(e.Text(),
            "ILLEGAL_DATA_VALUE: 16777217 cannot be sent exactly as an IEC 104 set-point (the "
            "station would get 16777216).");
  // The refusal comes before any use of the connection, so it does not count as a device error.
  EXPECT_EQ(d.Health().ErrorCount, 0);
  EXPECT_FALSE(d.WriteItem({}, i32, std::vector<uint16_t>{0x0100, 0x0000}));
  // 0xFFFF is -1 as INT16 and travels as a scaled set-point, where the INT32 above went as a short
  // float.
  EXPECT_FALSE(d.WriteItem({}, {"1001>2001", "INT16"}, std::vector<uint16_t>{0xFFFF}));
  EXPECT_FALSE(d.WriteItem({}, {"1001>2001", "BOOL"}, std::vector<uint16_t>{1}));
  // These four words are the double 1e300, far above the largest single.
  EXPECT_EQ(d.WriteItem({}, {"1001>2001", "FLOAT64"},
                        std::vector<uint16_t>{0x7E37, 0xE43C, 0x8800, 0x759C})
                .Text(),
            "ILLEGAL_DATA_VALUE: 1e+300 cannot be sent as an IEC 104 set-point.");
  // Three commands for five writes: the two refused values never reached the station.
  EXPECT_EQ(sentTypes(), (std::vector<int>{proto::kCSeNc1, proto::kCSeNb1, proto::kCScNa1}));
  EXPECT_EQ(calls,
            (std::vector<std::pair<uint32_t, double>>{{2001, 16777216}, {2001, -1}, {2001, 1}}));

  refuse = true;
  e = d.WriteItem({}, {"1001>2001", "BOOL"}, std::vector<uint16_t>{0});
  EXPECT_EQ(e.Text(), "NOT_SUPPORTED: The station refused the command to IOA 2001.");
  // A refusal is an answer, so the connection still counts as up.
  EXPECT_TRUE(d.Health().Connected);
  refuse = false;

  // Twice the driver's 200 ms time-out, so the confirmation comes when its waiter has already been
  // removed.
  delayMs = 400;
  e = d.WriteItem({}, {"1001>2001", "BOOL"}, std::vector<uint16_t>{0});
  EXPECT_EQ(e.Text(), "TIMEOUT: The station did not confirm the command to IOA 2001.");
  EXPECT_FALSE(d.Health().Connected);
  delayMs = 0;
  // After the time-out Connected is false although the link still works; a read that succeeds sets
  // it again.
  auto r = d.ReadItems({}, std::vector<Item>{{"1001", "FLOAT32"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(d.Health().Connected);
  EXPECT_EQ(s.accepted.load(), 1);  // the link was kept throughout

  // Text is no command.
  e = d.WriteItem({}, {"1001", "STRING", 2}, std::vector<uint16_t>{0x4142});
  EXPECT_EQ(e.Text(), "ILLEGAL_DATA_VALUE: IEC 104 commands are numbers or on/off.");
}

// Closing the link wakes a write that waits for its confirmation: Close must not wait
// on the write, nor the write on the station.
TEST(Driver, CloseDuringAPendingWriteReturns) {
  Station s;
  s.points = {{1001, proto::kMMeNc1, 0}};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Holds the station inside the command until the gate opens, so no confirmation can end the
  // write.
  s.onCommand = [open](uint32_t, double) -> kel::Err {
    open.wait();
    return {};
  };
  Driver d(config(s, 5s));
  ASSERT_FALSE(d.Connect({}));
  auto write = std::async(std::launch::async, [&] {
    return d.WriteItem({}, {"1001>2001", "BOOL"}, std::vector<uint16_t>{1});
  });
  // Once the station has recorded the command, the write is past its send and has only the
  // confirmation left to wait for.
  ASSERT_TRUE(eventually([&] {
    for (auto& a : s.Got())
      if (proto::CommandType(a.Type)) return true;
    return false;
  }));
  auto closed = std::async(std::launch::async, [&] { (void)d.Close(); });
  // Well inside the driver's 5 s time-out: both return because the link ended.
  ASSERT_EQ(closed.wait_for(4s), std::future_status::ready) << "Close is stuck";
  ASSERT_EQ(write.wait_for(4s), std::future_status::ready) << "the write is stuck";
  EXPECT_TRUE(write.get());
  // Frees the station's thread, which is still blocked in onCommand.
  gate.set_value();
}

// A command the station confirms too late may still be carried out; one that found no
// working link never left.
TEST(Driver, FailedWritesSayWhetherTheCommandLeft) {
  const Item it{"1001>2001", "BOOL"};
  {
    Station s;
    s.points = {{1001, proto::kMMeNc1, 0}};
    std::atomic<bool> carriedOut{false};
    s.onCommand = [&](uint32_t, double) -> kel::Err {
      std::this_thread::sleep_for(400ms);
      carriedOut = true;
      return {};
    };
    Driver d(config(s, 200ms));
    // There is no Connect() before this: the write opens the link itself, then times out at 200 ms
    // while the station needs 400 ms.
    kel::Err e = d.WriteItem({}, it, std::vector<uint16_t>{1});
    EXPECT_EQ(CodeOf(e), "TIMEOUT");
    EXPECT_TRUE(RequestSent(e));
    // Also keeps the test from leaving this block before the callback has used carriedOut, which
    // it holds by reference.
    EXPECT_TRUE(eventually([&] { return carriedOut.load(); }));
  }
  // Refused, and a link whose start the station never answers.
  auto l = platform::netx::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string a = (*l)->Addr();
  const int port = std::stoi(a.substr(a.rfind(':') + 1));
  std::thread acc([&] {
    // Holds the accepted connection open and silent for 300 ms, longer than the driver's 100 ms
    // time-out.
    auto x = (*l)->Accept();
    std::this_thread::sleep_for(300ms);
  });
  Driver quiet(MachineConfig{"iec104", "127.0.0.1", port, 0, 100ms, {}});
  kel::Err e = quiet.WriteItem({}, it, std::vector<uint16_t>{1});
  EXPECT_EQ(CodeOf(e), "TIMEOUT");
  // Same code as the late confirmation above, but here the link never started, so the command was
  // not sent and the error is not marked as sent.
  EXPECT_FALSE(RequestSent(e));
  acc.join();
  (*l)->Close();
  Driver refused(MachineConfig{"iec104", "127.0.0.1", kel::testing::FreePort(), 0, 100ms, {}});
  e = refused.WriteItem({}, it, std::vector<uint16_t>{1});
  EXPECT_EQ(CodeOf(e), "CONNECTION_REFUSED");
  EXPECT_FALSE(RequestSent(e));
}

TEST(Driver, MapsFailures) {
  Driver d(MachineConfig{"iec104", "127.0.0.1", 1, 0, 200ms, {}});
  auto r = d.ReadItems({}, std::vector<Item>{{"1", "INT16"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(),
            "CONNECTION_REFUSED: The station refused the connection on the IEC 104 port.");
  EXPECT_EQ(d.Health().ErrorCount, 1);
  // A listener that never answers STARTDT.
  auto l = platform::netx::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string a = (*l)->Addr();
  MachineConfig c{"iec104", "127.0.0.1", std::stoi(a.substr(a.rfind(':') + 1)), 0, 100ms, {}};
  Driver silent(c);
  std::thread acc([&] {
    auto x = (*l)->Accept();
    std::this_thread::sleep_for(300ms);
  });
  // TCP connects, but the link's start goes unanswered; mapError() gives that the same sentence as
  // a transport time-out.
  kel::Err e = silent.Connect({});
  EXPECT_EQ(e.Text(),
            "TIMEOUT: No reply from the station. Check the IP address and that it accepts this "
            "computer.");
  acc.join();
  (*l)->Close();
}

}  // namespace
}  // namespace kel::driver::iec104
