/*
 * Tests the Modbus client from configuration to wire bytes. The first group checks URL parsing,
 * defaults and request limits without a connection. The ClientServer fixture then runs the client
 * against the project's own server over loopback, and the remaining tests use scripted TCP and UDP
 * peers that answer wrongly, late, partly or not at all. Err is true when it holds a failure, so
 * ASSERT_FALSE on a call that returns Err means that the call must succeed, whereas a Result is
 * true when it holds a value.
 */
#include "internal/platform/modbus/client.hpp"
#include "internal/core/testing/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/fakepeer_test.hpp"
#include "internal/platform/modbus/frame.hpp"
#include "internal/platform/modbus/server.hpp"
#include "internal/platform/modbus/testutil_test.hpp"

namespace kel::platform::modbus {
namespace {

using namespace std::chrono_literals;
using testing::Hex;
using testing::LogCapture;
using testing::MBAPReply;

using kel::testing::kBg;

// Each row gives a URL and a parity and lists the configuration that New must produce. Nothing is
// opened, so the ports and hosts need not exist.
TEST(ModbusClient, URLSchemesAndDefaults) {
  struct Case {
    std::string url;
    unsigned parity;
    TransportType type;
    unsigned speed, dataBits, stopBits;
    core::Duration timeout;
    std::string addr;
  };
  // The rtu rows show the stop bits following the parity: 2 without parity, 1 with even or odd.
  // The network RTU rows get a speed but keep 0 data and stop bits, and the IPv6 row shows that
  // only the first "://" splits the URL.
  const Case cases[] = {
      {"tcp://10.0.0.5:502", 0, TransportType::TCP, 0, 0, 0, 1s, "10.0.0.5:502"},
      {"rtu://COM3", 0, TransportType::RTU, 19200, 8, 2, 300ms, "COM3"},
      {"rtu://COM3", 1, TransportType::RTU, 19200, 8, 1, 300ms, "COM3"},
      {"rtu:///dev/ttyUSB0", 2, TransportType::RTU, 19200, 8, 1, 300ms, "/dev/ttyUSB0"},
      {"rtuovertcp://gw:4001", 0, TransportType::RTUOverTCP, 19200, 0, 0, 1s, "gw:4001"},
      {"rtuoverudp://gw:4001", 0, TransportType::RTUOverUDP, 19200, 0, 0, 1s, "gw:4001"},
      {"udp://[fe80::1]:502", 0, TransportType::UDP, 0, 0, 0, 1s, "[fe80::1]:502"},
  };
  for (const auto& c : cases) {
    ClientConfiguration conf;
    conf.URL = c.url;
    conf.Parity = c.parity;
    auto cl = NewClient(conf);
    ASSERT_TRUE(cl) << c.url;
    const auto& got = (*cl)->Configuration();
    EXPECT_EQ((*cl)->Type(), c.type) << c.url;
    EXPECT_EQ(got.URL, c.addr);
    EXPECT_EQ(got.Speed, c.speed) << c.url;
    EXPECT_EQ(got.DataBits, c.dataBits) << c.url;
    EXPECT_EQ(got.StopBits, c.stopBits) << c.url;
    EXPECT_EQ(got.Timeout, c.timeout) << c.url;
  }
  // Set values are kept.
  ClientConfiguration conf;
  conf.URL = "rtu://COM3";
  conf.Speed = 9600;
  // Without parity the default would be 2, so a kept 1 proves that the set value was not
  // overwritten.
  conf.StopBits = 1;
  conf.Timeout = 50ms;
  auto cl = NewClient(conf);
  ASSERT_TRUE(cl);
  EXPECT_EQ((*cl)->Configuration().Speed, 9600u);
  EXPECT_EQ((*cl)->Configuration().StopBits, 1u);
  EXPECT_EQ((*cl)->Configuration().Timeout, 50ms);
}

// Compares the whole log text, so each failure must write exactly one line, and its prefix must
// show the address without the scheme.
TEST(ModbusClient, ConfigurationErrors) {
  struct Case {
    std::string url;
    // Left empty in the rows that fail before the TLS checks are reached.
    bool tlsMaterial[2];  // cert, CAs
    std::string log;
  };
  const Case cases[] = {
      {"10.0.0.5:502",
       {},
       "modbus-client(10.0.0.5:502) [error]: missing client type in URL '10.0.0.5:502'\n"},
      {"ftp://10.0.0.5:502",
       {},
       "modbus-client(10.0.0.5:502) [error]: unsupported client type 'ftp'\n"},
      {"tcp+tls://h:802",
       {false, true},
       "modbus-client(h:802) [error]: missing client certificate\n"},
      {"tcp+tls://h:802",
       {true, false},
       "modbus-client(h:802) [error]: missing CA/server certificate\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ClientConfiguration conf;
    conf.URL = c.url;
    conf.Logger = log.Sink();
    // New tests the material only for presence, so placeholder text is enough to get past each
    // check.
    if (c.tlsMaterial[0]) conf.TLSClientCert = {"cert", "key"};
    if (c.tlsMaterial[1]) conf.TLSRootCAs = "cas";
    auto cl = NewClient(conf);
    ASSERT_FALSE(cl) << c.url;
    EXPECT_TRUE(Is(cl.err(), ErrConfigurationError()));
    EXPECT_EQ(log.All(), c.log);
  }
}

// Every operation with a limit is called just beyond it and must fail with the parameter error and
// its own log line.
TEST(ModbusClient, RequestLimitsSendNothing) {
  // The client is never opened: a request that passed its checks would fail with
  // "not open" instead.
  LogCapture log;
  ClientConfiguration conf;
  conf.URL = "tcp://127.0.0.1:1";
  conf.Logger = log.Sink();
  auto c = *NewClient(conf);
  // 1969 bits and 124 registers are one above the write limits. The two-element vectors fit by
  // size but run past the end when written at address 65535.
  std::vector<bool> noBits, manyBits(1969), twoBits(2);
  std::vector<uint16_t> noRegs, manyRegs(124), twoRegs(2);
  struct Case {
    std::function<Err()> op;
    std::string log;
  };
  // The row with register type 2 also has quantity 0 and expects the message about the type, which
  // pins the order of the checks. For the reads, 65530 + 10 - 1 = 65539 is past 0xffff.
  const Case cases[] = {
      {[&] { return c->ReadCoils(kBg, 0, 0).err(); }, "quantity of coils/discrete inputs is 0"},
      {[&] { return c->ReadDiscreteInputs(kBg, 0, 2001).err(); },
       "quantity of coils/discrete inputs exceeds 2000"},
      {[&] { return c->ReadCoils(kBg, 65530, 10).err(); },
       "end coil/discrete input address is past 0xffff"},
      {[&] { return c->ReadRegisters(kBg, 0, 0, static_cast<RegType>(2)).err(); },
       "unexpected register type (2)"},
      {[&] { return c->ReadRegisters(kBg, 0, 0, RegType::HoldingRegister).err(); },
       "quantity of registers is 0"},
      {[&] { return c->ReadRegisters(kBg, 0, 126, RegType::InputRegister).err(); },
       "quantity of registers exceeds 125"},
      {[&] { return c->ReadRegisters(kBg, 65530, 10, RegType::HoldingRegister).err(); },
       "end register address is past 0xffff"},
      {[&] { return c->WriteCoils(kBg, 0, noBits); }, "quantity of coils is 0"},
      {[&] { return c->WriteCoils(kBg, 0, manyBits); }, "quantity of coils exceeds 1968"},
      {[&] { return c->WriteCoils(kBg, 65535, twoBits); }, "end coil address is past 0xffff"},
      {[&] { return c->WriteRegisters(kBg, 0, noRegs); }, "quantity of registers is 0"},
      {[&] { return c->WriteRegisters(kBg, 0, manyRegs); }, "quantity of registers exceeds 123"},
      {[&] { return c->WriteRegisters(kBg, 65535, twoRegs); },
       "end register address is past 0xffff"},
  };
  for (const auto& cs : cases) {
    // Without clearing, a line logged by an earlier row could satisfy this one, as both register
    // operations share the "past 0xffff" message.
    log.Clear();
    Err e = cs.op();
    EXPECT_TRUE(Is(e, ErrUnexpectedParameters())) << cs.log << ": " << e.Text();
    EXPECT_TRUE(log.Has("[error]: " + cs.log)) << log.All();
  }
  // At the edge the request goes out (and fails only for want of a connection).
  EXPECT_FALSE(Is(c->ReadRegisters(kBg, 65535, 1, RegType::HoldingRegister).err(),
                  ErrUnexpectedParameters()));
}

// Our client against our server, over TCP.
class ClientServer : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so the tests can use server and
  // client without checking them.
  void SetUp() override {
    handler = std::make_shared<testing::MemoryHandler>(65536);
    ServerConfiguration sc;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The server must be
    // started before Addr is used for the client's URL.
    sc.URL = "tcp://127.0.0.1:0";
    sc.Logger = serverLog.Sink();
    auto s = NewServer(sc, handler);
    ASSERT_TRUE(s) << s.err().Text();
    server = std::move(*s);
    ASSERT_FALSE(server->Start());
    ClientConfiguration cc;
    cc.URL = "tcp://" + server->Addr();
    cc.Logger = clientLog.Sink();
    auto c = NewClient(cc);
    ASSERT_TRUE(c);
    client = std::move(*c);
    ASSERT_FALSE(client->Open(kBg));
  }
  LogCapture serverLog, clientLog;  // outlive the server and client that write to them
  std::shared_ptr<testing::MemoryHandler> handler;
  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  std::unique_ptr<ModbusServer> server;
  std::unique_ptr<ModbusClient> client;
};

// Writes go through the client and are read back through it, while the read-only tables are filled
// directly in the handler. The separate address ranges keep one step from disturbing another.
TEST_F(ClientServer, EveryFunctionCode) {
  handler->discretes[100] = true;
  handler->input[200] = 0x4242;
  ASSERT_FALSE(client->WriteCoil(kBg, 10, true));
  std::vector<bool> bits(20);
  // Written from coil 30, these two bits set coils 30 and 49, the first and last of the block. 20
  // bits need a third, partly filled data byte.
  bits[0] = bits[19] = true;
  ASSERT_FALSE(client->WriteCoils(kBg, 30, bits));
  // Starting at coil 10, index 0 is coil 10, index 20 is coil 30 and index 39 is coil 49. The
  // count of 3 shows that no other coil in the range was touched.
  auto coils = client->ReadCoils(kBg, 10, 40);
  ASSERT_TRUE(coils) << coils.err().Text();
  EXPECT_TRUE((*coils)[0]);
  EXPECT_TRUE((*coils)[20]);
  EXPECT_TRUE((*coils)[39]);
  EXPECT_EQ(std::count(coils->begin(), coils->end(), true), 3);

  // Starts one below the input that is set, so an address shifted by one would show up as {true,
  // false}.
  auto di = client->ReadDiscreteInputs(kBg, 99, 2);
  ASSERT_TRUE(di);
  EXPECT_EQ(*di, std::vector<bool>({false, true}));

  const uint16_t regs[] = {1, 2, 3};
  // The single write fills register 5 and the block write 6 to 8, so one read of four covers both.
  ASSERT_FALSE(client->WriteRegister(kBg, 5, 0xbeef));
  ASSERT_FALSE(client->WriteRegisters(kBg, 6, regs));
  auto hr = client->ReadRegisters(kBg, 5, 4, RegType::HoldingRegister);
  ASSERT_TRUE(hr);
  EXPECT_EQ(*hr, std::vector<uint16_t>({0xbeef, 1, 2, 3}));
  auto ir = client->ReadRegisters(kBg, 200, 1, RegType::InputRegister);
  ASSERT_TRUE(ir);
  EXPECT_EQ((*ir)[0], 0x4242);

  handler->holding[40] = 0x1234;
  // 0x1234 AND 0x00f0 is 0x0030; 0x0f05 AND NOT 0x00f0 stays 0x0f05; together they give 0x0f35.
  ASSERT_FALSE(client->WriteMaskedRegister(kBg, 40, 0x00f0, 0x0f05));
  EXPECT_EQ(handler->holding[40], 0x0f35);

  // The largest requests, at the top of the address space.
  auto top = client->ReadRegisters(kBg, 65535 - 124, 125, RegType::HoldingRegister);
  // Registers 65411 to 65535: the full 125 ending exactly at the last address, which an off-by-one
  // in the range check would refuse.
  EXPECT_TRUE(top) << top.err().Text();
  EXPECT_TRUE(client->ReadCoils(kBg, 0, 2000));
  EXPECT_FALSE(client->WriteCoils(kBg, 0, std::vector<bool>(1968, true)));
  EXPECT_FALSE(client->WriteRegisters(kBg, 0, std::vector<uint16_t>(123, 7)));

  // Unit ids go out as set.
  ASSERT_FALSE(client->SetUnitId(42));
  ASSERT_TRUE(client->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister));
  EXPECT_EQ(handler->holdingCalls.back().UnitId, 42);
}

// Sets the error that the handler returns and checks what the client makes of the exception sent
// back. Known Modbus errors survive the round trip unchanged.
TEST_F(ClientServer, ExceptionsComeBackAsErrors) {
  handler->failWith = ErrServerDeviceBusy();
  auto r = client->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.err(), ErrServerDeviceBusy()));
  // An error with no Modbus code of its own must reach the client as a device failure.
  handler->failWith = Err::New("something else");
  EXPECT_TRUE(Is(client->WriteCoil(kBg, 1, true), ErrServerDeviceFailure()));
  handler->failWith = ErrIllegalDataAddress();
  EXPECT_TRUE(Is(client->WriteRegister(kBg, 1, 1), ErrIllegalDataAddress()));
  // The connection stays usable after exceptions.
  handler->failWith = {};
  EXPECT_TRUE(client->ReadCoils(kBg, 0, 1));
}

