// Reset and invitation links, account e-mail delivery and password help through the
// router, against PostgreSQL; the mail routes are fakes that record what they get.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/core/timefmt.hpp"

namespace kel::api {
namespace {

using namespace std::chrono_literals;
using testing::Browser;

// Records mail before it looks at the fail flag, so a refused send still counts in sent. The retry
// test relies on this to count tries, not successes.
class FakeMailer final : public Mailer {
 public:
  kel::Err Send(const core::Context&, const Mail& m) override {
    // Send can run on a std::async thread while the test body runs on its own, so the vector is
    // changed under the lock.
    std::lock_guard lk(mu);
    sent.push_back(m);
    if (fail) return Err::New("relay down");
    return {};
  }
  std::mutex mu;
  std::vector<Mail> sent;
  bool fail = false;
};

struct OwnMail {
  std::string to, subject, text;
};

class Access : public testing::AccountSite {
 protected:
  // Not connected at first: until a test calls accounts->SetMailer(relay), the account has no
  // relay route at all.
  std::shared_ptr<FakeMailer> relay = std::make_shared<FakeMailer>();
  // The first two are what ownMailServer answers. ownFails makes a try return an error after it
  // was recorded in own.
  bool ownConfigured = false, ownChosen = false, ownFails = false;
  std::vector<OwnMail> own;
  std::vector<std::pair<std::string, std::string>> relayHelp;
  // Read once, in editDeps, to choose whether the hook exists. Setting it in a test body would
  // come too late.
  bool relaySetUp = false;
  std::string publicURL;
  std::vector<std::string> logLines;

  // The base version runs first because it fills in the page service, the reloaders and the data
  // directory. The logger then keeps each line from Debug up, for logged() to search.
  void editServer(ServerDeps& d) override {
    AccountSite::editServer(d);
    d.log = core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view line) {
          std::lock_guard lk(mu);
          logLines.emplace_back(line);
        },
        core::Level::Debug));
  }
  void editDeps(AccountDeps& a) override {
    AccountSite::editDeps(a);
    // This hook and those below read the fixture's fields through this at call time, so a test can
    // change the flags after set-up and the next request sees it.
    a.ownMailServer = [this] { return std::pair{ownConfigured, ownChosen}; };
    a.mailOwnServer = [this](const core::Context&, std::string_view to, std::string_view subject,
                             std::string_view text) -> kel::Err {
      std::lock_guard lk(mu);
      own.push_back({std::string(to), std::string(subject), std::string(text)});
      return ownFails ? Err::New("mail server sign-in: refused") : Err();
    };
    a.publicURL = [this] { return publicURL; };
    // Otherwise the hook is left unset, so tests of Access itself run without a relay for password
    // help.
    if (relaySetUp)
      a.relayPasswordHelp = [this](const core::Context&, std::string_view u,
                                   std::string_view n) -> kel::Err {
        std::lock_guard lk(mu);
        relayHelp.emplace_back(u, n);
        return {};
      };
  }
  // A failed ASSERT in the base SetUp only leaves that function, hence the check before accounts
  // is used. The address set here is plain HTTP on port 8080, which base8080() mirrors.
  void SetUp() override {
    AccountSite::SetUp();
    if (HasFatalFailure()) return;
    accounts->SetOwnAddress(false, "0.0.0.0:8080");
  }

  // The base every link starts with for the own address 0.0.0.0:8080.
  static std::string base8080() {
    std::string ip = outboundIP();
    return "http://" + (ip.empty() ? std::string("localhost") : ip) + ":8080";
  }
  // Cuts after the three characters of "#t=", so ".../set-password#t=tok" gives "tok". A link
  // without the mark gives an empty string.
  static std::string tokenOf(std::string_view link) {
    size_t at = link.find("#t=");
    return at == std::string_view::npos ? "" : std::string(link.substr(at + 3));
  }
  // Looks for the message together with its JSON key and both quotes, so a longer message that
  // merely contains msg does not match.
  bool logged(std::string_view msg) {
    std::lock_guard lk(mu);
    for (const std::string& l : logLines)
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) return true;
    return false;
  }
  // Each from an address of its own, so the account-request budget (5 an address)
  // stays out of the way.
  std::string nextRemote() { return fmt::format("10.9.0.{}:1000", ++remotes); }
  int remotes = 0;
  // Uses a new browser each time, so no cookies carry over. The call returns only when delivery
  // has ended, retry pauses included, so a test with a failing route must run it on another
  // thread.
  Response forgot(std::string_view email) {
    Browser b;
    b.remote = nextRemote();
    return call(b, "POST", "/auth/forgot-password", "{\"email\":" + json(email) + "}");
  }
  // A link of the base, "/set-password#t=" and 43 URL-safe Base64 characters.
  static bool linkShape(std::string_view link, std::string_view base) {
    // The total length must match exactly, so anything after the token fails too. 43 characters
    // are what 32 bytes take in Base64 without padding.
    std::string head = std::string(base) + "/set-password#t=";
    if (link.substr(0, head.size()) != head || link.size() != head.size() + 43) return false;
    // The cast matters: isalnum is undefined for a negative char.
    for (char c : link.substr(head.size()))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
  }
  // Compares with a pattern in which 0 stands for a digit, A for a capital and a for a small
  // letter; other characters must be equal. It tests the form only, so "99 Xxx 9999 99:99" would
  // pass.
  static bool timeShape(std::string_view t) {  // "07 Mar 2027 14:05"
    const std::string_view form = "00 Aaa 0000 00:00";
    if (t.size() != form.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      bool ok = form[i] == '0'   ? std::isdigit(c)
                : form[i] == 'A' ? std::isupper(c)
                : form[i] == 'a' ? std::islower(c)
                                 : c == static_cast<unsigned char>(form[i]);
      if (!ok) return false;
    }
    return true;
  }
  // Looks at a link without using it up. Pass 410 as want for a link that must be dead; the body
  // is returned for tests that read the kind or the user.
  std::string check(std::string_view token, int want = 200) {
    Response w = call("POST", "/auth/token/check", "{\"token\":" + json(token) + "}");
    EXPECT_EQ(w.Status(), want) << w.Body();
    return w.Body();
  }
  // The caller passes the browser so that it can see afterwards whether the answer left a session
  // in its cookies.
  Response useLink(Browser& b, std::string_view token, std::string_view password) {
    return call(b, "POST", "/auth/token",
                "{\"token\":" + json(token) + ",\"password\":" + json(password) + "}");
  }
};

