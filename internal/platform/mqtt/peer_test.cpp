// Interop with independent clients on loopback: Debian's mosquitto_sub/mosquitto_pub
// (MQTT 3.1.1 and 5) and MQTT.js (MQTT 5, test/peers/mqtt). scripts/setup installs both.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/mqtt/server.hpp"

namespace kel::platform::mqtt {
namespace {

using namespace std::chrono_literals;

// Runs command-line MQTT clients as child processes against a Server that lives in the test
// process. The fixture starts a fresh server on a free loopback port for each test, stores two
// retained messages and subscribes inside the process to every topic, so a test can compare what a
// client printed with what the server delivered. A hook supplies the one accepted login and
// refuses writes below one topic prefix. Handler and test body share the list of seen messages
// under a mutex.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a shell command with a hard time limit; stdout and stderr together.
RunResult run(const std::string& cmd, int seconds = 15) {
  // The status stays -1 when popen fails or the child does not exit normally, so a test for 0
  // covers those cases too.
  RunResult r;
  // The command becomes part of a shell line, so callers must quote characters the shell treats
  // specially; an unquoted # at the start of a word would comment out the rest.
  std::string full = fmt::format("timeout {} {} 2>&1", seconds, cmd);
  FILE* f = ::popen(full.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have(const char* tool) {
  // "command -v" is a shell builtin and timeout can only start programs, hence the explicit sh -c.
  return run(fmt::format("sh -c 'command -v {}'", tool), 5).status == 0;
}

class PeerHook final : public Hook {
 public:
  std::string_view ID() const override { return "peer"; }
  bool Provides(HookPoint) const override { return true; }
  bool OnConnectAuthenticate(const ClientInfo&, const Connect& pk) override {
    // Both fields are optionals, and an unset one never equals a string, so a client without a
    // user name or password is refused as well.
    return pk.username == "kel" && pk.password == "s3cret";
  }
  bool OnACLCheck(const ClientInfo&, std::string_view topic, Access a) override {
    // Reads pass for every topic, so a forbidden message missing from a subscriber was stopped at
    // the write.
    return a == Access::Read || !topic.starts_with("forbidden/");
  }
};

class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<Server>(Options{});
    ASSERT_FALSE(srv->AddHook(std::make_shared<PeerHook>()));
    // Port 0 lets the system pick a free port, so the real one has to be read back through
    // ListenerAddr.
    ASSERT_FALSE(srv->AddListener("tcp", "127.0.0.1:0"));
    ASSERT_FALSE(srv->Serve());
    std::string addr = srv->ListenerAddr("tcp");
    port = addr.substr(addr.rfind(':') + 1);
    ASSERT_FALSE(srv->Publish("uns/site/line/m1/t1", "42", true));
    ASSERT_FALSE(srv->Publish("uns/site/line/m2/t1", "43", true));
    ASSERT_FALSE(srv->Subscribe("#", 1,
                                [this](const InlineMessage& m) {
                                  std::lock_guard lk(mu);
                                  seen.push_back(fmt::format("{} {}", m.topic, m.payload));
                                },
                                {0, false}));
  }
  void TearDown() override { EXPECT_FALSE(srv->Close()); }

  // Entries have the form "topic payload", so a prefix may cover the topic alone or run on into
  // the payload.
  bool seenTopic(std::string_view prefix) {
    std::lock_guard lk(mu);
    for (auto& s : seen)
      if (s.starts_with(prefix)) return true;
    return false;
  }
  // Polls up to 500 times with 10 ms pauses, about five seconds, and gives false if the total
  // never reaches n.
  bool waitSubscriptions(int64_t n) {
    for (int i = 0; i < 500; i++) {
      if (srv->GetHealth().subscriptions >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<Server> srv;
  std::string port;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(Peer, MosquittoClients) {
  ASSERT_TRUE(have("mosquitto_sub") && have("mosquitto_pub"))
      << "mosquitto-clients is missing: run scripts/setup";
  for (const char* v : {"mqttv311", "mqttv5"}) {
    SCOPED_TRACE(v);
    // The password is left out so that each command adds its own, right or wrong.
    std::string common = fmt::format("-h 127.0.0.1 -p {} -V {} -u kel", port, v);
    // Retained messages arrive on a wildcard subscription.
    RunResult sub = run(fmt::format(
        "mosquitto_sub {} -P s3cret -t 'uns/+/line/#' -v -C 2 -W 5 -i sub-{}", common, v));
    EXPECT_EQ(sub.status, 0) << sub.out;
    EXPECT_NE(sub.out.find("uns/site/line/m1/t1 42"), std::string::npos) << sub.out;
    EXPECT_NE(sub.out.find("uns/site/line/m2/t1 43"), std::string::npos) << sub.out;

    // A wrong password is refused.
    RunResult bad = run(fmt::format("mosquitto_sub {} -P wrong -t '#' -C 1 -W 3", common));
    EXPECT_NE(bad.status, 0) << bad.out;

    // A live message through a "+" subscription, published at QoS 1.
    int64_t before = srv->GetHealth().subscriptions;
    auto live = std::async(std::launch::async, [&] {
      return run(fmt::format("mosquitto_sub {} -P s3cret -t 'live/+/x' -q 1 -v -C 1 -W 8", common));
    });
    // The live message is not retained, so publishing before the subscription exists would lose
    // it. If this fails, the destructor of the future still waits for the subscriber to end.
    ASSERT_TRUE(waitSubscriptions(before + 1));
    RunResult pub =
        run(fmt::format("mosquitto_pub {} -P s3cret -t live/{}/x -m hello -q 1", common, v));
    EXPECT_EQ(pub.status, 0) << pub.out;
    RunResult got = live.get();
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_NE(got.out.find(fmt::format("live/{}/x hello", v)), std::string::npos) << got.out;
    EXPECT_TRUE(seenTopic(fmt::format("live/{}/x", v)));

    // A forbidden topic never reaches a subscriber.
    run(fmt::format("mosquitto_pub {} -P s3cret -t forbidden/{} -m no -q 1", common, v));
    run(fmt::format("mosquitto_pub {} -P s3cret -t forbidden/{}0 -m no -q 0", common, v));
    EXPECT_FALSE(seenTopic("forbidden/"));
  }
}

TEST_F(Peer, MqttJs) {
  std::string dir = KEL_MQTT_PEER_DIR;
  ASSERT_TRUE(have("node")) << "node is missing";
  ASSERT_EQ(run(fmt::format("test -d {}/node_modules/mqtt", dir), 5).status, 0)
      << "MQTT.js is missing: run scripts/setup (npm ci in test/peers/mqtt)";
  RunResult r = run(fmt::format("node {}/interop.js {} kel s3cret", dir, port), 30);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"retained\":\"ok\""), std::string::npos) << r.out;
  EXPECT_FALSE(seenTopic("forbidden/"));
  // SetUp does not publish m1/t2, so this entry has to come from the script's own publish.
  EXPECT_TRUE(seenTopic("uns/site/line/m1/t2 live"));
}

}  // namespace
}  // namespace kel::platform::mqtt
