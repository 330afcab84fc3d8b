// The report and report dashboard routes against the run's PostgreSQL, through the
// router with signed-in accounts of each role.
#include "internal/api/reports/reports.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/reports/dashboards.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/live/live.hpp"
#include "internal/platform/picture/picture.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;

// A daily report with hourly rows over one tag, shared with the role "user". The tests rely on its
// name for file names, and on "Flow" having no history.
constexpr std::string_view kReport =
    R"({"name":"Line 1 Shift A","period":"day","rowsPer":"hour","enabled":true,)"
    R"("columns":[{"tagId":4242,"fn":"avg","label":"Flow","decimals":1}],)"
    R"("share":{"roles":["user"]}})";

// Sends requests through the router without a socket. The routes share one runner, whose files go
// to a directory of this test's own, and one live cache that a test can fill directly.
class ReportSite : public testing::AdminSite {
 protected:
  // Process ID and test name together keep parallel processes and successive tests out of each
  // other's files.
  fs::path home =
      fs::temp_directory_path() / ("kel-apireports-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  reports::Runner runner;
  std::unique_ptr<ReportRoutes> area;
  std::unique_ptr<DashboardRoutes> dashboards;
  live::Cache cache;

  // The base is taken down first and the files go afterwards. remove_all accepts a directory that
  // was never made.
  void TearDown() override {
    AccountSite::TearDown();
    fs::remove_all(home);
  }
  RouteHooks makeHooks() override {
    runner.DB = &pool();
    runner.Dir = (home / "reports").string();
    runner.Loc = date::locate_zone("UTC");
    ReportDeps d;
    d.db = &pool();
    d.runner = &runner;
    // accounts is read when a request arrives, not when the hooks are made. "password" is the
    // field a refusal is reported on.
    d.recheckPassword = [this](const core::Context& ctx, int64_t userID, std::string_view password,
                               std::string_view wrong) {
      return accounts->RecheckPassword(ctx, userID, password, "password", wrong);
    };
    area = std::make_unique<ReportRoutes>(*srv, std::move(d));
    area->Register(routes);
    dashboards = std::make_unique<DashboardRoutes>(*srv, DashboardDeps{&pool(), &runner, &cache});
    dashboards->Register(routes);
    return AccountSite::makeHooks();
  }
  Response as(std::string method, std::string path, std::string body = {}) {
    return call(admin, std::move(method), path, std::move(body));
  }
  // Dereferences the parse result unchecked, so it is only for answers whose body is JSON.
  boost::json::value json(const Response& w) { return *core::ParseJSON(w.Body()); }
  int64_t createReport() {
    Response w = as("POST", "/admin/reports", std::string(kReport));
    EXPECT_EQ(w.Status(), 201) << w.Body();
    return json(w).at("id").as_int64();
  }
};

// Follows one definition through refusal, creation, update, sharing and deletion.
TEST_F(ReportSite, DefinitionsAreCheckedStoredAuditedAndShared) {
  Response w = as("POST", "/admin/reports",
                  R"({"name":"Bad","period":"day","rowsPer":"week","columns":[]})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(json(w).at("error").at("field"), "rowsPer");
  EXPECT_EQ(json(w).at("error").at("message"), "Rows are per hour, shift or day");

  const int64_t id = createReport();
  std::string changed(kReport);
  changed.replace(changed.find("Line 1 Shift A"), 14, "Line 1 Shift B");
  w = as("PUT", "/admin/reports/" + std::to_string(id), changed);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).at("name"), "Line 1 Shift B");
  // A definition sent without "email" comes back with an empty array, not null.
  EXPECT_EQ(json(w).at("email"), boost::json::array{});
  // The ? operator asks whether a jsonb object has the key, so the update must have recorded both
  // states.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE entity = 'report' AND action "
                            "= 'update' AND details ? 'before' AND details ? 'after'"),
            1);

  // The report is shared with "user" and not with "viewer". The first therefore lists it, while
  // the second gets an empty list and a 404 on the direct path.
  testing::Browser op = signedIn("olly", "user");
  testing::Browser viewer = signedIn("vera", "viewer");
  w = call(op, "GET", "/app/reports");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).as_array().size(), 1u);
  w = call(viewer, "GET", "/app/reports");
  EXPECT_EQ(json(w).as_array().size(), 0u);
  w = call(viewer, "GET", "/app/reports/" + std::to_string(id) + "/preview");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(json(w).at("error").at("message"), "Not found");
  // Being shared with a report opens the /app path only; the /admin path still refuses this user.
  w = call(op, "GET", "/admin/reports");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(json(w).at("error").at("message"), "Only an administrator can do this.");

  w = as("DELETE", "/admin/reports/" + std::to_string(id));
  EXPECT_EQ(w.Status(), 204);
  w = as("GET", "/admin/reports");
  EXPECT_EQ(w.Body(), "[]\n");
}

