// The notification settings routes and the start-up loader against the run's
// PostgreSQL, through the router with a signed-in administrator.
#include "internal/api/notify/notify.hpp"

#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/notify/load.hpp"
#include "internal/notify/notify.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

// Runs the notification routes end to end: requests go through the router as an administrator, and
// the checks look at the answer, the stored row, the audit entry and the notifier's live
// configuration. The fixture sets the secret key and a default configuration before the base
// set-up, and makeHooks builds the routes over the same notifier that the tests inspect. The key
// is shared by the whole process, so each test sets it at the start and replaces it at the end.
class NotifySite : public testing::AdminSite {
 protected:
  // Declared before area, so it is destroyed after the routes, which hold a plain pointer to it.
  std::unique_ptr<notify::Notifier> n =
      notify::Notifier::New(core::Logger(), [] { return "Plant A"; });
  std::unique_ptr<NotifyRoutes> area;

  void SetUp() override {
    notify::SetSecretKey("test server secret");
    n->SetConfig(notify::Default());
    AdminSite::SetUp();
  }
  void TearDown() override {
    AccountSite::TearDown();
    notify::SetSecretKey("");
  }
  RouteHooks makeHooks() override {
    area = std::make_unique<NotifyRoutes>(*srv, NotifyDeps{&pool(), n.get()});
    area->Register(routes);
    // The support accounts' outbound gate belongs to another area; a pass-through here.
    routes.Filter("notForSupportOutbound", [](Handler h) { return h; });
    return AccountSite::makeHooks();
  }
  Response as(std::string method, std::string path, std::string body = {}) {
    // Adds the /admin prefix, so the tests name paths as /notifications.
    return call(admin, std::move(method), "/admin" + path, std::move(body));
  }
};

// Carries recognisable secrets in the password, the header and the URL path, so a leak shows up as
// a plain text match. It serves both as a request body and as a row written directly to the
// settings table.
constexpr const char* kSaved = R"({"via":"smtp","smtp":{"host":"mail.example.com","port":587,
  "security":"starttls","username":"ops","password":"pw-secret","from":"k@example.com"},
  "rules":[{"name":"hook","enabled":true,"channel":"webhook","url":"https://h.example.com/t/TOKEN",
  "header":"Authorization: Bearer tok-secret","body":"{\"t\":\"{{text}}\"}","maxPriority":2,
  "events":["active"]}]})";

TEST_F(NotifySite, FreshInstallShowsTheDefault) {
  // Nothing has been saved yet, so the answer comes from the Default configuration given to the
  // notifier in SetUp.
  Response w = as("GET", "/notifications");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_NE(w.Body().find(R"("via":"tolvane")"), std::string::npos);
  EXPECT_NE(w.Body().find(R"("passwordSet":false)"), std::string::npos);
  EXPECT_NE(w.Body().find(R"("name":"Plant administrators")"), std::string::npos);
  EXPECT_NE(w.Body().find(R"("events":["active","system","changes"])"), std::string::npos);
}

