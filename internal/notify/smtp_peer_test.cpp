// Mail through the independent SMTP peer (npm smtp-server) on loopback: plain,
// STARTTLS and implicit TLS with a CA the test makes, and the refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/jsonvalue.hpp"
#include "internal/notify/notify.hpp"
#include "internal/notify/smtp_peer_testing.hpp"

namespace kel::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kPeer;
using testing::makeCerts;
using testing::Peer;

// Each test gets a peer process of its own, so the events it reads come from its own mails only.
class SMTPPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPeer / "node_modules/smtp-server"))
      GTEST_FAIL() << "test/peers/smtp is not installed (scripts/setup)";
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("kel-smtp-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Must come before Start, which hands the server certificate and key from this folder to the
    // peer.
    ASSERT_TRUE(makeCerts(dir_));
    ASSERT_TRUE(peer_.Start(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sends with the test's CA as the trusted one. The subject holds a non-ASCII dash and the body a
  // line starting with a dot, which the delivery test looks for afterwards.
  kel::Err send(const SMTP& m, const std::vector<std::string>& to) {
    return SMTPSender((dir_ / "ca.pem").string())(
        m, to,
        buildMail(m.from, to, "[Plant A] HIGH ALARM — test", "line one\n.dot line\n",
                  core::RealClock().Now()));
  }
  fs::path dir_;
  Peer peer_;
};

TEST_F(SMTPPeer, PlainStartTLSAndTLSDeliver) {
  const struct {
    std::string server, security, user;
  } cases[] = {{"plain", "none", ""}, {"starttls", "starttls", "ops"}, {"tls", "tls", "ops"}};
  for (const auto& c : cases) {
    SMTP m{"127.0.0.1", peer_.Port(c.server), c.security, c.user, "pw", "Kelvanor <k@example.com>"};
    kel::Err e = send(m, {"Ops <ops@example.com>"});
    ASSERT_FALSE(e) << c.server << ": " << e.Text();
    auto raw = peer_.Data(c.server);
    ASSERT_TRUE(raw) << c.server;
    EXPECT_NE(raw->find("Subject: =?utf-8?q?"), std::string::npos);
    // The receiver strips one leading dot from a line, so the dot survives only if the sender
    // doubled it.
    EXPECT_NE(raw->find("\r\n.dot line\r\n"), std::string::npos) << *raw;
    if (!c.user.empty()) {
      // Each row mails through a different server, so exactly one sign-in is expected per server.
      auto auth = peer_.Events("auth", c.server);
      ASSERT_EQ(auth.size(), 1u);
      EXPECT_EQ(auth[0].at("pass").as_string(), "pw");
    }
  }
}

TEST_F(SMTPPeer, NoPasswordOverAPlainConnection) {
  SMTP m{"127.0.0.2", peer_.Port("insecure"), "none", "ops", "pw", "k@example.com"};
  kel::Err e = send(m, {"ops@example.com"});
  EXPECT_EQ(e.Text(), "mail server sign-in: unencrypted connection");
  // Events come in through a reader thread; the pause gives a sign-in time to show up before its
  // absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(peer_.Events("auth", "insecure").empty());
}

// The first recipient is acceptable, yet no message data may follow: one refusal stops the mail
// for both.
TEST_F(SMTPPeer, RefusedRecipientNamesItAndTheAnswer) {
  SMTP m{"127.0.0.1", peer_.Port("plain"), "none", "", "", "k@example.com"};
  kel::Err e = send(m, {"ops@example.com", "refuse@example.com"});
  EXPECT_TRUE(e.Text().starts_with("recipient refuse@example.com: 550")) << e.Text();
  EXPECT_TRUE(peer_.Events("data", "plain").empty());
}

TEST_F(SMTPPeer, UnverifiedCertificateFails) {
  SMTP m{"127.0.0.1", peer_.Port("tls"), "tls", "", "", "k@example.com"};
  // Built without the CA file, unlike send, so the peer's certificate has no trusted issuer. No
  // user name is set, which rules out sign-in as the cause.
  kel::Err e = SMTPSender()(m, {"ops@example.com"}, "x");
  EXPECT_TRUE(e.Text().starts_with("cannot reach the mail server 127.0.0.1:")) << e.Text();
}

}  // namespace
}  // namespace kel::notify
