// The OPC UA server against node-opcua-client (label peer): browsing, reads in any
// letter case, a refused write, a subscription, a Basic256Sha256 SignAndEncrypt
// session, and a generic client's walk of the whole address space.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>

#include "internal/catalog/testing.hpp"
#include "internal/core/testing/child.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/uaserver/server.hpp"

namespace kel::uaserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A live cache with one fixed reading, for tag 11. Other tags have none, which lets a test read a
// configured tag that never had a value.
class FakeLive final : public Live {
 public:
  std::optional<live::Value> Latest(int64_t id) const override {
    if (id != 11) return std::nullopt;
    // The value is an integer with a fixed time, so the tests can check both the conversion to
    // Double and the source time sent to the client.
    return live::Value{11, "Press", "speed", 1767225600000, decode::Value(int64_t(42)), "good", ""};
  }
  // Ignores the filter. Dereferencing Latest(11) is valid because that id has a value in this
  // class.
  live::Snapshot Snapshot(const live::Filter&) const override {
    live::Snapshot s;
    s.Values.push_back(*Latest(11));
    return s;
  }
};

// Tag 12, alarm, is in the catalogue but not in FakeLive, so its node exists without a value.
std::shared_ptr<const catalog::Snapshot> plant() {
  catalog::Machine m;
  m.ID = 1;
  m.Name = "Press";
  std::vector<catalog::Tag> tags;
  for (auto [id, name] : {std::pair{11, "speed"}, std::pair{12, "alarm"}}) {
    tags.push_back(catalog::testing::TestTag(id, 1, name, "INT32"));
  }
  return catalog::Snapshot::Build({m}, tags);
}

// Tags of each data type the server maps, on two machines.
std::shared_ptr<const catalog::Snapshot> plantOfEveryType() {
  catalog::Machine a, b;
  a.ID = 1;
  a.Name = "Press";
  b.ID = 2;
  b.Name = "Oven";
  return catalog::Snapshot::Build({a, b}, {catalog::testing::TestTag(11, 1, "speed", "INT32"),
                                           catalog::testing::TestTag(12, 1, "alarm", "BOOL"),
                                           catalog::testing::TestTag(13, 1, "batch", "WSTRING"),
                                           catalog::testing::TestTag(21, 2, "heat", "REAL")});
}

