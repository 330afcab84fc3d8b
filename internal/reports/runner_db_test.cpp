// The runner against the run's PostgreSQL: the scheduling pass on a manual clock, the
// files of a run, mails, failures and the refusal to remake a signed period.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/core/core.hpp"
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

// What one call of run.Mail carried. The subject and body arrive as string views, so they are
// copied into strings and stay readable after the call has returned.
struct sentMail {
  std::vector<std::string> to;
  std::string subject, body;
  std::vector<Attachment> files;
};

// Wires a Runner to the test database, a clock that moves when a test advances it, a folder of the
// test's own and a mail hook that records instead of sending. Tests call the runner directly and
// then compare three things: the run's row, the files on disk and the mails.
class RunnerDB : public pgtest::DBTest {
 protected:
  fs::path home;
  // Ninety seconds past midnight: the day of the 14th is over, but a scheduling pass does not make
  // its report until 00:02:00.
  core::ManualClock clock{At("2026-12-15T00:01:30Z")};
  Runner run;
  std::vector<sentMail> mails;
  // The mail hook reads this at each call, so a test can switch it between two runs of the same
  // report.
  bool mailFails = false;
  // Workbook() hands out a reference to a writer shared by the whole process. This copy, taken in
  // SetUp, is what TearDown puts back.
  WorkbookWriter workbook;