// The disabled, kiosk and directory accounts each have a valid address but may not reset a
// password by mail. Their answers must equal the one for an unknown address, or the form would
// tell which accounts exist.
TEST_F(Access, ForgotPasswordMailsALinkAndTellsNothingElse) {
  int64_t ann = makeUser("ann", "correct horse battery", "user", "ann@example.com");
  exec("UPDATE users SET display_name = '   ' WHERE id = $1", {ann});
  makeUser("dis", "correct horse battery", "user", "dis@example.com");
  exec("UPDATE users SET disabled = true WHERE username = 'dis'");
  makeUser("kio", "correct horse battery", "user", "kio@example.com");
  exec("UPDATE users SET is_kiosk = true WHERE username = 'kio'");
  makeUser("dir", "correct horse battery", "user", "dir@example.com");
  exec("UPDATE users SET auth_source = 'directory' WHERE username = 'dir'");

  // No mail route at all: the active account gets the same answer as nobody.
  const std::string quiet = "{\"ok\":true,\"emailConnected\":false}\n";
  // The last address differs from the stored one in case only. The audit row expected below shows
  // that it found ann.
  for (std::string_view email : {"nobody@example.com", "dis@example.com", "kio@example.com",
                                 "dir@example.com", "ANN@example.com"}) {
    Response w = forgot(email);
    EXPECT_EQ(w.Status(), 202) << email;
    EXPECT_EQ(w.Body(), quiet) << email;
  }
  // Five requests but one row: only ann's got as far as looking for a mail route.
  EXPECT_EQ(auditCount("password_reset_requested",
                       "details->>'emailed' = 'false' AND details->>'error' = 'no way to send "
                       "email is set up'"),
            1);
  EXPECT_EQ(forgot("not an address").Status(), 422);

  accounts->SetMailer(relay);
  Response w = forgot("Ann@Example.com");
  ASSERT_EQ(w.Status(), 202) << w.Body();
  EXPECT_EQ(w.Body(), "{\"ok\":true,\"emailConnected\":true}\n");
  ASSERT_EQ(relay->sent.size(), 1u);
  // m and link refer into relay->sent. Another mail could move the vector's elements, so neither
  // may be used after a further forgot().
  const Mail& m = relay->sent[0];
  EXPECT_EQ(m.Kind, "reset");
  EXPECT_EQ(m.To, "ann@example.com");
  EXPECT_EQ(m.Data.at("name"), "ann");  // the display name is only spaces
  EXPECT_EQ(m.Data.at("minutes"), "30");
  EXPECT_EQ(m.Data.at("site"), "Riverside");
  const std::string& link = m.Data.at("link");
  EXPECT_TRUE(linkShape(link, base8080())) << link;
  // The link is usable and checking it twice does not use it.
  const std::string token = tokenOf(link);
  for (int i = 0; i < 2; ++i) {
    auto v = boost::json::parse(check(token));
    EXPECT_EQ(v.at("kind").as_string(), "reset");
    EXPECT_EQ(v.at("username").as_string(), "ann");
    EXPECT_EQ(v.at("email").as_string(), "ann@example.com");
  }
  EXPECT_EQ(auditCount("password_reset_requested", "details->>'emailed' = 'true'"), 1);
}

