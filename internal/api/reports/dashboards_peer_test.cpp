// The report dashboards' e-mail black-box over the real HTTP server on 127.0.0.1: a
// directory account of the LDAP peer (test/peers/ldap) signs in, and the dashboard goes
// through the notifier to the npm SMTP peer (test/peers/smtp), against PostgreSQL.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/api/reports/dashboards.hpp"
#include "internal/api/reports/reports.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/directory/load.hpp"
#include "internal/directory/testing/ldappeer.hpp"
#include "internal/notify/notify.hpp"
#include "internal/notify/smtp_peer_testing.hpp"
#include "internal/store/store.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DashboardMail : public testing::AccountSite {
 protected:
  std::unique_ptr<notify::Notifier> notifier =
      notify::Notifier::New(core::Logger(), [] { return std::string("Plant A"); });
  notify::testing::MailPeer mail;
  // Built in SetUp rather than with the fixture, so a skipped test never constructs it.
  std::unique_ptr<directory::testing::LDAPPeer> ldap;
  reports::Runner runner;
  std::unique_ptr<DashboardRoutes> dashboards;
  HTTPServer http;
  std::string addr, cookie;

  // Both skip checks come before the peers are started. The base is set up after the peers and the
  // server listens last, when the settings it serves from are in place.
  void SetUp() override {
    if (auto why = notify::testing::Unavailable()) GTEST_SKIP() << *why;
    if (!fs::exists(fs::path(KEL_SOURCE_DIR) / "test/peers/ldap/node_modules/ldapjs"))
      GTEST_SKIP() << "test/peers/ldap is not installed (scripts/setup)";
    ASSERT_TRUE(mail.Start("kel-dashmail-smtp"));
    ldap = std::make_unique<directory::testing::LDAPPeer>();
    ASSERT_FALSE(ldap->Error()) << ldap->Error().Text();
    AccountSite::SetUp();
    // A fatal assertion in the base returns only from the base's SetUp, so it has to be looked for
    // here before pool() is used.
    if (HasFatalFailure()) return;
    Result<std::string> text = directory::Marshal(ldap->Settings(), dirBox);
    ASSERT_TRUE(text) << text.err().Text();
    // PutSetting returns an error or none, so ASSERT_FALSE means the settings were stored.
    ASSERT_FALSE(store::PutSetting(ctx, pool(), directory::kSettingsKey, *text));
    notifier->SetConfig(mail.Plain());
    // Port 0 lets the system pick a free port; the address Listen returns is the one send() must
    // use.
    Result<std::string> a = http.Listen("127.0.0.1:0", root);
    ASSERT_TRUE(a) << a.err().Text();
    addr = *a;
    ASSERT_FALSE(http.Start());
  }
  // The server is stopped before the base takes down what its handlers use. The background context
  // gives the shutdown its own five-second limit.
  void TearDown() override {
    auto [c, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    (void)http.Shutdown(c);
    cancel();
    AccountSite::TearDown();
  }
  RouteHooks makeHooks() override {
    runner.DB = &pool();
    runner.Loc = date::locate_zone("UTC");
    // The callback keeps a reference to the notifier object, which holds because the fixture never
    // replaces notifier after construction.
    notify::Notifier& n = *notifier;
    runner.Mail = [&n](const core::Context& ctx, const std::vector<std::string>& to,
                       std::string_view subject, std::string_view body,
                       const std::vector<reports::Attachment>& files) {
      std::vector<notify::Attachment> att;
      for (const auto& f : files) att.push_back(notify::Attachment{f.Name, f.Type, f.Data});
      return n.MailFiles(ctx, to, subject, body, att);
    };
    // The third dependency is the live value cache in the route tests; it is null here, and the
    // dashboard mailed below has an empty definition.
    dashboards = std::make_unique<DashboardRoutes>(*srv, DashboardDeps{&pool(), &runner, nullptr});
    dashboards->Register(routes);
    return AccountSite::makeHooks();
  }

  // One request over a fresh connection, with the session cookie once signed in.
  testing::ClientResponse send(std::string method, std::string path, std::string body = {}) {
    testing::RequestSpec s{method, "/api/v1" + path};
    if (method != "GET") s.headers.push_back({"X-Requested-With", "test"});
    if (!body.empty()) s.headers.push_back({"Content-Type", "application/json"});
    if (!cookie.empty()) s.headers.push_back({"Cookie", cookie});
    s.body = std::move(body);
    Result<testing::ClientResponse> r = testing::Fetch(addr, s);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // fetch the caller gets a default response.
    EXPECT_TRUE(r) << r.err().Text();
    return r ? *r : testing::ClientResponse{};
  }
  // A body that is not JSON gives a null value, on which at() throws and so fails the test.
  static boost::json::value json(const testing::ClientResponse& r) {
    auto v = core::ParseJSON(r.body);
    return v ? *v : boost::json::value();
  }
};