// Each row scripts a peer's answer to the same read of one register from unit 7. An empty wantErr
// means that the client must get past the bad frame and return 0x2a; otherwise the error text must
// match. A valid payload is 02 00 2a: byte count, then the register.
TEST(ModbusClientHostile, ResponsesThatDoNotFit) {
  struct Case {
    std::string name;
    testing::FakeTCPPeer::Respond respond;
    std::string wantErr;
  };
  const Case cases[] = {
      {"stray transaction id first",
       [](const std::vector<uint8_t>& got) {
         // The last argument shifts the transaction id away from the request's. The stray frame
         // carries 9 and the matching one 0x2a, so the value read tells which of them was used.
         auto a = MBAPReply(got, 7, 3, Hex("02 00 09"), 5);
         auto b = MBAPReply(got, 7, 3, Hex("02 00 2a"));
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       ""},
      {"only stray transaction ids",
       [](const std::vector<uint8_t>& got) { return MBAPReply(got, 7, 3, Hex("02 00 09"), 1); },
       "request timed out"},
      {"protocol id 1 is skipped",
       [](const std::vector<uint8_t>& got) {
         auto a = MBAPReply(got, 7, 3, Hex("02 00 09"));
         // Byte 3 is the low byte of the protocol id, which is 0 for Modbus. Such a frame is
         // skipped like one with a foreign transaction id, not reported as an error.
         a[3] = 1;
         auto b = MBAPReply(got, 7, 3, Hex("02 00 2a"));
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       ""},
      {"exception from the gateway's own unit 0xFF",
       [](const std::vector<uint8_t>& got) { return MBAPReply(got, 0xff, 0x83, Hex("0b")); },
       "gateway target device failed to respond"},
      {"normal response from unit 8",
       [](const std::vector<uint8_t>& got) { return MBAPReply(got, 8, 3, Hex("02 00 2a")); },
       "bad unit id"},
      {"normal response from unit 0xFF",
       [](const std::vector<uint8_t>& got) { return MBAPReply(got, 0xff, 3, Hex("02 00 2a")); },
       "bad unit id"},
      {"exception with two bytes",
       [](const std::vector<uint8_t>& got) { return MBAPReply(got, 7, 0x83, Hex("02 00")); },
       "protocol error"},
      {"byte count off by one",
       [](const std::vector<uint8_t>& got) { return MBAPReply(got, 7, 3, Hex("01 00 2a")); },
       "protocol error"},
      {"other function code",
       [](const std::vector<uint8_t>& got) { return MBAPReply(got, 7, 4, Hex("02 00 2a")); },
       "protocol error"},
      {"length field 65535",
       [](const std::vector<uint8_t>& got) {
         auto a = MBAPReply(got, 7, 3, Hex("02 00 2a"));
         // Bytes 4 and 5 are the length field. The client must refuse the value at once, as
         // waiting for 65535 bytes would end in a time-out instead of the expected protocol error.
         a[4] = a[5] = 0xff;
         return a;
       },
       "protocol error"},
      {"truncated, then the device goes quiet",
       [](const std::vector<uint8_t>& got) {
         auto a = MBAPReply(got, 7, 3, Hex("02 00 2a"));
         // The full frame has 11 bytes: 7 of header, the function code and 3 of payload. Cutting
         // it to 9 withholds just the register, and the open connection leaves only the time-out
         // to end the wait.
         a.resize(9);
         return a;
       },
       "request timed out"},
      {"no answer", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
       "request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeTCPPeer peer(c.respond);
    LogCapture log;
    ClientConfiguration conf;
    conf.URL = "tcp://" + peer.Addr();
    // Short, because the rows with quiet or stray answers wait for it to run out.
    conf.Timeout = 150ms;
    conf.Logger = log.Sink();
    auto cl = *NewClient(conf);
    ASSERT_FALSE(cl->Open(kBg));
    // Must match the unit in the scripted answers; with the initial id 1, even the valid ones
    // would fail as a bad unit id.
    ASSERT_FALSE(cl->SetUnitId(7));
    auto r = cl->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.err().Text();
      EXPECT_EQ((*r)[0], 0x2a);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.err().Text(), c.wantErr);
    }
    // The first request on a connection has transaction id 1, and the shift of 5 makes the stray
    // one 6.
    if (c.name == "stray transaction id first") {
      EXPECT_TRUE(
          log.Has("[warn]: received unexpected transaction id (expected 0x0001, "
                  "received 0x0006)"))
          << log.All();
    }
  }
}

// Checks both directions of a write: the bytes that leave the client, and its verdict on the echo.
// Wrong or short echoes must give a protocol error although the request itself went out correctly.
TEST(ModbusClientHostile, WritesOnTheWireAndTheirEchoes) {
  struct Case {
    std::string name;
    std::function<Err(ModbusClient&)> op;
    std::string sent;  // unit, function code and payload of the request
    std::string echo;  // payload the device answers with; empty: the request's own
    bool ok;
  };
  const Case cases[] = {
      {"mask write", [](ModbusClient& c) { return c.WriteMaskedRegister(kBg, 40, 0xfff0, 0x0005); },
       "01 16 00 28 ff f0 00 05", "", true},
      {"mask write, OR mask echoed wrong",
       [](ModbusClient& c) { return c.WriteMaskedRegister(kBg, 40, 0xfff0, 0x0005); },
       "01 16 00 28 ff f0 00 05", "00 28 ff f0 00 04", false},
      {"mask write, short echo",
       [](ModbusClient& c) { return c.WriteMaskedRegister(kBg, 40, 0xfff0, 0x0005); },
       "01 16 00 28 ff f0 00 05", "00 28 ff f0", false},
      {"coil on", [](ModbusClient& c) { return c.WriteCoil(kBg, 3, true); }, "01 05 00 03 ff 00",
       "", true},
      {"coil on, echoed off", [](ModbusClient& c) { return c.WriteCoil(kBg, 3, true); },
       "01 05 00 03 ff 00", "00 03 00 00", false},
      {"register", [](ModbusClient& c) { return c.WriteRegister(kBg, 1, 0xbeef); },
       "01 06 00 01 be ef", "", true},
      {"registers, quantity echoed wrong",
       [](ModbusClient& c) {
         const uint16_t v[] = {1, 2};
         return c.WriteRegisters(kBg, 1, v);
       },
       "01 10 00 01 00 02 04 00 01 00 02", "00 01 00 03", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by the peer's callback and read by the test, hence the mutex around both uses.
    std::vector<uint8_t> seen;
    std::mutex mu;
    testing::FakeTCPPeer peer([&](const std::vector<uint8_t>& got) {
      std::lock_guard lk(mu);
      seen = got;
      // Unit id and function code sit at offsets 6 and 7, so a shorter request has nothing to
      // build an answer from.
      if (got.size() < 8) return std::vector<uint8_t>{};
      std::vector<uint8_t> payload(got.begin() + 8, got.end());
      if (!c.echo.empty()) payload = Hex(c.echo);
      if (got[7] == 0x10 && c.echo.empty()) payload.resize(4);
      return MBAPReply(got, got[6], got[7], payload);
    });
    ClientConfiguration conf;
    conf.URL = "tcp://" + peer.Addr();
    conf.Logger = DiscardLog();
    auto cl = *NewClient(conf);
    ASSERT_FALSE(cl->Open(kBg));
    Err e = c.op(*cl);
    // An empty Err means success, so !e is compared with ok directly.
    EXPECT_EQ(!e, c.ok) << e.Text();
    if (!c.ok) {
      EXPECT_TRUE(Is(e, ErrProtocolError())) << e.Text();
    }
    std::lock_guard lk(mu);
    ASSERT_GE(seen.size(), 7u);
    // Skips transaction id, protocol id and length, so the comparison starts at the unit id.
    EXPECT_EQ(testing::ToHex(std::span(seen).subspan(6)), c.sent);
    // Protocol id 0 and the length of what follows.
    EXPECT_EQ(testing::ToHex(std::span(seen).subspan(2, 4)),
              fmt::format("00 00 00 {:02x}", seen.size() - 6));
  }
}

// Closing in the middle of a frame must be told apart from silence: the error is a closed
// connection, not a time-out.
TEST(ModbusClientHostile, PeerClosesMidFrame) {
  testing::FakeTCPPeer peer(
      [](const std::vector<uint8_t>& got) {
        auto a = MBAPReply(got, 1, 3, Hex("02 00 2a"));
        // Leaves the 7-byte header and the function code, while the length field still promises
        // the payload.
        a.resize(8);
        return a;
      },
      /*closeAfterReply=*/true);
  ClientConfiguration conf;
  conf.URL = "tcp://" + peer.Addr();
  conf.Logger = DiscardLog();
  auto cl = *NewClient(conf);
  ASSERT_FALSE(cl->Open(kBg));
  auto r = cl->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(), "unexpected EOF");
  EXPECT_EQ(NetFaultOf(r.err()), NetFault::Closed);
  // Once closed, later requests fail the same way instead of hanging.
  r = cl->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister);
  ASSERT_FALSE(r);
  EXPECT_EQ(NetFaultOf(r.err()), NetFault::Closed) << r.err().Text();
}

