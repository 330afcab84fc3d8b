// The driver against the independent OPC UA server of the npm package node-opcua-server
// (test/peers/opcua, installed by scripts/setup) on 127.0.0.1, tried as a new user would:
// every security policy and mode, anonymous and with a user name, token renewal, a
// refused certificate and a wrong password.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/testing/child.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/driver/opcua/opcua.hpp"

namespace kel::driver::opcua {
namespace {

using namespace std::chrono_literals;

// Runs the driver against a real server in a child process, over secured and unsecured
// connections. startPeer launches the server and collects its endpoint and certificate thumbprint
// from its output; driverFor then builds a driver for that endpoint, and readState makes it
// connect and read one value. The accepting server is shared by the tests that need it, while the
// refusing one belongs to a single test.
struct Peer {
  std::unique_ptr<::kel::testing::Child> child;
  std::string endpoint;
  std::string thumbprint;
};

Peer startPeer(const std::string& accept) {
  const std::string dir = KEL_OPCUA_PEER_DIR;
  EXPECT_EQ(::access((dir + "/node_modules/node-opcua-server").c_str(), F_OK), 0)
      << "test/peers/opcua is not installed: run scripts/setup";
  // The mode and the process id in the path keep the accepting and refusing servers, and test
  // processes running side by side, out of each other's certificate folders.
  const std::string pki =
      ::testing::TempDir() + "kel-opcua-peer-" + accept + "-" + std::to_string(::getpid());
  const int port = ::kel::testing::FreePort();
  Peer p;
  p.child = std::make_unique<::kel::testing::Child>(std::vector<std::string>{
      "node", dir + "/secure_server.js", std::to_string(port), pki, accept, "operator", "s3cret"});
  EXPECT_TRUE(p.child->Started());
  std::string line;
  // Reads at most 40 lines, so a chatty server cannot hold the test forever. The thumbprint line
  // must come before "ready", which ends the loop; its prefix is 11 characters long. An empty line
  // or an error stops the wait early, and the check below then fails.
  for (int i = 0; i < 40 && line != "ready"; ++i) {
    line = p.child->ReadLine(60s);
    if (line.starts_with("thumbprint ")) p.thumbprint = line.substr(11);
    if (line.empty() || line.starts_with("error")) break;
  }
  EXPECT_EQ(line, "ready");
  p.endpoint = "opc.tcp://127.0.0.1:" + std::to_string(port);
  return p;
}

// Started on first use and kept until the process exits, so one server start serves several tests.
const Peer& acceptingPeer() {
  static Peer p = startPeer("accept");
  return p;
}

// One store for all drivers here, so they present the same client certificate and the pair is not
// made again for each connection.
std::shared_ptr<CertStore> store() {
  static auto s = std::make_shared<CertStore>(::testing::TempDir() + "kel-opcua-client-" +
                                              std::to_string(::getpid()));
  return s;
}

std::unique_ptr<Driver> driverFor(const Peer& p, std::map<std::string, std::string> settings) {
  MachineConfig cfg{.Protocol = "opcua", .Timeout = 5s};
  cfg.Settings = std::move(settings);
  // Set last, so the peer's endpoint wins over one in the given settings.
  cfg.Settings["endpoint"] = p.endpoint;
  return std::make_unique<Driver>(cfg, store());
}

// Returns the error of the call if there is one, else the error of the item, else an empty error.
// An INT32 fills two words, so the expected value 0 is {0, 0}.
kel::Err readState(Driver& d) {
  const Item it{.Address = "ns=0;i=2259", .DataType = "INT32"};
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 20s);
  auto v = d.ReadItems(ctx, std::span(&it, 1));
  cancel();
  if (!v) return v.err();
  if ((*v)[0].Err) return (*v)[0].Err;
  EXPECT_EQ((*v)[0].Words, (std::vector<uint16_t>{0, 0}));  // Running
  return {};
}

TEST(OPCUAPeer, EveryPolicyAndModeAnonymousAndWithUserName) {
  const Peer& p = acceptingPeer();
  // Stops here if startup gave no thumbprint, as the secured cases below depend on it.
  ASSERT_EQ(p.thumbprint.size(), 40u);
  {
    auto d = driverFor(p, {});
    EXPECT_FALSE(readState(*d));
    EXPECT_TRUE(d->Health().Connected);
    EXPECT_FALSE(d->Close());
  }
  for (const char* policy : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}) {
    // The lower-case entry checks that the mode is accepted in any case. Three policies, three
    // modes and two logins make 18 connections.
    for (const char* mode : {"Sign", "SignAndEncrypt", "signandencrypt"}) {
      for (bool user : {false, true}) {
        SCOPED_TRACE(std::string(policy) + "/" + mode + (user ? " user" : " anonymous"));
        std::map<std::string, std::string> s = {
            {"securityPolicy", policy}, {"securityMode", mode}, {"serverThumbprint", p.thumbprint}};
        if (user) {
          s["username"] = "operator";
          s["password"] = "s3cret";
        }
        auto d = driverFor(p, s);
        kel::Err e = readState(*d);
        EXPECT_FALSE(e) << e.Text();
        EXPECT_FALSE(d->Close());
      }
    }
  }
}

