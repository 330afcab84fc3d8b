// The RTU client over pseudo-terminals (our serial layer end to end) and the RTU
// transport's line timing with a recording clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/core/testing/context.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/frame.hpp"
#include "internal/platform/modbus/testutil_test.hpp"
#include "internal/platform/modbus/transport.hpp"

namespace kel::platform::modbus {
namespace {

using namespace std::chrono_literals;
using testing::Hex;

using kel::testing::kBg;

// A device on the master side of a pseudo-terminal: collects a request frame (8 bytes
// for the requests used here) and answers through respond.
class PtyDevice {
 public:
  using Respond = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& req, int n)>;
  // If no pseudo-terminal can be opened, the name stays empty and no thread starts; a test can
  // check Name() to notice this.
  explicit PtyDevice(Respond respond) : respond_(std::move(respond)) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    name_ = name;
    thread_ = std::thread([this] {
      std::vector<uint8_t> req;
      int n = 0;
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        // Waiting at most 20 ms lets the loop look at stop_ regularly, so the destructor's join
        // does not hang on a quiet line.
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[256];
        ssize_t got = ::read(master_, buf, sizeof buf);
        if (got <= 0) continue;
        // One read may bring only part of a request, so bytes gather here until at least 8 are
        // present. The whole buffer then counts as one request.
        req.insert(req.end(), buf, buf + got);
        if (req.size() < 8) continue;
        // The count starts at 1 and rises with every request handed over, answered or not, so a
        // responder can script its replies by number.
        auto out = respond_(req, ++n);
        req.clear();
        if (!out.empty()) (void)!::write(master_, out.data(), out.size());
      }
    });
  }
  // The thread must end before the descriptors close, because it polls and reads the master side
  // until it sees stop_.
  ~PtyDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  const std::string& Name() const { return name_; }

 private:
  Respond respond_;
  // The slave side stays open here too, so the master does not see a hang-up while the client has
  // the port closed.
  int master_ = -1, slave_ = -1;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Wraps a payload into a complete frame with its checksum; four payload bytes make a frame of
// eight.
std::vector<uint8_t> rtu(uint8_t unit, uint8_t fc, std::vector<uint8_t> payload) {
  std::vector<uint8_t> out;
  AssembleRTUFrame(Pdu{unit, fc, std::move(payload)}, &out);
  return out;
}

TEST(ModbusRTU, SerialExchangesAndRecovery) {
  PtyDevice dev([](const std::vector<uint8_t>& req, int n) -> std::vector<uint8_t> {
    // The checksum travels low byte first, so the last byte of the request is the high half. A
    // damaged request gets no answer.
    if (Crc16(std::span(req).first(req.size() - 2)) != (req[req.size() - 2] | req.back() << 8))
      return {};
    switch (n) {
      case 1:
        return rtu(req[0], 3, Hex("04 12 34 ab cd"));
      case 2:
        return Hex("5a a5 5a a5 5a a5 5a a5 5a");  // line noise
      case 3:
        return rtu(req[0], 3, Hex("04 00 01 00 02"));
      case 4:
        return {};  // no answer
      case 5:
        return rtu(req[0], 0x83, Hex("02"));
      case 6:
        return rtu(req[0] + 1, 3, Hex("04 00 01 00 02"));  // another unit
      default:
        // Strips unit, function code and checksum, then frames the rest again. This echo is the
        // proper reply to both the masked register write and the single coil write at the end of
        // the test.
        return rtu(req[0], req[1], std::vector<uint8_t>(req.begin() + 2, req.end() - 2));
    }
  });
  ASSERT_FALSE(dev.Name().empty());
  ClientConfiguration conf;
  conf.URL = "rtu://" + dev.Name();
  conf.Speed = 115200;
  conf.Timeout = 150ms;
  testing::LogCapture log;
  conf.Logger = log.Sink();
  auto cl = *NewClient(conf);
  ASSERT_FALSE(cl->Open(kBg));
  ASSERT_FALSE(cl->SetUnitId(17));

  auto r = cl->ReadRegisters(kBg, 0, 2, RegType::HoldingRegister);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(*r, std::vector<uint16_t>({0x1234, 0xabcd}));

  r = cl->ReadRegisters(kBg, 0, 2, RegType::HoldingRegister);
  ASSERT_FALSE(r);
  // Which error noise causes depends on the check it fails first, so any of the three will do.
  EXPECT_TRUE(Is(r.err(), ErrProtocolError()) || Is(r.err(), ErrBadCRC()) ||
              Is(r.err(), ErrShortFrame()))
      << r.err().Text();

  r = cl->ReadRegisters(kBg, 0, 2, RegType::HoldingRegister);  // the line was flushed
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(*r, std::vector<uint16_t>({1, 2}));

  auto t0 = std::chrono::steady_clock::now();
  r = cl->ReadRegisters(kBg, 0, 2, RegType::HoldingRegister);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(), "request timed out");
  // The limit is 150 ms; the wide bound tolerates a slow machine but still catches a client that
  // keeps waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(Is(r.err(), ErrRequestTimedOut()));

  r = cl->ReadRegisters(kBg, 0, 2, RegType::HoldingRegister);
  ASSERT_FALSE(r);
  // 0x83 is function code 3 with the exception bit set, and its payload byte 2 means illegal data
  // address.
  EXPECT_TRUE(Is(r.err(), ErrIllegalDataAddress()));

  r = cl->ReadRegisters(kBg, 0, 2, RegType::HoldingRegister);
  ASSERT_FALSE(r);
  // The frame is valid but comes from unit 18, while the request went to unit 17.
  EXPECT_TRUE(Is(r.err(), ErrBadUnitId()));

  EXPECT_FALSE(cl->WriteMaskedRegister(kBg, 40, 0xfff0, 0x0005));
  EXPECT_FALSE(cl->WriteCoil(kBg, 3, true));
  EXPECT_FALSE(cl->Close());
}

