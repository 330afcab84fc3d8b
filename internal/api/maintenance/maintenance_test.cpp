// The maintenance overview and plan routes through the router, against PostgreSQL,
// signed in with the account area's sessions.
#include "internal/api/maintenance/maintenance.hpp"

#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"

namespace kel::api {
namespace {

using testing::Browser;

class Maintenance : public testing::AccountSite {
 protected:
  std::unique_ptr<MaintenanceRoutes> mr;
  Browser sup;
  int64_t machine = 0, run = 0, text = 0;

  RouteHooks makeHooks() override {
    RouteHooks hooks = AccountSite::makeHooks();
    mr = std::make_unique<MaintenanceRoutes>(*srv, MaintenanceDeps{&pool()});
    mr->Register(routes);
    return routes.Hooks();
  }
  void SetUp() override {
    AccountSite::SetUp();
    if (HasFatalFailure()) return;
    sup = signedIn("sue", "supervisor");
    machine = scalar<int64_t>(
        "INSERT INTO machines (name, protocol, ip) VALUES ('press', 'modbus_tcp', '127.0.0.1') "
        "RETURNING id");
    const int64_t g = scalar<int64_t>(
        "INSERT INTO register_groups (machine_id, register_type, start_address, end_address) "
        "VALUES ($1, 'coil', 0, 20) RETURNING id",
        {machine});
    run = scalar<int64_t>(
        "INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES ($1, $2, "
        "'running', 0, 'BOOL') RETURNING id",
        {g, machine});
    text = scalar<int64_t>(
        "INSERT INTO tags (group_id, machine_id, name, address, data_type, string_length) VALUES "
        "($1, $2, 'label', 4, 'STRING', 8) RETURNING id",
        {g, machine});
  }
  std::string body(std::string extra) {
    return fmt::format(R"({{"machineId":{},"task":"Grease"{}}})", machine, extra);
  }
};

TEST_F(Maintenance, PlansThroughTheAPI) {
  struct tc {
    std::string extra, field, message;
  };
  const std::vector<tc> cases = {
      {R"(,"intervalCount":0,"intervalUnit":"day")", "intervalCount",
       "Give the calendar interval as a number of days, weeks or months"},
      {fmt::format(R"(,"runHours":0,"runTagId":{})", run), "intervalCount",
       "Set at least one of: calendar interval, running hours, count"},
      {fmt::format(R"(,"runHours":8,"runTagId":{},"leadHours":8)", run), "leadHours",
       "The lead in hours must be less than the running hours"},
      {fmt::format(R"(,"countLimit":8,"countTagId":{})", text), "countTagId",
       "The counter must be a number tag"},
  };
  for (const tc& c : cases) {
    Response w = call(sup, "POST", "/maintenance/plans", body(c.extra));
    EXPECT_EQ(w.Status(), 422) << c.extra;
    EXPECT_EQ(field(w), c.field) << c.extra;
    EXPECT_EQ(message(w), c.message) << c.extra;
  }
  Response w = call(sup, "POST", "/maintenance/plans",
                    body(fmt::format(R"(,"runHours":0.5,"runTagId":{})", run)));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const int64_t id = testing::AccountSite::body(w).at("id").as_int64();
  EXPECT_EQ(testing::AccountSite::body(w).at("runHours").as_double(), 0.5);
  EXPECT_EQ(testing::AccountSite::body(w).at("due").at("state").as_string(), "ok");

  Browser op = signedIn("olga", "user");
  w = call(op, "POST", "/maintenance/plans", body(""));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "Maintenance plans are managed by supervisors and administrators.");
  w = call(sup, "PUT", "/maintenance/plans/999999", "{}");
  EXPECT_EQ(w.Status(), 404);
  for (std::string q : {"0", "abc"}) {
    w = call(op, "GET", "/maintenance/plans?machineId=" + q);
    EXPECT_EQ(field(w), "machineId");
    EXPECT_EQ(message(w), "machineId must be an id");
  }
  w = call(op, "GET", "/maintenance/plans?machineId=" + std::to_string(machine));
  EXPECT_EQ(testing::AccountSite::body(w).as_array().size(), 1u);

  w = call(sup, "PUT", "/maintenance/plans/" + std::to_string(id),
           body(R"(,"intervalCount":7,"intervalUnit":"day","lastDoneAt":"2020-01-01T00:00:00Z")"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(testing::AccountSite::body(w).at("due").at("state").as_string(), "due");

  w = call(op, "GET", "/maintenance/overview");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(),
            R"({"open":0,"inProgress":0,"overdue":0,"mine":0,"dueSoon":1,"canManage":false,)"
            R"("canWork":true})"
            "\n");
  Browser viewer = signedIn("vic", "viewer");
  w = call(viewer, "GET", "/maintenance/options");
  auto v = testing::AccountSite::body(w);
  ASSERT_EQ(v.at("machines").as_array().size(), 1u);
  EXPECT_EQ(v.at("machines").as_array()[0].at("tags").as_array().size(), 1u) << "no text tags";
  for (const auto& u : v.at("users").as_array()) EXPECT_NE(u.at("role").as_string(), "viewer");

  w = call(viewer, "GET", "/maintenance/report");
  EXPECT_EQ(w.Body(), "[]\n");
  w = call(viewer, "GET", "/maintenance/report?bucket=year");
  EXPECT_EQ(field(w), "bucket");
  EXPECT_EQ(message(w), "Group by day, week or month");

  w = call(sup, "DELETE", "/maintenance/plans/" + std::to_string(id));
  EXPECT_EQ(w.Status(), 204);
  w = call(sup, "DELETE", "/maintenance/plans/" + std::to_string(id));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'maintenance_plan'"), 3);
}

}  // namespace
}  // namespace kel::api
