// A reset link by e-mail end to end: the forgot-password route, the notifier's own
// mail server and the npm SMTP peer on loopback, against PostgreSQL.
#include <gtest/gtest.h>

#include "internal/api/accounts/accounts_testing.hpp"
#include "internal/notify/notify.hpp"
#include "internal/notify/smtp_peer_testing.hpp"

namespace kel::api {
namespace {

namespace fs = std::filesystem;

// Drives the forgot-password route through a real notifier to an SMTP server on loopback, then
// uses the link found in the received mail. editDeps connects the account handlers to the
// notifier, and SetUp starts the peer before it configures the notifier, because the peer's port
// is known only then. The link is rebuilt with outboundIP, the function the server itself uses, so
// the test holds on machines with or without a network route.
class AccessPeer : public testing::AccountSite {
 protected:
  std::unique_ptr<notify::Notifier> notifier =
      notify::Notifier::New(core::Logger(), [] { return std::string("Plant A"); });
  notify::testing::Peer peer;
  fs::path dir;

  void editDeps(AccountDeps& a) override {
    AccountSite::editDeps(a);
    // The callbacks keep a reference to the notifier, which the fixture owns. They ask it on each
    // call, so the configuration set later in SetUp still takes effect.
    notify::Notifier& n = *notifier;
    a.ownMailServer = [&n] { return n.HasOwnServer(); };
    a.mailOwnServer = [&n](const core::Context& ctx, std::string_view to, std::string_view subject,
                           std::string_view text) {
      return n.MailOwnServer(ctx, {std::string(to)}, subject, text);
    };
  }
  void SetUp() override {
    if (!fs::exists(notify::testing::kPeer / "node_modules/smtp-server"))
      GTEST_FAIL() << "test/peers/smtp is not installed (scripts/setup)";
    // The process ID in the name keeps test processes running at the same time out of each other's
    // certificates.
    dir = fs::temp_directory_path() / ("kel-access-smtp-" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(notify::testing::makeCerts(dir));
    ASSERT_TRUE(peer.Start(dir));
    AccountSite::SetUp();
    // The ASSERTs in the base SetUp return only from there, so its failure has to be checked here.
    if (HasFatalFailure()) return;
    notify::Config c;
    c.via = "smtp";
    c.smtp = {"127.0.0.1", peer.Port("plain"), "none", "", "", "Kelvanor <k@example.com>"};
    notifier->SetConfig(c);
  }
  void TearDown() override {
    // The site is shut down before the directory with the peer's certificates is removed.
    AccountSite::TearDown();
    fs::remove_all(dir);
  }
};

TEST_F(AccessPeer, ResetLinkReachesTheMailServer) {
  makeUser("ann", "correct horse battery", "user", "ann@example.com");
  // A wildcard address makes linkBase put in the outbound address, while port 8080 is kept because
  // it is not the default for http.
  accounts->SetOwnAddress(false, "0.0.0.0:8080");
  Response w = call("POST", "/auth/forgot-password", "{\"email\":\"ann@example.com\"}");
  ASSERT_EQ(w.Status(), 202) << w.Body();
  EXPECT_TRUE(body(w).at("emailConnected").as_bool());
  std::optional<std::string> raw = peer.Data("plain");
  ASSERT_TRUE(raw);
  // Mirrors the fallback in linkBase: an empty result means the link says localhost.
  std::string ip = outboundIP();
  const std::string head =
      "http://" + (ip.empty() ? std::string("localhost") : ip) + ":8080/set-password#t=";
  size_t at = raw->find(head);
  ASSERT_NE(at, std::string::npos) << *raw;
  // Takes the 43 characters after the link's head; the check below fails if the token is shorter,
  // as a line break would then be among them.
  std::string token = raw->substr(at + head.size(), 43);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << token;
  EXPECT_NE(raw->find("To: ann@example.com"), std::string::npos) << *raw;
  // The link in the mail is the one that works.
  Response c = call("POST", "/auth/token/check", "{\"token\":\"" + token + "\"}");
  EXPECT_EQ(c.Status(), 200) << c.Body();
}

}  // namespace
}  // namespace kel::api