TEST(OPCUAPeer, PinnedThumbprintAndWrongPassword) {
  const Peer& p = acceptingPeer();
  // No thumbprint is configured, so the connection must fail with a sentence that shows the
  // thumbprint of the server's certificate.
  auto d = driverFor(p, {{"securityPolicy", "Basic256Sha256"}, {"securityMode", "SignAndEncrypt"}});
  kel::Err e = readState(*d);
  ASSERT_TRUE(e);
  EXPECT_EQ(CodeOf(e), "NOT_SUPPORTED");
  EXPECT_NE(e.Text().find("is not trusted yet (thumbprint " + p.thumbprint), std::string::npos)
      << e.Text();
  // The thumbprint is right this time, so the failure comes from the login and not from the
  // certificate check.
  auto bad = driverFor(p, {{"securityPolicy", "Basic256Sha256"},
                           {"securityMode", "SignAndEncrypt"},
                           {"serverThumbprint", p.thumbprint},
                           {"username", "operator"},
                           {"password", "wrong"}});
  e = readState(*bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "NOT_SUPPORTED: The server refused the user name or password.");
  EXPECT_EQ(bad->Health().ErrorCount, 1);
  EXPECT_EQ(bad->SessionForTest(), nullptr);
}

TEST(OPCUAPeer, TokenRenewedAt75Percent) {
  const Peer& p = acceptingPeer();
  auto d = driverFor(p, {{"securityPolicy", "Basic256Sha256"},
                         {"securityMode", "SignAndEncrypt"},
                         {"serverThumbprint", p.thumbprint}});
  // Must come before Connect, which opens the channel with this lifetime. 75 percent of 4000 ms
  // gives a renewal after about 3 s.
  d->SetChannelLifetime(4000);
  ASSERT_FALSE(d->Connect(core::Context()));
  ua::Session* s = d->SessionForTest();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->channel().RevisedLifetimeMs(), 4000u);
  // Two renewals come at about 3 s and 6 s; wait for them, bounded.
  EXPECT_TRUE(s->channel().AwaitRenewals(2, 10s));
  // A read after two renewals shows that the channel still works with the renewed token.
  EXPECT_FALSE(readState(*d));
}

TEST(OPCUAPeer, RefusedCertificate) {
  Peer p = startPeer("refuse");
  auto d = driverFor(p, {{"securityPolicy", "Basic256Sha256"},
                         {"securityMode", "SignAndEncrypt"},
                         {"serverThumbprint", p.thumbprint}});
  kel::Err e = readState(*d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(),
            "NOT_SUPPORTED: The server does not trust Kelvanor's certificate yet. Trust it in the "
            "server's certificate settings, then test again.");
  // The failed connect counts as one error and leaves no session behind.
  EXPECT_EQ(d->Health().ErrorCount, 1);
  EXPECT_EQ(d->SessionForTest(), nullptr);
}

}  // namespace
}  // namespace kel::driver::opcua
