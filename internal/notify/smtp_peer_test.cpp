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

namespace kel::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPeer = fs::path(KEL_SOURCE_DIR) / "test/peers/smtp";

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
bool makeCerts(const fs::path& d) {
  const std::string D = d.string();
  {
    std::ofstream ext(d / "ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1\n";
  }
  return run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=testca -keyout " + D +
             "/ca.key -out " + D + "/ca.pem") &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + D +
             "/srv.key -out " + D + "/srv.csr") &&
         run("openssl x509 -req -in " + D + "/srv.csr -CA " + D + "/ca.pem -CAkey " + D +
             "/ca.key -CAcreateserial -days 1 -extfile " + D + "/ext.cnf -out " + D + "/srv.pem");
}

class Peer {
 public:
  bool Start(const fs::path& dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string script = (kPeer / "server.js").string();
      std::string cert = (dir / "srv.pem").string(), key = (dir / "srv.key").string();
      execlp("node", "node", script.c_str(), cert.c_str(), key.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      FILE* f = fdopen(fd, "r");
      char buf[1 << 16];
      while (f && fgets(buf, sizeof buf, f)) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(buf);
        cv_.notify_all();
      }
      if (f) fclose(f);
    });
    auto first = Line(0, 20s);
    if (!first) return false;
    auto v = core::ParseJSON(*first);
    if (!v || !v->is_object()) return false;
    for (const auto& kv : v->as_object())
      ports_[std::string(kv.key())] = static_cast<int>(kv.value().as_int64());
    return true;
  }
  ~Peer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  std::optional<std::string> Line(size_t i, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return lines_.size() > i; })) return std::nullopt;
    return lines_[i];
  }
  // Every event line so far of one kind and server.
  std::vector<boost::json::object> Events(std::string_view ev, std::string_view server) {
    std::lock_guard lk(mu_);
    std::vector<boost::json::object> out;
    for (size_t i = 1; i < lines_.size(); ++i) {
      auto v = core::ParseJSON(lines_[i]);
      if (v && v->is_object() && v->as_object().at("ev").as_string() == ev &&
          v->as_object().at("server").as_string() == server)
        out.push_back(v->as_object());
    }
    return out;
  }
  // Waits until a data event of server arrives.
  std::optional<std::string> Data(std::string_view server) {
    for (int i = 0; i < 100; ++i) {
      auto d = Events("data", server);
      if (!d.empty()) return std::string(d.back().at("raw").as_string());
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  int Port(const std::string& n) { return ports_[n]; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::map<std::string, int> ports_;
};

class SMTPPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPeer / "node_modules/smtp-server"))
      GTEST_FAIL() << "test/peers/smtp is not installed (scripts/setup)";
    dir_ = fs::temp_directory_path() / ("kel-smtp-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ASSERT_TRUE(makeCerts(dir_));
    ASSERT_TRUE(peer_.Start(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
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
    EXPECT_NE(raw->find("\r\n.dot line\r\n"), std::string::npos) << *raw;
    if (!c.user.empty()) {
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
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(peer_.Events("auth", "insecure").empty());
}

TEST_F(SMTPPeer, RefusedRecipientNamesItAndTheAnswer) {
  SMTP m{"127.0.0.1", peer_.Port("plain"), "none", "", "", "k@example.com"};
  kel::Err e = send(m, {"ops@example.com", "refuse@example.com"});
  EXPECT_TRUE(e.Text().starts_with("recipient refuse@example.com: 550")) << e.Text();
  EXPECT_TRUE(peer_.Events("data", "plain").empty());
}

TEST_F(SMTPPeer, UnverifiedCertificateFails) {
  SMTP m{"127.0.0.1", peer_.Port("tls"), "tls", "", "", "k@example.com"};
  kel::Err e = SMTPSender()(m, {"ops@example.com"}, "x");
  EXPECT_TRUE(e.Text().starts_with("cannot reach the mail server 127.0.0.1:")) << e.Text();
}

}  // namespace
}  // namespace kel::notify