// Covers three ways for a context to end an exchange: cancelled during the wait, deadline reached
// during the wait, and ended before the call. Each must give the context's own error, not a
// time-out or a link error.
TEST(ModbusClientHostile, ContextEndsTheWait) {
  testing::FakeTCPPeer peer([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
  ClientConfiguration conf;
  conf.URL = "tcp://" + peer.Addr();
  // Far longer than the 2 s bound below, so only the cancellation can end the wait in time.
  conf.Timeout = 10s;
  conf.Logger = DiscardLog();
  auto cl = *NewClient(conf);
  ASSERT_FALSE(cl->Open(kBg));

  auto [ctx, cancel] = core::WithCancel(kBg);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = cl->ReadRegisters(ctx, 0, 1, RegType::HoldingRegister);
  // Joined before the fatal assertion: returning early with a joinable thread would terminate the
  // whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.err(), core::Canceled())) << r.err().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  auto [dctx, dcancel] = core::WithTimeout(kBg, 80ms);
  // Runs on the connection that was just interrupted, so it also shows that the interrupt was
  // cleared; a leftover one would end this call as cancelled instead of at its deadline.
  r = cl->ReadRegisters(dctx, 0, 1, RegType::HoldingRegister);
  dcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.err(), core::DeadlineExceeded())) << r.err().Text();

  // A context that is already done sends nothing.
  auto [done, doneCancel] = core::WithCancel(kBg);
  doneCancel();
  EXPECT_TRUE(Is(cl->WriteRegister(done, 0, 1), core::Canceled()));
}