TEST_F(ReportSite, PreviewsRangesAndFiles) {
  const int64_t id = createReport();
  const std::string base = "/admin/reports/" + std::to_string(id) + "/preview";
  // 10:00 lies inside the day, so the preview starts at that day's 00:00 and has 24 hourly rows.
  Response w = as("GET", base + "?from=2026-12-14T10:00:00Z");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).at("from"), "2026-12-14T00:00:00Z");
  EXPECT_EQ(json(w).at("labels").as_array().size(), 24u);
  // Tag 4242 has no stored history, so its column is reported as missing and the preview still
  // succeeds.
  EXPECT_EQ(json(w).at("missing"), boost::json::array{"Flow"});

  // These two ranges sit on either side of the limit: 366 days exactly is accepted, one second
  // more is refused on "to".
  w = as("GET", base + "?from=2025-12-14T00:00:00Z&to=2026-12-15T00:00:00Z");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  w = as("GET", base + "?from=2025-12-14T00:00:00Z&to=2026-12-15T00:00:01Z");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(json(w).at("error").at("field"), "to");

  w = as("GET", base + "?from=2026-12-14T06:00:00Z&format=csv");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The name carries the start of the period, 00:00, not the requested 06:00, and spaces become
  // underscores.
  EXPECT_EQ(w.Header().Get("Content-Disposition"),
            "attachment; filename=\"Line_1_Shift_A_2026-12-14_0000.csv\"");
  EXPECT_EQ(w.Body().substr(0, w.Body().find('\n')), "Line 1 Shift A — Mon 14 Dec");

  w = as("GET", base + "?from=2026-12-14T06:00:00Z&format=xlsx");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Disposition"),
            "attachment; filename=\"Line_1_Shift_A_2026-12-14_0000.xlsx\"");
  // A workbook is a zip archive, which begins with "PK".
  EXPECT_EQ(w.Body().substr(0, 2), "PK");

  // The draft has no name, so the handler names it "Preview". Its only content is the audit
  // section, which comes back as a table.
  w = as("POST", "/admin/reports/preview", R"({"period":"day","rowsPer":"hour","audit":{}})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).at("report"), "Preview");
  EXPECT_EQ(json(w).at("tables").at(0).at("title"), "Changes (audit log)");
}

// One run is made, read in each file kind, made again with a failure, signed, and finally loses
// its file. Each step builds on the state left by the one before.
TEST_F(ReportSite, RunsFilesAndSigning) {
  const int64_t id = createReport();
  const std::string runPath = "/admin/reports/" + std::to_string(id) + "/run";
  // From 1 September to 3 December is 30 + 31 + 30 + 2 = 93 days; the extra second takes it over
  // the limit.
  Response w = as("POST", runPath + "?from=2026-09-01T00:00:00Z&to=2026-12-03T00:00:01Z");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(json(w).at("error").at("message"),
            "The end must be after the start, at most 93 days later");

  // Typed form inputs are checked before anything is made.
  w = call(admin, "POST", runPath + "?from=2026-12-14T10:00:00Z",
           R"({"remarks":")" + std::string(4001, 'r') + R"("})");
  EXPECT_EQ(w.Status(), 422) << w.Body();
  EXPECT_EQ(json(w).at("error").at("field"), "inputs");
  EXPECT_EQ(json(w).at("error").at("message"), "Too much text");
  // The refusal above must come before a run is recorded, not after.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM report_runs"), 0);

  w = as("POST", runPath + "?from=2026-12-14T10:00:00Z");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const int64_t runID = json(w).at("id").as_int64();
  // A run can be answered 200 and still carry an error, so the status alone does not prove it went
  // well.
  EXPECT_FALSE(json(w).as_object().contains("error")) << w.Body();

  w = as("GET", "/admin/reports/" + std::to_string(id) + "/runs");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(json(w).as_array().at(0).at("status"), "done");

  const std::string file = "/admin/reports/runs/" + std::to_string(runID) + "/file";
  w = as("GET", file + "?format=xlsx");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body().substr(0, 2), "PK");
  w = as("GET", file + "?format=pdf");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body().substr(0, 5), "%PDF-");
  EXPECT_EQ(w.Header().Get("Content-Disposition"),
            "attachment; filename=\"Line_1_Shift_A_2026-12-14_0000.pdf\"");

  // Made again on a full disk: the answer is the failure, the run and its files stay.
  const std::string made =
      scalar<std::string>("SELECT created_at::text FROM report_runs WHERE id = $1", {runID});
  // Fails for the PDF only; for other paths it reports success without writing anything. The
  // remake thus breaks off with part of its files apparently done.
  runner.write = [](const std::string& path, std::string_view) -> kel::Err {
    return path.find(".pdf") != std::string::npos ? kel::Err::New("No space left on device")
                                                  : kel::Err{};
  };
  w = as("POST", runPath + "?from=2026-12-14T10:00:00Z");
  // Cleared at once, so the later requests do not run into the simulated failure.
  runner.write = {};
  EXPECT_EQ(w.Status(), 500) << w.Body();
  EXPECT_NE(
      std::string(json(w).at("error").at("message").as_string()).find("No space left on device"),
      std::string::npos)
      << w.Body();
  // An unchanged creation time shows that the stored run was not replaced.
  EXPECT_EQ(scalar<std::string>("SELECT created_at::text FROM report_runs WHERE id = $1", {runID}),
            made);
  w = as("GET", file + "?format=pdf");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body().substr(0, 5), "%PDF-");

  const std::string sign = "/admin/reports/runs/" + std::to_string(runID) + "/sign";
  // The meaning is matched with its capital letter, so "approved" is refused even though the
  // password is right.
  w = as("POST", sign, R"({"meaning":"approved","password":"correct horse battery"})");
  EXPECT_EQ(json(w).at("error").at("message"),
            "Say what the signature means: Prepared, Reviewed or Approved");
  w = as("POST", sign, R"({"meaning":"Approved","password":"wrong"})");
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(json(w).at("error").at("message"),
            "The password is not correct; the report was not signed.");
  // Neither refusal above may leave a signature behind.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM report_signatures"), 0);
  w = as("POST", sign, R"({"meaning":"Approved","password":"correct horse battery"})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  EXPECT_EQ(json(w).at("valid"), true);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'sign'"), 1);
  // The same period is asked for again; once signed, the run may no longer be replaced.
  w = as("POST", runPath + "?from=2026-12-14T10:00:00Z");
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(json(w).at("error").at("code"), "REPORT_SIGNED");

  // Only the CSV is removed while the run's row stays, so the handler finds a stored name but no
  // file.
  fs::remove(home / "reports/Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv");
  w = as("GET", file);
  EXPECT_EQ(json(w).at("error").at("message"), "The report file is no longer on the server.");
  // Once ".." is resolved, this name lies outside the report directory. The answer is the one for
  // a run with no file, and it comes before the disk is consulted.
  exec("UPDATE report_runs SET file = '../../etc/passwd.csv' WHERE id = $1", {runID});
  w = as("GET", file);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(json(w).at("error").at("message"), "This run has no file.");
}