// The chosen own server is tried first, twice with a pause of 3 s between, and only then the
// relay. The pauses run on the fixture's clock, so the test decides when they end.
TEST_F(Access, DeliveryRetriesTheChosenOwnServerThenTheRelay) {
  makeUser("ann", "correct horse battery", "user", "ann@example.com");
  accounts->SetMailer(relay);
  ownConfigured = ownChosen = ownFails = true;

  // The request blocks in its pause, so it runs on another thread while this one moves the clock.
  auto answer = std::async(std::launch::async, [this] { return forgot("ann@example.com"); });
  // Waits until the request is really asleep, for 10 s at most. Advancing sooner could miss the
  // pause, and get() below would then hang.
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(own.size(), 1u);  // the first try, and the wait of 3 s before the second
    EXPECT_TRUE(relay->sent.empty());
  }
  clock.Advance(3s);
  Response w = answer.get();
  EXPECT_EQ(w.Status(), 202) << w.Body();
  // Both tries at the own server failed, and the relay took the mail at its first, so there was
  // only one pause.
  EXPECT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].to, "ann@example.com");
  EXPECT_EQ(own[0].subject, "Set a new Kelvanor password (Riverside)");
  EXPECT_NE(own[0].text.find("Open this link within 30 minutes"), std::string::npos);
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_TRUE(logged("account email sent after a retry"));

  // Every way failing: 502, never a success.
  relay->fail = true;
  // ownFails is still set, so the order is own server, pause, own server, relay, pause, relay.
  auto failing = std::async(std::launch::async, [this] { return forgot("ann@example.com"); });
  for (int i = 0; i < 2; ++i) {  // one pause per route
    ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
    clock.Advance(3s);
  }
  w = failing.get();
  EXPECT_EQ(w.Status(), 502);
  EXPECT_EQ(code(w), "EMAIL_NOT_SENT");
  EXPECT_EQ(message(w),
            "The email could not be sent just now. Try again in a few minutes, or ask your "
            "administrator for a link.");
  // One mail from the first request and two refused tries from this one, which FakeMailer records
  // as well.
  EXPECT_EQ(relay->sent.size(), 3u);
  // The audit row carries the error of the last route tried, not the sign-in error of the own
  // server before it.
  EXPECT_EQ(auditCount("password_reset_requested", "details->>'error' = 'relay down'"), 1);
}

