// The Sparkplug B edge node of the real program, seen by mosquitto's clients on the
// embedded broker, its payloads decoded and encoded by npm sparkplug-payload.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "cmd/tolvane/testproc_test.hpp"
#include "internal/config/config.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

using ::testing::HasSubstr;

// Runs the peer script with input; its output.
std::string peer(const fs::path& dir, const std::string& mode, const std::string& input) {
  const fs::path in = dir / "peer-in", out = dir / "peer-out";
  std::ofstream(in) << input;
  const std::string cmd = "timeout 60 node " KEL_SPARKPLUG_PEER "/codec.js " + mode + " < " +
                          in.string() + " > " + out.string();
  if (std::system(cmd.c_str()) != 0) return "";
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  return ss.str();
}

// Writes the bytes of a hex text to path.
void writeHex(const fs::path& path, std::string_view hex) {
  std::string b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  std::ofstream(path, std::ios::binary) << b;
}

TEST_F(Tolvane, SparkplugNodeAnswersRebirthAndDiesAtStop) {
  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  auto cfg = migrateAndAddSimulatedMachine();
  ASSERT_TRUE(cfg) << cfg.err().Text();
  extraEnv = {"TOLVANE_SPARKPLUG_ENABLED=true"};
  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(15s)) << server->Err();

  const std::string port = std::to_string(mqttPort);
  kel::testing::Program sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-u",
                             cfg->MQTT.Username, "-P", cfg->MQTT.Password, "-t", "spBv1.0/#", "-d",
                             "-F", "%t %x", "-W", "60"});
  for (int i = 0; i < 20; ++i) {
    auto l = sub.ReadLine(5s);
    if (!l || l->find("SUBACK") != std::string::npos) break;
  }
  const std::string hex = peer(
      home, "encode",
      R"([{"timestamp":"1","metrics":[{"name":"Node Control/Rebirth","type":"Boolean","value":true}]}])");
  ASSERT_FALSE(hex.empty());
  writeHex(home / "rebirth.bin", hex.substr(0, hex.find('\n')));
  auto pub = [&](const std::string& topic, const std::string& extra = "") {
    return std::system(fmt::format("mosquitto_pub -h 127.0.0.1 -p {} -u '{}' -P '{}' -t '{}' -f "
                                   "'{}' {} > '{}' 2>&1",
                                   port, cfg->MQTT.Username, cfg->MQTT.Password, topic,
                                   (home / "rebirth.bin").string(), extra,
                                   (home / "pub.out").string())
                           .c_str());
  };
  // Commands on other topics are refused by the broker and bring no birth.
  pub("spBv1.0/Kelvanor/NCMD/plant/x", "-V mqttv5 -q 1");
  std::stringstream refused;
  refused << std::ifstream(home / "pub.out").rdbuf();
  EXPECT_THAT(refused.str(), HasSubstr("Not authorized"));
  pub("spBv1.0/kelvanor/NCMD/plant", "-V mqttv5 -q 1");
  ASSERT_EQ(pub("spBv1.0/Kelvanor/NCMD/plant"), 0);

  // The NBIRTH and the DBIRTH of sim_01 follow, with tag names, aliases and data types.
  std::string nbirth, dbirth;
  int births = 0;
  for (int i = 0; i < 200 && dbirth.empty(); ++i) {
    auto l = sub.ReadLine(10s);
    if (!l) break;
    if (l->starts_with("spBv1.0/Kelvanor/NBIRTH/plant ")) {
      ++births;
      nbirth = l->substr(l->find(' ') + 1);
    }
    if (births > 0 && l->starts_with("spBv1.0/Kelvanor/DBIRTH/plant/sim_01 "))
      dbirth = l->substr(l->find(' ') + 1);
  }
  EXPECT_EQ(births, 1);
  ASSERT_FALSE(dbirth.empty());
  const std::string decoded = peer(home, "decode", nbirth + "\n" + dbirth + "\n");
  EXPECT_THAT(decoded, HasSubstr(R"("name":"bdSeq")"));
  EXPECT_THAT(decoded, HasSubstr(R"("seq":"0")"));
  EXPECT_THAT(decoded, HasSubstr(R"("alias":")"));
  EXPECT_THAT(decoded, HasSubstr(R"("type":"Double")"));
  EXPECT_THAT(decoded, HasSubstr(R"("type":"Boolean")"));

  // SIGTERM: the NDEATH reaches the subscriber, and the program ends with status 0.
  server->Signal(SIGTERM);
  std::string ndeath;
  for (int i = 0; i < 500 && ndeath.empty(); ++i) {
    auto l = sub.ReadLine(20s);
    if (!l) break;
    if (l->starts_with("spBv1.0/Kelvanor/NDEATH/plant ")) ndeath = *l;
  }
  EXPECT_FALSE(ndeath.empty());
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
