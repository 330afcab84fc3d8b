// The maintenance overview, plan and work-order routes through the router, against
// PostgreSQL, signed in with the account area's sessions.
#include "internal/api/maintenance/maintenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/maintenance/job.hpp"

namespace kel::api {
namespace {

using testing::Browser;

// Each test starts with one machine, one register group and two tags inserted straight into the
// database, plus a supervisor's session. Derived fixtures and tests refer to those rows by the ids
// kept here.
class Maintenance : public testing::AccountSite {
 protected:
  std::unique_ptr<MaintenanceRoutes> mr;
  Browser sup;
  int64_t machine = 0, run = 0, text = 0;

  // The base hooks run first because the routes object is built from srv and the pool. It is held
  // as a member so that it outlives this call and can still serve the handlers it has registered.
  RouteHooks makeHooks() override {
    RouteHooks hooks = AccountSite::makeHooks();
    mr = std::make_unique<MaintenanceRoutes>(*srv, MaintenanceDeps{&pool()});
    mr->Register(routes);
    return routes.Hooks();
  }
  void SetUp() override {
    AccountSite::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the inserts below would run against a site that failed to start.
    if (HasFatalFailure()) return;
    sup = signedIn("sue", "supervisor");
    machine = scalar<int64_t>(
        "INSERT INTO machines (name, protocol, ip) VALUES ('press', 'modbus_tcp', '127.0.0.1') "
        "RETURNING id");
    // The group spans addresses 0 to 20, which takes in both tags below, at 0 and 4.
    const int64_t g = scalar<int64_t>(
        "INSERT INTO register_groups (machine_id, register_type, start_address, end_address) "
        "VALUES ($1, 'coil', 0, 20) RETURNING id",
        {machine});
    run = scalar<int64_t>(
        "INSERT INTO tags (group_id, machine_id, name, address, data_type) VALUES ($1, $2, "
        "'running', 0, 'BOOL') RETURNING id",
        {g, machine});
    // The text tag is here to be turned down: a plan may not use it as a counter, and the options
    // answer must leave it out.
    text = scalar<int64_t>(
        "INSERT INTO tags (group_id, machine_id, name, address, data_type, string_length) VALUES "
        "($1, $2, 'label', 4, 'STRING', 8) RETURNING id",
        {g, machine});
  }
  // The extra text must be empty or begin with a comma, as it is pasted after the task. With
  // machine 3 and ,"runHours":8 the result is {"machineId":3,"task":"Grease","runHours":8}. This
  // name hides the base fixture's body(Response), which is why tests spell that one out as
  // testing::AccountSite::body.
  std::string body(std::string extra) {
    return fmt::format(R"({{"machineId":{},"task":"Grease"{}}})", machine, extra);
  }
};

TEST_F(Maintenance, PlansThroughTheAPI) {
  struct tc {
    std::string extra, field, message;
  };
  // Each body breaks one rule and must be answered with the field to mark and the sentence to
  // show. Zero running hours count as no interval even when a tag is given, and a lead of 8 hours
  // against 8 running hours shows that the limit is strict.
  const std::vector<tc> cases = {
      {R"(,"intervalCount":0,"intervalUnit":"day")", "intervalCount",
       "Give the calendar interval as a number of days, weeks or months"},
      {fmt::format(R"(,"runHours":0,"runTagId":{})", run), "intervalCount",
       "Set at least one of: calendar interval, running hours, count"},
      {fmt::format(R"(,"runHours":8,"runTagId":{},"leadHours":8)", run), "leadHours",
       "The lead in hours must be less than the running hours"},
      {fmt::format(R"(,"countLimit":8,"countTagId":{})", text), "countTagId",
       "The counter must be a number tag"},
      // Past the clock's range: once stored as a date in 1715.
      {R"(,"intervalCount":7,"intervalUnit":"day","lastDoneAt":"2300-01-01T00:00:00Z")",
       "lastDoneAt", "lastDoneAt must be a date from 1678-01-01 to 2261-12-31"},
  };
  for (const tc& c : cases) {
    Response w = call(sup, "POST", "/maintenance/plans", body(c.extra));
    EXPECT_EQ(w.Status(), 422) << c.extra;
    EXPECT_EQ(field(w), c.field) << c.extra;
    EXPECT_EQ(message(w), c.message) << c.extra;
  }
  // A refusal must leave nothing behind, so the table is still empty before the first valid plan
  // goes in.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM maintenance_plans"), 0);
  // Half an hour checks that running hours are kept as a fraction and not cut to a whole number.
  Response w = call(sup, "POST", "/maintenance/plans",
                    body(fmt::format(R"(,"runHours":0.5,"runTagId":{})", run)));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const int64_t id = testing::AccountSite::body(w).at("id").as_int64();
  EXPECT_EQ(testing::AccountSite::body(w).at("runHours").as_double(), 0.5);
  EXPECT_EQ(testing::AccountSite::body(w).at("due").at("state").as_string(), "ok");

  Browser op = signedIn("olga", "user");
  // This body has no interval either, so getting 403 and not 422 shows that the role is checked
  // before the content.
  w = call(op, "POST", "/maintenance/plans", body(""));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "Maintenance plans are managed by supervisors and administrators.");
  // An empty object would not pass as a plan, so the 404 shows that an unknown id is reported
  // ahead of faults in the body.
  w = call(sup, "PUT", "/maintenance/plans/999999", "{}");
  EXPECT_EQ(w.Status(), 404);
  // Zero is refused like a word: a filter id has to be a positive number, and a bad one is an
  // error, not an empty list.
  for (std::string q : {"0", "abc"}) {
    w = call(op, "GET", "/maintenance/plans?machineId=" + q);
    EXPECT_EQ(field(w), "machineId");
    EXPECT_EQ(message(w), "machineId must be an id");
  }
  w = call(op, "GET", "/maintenance/plans?machineId=" + std::to_string(machine));
  EXPECT_EQ(testing::AccountSite::body(w).as_array().size(), 1u);

