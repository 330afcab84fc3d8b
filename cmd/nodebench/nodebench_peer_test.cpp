// nodebench through node-opcua-client (label peer): Objects shows Line1 with six
// variables, Setpoint reads 1200 and keeps a written 1300, Speed refuses a write, a
// subscription delivers Speed as it moves, and a walk of the whole address space meets
// only nodes that exist.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <map>

#include "internal/core/testing/child.hpp"
#include "internal/core/testing/program.hpp"

namespace {

using namespace std::chrono_literals;

// The endpoint URL of the start line.
std::string urlOf(kel::testing::Program& p) {
  auto line = p.ReadLine();
  if (!line) return "";
  const auto at = line->find("opc.tcp://");
  if (at == std::string::npos) return "";
  return line->substr(at, line->find(' ', at) - at);
}

// Runs a script of the peer folder with its arguments; its JSON lines by step.
std::map<std::string, std::vector<boost::json::object>> peer(const std::string& script,
                                                             std::vector<std::string> args) {
  const std::string pki = ::testing::TempDir() + "kel-nodebench-peer-" + std::to_string(::getpid());
  setenv("KEL_PKI", pki.c_str(), 1);
  std::vector<std::string> argv{"node", std::string(KEL_OPCUA_PEER_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  kel::testing::Child child(argv);
  EXPECT_TRUE(child.Started());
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
  return out;
}

TEST(NodebenchPeer, NodeOpcuaClientBrowsesReadsWritesAndSubscribes) {
  kel::testing::Program p({KEL_NODEBENCH, "-port", "0"});
  const std::string url = urlOf(p);
  ASSERT_FALSE(url.empty());

  auto out =
      peer("client.js",
           {url, "None", "None", "browse:i=85", "browse:ns=1;s=Line1", "read:ns=1;s=Line1.Setpoint",
            "write:ns=1;s=Line1.Setpoint=Int32:1300", "read:ns=1;s=Line1.Setpoint",
            "write:ns=1;s=Line1.Speed=Double:5", "subscribe:ns=1;s=Line1.Speed:2"});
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

// What a generic client meets walking from Root over every reference, type definition and
// DataType: only nodes that exist, each object and variable naming its type, each type
// linked from its parent.
TEST(NodebenchPeer, WalkFromRootMeetsOnlyNodesThatExist) {
  kel::testing::Program p({KEL_NODEBENCH, "-port", "0"});
  const std::string url = urlOf(p);
  ASSERT_FALSE(url.empty());
  auto out = peer("crawl.js", {url});
  ASSERT_EQ(out["crawl"].size(), 1u);
  auto& walk = out["crawl"][0];
  ASSERT_TRUE(walk.contains("problems")) << walk;
  EXPECT_TRUE(walk["complete"].as_bool());
  EXPECT_EQ(walk["problems"].as_array().size(), 0u) << walk["problems"];
  const auto& nodes = walk["nodes"].as_object();
  for (const char* id : {"ns=1;s=Line1.Speed", "ns=1;s=Line1.Temperature", "ns=1;s=Line1.Setpoint",
                         "ns=1;s=Line1.PartCount", "ns=0;i=2004", "ns=0;i=68", "ns=0;i=1",
                         "ns=0;i=6", "ns=0;i=7", "ns=0;i=10", "ns=0;i=11", "ns=0;i=12"})
    EXPECT_TRUE(nodes.contains(id)) << id << " not reached";

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