TEST_F(DashboardMail, ADirectoryAdministratorMailsTheDashboard) {
  // Carol is an administrator through the directory's Admins group.
  testing::ClientResponse w = send("POST", "/auth/login", login("carol", "carol-pass-1"));
  ASSERT_EQ(w.status, 200) << w.body;
  for (std::string_view c : w.header.Values("Set-Cookie")) {
    std::string_view nv = c.substr(0, c.find(';'));
    // Only the name=value part before the first ';' is sent back. A cookie with an empty value is
    // left out: in "sid=" the '=' is the last character, so 3 + 1 < 4 is false.
    if (nv.find('=') + 1 < nv.size()) cookie += (cookie.empty() ? "" : "; ") + std::string(nv);
  }
  ASSERT_FALSE(cookie.empty());
  w = send("GET", "/auth/me");
  ASSERT_EQ(w.status, 200) << w.body;
  // The role comes from the directory group and must have reached the local users row.
  EXPECT_EQ(scalar<std::string>("SELECT role FROM users WHERE username = 'carol'"), "admin");

  w = send("POST", "/admin/dashboards", R"({"name":"Shift board","definition":{}})");
  ASSERT_EQ(w.status, 201) << w.body;
  const std::string id = std::to_string(json(w).at("id").as_int64());

  // A blank entry is skipped; the named address is kept for the header and only the bare
  // one goes to the envelope; a line break in the subject opens no header.
  w = send("POST", "/report-dashboards/" + id + "/email",
           R"({"title":"Night/shift","from":"2026-12-14T00:00:00Z","to":"2026-12-15T00:00:00Z",)"
           R"("recipients":["  ","Ops Desk <ops@example.com>"],)"
           R"("subject":"Night\r\nBcc: eve@example.com"})");
  ASSERT_EQ(w.status, 204) << w.body;
  std::optional<std::string> raw = mail.Data("plain");
  ASSERT_TRUE(raw);
  EXPECT_EQ(mail.Recipients(), std::vector<std::string>{"ops@example.com"});
  EXPECT_EQ(notify::testing::HeaderOf(*raw, "To"), "\"Ops Desk\" <ops@example.com>");
  // CR and LF each become one space, hence the two spaces before "Bcc".
  EXPECT_EQ(notify::testing::HeaderOf(*raw, "Subject"), "Night  Bcc: eve@example.com");
  EXPECT_EQ(notify::testing::HeadOf(*raw).find("\r\nBcc:"), std::string::npos);
  // The attachment takes its name from the title, with the slash in "Night/shift" turned into "_".
  std::optional<std::string> pdf = notify::testing::AttachmentOf(*raw, "Night_shift.pdf");
  ASSERT_TRUE(pdf) << *raw;
  EXPECT_TRUE(pdf->starts_with("%PDF-")) << pdf->substr(0, 16);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'email'"), 1);

  // A recipient the mail server refuses: nothing sent, and the answer says why.
  w = send("POST", "/report-dashboards/" + id + "/email",
           R"({"from":"2026-12-14T00:00:00Z","to":"2026-12-15T00:00:00Z",)"
           R"("recipients":["refuse@example.com"]})");
  EXPECT_EQ(w.status, 502) << w.body;
  EXPECT_EQ(json(w).at("error").at("code"), "INTERNAL");
  const std::string msg(json(w).at("error").at("message").as_string());
  EXPECT_TRUE(msg.starts_with("Not sent: recipient refuse@example.com: 550")) << msg;
  // The one data event belongs to the first mail; the refused recipient stopped the second before
  // any message was handed over.
  EXPECT_EQ(mail.Events("data", "plain").size(), 1u);
}

}  // namespace
}  // namespace kel::api
