/*
 * Runs real servers on loopback and checks them from the client's side. The fixture starts a
 * server on a port the system picks, opens raw links to the address it reports, and trades
 * hand-written frames with it; one test uses ModbusClient instead. A completed exchange also
 * serves as synchronisation, since it proves that the server has accepted and listed the
 * connection. The tests cover configuration, bad frames, idle limits, the client limit, restart
 * and a port already taken.
 */
#include "internal/platform/modbus/server.hpp"
#include "internal/core/testing/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/platform/modbus/client.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/frame.hpp"
#include "internal/platform/modbus/netlink.hpp"
#include "internal/platform/modbus/testutil_test.hpp"

namespace kel::platform::modbus {
namespace {

using namespace std::chrono_literals;
using testing::Hex;
using testing::LogCapture;
using testing::ToHex;

using kel::testing::kBg;

TEST(ModbusServerConfig, BadURLsAndTLSMaterial) {
  auto h = std::make_shared<testing::MemoryHandler>();
  struct Case {
    std::string url;
    bool cert, cas;
    std::string log;
  };
  // New opens no socket, so the ports here need not be free or permitted. A missing or unknown
  // scheme fails without a log line. The TLS rows stop at the missing part before any certificate
  // is parsed, which is why the dummy strings below are enough.
  const Case cases[] = {
      {"127.0.0.1:502", false, false, ""},
      {"udp://127.0.0.1:502", false, false, ""},
      {"tcp://", false, false, "modbus-server() [error]: missing host part in URL 'tcp://'\n"},
      {"tcp+tls://127.0.0.1:802", false, true,
       "modbus-server(127.0.0.1:802) [error]: missing server certificate\n"},
      {"tcp+tls://127.0.0.1:802", true, false,
       "modbus-server(127.0.0.1:802) [error]: missing CA/client certificates\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ServerConfiguration conf;
    conf.URL = c.url;
    conf.Logger = log.Sink();
    if (c.cert) conf.TLSServerCert = {"cert", "key"};
    if (c.cas) conf.TLSClientCAs = "cas";
    auto s = NewServer(conf, h);
    ASSERT_FALSE(s) << c.url;
    EXPECT_TRUE(Is(s.err(), ErrConfigurationError()));
    // Comparing the whole log also shows that nothing else was written.
    EXPECT_EQ(log.All(), c.log) << c.url;
  }
  ServerConfiguration conf;
  conf.URL = "tcp://127.0.0.1:0";
  auto s = NewServer(conf, h);
  ASSERT_TRUE(s);
  // Zero values in the configuration are replaced by the defaults, and the stored URL has lost its
  // scheme.
  EXPECT_EQ((*s)->Configuration().Timeout, 120s);
  EXPECT_EQ((*s)->Configuration().MaxClients, 10u);
  EXPECT_EQ((*s)->Configuration().URL, "127.0.0.1:0");
}

// Holds one server with its handler and log. Tests call start first, since raw needs a listening
// server.
class ServerFixture : public ::testing::Test {
 protected:
  // Zero for either argument selects the server's default.
  void start(core::Duration idle = 0s, unsigned maxClients = 0) {
    handler = std::make_shared<testing::MemoryHandler>();
    ServerConfiguration sc;
    sc.URL = "tcp://127.0.0.1:0";
    sc.Timeout = idle;
    sc.MaxClients = maxClients;
    sc.Logger = log.Sink();
    server = std::move(*NewServer(sc, handler));
    // An Err is true when it holds an error, so ASSERT_FALSE means success here and below.
    ASSERT_FALSE(server->Start());
    ASSERT_FALSE(server->Start());  // a second Start does nothing
  }
  // Opens a plain TCP link. The three-second deadline makes a silent server fail the test instead
  // of hanging it.
  std::unique_ptr<Link> raw() {
    auto l = DialTCP(kBg, server->Addr(), 2s);
    EXPECT_TRUE(l) << l.err().Text();
    (*l)->SetDeadline(std::chrono::steady_clock::now() + 3s);
    return std::move(*l);
  }
  // Sends bytes; returns the answer frame as hex, or "closed" when the server hung up.
  static std::string exchange(Link& l, const std::string& hex) {
    auto bytes = Hex(hex);
    if (!l.Write(bytes)) return "write failed";
    // A dropped link can show up as an end of stream or as a closed-connection fault, depending on
    // how the close reaches this side; both count as "closed".
    auto f = ReadMBAPFrame(l, Logger("t", DiscardLog()));
    if (!f)
      return Is(f.err(), ErrEndOfStream()) || NetFaultOf(f.err()) == NetFault::Closed
                 ? "closed"
                 : f.err().Text();
    // Unit id first, then function code and payload. The transaction id goes in front so that each
    // test also checks its echo.
    std::vector<uint8_t> flat{f->pdu.unitId, f->pdu.functionCode};
    flat.insert(flat.end(), f->pdu.payload.begin(), f->pdu.payload.end());
    return fmt::format("txn {:04x}: {}", f->txnId, ToHex(flat));
  }
  LogCapture log;  // outlives the server, whose threads write to it until Stop
  std::shared_ptr<testing::MemoryHandler> handler;
  // Members are destroyed in reverse order, so the server goes first and its destructor stops the
  // threads while the log still exists.
  std::unique_ptr<ModbusServer> server;
};

TEST_F(ServerFixture, HostileRequestsDropTheLink) {
  start();
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The length field counts from the unit id on: 00 06 covers unit, function code and four payload
  // bytes. Exceptions keep the link open, while framing errors and malformed requests close it.
  const Case cases[] = {
      {"read 10 coils from 65530", "00 05 00 00 00 06 09 01 ff fa 00 0a", "txn 0005: 09 81 02"},
      {"function code 8 keeps the link", "00 06 00 00 00 06 01 08 00 00 12 34",
       "txn 0006: 01 88 01"},
      {"length 2: empty request", "00 07 00 00 00 02 01 03", "closed"},
      {"length field 65535", "00 08 00 00 ff ff 01 03 00 00 00 01", "closed"},
      {"length field 0", "00 09 00 00 00 00 01 03", "closed"},
      {"protocol id 1", "00 0a 00 01 00 06 01 03 00 00 00 01", "closed"},
      {"read 0 coils", "00 0b 00 00 00 06 01 01 00 00 00 00", "closed"},
      {"write coil 0x1234", "00 0c 00 00 00 06 01 05 00 01 12 34", "closed"},
      {"registers, quantity 2 byte count 3", "00 0d 00 00 00 0a 01 10 00 00 00 02 03 00 01 00",
       "closed"},
      {"garbage", "de ad be ef de ad be ef de ad be ef", "closed"},
  };
  for (const auto& c : cases) {
    // Each case needs its own link, because most of them end with the server closing it.
    auto l = raw();
    EXPECT_EQ(exchange(*l, c.bytes), c.want) << c.name;
  }
  // This line comes from requests that arrive in a valid frame but are refused, such as reading 0
  // coils; broken frames end the loop silently. It is logged before the link is closed, so it is
  // present once "closed" has been seen.
  EXPECT_TRUE(log.Has("[warn]: protocol error, closing link (client address: '127.0.0.1:"))
      << log.All();
  // After all that the server still serves.
  auto l = raw();
  EXPECT_EQ(exchange(*l, "00 01 00 00 00 06 01 03 00 00 00 01"), "txn 0001: 01 03 02 00 00");
  // The exception in the middle must leave the same link usable for the next request.
  EXPECT_EQ(exchange(*l, "00 02 00 00 00 06 01 08 00 00 00 00"), "txn 0002: 01 88 01");
  EXPECT_EQ(exchange(*l, "ab cd 00 00 00 06 01 03 00 00 00 01"), "txn abcd: 01 03 02 00 00");
}

TEST_F(ServerFixture, IdleClientsAreDropped) {
  start(150ms);
  auto quiet = raw();
  auto half = raw();
  ASSERT_TRUE(half->Write(Hex("00 01 00 00 00 06 01")));  // a frame that never completes
  auto t0 = std::chrono::steady_clock::now();
  uint8_t b[1];
  // Both links go idle at about the same time, so the second read may return at once.
  EXPECT_FALSE(quiet->Read(b));
  EXPECT_FALSE(half->Read(b));
  auto took = std::chrono::steady_clock::now() - t0;
  // The bound is below 150 ms because the server's idle clock may start before t0 is taken. The
  // upper bound stays under the three-second deadline set in raw, so it is the server that ended
  // the links.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

TEST_F(ServerFixture, AtMostMaxClients) {
  start(0s, 3);
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < 3; ++i) {
    links.push_back(raw());
    // Connecting alone proves little, as the system completes it before the server accepts. The
    // answer shows that this client now holds a slot.
    EXPECT_EQ(exchange(*links.back(), "00 01 00 00 00 06 01 03 00 00 00 01"),
              "txn 0001: 01 03 02 00 00");
  }
  // The connection itself still succeeds; the server accepts it and then closes it without
  // answering.
  auto extra = raw();
  EXPECT_EQ(exchange(*extra, "00 01 00 00 00 06 01 03 00 00 00 01"), "closed");
  EXPECT_TRUE(
      log.Has("[warn]: max. number of concurrent connections reached, rejecting 127.0.0.1:"));
  // Once one leaves, a new client is served (the server notices the close shortly).
  links[0]->Close();
  std::string got;
  // The slot is freed by the client's own thread once it notices the close, so this retries up to
  // 100 times, 10 ms apart, rather than expecting it at once.
  for (int i = 0; i < 100 && got != "txn 0001: 01 03 02 00 00"; ++i) {
    std::this_thread::sleep_for(10ms);
    auto again = raw();
    got = exchange(*again, "00 01 00 00 00 06 01 03 00 00 00 01");
  }
  EXPECT_EQ(got, "txn 0001: 01 03 02 00 00");
}

TEST_F(ServerFixture, DefaultLimitOfTenClients) {
  start();
  std::vector<std::unique_ptr<ModbusClient>> clients;
  for (int i = 0; i < 10; ++i) {
    ClientConfiguration cc;
    cc.URL = "tcp://" + server->Addr();
    cc.Logger = DiscardLog();
    clients.push_back(std::move(*NewClient(cc)));
    ASSERT_FALSE(clients.back()->Open(kBg));
    // Waits for an answer so that all ten are counted before the eleventh connects.
    ASSERT_TRUE(clients.back()->ReadCoils(kBg, 0, 1));
  }
  auto extra = raw();
  EXPECT_EQ(exchange(*extra, "00 01 00 00 00 06 01 03 00 00 00 01"), "closed");
  // Turning away the extra client must not disturb those already served.
  for (auto& c : clients) EXPECT_TRUE(c->ReadCoils(kBg, 0, 8));
}

TEST_F(ServerFixture, StopDisconnectsAndStartListensAgain) {
  start();
  auto l = raw();
  EXPECT_EQ(exchange(*l, "00 01 00 00 00 06 01 03 00 00 00 01"), "txn 0001: 01 03 02 00 00");
  ASSERT_FALSE(server->Stop());
  ASSERT_FALSE(server->Stop());  // a second Stop does nothing
  EXPECT_EQ(server->Addr(), "");
  uint8_t b[1];
  // Stop waits for the client threads, so the link is already closed on the server's side here.
  EXPECT_FALSE(l->Read(b));
  ASSERT_FALSE(server->Start());
  // Port 0 is resolved again on each Start, so the port may differ; raw asks the server for the
  // current address.
  auto again = raw();
  EXPECT_EQ(exchange(*again, "00 02 00 00 00 06 01 03 00 00 00 01"), "txn 0002: 01 03 02 00 00");
}

TEST(ModbusServerStart, AddressInUse) {
  auto h = std::make_shared<testing::MemoryHandler>();
  ServerConfiguration conf;
  conf.URL = "tcp://127.0.0.1:0";
  auto a = std::move(*NewServer(conf, h));
  ASSERT_FALSE(a->Start());
  // The address now holds the real port that the first server occupies.
  conf.URL = "tcp://" + a->Addr();
  auto b = std::move(*NewServer(conf, h));
  Err e = b->Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("in use"), std::string::npos) << e.Text();
  // A failed Start leaves the server stopped: no address, and Stop has nothing to do and reports
  // no error.
  EXPECT_EQ(b->Addr(), "");
  EXPECT_FALSE(b->Stop());
}

}  // namespace
}  // namespace kel::platform::modbus