// A listener on all interfaces has no address a reader could open, so the outbound address takes
// its place. A port is left out when it is the scheme's default: 80 for http, 443 for https. IPv6
// addresses keep their brackets.
TEST_F(Access, LinkBaseFollowsTheListener) {
  const std::string out = outboundIP().empty() ? "localhost" : outboundIP();
  struct Case {
    bool tls;
    std::string listen, want;
  } cases[] = {
      {false, "0.0.0.0:80", "http://" + out},
      {false, ":8080", "http://" + out + ":8080"},
      {true, "[::]:443", "https://" + out},
      {true, "[fd00::5]:8443", "https://[fd00::5]:8443"},
      {true, "10.1.2.3:443", "https://10.1.2.3"},
      {false, "127.0.0.1:80", "http://127.0.0.1"},
  };
  // Left empty, so each wanted base comes from the address set in the loop.
  Request r;
  for (const Case& c : cases) {
    accounts->SetOwnAddress(c.tls, c.listen);
    EXPECT_EQ(accounts->linkBase(r), c.want) << c.listen;
  }
  EXPECT_EQ(accounts->setPasswordLink(r, "tok"), "http://127.0.0.1/set-password#t=tok");
  // A public URL wins over the listener address. Its closing slash must be dropped, or the link
  // would hold "//set-password".
  publicURL = "https://plant.example.net/";
  EXPECT_EQ(accounts->setPasswordLink(r, "tok"), "https://plant.example.net/set-password#t=tok");
}

// Follows one account through two invitations and a reset link, to show which links end which
// others. A new invitation ends the earlier one, a reset request leaves the invitation alone, and
// setting the password ends them all.
TEST_F(Access, InvitationsAndLinks) {
  Browser admin = signedIn("boss", "admin");
  int64_t carl = makeUser("carl", "correct horse battery", "user", "carl@example.com");
  accounts->SetMailer(relay);

  Response first = call(admin, "POST", fmt::format("/admin/users/{}/invite", carl));
  ASSERT_EQ(first.Status(), 200) << first.Body();
  auto v = body(first);
  EXPECT_TRUE(v.at("emailed").as_bool());
  // An invitation lasts 24 hours, whereas the reset link in the first test has 30 minutes.
  EXPECT_EQ(v.at("expiresInHours").as_int64(), 24);
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(relay->sent[0].Kind, "invite");
  EXPECT_EQ(relay->sent[0].Data.at("invitedBy"), "boss display");
  EXPECT_EQ(relay->sent[0].Data.at("hours"), "24");
  // The link is in the answer even when the mail went out, so the administrator can also pass it
  // on.
  const std::string firstToken = tokenOf(std::string(v.at("link").as_string()));

  Response second = call(admin, "POST", fmt::format("/admin/users/{}/invite", carl));
  ASSERT_EQ(second.Status(), 200);
  const std::string secondToken = tokenOf(std::string(body(second).at("link").as_string()));
  // The second invitation has replaced the first, whose token now gets the same 410 as a used or
  // expired one.
  Response gone = call("POST", "/auth/token/check", "{\"token\":" + json(firstToken) + "}");
  EXPECT_EQ(gone.Status(), 410);
  EXPECT_EQ(code(gone), "LINK_INVALID");
  EXPECT_EQ(message(gone),
            "This link has expired or was already used. Ask your administrator for a new one, or "
            "use Forgot password.");
  EXPECT_EQ(auditCount("invite_link", fmt::format("entity_id = '{}'", carl)), 2);

  // A reset link too; carl has a session in another browser.
  Browser other;
  ASSERT_EQ(call(other, "POST", "/auth/login", login("carl", "correct horse battery")).Status(),
            200);
  ASSERT_EQ(forgot("carl@example.com").Status(), 202);
  const std::string resetToken = tokenOf(relay->sent.back().Data.at("link"));
  // Asking for a reset did not end the open invitation: the check still answers 200.
  auto checked = boost::json::parse(check(secondToken));
  EXPECT_EQ(checked.at("kind").as_string(), "invite");

  // A broken password rule leaves the link usable.
  Browser carlNew;
  // The password rule is checked before the link is marked as used. Otherwise a typing mistake
  // would cost the user the link.
  Response weak = useLink(carlNew, resetToken, "short");
  EXPECT_EQ(weak.Status(), 422);
  EXPECT_EQ(field(weak), "password");
  check(resetToken);

  Response set = useLink(carlNew, resetToken, "a much better passphrase");
  ASSERT_EQ(set.Status(), 200) << set.Body();
  EXPECT_TRUE(body(set).at("signedIn").as_bool());
  EXPECT_EQ(body(set).at("user").at("username").as_string(), "carl");
  // carlNew never logged in; its session comes from using the link.
  EXPECT_EQ(call(carlNew, "GET", "/auth/me").Status(), 200);
  EXPECT_EQ(call(other, "GET", "/auth/me").Status(), 401);  // every other session ended
  check(resetToken, 410);
  check(secondToken, 410);  // and every other unused link
  EXPECT_EQ(auditCount("password_reset", fmt::format("entity_id = '{}' AND details ? 'ip'", carl)),
            1);
  {
    // closeUser adds to closedUsers under mu, so it is read under the same lock.
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(closedUsers.begin(), closedUsers.end(), carl), closedUsers.end());
  }
  EXPECT_NE(std::find(released.begin(), released.end(), carl), released.end());
  // boss has no address: no password_changed mail went out, but a second admin gets one.
  EXPECT_EQ(relay->sent.back().Kind, "reset");

  // Directory and disabled accounts get no invitation.
  int64_t dir = makeUser("dora", "correct horse battery");
  exec("UPDATE users SET auth_source = 'directory' WHERE id = $1", {dir});
  int64_t off = makeUser("otto", "correct horse battery");
  exec("UPDATE users SET disabled = true WHERE id = $1", {off});
  struct Case {
    int64_t id;
    std::string message;
  } cases[] = {{dir, "This person signs in with the company directory"},
               {off, "Enable the account first"}};
  // Both accounts are refused with 422 on the field "user", and the message tells the
  // administrator which reason applies.
  for (const Case& c : cases) {
    Response w = call(admin, "POST", fmt::format("/admin/users/{}/invite", c.id));
    EXPECT_EQ(w.Status(), 422);
    EXPECT_EQ(field(w), "user");
    EXPECT_EQ(message(w), c.message);
  }
  // Without an address the link is handed over by hand.
  int64_t noMail = makeUser("nina", "correct horse battery");
  Response w = call(admin, "POST", fmt::format("/admin/users/{}/invite", noMail));
  EXPECT_FALSE(body(w).at("emailed").as_bool());
}