TEST(ModbusRTU, SecondOpenOfAPortFails) {
  PtyDevice dev([](const std::vector<uint8_t>&, int) { return std::vector<uint8_t>{}; });
  ClientConfiguration conf;
  conf.URL = "rtu://" + dev.Name();
  conf.Logger = DiscardLog();
  auto a = *NewClient(conf);
  auto b = *NewClient(conf);
  // The first client keeps the port open while the second tries, so the second must fail with an
  // error that mentions "busy".
  ASSERT_FALSE(a->Open(kBg));
  Err e = b->Open(kBg);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("busy"), std::string::npos) << e.Text();
}

// Records sleeps and moves its time by exactly what was slept.
class RecordingClock final : public core::Clock {
 public:
  core::WallTime Now() const override { return {}; }
  core::SteadyTime Steady() const override { return t_; }
  bool Sleep(const core::Context&, core::Duration d) const override {
    sleeps.push_back(d);
    t_ += d;
    return true;
  }
  // Moves time without recording a sleep, to stand for an idle line.
  void Advance(core::Duration d) { t_ += d; }
  mutable std::vector<core::Duration> sleeps;

 private:
  mutable core::SteadyTime t_ = core::SteadyTime(std::chrono::hours(1));
};

TEST(ModbusRTU, LineTiming) {
  const auto tm = RTUTimingFor(9600);
  auto good = rtu(1, 6, Hex("00 01 00 03"));
  auto bad = good;
  // Flipping one bit of the last byte damages only the checksum; the rest still matches the good
  // reply.
  bad.back() ^= 1;
  // The transport takes ownership below. This raw pointer is kept to add chunks and inspect
  // writes, and is valid only while the transport holds the link.
  auto* link = new testing::ScriptLink({good, bad, good});
  RecordingClock clock;
  auto t = NewRTUTransport(std::unique_ptr<Link>(link), "x", 9600, 1s, DiscardLog(), clock);
  const Pdu req{1, 6, Hex("00 01 00 03")};

  // First request: no silence owed yet; after the 8-byte frame, 8 characters plus t3.5.
  ASSERT_TRUE(t->ExecuteRequest(req));
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 8 * tm.t1 + tm.t35);

  // Straight after the response: t3.5 of silence first.
  clock.sleeps.clear();
  // The clock moves only by sleeps and Advance, so no time has passed since the last response and
  // the full silence is still owed.
  auto r = t->ExecuteRequest(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.err(), ErrBadCRC()));
  ASSERT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(clock.sleeps[0], tm.t35);
  EXPECT_EQ(clock.sleeps[1], 8 * tm.t1 + tm.t35);
  EXPECT_EQ(clock.sleeps[2], 256 * tm.t1);  // a bad frame: wait out a longest frame, flush

  // A request well after the last activity owes no silence.
  clock.sleeps.clear();
  clock.Advance(1s);
  // The flush after the bad frame drops what was waiting on the link, so the next good reply is
  // queued here.
  link->chunks.push_back(good);
  ASSERT_TRUE(t->ExecuteRequest(req));
  ASSERT_EQ(clock.sleeps.size(), 1u);
  // One write for each of the three requests: a frame goes out in a single piece, and recovery
  // writes nothing.
  EXPECT_EQ(link->writes.size(), 3u);
  EXPECT_EQ(link->writes[0], rtu(1, 6, Hex("00 01 00 03")));
}

}  // namespace
}  // namespace kel::platform::modbus
