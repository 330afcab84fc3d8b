// The simulator routes over HTTP against PostgreSQL with the real simulator host, a
// running poller and live cache.
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/machines/machines_testing.hpp"
#include "internal/core/testing/ports.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;

// The flag is set in the constructor because googletest runs it before SetUp, and a new fixture
// object is made for each test.
class Simulator : public testing::MachineSite {
 protected:
  Simulator() { withPoller = true; }
};

// The same site with the simulator switched off, to show which requests still work without it.
class SimulatorOff : public testing::MachineSite {
 protected:
  SimulatorOff() { simEnabled = false; }
};

// One stored name is upper case and one lower case. Both must count as taken, which leaves the
// third candidate, sim_01.
TEST_F(Simulator, StatusSuggestsTheFirstFreeName) {
  for (std::string n : {"CNC_01", "cnc_02"}) {
    model::Machine m;
    m.Name = n;
    m.IP = "10.0.0.1";
    storeMachine(m);
  }
  Response w = send("GET", "/admin/simulator");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"enabled\":true,\"suggestedName\":\"sim_01\"}\n");
}

TEST_F(Simulator, ANewMachineIsPolledWithinTwoSeconds) {
  // The blanks around the name are deliberate: the stored name checked below must be sim_01
  // without them.
  Response w = send("POST", "/admin/simulator/machines", R"({"name":"  sim_01 "})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  auto v = body(w);
  EXPECT_TRUE(v.at("warnings").is_null());
  const int64_t id = v.at("machine").at("id").as_int64();
  model::Machine m = stored(id);
  EXPECT_EQ(m.Name, "sim_01");
  // The request names no scan time, so 500 is the default being checked.
  EXPECT_EQ(m.ScanMs, 500);
  // One launched device is expected, and the stored port must be that device's own rather than
  // 502, the standard Modbus TCP port.
  ASSERT_EQ(sim->ports.size(), 1u);
  EXPECT_EQ(m.Port, sim->ports[0]);
  EXPECT_NE(m.Port, 502);
  EXPECT_TRUE(m.Simulated);
  EXPECT_EQ(m.Description, "Built-in simulated machine (docs/simulator.md)");
  ASSERT_FALSE(m.Groups.empty());
  ASSERT_FALSE(m.Groups[0].Tags.empty());
  const int64_t tagID = m.Groups[0].Tags[0].ID;
  bool good = false;
  // Looks every 20 ms and stops at the first good value, so a fast poller ends the wait early. The
  // steady clock keeps the two seconds independent of changes to the system time.
  for (auto until = std::chrono::steady_clock::now() + 2s;
       !good && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto val = cache->Latest(tagID);
    good = val && val->Q == "good";
  }
  EXPECT_TRUE(good) << "no good value within 2 s";
  EXPECT_EQ(audits("machine"), 1);
}

// The unknown line is refused only after the device was launched, as the one recorded port shows.
// The refusal must therefore close the device again, and leave neither a machine row nor an audit
// entry.
TEST_F(Simulator, ARefusedMachineClosesItsDevice) {
  Response w = send("POST", "/admin/simulator/machines", R"({"name":"sim_02","lineId":999})");
  EXPECT_EQ(w.Status(), 422) << w.Body();
  EXPECT_EQ(field(w), "lineId");
  ASSERT_EQ(sim->ports.size(), 1u);
  EXPECT_FALSE(kel::testing::Accepts(static_cast<int>(sim->ports[0])));
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM machines"), 0);
  EXPECT_EQ(audits("machine"), 0);
}

TEST_F(Simulator, RunControl) {
  Response w = send("POST", "/admin/simulator/machines", R"({"name":"sim_03"})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const std::string path = "/admin/simulator/machines/" +
                           std::to_string(body(w).at("machine").at("id").as_int64()) + "/control";
  // Only running is sent, so speed is read as 0, yet the answer must show speed 1.
  w = send("PUT", path, R"({"running":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "{\"running\":true,\"speed\":1,\"offline\":false}\n");
  // The question mark is PostgreSQL's test for a key in a jsonb value: the entry must hold the
  // state before and after the change.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'simulate' "
                            "AND details ? 'before' AND details ? 'after'"),
            1);
  // A later GET must return the same state as the PUT did, so the change was kept and not just
  // echoed.
  EXPECT_EQ(send("GET", path).Body(), "{\"running\":true,\"speed\":1,\"offline\":false}\n");

  model::Machine plain;
  plain.Name = "press_a";
  plain.IP = "10.0.0.1";
  int64_t other = storeMachine(plain);
  const std::string otherPath = "/admin/simulator/machines/" + std::to_string(other) + "/control";
  // A stored machine that is not simulated gets the same 404 and message for reading and for
  // writing.
  for (std::string method : {"GET", "PUT"}) {
    w = send(method, otherPath, method == "PUT" ? R"({"running":false})" : "");
    EXPECT_EQ(w.Status(), 404) << method;
    EXPECT_EQ(message(w), "This machine is not simulated by this server.");
  }
  // Still the one entry from the successful PUT: the refused one adds none.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'simulate'"), 1);
}

// Without the simulator the same route refuses a simulated Modbus machine with 501 but still
// creates one made of internal tags.
TEST_F(SimulatorOff, OnlyInternalMachinesCanBeAdded) {
  Response w = send("GET", "/admin/simulator");
  EXPECT_EQ(w.Body(), "{\"enabled\":false,\"suggestedName\":\"cnc_01\"}\n");
  w = send("POST", "/admin/simulator/machines", R"({"name":"sim_01"})");
  EXPECT_EQ(w.Status(), 501);
  EXPECT_EQ(code(w), "NOT_SUPPORTED");
  EXPECT_EQ(message(w),
            "The built-in simulator is turned off on this server (simulator.enabled in "
            "config.yaml).");
  // Only the tag named fixed states writable. The other two show the defaults by pattern: a memory
  // tag becomes writable and a calc tag does not, while the explicit false on a memory tag is
  // kept.
  w = send("POST", "/admin/simulator/machines",
           R"({"name":"calc_tags","internal":true,"tags":[
                {"name":"level","dataType":"FLOAT32","simulation":{"pattern":"memory"}},
                {"name":"sum","dataType":"FLOAT32","simulation":{"pattern":"calc","expr":"1+1"}},
                {"name":"fixed","dataType":"FLOAT32","writable":false,
                 "simulation":{"pattern":"memory"}}]})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  model::Machine m = stored(body(w).at("machine").at("id").as_int64());
  EXPECT_TRUE(m.Internal);
  ASSERT_EQ(m.Groups.size(), 1u);
  // Keyed by name, so the comparison does not depend on the order in which the tags are stored.
  std::map<std::string, bool> writable;
  for (const model::Tag& t : m.Groups[0].Tags) writable[t.Name] = t.Writable;
  EXPECT_EQ(writable,
            (std::map<std::string, bool>{{"fixed", false}, {"level", true}, {"sum", false}}));
}

}  // namespace
}  // namespace kel::api