// Runs a script of the peer folder with its arguments; its JSON lines by step.
std::map<std::string, boost::json::object> peer(const std::string& script,
                                                std::vector<std::string> args) {
  const std::string dir = KEL_OPCUA_PEER_DIR;
  const std::string pki = ::testing::TempDir() + "kel-uaserver-peer-" + std::to_string(::getpid());
  // The child inherits the environment, so this must be set before it is started. The process id
  // in the path keeps test runs at the same time from sharing certificates.
  setenv("KEL_PKI", pki.c_str(), 1);
  std::vector<std::string> argv{"node", dir + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  kel::testing::Child child(argv);
  EXPECT_TRUE(child.Started());
  std::map<std::string, boost::json::object> out;
  // Two limits keep a stuck script from hanging the test for good: at most 200 lines, and 60
  // seconds of waiting for each. An empty line ends the reading early.
  for (int i = 0; i < 200; ++i) {
    std::string line = child.ReadLine(60s);
    if (line.empty()) break;
    if (!line.starts_with("{")) continue;  // node-opcua's own notices
    boost::system::error_code ec;
    // With an error code the parser reports bad JSON instead of throwing, and the line is skipped.
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    auto& o = v.as_object();
    // Lines without a step are filed under the empty name. When a step occurs twice, the later
    // line replaces the earlier one.
    std::string step = o.contains("step") ? std::string(o["step"].as_string()) : "";
    out[step] = o;
  }
  return out;
}

// Runs client.js with the steps.
std::map<std::string, boost::json::object> client(const std::string& endpoint,
                                                  const std::string& policy,
                                                  const std::string& mode,
                                                  std::vector<std::string> steps) {
  // The script expects endpoint, policy and mode ahead of the steps.
  steps.insert(steps.begin(), {endpoint, policy, mode});
  return peer("client.js", std::move(steps));
}

// A running server for the length of a test; destroying srv closes it. It has no database and does
// not call Run, so no change loop is at work.
struct Served {
  std::unique_ptr<Server> srv;
  std::string endpoint;
  Served(std::string security, std::string dir,
         std::shared_ptr<const catalog::Snapshot> snap = plant()) {
    const int port = kel::testing::FreePort();
    srv = Server::New(
        {"127.0.0.1", port, security, dir}, [snap] { return snap; }, core::Logger(),
        std::make_shared<FakeLive>(), nullptr);
    // A constructor cannot use ASSERT, so a failed start is recorded here and the test goes on.
    // Start returns an error value, false when all went well.
    EXPECT_FALSE(srv->Start(core::Context::Background()));
    // Read after Start, when the endpoint can give the port the stack really listens on.
    endpoint = srv->Endpoint();
  }
};

TEST(UAServerPeer, BrowseReadRefusalsAndASubscription) {
  Served s("none", "");
  auto out =
      client(s.endpoint, "None", "None",
             {"browse:i=85", "browse:ns=1;s=Kelvanor", "browse:ns=1;s=Press",
              "browsevar:ns=1;s=Kelvanor", "browseinv:ns=1;s=Kelvanor", "read:ns=1;s=Press.speed",
              "read:ns=1;s=PRESS.SPEED", "read:ns=1;s=KELVANOR", "read:ns=1;s=Press.alarm",
              "write:ns=1;s=Press.speed=Double:1", "subscribe:ns=1;s=Press.speed:1"});
  // Indexing the map with a missing step would quietly create an empty object, so the test first
  // makes sure that the client got as far as connecting.
  ASSERT_TRUE(out.count("connect")) << "no connect line";
  EXPECT_TRUE(out["connect"].contains("ok"));
  // Searches for the entry instead of comparing the whole list, because the standard Objects
  // folder may hold other nodes too.
  EXPECT_NE(boost::json::serialize(out["browse:i=85"]).find(R"("id":"ns=1;s=Kelvanor")"),
            std::string::npos);
  EXPECT_EQ(boost::json::serialize(out["browse:ns=1;s=Kelvanor"]["refs"]),
            R"([{"id":"ns=1;s=Press","name":"Press","cls":1}])");
  // The plant lists speed before alarm, but the browse is expected in name order. The class is 1
  // for an object and 2 for a variable.
  EXPECT_EQ(boost::json::serialize(out["browse:ns=1;s=Press"]["refs"]),
            R"([{"id":"ns=1;s=Press.alarm","name":"alarm","cls":2},)"
            R"({"id":"ns=1;s=Press.speed","name":"speed","cls":2}])");
  EXPECT_EQ(out["browsevar:ns=1;s=Kelvanor"]["refs"].as_array().size(), 0u);
  EXPECT_EQ(out["browseinv:ns=1;s=Kelvanor"]["refs"].as_array().size(), 0u);
  auto& speed = out["read:ns=1;s=Press.speed"];
  // The tag is an INT32 and its live value an integer; clients still get a Double.
  EXPECT_EQ(speed["type"], "Double");
  EXPECT_EQ(speed["value"].to_number<double>(), 42.0);
  // The time of the reading itself, not the time at which the client asked.
  EXPECT_EQ(speed["source"].to_number<int64_t>(), 1767225600000);
  EXPECT_EQ(out["read:ns=1;s=PRESS.SPEED"]["value"].to_number<double>(), 42.0);
  // Tags are found in any letter case, the top folder is not, so this must be an error although
  // the same name in its own case can be browsed.
  EXPECT_EQ(out["read:ns=1;s=KELVANOR"]["status"].to_number<uint32_t>(), 0x80340000u);
  // The tag exists but has no reading yet, which gets a status different from that of an unknown
  // node.
  EXPECT_EQ(out["read:ns=1;s=Press.alarm"]["status"].to_number<uint32_t>(), 0x80320000u);
  // This is BadNotWritable, the result refuseWrite gives for each node of a write.
  EXPECT_EQ(out["write:ns=1;s=Press.speed=Double:1"]["status"].to_number<uint32_t>(), 0x803B0000u);
  // With no change loop running, the value must come from the subscription's first report and not
  // from a change.
  EXPECT_EQ(out["subscribe:ns=1;s=Press.speed:1"]["value"].to_number<double>(), 42.0);
}

TEST(UAServerPeer, EncryptedSession) {
  fs::path dir = fs::path(::testing::TempDir()) / ("uaserver-peer-" + std::to_string(::getpid()));
  // Leftovers of an earlier run would make the server load an old certificate pair. An empty start
  // makes it create one.
  fs::remove_all(dir);
  Served s("encrypted", dir.string());
  auto out = client(s.endpoint, "Basic256Sha256", "SignAndEncrypt", {"read:ns=1;s=Press.speed"});
  ASSERT_TRUE(out.count("connect"));
  EXPECT_TRUE(out["connect"].contains("ok")) << out["connect"];
  EXPECT_EQ(out["read:ns=1;s=Press.speed"]["value"].to_number<double>(), 42.0);
}

// What a generic client meets walking from Root over every reference, type definition and
// DataType: only nodes that exist, each object and variable naming its type, each type
// linked from its parent.
TEST(UAServerPeer, WalkFromRootMeetsOnlyNodesThatExist) {
  Served s("none", "", plantOfEveryType());
  auto out = peer("crawl.js", {s.endpoint});
  auto& walk = out["crawl"];
  // If the script gave no result, walk is an empty object. Stopping here prints it, where the
  // calls below would throw.
  ASSERT_TRUE(walk.contains("problems")) << walk;
  EXPECT_TRUE(walk["complete"].as_bool());
  EXPECT_EQ(walk["problems"].as_array().size(), 0u) << walk["problems"];
  const auto& nodes = walk["nodes"].as_object();
  // A walk that stopped early could also report no problems, so these nodes must have been
  // reached: the tags of both machines and nodes of the standard namespace.
  for (const char* id :
       {"ns=1;s=Press.speed", "ns=1;s=Press.alarm", "ns=1;s=Press.batch", "ns=1;s=Oven.heat",
        "ns=0;i=2004", "ns=0;i=68", "ns=0;i=2138", "ns=0;i=3051", "ns=0;i=61", "ns=0;i=63",
        "ns=0;i=1", "ns=0;i=11", "ns=0;i=12", "ns=0;i=13", "ns=0;i=852", "ns=0;i=862", "ns=0;i=338",
        "ns=0;i=40", "ns=0;i=47"})
    EXPECT_TRUE(nodes.contains(id)) << id << " not reached";
}

}  // namespace
}  // namespace kel::uaserver
