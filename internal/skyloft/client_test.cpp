// The relay client against a fake relay on 127.0.0.1.
#include "internal/skyloft/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kel::skyloft {
namespace {

// Answers each request from a script and records it; one connection at a time.
struct fakeRelay {
  int fd = -1, port = 0;
  // Guards requests and answer, which the test and the server thread share. The descriptor and
  // port are set before the thread starts and need no lock.
  std::mutex mu;
  std::vector<std::string> requests;
  std::string answer;
  std::thread t;
  // Binding to port 0 lets the system pick a free port, which is then read back. Listening starts
  // before the thread does, so a client can connect as soon as the constructor returns.
  fakeRelay() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    t = std::thread([this] {
      for (int i = 0; i < 20; ++i) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // After two seconds without data recv fails and the read loop ends, so a stalled client
        // cannot hold up the join for good.
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req;
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          // Searches all the text gathered so far, because the blank line may be split between two
          // reads.
          size_t he = req.find("\r\n\r\n");
          if (he == std::string::npos) continue;
          size_t cl = req.find("Content-Length: ");
          // The 16 is the length of "Content-Length: ", and stoul stops at the line's end. A
          // request without that header counts as having no body.
          size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= he + 4 + want) break;
        }
        std::string a;
        {
          // The request is recorded before the answer is sent, so last() already has it when the
          // client's call returns.
          std::lock_guard lk(mu);
          requests.push_back(req);
          a = answer;
        }
        ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept, which then fails and ends the loop. Without it
  // the join could wait forever.
  ~fakeRelay() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
  // The answer stays in force for later requests until the next call, so it must be set before the
  // client calls.
  void reply(int status, std::string body) {
    std::lock_guard lk(mu);
    answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body;
  }
  std::string last() {
    std::lock_guard lk(mu);
    return requests.empty() ? std::string() : requests.back();
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(Client, OnlyHTTPSOrThisMachine) {
  EXPECT_FALSE(Client::New("http://relay.example.com").ok());
  EXPECT_FALSE(Client::New("ftp://relay.example.com").ok());
  EXPECT_TRUE(Client::New("https://relay.example.com").ok());
  EXPECT_TRUE(Client::New("http://plant.localhost:8080").ok());
  auto c = Client::New("http://127.0.0.1:9//");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->BaseURL(), "http://127.0.0.1:9");
}

TEST(Client, EnvelopeEmptyAndOversizedReplies) {
  fakeRelay relay;
  auto c = Client::New(relay.base() + "//");
  ASSERT_TRUE(c.ok());
  const core::Context ctx;

  // Mixed-case keys and an extra field show that the envelope is matched ignoring case and that
  // unknown fields are skipped.
  relay.reply(401,
              R"({"Error":{"CODE":"BAD_CREDENTIAL","Message":"Wrong credential","field":"x"}})");
  kel::Err e = (*c)->Mail(ctx, "cred", "reset", "a@b.c", R"({"link":"x"})");
  const auto* se = As<Error>(e);
  ASSERT_NE(se, nullptr) << e.Text();
  EXPECT_EQ(e.Text(), "skyloft: 401 BAD_CREDENTIAL: Wrong credential");
  EXPECT_EQ(se->UserMessage(),
            (std::pair<std::string, std::string>{"BAD_CREDENTIAL", "Wrong credential"}));
  EXPECT_TRUE(relay.last().starts_with("POST /api/plant/v1/mail "));
  EXPECT_NE(relay.last().find("Authorization: Bearer cred"), std::string::npos);

  relay.reply(200, "");
  // An Err is true when it holds an error: an empty body is not JSON, so even a 200 fails here.
  EXPECT_TRUE((*c)->PasswordHelp(ctx, "cred", "ann", "locked out"));
  // Valid JSON of just over 2 MiB, twice the limit, so only its size can make the call fail.
  relay.reply(200, "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}");
  EXPECT_TRUE((*c)->Notify(ctx, "cred", "alarm", "s", {"a@b.c"}, "t", {}, {}));

  relay.reply(200, "{}");
  EXPECT_FALSE(
      (*c)->Notify(ctx, "cred", "alarm", "s", {"a@b.c"}, "t", {{"r.csv", "text/csv", "a,b"}}, {}));
  std::string req = relay.last();
  EXPECT_EQ(req.find("\"card\""), std::string::npos);
  EXPECT_NE(
      req.find(
          R"({"category":"alarm","files":[{"data":"YSxi","name":"r.csv","type":"text/csv"}],"subject":"s","text":"t","to":["a@b.c"]})"),
      std::string::npos)
      << req;

  relay.reply(200, "{}");
  // The same empty credential goes through both paths: Mail leaves the header out, while the
  // stream below sends it with nothing after Bearer.
  EXPECT_FALSE((*c)->Mail(ctx, "", "reset", "a@b.c", "{}"));
  EXPECT_EQ(relay.last().find("Authorization"), std::string::npos);
  std::string streamed;
  EXPECT_FALSE((*c)->AIStream(ctx, "", "{}", [&](std::string_view s) {
    streamed += s;
    return true;
  }));
  EXPECT_NE(relay.last().find("Authorization: Bearer"), std::string::npos);
  EXPECT_EQ(streamed, "{}");
}

}  // namespace
}  // namespace kel::skyloft
