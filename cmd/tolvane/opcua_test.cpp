// The real program's own OPC UA server, as node-opcua-client sees it.
#include <gmock/gmock.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

// Runs the peer client with its steps; its JSON lines by step.
std::map<std::string, boost::json::object> uaClient(const fs::path& home, const std::string& url,
                                                    const std::vector<std::string>& steps) {
  setenv("KEL_PKI", (home / "peer-pki").c_str(), 1);
  std::vector<std::string> argv{"node", KEL_OPCUA_PEER "/client.js", url, "None", "None"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  kel::testing::Program peer(argv);
  std::map<std::string, boost::json::object> out;
  for (int i = 0; i < 200; ++i) {
    auto line = peer.ReadLine(std::chrono::seconds(60));
    if (!line) break;
    if (!line->starts_with("{")) continue;  // node-opcua's own notices
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec || !v.is_object() || !v.as_object().contains("step")) continue;
    out[std::string(v.as_object().at("step").as_string())] = v.as_object();
  }
  peer.Wait(std::chrono::seconds(30));
  return out;
}

// With security "none": Objects holds the plant, the machine its tags by name, a tag reads
// by its path in any case, and the writes and the server's own name are refused.
TEST_F(Tolvane, OwnOPCUAServerBrowsesAndReadsTheSimulatedMachine) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  auto cfg = migrateAndAddSimulatedMachine();
  ASSERT_TRUE(cfg) << cfg.err().Text();
  // The server's section of the configuration file, on a free loopback port.
  const int uaPort = FreePort();
  {
    std::stringstream ss;
    ss << std::ifstream(home / "config.yaml").rdbuf();
    std::string text = ss.str();
    const size_t at = text.find("opcuaServer:");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find("\n", text.find("security:", at));
    text.replace(at, end - at,
                 "opcuaServer:\n    enabled: true\n    host: \"127.0.0.1\"\n    port: " +
                     std::to_string(uaPort) + "\n    security: none");
    std::ofstream(home / "config.yaml") << text;
  }
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(15s)) << server->Err();
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(uaPort);

  // The machine's values arrive with the first scans; a read waits for a good one.
  std::map<std::string, boost::json::object> out;
  for (int attempt = 0; attempt < 10; ++attempt) {
    out = uaClient(
        home, url,
        {"browse:i=85", "browse:ns=1;s=Kelvanor", "browse:ns=1;s=sim_01", "read:ns=1;s=sim_01.mode",
         "read:ns=1;s=SIM_01.MODE", "read:ns=1;s=KELVANOR", "write:ns=1;s=sim_01.mode=Double:1"});
    auto it = out.find("read:ns=1;s=sim_01.mode");
    if (it != out.end() && it->second.contains("status") &&
        it->second.at("status").to_number<uint32_t>() == 0)
      break;
  }
  ASSERT_TRUE(out.count("connect")) << "no connect line";
  EXPECT_NE(boost::json::serialize(out["browse:i=85"]).find(R"("id":"ns=1;s=Kelvanor")"),
            std::string::npos)
      << out["browse:i=85"];
  EXPECT_NE(boost::json::serialize(out["browse:ns=1;s=Kelvanor"]).find(R"("name":"sim_01")"),
            std::string::npos)
      << out["browse:ns=1;s=Kelvanor"];
  std::vector<std::string> names;
  for (const auto& r : out["browse:ns=1;s=sim_01"]["refs"].as_array())
    names.emplace_back(r.as_object().at("name").as_string());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << ::testing::PrintToString(names);
  EXPECT_THAT(names, ::testing::Contains("mode"));
  auto& mode = out["read:ns=1;s=sim_01.mode"];
  EXPECT_EQ(mode["status"].to_number<uint32_t>(), 0u) << mode;
  EXPECT_EQ(mode["type"], "Double") << mode;
  EXPECT_EQ(out["read:ns=1;s=SIM_01.MODE"]["value"], mode["value"]);
  EXPECT_EQ(out["read:ns=1;s=KELVANOR"]["status"].to_number<uint32_t>(), 0x80340000u);
  EXPECT_EQ(out["write:ns=1;s=sim_01.mode=Double:1"]["status"].to_number<uint32_t>(), 0x803B0000u);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