  // Seven days from 2020-01-01 ended on 2020-01-08, so the same plan turns from ok to due through
  // this change alone.
  w = call(sup, "PUT", "/maintenance/plans/" + std::to_string(id),
           body(R"(,"intervalCount":7,"intervalUnit":"day","lastDoneAt":"2020-01-01T00:00:00Z")"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(testing::AccountSite::body(w).at("due").at("state").as_string(), "due");

  w = call(op, "GET", "/maintenance/overview");
  ASSERT_EQ(w.Status(), 200);
  // The whole text is compared, so key order and the closing newline are part of the contract. The
  // plan that has just become due is the one counted in dueSoon, and an operator may work on
  // orders but not manage plans.
  EXPECT_EQ(w.Body(),
            R"({"open":0,"inProgress":0,"overdue":0,"mine":0,"dueSoon":1,"canManage":false,)"
            R"("canWork":true})"
            "\n");
  Browser viewer = signedIn("vic", "viewer");
  w = call(viewer, "GET", "/maintenance/options");
  auto v = testing::AccountSite::body(w);
  ASSERT_EQ(v.at("machines").as_array().size(), 1u);
  // The machine has two tags, and just the BOOL one is offered.
  EXPECT_EQ(v.at("machines").as_array()[0].at("tags").as_array().size(), 1u) << "no text tags";
  // The viewer signed in above is a user too, so the list has someone it must leave out.
  for (const auto& u : v.at("users").as_array()) EXPECT_NE(u.at("role").as_string(), "viewer");

  // With no work orders the report is an empty array, so a client can loop over it without a
  // special case.
  w = call(viewer, "GET", "/maintenance/report");
  EXPECT_EQ(w.Body(), "[]\n");
  w = call(viewer, "GET", "/maintenance/report?bucket=year");
  EXPECT_EQ(field(w), "bucket");
  EXPECT_EQ(message(w), "Group by day, week or month");

  w = call(sup, "DELETE", "/maintenance/plans/" + std::to_string(id));
  EXPECT_EQ(w.Status(), 204);
  // Deleting twice is reported as not found and must not add a second audit entry, which the count
  // below relies on.
  w = call(sup, "DELETE", "/maintenance/plans/" + std::to_string(id));
  EXPECT_EQ(w.Status(), 404);
  // The three entries are the create, the update and the first delete. The refused requests and
  // the repeated delete wrote none.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'maintenance_plan'"), 3);
}

// Adds the other roles to the supervisor: two operators, so that one can meddle with the other's
// order, and a viewer who may read but not write.
class WorkOrders : public Maintenance {
 protected:
  // A field of an answer's JSON object.
  static boost::json::value at(const Response& w, std::string_view key) {
    return testing::AccountSite::body(w).at(key);
  }
  // Strings come back without quotes and other values as their JSON text, so a null reads as
  // "null". Comparing with "" therefore demands an empty string and fails on a null.
  static std::string str(const Response& w, std::string_view key) {
    const boost::json::value v = at(w, key);
    return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
  }
  Browser op, other, viewer;
  int64_t opID = 0, otherID = 0;
  void SetUp() override {
    Maintenance::SetUp();
    // Sessions can be opened only if the site and the machine rows were set up.
    if (HasFatalFailure()) return;
    op = signedIn("olga", "user");
    other = signedIn("otto", "user");
    viewer = signedIn("vic", "viewer");
    opID = idOf("olga");
    otherID = idOf("otto");
  }
  // A new order by b; its id.
  int64_t raise(Browser& b, std::string extra = "") {
    // As in body(), the extra text starts with a comma. It may repeat a key, such as title, and
    // callers count on the later one winning. A refused order fails the test but does not stop it,
    // and gives the id 0.
    Response w = call(b, "POST", "/maintenance/work-orders",
                      fmt::format(R"({{"machineId":{},"title":"Leak"{}}})", machine, extra));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    return w.Status() == 201 ? at(w, "id").as_int64() : 0;
  }
  Response put(Browser& b, int64_t id, std::string body) {
    return call(b, "PUT", "/maintenance/work-orders/" + std::to_string(id), std::move(body));
  }
  // Audit ids grow, so the highest one belongs to the latest change to a work order, whichever
  // order that was.
  std::string lastAction() {
    return scalar<std::string>(
        "SELECT action FROM audit_log WHERE entity = 'work_order' ORDER BY id DESC LIMIT 1");
  }
};

TEST_F(WorkOrders, RaisingChecksWhoAndWhat) {
  // The body is valid, so the viewer's role is the only ground for refusing it.
  Response w = call(viewer, "POST", "/maintenance/work-orders",
                    fmt::format(R"({{"machineId":{},"title":"Leak"}})", machine));
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "Viewers cannot raise work orders.");

  struct tc {
    Browser* who;
    std::string body, field, message;
  };
  const std::string m = std::to_string(machine);
  // The session matters as much as the body. Operators meet the limits on preventive orders and on
  // assigning others, while the supervisor, who is free of both, gets as far as the checks on the
  // kind's spelling, the assignee's role and the machine's existence. A title of two blanks counts
  // as empty because it is trimmed first.
  const std::vector<tc> cases = {
      {&op, R"({"title":"Leak"})", "machineId", "Choose the machine"},
      {&op, R"({"machineId":)" + m + R"(,"title":"  "})", "title",
       "Describe the work in 1 to 120 characters"},
      {&op, R"({"machineId":)" + m + R"(,"title":"Leak","kind":"preventive"})", "kind",
       "Operators raise breakdown work orders; preventive ones come from plans"},
      {&sup, R"({"machineId":)" + m + R"(,"title":"Leak","kind":"repair"})", "kind",
       "Kind is preventive or breakdown"},
      {&op, R"({"machineId":)" + m + R"(,"title":"Leak","priority":"urgent"})", "priority",
       "Priority is low, medium, high or critical"},
      {&op,
       R"({"machineId":)" + m + R"(,"title":"Leak","assignedTo":)" + std::to_string(otherID) + "}",
       "assignedTo", "Operators can assign a work order only to themselves"},
      {&sup,
       R"({"machineId":)" + m + R"(,"title":"Leak","assignedTo":)" + std::to_string(idOf("vic")) +
           "}",
       "assignedTo", "Assign the work to an enabled operator, supervisor or administrator"},
      {&sup, R"({"machineId":999999,"title":"Leak"})", "machineId", "No such machine"},
      // Past the clock's range: once stored as a date in 1829.
      {&sup, R"({"machineId":)" + m + R"(,"title":"Leak","dueAt":"2999-01-01T00:00:00Z"})", "dueAt",
       "dueAt must be a date from 1678-01-01 to 2261-12-31"},
  };
  for (const tc& c : cases) {
    w = call(*c.who, "POST", "/maintenance/work-orders", c.body);
    EXPECT_EQ(w.Status(), 422) << c.body;
    EXPECT_EQ(field(w), c.field) << c.body;
    EXPECT_EQ(message(w), c.message) << c.body;
  }
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM maintenance_work_orders"), 0);

  // Neither kind nor priority is given, so the answer shows the defaults: breakdown, and high
  // because it is a breakdown. The blanks around the title and the notes are dropped.
  w = call(op, "POST", "/maintenance/work-orders",
           fmt::format(R"({{"machineId":{},"title":"  Leak at the pump ","notes":" drips "}})",
                       machine));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(str(w, "kind"), "breakdown");
  EXPECT_EQ(str(w, "priority"), "high");
  EXPECT_EQ(str(w, "status"), "open");
  EXPECT_EQ(str(w, "title"), "Leak at the pump");
  EXPECT_EQ(str(w, "createdBy"), "olga");
  EXPECT_EQ(str(w, "machineName"), "press");
  // Comparing as jsonb ignores key order but needs every key to be there, the empty ones as null.
  // It must run before the next order is raised, while a single create entry exists for the query
  // to find.
  EXPECT_TRUE(scalar<bool>(
      "SELECT details->'after' = $1::jsonb FROM audit_log WHERE entity = 'work_order' AND "
      "action = 'create'",
      {fmt::format(R"({{"machineId":{},"title":"Leak at the pump","kind":"breakdown",)"
                   R"("priority":"high","assignedTo":null,"dueAt":null,"notes":"drips"}})",
                   machine)}));
  // A preventive order defaults to medium where a breakdown got high, so the default priority
  // follows the kind. A supervisor may raise one by hand, without a plan.
  w = call(sup, "POST", "/maintenance/work-orders",
           fmt::format(R"({{"machineId":{},"title":"Grease","kind":"preventive"}})", machine));
  EXPECT_EQ(str(w, "priority"), "medium");

  w = call(viewer, "GET", "/maintenance/work-orders/" + std::to_string(at(w, "id").as_int64()));
  EXPECT_EQ(w.Status(), 200);
  // Zero in the path is an unknown order and gives 404, unlike zero in the plans' machineId
  // filter, which is refused as malformed.
  EXPECT_EQ(call(viewer, "GET", "/maintenance/work-orders/0").Status(), 404);
  EXPECT_EQ(call(viewer, "GET", "/maintenance/work-orders/999999").Status(), 404);
}

TEST_F(WorkOrders, OperatorsWorkOnTheirOwnOrders) {
  // The supervisor raises the order without an assignee, so at first it belongs to neither
  // operator.
  const int64_t id = raise(sup);
  Response w = put(viewer, id, R"({"notes":"x"})");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), "Viewers cannot change work orders.");

