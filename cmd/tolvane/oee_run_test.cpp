// OEE against the real program and a regbench machine, set up as a new administrator
// would through the API: a data table logging the run coil and the part counter every
// second, OEE at the machine's ideal rate, then the machine started by a test write.
#include <gtest/gtest.h>

#include <string>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/testproc_test.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

namespace json = boost::json;

TEST_F(Tolvane, OEEOfARegbenchMachineAfterAMinuteOfRunning) {
  kel::testing::Program bench({KEL_REGBENCH, "-port", "0"});
  auto listening = listenAddr(bench);
  ASSERT_TRUE(listening) << listening.err().Text();
  const std::string addr = *listening;
  const int benchPort = std::stoi(addr.substr(addr.rfind(':') + 1));

  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  // The standard register map on regbench's port, polled like any real machine.
  auto cfg = migrateAndAddSimulatedMachine([&](model::Machine& m) {
    m.Name = "press_1";
    m.Simulated = false;
    m.Port = benchPort;
  });
  ASSERT_TRUE(cfg) << cfg.err().Text();

  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();
  const std::string web = "127.0.0.1:" + std::to_string(httpPort);
  auto signedIn = assistantrun::SetUpAdmin(web, "oee-trial-pass-1");
  ASSERT_TRUE(signedIn) << signedIn.err().Text();
  const api::testing::RequestSpec::HeaderList headers = std::move(*signedIn);

  // Coil 0 runs the spindle; holding registers 6-7 count a part every 5 s while it runs.
  const core::Context ctx;
  auto st = store::Store::Open(ctx, dbURL);
  ASSERT_TRUE(st) << st.err().Text();
  int64_t machineID = 0, runTag = 0, partsTag = 0;
  const std::string byName =
      "SELECT m.id, t.id FROM tags t JOIN machines m ON m.id = t.machine_id "
      "WHERE m.name = 'press_1' AND t.name = $1";
  kel::Err e =
      (*st)->Pool().QueryRow(ctx, byName, {std::string("start_cmd")}).Scan(machineID, runTag);
  ASSERT_FALSE(e) << e.Text();
  e = (*st)->Pool().QueryRow(ctx, byName, {std::string("parts")}).Scan(machineID, partsTag);
  ASSERT_FALSE(e) << e.Text();
  (*st)->Close();

  auto call = [&](std::string method, std::string path, std::string body = "") {
    auto r = api::testing::Fetch(web, {std::move(method), "/api/v1" + path, headers, body});
    EXPECT_TRUE(r) << r.err().Text();
    return r ? *r : api::testing::ClientResponse{};
  };
  auto table =
      call("POST", "/admin/data-tables",
           R"({"name":"press_oee","intervalMs":1000,"columns":[{"tagId":)" +
               std::to_string(runTag) + R"(},{"tagId":)" + std::to_string(partsTag) + "}]}");
  ASSERT_EQ(table.status, 201) << table.body;
  auto conf = call("PUT", "/app/oee/config/" + std::to_string(machineID),
                   R"({"runningTagId":)" + std::to_string(runTag) + R"(,"countTagId":)" +
                       std::to_string(partsTag) + R"(,"idealPerHour":720,"minStopMinutes":1})");
  ASSERT_EQ(conf.status, 200) << conf.body;
  EXPECT_NE(conf.body.find(R"("warnings":[])"), std::string::npos) << conf.body;

  // The write reaches the machine once the poller holds its connection.
  api::testing::ClientResponse started;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(500ms)) {
    started = call("POST", "/admin/test-write",
                   R"({"tagId":)" + std::to_string(runTag) + R"(,"value":true,"confirm":true})");
    if (started.status == 200) break;
  }
  ASSERT_EQ(started.status, 200) << started.body;

  // A minute of running; then the overview, which a running period keeps for 10 s.
  std::this_thread::sleep_for(62s);
  json::object view;
  double availability = 0, performance = 0;
  std::string state;
  for (auto end = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2s)) {
    auto o = call("GET", "/app/oee");
    ASSERT_EQ(o.status, 200) << o.body;
    auto doc = core::ParseJSON(o.body);
    ASSERT_TRUE(doc && doc->is_object()) << o.body;
    const json::array& machines = doc->as_object().at("machines").as_array();
    ASSERT_EQ(machines.size(), 1u) << o.body;
    view = machines[0].as_object();
    state = std::string(view.at("state").as_string());
    availability =
        view.at("availability").is_number() ? view.at("availability").to_number<double>() : 0;
    performance =
        view.at("performance").is_number() ? view.at("performance").to_number<double>() : 0;
    if (state == "running" && availability > 0 && performance >= 80 && performance <= 120) break;
  }
  EXPECT_EQ(state, "running") << json::serialize(view);
  EXPECT_GT(availability, 0) << json::serialize(view);
  EXPECT_GE(performance, 80) << json::serialize(view);
  EXPECT_LE(performance, 120) << json::serialize(view);
  EXPECT_EQ(json::serialize(view.at("missing")), "[]");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