TEST(ModbusClientHostile, LateAnswerAfterCancellationIsSkipped) {
  // The device answers every request 100 ms late; a cancelled request's late answer
  // must not be taken for the next one's.
  std::atomic<int> n{0};
  testing::FakeTCPPeer peer([&n](const std::vector<uint8_t>& got) {
    std::this_thread::sleep_for(100ms);
    // The register holds the running number of the answer, so the value tells which request it was
    // made for.
    return MBAPReply(got, 1, 3, {0x02, 0x00, uint8_t(++n)});
  });
  ClientConfiguration conf;
  conf.URL = "tcp://" + peer.Addr();
  conf.Logger = DiscardLog();
  auto cl = *NewClient(conf);
  ASSERT_FALSE(cl->Open(kBg));
  // 30 ms ends the first call well before its answer at 100 ms, which leaves that answer to arrive
  // while the second call is waiting.
  auto [ctx, cancel] = core::WithTimeout(kBg, 30ms);
  EXPECT_FALSE(cl->ReadRegisters(ctx, 0, 1, RegType::HoldingRegister));
  cancel();
  auto r = cl->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister);
  ASSERT_TRUE(r) << r.err().Text();
  // A 1 here would be the cancelled request's answer. It arrives first but carries the older
  // transaction id, so the client reads on until its own.
  EXPECT_EQ((*r)[0], 2);
}