// The time-limited support account makes and reads reports like any administrator;
// what changes reports or sends them out of the server stays with the plant's own.
TEST_F(ReportSite, SupportAccountReadsReportsButSendsNothingOut) {
  const std::string id = std::to_string(createReport());
  Response w = as("POST", "/admin/dashboards", R"({"name":"Shift board","definition":{}})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const std::string board = std::to_string(json(w).at("id").as_int64());
  testing::Browser support = signedIn("helper", "admin");
  // The account is an ordinary administrator until it gets an end of access; that column is what
  // brings the restrictions in.
  exec("UPDATE users SET access_until = now() + interval '1 hour' WHERE username = 'helper'");
  w = call(support, "POST", "/admin/reports/" + id + "/run?from=2026-12-14T10:00:00Z");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string run = std::to_string(json(w).at("id").as_int64());

  // The exact text that each 403 case below must answer with.
  const std::string outbound =
      "Tolvane support cannot take plant data out or change where it is sent (reports, "
      "notifications, outside databases, backups). Ask the plant's administrator.";
  // Reading, making and printing answer 200; changing, deleting, resetting and mailing answer 403.
  // The reset and e-mail bodies are empty objects, so the refusal has to come from the access rule
  // and not from the missing fields.
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/admin/reports/runs/" + run + "/file?format=pdf", "", 200},
      {"GET", "/admin/reports/" + id + "/preview?from=2026-12-14T06:00:00Z&format=csv", "", 200},
      {"POST", "/report-dashboards/" + board + "/pdf",
       R"({"from":"2026-12-14T00:00:00Z","to":"2026-12-15T00:00:00Z"})", 200},
      {"PUT", "/admin/reports/" + id, std::string(kReport), 403},
      {"DELETE", "/admin/reports/" + id, "", 403},
      {"POST", "/admin/reports/runs/reset", "{}", 403},
      {"POST", "/report-dashboards/" + board + "/email", "{}", 403},
  };
  for (const Case& c : cases) {
    w = call(support, c.method, c.path, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path << ": " << w.Body();
    if (c.status == 403) {
      EXPECT_EQ(json(w).at("error").at("message").as_string(), outbound) << c.path;
    }
  }
  // The refused DELETE must have left the definition in place.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM reports"), 1);
}

// A run is made only for a period the store can keep, so the run list always opens; a run
// another program moved past the range is left out of the list rather than failing it.
TEST_F(ReportSite, RunsAtTheEdgesOfTheRange) {
  const int64_t id = createReport();
  const std::string runPath = "/admin/reports/" + std::to_string(id) + "/run";
  // The start of the two longer refusals and the whole of two others, so the cases can build on
  // it.
  const std::string refusal = "from must be a date from 1678-01-01 to 2261-12-31";
  // message is compared only for refusals and start only for accepted runs, so the unused one
  // stays empty.
  struct Case {
    std::string query;
    int status;
    std::string message, start;
  } cases[] = {
      {"from=1678-01-01T00:00:00Z", 200, "", "1678-01-01T00:00:00Z"},
      {"from=2261-12-30T06:00:00Z", 200, "", "2261-12-30T00:00:00Z"},
      {"from=2261-12-31T00:00:00Z&to=2261-12-31T23:59:59.999999Z", 200, "", "2261-12-31T00:00:00Z"},
      // The day holding the last instant would end past it.
      {"from=2261-12-31T06:00:00Z", 422, refusal + " and the report's period must end within it",
       ""},
      {"from=1677-12-31T23:59:59Z", 422, refusal, ""},
      {"from=2262-01-15T00:00:00Z", 422, refusal, ""},
      {"from=2261-12-31T00:00:00Z&to=2262-01-01T00:00:00Z", 422,
       "to must be a date from 1678-01-01 to 2261-12-31", ""},
  };
  // The status is a fatal check because the lines below read different fields for success and for
  // refusal.
  for (const Case& c : cases) {
    Response w = as("POST", runPath + "?" + c.query);
    ASSERT_EQ(w.Status(), c.status) << c.query << ": " << w.Body();
    if (c.status == 200) {
      EXPECT_EQ(json(w).at("periodStart").as_string(), c.start) << c.query;
    } else {
      EXPECT_EQ(json(w).at("error").at("message").as_string(), c.message) << c.query;
    }
  }
  Response w = as("GET", "/admin/reports/" + std::to_string(id) + "/runs");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // One run for each of the three accepted cases; the four refused ones left none.
  ASSERT_EQ(json(w).as_array().size(), 3u);

  // Written straight to the table, since the route would refuse this period. The condition matches
  // only the 1678 run, which leaves two in the list.
  exec(
      "UPDATE report_runs SET period_start = '2262-01-15T00:00:00Z', period_end = "
      "'2262-01-16T00:00:00Z' WHERE period_start < '1700-01-01'");
  w = as("GET", "/admin/reports/" + std::to_string(id) + "/runs");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).as_array().size(), 2u);
}

