// nodebench through node-opcua-client (label peer): Objects shows Line1 with six
// variables, Setpoint reads 1200 and keeps a written 1300, Speed refuses a write, and a
// subscription delivers Speed as it moves.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <map>

#include "internal/core/testing/child.hpp"
#include "internal/core/testing/program.hpp"

namespace {

using namespace std::chrono_literals;

TEST(NodebenchPeer, NodeOpcuaClientBrowsesReadsWritesAndSubscribes) {
  kel::testing::Program p({KEL_NODEBENCH, "-port", "0"});
  auto line = p.ReadLine();
  ASSERT_TRUE(line);
  const auto at = line->find("opc.tcp://");
  const auto end = line->find(' ', at);
  ASSERT_NE(at, std::string::npos);
  const std::string url = line->substr(at, end - at);

  const std::string pki = ::testing::TempDir() + "kel-nodebench-peer-" + std::to_string(::getpid());
  setenv("KEL_PKI", pki.c_str(), 1);
  kel::testing::Child child({"node", std::string(KEL_OPCUA_PEER_DIR) + "/client.js", url, "None",
                             "None", "browse:i=85", "browse:ns=1;s=Line1",
                             "read:ns=1;s=Line1.Setpoint", "write:ns=1;s=Line1.Setpoint=Int32:1300",
                             "read:ns=1;s=Line1.Setpoint", "write:ns=1;s=Line1.Speed=Double:5",
                             "subscribe:ns=1;s=Line1.Speed:2"});
  ASSERT_TRUE(child.Started());
  std::map<std::string, std::vector<boost::json::object>> out;
  for (int i = 0; i < 200; ++i) {
    std::string l = child.ReadLine(60s);
    if (l.empty()) break;
    if (!l.starts_with("{")) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(l, ec);
    if (ec || !v.is_object() || !v.as_object().contains("step")) continue;
    out[std::string(v.as_object()["step"].as_string())].push_back(v.as_object());
  }
  ASSERT_EQ(out["connect"].size(), 1u);
  EXPECT_NE(boost::json::serialize(out["browse:i=85"].at(0)).find(R"("name":"Line1")"),
            std::string::npos);
  EXPECT_EQ(out["browse:ns=1;s=Line1"].at(0)["refs"].as_array().size(), 6u);
  auto& reads = out["read:ns=1;s=Line1.Setpoint"];
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0]["type"], "Int32");
  EXPECT_EQ(reads[0]["value"].to_number<int64_t>(), 1200);
  EXPECT_EQ(reads[1]["value"].to_number<int64_t>(), 1300);
  EXPECT_EQ(out["write:ns=1;s=Line1.Setpoint=Int32:1300"].at(0)["status"].to_number<uint32_t>(),
            0u);
  EXPECT_EQ(out["write:ns=1;s=Line1.Speed=Double:5"].at(0)["status"].to_number<uint32_t>(),
            0x803B0000u);
  auto& notes = out["subscribe:ns=1;s=Line1.Speed:2"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["type"], "Double");
  EXPECT_NE(notes[0]["value"], notes[1]["value"]);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
