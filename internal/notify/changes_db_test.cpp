// The save of the notification settings against the run's PostgreSQL: the refusals
// store and record nothing; a save stores the sealed copy, records the redacted one and
// puts the plain one in force.
#include "internal/notify/changes.hpp"

#include <gtest/gtest.h>

#include "internal/core/jsonvalue.hpp"
#include "internal/model/errors.hpp"
#include "internal/notify/notify.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/store.hpp"

namespace kel::notify {
namespace {

// Runs SaveConfig through one sequence in which later steps rely on earlier ones. The first save
// puts a row, an audit entry and a live configuration in place, the refused saves must leave row
// and log as they were, and a last save with hidden secrets must bring the live ones back. The
// fixture sets the secret key before the database set-up and clears it after the tear-down.
class SaveConfigDB : public pgtest::DBTest {
 protected:
  std::unique_ptr<Notifier> n = Notifier::New(core::Logger(), [] { return "Plant A"; });
  void SetUp() override {
    SetSecretKey("test server secret");
    DBTest::SetUp();
  }
  void TearDown() override {
    DBTest::TearDown();
    SetSecretKey("");
  }
};

// The password, the header value and the URL path each hold a different word, so a search of the
// stored text can tell which of them leaked.
Config saved() {
  Config c;
  c.via = "smtp";
  c.smtp = {"mail.example.com", 587, "starttls", "ops", "pw-secret", "k@example.com"};
  Rule r;
  r.name = "hook";
  r.enabled = true;
  r.channel = "webhook";
  r.url = "https://h.example.com/t/TOKEN";
  r.header = "Authorization: Bearer tok-secret";
  r.maxPriority = 2;
  r.events = {"active"};
  c.rules = {r};
  return c;
}

TEST_F(SaveConfigDB, RefusalsThenSaves) {
  const Actor sue{7, "sue"};
  auto first = SaveConfig(ctx, pool(), *n, sue, saved());
  ASSERT_TRUE(first) << first.err().Text();
  const std::string row = store::GetSetting(ctx, pool(), "notifications")->value_or("");
  EXPECT_EQ(row.find("pw-secret"), std::string::npos);
  EXPECT_EQ(row.find("tok-secret"), std::string::npos);

  // As the settings page sends it back: no password, the header value masked.
  auto shown = [] {
    Config c = saved();
    c.smtp.password.clear();
    c.rules[0].header = "Authorization: ********";
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string field;
  };
  // Each edit changes one thing. TOKEM differs from TOKEN by one letter, so a change in the path
  // alone must count as another address. The pigeon case keeps server and URL, passes both secret
  // checks and so reaches Validate.
  const std::vector<Case> refusals = {
      {"another port", [](Config& c) { c.smtp.port = 465; }, "smtp.password"},
      {"another user", [](Config& c) { c.smtp.username = "ops2"; }, "smtp.password"},
      {"another address", [](Config& c) { c.rules[0].url = "https://h.example.com/t/TOKEM"; },
       "rules[0].header"},
      {"unknown route", [](Config& c) { c.via = "pigeon"; }, "via"},
  };
  for (const Case& c : refusals) {
    Config in = shown();
    c.edit(in);
    auto got = SaveConfig(ctx, pool(), *n, sue, in);
    ASSERT_FALSE(got) << c.name;
    const model::Errors* list = kel::As<model::Errors>(got.err());
    // Stops the test here on a different error type, before list is dereferenced below.
    ASSERT_TRUE(list && list->size() == 1) << c.name << ": " << got.err().Text();
    EXPECT_EQ((*list)[0].Field, c.field) << c.name;
  }
  EXPECT_EQ(store::GetSetting(ctx, pool(), "notifications")->value_or(""), row);
  // The one entry is that of the first save.
  EXPECT_EQ(auditLog().size(), 1u);

  // Sent back unchanged: both secrets are kept and in force.
  auto again = SaveConfig(ctx, pool(), *n, sue, shown());
  ASSERT_TRUE(again) << again.err().Text();
  // shown() carries neither secret, so these values can only have come from the live
  // configuration.
  EXPECT_EQ(n->Config().smtp.password, "pw-secret");
  EXPECT_EQ(n->Config().rules[0].header, "Authorization: Bearer tok-secret");

  const std::vector<store::AuditEntry> got = auditLog();
  ASSERT_EQ(got.size(), 2u);
  for (const store::AuditEntry& e : got) {
    EXPECT_EQ(e.UserID, std::optional<int64_t>(7));
    EXPECT_EQ(e.Username, "sue");
    EXPECT_EQ(e.Action + " " + e.Entity, "update notifications");
    for (const char* secret : {"pw-secret", "tok-secret", "TOKEN"})
      EXPECT_EQ(e.Details.find(secret), std::string::npos) << secret;
    auto d = core::ParseJSON(e.Details);
    ASSERT_TRUE(d);
    // Shows that the entry still describes the settings, and did not pass the search above by
    // being empty.
    EXPECT_EQ(d->at("after").at("smtp").at("host"), "mail.example.com");
  }
}

}  // namespace
}  // namespace kel::notify