// ada resets her own password. Of the others only boss is an administrator, so ann must not be
// told either.
TEST_F(Access, ResetTellsTheOtherAdministrators) {
  makeUser("boss", "correct horse battery", "admin", "boss@example.com");
  makeUser("ada", "correct horse battery", "admin", "ada@example.com");
  makeUser("ann", "correct horse battery", "user", "ann@example.com");
  accounts->SetMailer(relay);
  ASSERT_EQ(forgot("ada@example.com").Status(), 202);
  Browser b;
  ASSERT_EQ(
      useLink(b, tokenOf(relay->sent.back().Data.at("link")), "a much better passphrase").Status(),
      200);
  std::vector<std::string> told;
  for (const Mail& m : relay->sent)
    if (m.Kind == "password_changed") {
      told.push_back(m.To);
      // b sets no remote of its own, so the mail names the address the fixture's browsers use by
      // default.
      EXPECT_EQ(m.Data.at("ip"), "127.0.0.1");
      EXPECT_TRUE(timeShape(m.Data.at("time"))) << m.Data.at("time");
    }
  // Comparing the whole list also catches a second mail to boss.
  EXPECT_EQ(told, std::vector<std::string>{"boss@example.com"});  // not ada's own address
}

// These calls name no browser, so they share one address and their failures add up. The token has
// the length of a real one but was never issued.
TEST_F(Access, TooManyBadLinksLockTheAddress) {
  Response w;
  int gone = 0;
  // 25 is only an upper limit that keeps the loop finite. Failures 1 to 19 answer 410, the 20th
  // answers 429 and ends it.
  for (int i = 0; i < 25; ++i) {
    w = call("POST", "/auth/token/check", "{\"token\":\"" + std::string(43, 'x') + "\"}");
    if (w.Status() == 410) ++gone;
    if (w.Status() == 429) break;
  }
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(code(w), "ACCOUNT_LOCKED");
  EXPECT_EQ(gone, 19);  // the 20th failure locks
}

