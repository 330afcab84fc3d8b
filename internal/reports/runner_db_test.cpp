// The runner against the run's PostgreSQL: the scheduling pass on a manual clock, the
// files of a run, mails, failures and the refusal to remake a signed period.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/testing/time.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/platform/pdf/pdftest.hpp"
#include "internal/reports/runner.hpp"
#include "internal/store/errors.hpp"
#include "internal/store/store.hpp"

namespace kel::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kel::testing::At;

struct sentMail {
  std::vector<std::string> to;
  std::string subject, body;
  std::vector<Attachment> files;
};

class RunnerDB : public pgtest::DBTest {
 protected:
  fs::path home;
  core::ManualClock clock{At("2026-12-15T00:01:30Z")};
  Runner run;
  std::vector<sentMail> mails;
  bool mailFails = false;
  WorkbookWriter workbook;

  void SetUp() override {
    DBTest::SetUp();
    home = fs::temp_directory_path() /
           ("kel-reports-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    run.DB = &pool();
    run.Dir = (home / "server" / "reports").string();
    run.Loc = date::locate_zone("UTC");
    run.now = &clock;
    run.Shifts = [](const core::Context&) {
      return std::vector<ShiftDef>{{"A", "06:00"}, {"B", "14:00"}, {"C", "22:00"}};
    };
    run.Mail = [this](const core::Context&, const std::vector<std::string>& to,
                      std::string_view subject, std::string_view body,
                      const std::vector<Attachment>& files) -> kel::Err {
      if (mailFails) return kel::Err::New("the mail server refused");
      mails.push_back(sentMail{to, std::string(subject), std::string(body), files});
      return {};
    };
    workbook = Workbook();  // the real writer; a test may swap it for a failing one
  }
  void TearDown() override {
    Workbook() = workbook;
    fs::remove_all(home);
    DBTest::TearDown();
  }

  Report saved(Report r) {
    auto id = Save(ctx, pool(), r);
    EXPECT_TRUE(id) << id.err().Text();
    r.ID = id.value_or(0);
    return r;
  }
  static Report daily() {
    Report r;
    r.Name = "Line 1 Shift A";
    r.Period = "day";
    r.RowsPer = "hour";
    r.Columns = {Column{424242, "avg", "Flow", 1}};  // stored nowhere: listed as missing
    r.Schedule = true;
    r.Enabled = true;
    return r;
  }
  int64_t runCount(int64_t id) {
    int64_t n = 0;
    EXPECT_FALSE(pool()
                     .QueryRow(ctx, "SELECT count(*) FROM report_runs WHERE report_id = $1", {id})
                     .Scan(n));
    return n;
  }
};

TEST_F(RunnerDB, SchedulePassMakesYesterdayOnceAfterTheGrace) {
  Report r = saved(daily());
  // The day before yesterday is already made.
  ASSERT_FALSE(pool()
                   .Exec(ctx,
                         "INSERT INTO report_runs (report_id, period_start, period_end) VALUES "
                         "($1, $2, $3)",
                         {r.ID, At("2026-12-13T00:00:00Z"), At("2026-12-14T00:00:00Z")})
                   .err());
  run.Tick(ctx);
  EXPECT_EQ(runCount(r.ID), 1);

  clock.Advance(30s);  // 00:02:00
  run.Tick(ctx);
  ASSERT_EQ(runCount(r.ID), 2);
  auto runs = Runs(ctx, pool(), r.ID, 10);
  ASSERT_TRUE(runs);
  const reports::Run& made = runs->front();
  EXPECT_EQ(core::FormatTime(made.PeriodStart), "2026-12-14T00:00:00Z");
  EXPECT_EQ(made.File, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv");
  EXPECT_EQ(made.Error, "");
  for (const char* ext : {".csv", ".pdf", ".xlsx"})
    EXPECT_TRUE(fs::is_regular_file(home / "server/reports/Line_1_Shift_A" /
                                    (std::string("Line_1_Shift_A_2026-12-14_0000") + ext)))
        << ext;
  EXPECT_EQ(fs::status(home / "server/reports/Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv")
                    .permissions() &
                fs::perms::all,
            fs::perms(0644));

  // A second pass makes nothing; after a reset the cleared period is not made again.
  run.Tick(ctx);
  EXPECT_EQ(runCount(r.ID), 2);
  auto cleared = ClearRuns(ctx, pool(), run.Dir, {r.ID});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->first, 2);
  RemoveFiles(cleared->second);
  EXPECT_FALSE(fs::exists(home / "server/reports/Line_1_Shift_A"));
  run.Tick(ctx);
  EXPECT_EQ(runCount(r.ID), 0);
}

TEST_F(RunnerDB, MailsTheChosenKindsUnderThePatternName) {
  Report d = daily();
  d.FileName = "{report}-{date}.pdf";
  d.Attach = {"pdf", "xlsx"};
  d.Email = {"ann@example.com"};
  Report r = saved(d);
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(made.Emailed);
  ASSERT_EQ(mails.size(), 1u);
  ASSERT_EQ(mails[0].files.size(), 2u);
  EXPECT_EQ(mails[0].files[0].Name, "Line_1_Shift_A-2026-12-14.pdf");
  EXPECT_EQ(mails[0].files[0].Type, "application/pdf");
  EXPECT_EQ(mails[0].files[1].Name, "Line_1_Shift_A-2026-12-14.xlsx");
  EXPECT_NE(mails[0].body.find("The report is attached (PDF, XLSX).\n"), std::string::npos);
  EXPECT_NE(mails[0].body.find("\nNo history for: Flow\n"), std::string::npos);

  // A refused mail is a warning of a run that succeeded.
  mailFails = true;
  auto [again, err2] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  EXPECT_FALSE(err2);
  EXPECT_EQ(again.ID, made.ID);
  EXPECT_EQ(again.Error, "email: the mail server refused");
  EXPECT_FALSE(again.Emailed);
}

TEST_F(RunnerDB, AFailingStepKeepsTheCSVAndSendsTheFailureMail) {
  Report d = daily();
  d.FailEmail = {"boss@example.com"};
  Report r = saved(d);
  Workbook() = [](const Result&) -> kel::Result<std::string> { return kel::Err::New("disk full"); };
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  EXPECT_EQ(err.Text(), "xlsx: disk full");
  EXPECT_EQ(made.Error, "xlsx: disk full");
  EXPECT_EQ(made.File, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv");
  EXPECT_NE(made.ID, 0);
  const fs::path dir = home / "server/reports/Line_1_Shift_A";
  EXPECT_TRUE(fs::exists(dir / "Line_1_Shift_A_2026-12-14_0000.csv"));
  EXPECT_FALSE(fs::exists(dir / "Line_1_Shift_A_2026-12-14_0000.xlsx"));
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "Report failed: Line 1 Shift A");
  EXPECT_EQ(mails[0].body,
            "The report Line 1 Shift A for 2026-12-14 00:00 could not be completed:\n\nxlsx: disk "
            "full\n\nSee Reports in Kelvanor.\n");
}

TEST_F(RunnerDB, ASignedPeriodIsNotMadeAgain) {
  Report r = saved(daily());
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(pool()
                   .Exec(ctx,
                         "INSERT INTO report_signatures (run_id, username, meaning, file_hash) "
                         "VALUES ($1, 'ann', 'Approved', 'x')",
                         {made.ID})
                   .err());
  auto before = GetRun(ctx, pool(), made.ID);
  ASSERT_TRUE(before);
  // A triggered range starting at the same instant is the same file.
  auto [again, err2] = run.GenerateRange(ctx, At("2026-12-14T00:00:00Z"),
                                         At("2026-12-14T10:00:00Z"), r, run.Shifts(ctx));
  EXPECT_TRUE(kel::Is(err2, Signed()));
  EXPECT_EQ(again.ID, 0);
  auto after = GetRun(ctx, pool(), made.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->CreatedAt, before->CreatedAt);
  EXPECT_EQ(core::FormatTime(after->PeriodEnd), "2026-12-15T00:00:00Z");
}

TEST_F(RunnerDB, CopiesGoOnlyIntoAllowedFolders) {
  Report d = daily();
  d.Folder = (home / "copies").string();
  Report r = saved(d);
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(made.Error, "");
  for (const char* ext : {".csv", ".pdf", ".xlsx"})
    EXPECT_TRUE(
        fs::exists(home / "copies" / (std::string("Line_1_Shift_A_2026-12-14_0000") + ext)));

  struct Case {
    std::string folder, warning;
  };
  for (const auto& c : std::vector<Case>{
           {"D:\\Reports", "folder: D:\\Reports is not a folder on this server"},
           {"/etc/kel", "folder: /etc/kel is a system folder"},
           {(home / "server" / "x").string(), "folder: " + (home / "server" / "x").string() +
                                                  " lies inside the server's own folder"}}) {
    d.Folder = c.folder;
    d.ID = r.ID;
    auto [m, e] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), d, run.Shifts(ctx));
    EXPECT_FALSE(e);
    EXPECT_EQ(m.Error, c.warning) << c.folder;
  }
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RunnerDB, ApprovalNeedsAReviewBySomeoneElseAndSendsOnce) {
  Report d = daily();
  d.RequiresApproval = true;
  d.Email = {"ann@example.com"};
  Report r = saved(d);
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(mails.empty());  // a draft is not sent
  const fs::path pdf = home / "server/reports/Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.pdf";
  auto shifts = run.Shifts(ctx);
  auto sign = [&](const char* user, const char* meaning) -> std::string {
    auto s = run.Sign(ctx, user, meaning, "", r, made, shifts);
    if (s) return "";
    const auto* c = kel::As<store::Conflict>(s.err());
    return c ? c->Message : s.err().Text();
  };
  EXPECT_EQ(sign("bob", "Approved"), "Someone must sign it Reviewed before it can be approved");
  EXPECT_EQ(sign("ann", "Reviewed"), "");
  EXPECT_NE(pdf::testing::RawText(readFile(pdf)).find("DRAFT"), std::string::npos);
  EXPECT_EQ(sign("ann", "Reviewed"), "You have already signed this report with this meaning");
  EXPECT_EQ(sign("ANN", "Approved"), "The person who reviewed the report cannot also approve it");
  EXPECT_EQ(sign("bob", "Approved"), "");
  EXPECT_EQ(sign("carol", "Prepared"), "This report is already approved");

  const std::string text = pdf::testing::RawText(readFile(pdf));
  EXPECT_NE(text.find("Electronic signatures"), std::string::npos);
  EXPECT_EQ(text.find("DRAFT"), std::string::npos);
  ASSERT_EQ(mails.size(), 1u);
  auto after = GetRun(ctx, pool(), made.ID);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Emailed);
  auto sigs = run.Signatures(ctx, pool(), *after);
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 2u);
  EXPECT_TRUE((*sigs)[0].Valid);
  EXPECT_EQ(RunStatus(r, *sigs), "approved");

  fs::remove(home / "server/reports/Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv");
  sigs = run.Signatures(ctx, pool(), *after);
  ASSERT_TRUE(sigs);
  for (const auto& s : *sigs) EXPECT_FALSE(s.Valid);
}