// Saved dashboard copies count together with report runs, so one of each is prepared.
TEST_F(ReportSite, ResetCountsThenClearsRunsFilesAndCopies) {
  const int64_t id = createReport();
  Response w =
      as("POST", "/admin/reports/" + std::to_string(id) + "/run?from=2026-12-14T10:00:00Z");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The copy is inserted by SQL, with no print made. As there is one dashboard, the INSERT ...
  // SELECT adds exactly one document.
  exec("INSERT INTO report_dashboards (name, definition, updated_by) VALUES ('d', '{}', 'x')");
  exec(
      "INSERT INTO report_documents (dashboard_id, title, period_from, period_to, created_by) "
      "SELECT id, 'c', now() - interval '1 hour', now(), 'x' FROM report_dashboards");
  const std::string pw = R"("password":"correct horse battery")";
  // The password is right here; the refusal is about clearing data while naming single reports.
  w = as("POST", "/admin/reports/runs/reset", "{" + pw + R"(,"data":true,"reportIds":[1]})");
  EXPECT_EQ(json(w).at("error").at("message"),
            "Logged data is cleared only together with every report.");
  w = as("POST", "/admin/reports/runs/reset", R"({"password":"nope"})");
  EXPECT_EQ(json(w).at("error").at("message"),
            "The password is not correct; no reports were deleted.");
  // The count of 2 is one run plus one saved copy. The real reset that follows deletes the same 2,
  // which shows that the check removed nothing.
  w = as("POST", "/admin/reports/runs/reset", "{" + pw + R"(,"check":true,"data":true})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).at("count"), 2);
  EXPECT_EQ(json(w).at("tables"), 0);
  w = as("POST", "/admin/reports/runs/reset", "{" + pw + "}");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).at("deleted"), 2) << w.Body();
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM report_runs"), 0);
  // The report's directory goes as well, not only the rows.
  EXPECT_FALSE(fs::exists(home / "reports/Line_1_Shift_A"));
}