TEST(ModbusClientNet, OpenFailuresAreClassified) {
  // A port nobody listens on: refused.
  std::string addr;
  {
    // The listener lives only in this block. Once it is gone, its address is a port that was just
    // free, which is what makes the refusal likely to come from a closed port.
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  ClientConfiguration conf;
  conf.URL = "tcp://" + addr;
  conf.Logger = DiscardLog();
  auto cl = *NewClient(conf);
  Err e = cl->Open(kBg);
  ASSERT_TRUE(e);
  EXPECT_EQ(NetFaultOf(e), NetFault::Refused) << e.Text();
  // Requests on a client that never opened fail cleanly.
  EXPECT_TRUE(cl->ReadCoils(kBg, 0, 1).err());
  // Open failed, so there is no transport, and closing is a success that does nothing.
  EXPECT_FALSE(cl->Close());
}

TEST(ModbusClientNet, UDPAndRTUOverUDP) {
  // MBAP over UDP: the 12-byte answer datagram is read as header then body.
  testing::FakeUDPPeer mbap(
      [](const std::vector<uint8_t>& got) { return MBAPReply(got, 1, 3, Hex("04 00 01 00 02")); });
  ClientConfiguration conf;
  conf.URL = "udp://" + mbap.Addr();
  conf.Logger = DiscardLog();
  auto cl = *NewClient(conf);
  ASSERT_FALSE(cl->Open(kBg));
  // Repeats on one socket, because an exchange that left part of a datagram unread would spoil the
  // next.
  for (int i = 0; i < 3; ++i) {
    auto r = cl->ReadRegisters(kBg, 0, 2, RegType::HoldingRegister);
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(*r, std::vector<uint16_t>({1, 2}));
  }

  // Echoes a register write: the bytes between the function code and the two CRC bytes become the
  // payload, and AssembleRTUFrame builds a fresh frame around them.
  testing::FakeUDPPeer rtu([](const std::vector<uint8_t>& got) {
    std::vector<uint8_t> out;
    if (got.size() < 2) return out;
    AssembleRTUFrame(Pdu{got[0], 0x06, std::vector<uint8_t>(got.begin() + 2, got.end() - 2)}, &out);
    return out;
  });
  // The client received a copy of conf, so the original still has its log sink and unset defaults,
  // and only the URL needs replacing.
  conf.URL = "rtuoverudp://" + rtu.Addr();
  auto cr = *NewClient(conf);
  ASSERT_FALSE(cr->Open(kBg));
  // The peer answers with the unit it was sent, so success shows that the new id is used both in
  // the request and in the check.
  ASSERT_FALSE(cr->SetUnitId(9));
  EXPECT_FALSE(cr->WriteRegister(kBg, 3, 0x1234));
}

// A gateway answers three identical reads: correctly, cut short, then correctly again. The last
// one shows that a broken frame does not spoil the connection.
TEST(ModbusClientNet, RTUOverTCP) {
  std::atomic<int> requests{0};
  testing::FakeTCPPeer gw([&requests](const std::vector<uint8_t>& got) {
    std::vector<uint8_t> out;
    ++requests;
    // A read request is 8 bytes: unit, function code, address, quantity and a CRC sent low byte
    // first. Anything else gets no answer, so a badly framed request would show up as a time-out.
    if (got.size() != 8 || Crc16(std::span(got).first(6)) != (got[6] | got[7] << 8)) return out;
    // 4 of the 7 bytes of a full answer. The counter was raised above, so this is the second
    // request.
    if (requests == 2) return Hex("01 03 02 00");  // cut short: the next frame must recover
    AssembleRTUFrame(Pdu{got[0], 0x03, Hex("02 12 34")}, &out);
    return out;
  });
  ClientConfiguration conf;
  conf.URL = "rtuovertcp://" + gw.Addr();
  conf.Timeout = 200ms;
  conf.Logger = DiscardLog();
  auto cl = *NewClient(conf);
  ASSERT_FALSE(cl->Open(kBg));
  auto r = cl->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister);
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ((*r)[0], 0x1234);
  r = cl->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err().Text(), "request timed out");  // the tail never came
  // Any remains of the cut frame must be gone by now, or they would be read as the start of this
  // answer.
  r = cl->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister);
  ASSERT_TRUE(r) << r.err().Text();
}

}  // namespace
}  // namespace kel::platform::modbus