TEST_F(Access, LinkUseIsOnceEvenAtOnceAndTwoStepStillSignsIn) {
  int64_t ann = makeUser("ann", "correct horse battery", "user", "ann@example.com");
  accounts->SetMailer(relay);
  ASSERT_EQ(forgot("ann@example.com").Status(), 202);
  const std::string token = tokenOf(relay->sent.back().Data.at("link"));
  // Two requests with the same link: the second finds it used.
  Browser a, b;
  // The two requests use different passwords and browsers but one token. Marking the link as used
  // must therefore let only one of them through.
  auto first =
      std::async(std::launch::async, [&] { return useLink(a, token, "a much better passphrase"); });
  auto second =
      std::async(std::launch::async, [&] { return useLink(b, token, "another good passphrase"); });
  std::vector<int> got = {first.get().Status(), second.get().Status()};
  // Either request may win, so the statuses are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{200, 410}));
  EXPECT_EQ(auditCount("password_reset", fmt::format("entity_id = '{}'", ann)), 1);

  // With two-step sign-in on, the link sets the password but signs nobody in.
  ASSERT_FALSE(store::SetTOTPPending(ctx, pool(), totpBox, ann, "JBSWY3DPEHPK3PXP"));
  exec("UPDATE user_totp SET enabled = true WHERE user_id = $1", {ann});
  ASSERT_EQ(forgot("ann@example.com").Status(), 202);
  Browser c;
  Response w = useLink(c, tokenOf(relay->sent.back().Data.at("link")), "a third passphrase ok");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_FALSE(body(w).at("signedIn").as_bool());
  EXPECT_EQ(body(w).at("username").as_string(), "ann");
  // No cookie at all: the answer names the user but starts no session.
  EXPECT_TRUE(c.cookies.empty());

  // An expired link is as good as none.
  ASSERT_EQ(forgot("ann@example.com").Status(), 202);
  const std::string late = tokenOf(relay->sent.back().Data.at("link"));
  // Moves the end of the unused links into the past instead of waiting. Used links are left out,
  // so the 410 below comes from expiry alone.
  exec("UPDATE user_tokens SET expires_at = now() - interval '1 second' WHERE used_at IS NULL");
  check(late, 410);
}

class Help : public Access {
 protected:
  // The flag has to be set before the call, because Access::editDeps reads it to decide whether to
  // add the relay hook.
  void editDeps(AccountDeps& a) override {
    relaySetUp = true;
    Access::editDeps(a);
  }
  // Without a remote each call gets an address of its own. Pass one to test the stored address or
  // the budget.
  Response ask(std::string_view user, std::string_view note, std::string remote = "") {
    Browser b;
    b.remote = remote.empty() ? nextRemote() : remote;
    return call(b, "POST", "/auth/password-help",
                "{\"username\":" + json(user) + ",\"note\":" + json(note) + "}");
  }
  // A user may have several requests, decided ones included; the highest id is the newest.
  int64_t requestOf(int64_t user) {
    return scalar<int64_t>("SELECT id FROM password_requests WHERE user_id = $1 ORDER BY id DESC",
                           {user});
  }
};

