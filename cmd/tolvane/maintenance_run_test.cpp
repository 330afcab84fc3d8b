// Maintenance against the real program, set up as a new administrator would through the
// API: mail through the npm SMTP peer with a rule for maintenance notices, a weekly plan
// last done eight days ago, then a restart; the job's first tick raises and announces the
// order before anyone asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tolvane/assistantrun_test.hpp"
#include "cmd/tolvane/testproc_test.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/notify/smtp_peer_testing.hpp"
#include "internal/pgtest/pgtest.hpp"

namespace kel {
namespace {

namespace json = boost::json;

// The server runs twice on one database. The first run takes the set-up over HTTP and is stopped
// with no order open; the second has to find the due plan in the database and act on it without a
// request. The checks then follow that one order through the overview, the work order list and the
// mails.
TEST_F(Tolvane, ADuePlanRaisesItsOrderWhenTheServerStartsAndMailsIt) {
  if (auto why = notify::testing::Unavailable()) GTEST_SKIP() << *why;
  notify::testing::MailPeer peer;
  ASSERT_TRUE(peer.Start("kel-tolvane-maint-smtp"));

  auto db = pgtest::FreshDatabase();
  ASSERT_TRUE(db) << db.err().Text();
  dbURL = (*db)->URL();
  // Has to be set before start(). The site name comes back as the "[Hall 2]" prefix of the mail
  // subjects checked at the end.
  extraEnv = {"TOLVANE_SITE=Hall 2"};
  auto cfg = migrateAndAddSimulatedMachine();
  ASSERT_TRUE(cfg) << cfg.err().Text();

  auto server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();
  const std::string web = "127.0.0.1:" + std::to_string(httpPort);
  const std::string password = "maint-trial-pass-1";
  auto signedIn = assistantrun::SetUpAdmin(web, password);
  ASSERT_TRUE(signedIn) << signedIn.err().Text();
  api::testing::RequestSpec::HeaderList headers = std::move(*signedIn);

  // Captures headers by reference, so the session assigned after the restart is used without a new
  // lambda. A request that fails in transport is recorded by EXPECT, since ASSERT cannot return
  // from a function with a value, and gives an empty response whose status then fails the caller's
  // check.
  auto call = [&](std::string method, std::string path, std::string body = "") {
    auto r = api::testing::Fetch(web, {std::move(method), "/api/v1" + path, headers, body});
    EXPECT_TRUE(r) << r.err().Text();
    return r ? *r : api::testing::ClientResponse{};
  };
  // A body that is not a JSON object becomes an empty object, on which at() throws. That is why
  // the status is asserted before a member is read.
  auto object = [](const api::testing::ClientResponse& r) {
    auto v = core::ParseJSON(r.body);
    return v && v->is_object() ? v->as_object() : json::object{};
  };

  // The peer's plain server; one rule mails maintenance notices to the fitters.
  const std::string mail =
      R"({"via":"smtp","smtp":{"host":"127.0.0.1","port":)" + std::to_string(peer.Port("plain")) +
      R"(,"security":"none","username":"","from":"Kelvanor <k@example.com>"},)"
      R"("rules":[{"name":"Fitters","enabled":true,"channel":"email",)"
      R"("to":["fitters@example.com"],"maxPriority":4,"events":["maintenance"]}]})";
  // The rule is stored before the plan exists, so it is already in force when the order is raised.
  auto put = call("PUT", "/admin/notifications", mail);
  ASSERT_EQ(put.status, 200) << put.body;

  auto options = call("GET", "/maintenance/options");
  ASSERT_EQ(options.status, 200) << options.body;
  const json::object choices = object(options);
  const json::array& machines = choices.at("machines").as_array();
  ASSERT_EQ(machines.size(), 1u) << options.body;
  const int64_t machineID = machines[0].as_object().at("id").to_number<int64_t>();

  // Eight days back with an interval of 7 days puts the due date one day in the past. The plan is
  // therefore due as soon as it is created, and its order is overdue as soon as it is raised.
  const core::WallTime lastDone = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(24 * 8));
  std::string plan = R"({"machineId":)" + std::to_string(machineID) +
                     R"(,"task":"Grease the spindle","priority":"medium","intervalCount":7,)"
                     R"("intervalUnit":"day","lastDoneAt":)";
  // JsonWriter appends to the string it is given, so the quoted time lands right after
  // "lastDoneAt": and the closing brace completes the object.
  core::JsonWriter(plan).String(core::FormatTime(lastDone));
  plan += "}";
  auto created = call("POST", "/maintenance/plans", plan);
  ASSERT_EQ(created.status, 201) << created.body;
  // The plan's state reads "due" although its date has passed; "overdue" is counted later, once
  // there is an order.
  EXPECT_EQ(object(created).at("due").as_object().at("state").as_string(), "due") << created.body;

