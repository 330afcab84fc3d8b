// The OPC UA probe against the independent server of the npm package node-opcua-server
// (test/peers/opcua, installed by scripts/setup), on 127.0.0.1 at a port the test picks.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/testing/child.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/discovery/discovery.hpp"
#include "internal/platform/opcua/client.hpp"

namespace kel::discovery {
namespace {

using namespace std::chrono_literals;

TEST(OPCUAPeer, ApplicationNameAsDetail) {
  const std::string dir = KEL_OPCUA_PEER_DIR;
  const std::string installed = dir + "/node_modules/node-opcua-server";
  ASSERT_EQ(::access(installed.c_str(), F_OK), 0)
      << "test/peers/opcua is not installed: run scripts/setup";
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const std::string pki = ::testing::TempDir() + "kel-opcua-pki-" + std::to_string(::getpid());
  const int port = ::kel::testing::FreePort();
  ::kel::testing::Child server(
      {"node", dir + "/endpoint_server.js", std::to_string(port), "Kel press 7", pki});
  ASSERT_TRUE(server.Started());
  std::string line;
  // The server may print other lines before it reports ready; up to 20 are read, each awaited for
  // at most 60 s.
  for (int i = 0; i < 20 && line != "ready"; ++i) line = server.ReadLine(60s);
  ASSERT_EQ(line, "ready");

  const std::string real = "127.0.0.1:" + std::to_string(port);
  platform::netx::DialFunc dial =
      [&](const core::Context& ctx, const std::string& addr,
          core::Duration limit) -> Result<std::unique_ptr<platform::netx::Conn>> {
    EXPECT_EQ(addr, "127.0.0.1:4840");
    return platform::netx::DialTCP(ctx, real, limit);
  };
  Probe opcua;
  for (Probe& p : DefaultProbes())
    if (p.Protocol == "opcua") opcua = p;
  auto detail = opcua.Check(core::Context(), dial, "127.0.0.1:4840", 2s);
  ASSERT_TRUE(detail) << detail.err().Text();
  EXPECT_EQ(*detail, "Kel press 7");

  auto [ctx, cancel] = core::WithTimeout(core::Context(), 5s);
  // Asks again without a dial function, straight at the real port, to look at the endpoint fields
  // the probe discards.
  auto eps = platform::opcua::GetEndpoints(ctx, "opc.tcp://" + real, 2s);
  cancel();
  ASSERT_TRUE(eps) << eps.err().Text();
  ASSERT_FALSE(eps->empty());
  EXPECT_EQ((*eps)[0].SecurityPolicyUri, platform::opcua::kSecurityPolicyNone);
  // Mode 1 is None in the OPC UA enumeration, matching the policy above.
  EXPECT_EQ((*eps)[0].SecurityMode, 1u);
  EXPECT_FALSE((*eps)[0].UserIdentityTokens.empty());
  std::filesystem::remove_all(pki);
}

}  // namespace
}  // namespace kel::discovery