// Asking again while a request is pending replaces its note and address instead of adding a row.
// The audit and the mail to administrators still happen each time, hence two of both below.
TEST_F(Help, AskingKeepsOnePendingRequest) {
  int64_t ann = makeUser("ann", "correct horse battery", "user", "ann@example.com");
  makeUser("boss", "correct horse battery", "admin", "boss@example.com");
  accounts->SetMailer(relay);
  ASSERT_EQ(ask("ANN", "first").Status(), 202);
  // Spaces around the name and its case do not matter, so this meets the request of "ANN". The
  // address is stored without its port.
  ASSERT_EQ(ask(" ann ", "second", "10.0.0.9:4000").Status(), 202);
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM password_requests WHERE user_id = $1", {ann}), 1);
  EXPECT_EQ(scalar<std::string>("SELECT note || '|' || ip FROM password_requests"),
            "second|10.0.0.9");
  EXPECT_EQ(auditCount("password_help_requested",
                       "details->>'toTolvane' = 'false' AND NOT details ? 'remote'"),
            2);
  ASSERT_EQ(relay->sent.size(), 2u);
  EXPECT_EQ(relay->sent[0].Kind, "password_help");
  EXPECT_EQ(relay->sent[0].To, "boss@example.com");
  EXPECT_EQ(relay->sent[1].Data.at("note"), "second");

  // Notes are counted in characters; names of nobody store nothing.
  const std::string ae = "\xc3\xa4";  // one character, two bytes
  std::string note500, note501;
  // 500 characters make 1000 bytes here, so a limit counted in bytes would refuse a note that is
  // allowed. The extra "x" makes 501 characters and is refused.
  for (int i = 0; i < 500; ++i) note500 += ae;
  note501 = note500 + "x";
  EXPECT_EQ(ask("ann", note500).Status(), 202);
  Response w = ask("ann", note501);
  EXPECT_EQ(w.Status(), 422);
  EXPECT_EQ(field(w), "note");
  EXPECT_EQ(message(w), "Keep the note under 500 characters");
  w = ask("  ", "");
  EXPECT_EQ(field(w), "username");
  EXPECT_EQ(message(w), "Enter your user ID");
  // Gets the same 202 as a real user, so the answer does not tell whether the name exists.
  EXPECT_EQ(ask("nobody", "x").Status(), 202);
  int64_t sup = makeUser("sup", "correct horse battery", "admin");
  exec("UPDATE users SET access_until = now() + interval '1 day' WHERE id = $1", {sup});
  EXPECT_EQ(ask("sup", "support account").Status(), 202);  // time-limited: nothing stored
  EXPECT_EQ(scalar<int64_t>("SELECT count(*) FROM password_requests"), 1);
  // The address budget: 5 at once.
  int refused = 0;
  // The fixed remote makes the six calls share one budget: five pass and the sixth gets 429.
  for (int i = 0; i < 6; ++i)
    if (ask("ann", "x", "10.0.0.7:1").Status() == 429) ++refused;
  EXPECT_EQ(refused, 1);
}

