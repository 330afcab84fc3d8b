// A report mail end to end: the runner, the notifier's mail with files (as the app wires
// them) and the npm SMTP peer on loopback, against PostgreSQL.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/timefmt.hpp"
#include "internal/notify/notify.hpp"
#include "internal/notify/smtp_peer_testing.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/reports/runner.hpp"

namespace kel::reports {
namespace {

namespace fs = std::filesystem;

// Sends one report through the whole path: it is saved, generated, mailed to an SMTP peer on
// loopback, then read back from what the peer received and compared with the files on disk. SetUp
// wires the runner's Mail hook to the notifier, whose configuration points at the peer. The peer
// has to be started before its configuration is taken, and the database set up before the pool is
// handed to the runner.
class RunnerPeer : public pgtest::DBTest {
 protected:
  // Declared before run, so destroyed after it: run.Mail keeps a reference to this object.
  std::unique_ptr<notify::Notifier> notifier =
      notify::Notifier::New(core::Logger(), [] { return std::string("Plant A"); });
  notify::testing::MailPeer peer;
  fs::path home;
  Runner run;

  void SetUp() override {
    if (auto why = notify::testing::Unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(peer.Start("kel-reports-smtp"));
    DBTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the lines below would go on without a database.
    if (HasFatalFailure()) return;
    notifier->SetConfig(peer.Plain());
    home = fs::temp_directory_path() / ("kel-reports-peer-" + std::to_string(::getpid()));
    fs::remove_all(home);
    run.DB = &pool();
    run.Dir = (home / "reports").string();
    run.Loc = date::locate_zone("UTC");
    notify::Notifier& n = *notifier;
    run.Mail = [&n](const core::Context& ctx, const std::vector<std::string>& to,
                    std::string_view subject, std::string_view body,
                    const std::vector<Attachment>& files) {
      // The report's and the notifier's Attachment are separate types, so the files are carried
      // over field by field.
      std::vector<notify::Attachment> att;
      for (const auto& f : files) att.push_back(notify::Attachment{f.Name, f.Type, f.Data});
      return n.MailFiles(ctx, to, subject, body, att);
    };
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; home is still empty then and there is nothing to
    // remove.
    if (!home.empty()) fs::remove_all(home);
    DBTest::TearDown();
  }
};

TEST_F(RunnerPeer, TheReportArrivesAttachedUnderAOneLineSubject) {
  Report r;
  r.Name = "Line 1 Shift A";
  r.Period = "day";
  r.RowsPer = "hour";
  r.Columns = {Column{424242, "avg", "Flow", 1}};
  r.Enabled = true;
  r.Attach = {"pdf", "csv"};
  r.Email = {"Ann <ann@example.com>"};
  // A title with a line break must not open a header of its own.
  r.Brand.Title = "Daily flow\r\nBcc: eve@example.com";
  auto id = Save(ctx, pool(), r);
  ASSERT_TRUE(id) << id.err().Text();
  r.ID = *id;

  auto [made, err] = run.Generate(ctx, *core::ParseTime("2026-12-14T12:00:00Z"), r, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(made.Error, "");
  EXPECT_TRUE(made.Emailed);

  std::optional<std::string> raw = peer.Data("plain");
  ASSERT_TRUE(raw);
  const std::string head = notify::testing::HeadOf(*raw);
  // CR and LF each become a space, hence the two spaces before Bcc.
  EXPECT_EQ(notify::testing::HeaderOf(*raw, "Subject"), "Daily flow  Bcc: eve@example.com") << head;
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
  // The envelope takes the bare address, without the display name.
  EXPECT_EQ(peer.Recipients(), std::vector<std::string>{"ann@example.com"});

  // The attachments are the files the run wrote, byte for byte.
  for (const char* ext : {".csv", ".pdf"}) {
    // Spaces in the report's name become underscores, and the stamp is the start of the day, not
    // the 12:00 passed to Generate.
    const std::string name = std::string("Line_1_Shift_A_2026-12-14_0000") + ext;
    std::ifstream f(home / "reports/Line_1_Shift_A" / name, std::ios::binary);
    ASSERT_TRUE(f) << name;
    std::stringstream disk;
    disk << f.rdbuf();
    std::optional<std::string> got = notify::testing::AttachmentOf(*raw, name);
    ASSERT_TRUE(got) << name << "\n" << *raw;
    EXPECT_EQ(*got, disk.str()) << name;
  }
  EXPECT_NE(raw->find("The report is attached (PDF, CSV)."), std::string::npos) << *raw;
}

}  // namespace
}  // namespace kel::reports