// The password asked again before a signature or a reset counts against one throttle of
// the account's re-checks: wrong answers are refused on the field until the fifth locks;
// while locked even the right one is refused with the wait, and nothing is deleted.
TEST_F(ReportSite, SignAndResetShareThePasswordReCheckLock) {
  (void)createReport();
  // The literal 1 relies on a new database, in which the report just created gets the first ID.
  Response w = as("POST", "/admin/reports/1/run?from=2026-12-14T10:00:00Z");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // Run 999 does not exist. The password is checked before the run is looked up, so these requests
  // still get password answers.
  const std::string sign = "/admin/reports/runs/999/sign", reset = "/admin/reports/runs/reset";
  const std::string signWrong = R"({"meaning":"Approved","password":"wrong"})";
  // 15 minutes are the 900 seconds given in the details and in the Retry-After header.
  const std::string locked =
      R"({"error":{"code":"ACCOUNT_LOCKED","message":"Too many failed attempts. Try again in )"
      R"(15 minutes.","details":{"retryAfterSeconds":900}}})";
  // Builds the whole refusal, in which the message stands twice: on the error itself and in its
  // details.
  auto refused = [](std::string_view message) {
    return R"({"error":{"code":"VALIDATION_FAILED","message":")" + std::string(message) +
           R"(","field":"password","details":[{"field":"password","message":")" +
           std::string(message) + R"("}]}})";
  };
  const std::string notSigned = refused("The password is not correct; the report was not signed.");
  const std::string notReset = refused("The password is not correct; no reports were deleted.");
  // The cases run in order and share one counter. An empty password counts as a wrong answer; the
  // first four alternate between reset and sign, the fifth locks, and the last two show the right
  // password refused on both routes.
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {reset, R"({"password":""})", 422, notReset},
      {sign, signWrong, 422, notSigned},
      {reset, R"({"password":"nope"})", 422, notReset},
      {sign, signWrong, 422, notSigned},
      {reset, R"({"password":"nope"})", 429, locked},
      {reset, R"({"password":"correct horse battery"})", 429, locked},
      {sign, R"({"meaning":"Approved","password":"correct horse battery"})", 429, locked},
  };
  for (const Case& c : cases) {
    w = as("POST", c.path, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.path << " " << c.body << ": " << w.Body();
    // The correlation id differs in every answer.
    boost::json::value v = json(w);
    v.at("error").as_object().erase("correlationId");
    EXPECT_EQ(core::ToJSON(v), c.answer) << c.path << " " << c.body;
    // Retry-After is sent only with the lock; on a plain refusal the header reads as empty.
    EXPECT_EQ(w.Header().Get("Retry-After"), c.status == 429 ? "900" : "") << c.path;
  }
  // The run made at the start is still there, so none of the resets took effect.
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM report_runs"), 1);
}