// With an administrator asking, the request goes to the other administrators by mail and to the
// relay through relayPasswordHelp.
TEST_F(Help, AnAdministratorsRequestAlsoGoesToTheRelay) {
  makeUser("boss", "correct horse battery", "admin", "boss@example.com");
  makeUser("ada", "correct horse battery", "admin", "ada@example.com");
  accounts->SetMailer(relay);
  ASSERT_EQ(ask("ada", "locked out").Status(), 202);
  EXPECT_TRUE(scalar<bool>("SELECT sent_to_tolvane FROM password_requests"));
  ASSERT_EQ(relay->sent.size(), 1u);
  EXPECT_EQ(relay->sent[0].To, "boss@example.com");  // not ada's own address
  // The relay hook may run after the answer has gone out, so the test looks for it up to 200
  // times, 10 ms apart, about 2 s in all.
  for (int i = 0; i < 200; ++i) {
    {
      // Held only for the look. The hook takes the same lock, so keeping it during the sleep would
      // keep the entry from ever arriving.
      std::lock_guard lk(mu);
      if (!relayHelp.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(relayHelp.size(), 1u);
  EXPECT_EQ(relayHelp[0], (std::pair<std::string, std::string>{"ada", "locked out"}));
}

TEST_F(Help, DecisionsGiveAOneTimePasswordOnce) {
  Browser admin = signedIn("boss", "admin");
  // Signed in beforehand, to show below that approving ends the sessions ann already has.
  Browser annB = signedIn("ann");
  const int64_t ann = idOf("ann"), boss = idOf("boss");
  ASSERT_EQ(ask("ann", "please").Status(), 202);
  const int64_t req = requestOf(ann);

  Response list = call(admin, "GET", "/admin/password-requests");
  ASSERT_EQ(list.Status(), 200);
  auto items = body(list).as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("username").as_string(), "ann");
  EXPECT_EQ(items[0].at("status").as_string(), "pending");
  EXPECT_TRUE(items[0].at("decidedAt").is_null());

  Response w = call(admin, "POST", fmt::format("/admin/password-requests/{}/approve", req));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto v = body(w);
  const std::string pw(v.at("oneTimePassword").as_string());
  EXPECT_EQ(pw.size(), 10u);
  auto until = core::ParseTime(std::string(v.at("oneTimeUntil").as_string()));
  ASSERT_TRUE(until);
  // Exact equality works because the fixture's clock moves only when a test advances it.
  EXPECT_EQ(*until, clock.Now() + 24h);
  EXPECT_EQ(call(annB, "GET", "/auth/me").Status(), 401);
  Browser again;
  Response in = call(again, "POST", "/auth/login", login("ann", pw));
  EXPECT_EQ(in.Status(), 200) << in.Body();
  // The one-time password does sign in, but the account is marked so that ann has to choose a new
  // one.
  EXPECT_TRUE(body(in).at("user").at("mustChangePassword").as_bool());
  EXPECT_EQ(scalar<std::string>("SELECT status FROM password_requests WHERE id = $1", {req}),
            "approved");
  EXPECT_EQ(auditCount("password_reset", fmt::format("details->>'request' = '{}' AND "
                                                     "details->>'oneTime' = 'true'",
                                                     req)),
            1);

  // A decided request cannot be approved again, so no second password is handed out.
  w = call(admin, "POST", fmt::format("/admin/password-requests/{}/approve", req));
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "ALREADY_DECIDED");
  EXPECT_EQ(message(w), "This request was already approved.");
  EXPECT_EQ(call(admin, "POST", "/admin/password-requests/999999/reject").Status(), 404);

  // An administrator's own request; a rejection; a request ended by a link.
  ASSERT_EQ(ask("boss", "").Status(), 202);
  // Nobody decides their own request. The refusal leaves it pending, which the counts at the end
  // rely on.
  w = call(admin, "POST", fmt::format("/admin/password-requests/{}/approve", requestOf(boss)));
  EXPECT_EQ(w.Status(), 409);
  EXPECT_EQ(code(w), "OWN_REQUEST");
  // ann's first request is approved, so this opens a new row instead of changing the old one.
  ASSERT_EQ(ask("ann", "again").Status(), 202);
  w = call(admin, "POST", fmt::format("/admin/password-requests/{}/reject", requestOf(ann)));
  EXPECT_EQ(w.Status(), 204);
  EXPECT_EQ(auditCount("password_help_rejected", "details->>'oneTime' = 'false'"), 1);

  // ann was created without an address and needs one now for the reset link.
  exec("UPDATE users SET email = 'ann@example.com' WHERE id = $1", {ann});
  accounts->SetMailer(relay);
  ASSERT_EQ(ask("ann", "third").Status(), 202);
  const int64_t third = requestOf(ann);
  ASSERT_EQ(forgot("ann@example.com").Status(), 202);
  Browser b;
  ASSERT_EQ(
      useLink(b, tokenOf(relay->sent.back().Data.at("link")), "a much better passphrase").Status(),
      200);
  // Setting a password through the link closed the pending request as done, so there is nothing
  // left to approve.
  w = call(admin, "POST", fmt::format("/admin/password-requests/{}/approve", third));
  EXPECT_EQ(message(w), "This request was already done.");

  EXPECT_EQ(body(call(admin, "GET", "/admin/password-requests")).as_array().size(), 1u);  // boss
  // The plain list shows pending requests only. With status=all there are four: ann's approved,
  // rejected and done ones, and the one of boss.
  EXPECT_EQ(body(call(admin, "GET", "/admin/password-requests?status=all")).as_array().size(), 4u);
}

// Accounts without a hint to show still answer 200 with an empty one, so a kiosk, an address typed
// as a name and an unknown name all look alike.
TEST_F(Help, HintsOnlyForOrdinaryAccounts) {
  int64_t ann = makeUser("ann", "correct horse battery");
  int64_t kio = makeUser("kio", "correct horse battery");
  exec("UPDATE users SET password_hint = 'the horse' WHERE id IN ($1, $2)", {ann, kio});
  exec("UPDATE users SET is_kiosk = true WHERE id = $1", {kio});
  struct Case {
    std::string name, hint;
  } cases[] = {{" ANN ", "the horse"}, {"kio", ""}, {"ann@example.com", ""}, {"nobody", ""}};
  for (const Case& c : cases) {
    Response w = call("POST", "/auth/password-hint", "{\"username\":" + json(c.name) + "}");
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(body(w).at("hint").as_string(), c.hint) << c.name;
  }
}

}  // namespace
}  // namespace kel::api