TEST_F(RunnerDB, ARangeRunIsSignedForExactlyItsRange) {
  Report r = saved(daily());
  auto [made, err] = run.GenerateRange(ctx, At("2026-12-14T10:14:00Z"), At("2026-12-14T11:02:00Z"),
                                       r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  auto res = run.buildRun(ctx, r, made, run.Shifts(ctx));
  ASSERT_TRUE(res) << res.err().Text();
  EXPECT_EQ(core::FormatTime(res->From), "2026-12-14T10:14:00Z");
  EXPECT_EQ(core::FormatTime(res->To), "2026-12-14T11:02:00Z");
  EXPECT_EQ(res->Title, "Line 1 Shift A — 2026-12-14 10:14 to 2026-12-14 11:02");
}

TEST(ReportTrigger, EdgeRules) {
  struct Case {
    const char* when;
    std::vector<double> values;
    int fires;
  };
  for (const auto& c : std::vector<Case>{{"rising", {0, 1, 0, 1}, 2},
                                         {"rising", {0, 5, 7}, 1},
                                         {"falling", {0, 1, 0, 1, 0}, 2},
                                         {"change", {0, 1, 1, 2}, 2}}) {
    TagTrigger t{1, c.when, 0};
    int n = 0;
    for (size_t i = 1; i < c.values.size(); ++i) n += fired(t, c.values[i - 1], c.values[i]);
    EXPECT_EQ(n, c.fires) << c.when;
  }
  EXPECT_EQ(asNumber(decode::Value(true)), 1.0);
  EXPECT_EQ(asNumber(decode::Value(int64_t{7})), 7.0);
  EXPECT_FALSE(asNumber(decode::Value("on")));
  EXPECT_FALSE(asNumber(decode::Value()));
}

TEST_F(RunnerDB, TriggeredRunsCoverTheTimeSinceTheLastRun) {
  Report d = daily();
  d.Schedule = false;
  d.Trigger = TagTrigger{77, "rising", 0};
  Report r = saved(d);
  std::optional<decode::Value> value;
  run.Latest = [&](int64_t tag) -> std::optional<decode::Value> {
    EXPECT_EQ(tag, 77);
    return value;
  };
  std::vector<std::function<void()>> queued;
  run.spawn = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  const std::vector<Report> defs{r};
  auto step = [&](bool v, core::Duration later) {
    clock.Advance(later);
    value = decode::Value(v);
    run.checkTriggers(ctx, defs);
  };
  clock.Advance(At("2026-12-15T15:00:00Z") - clock.Now() - 2s);
  step(false, 0s);
  step(true, 2s);  // 15:00:00
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  queued.clear();
  step(false, 1h);
  clock.Advance(At("2026-12-15T18:00:00Z") - clock.Now());
  step(true, 0s);
  step(false, 1s);
  step(true, 1s);  // rises again while the first is still being made: ignored
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();

  auto runs = Runs(ctx, pool(), r.ID, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(core::FormatTime((*runs)[1].PeriodStart), "2026-12-14T15:00:00Z");
  EXPECT_EQ(core::FormatTime((*runs)[1].PeriodEnd), "2026-12-15T15:00:00Z");
  EXPECT_EQ(core::FormatTime((*runs)[0].PeriodStart), "2026-12-15T15:00:00Z");
  EXPECT_EQ(core::FormatTime((*runs)[0].PeriodEnd), "2026-12-15T18:00:02Z");
  EXPECT_EQ((*runs)[1].File, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_1500.csv");
  EXPECT_EQ((*runs)[0].Error, "");
}

}  // namespace
}  // namespace kel::reports
