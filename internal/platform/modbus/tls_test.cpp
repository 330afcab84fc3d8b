#include <gtest/gtest.h>

#include <chrono>

#include "internal/core/testing/context.hpp"
#include "internal/platform/modbus/client.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/server.hpp"
#include "internal/platform/modbus/testutil_test.hpp"

namespace kel::platform::modbus {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TestPKI;
using testing::UTF8StringDER;

using kel::testing::kBg;

class TLSFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki = new TestPKI(TestPKI::Make("Plant CA"));
    other = new TestPKI(TestPKI::Make("Other CA"));
  }
  static void TearDownTestSuite() {
    delete pki;
    delete other;
  }
  void SetUp() override {
    handler = std::make_shared<testing::MemoryHandler>();
    ServerConfiguration sc;
    sc.URL = "tcp+tls://127.0.0.1:0";
    sc.TLSServerCert = pki->server;
    sc.TLSClientCAs = pki->caPEM;
    sc.Timeout = 5s;
    sc.Logger = serverLog.Sink();
    auto s = NewServer(sc, handler);
    ASSERT_TRUE(s) << serverLog.All();
    server = std::move(*s);
    ASSERT_FALSE(server->Start());
  }
  // Opens a client with cert and root CAs and reads one register; the error, if any.
  Err readWith(const TLSCertificate& cert, const std::string& roots,
               const std::string& host = "127.0.0.1") {
    ClientConfiguration cc;
    std::string port = server->Addr().substr(server->Addr().rfind(':') + 1);
    cc.URL = "tcp+tls://" + host + ":" + port;
    cc.TLSClientCert = cert;
    cc.TLSRootCAs = roots;
    cc.Logger = DiscardLog();
    auto c = NewClient(cc);
    if (!c) return c.err();
    if (Err e = (*c)->Open(kBg)) return e;
    return (*c)->ReadRegisters(kBg, 0, 1, RegType::HoldingRegister).err();
  }
  static TestPKI* pki;
  static TestPKI* other;
  // The log outlives the server, whose threads write to it until Stop.
  LogCapture serverLog;
  std::shared_ptr<testing::MemoryHandler> handler;
  std::unique_ptr<ModbusServer> server;
};
TestPKI* TLSFixture::pki = nullptr;
TestPKI* TLSFixture::other = nullptr;

TEST_F(TLSFixture, RoleFromClientCertificate) {
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> roles;
    std::string want;
    std::string warning;
  };
  const Case cases[] = {
      {"one UTF8String role", {UTF8StringDER("operator")}, "operator", ""},
      {"no role extension", {}, "", ""},
      {"two role extensions",
       {UTF8StringDER("operator"), UTF8StringDER("admin")},
       "",
       "client certificate contains more than one role OIDs"},
      {"an OCTET STRING instead", {{0x04, 0x02, 'o', 'p'}}, "", ""},
      {"a UTF8String whose length runs past the end",
       {{0x0c, 0x09, 'o', 'p'}},
       "",
       "failed to decode Modbus Role extension"},
      {"invalid UTF-8",
       {{0x0c, 0x02, 0xff, 0xfe}},
       "",
       "failed to decode Modbus Role extension: invalid UTF-8 string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serverLog.Clear();
    handler->lastRole = "unset";
    Err e = readWith(pki->Client(c.roles), pki->caPEM);
    ASSERT_FALSE(e) << e.Text() << "\n" << serverLog.All();
    EXPECT_EQ(handler->lastRole, c.want);
    if (!c.warning.empty()) {
      EXPECT_TRUE(serverLog.Has("[warn]: " + c.warning)) << serverLog.All();
    } else {
      EXPECT_EQ(serverLog.All(), "");
    }
  }
}

TEST_F(TLSFixture, PeersAreVerified) {
  // The server's certificate names 127.0.0.1 and localhost.
  EXPECT_FALSE(readWith(pki->Client({}), pki->caPEM, "localhost"));

  // A client whose certificate another CA signed is refused by the server; with TLS 1.3
  // the client may learn it only at its first read.
  Err e = readWith(other->Client({}), pki->caPEM);
  EXPECT_TRUE(e);
  for (int i = 0; i < 100 && !serverLog.Has("TLS handshake with 127.0.0.1:"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(serverLog.Has("[warn]: TLS handshake with 127.0.0.1:")) << serverLog.All();

  // A server that the client's roots do not vouch for is refused by the client.
  e = readWith(pki->Client({}), other->caPEM);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("certificate verify failed"), std::string::npos) << e.Text();
}

TEST(ModbusTLSConfig, BadMaterialIsAConfigurationError) {
  LogCapture log;
  ServerConfiguration sc;
  sc.URL = "tcp+tls://127.0.0.1:0";
  sc.TLSServerCert = {"not a certificate", "not a key"};
  sc.TLSClientCAs = "not a CA";
  sc.Logger = log.Sink();
  auto s = NewServer(sc, std::make_shared<testing::MemoryHandler>());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.err(), ErrConfigurationError()));
  EXPECT_TRUE(log.Has("[error]: tls: load")) << log.All();
}

}  // namespace
}  // namespace kel::platform::modbus