  const std::string elsewhere =
      "This work order is assigned to someone else; a supervisor can reassign it.";
  const std::string onlySup = "Only supervisors change the title, priority, due date or assignee.";
  // An operator cannot edit an order nobody holds. They have to take it by sending a status, and
  // until then the answer is the one for someone else's order.
  w = put(op, id, R"({"notes":"x"})");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(message(w), elsewhere) << "unassigned, without a status";

  // The clock moves on so that the start time checked below can't be mistaken for the time the
  // order was raised.
  clock.Advance(std::chrono::minutes(1));
  // Starting an unassigned order does three things at once: it assigns the order to the operator,
  // stamps the start time from the clock and writes an audit entry named after the new status.
  w = put(op, id, R"({"status":"in_progress"})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(at(w, "assignedTo").as_int64(), opID);
  EXPECT_EQ(str(w, "startedAt"), core::FormatTime(clock.Now()));
  EXPECT_EQ(lastAction(), "in_progress");

  struct tc {
    Browser* who;
    std::string body, message;
  };
  // The order is now olga's. Otto is turned away whatever he sends, and olga herself may not touch
  // the planning fields, hand the order on, cancel it or move it back to open.
  const std::vector<tc> refused = {
      {&other, R"({"notes":"mine now"})", elsewhere},
      {&other, R"({"status":"done"})", elsewhere},
      {&op, R"({"title":"Leak"})", onlySup},
      {&op, R"({"clearDue":true})", onlySup},
      {&op, R"({"unassign":true})", onlySup},
      {&op, R"({"assignedTo":)" + std::to_string(otherID) + "}", onlySup},
      {&op, R"({"status":"cancelled"})", "Only supervisors cancel or reopen work orders."},
      {&op, R"({"status":"open"})", "Only supervisors cancel or reopen work orders."},
  };
  for (const tc& c : refused) {
    w = put(*c.who, id, c.body);
    EXPECT_EQ(w.Status(), 403) << c.body;
    EXPECT_EQ(message(w), c.message) << c.body;
  }

  // This local type hides the fixture's field() function inside the test, hence the qualified call
  // in the loop below.
  struct field {
    std::string body, field, message;
  };
  // The values sit one step outside their limits: -1 and 100001 minutes, 4001 characters of
  // remarks and 201 in a part line. The order is in progress, which is the state named in the
  // message about paused.
  const std::vector<field> fields = {
      {R"({"status":"paused"})", "status", "A work order cannot go from in_progress to paused"},
      {R"({"minutesSpent":-1})", "minutesSpent", "Time spent is 0 to 100000 minutes"},
      {R"({"minutesSpent":100001})", "minutesSpent", "Time spent is 0 to 100000 minutes"},
      {R"({"remarks":")" + std::string(4001, 'r') + R"("})", "remarks", "At most 4000 characters"},
      {R"({"spareParts":[")" + std::string(201, 'p') + R"("]})", "spareParts",
       "Each spare part line can be at most 200 characters"},
  };
  for (const field& c : fields) {
    w = put(op, id, c.body);
    EXPECT_EQ(w.Status(), 422) << c.body.substr(0, 40);
    EXPECT_EQ(testing::AccountSite::field(w), c.field) << c.body.substr(0, 40);
    EXPECT_EQ(message(w), c.message) << c.body.substr(0, 40);
  }
  std::string many = R"({"spareParts":[)";
  // Counting from 0 to 100 makes 101 parts, one more than the limit. The comma is left out before
  // the first.
  for (int i = 0; i < 101; ++i)
    many += std::string(i ? "," : "") + "\"part " + std::to_string(i) + "\"";
  w = put(op, id, many + "]}");
  EXPECT_EQ(message(w), "List at most 100 spare parts");

  // The highest number of minutes is itself allowed. Sending olga's own id passes although
  // operators may not change the assignee, since nothing changes. Parts are trimmed and the blank
  // one is dropped, and without a new status the audit entry reads update.
  w = put(op, id,
          R"({"minutesSpent":100000,"spareParts":[" seal ","  ","bolt"],"assignedTo":)" +
              std::to_string(opID) + "}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(at(w, "minutesSpent").as_int64(), 100000);
  EXPECT_EQ(boost::json::serialize(at(w, "spareParts")), R"(["seal","bolt"])");
  EXPECT_EQ(lastAction(), "update");
  // A key left out of a change keeps its stored value, so the parts list survives an edit of the
  // notes.
  w = put(op, id, R"({"notes":"no parts key"})");
  EXPECT_EQ(boost::json::serialize(at(w, "spareParts")), R"(["seal","bolt"])");

  w = put(op, id, R"({"status":"done","remarks":" fixed "})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(str(w, "completedBy"), "olga");
  EXPECT_EQ(str(w, "remarks"), "fixed");
  // A closed order is refused even to a supervisor and even when the status sent is the one it
  // has. Reopening is the way back in.
  w = put(sup, id, R"({"status":"done"})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "This work order is closed; reopen it to change it.");

  // No user has the id 999999, so this passes only if unassign makes the server ignore assignedTo.
  // Reopening also wipes the start and the completion, so that the order can run through its
  // states afresh.
  w = put(sup, id, R"({"status":"open","unassign":true,"assignedTo":999999})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_TRUE(at(w, "assignedTo").is_null()) << "unassign wins without a check";
  EXPECT_TRUE(at(w, "startedAt").is_null());
  EXPECT_TRUE(at(w, "completedAt").is_null());
  // The name of who completed it comes back as an empty string, while the two times above come
  // back as null.
  EXPECT_EQ(str(w, "completedBy"), "");
  EXPECT_EQ(lastAction(), "open");
  w = put(sup, id, R"({"status":"paused"})");
  EXPECT_EQ(message(w), "A work order cannot go from open to paused");
}

// Finishing a preventive order starts the plan's next cycle; cancelling it leaves the
// plan due, so the job raises a new order.
TEST_F(WorkOrders, OnlyDoneRestartsThePlan) {
  // The last service was eight days ago on a seven-day interval, so the plan is one day past due
  // when it is created.
  Response w = call(sup, "POST", "/maintenance/plans",
                    body(fmt::format(R"(,"intervalCount":7,"intervalUnit":"day","lastDoneAt":"{}")",
                                     core::FormatTime(clock.Now() - std::chrono::hours(24 * 8)))));
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const int64_t plan = at(w, "id").as_int64();
  const std::string lastDone(at(w, "lastDoneAt").as_string());
  maintenance::Job job;
  job.DB = &pool();
  job.Clock = &clock;
  // Tick returns an error, which is false when all went well. This first run finds the due plan
  // and raises its order.
  ASSERT_FALSE(job.Tick(ctx, clock.Now()));
  // Reads the plan anew at each call, since the job and the order changes below alter it behind
  // the test's back.
  auto planJSON = [&] {
    return testing::AccountSite::body(
        call(sup, "GET", "/maintenance/plans/" + std::to_string(plan)));
  };
  const int64_t first = planJSON().at("openWorkOrderId").as_int64();

  clock.Advance(std::chrono::minutes(5));
  w = put(sup, first, R"({"status":"cancelled"})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Cancelling closes the order too, and so records who did it.
  EXPECT_EQ(str(w, "completedBy"), "sue");
  EXPECT_EQ(lastAction(), "cancelled");
  auto p = planJSON();
  EXPECT_EQ(p.at("lastDoneAt").as_string(), lastDone) << "cancelling keeps the cycle";
  EXPECT_EQ(p.at("due").at("state").as_string(), "due");
  EXPECT_TRUE(p.at("openWorkOrderId").is_null());

  // The plan is still due and has no open order, so the next run raises another one with a new id.
  ASSERT_FALSE(job.Tick(ctx, clock.Now()));
  const int64_t second = planJSON().at("openWorkOrderId").as_int64();
  EXPECT_NE(second, first);

  // Reopening the cancelled order would leave the plan with two open orders, so the server refuses
  // while the second one stands.
  w = put(sup, first, R"({"status":"open"})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(message(w), "The plan already has a newer open work order");

  clock.Advance(std::chrono::minutes(5));
  // The order goes from open to done without having been started, so the start time is filled in
  // with the completion time.
  w = put(sup, second, R"({"status":"done"})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string done(at(w, "completedAt").as_string());
  EXPECT_EQ(done, core::FormatTime(clock.Now()));
  EXPECT_EQ(at(w, "startedAt").as_string(), done);
  // The completion time becomes the plan's last service and the hours start again from zero, so
  // the next seven days count from now.
  p = planJSON();
  EXPECT_EQ(p.at("lastDoneAt").as_string(), done);
  EXPECT_EQ(p.at("hoursUsed").to_number<double>(), 0);
  EXPECT_EQ(p.at("due").at("state").as_string(), "ok");
  ASSERT_FALSE(job.Tick(ctx, clock.Now()));
  EXPECT_TRUE(planJSON().at("openWorkOrderId").is_null()) << "not due any more";
  // The two orders are the cancelled one and the finished one, so the third run raised nothing.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM maintenance_work_orders"), 2);
}

TEST_F(WorkOrders, ListsFilterAndExport) {
  // Four orders cover the filters: one overdue, one undated and assigned to olga, one done and one
  // cancelled. The second repeats the title key to get a title that looks like a spreadsheet
  // formula.
  const int64_t open = raise(sup, R"(,"dueAt":"2020-01-01T00:00:00Z")");
  const int64_t undated = raise(sup, R"(,"title":"=1+2","assignedTo":)" + std::to_string(opID));
  const int64_t done = raise(sup);
  ASSERT_EQ(put(sup, done, R"({"status":"done","spareParts":["a","b"]})").Status(), 200);
  const int64_t cancelled = raise(sup);
  ASSERT_EQ(put(sup, cancelled, R"({"status":"cancelled"})").Status(), 200);

  // Gives the ids in the order the server listed them. The check on the status does not stop the
  // test, so an error answer, which is no array, has to be passed over here.
  auto ids = [&](std::string query) {
    Response w = call(op, "GET", "/maintenance/work-orders" + query);
    EXPECT_EQ(w.Status(), 200) << query << ": " << w.Body();
    std::vector<int64_t> out;
    const boost::json::value list = testing::AccountSite::body(w);
    if (list.is_array())
      for (const auto& o : list.as_array()) out.push_back(o.at("id").as_int64());
    return out;
  };
  using ::testing::ElementsAre;
  // Open orders come first, the dated one ahead of the undated one. The closed ones follow with
  // the later one leading.
  EXPECT_THAT(ids(""), ElementsAre(open, undated, cancelled, done));
  // Items are trimmed and empty ones ignored, so this asks for open and done.
  EXPECT_THAT(ids("?status=%20open%20,,done"), ElementsAre(open, undated, done));
  EXPECT_THAT(ids("?overdue=true"), ElementsAre(open));
  // A flag value such as yes does not switch the filter on and is not refused either, so the full
  // list comes back. The value 1 in the mine filter below does count as true.
  EXPECT_THAT(ids("?overdue=yes"), ElementsAre(open, undated, cancelled, done));
  EXPECT_THAT(ids("?mine=true"), ElementsAre(undated));
  EXPECT_THAT(ids("?mine=1&kind=breakdown"), ElementsAre(undated));
  EXPECT_THAT(ids("?kind=preventive"), ElementsAre());
  EXPECT_THAT(ids("?to=2000-01-01T00:00:00Z"), ElementsAre());

  struct tc {
    std::string query, field, message;
  };
  // The list and its CSV export must refuse the same filters with the same words. Kind is
  // case-sensitive, and one bad item spoils a whole status list.
  for (const tc& c : std::vector<tc>{
           {"?status=open,paused", "status", "Status is open, in_progress, done or cancelled"},
           {"?kind=Breakdown", "kind", "Kind is preventive or breakdown"},
           {"?planId=x", "planId", "planId must be an id"},
           {"?from=yesterday", "from", "from must be a date and time like 2026-10-22T08:00:00Z"},
       }) {
    for (std::string path : {"/maintenance/work-orders", "/maintenance/work-orders.csv"}) {
      Response w = call(op, "GET", path + c.query);
      EXPECT_EQ(w.Status(), 422) << path << c.query;
      EXPECT_EQ(field(w), c.field) << path << c.query;
      EXPECT_EQ(message(w), c.message) << path << c.query;
    }
  }

  // A deleted machine's orders keep its name.
  const int64_t gone = scalar<int64_t>(
      "INSERT INTO machines (name, protocol, ip) VALUES ('old_saw', 'modbus_tcp', '127.0.0.1') "
      "RETURNING id");
  // The order has to be raised while the machine exists. Deleting the machine then empties
  // machineId, and the name must come from what the order itself keeps.
  Response w = call(sup, "POST", "/maintenance/work-orders",
                    fmt::format(R"({{"machineId":{},"title":"Blade"}})", gone));
  const int64_t orphan = at(w, "id").as_int64();
  exec("DELETE FROM machines WHERE id = $1", {gone});
  w = call(op, "GET", "/maintenance/work-orders/" + std::to_string(orphan));
  EXPECT_EQ(str(w, "machineName"), "old_saw");
  EXPECT_TRUE(at(w, "machineId").is_null());

  w = call(op, "GET", "/maintenance/work-orders.csv?status=open,done");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_THAT(w.Header().Get("Content-Disposition"),
              ::testing::MatchesRegex(
                  R"re(attachment; filename="work_orders_[0-9]{4}-[0-9]{2}-[0-9]{2}\.csv")re"));
  const std::string csv = w.Body();
  // The first row is the order due in 2020: overdue is true, and the empty assignee leaves two
  // commas in a row.
  EXPECT_THAT(csv, ::testing::StartsWith(
                       "id,machine,title,type,priority,status,overdue,assigned_to,due,created,"
                       "created_by,started,completed,completed_by,minutes_spent,spare_parts,"
                       "notes,remarks\n" +
                       std::to_string(open) + ",press,Leak,breakdown,high,open,true,,"));
  // The apostrophe put before the title makes a spreadsheet show =1+2 as text and not work it out.
  // The assignee appears under the display name, not the login.
  EXPECT_THAT(csv, ::testing::HasSubstr("\n" + std::to_string(undated) +
                                        ",press,'=1+2,breakdown,high,open,false,olga display,,"));
  // After the completing user come empty minutes, both parts joined by a semicolon, and empty
  // notes and remarks.
  EXPECT_THAT(csv, ::testing::HasSubstr(",sue,,a; b,,\n"));
  // Five line ends are the header plus four orders: the overdue, the undated, the done and the
  // orphaned one. Counting them works because no field here holds a line break.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5) << csv;
  // The audit entry records the format and the number of rows without the header. The refused
  // exports above must not have left an entry of their own.
  EXPECT_EQ(scalar<std::string>("SELECT concat(details->>'format', ' ', details->>'rows') FROM "
                                "audit_log WHERE action = 'export' AND entity = 'work_order'"),
            "csv 4");
  w = call(op, "GET", "/maintenance/work-orders.csv?kind=preventive");
  EXPECT_EQ(std::count(w.Body().begin(), w.Body().end(), '\n'), 1) << "the header alone";

  w = call(op, "GET", "/maintenance/overview");
  // The orphaned order still counts as open, next to the overdue and the undated one.
  EXPECT_EQ(at(w, "open").as_int64(), 3);
  EXPECT_EQ(at(w, "overdue").as_int64(), 1);
}

// Every route that takes a date keeps only what the store reads back: the range's first
// and last instants go in and come back as sent, one step past either end is refused
// with the range's sentence, and every list still opens afterwards.
TEST_F(WorkOrders, DatesAtTheEdgesOfTheRange) {
  const std::string refusal = " must be a date from 1678-01-01 to 2261-12-31";
  Browser admin = signedIn("ada", "admin");
  // The two routes that change a row need one to work on, and it is the same row for every instant
  // below.
  const int64_t order = raise(sup);
  const int64_t plan = at(call(sup, "POST", "/maintenance/plans",
                               body(R"(,"intervalCount":1,"intervalUnit":"month")")),
                          "id")
                           .as_int64();
  // One route that accepts a date. The field name serves three uses: the key in the answer, the
  // field marked in a refusal and the first word of its message.
  struct Route {
    std::string name, method, path, field;
    std::function<std::string(const std::string&)> body;
    Browser* who;
    bool past;  // takes an instant in the past
  };
  const std::vector<Route> routes = {
      {"new order", "POST", "/maintenance/work-orders", "dueAt",
       [&](const std::string& t) {
         return fmt::format(R"({{"machineId":{},"title":"Edge","dueAt":"{}"}})", machine, t);
       },
       &sup, true},
      {"changed order", "PUT", "/maintenance/work-orders/" + std::to_string(order), "dueAt",
       [&](const std::string& t) { return fmt::format(R"({{"dueAt":"{}"}})", t); }, &sup, true},
      {"new plan", "POST", "/maintenance/plans", "lastDoneAt",
       [&](const std::string& t) {
         // A thousand months is over 83 years, so a last service in 2261 puts the next one far
         // beyond the range. The plan must still be stored and answered.
         return body(
             fmt::format(R"(,"intervalCount":1000,"intervalUnit":"month","lastDoneAt":"{}")", t));
       },
       &sup, true},
      {"changed plan", "PUT", "/maintenance/plans/" + std::to_string(plan), "lastDoneAt",
       [&](const std::string& t) {
         return body(
             fmt::format(R"(,"intervalCount":1000,"intervalUnit":"week","lastDoneAt":"{}")", t));
       },
       &sup, true},
      {"api key", "POST", "/admin/api-keys", "expiresAt",
       [n = 0](const std::string& t) mutable {
         // The counter gives each request a new name, erp 1, erp 2 and so on, so that a refusal
         // can't come from a repeated name.
         return fmt::format(R"({{"name":"erp {}","expiresAt":"{}"}})", ++n, t);
       },
       &admin, false},
  };
  struct Instant {
    std::string text, back;  // back: empty when refused for the range
    bool past;
  };
  // The offset of the second entry adds an hour to 23:00 and lands exactly on the first instant.
  // The seventh decimal is cut off and not rounded, as rounding up would reach 2262. 2262-04-11 is
  // the day a signed 64-bit count of nanoseconds from 1970 runs out, and it is refused as well,
  // because the range ends with the year before.
  const std::vector<Instant> instants = {
      {"1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z", true},
      {"1677-12-31T23:00:00-01:00", "1678-01-01T00:00:00Z", true},
      {"2261-12-31T23:59:59.999999Z", "2261-12-31T23:59:59.999999Z", false},
      {"2261-12-31T23:59:59.9999999Z", "2261-12-31T23:59:59.999999Z", false},
      {"1677-12-31T23:59:59.999999Z", "", true},
      {"1677-12-01T00:00:00Z", "", true},
      {"2262-01-01T00:00:00Z", "", false},
      {"2262-01-15T00:00:00Z", "", false},
      {"2262-04-11T00:00:00Z", "", false},
  };
  for (const Route& r : routes)
    for (const Instant& i : instants) {
      // Only past instants that would otherwise be accepted are skipped. Those before the range
      // still go to the key route, which must answer with the range's sentence and not one about
      // expiry.
      if (!i.back.empty() && i.past && !r.past) continue;  // an expiry must lie ahead
      SCOPED_TRACE(r.name + " " + i.text);
      Response w = call(*r.who, r.method, r.path, r.body(i.text));
      if (i.back.empty()) {
        EXPECT_EQ(w.Status(), 422) << w.Body();
        EXPECT_EQ(field(w), r.field);
        EXPECT_EQ(message(w), r.field + refusal);
        continue;
      }
      ASSERT_LT(w.Status(), 300) << w.Body();
      EXPECT_EQ(str(w, r.field), i.back);
      // What was stored reads back the same (keys through their list below).
      if (r.who == &admin) continue;
      // A created row is found by the id in the answer, while a changed one is read at the path it
      // was sent to.
      const std::string one =
          r.method == "POST" ? r.path + "/" + std::to_string(at(w, "id").as_int64()) : r.path;
      Response again = call(sup, "GET", one);
      ASSERT_EQ(again.Status(), 200) << again.Body();
      EXPECT_EQ(str(again, r.field), i.back);
    }
  for (const std::string& t :
       {std::string("1678-01-01T00:00:00Z"), std::string("2261-12-31T23:59:59Z")}) {
    EXPECT_EQ(call(sup, "GET", "/maintenance/work-orders?from=" + t).Status(), 200) << t;
  }
  // One second past either end is refused in a filter too, and not treated as a bound that matches
  // everything or nothing.
  for (const std::string& t :
       {std::string("1677-12-31T23:59:59Z"), std::string("2262-01-01T00:00:00Z")}) {
    Response w = call(sup, "GET", "/maintenance/work-orders?to=" + t);
    EXPECT_EQ(w.Status(), 422) << t;
    EXPECT_EQ(message(w), "to" + refusal) << t;
  }

  auto lists = [&](const std::string& when) {
    // The overview and the lists are read in full, so a single row with a date the server can't
    // represent would show up as a failed request. The second letter of the path tells the admin
    // route from the others.
    for (const char* path : {"/maintenance/work-orders", "/maintenance/plans",
                             "/maintenance/overview", "/admin/api-keys"}) {
      Response w = call(path[1] == 'a' ? admin : sup, "GET", path);
      EXPECT_EQ(w.Status(), 200) << when << " " << path << ": " << w.Body().substr(0, 300);
    }
  };
  lists("after the routes");
  // The sizes are noted before the rows are altered, to show afterwards that no row has dropped
  // out of its list.
  const size_t orders =
      testing::AccountSite::body(call(sup, "GET", "/maintenance/work-orders")).as_array().size();
  const size_t plans =
      testing::AccountSite::body(call(sup, "GET", "/maintenance/plans")).as_array().size();
  const size_t keys =
      testing::AccountSite::body(call(admin, "GET", "/admin/api-keys")).as_array().size();

  // Another program stores instants past the range: the rows keep their lists open.
  exec("UPDATE maintenance_work_orders SET due_at = '2262-01-15T00:00:00Z' WHERE id = $1", {order});
  exec("UPDATE maintenance_plans SET last_done_at = '1677-12-01T00:00:00Z' WHERE id = $1", {plan});
  // PostgreSQL's infinity is a valid timestamp there but no date at all, which makes it a harder
  // case than one just past the range.
  exec("UPDATE api_keys SET expires_at = 'infinity' WHERE id = (SELECT min(id) FROM api_keys)");
  lists("after the store was changed");
  const boost::json::value list =
      testing::AccountSite::body(call(sup, "GET", "/maintenance/work-orders"));
  EXPECT_EQ(list.as_array().size(), orders) << "the order shows";
  for (const auto& o : list.as_array()) {
    if (o.at("id").as_int64() != order) continue;
    EXPECT_TRUE(o.at("dueAt").is_null()) << "without its date";
  }
  Response one = call(sup, "GET", "/maintenance/work-orders/" + std::to_string(order));
  ASSERT_EQ(one.Status(), 200) << one.Body();
  EXPECT_TRUE(at(one, "dueAt").is_null());
  // The unreadable date must not block the change that replaces it.
  EXPECT_EQ(put(sup, order, R"({"dueAt":"2027-01-01T00:00:00Z"})").Status(), 200)
      << "and can be given a date again";
  EXPECT_EQ(testing::AccountSite::body(call(sup, "GET", "/maintenance/plans")).as_array().size(),
            plans)
      << "a plan shows without a last service to count from";
  const boost::json::value keyList =
      testing::AccountSite::body(call(admin, "GET", "/admin/api-keys"));
  ASSERT_EQ(keyList.as_array().size(), keys) << "the key shows, so it can be revoked";
  EXPECT_TRUE(keyList.as_array()[0].at("expiresAt").is_null()) << keyList.as_array()[0];
}

// A row another program gave an instant outside the server's range stays manageable: it
// lists and reads with that date empty, a change keeps the stored value of every date it
// does not set itself, a plan can be deleted, and the job answers and still sends the other
// orders' overdue notices.
TEST_F(WorkOrders, RowsWithUnreadableInstantsStayManageable) {
  // One date column to spoil: its name in the table, its key in the JSON answer and the value
  // stored directly.
  struct Case {
    std::string table, column, key, stored;
    bool changeSets;  // the change writes this column itself
  };
  // The values lie before the range, after it and at both infinities. The two updated_at columns
  // are the ones a change rewrites itself.
  const std::vector<Case> cases = {
      {"maintenance_plans", "last_done_at", "lastDoneAt", "1677-12-01 00:00:00+00", false},
      {"maintenance_plans", "usage_checked_at", "usageCheckedAt", "infinity", false},
      {"maintenance_plans", "created_at", "createdAt", "-infinity", false},
      {"maintenance_plans", "updated_at", "updatedAt", "3000-01-01 00:00:00+00", true},
      {"maintenance_work_orders", "due_at", "dueAt", "-infinity", false},
      {"maintenance_work_orders", "created_at", "createdAt", "infinity", false},
      {"maintenance_work_orders", "updated_at", "updatedAt", "1200-06-01 00:00:00+00", true},
      {"maintenance_work_orders", "started_at", "startedAt", "-infinity", false},
      {"maintenance_work_orders", "completed_at", "completedAt", "3000-01-01 00:00:00+00", false},
  };
  // Eight days since the last service on a seven-day interval makes every plan created from this
  // body due at once.
  const std::string plan = body(fmt::format(
      R"(,"intervalCount":7,"intervalUnit":"day","runHours":8,"runTagId":{},"lastDoneAt":"{}")",
      run, core::FormatTime(clock.Now() - std::chrono::hours(24 * 8))));
  // This plan and the late order are never spoiled. They are the ordinary work that the job must
  // still get through beside the bad rows.
  const int64_t duePlan = at(call(sup, "POST", "/maintenance/plans", plan), "id").as_int64();
  const int64_t late = raise(sup, R"(,"dueAt":"2020-01-01T00:00:00Z")");
  std::vector<std::string> notices;
  maintenance::Job job;
  job.DB = &pool();
  job.Clock = &clock;
  // Keeps the text of each notice so that the loop can look for the one about the late order.
  job.Notify = [&](std::string_view, std::string_view text) { notices.emplace_back(text); };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column);
    const bool isPlan = c.table == "maintenance_plans";
    // Every case gets a fresh row. Spoiled plans are deleted at the end of their round, but
    // spoiled orders stay, so later rounds run with several of them in the table.
    const int64_t id =
        isPlan ? at(call(sup, "POST", "/maintenance/plans", plan), "id").as_int64() : raise(sup);
    ASSERT_GT(id, 0);
    exec("UPDATE " + c.table + " SET " + c.column + " = $1::timestamptz WHERE id = $2",
         {c.stored, id});
    const std::string list = isPlan ? "/maintenance/plans" : "/maintenance/work-orders";
    const std::string one = list + "/" + std::to_string(id);

    for (const char* path : {"/maintenance/overview", "/maintenance/report",
                             "/maintenance/work-orders.csv", "/maintenance/work-orders?overdue=1"})
      EXPECT_EQ(call(sup, "GET", path).Status(), 200) << path;
    Response w = call(sup, "GET", list);
    ASSERT_EQ(w.Status(), 200) << w.Body().substr(0, 300);
    int listed = 0;
    const boost::json::value rows = testing::AccountSite::body(w);
    // Counting the matches catches a row that is missing as well as one that appears twice, which
    // a plain search would let through.
    for (const auto& row : rows.as_array()) {
      if (row.at("id").as_int64() != id) continue;
      ++listed;
      EXPECT_TRUE(row.at(c.key).is_null()) << row;
    }
    EXPECT_EQ(listed, 1) << "listed once";
    w = call(sup, "GET", one);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_TRUE(at(w, c.key).is_null()) << w.Body();
    // The job before the change, which may set the date again.
    exec("UPDATE maintenance_work_orders SET overdue_notified = false WHERE id = $1", {late});
    // The late order was marked as not notified again just above, so this run has to send its
    // notice anew and an old one can't satisfy the check.
    notices.clear();
    kel::Err e = job.Tick(ctx, clock.Now());
    EXPECT_FALSE(e) << e.Text();
    // The space after the number matters: without it a search for #1 would also match #12.
    EXPECT_THAT(notices, ::testing::Contains(
                             ::testing::HasSubstr("Work order #" + std::to_string(late) + " ")))
        << "the other orders' notices go out";

    // The plan's body is cut before lastDoneAt and closed again, so the change leaves that date
    // out. For plan and order alike the spoiled column is not mentioned in the request.
    w = isPlan ? call(sup, "PUT", one, plan.substr(0, plan.find(R"(,"lastDoneAt")")) + "}")
               : put(sup, id, R"({"notes":"Seen to"})");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    // The comparison runs in the database because the server can't give these values back. IS NOT
    // DISTINCT FROM yields false and not null if the column was emptied. For updated_at the answer
    // must be false, since the change has written a new time.
    EXPECT_EQ(scalar<bool>("SELECT " + c.column + " IS NOT DISTINCT FROM $1::timestamptz FROM " +
                               c.table + " WHERE id = $2",
                           {c.stored, id}),
              !c.changeSets)
        << "a date the change does not set stays as stored";

    // Deleting must work while the date is still unreadable, as it is in every plan case but the
    // updated_at one.
    if (isPlan) {
      EXPECT_EQ(call(sup, "DELETE", one).Status(), 204);
      EXPECT_EQ(call(sup, "GET", one).Status(), 404);
    }
  }
  // An open order on the untouched plan shows that the bad rows did not keep the job from raising
  // orders.
  EXPECT_FALSE(
      testing::AccountSite::body(call(sup, "GET", "/maintenance/plans/" + std::to_string(duePlan)))
          .at("openWorkOrderId")
          .is_null())
      << "the job raised the due plan's order";
}

}  // namespace
}  // namespace kel::api