  // The running job ticks every five minutes, so nothing is raised before the restart.
  auto before = call("GET", "/maintenance/overview");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(object(before).at("open").to_number<int64_t>(), 0) << before.body;

  // The old process must be gone before the next start, because the second run serves on the same
  // port.
  server->Signal(SIGTERM);
  ASSERT_EQ(server->Wait(25s), 0) << server->Err();
  server = start({"run"}, "run");
  ASSERT_TRUE(serving(10s)) << server->Err();

  // The administrator already exists in the database, so this is an ordinary login with the
  // password from the set-up.
  std::string login = R"({"username":"admin","password":)";
  core::JsonWriter(login).String(password);
  login += "}";
  api::testing::RequestSpec::HeaderList plain = {{"Content-Type", "application/json"},
                                                 {"X-Requested-With", "XMLHttpRequest"}};
  auto in = api::testing::Fetch(web, {"POST", "/api/v1/auth/login", plain, login});
  ASSERT_TRUE(in) << in.err().Text();
  ASSERT_EQ(in->status, 200) << in->body;
  std::string cookie;
  // Keeps the name=value part of each Set-Cookie and joins them: "a=1; Path=/" and "b=2; HttpOnly"
  // become "a=1; b=2".
  for (std::string_view c : in->header.Values("Set-Cookie")) {
    if (!cookie.empty()) cookie += "; ";
    cookie += c.substr(0, c.find(';'));
  }
  // Replaces the whole list, so the cookie from before the restart is not sent beside the new one.
  headers = plain;
  headers.emplace_back("Cookie", cookie);

  // The first tick runs as the services start; the overview shows its order soon after.
  json::object view;
  // Asks every 200 ms and leaves at the first open order. If 20 s pass without one, view keeps the
  // last answer and the checks below fail showing it.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    auto o = call("GET", "/maintenance/overview");
    ASSERT_EQ(o.status, 200) << o.body;
    view = object(o);
    if (view.at("open").to_number<int64_t>() > 0) break;
  }
  EXPECT_EQ(view.at("open").to_number<int64_t>(), 1) << json::serialize(view);
  EXPECT_EQ(view.at("overdue").to_number<int64_t>(), 1) << json::serialize(view);

  auto orders = call("GET", "/maintenance/work-orders");
  ASSERT_EQ(orders.status, 200) << orders.body;
  auto list = core::ParseJSON(orders.body);
  // Exactly one order: a plan that is a day late must not raise a second one.
  ASSERT_TRUE(list && list->is_array() && list->as_array().size() == 1) << orders.body;
  const json::object& order = list->as_array()[0].as_object();
  EXPECT_EQ(order.at("createdBy").as_string(), "system") << orders.body;
  EXPECT_EQ(order.at("kind").as_string(), "preventive") << orders.body;
  EXPECT_EQ(order.at("status").as_string(), "open") << orders.body;
  const std::string orderID = std::to_string(order.at("id").to_number<int64_t>());

  // Raised, and overdue at once (its due date is a day past): both reach the fitters.
  std::vector<std::string> mails = peer.Mails(2);
  std::vector<std::string> subjects;
  for (const std::string& m : mails)
    subjects.push_back(notify::testing::HeaderOf(m, "Subject").value_or("(none)"));
  // Asserted before the searches because their failure messages read subjects[0] and subjects[1].
  ASSERT_EQ(mails.size(), 2u) << server->Err();
  // The two mails may arrive in either order, so they are found by subject. subjects runs parallel
  // to mails, and the position found here picks the body to check.
  const auto due = std::find(subjects.begin(), subjects.end(),
                             "[Hall 2] Maintenance due: sim_01 – Grease the spindle");
  ASSERT_NE(due, subjects.end()) << subjects[0] << " / " << subjects[1];
  EXPECT_NE(mails[due - subjects.begin()].find("Work order #" + orderID + " was raised"),
            std::string::npos)
      << mails[due - subjects.begin()];
  EXPECT_NE(std::find(subjects.begin(), subjects.end(),
                      "[Hall 2] Maintenance overdue: sim_01 – Grease the spindle"),
            subjects.end())
      << subjects[0] << " / " << subjects[1];
  // One recipient per mail, in the same count as the mails.
  EXPECT_EQ(peer.Recipients(),
            (std::vector<std::string>{"fitters@example.com", "fitters@example.com"}));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(25s), 0) << server->Err();
}

}  // namespace
}  // namespace kel