  void SetUp() override {
    DBTest::SetUp();
    // The process id and the test name keep tests running side by side out of each other's
    // folders. The folder is cleared first because a process that died may have left one under the
    // same id.
    home = fs::temp_directory_path() /
           ("kel-reports-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    run.DB = &pool();
    // The reports sit two levels below home, so tests have room for a folder outside the server's
    // own (home/copies) and one inside it but outside the reports (home/server/x).
    run.Dir = (home / "server" / "reports").string();
    run.Loc = date::locate_zone("UTC");
    run.now = &clock;
    // Shifts have a name and a start, no end. An instant belongs to the shift that started last:
    // 07:00 falls in A, stamped 0600 in file names, and 15:00 falls in B, stamped 1400.
    run.Shifts = [](const core::Context&) {
      return std::vector<ShiftDef>{{"A", "06:00"}, {"B", "14:00"}, {"C", "22:00"}};
    };
    // A refused mail returns before anything is recorded, so mails holds accepted ones alone and
    // its size can be compared directly.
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
    // Must happen even when the test swapped nothing; a failing writer left in place would break
    // the .xlsx step of whichever test runs next in this process.
    Workbook() = workbook;
    fs::remove_all(home);
    DBTest::TearDown();
  }

  // Stores the definition and returns the copy with its new ID, which the runs refer to. A failed
  // save is reported but does not stop the test, because googletest's fatal assertions cannot be
  // used in a function that returns a value; the ID is then 0.
  Report saved(Report r) {
    auto id = Save(ctx, pool(), r);
    EXPECT_TRUE(id) << id.err().Text();
    r.ID = id.value_or(0);
    return r;
  }
  // The base definition. Tests change a copy of it before saving, so what a test sets itself is
  // what that test is about.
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
  // At 00:01:30 the pass leaves the 14th alone: the one row counted is the seeded run of the 13th.
  run.Tick(ctx);
  EXPECT_EQ(runCount(r.ID), 1);

  clock.Advance(30s);  // 00:02:00
  run.Tick(ctx);
  ASSERT_EQ(runCount(r.ID), 2);
  auto runs = Runs(ctx, pool(), r.ID, 10);
  ASSERT_TRUE(runs);
  // Runs lists the latest period first, so of the rows for the 13th and the 14th the front one is
  // the run just made.
  const reports::Run& made = runs->front();
  EXPECT_EQ(core::FormatTime(made.PeriodStart), "2026-12-14T00:00:00Z");
  // The stored name is relative to run.Dir and names the CSV. Spaces in the report's name become
  // underscores, and the stamp is the start of the period, not the time the run was made.
  EXPECT_EQ(made.File, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv");
  EXPECT_EQ(made.Error, "");
  for (const char* ext : {".csv", ".pdf", ".xlsx"})
    EXPECT_TRUE(fs::is_regular_file(home / "server/reports/Line_1_Shift_A" /
                                    (std::string("Line_1_Shift_A_2026-12-14_0000") + ext)))
        << ext;
  // The owner writes and everyone else may read. The comparison is exact, so a file left private
  // to the server's user would fail as well.
  EXPECT_EQ(fs::status(home / "server/reports/Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv")
                    .permissions() &
                fs::perms::all,
            fs::perms(0644));

  // A second pass makes nothing; after a reset the cleared period is not made again.
  run.Tick(ctx);
  EXPECT_EQ(runCount(r.ID), 2);
  // Clearing takes two steps: ClearRuns deletes the rows and returns their count together with
  // what RemoveFiles then needs to delete from disk. The count of 2 includes the seeded run, which
  // never had files.
  auto cleared = ClearRuns(ctx, pool(), run.Dir, {r.ID});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->first, 2);
  RemoveFiles(cleared->second);
  EXPECT_FALSE(fs::exists(home / "server/reports/Line_1_Shift_A"));
  // No row is left for the 14th, yet the pass must not take that for a period still to be made.
  // Judging by the rows alone would bring back at once what the user has just cleared.
  run.Tick(ctx);
  EXPECT_EQ(runCount(r.ID), 0);
}

TEST_F(RunnerDB, MailsTheChosenKindsUnderThePatternName) {
  Report d = daily();
  // The ending in the pattern does not fix the kind: each attachment gets its own, so the workbook
  // is called .xlsx and not .pdf.xlsx. {report} gives the name with underscores, {date} the day
  // the period starts.
  d.FileName = "{report}-{date}.pdf";
  d.Attach = {"pdf", "xlsx"};
  d.Email = {"ann@example.com"};
  Report r = saved(d);
  // Any instant inside the period will do: noon on the 14th selects the whole day from midnight to
  // midnight.
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(made.Emailed);
  ASSERT_EQ(mails.size(), 1u);
  // The CSV is written to disk as for other runs, but it is not attached, because Attach does not
  // list it.
  ASSERT_EQ(mails[0].files.size(), 2u);
  EXPECT_EQ(mails[0].files[0].Name, "Line_1_Shift_A-2026-12-14.pdf");
  EXPECT_EQ(mails[0].files[0].Type, "application/pdf");
  EXPECT_EQ(mails[0].files[1].Name, "Line_1_Shift_A-2026-12-14.xlsx");
  EXPECT_NE(mails[0].body.find("The report is attached (PDF, XLSX).\n"), std::string::npos);
  // A column without stored history is named by its label in the mail and does not fail the run.
  EXPECT_NE(mails[0].body.find("\nNo history for: Flow\n"), std::string::npos);

  // A refused mail is a warning of a run that succeeded.
  mailFails = true;
  // Making the same period again reuses the row, so the ID stays. Emailed goes back to false,
  // since it describes this making and not the earlier one.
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
  // Swaps the process-wide writer; TearDown restores it. The runner puts the name of the step in
  // front, which turns "disk full" into "xlsx: disk full".
  Workbook() = [](const Result&) -> kel::Result<std::string> { return kel::Err::New("disk full"); };
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  EXPECT_EQ(err.Text(), "xlsx: disk full");
  EXPECT_EQ(made.Error, "xlsx: disk full");
  EXPECT_EQ(made.File, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv");
  // The run is stored although Generate returned an error, so the failure can be found afterwards.
  EXPECT_NE(made.ID, 0);
  const fs::path dir = home / "server/reports/Line_1_Shift_A";
  EXPECT_TRUE(fs::exists(dir / "Line_1_Shift_A_2026-12-14_0000.csv"));
  EXPECT_FALSE(fs::exists(dir / "Line_1_Shift_A_2026-12-14_0000.xlsx"));
  // Email is empty in this report, so the single mail can only be the failure notice to FailEmail.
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
  // The row goes in directly, without Sign. Its hash is not that of a real file, so the refusal
  // must rest on a signature being there, not on one that still checks out.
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
  // The refused range ended at 10:00. The unchanged creation time and an end still at midnight
  // show that the signed row was not touched.
  EXPECT_EQ(after->CreatedAt, before->CreatedAt);
  EXPECT_EQ(core::FormatTime(after->PeriodEnd), "2026-12-15T00:00:00Z");
}

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so a
// before-and-after comparison means something only once the first reading is known not to be
// empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The report's audit section stands for a part of the build that can fail (a data table
// dropped under it); failing decides whether it does.
struct failingBuild {
  // Filled before the constructor's body replaces the audit step, so it holds the real steps for
  // the destructor to restore.
  SectionSteps saved = Sections();
  bool failing = false;
  failingBuild() {
    // The step keeps a pointer to this object and reads failing at each build. The object must
    // therefore stay where it is, and the real steps must be back before it goes away.
    Sections().audit = [this](const SectionEnv&, const Report&, Result&) -> kel::Err {
      return failing ? kel::Err::New("relation \"data.t_flow\" does not exist") : kel::Err{};
    };
  }
  ~failingBuild() { Sections() = saved; }
};

TEST_F(RunnerDB, AFailedRemakeNeverReplacesTheEarlierRun) {
  failingBuild fb;
  Report d = daily();
  d.Audit = AuditSection{};
  Report r = saved(d);
  const fs::path dir = home / "server/reports/Line_1_Shift_A";
  const fs::path csv = dir / "Line_1_Shift_A_2026-12-14_0000.csv";
  const fs::path pdfFile = dir / "Line_1_Shift_A_2026-12-14_0000.pdf";
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  const std::string csvBefore = slurp(csv), pdfBefore = slurp(pdfFile);
  ASSERT_FALSE(csvBefore.empty());

  struct Case {
    const char* name;
    bool buildFails;
    const char* failingFile;  // a written file whose write fails, or none
    std::string error;
  };
  // The two cases fail at different points. A failed build has nothing to write yet; a failed PDF
  // write comes after the new CSV's content has been written, so the old CSV survives only if new
  // files do not take their final names one by one.
  const std::vector<Case> cases{
      {"build", true, nullptr, "audit: relation \"data.t_flow\" does not exist"},
      {"pdf write", false, ".pdf", "write " + pdfFile.string() + ": No space left on device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb.failing = c.buildFails;
    run.write = [&](const std::string& path, std::string_view data) -> kel::Err {
      if (c.failingFile && path.find(c.failingFile) != std::string::npos)
        return kel::Err::New("No space left on device");
      return writeFile(path, data);
    };
    // Moves time on, so that a row made anew by this clock would show a different CreatedAt. With
    // the clock standing still, equal times would prove nothing.
    clock.Advance(1min);
    auto [again, err2] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
    EXPECT_EQ(err2.Text(), c.error);
    // Kept tells the caller that the earlier run still stands. The returned run has no ID, so the
    // row is read through made.ID.
    EXPECT_TRUE(again.Kept);
    EXPECT_EQ(again.ID, 0);
    auto row = GetRun(ctx, pool(), made.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->File, made.File);
    EXPECT_EQ(row->CreatedAt, made.CreatedAt);
    // The one thing that changes in the kept row is its Error, which now tells of the failed
    // attempt. The check searches for the text because the message may say more than the cause.
    EXPECT_NE(row->Error.find(c.error), std::string::npos) << row->Error;
    EXPECT_EQ(slurp(csv), csvBefore);
    EXPECT_EQ(slurp(pdfFile), pdfBefore);
    // No half-made file is left beside the run's files.
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
  fb.failing = false;
  run.write = {};

  // Once signed, the period is never made again, whether the build works or not.
  auto sig = run.Sign(ctx, "ann", "Approved", "", r, made, run.Shifts(ctx));
  ASSERT_TRUE(sig) << sig.err().Text();
  // The baseline is read again after signing, because signing itself redraws the PDF.
  auto signedRow = GetRun(ctx, pool(), made.ID);
  ASSERT_TRUE(signedRow);
  const std::string signedPdf = slurp(pdfFile);
  // With the build failing, the answer must still be Signed() and not the audit error: the
  // signature outranks whatever the build would say.
  for (bool fails : {true, false}) {
    fb.failing = fails;
    auto [again, err2] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
    EXPECT_TRUE(kel::Is(err2, Signed())) << fails << " " << err2.Text();
    auto row = GetRun(ctx, pool(), made.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->CreatedAt, signedRow->CreatedAt);
    EXPECT_EQ(row->File, made.File);
    EXPECT_EQ(row->Error, signedRow->Error);
    EXPECT_EQ(slurp(pdfFile), signedPdf);
    // Checks the signature against the file once more, so the refused attempts must have left the
    // signed CSV as it was.
    auto sigs = run.Signatures(ctx, pool(), *row);
    ASSERT_TRUE(sigs);
    ASSERT_EQ(sigs->size(), 1u);
    EXPECT_TRUE((*sigs)[0].Valid);
  }
}

TEST_F(RunnerDB, ARunNamesOnlyTheFilesThatWereWritten) {
  Report r = saved(daily());
  const fs::path dir = home / "server/reports/Line_1_Shift_A";
  struct Case {
    const char* failing;
    std::string file;
    std::vector<std::string> onDisk;
  };
  // The CSV comes first. If it fails, the run names no file and the folder holds none; if the PDF
  // fails, the CSV already written stays and is named.
  for (const auto& c : std::vector<Case>{
           {".csv", "", {}},
           {".pdf",
            "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv",
            {"Line_1_Shift_A_2026-12-14_0000.csv"}},
       }) {
    SCOPED_TRACE(c.failing);
    // Both cases make the same period. The first leaves a row without a file, and such a row is no
    // reason to keep the earlier run: the second case replaces it and gets an ID of its own to
    // check.
    fs::remove_all(dir);
    run.write = [&](const std::string& path, std::string_view data) -> kel::Err {
      if (path.find(c.failing) != std::string::npos)
        return kel::Err::New("No space left on device");
      return writeFile(path, data);
    };
    auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
    const std::string failed =
        "write " + (dir / (std::string("Line_1_Shift_A_2026-12-14_0000") + c.failing)).string() +
        ": No space left on device";
    EXPECT_EQ(err.Text(), failed);
    EXPECT_NE(made.ID, 0);
    auto row = GetRun(ctx, pool(), made.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->File, c.file);
    EXPECT_EQ(row->Error, failed);
    std::vector<std::string> files;
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
    // A directory is listed in no particular order. Comparing the whole list also catches
    // temporary files left behind.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.onDisk);
  }
}

TEST_F(RunnerDB, ARangeOverADayRunTakesTheRangesEnd) {
  Report r = saved(daily());
  auto [day, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(core::FormatTime(day.PeriodEnd), "2026-12-15T00:00:00Z");
  // A period is recognised by its report and its start. This range starts at midnight like the
  // day's run, so it takes over that row and moves the end from 24:00 to 06:00.
  auto [part, err2] = run.GenerateRange(ctx, At("2026-12-14T00:00:00Z"), At("2026-12-14T06:00:00Z"),
                                        r, run.Shifts(ctx));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(part.ID, day.ID);
  auto row = GetRun(ctx, pool(), day.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(core::FormatTime(row->PeriodEnd), "2026-12-14T06:00:00Z");
  // Signing redraws the PDF for the range the CSV holds.
  auto res = run.buildRun(ctx, r, *row, run.Shifts(ctx));
  ASSERT_TRUE(res) << res.err().Text();
  EXPECT_EQ(core::FormatTime(res->To), "2026-12-14T06:00:00Z");
  // One label for each hour from 00:00 to 06:00 makes 6; a rebuild from the report's own period, a
  // day, would give 24.
  EXPECT_EQ(res->Labels.size(), 6u);
}

TEST_F(RunnerDB, SigningARunWhoseBuildFailsStoresNoSignature) {
  failingBuild fb;
  Report d = daily();
  d.Audit = AuditSection{};
  Report r = saved(d);
  auto [made, err] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), r, run.Shifts(ctx));
  ASSERT_FALSE(err) << err.Text();
  const fs::path pdfFile =
      home / "server/reports/Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.pdf";
  const std::string pdfBefore = slurp(pdfFile);
  int audited = 0;
  auto sign = [&] {
    // The callback at the end counts how often Sign gets as far as a signature: not at all when
    // the build fails, once when it succeeds.
    return run.Sign(ctx, "ann", "Prepared", "", r, made, run.Shifts(ctx),
                    [&](store::Q&, const Signature&) -> kel::Err {
                      ++audited;
                      return {};
                    });
  };
  fb.failing = true;
  auto failed = sign();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.err().Text().find("relation \"data.t_flow\" does not exist"), std::string::npos);
  // A failed build is the server's fault and carries a code of its own, unlike the Conflict below,
  // which tells the user why signing is refused.
  EXPECT_EQ(core::CodeOf(failed.err()), "INTERNAL");
  auto sigs = run.Signatures(ctx, pool(), made);
  ASSERT_TRUE(sigs);
  EXPECT_TRUE(sigs->empty());
  EXPECT_EQ(audited, 0);
  EXPECT_EQ(slurp(pdfFile), pdfBefore);

  // With the table back the retry signs once, and the PDF shows the signature.
  fb.failing = false;
  auto ok = sign();
  ASSERT_TRUE(ok) << ok.err().Text();
  EXPECT_EQ(audited, 1);
  EXPECT_NE(platform::pdf::testing::RawText(slurp(pdfFile)).find("Electronic signatures"),
            std::string::npos);
  auto again = sign();
  ASSERT_FALSE(again);
  const auto* c = kel::As<store::Conflict>(again.err());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Message, "You have already signed this report with this meaning");
  sigs = run.Signatures(ctx, pool(), made);
  ASSERT_TRUE(sigs);
  EXPECT_EQ(sigs->size(), 1u);
}

TEST_F(RunnerDB, RunsStartingAMomentApartKeepFilesOfTheirOwn) {
  Report r = saved(daily());
  const auto base = At("2026-12-14T15:00:00Z");
  struct Case {
    core::Duration start;
    std::string file;
  };
  // The stamp is as long as the start needs. A whole minute gives 1500 in other tests, a whole
  // second gives 150001, and a fraction adds milliseconds. 700.4 ms is cut to .700, which the run
  // before it already uses, so it gets _2.
  const std::vector<Case> cases{
      {200ms, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_150000.200.csv"},
      {700ms, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_150000.700.csv"},
      // Within the same millisecond: a counter keeps the name apart.
      {std::chrono::microseconds(700'400),
       "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_150000.700_2.csv"},
      {1s, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_150001.csv"},
  };
  for (const auto& c : cases) {
    // The ranges last a minute and overlap one another; it is the start that tells runs apart.
    auto [made, err] =
        run.GenerateRange(ctx, base + c.start, base + c.start + 1min, r, run.Shifts(ctx));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(made.File, c.file);
  }
  auto runs = Runs(ctx, pool(), r.ID, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), cases.size());
  // Each run keeps a CSV of its own: none was written over by another.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(fs::path(run.Dir) / "Line_1_Shift_A"))
    if (e.path().extension() == ".csv")
      files.insert("Line_1_Shift_A/" + e.path().filename().string());
  std::set<std::string> named;
  for (const auto& made : *runs) named.insert(made.File);
  // Equal sets mean that each CSV on disk belongs to a run and each run's CSV exists. The size
  // check below adds that no two runs share a name.
  EXPECT_EQ(files, named);
  EXPECT_EQ(named.size(), cases.size());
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
  // The last folder lies outside run.Dir but inside its parent, so the ban covers the server's
  // whole folder and not just the reports.
  for (const auto& c : std::vector<Case>{
           {"D:\\Reports", "folder: D:\\Reports is not a folder on this server"},
           {"/etc/kel", "folder: /etc/kel is a system folder"},
           {(home / "server" / "x").string(), "folder: " + (home / "server" / "x").string() +
                                                  " lies inside the server's own folder"}}) {
    // The changed definition is not saved again. Generate works from the definition it is given,
    // and the stored ID ties the run to its report.
    d.Folder = c.folder;
    d.ID = r.ID;
    auto [m, e] = run.Generate(ctx, At("2026-12-14T12:00:00Z"), d, run.Shifts(ctx));
    // A refused folder is a warning: the run itself succeeds and carries the reason in Error.
    EXPECT_FALSE(e);
    EXPECT_EQ(m.Error, c.warning) << c.folder;
  }
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RunnerDB, EachRunKeepsACopyOfItsOwn) {
  struct Case {
    std::string name, period, pattern;
    std::vector<std::string> at;      // one run for the period holding each instant
    std::vector<std::string> copies;  // the CSV name each run copies to, in run order
  };
  const std::vector<Case> cases{
      // Two shifts of one day print "{date}" alike: the later one adds its stamp.
      {"Shift date",
       "shift",
       "{report}-{date}",
       {"2026-12-14T07:00:00Z", "2026-12-14T15:00:00Z"},
       {"Shift_date-2026-12-14.csv", "Shift_date-2026-12-14_2026-12-14_1400.csv"}},
      // Made again, in either order, each period finds its own copy: no second file.
      {"Shift again",
       "shift",
       "{report}-{date}",
       {"2026-12-14T07:00:00Z", "2026-12-14T15:00:00Z", "2026-12-14T07:00:00Z",
        "2026-12-14T15:00:00Z"},
       {"Shift_again-2026-12-14.csv", "Shift_again-2026-12-14_2026-12-14_1400.csv",
        "Shift_again-2026-12-14.csv", "Shift_again-2026-12-14_2026-12-14_1400.csv"}},
      // Patterns that tell the runs apart keep their names.
      {"Shift period",
       "shift",
       "{report}-{period}",
       {"2026-12-14T07:00:00Z", "2026-12-14T15:00:00Z"},
       {"Shift_period-2026-12-14_0600.csv", "Shift_period-2026-12-14_1400.csv"}},
      {"Day date",
       "day",
       "{report}-{date}",
       {"2026-12-13T12:00:00Z", "2026-12-14T12:00:00Z"},
       {"Day_date-2026-12-13.csv", "Day_date-2026-12-14.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report d = daily();
    d.Name = c.name;
    d.Period = c.period;
    d.FileName = c.pattern;
    // Each case copies into a folder of its own, so the listing below holds no names from another
    // case.
    d.Folder = (home / "copies" / c.name).string();
    d.Schedule = false;
    Report r = saved(d);
    std::map<std::string, std::string> latest;  // copy name: the CSV of its last run
    for (size_t i = 0; i < c.at.size(); ++i) {
      auto [made, err] = run.Generate(ctx, At(c.at[i]), r, run.Shifts(ctx));
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(made.Error, "");
      // A later run with the same copy name replaces the entry, as it replaces the file. In "Shift
      // again" the third run takes over the entry of the first.
      latest[c.copies[i]] = readFile(fs::path(run.Dir) / made.File);
    }
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(d.Folder))
      if (e.path().extension() == ".csv") found.insert(e.path().filename().string());
    // Building a set drops repeated names: four runs in "Shift again" must leave two CSV copies.
    EXPECT_EQ(found, std::set<std::string>(c.copies.begin(), c.copies.end()));
    for (const auto& [name, csv] : latest) {
      EXPECT_EQ(readFile(fs::path(d.Folder) / name), csv) << name;
      // Cuts the four characters of ".csv". The PDF and the workbook share the rest of the name,
      // with the added stamp where there is one.
      const std::string stem = name.substr(0, name.size() - 4);
      for (const char* ext : {".pdf", ".xlsx"})
        EXPECT_TRUE(fs::is_regular_file(fs::path(d.Folder) / (stem + ext))) << stem << ext;
    }
  }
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
  // Turns the outcome into text: empty when signed, the message of a Conflict when refused, and
  // the error's own text for anything else. The same made is passed each time, so Sign has to find
  // the earlier signatures itself.
  auto sign = [&](const char* user, const char* meaning) -> std::string {
    auto s = run.Sign(ctx, user, meaning, "", r, made, shifts);
    if (s) return "";
    const auto* c = kel::As<store::Conflict>(s.err());
    return c ? c->Message : s.err().Text();
  };
  EXPECT_EQ(sign("bob", "Approved"), "Someone must sign it Reviewed before it can be approved");
  EXPECT_EQ(sign("ann", "Reviewed"), "");
  // A review alone does not release the report: the redrawn PDF is still marked as a draft.
  EXPECT_NE(platform::pdf::testing::RawText(readFile(pdf)).find("DRAFT"), std::string::npos);
  EXPECT_EQ(sign("ann", "Reviewed"), "You have already signed this report with this meaning");
  // User names are compared without regard to case; otherwise ann could approve her own review by
  // signing in as ANN.
  EXPECT_EQ(sign("ANN", "Approved"), "The person who reviewed the report cannot also approve it");
  EXPECT_EQ(sign("bob", "Approved"), "");
  // Approval closes the run, even to a person and a meaning not used before.
  EXPECT_EQ(sign("carol", "Prepared"), "This report is already approved");

  const std::string text = platform::pdf::testing::RawText(readFile(pdf));
  EXPECT_NE(text.find("Electronic signatures"), std::string::npos);
  EXPECT_EQ(text.find("DRAFT"), std::string::npos);
  // The report's mail goes out with the approval. The refused signature after it sends no second
  // one.
  ASSERT_EQ(mails.size(), 1u);
  auto after = GetRun(ctx, pool(), made.ID);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Emailed);
  auto sigs = run.Signatures(ctx, pool(), *after);
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 2u);
  EXPECT_TRUE((*sigs)[0].Valid);
  EXPECT_EQ(RunStatus(r, *sigs), "approved");

  // Signatures vouch for the CSV. With that file gone they are still listed but no longer valid,
  // although the PDF is still there.
  fs::remove(home / "server/reports/Line_1_Shift_A/Line_1_Shift_A_2026-12-14_0000.csv");
  sigs = run.Signatures(ctx, pool(), *after);
  ASSERT_TRUE(sigs);
  for (const auto& s : *sigs) EXPECT_FALSE(s.Valid);
}

TEST_F(RunnerDB, ARangeRunIsSignedForExactlyItsRange) {
  Report r = saved(daily());
  // Both ends lie off the hour although the rows are hourly. They must come back as given, not
  // rounded to 10:00 and 12:00.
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
    // Each value is compared with the one before it, so the first sets the base and cannot fire.
    // For rising, 0, 5, 7 fires once: 0 to 5 leaves zero, while 5 to 7 does not.
    for (size_t i = 1; i < c.values.size(); ++i) n += fired(t, c.values[i - 1], c.values[i]);
    EXPECT_EQ(n, c.fires) << c.when;
  }
  EXPECT_EQ(decode::NumberOf(decode::Value(true)), 1.0);
  EXPECT_EQ(decode::NumberOf(decode::Value(int64_t{7})), 7.0);
  // Text and an empty value have no number, which is different from being 0 and must not look like
  // a fall to zero.
  EXPECT_FALSE(decode::NumberOf(decode::Value("on")));
  EXPECT_FALSE(decode::NumberOf(decode::Value()));
}

TEST_F(RunnerDB, TriggeredRunsCoverTheTimeSinceTheLastRun) {
  Report d = daily();
  d.Schedule = false;
  d.Trigger = TagTrigger{77, "rising", 0};
  Report r = saved(d);
  std::optional<decode::Value> value;
  // Reads value through a reference, so each step below changes what the runner sees as the tag's
  // latest value.
  run.Latest = [&](int64_t tag) -> std::optional<decode::Value> {
    EXPECT_EQ(tag, 77);
    return value;
  };
  std::vector<std::function<void()>> queued;
  // Holds the work back instead of starting it, so the test decides when a run is made and can let
  // the tag change while one is still waiting.
  run.spawn = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  const std::vector<Report> defs{r};
  auto step = [&](bool v, core::Duration later) {
    clock.Advance(later);
    value = decode::Value(v);
    run.checkTriggers(ctx, defs);
  };
  // Brings the clock to 14:59:58. The first step gives the trigger a base value of false; the
  // next, two seconds later, is the rise.
  clock.Advance(At("2026-12-15T15:00:00Z") - clock.Now() - 2s);
  step(false, 0s);
  step(true, 2s);  // 15:00:00
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  // The queue must be empty again, because the checks below count one entry and run the first.
  queued.clear();
  // The tag has to fall before it can rise again; without this step the true at 18:00 would be no
  // change.
  step(false, 1h);
  clock.Advance(At("2026-12-15T18:00:00Z") - clock.Now());
  step(true, 0s);
  step(false, 1s);
  step(true, 1s);  // rises again while the first is still being made: ignored
  ASSERT_EQ(queued.size(), 1u);
  // The work runs with the clock at 18:00:02, and that is where the period ends, not at 18:00:00
  // when the rise queued it.
  queued[0]();

  auto runs = Runs(ctx, pool(), r.ID, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  // Runs are listed latest first, so index 1 is the first one made. With no earlier run to start
  // from, it reaches back one day, the report's period; the second starts exactly where the first
  // ended.
  EXPECT_EQ(core::FormatTime((*runs)[1].PeriodStart), "2026-12-14T15:00:00Z");
  EXPECT_EQ(core::FormatTime((*runs)[1].PeriodEnd), "2026-12-15T15:00:00Z");
  EXPECT_EQ(core::FormatTime((*runs)[0].PeriodStart), "2026-12-15T15:00:00Z");
  EXPECT_EQ(core::FormatTime((*runs)[0].PeriodEnd), "2026-12-15T18:00:02Z");
  EXPECT_EQ((*runs)[1].File, "Line_1_Shift_A/Line_1_Shift_A_2026-12-14_1500.csv");
  EXPECT_EQ((*runs)[0].Error, "");
}

}  // namespace
}  // namespace kel::reports