// Takes one dashboard through versions, refused definitions, access, saved copies, printing and
// folders. From the second PUT on, the stored version must stay at 2.
TEST_F(ReportSite, DashboardsVersionsAccessAndPrint) {
  Response w = as("POST", "/admin/dashboards", R"({"name":"Shift board","definition":{}})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const std::string id = std::to_string(json(w).at("id").as_int64());
  // An empty definition is completed with one tab, so a new dashboard always has somewhere to put
  // widgets.
  EXPECT_EQ(json(w).at("definition").at("tabs").at(0).at("id"), "t1");
  EXPECT_EQ(json(w).at("definition").at("tabs").at(0).at("name"), "Overview");

  // The same body is sent twice. The first raises version 1 to 2; the second still claims version
  // 1 and is therefore a conflict.
  const std::string body =
      R"({"name":"Shift board","version":1,"definition":{"tabs":[{"id":"t1","name":"Overview"}]}})";
  w = as("PUT", "/admin/dashboards/" + id, body);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(json(w).at("version"), 2);
  w = as("PUT", "/admin/dashboards/" + id, body);
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(json(w).at("error").at("code"), "VERSION_CONFLICT");

  // A wrong type inside the definition is named by its place there; nothing is stored.
  struct WrongType {
    std::string definition, field;
  } wrongTypes[] = {
      {R"("tabs")", "definition"},
      {R"({"tabs":{"id":"t1"}})", "definition.tabs"},
      {R"({"tabs":[{"id":"t1","widgets":[{"id":"w1","x":"1"}]}]})",
       "definition.tabs[0].widgets[0].x"},
      {R"({"tabs":[{"id":"t1"},{"id":"t2","widgets":[{"id":"w1"},7]}]})",
       "definition.tabs[1].widgets[1]"},
      {R"({"page":{"frame":"yes"}})", "definition.page.frame"},
      {R"({"share":{"roles":[1]}})", "definition.share.roles"},
      {R"({"filters":[{"tableId":"7"}]})", "definition.filters[0].tableId"},
  };
  // Each request carries the current version 2, so the refusal cannot be a version conflict.
  for (const WrongType& c : wrongTypes) {
    w = as("PUT", "/admin/dashboards/" + id,
           R"({"name":"Shift board","version":2,"definition":)" + c.definition + "}");
    ASSERT_EQ(w.Status(), 400) << c.definition << " " << w.Body();
    EXPECT_EQ(json(w).at("error").at("field").as_string(), c.field) << c.definition;
    EXPECT_EQ(json(w).at("error").at("message").as_string(), "Wrong type for " + c.field)
        << c.definition;
  }
  EXPECT_EQ(scalar<int64_t>("SELECT version::bigint FROM report_dashboards WHERE id = " + id), 2);

  // A static table's formula that cannot work is refused at its cell; nothing is stored.
  const std::string bad =
      R"({"name":"Shift board","version":2,"definition":{"tabs":[{"id":"t1","name":"Overview",)"
      R"("widgets":[{"id":"w1","kind":"static","x":0,"y":0,"w":6,"h":4,)"
      R"("props":{"cells":{"B2":{"text":"=A1/(2"}}}}]}]}})";
  w = as("PUT", "/admin/dashboards/" + id, bad);
  ASSERT_EQ(w.Status(), 422) << w.Body();
  const boost::json::value detail = json(w).at("error").at("details").at(0);
  EXPECT_EQ(detail.at("field"), "definition.tabs[0].widgets[0].props.cells.B2");
  EXPECT_EQ(detail.at("message"), "The formula cannot be read (#ERROR!)");
  EXPECT_EQ(scalar<int64_t>("SELECT version::bigint FROM report_dashboards WHERE id = " + id), 2);

  // Formulas that together ask to read more cells than a table may: refused at the cell
  // that passes the cap (keys in order CV1, CV10, CV100, ...), nothing stored.
  std::string cells;
  // A1:CU1000 is 99 columns by 1,000 rows, so each formula reads 99,000 cells. 505 of them read
  // 49,995,000, and the 506th brings the sum to 50,094,000, past the cap. The formulas sit in CV,
  // the hundredth column, outside the range they add up.
  for (int i = 1; i <= 600; ++i)
    cells += (i > 1 ? "," : "") + std::string("\"CV") + std::to_string(i) +
             "\":{\"text\":\"=SUM(A1:CU1000)\"}";
  w = as("PUT", "/admin/dashboards/" + id,
         R"({"name":"Shift board","version":2,"definition":{"tabs":[{"id":"t1","name":"Overview",)"
         R"("widgets":[{"id":"w1","kind":"static","x":0,"y":0,"w":6,"h":4,)"
         R"("props":{"staticRows":1000,"staticCols":100,"cells":{)" +
             cells + "}}}]}]}}");
  ASSERT_EQ(w.Status(), 422) << w.Body().substr(0, 300);
  const boost::json::value cap = json(w).at("error").at("details").at(0);
  // CV554 is the 506th key in text order: 444 keys start with 1 to 4, then CV5 and the five groups
  // CV50 to CV54 make 500, and CV55 and CV550 to CV554 the last six.
  EXPECT_EQ(cap.at("field"), "definition.tabs[0].widgets[0].props.cells.CV554");
  EXPECT_EQ(cap.at("message"),
            "The formulas of this table read more than 50000000 cells in all; this cell passes "
            "that. Use smaller ranges or fewer formulas.");
  EXPECT_EQ(scalar<int64_t>("SELECT version::bigint FROM report_dashboards WHERE id = " + id), 2);

  testing::Browser op = signedIn("olly", "user");
  // The dashboard is not shared with this user, so both it and its list of copies answer as if
  // they did not exist.
  for (const char* path : {"", "/documents"}) {
    w = call(op, "GET", "/report-dashboards/" + id + path);
    EXPECT_EQ(w.Status(), 404) << path;
  }
  // Here the role is refused, with a 403, before the empty body or the sharing matters.
  w = call(op, "POST", "/report-dashboards/" + id + "/email", "{}");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(json(w).at("error").at("message"), "Reports are for supervisors and administrators.");

  w = as("POST", "/report-dashboards/" + id + "/documents",
         R"({"title":"Night","from":"2026-12-14T00:00:00Z","to":"2026-12-15T00:00:00Z"})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  // No values were sent with the copy, and the column holds an empty object rather than null.
  EXPECT_EQ(scalar<std::string>("SELECT values::text FROM report_documents"), "{}");
  // A saved copy keeps only a period the store reads back, so the list of copies opens.
  struct Period {
    std::string from, to, field;  // field: the one refused, empty when saved
  } periods[] = {
      {"1678-01-01T00:00:00Z", "1678-01-02T00:00:00Z", ""},
      {"2261-12-31T00:00:00Z", "2261-12-31T23:59:59.999999Z", ""},
      {"1677-12-31T23:59:59.999999Z", "1678-01-02T00:00:00Z", "from"},
      {"2261-12-31T00:00:00Z", "2262-01-01T00:00:00Z", "to"},
  };
  for (const Period& p : periods) {
    w = as("POST", "/report-dashboards/" + id + "/documents",
           R"({"title":"Edge","from":")" + p.from + R"(","to":")" + p.to + R"("})");
    if (p.field.empty()) {
      EXPECT_EQ(w.Status(), 201) << p.from << " " << w.Body();
      continue;
    }
    EXPECT_EQ(w.Status(), 422) << p.from << " " << w.Body();
    EXPECT_EQ(json(w).at("error").at("field").as_string(), p.field);
    EXPECT_EQ(json(w).at("error").at("message").as_string(),
              p.field + " must be a date from 1678-01-01 to 2261-12-31");
  }
  w = as("GET", "/report-dashboards/" + id + "/documents");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  // The copy "Night" and the two accepted edge periods; the refused ones were not stored.
  EXPECT_EQ(json(w).as_array().size(), 3u) << w.Body();

  // A blank title falls back to the dashboard's name. This range is 36 days and one second, well
  // within the limit.
  w = as("POST", "/report-dashboards/" + id + "/pdf",
         R"({"title":"  ","from":"2026-12-14T00:00:00Z","to":"2027-01-19T00:00:01Z"})");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Header().Get("Content-Disposition"), "inline; filename=\"Shift board.pdf\"");
  // A year earlier at the start makes it 401 days and one second, over the 400 allowed.
  w = as("POST", "/report-dashboards/" + id + "/pdf",
         R"({"from":"2025-12-14T00:00:00Z","to":"2027-01-19T00:00:01Z"})");
  EXPECT_EQ(json(w).at("error").at("message"), "At most 400 days");

  // Folder changes are audited, the delete with what was removed.
  w = as("POST", "/admin/dashboard-folders", R"({"name":"Shifts"})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  const std::string folder = std::to_string(json(w).at("id").as_int64());
  w = as("PUT", "/admin/dashboard-folders/" + folder, R"({"name":"Night shifts"})");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  w = as("DELETE", "/admin/dashboard-folders/" + folder);
  EXPECT_EQ(w.Status(), 204) << w.Body();
  // Joins each entry as action:before:after in the order written, with an empty text for a missing
  // name. A create therefore has no "before" and a delete no "after".
  EXPECT_EQ(scalar<std::string>(
                "SELECT string_agg(action || ':' || coalesce(details -> 'before' ->> 'name', '') "
                "|| ':' || coalesce(details -> 'after' ->> 'name', ''), ',' ORDER BY id) FROM "
                "audit_log WHERE entity = 'report_folder'"),
            "create::Shifts,update:Shifts:Night shifts,delete:Night shifts:");
  EXPECT_EQ(fileSafe("a/b:c"), "a_b_c");
  EXPECT_EQ(fileSafe("   "), "report");
}

// Pictures come from the browser padded (btoa); they were dropped from the print.
TEST_F(ReportSite, DashboardPrintReadsPaddedPictures) {
  Response w = as("POST", "/admin/dashboards",
                  R"({"name":"Pictures","definition":{"tabs":[{"id":"t1","name":"One",)"
                  R"("widgets":[{"id":"w1","kind":"image","x":0,"y":0,"w":6,"h":4,)"
                  R"("props":{"asset":"pic"}}]}]}})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const std::string id = std::to_string(json(w).at("id").as_int64());
  // A picture whose bytes are not a multiple of three, so its text ends in '='.
  std::string png;
  // Pictures of growing size are encoded until the byte count is not a multiple of three;
  // otherwise the Base64 text would need no '=' and the test would prove nothing.
  for (int side = 2; png.empty() || png.size() % 3 == 0; ++side) {
    auto p = platform::picture::EncodePNG(
        platform::picture::Image{side, side, std::string(size_t(side * side) * 4, 'x')});
    ASSERT_TRUE(p);
    png = *p;
  }
  std::string padded = core::Base64Encode(png);
  // Fills the text up to a multiple of four. With 14 characters, 14 % 4 is 2 and two '=' are
  // added; the outer % 4 gives none when the length already fits.
  padded.append((4 - padded.size() % 4) % 4, '=');
  ASSERT_TRUE(padded.ends_with('='));
  // The text is accepted with or without its padding. With a '=' moved to the front the length is
  // the same but the text is no longer valid.
  struct Case {
    std::string text;
    bool printed;
  } cases[] = {
      {padded, true},
      {core::Base64Encode(png), true},
      {"=" + padded.substr(0, padded.size() - 1), false},
  };
  for (const Case& c : cases) {
    w = as("POST", "/report-dashboards/" + id + "/pdf",
           R"({"from":"2026-12-14T00:00:00Z","to":"2026-12-15T00:00:00Z","images":{"pic":")" +
               c.text + "\"}}");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    // A picture that cannot be read does not fail the print: the answer is still 200, only the PDF
    // holds no image object.
    EXPECT_EQ(w.Body().find("/Subtype /Image") != std::string::npos, c.printed) << c.text;
  }
}

// The screen reads a widget's figures as the print does, for everyone the dashboard is
// shared with (not only administrators): cell texts, the most frequent alarms and a
// current value.
TEST_F(ReportSite, DashboardWidgetsReadForTheScreen) {
  // The live value is put into the cache by hand, as no machine is connected. Tag 4242 belongs to
  // machine 7.
  live::Machine m;
  m.ID = 7;
  m.Name = "press";
  m.Tags = {{4242, "speed", "rpm"}};
  cache.SetMachine(m);
  live::Value v;
  v.TagID = 4242;
  // Milliseconds since the epoch, taken from the present time so that the value is a fresh one.
  v.TS = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  v.V = decode::Value(61.5);
  v.Q = "good";
  live::Status st;
  st.Status = "online";
  cache.Update(7, std::span<const live::Value>(&v, 1), st);
  // "Oil low" is active from 01:00 to 01:10 and again from 02:00 without a clear, so it counts to
  // the end of the range: 10 min + 22 h. "Door open" runs from 03:00, which gives 21 h.
  exec(
      "INSERT INTO alarm_events (ts, key, kind, priority, source, name) VALUES "
      "('2026-12-14T01:00:00Z', 'def:1', 'active', 1, 'press', 'Oil low'), "
      "('2026-12-14T01:10:00Z', 'def:1', 'clear', 1, 'press', 'Oil low'), "
      "('2026-12-14T02:00:00Z', 'def:1', 'active', 1, 'press', 'Oil low'), "
      "('2026-12-14T03:00:00Z', 'def:2', 'active', 2, 'oven', 'Door open')");

  // One widget of each kind the cases ask for. In the static one A1 stays the text "007" while B1
  // reads it as the number 7, giving 14, and C1 finds no data and shows its noData text.
  Response w =
      as("POST", "/admin/dashboards",
         R"({"name":"Line board","definition":{"share":{"roles":["user"],"users":[]},)"
         R"("tabs":[{"id":"t1","name":"One","widgets":[)"
         R"({"id":"s","kind":"static","x":0,"y":0,"w":6,"h":4,"props":{"staticRows":1,)"
         R"("staticCols":3,"cells":{"A1":{"text":"007"},"B1":{"text":"=A1*2"},)"
         R"("C1":{"mode":"auto","column":"flow","agg":"count","noData":"none"}}}},)"
         R"({"id":"a","kind":"alarms","x":0,"y":4,"w":6,"h":4},)"
         R"({"id":"g","kind":"gauge","x":6,"y":0,"w":3,"h":4,"props":{"live":true,)"
         R"("tags":[{"tagId":4242}]}},)"
         R"({"id":"l","kind":"status","x":9,"y":0,"w":3,"h":4,"props":{"tags":[{"tagId":99}]}},)"
         R"({"id":"b","kind":"bar","x":0,"y":10,"w":6,"h":4,"props":{"tags":[{"tagId":4242}]}},)"
         R"({"id":"h","kind":"table","x":6,"y":10,"w":6,"h":4,"props":{"tags":[{"tagId":4242,)"
         R"("label":"Speed"}],"fn":"max","bucket":"day"}},)"
         R"({"id":"tr","kind":"trend","x":0,"y":14,"w":6,"h":4,"props":{"tags":[{"tagId":4242,)"
         R"("label":"Speed"}]}},)"
         R"({"id":"t","kind":"text","x":0,"y":8,"w":6,"h":2,"props":{"text":"hi"}}]}]}})");
  ASSERT_EQ(w.Status(), 201) << w.Body();
  const std::string base = "/report-dashboards/" + std::to_string(json(w).at("id").as_int64());
  // Covers the whole day of the alarms inserted above.
  const std::string range = "?from=2026-12-14T00:00:00Z&to=2026-12-15T00:00:00Z";

  testing::Browser sup = signedIn("sue", "supervisor");
  testing::Browser op = signedIn("olly", "user");
  // The last cases are refusals: a text widget has no figures to read, "nope" is no widget, and
  // the times are reversed, unreadable or missing.
  struct Case {
    std::string widget, query;
    int status;
    std::string body;  // the answer's JSON; empty: not checked
  } cases[] = {
      {"s", range, 200, R"({"cells":{"A1":"007","B1":"14","C1":"none"}})"},
      {"a", range, 200,
       R"({"header":["Priority","Raised","Active for","Source","Alarm"],)"
       R"("rows":[["Critical","2","22 h 10 min","press","Oil low"],)"
       R"(["High","1","21 h 00 min","oven","Door open"]]})"},
      {"a", "?from=2026-12-16T00:00:00Z&to=2026-12-17T00:00:00Z", 200,
       R"({"note":"No alarm was raised in this period."})"},
      // A current value comes with its tag's unit (none for a tag the store lacks).
      {"g", range, 200, R"({"value":61.5,"unit":""})"},
      {"l", range, 200, R"({"value":null,"unit":""})"},
      // A tag logged nowhere: each pen says so; absent settings are the print's defaults.
      {"b", range, 200,
       R"({"fn":"delta","bucket":"shift","series":[{"name":"Tag 4242",)"
       R"("error":"No history for this tag."}]})"},
      {"h", range, 200,
       R"({"fn":"max","bucket":"day","series":[{"name":"Speed","error":"No history for this tag."}]})"},
      {"tr", range, 200, R"({"series":[{"name":"Speed","error":"No history for this tag."}]})"},
      {"t", range, 404, ""},
      {"nope", range, 404, ""},
      {"s", "?from=2026-12-15T00:00:00Z&to=2026-12-14T00:00:00Z", 422, ""},
      {"s", "?from=yesterday&to=2026-12-14T00:00:00Z", 422, ""},
      {"s", "?to=2026-12-14T00:00:00Z", 422, ""},
  };
  // The share names only the role "user", yet the administrator and the supervisor must get the
  // very same answers.
  for (testing::Browser* who : {&admin, &sup, &op})
    for (const Case& c : cases) {
      w = call(*who, "GET", base + "/widgets/" + c.widget + c.query);
      EXPECT_EQ(w.Status(), c.status) << c.widget << c.query << " " << w.Body();
      if (!c.body.empty()) {
        // Compared as parsed JSON, so spacing in the answer does not matter.
        EXPECT_EQ(json(w), *core::ParseJSON(c.body)) << c.widget << c.query;
      }
    }

  // Someone the dashboard is not shared with reads nothing of it.
  testing::Browser other = signedIn("vic", "viewer");
  w = call(other, "GET", base + "/widgets/g" + range);
  EXPECT_EQ(w.Status(), 404) << w.Body();
}

}  // namespace
}  // namespace kel::api
