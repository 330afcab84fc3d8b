// The machine API's commissioning aids (connection test, browse, read preview) with the
// Logix driver against cipbench started as a new user would.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include "internal/api/machines/connection.hpp"
#include "internal/api/router.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/driver/logix/logix.hpp"
#include "internal/driver/registry.hpp"
#include "internal/machines/checks.hpp"

namespace kel::api {
namespace {

namespace json = boost::json;
using kel::testing::Program;

// Routes the Logix driver cannot use are refused where they are typed: on the machine's
// save and on the connection test, at the field settings.path.
TEST(CipbenchCommissioning, RoutesTheDriverRefusesAreRefusedOnTheirField) {
  // The registry is declared first because deps keeps a plain pointer to it, which the handlers
  // use later.
  driver::Registry reg;
  ASSERT_FALSE(driver::logix::Register(reg));
  ConnectionDeps deps;
  deps.drivers = &reg;
  Router r;
  // Each handler is posted under its own name, so "testConnection" is served at "/testConnection".
  for (auto& [name, fn] : ConnectionHandlers(deps)) r.Post("/" + std::string(name), fn);
  Handler h = r.Build();
  // "None" differs only in case from the accepted word none, and 256 is one more than a byte can
  // hold.
  for (const std::string route : {"None", "1,256"}) {
    SCOPED_TRACE(route);
    // Both checks below compare this whole sentence, so the save and the connection test must word
    // the refusal alike.
    const std::string sentence =
        "path \"" + route + "\": use the route to the CPU, e.g. 1,0, or none";
    model::Machine m;
    m.Name = "plc1";
    m.Protocol = "logix";
    m.IP = "127.0.0.1";
    m.Port = 44818;
    m.TimeoutMs = 1000;
    m.Settings["path"] = route;
    // The whole list is compared, so a second error on the same machine would fail the test too.
    EXPECT_EQ(machines::DriverSettingsErrors(&reg, m).List(),
              (std::vector<model::FieldError>{{"settings.path", sentence}}));

    json::object conn{{"protocol", "logix"},
                      {"ip", "127.0.0.1"},
                      {"port", 44818},
                      {"timeoutMs", 1000},
                      {"settings", json::object{{"path", route}}}};
    // No simulator runs in this test, so the 422 has to come from checking the settings, not from
    // an answer of a device.
    Response w = testing::Serve(
        h, testing::RequestSpec("POST", "/testConnection", {}, json::serialize(conn)));
    EXPECT_EQ(w.Status(), 422);
    json::value v = json::parse(w.Body());
    EXPECT_EQ(v.at("error").at("field"), "settings.path") << v;
    EXPECT_EQ(v.at("error").at("message").as_string(), sentence) << v;
  }
  // Spaces around none are accepted. The machine has no name, address or port here, and the list
  // must still be empty, so this check reports on the driver's settings alone.
  model::Machine good;
  good.Protocol = "logix";
  good.Settings["path"] = " none ";
  EXPECT_TRUE(machines::DriverSettingsErrors(&reg, good).List().empty());
}

TEST(CipbenchCommissioning, ConnectionTestBrowseAndPreview) {
  // Both ports are 0, so the test can run beside another simulator that holds the default ports.
  Program sim({KEL_CIPBENCH, "-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0"});
  auto line = sim.ReadLine();
  ASSERT_TRUE(line);
  const std::string prefix = "Logix simulator on 127.0.0.1:";
  // rfind with position 0 matches only at the start of the line. The assertion must come before
  // the substr below, which relies on the prefix being there.
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  const int64_t port = std::stoll(line->substr(prefix.size(), line->find(',') - prefix.size()));

  driver::Registry reg;
  ASSERT_FALSE(driver::logix::Register(reg));
  ConnectionDeps deps;
  deps.drivers = &reg;
  Router r;
  for (auto& [name, fn] : ConnectionHandlers(deps)) r.Post("/" + std::string(name), fn);
  Handler h = r.Build();
  // Returns the parsed body and puts the HTTP status in *status. A body that is not JSON makes
  // parse throw, which ends the test as a failure.
  auto call = [&](std::string_view route, const json::object& body, int* status) {
    Response w = testing::Serve(
        h, testing::RequestSpec("POST", "/" + std::string(route), {}, json::serialize(body)));
    *status = w.Status();
    return json::parse(w.Body());
  };
  // The same connection serves all three calls. It names no route, so the driver's own handling of
  // a missing path is used.
  json::object conn{
      {"protocol", "logix"}, {"ip", "127.0.0.1"}, {"port", port}, {"timeoutMs", 2000}};
  int status = 0;

  json::value v = call("testConnection", conn, &status);
  ASSERT_EQ(status, 200) << v;
  EXPECT_EQ(v.at("ok"), true) << v;

  v = call("browse", conn, &status);
  ASSERT_EQ(status, 200) << v;
  // Nodes are compared by index, in name order, not in the order the simulator creates its tags.
  const std::pair<const char*, const char*> want[] = {
      {"Counter", "INT32"}, {"PartCount", "INT32"}, {"Program", "STRING"},
      {"Running", "BOOL"},  {"Setpoint", "INT32"},  {"Temperature", "FLOAT32"}};
  const json::array& nodes = v.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), std::size(want)) << v;
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(nodes[i].at("name"), want[i].first);
    EXPECT_EQ(nodes[i].at("dataType"), want[i].second);
  }

  json::object body = conn;
  // The tag's name is also its address in the controller, so one argument fills both fields.
  auto tag = [](const char* name, const char* type) {
    return json::object{{"name", name}, {"item", name}, {"dataType", type}};
  };
  body["groups"] = json::array{json::object{
      {"registerType", "items"},
      {"tags",
       json::array{tag("Counter", "INT32"), tag("Setpoint", "INT32"), tag("Program", "STRING"),
                   tag("Running", "BOOL"), tag("Temperature", "FLOAT32")}}}};
  // Index 2 is Program, the only string in the list, and 16 leaves room for the 8 characters of
  // "PRG-0001". Reordering the tags above would put the length on the wrong tag.
  body["groups"].as_array()[0].as_object()["tags"].as_array()[2].as_object()["stringLength"] = 16;
  v = call("preview", body, &status);
  ASSERT_EQ(status, 200) << v;
  const json::value& g = v.at("groups").as_array()[0];
  // A group reports its own ok beside the HTTP status, so both are checked before its tags are
  // read.
  ASSERT_EQ(g.at("ok"), true) << v;
  const json::array& tags = g.at("tags").as_array();
  // Values are looked up by their place in the request. Counter, at index 0, is left out because
  // it changes with time.
  EXPECT_EQ(tags[1].at("value"), 1500);
  EXPECT_EQ(tags[2].at("value"), "PRG-0001");
  EXPECT_EQ(tags[3].at("value"), true);
  // to_number takes a JSON number of any kind, where as_double would throw on one stored as an
  // integer.
  const double t = tags[4].at("value").to_number<double>();
  EXPECT_GE(t, 20.0);
  EXPECT_LE(t, 80.0);

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

}  // namespace
}  // namespace kel::api