TEST_F(NotifySite, SaveSealsAuditsHidesAndKeepsSecrets) {
  Response w = as("PUT", "/notifications", kSaved);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body().find("pw-secret"), std::string::npos);
  EXPECT_EQ(w.Body().find("tok-secret"), std::string::npos);
  // The header name stays readable and only its value is masked; the password has no masked form
  // and is reported through passwordSet alone.
  EXPECT_NE(w.Body().find(R"("header":"Authorization: ********")"), std::string::npos);
  EXPECT_NE(w.Body().find(R"("passwordSet":true)"), std::string::npos);

  // Reads the row directly, since the route's answer hides the secrets and could not show how they
  // are stored.
  const std::string row =
      scalar<std::string>("SELECT value::text FROM settings WHERE key = 'notifications'");
  EXPECT_EQ(row.find("pw-secret"), std::string::npos);
  EXPECT_EQ(row.find("tok-secret"), std::string::npos);
  EXPECT_NE(row.find("enc:v1:"), std::string::npos);
  const std::string audit = scalar<std::string>(
      "SELECT details::text FROM audit_log WHERE entity = 'notifications' AND action = 'update'");
  // The audit entry must also leave out the token in the webhook URL and the body template, not
  // just the two sealed secrets.
  for (const char* secret : {"pw-secret", "tok-secret", "TOKEN", "{{text}}"})
    EXPECT_EQ(audit.find(secret), std::string::npos) << secret;

  // Sent back as shown: both secrets kept; the header name in other letter case.
  std::string back = w.Body();
  // The masked header is 23 characters long: 13 for the name, 2 for the colon and space, 8
  // asterisks. The name is written in lower case while the mask stays.
  back.replace(back.find("Authorization: ********"), 23, "authorization: ********");
  w = as("PUT", "/notifications", back);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  notify::Config live = n->Config();
  EXPECT_EQ(live.smtp.password, "pw-secret");
  // The kept value is joined to the name as it was sent, so the new letter case survives.
  EXPECT_EQ(live.rules[0].header, "authorization: Bearer tok-secret");

  // The body still lacks the password, and changing the port from 587 to 465 means that the saved
  // one is no longer carried over; it has to be entered again.
  std::string port = back;
  port.replace(port.find("587"), 3, "465");
  w = as("PUT", "/notifications", port);
  EXPECT_EQ(w.Status(), 422);
  EXPECT_NE(w.Body().find(R"("field":"smtp.password")"), std::string::npos) << w.Body();

  // The same rule for a webhook: one changed letter in the URL is enough to refuse the masked
  // header, so a saved token does not follow the rule to another address.
  std::string moved = back;
  moved.replace(moved.find("/t/TOKEN"), 8, "/t/TOKEM");
  w = as("PUT", "/notifications", moved);
  EXPECT_EQ(w.Status(), 422);
  EXPECT_NE(w.Body().find(R"("field":"rules[0].header")"), std::string::npos) << w.Body();
  // The refused save left the live configuration untouched.
  EXPECT_EQ(n->Config().rules[0].url, "https://h.example.com/t/TOKEN");
}

TEST_F(NotifySite, TestThroughTheRelayWithoutMailerFailsWithoutRetry) {
  // The rule has no events or priority and the body no mail settings, so this also runs through
  // the defaults of testNotification.
  Response w = as("POST", "/notifications/test",
                  R"({"via":"tolvane","rule":{"name":"r","channel":"email","to":["a@b.c"]}})");
  // A delivery that fails is still an answered test: the status is 200 and the failure is in the
  // ok field.
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_NE(w.Body().find(R"("ok":false)"), std::string::npos);
  EXPECT_NE(w.Body().find("not connected to Tolvane"), std::string::npos);
  w = as("GET", "/notifications/recent");
  // The failed test appears among the recent results but does not wait for a retry.
  EXPECT_NE(w.Body().find(R"("retrying":0)"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find(R"("rule":"r")"), std::string::npos);
}

TEST_F(NotifySite, LoadSealsPlainRowsAndRefusesAnotherKey) {
  // Written past the route, so the secrets start out as plain text in the row.
  exec("INSERT INTO settings (key, value) VALUES ('notifications', $1::jsonb)",
       {std::string(kSaved)});
  // The loader returns an error value, so false means success.
  ASSERT_FALSE(notify::LoadNotifications(ctx, pool(), *n));
  EXPECT_EQ(n->Config().smtp.password, "pw-secret");
  const std::string row =
      scalar<std::string>("SELECT value::text FROM settings WHERE key = 'notifications'");
  EXPECT_EQ(row.find("pw-secret"), std::string::npos);
  // The space after the colon comes from PostgreSQL, which prints jsonb that way.
  EXPECT_NE(row.find(R"("password": "enc:v1:)"), std::string::npos) << row;
  EXPECT_NE(row.find("Authorization: enc:v1:"), std::string::npos) << row;

  // From here on the row holds values sealed with a key that is no longer set.
  notify::SetSecretKey("another server secret");
  auto fresh = notify::Notifier::New(core::Logger(), [] { return "x"; });
  EXPECT_TRUE(notify::LoadNotifications(ctx, pool(), *fresh));
  // This notifier never got a configuration, so empty rules show that the failed load did not
  // apply part of the row.
  EXPECT_TRUE(fresh->Config().rules.empty());
}

}  // namespace
}  // namespace kel::api
