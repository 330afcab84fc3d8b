/*
 * Runs the notifier against a manual clock, so ten-minute batches and two hours of retries pass in
 * moments. A test fills a Config, queues messages, and starts the loop on its own thread through
 * running, while fixture::advance() moves the clock tick by tick and waits for the loop to handle
 * each one. Deliveries end in callbacks or in recorder, a small HTTP server on loopback, and what
 * they note is compared with Recent(), RuleStates() and Retrying(). State shared with the loop
 * thread is atomic or guarded by a mutex, and the loop has to be stopped before the fixture goes.
 */
#include "internal/notify/notify.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/alarms/engine.hpp"

namespace kel::notify {
namespace {

using namespace std::chrono_literals;

// maxPriority 4 lets all four priorities through, so unless a test lowers it, the events alone
// decide whether an alarm matches.
Rule rule(std::string name, std::string channel, std::vector<std::string> events) {
  Rule r;
  r.name = std::move(name);
  r.enabled = true;
  r.channel = std::move(channel);
  r.to = {"ops@example.com"};
  r.maxPriority = 4;
  r.events = std::move(events);
  return r;
}

// The key is the same for each alarm built here, so the tests that queue 60 or 170 of them also
// show that alarms with equal keys are not merged.
alarms::Alarm alarm(int prio, std::string kind = "tag") {
  alarms::Alarm a;
  a.Key = "def:1";
  a.Kind = std::move(kind);
  a.Name = "Temperature high";
  a.Source = "Line 1/Boiler";
  a.Priority = prio;
  a.Value = "81.5";
  return a;
}

struct fixture {
  core::ManualClock clock;
  // Members are initialised in declaration order, so clock exists before the notifier built on it
  // and is destroyed after it.
  std::unique_ptr<Notifier> n = Notifier::New(
      core::Logger(), [] { return "Plant A"; }, clock);
  std::mutex mu;
  std::vector<std::string> subjects;  // relay mails
  std::vector<std::string> texts;
  std::atomic<int> cloudCalls{0};
  std::atomic<bool> cloudFails{false};
  // How long a relay call takes on the clock; the ticker keeps its own 5 s beat.
  core::Duration sendTakes{};
  // The ticker's beats fall on multiples of 5 s from this moment; advance() measures against it.
  const core::WallTime start = clock.Now();

  fixture() {
    n->SetCloud([this](const core::Context&, std::string_view, const std::vector<std::string>&,
                       std::string_view subject, std::string_view text,
                       const std::vector<Attachment>&, const Card*) -> kel::Err {
      // The clock moves only once the ticker is asleep, so the time a send costs passes while the
      // ticker's next wake-up is already set.
      if (sendTakes > core::Duration{}) {
        EXPECT_TRUE(clock.WaitForSleepers(1)) << "the ticker sleeps towards its next tick";
        clock.Advance(sendTakes);
      }
      ++cloudCalls;
      std::lock_guard lk(mu);
      subjects.emplace_back(subject);
      texts.emplace_back(text);
      return cloudFails ? Err::New("relay down") : Err();
    });
  }
  // Advances by d in 5 s ticks, each handled by the loop before the next.
  // Deliveries may finish just after the tick that started them is counted.
  bool waitCalls(int want) {
    // Polls in real time for up to 500 x 10 ms = 5 s, because a delivery may finish without
    // another move of the manual clock. The comparison for equality makes a surplus call that is
    // already counted a failure too.
    for (int i = 0; i < 500 && cloudCalls.load() < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cloudCalls.load() == want;
  }
  // Returns void because ASSERT_TRUE needs that. A failed one ends only this function, and the
  // calling test goes on with its next line.
  void advance(core::Duration d) {
    for (core::Duration t{}; t < d; t += 5s) {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      // Read before the clock moves; afterwards the tick might already be counted and the wait
      // would be for one that never comes. The step then ends on the next beat: if sends used up
      // 1.5 s of it, the clock moves 3.5 s, and from an exact beat the full 5 s.
      uint64_t before = n->Ticks();
      // To the ticker's next beat, whatever part of it the sends took.
      clock.Advance(5s - (clock.Now() - start) % 5s);
      ASSERT_TRUE(n->WaitTicks(before + 1, 10s));
    }
  }
};

// Keeps the loop running for as long as the object lives. Declared after the fixture, it is
// destroyed first, so the thread has ended before the notifier goes.
struct running {
  fixture& f;
  core::CancelFunc cancel;
  std::thread t;
  explicit running(fixture& fx) : f(fx) {
    auto [ctx, c] = core::WithCancel(core::Context::Background());
    cancel = c;
    // The thread takes its own copy of ctx, which is a local of this constructor and gone while
    // Run() is still busy.
    t = std::thread([&fx, ctx = ctx] { fx.n->Run(ctx); });
  }
  ~running() {
    // Cancelling comes first, since join() alone would wait for a loop that nothing stops.
    cancel();
    t.join();
  }
};

// The priority 3 alarm passes p4 and comm but not p2, which ends at 2. An alarm of kind comm
// reaches only the rule with the comm flag, and that flag also brings in system messages the rule
// does not list. That makes one p4, three comm and one sys.
TEST(Notifier, RuleChoice) {
  fixture f;
  Config c;
  c.via = "tolvane";
  Rule p2 = rule("p2", "email", {"active"});
  p2.maxPriority = 2;
  Rule comm = rule("comm", "email", {"active"});
  comm.comm = true;
  Rule sys = rule("sys", "email", {"system"});
  c.rules = {p2, rule("p4", "email", {"active"}), comm, sys};
  f.n->SetConfig(c);
  f.n->SetQuietMachines({7});
  f.n->Alarm(alarm(3), "active");          // p4, comm
  f.n->Alarm(alarm(1, "comm"), "active");  // comm only
  f.n->Alarm(alarm(1), "shelve");          // none
  alarms::Alarm quiet = alarm(1);
  quiet.MachineID = 7;
  f.n->Alarm(quiet, "active");  // none
  f.n->System("Disk", "full");  // comm, sys
  f.n->Maintenance("WO", "x");  // none
  {
    // The end of this block cancels and joins the loop, so the results are read after Run() has
    // returned.
    running r(f);
    f.advance(5s);
  }
  auto [res, dropped] = f.n->Recent();
  // A multiset checks how often each rule delivered and leaves the order open.
  std::multiset<std::string> got;
  for (const auto& x : res) got.insert(x.rule);
  EXPECT_EQ(got, (std::multiset<std::string>{"p4", "comm", "comm", "comm", "sys"}));
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.subjects[0], "[Plant A] MEDIUM ALARM: Line 1/Boiler — Temperature high");
}

// An e-mail rule with nobody to send to is a state of the rule: one warning, no error
// line, no retry, and the state goes with the next delivery.
TEST(Notifier, NobodyToSendToIsARuleStateNotAFailure) {
  // Built by hand instead of from fixture, because this test needs a logger whose lines it can
  // read back.
  core::ManualClock clock;
  std::mutex mu;
  std::vector<std::pair<core::Level, std::string>> lines;
  core::Logger log(core::NewJSONHandler(
      [&](core::Level l, std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(l, std::string(line));
      },
      core::Level::Debug));
  auto n = Notifier::New(
      log, [] { return "Plant A"; }, clock);
  std::atomic<int> sent{0};
  n->SetCloud([&](const core::Context&, std::string_view, const std::vector<std::string>& to,
                  std::string_view, std::string_view, const std::vector<Attachment>&,
                  const Card*) -> kel::Err {
    EXPECT_FALSE(to.empty());
    ++sent;
    return {};
  });
  std::vector<std::string> admins;
  n->SetAdmins([&](const core::Context&) {
    // The loop thread asks for the administrators while the test fills the list further down, so
    // both sides take the mutex.
    std::lock_guard lk(mu);
    return admins;
  });
  Config c;
  c.via = "tolvane";
  Rule r = rule("on-call", "email", {"system"});
  // With no addresses of its own the rule depends on the administrators, whose list is still
  // empty.
  r.to.clear();
  r.admins = true;
  c.rules = {r};
  n->SetConfig(c);
  {
    // What waits at a stop is sent then, by the same rule.
    n->System("Disk", "at the stop");
    // Cancelled before Run() starts, so the call deals with the queued message on its way out and
    // returns on this same thread.
    auto [stopped, stop] = core::WithCancel(core::Context::Background());
    stop();
    n->Run(stopped);
  }
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread t([&, ctx = ctx] { n->Run(ctx); });
  auto tick = [&] {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const uint64_t before = n->Ticks();
    clock.Advance(5s);
    ASSERT_TRUE(n->WaitTicks(before + 1, 10s));
  };
  n->System("Disk", "full");
  n->System("Disk", "still full");
  // 30 ticks are 150 s; a failed delivery would have been retried after 10, 40 and 100 s by then.
  for (int i = 0; i < 30; ++i) tick();  // well past the first retries
  EXPECT_EQ(sent.load(), 0);
  EXPECT_EQ(n->Retrying(), 0);
  auto states = n->RuleStates();
  ASSERT_EQ(states.count("on-call"), 1u);
  EXPECT_EQ(states["on-call"], ErrNoRecipients().Text());
  {
    std::lock_guard lk(mu);
    int warns = 0;
    for (const auto& [level, line] : lines) {
      EXPECT_NE(level, core::Level::Error) << line;
      if (level == core::Level::Warn && line.find("no one to send to") != std::string::npos)
        ++warns;
    }
    // Three messages met the empty list, one of them in the earlier Run(), yet the warning is
    // logged once because the rule's state did not change in between.
    EXPECT_EQ(warns, 1);
    admins = {"boss@example.com"};
  }
  n->System("Disk", "full again");
  for (int i = 0; i < 500 && sent.load() == 0; ++i) {
    tick();
    // ASSERT_TRUE inside tick leaves only the lambda. Without this check a stuck loop would be
    // waited for again on each of the 500 rounds.
    if (::testing::Test::HasFatalFailure()) break;
  }
  EXPECT_EQ(sent.load(), 1);
  EXPECT_TRUE(n->RuleStates().empty());
  cancel();
  t.join();
}

// The queue holds 500 messages. With nothing taking them out, the 501st is dropped and counted in
// the second part of Recent().
TEST(Notifier, FullQueueDropsAndCounts) {
  fixture f;
  Config c;
  c.rules = {rule("r", "email", {"system"})};
  f.n->SetConfig(c);
  for (int i = 0; i < 501; ++i) f.n->System("t" + std::to_string(i), "d");  // no loop running
  EXPECT_EQ(f.n->Recent().second, 1);
}

TEST(Notifier, ChangeBatchAfterTenMinutes) {
  fixture f;
  Config c;
  c.via = "tolvane";
  c.rules = {rule("r", "email", {"changes"})};
  f.n->SetConfig(c);
  running r(f);
  for (int i = 0; i < 3; ++i) f.n->Change("page published by ann");
  // 119 ticks, one short of ten minutes. The 120th sends a single mail for all three changes,
  // whose number appears in the subject.
  f.advance(9min + 55s);
  EXPECT_EQ(f.cloudCalls, 0);
  f.advance(5s);
  ASSERT_TRUE(f.waitCalls(1)) << f.cloudCalls;
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.subjects[0], "[Plant A] 3 changes in Kelvanor");
}

TEST(Notifier, RelayLimitHoldsAndSummarises) {
  fixture f;
  Config c;
  c.via = "tolvane";
  c.rules = {rule("r", "email", {"active"})};
  f.n->SetConfig(c);
  running r(f);
  // Of 170 alarms 40 go out one by one and 130 are held. After 15 minutes they leave as one
  // summary, the 41st call, which lists 100 and covers the other 30 in its closing line.
  for (int i = 0; i < 170; ++i) f.n->Alarm(alarm(1), "active");
  f.advance(5s);
  EXPECT_TRUE(f.waitCalls(40)) << f.cloudCalls;
  f.advance(15min);
  ASSERT_TRUE(f.waitCalls(41)) << f.cloudCalls;
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.subjects.back(), "[Plant A] 130 more alarms (summary)");
  const std::string& text = f.texts.back();
  EXPECT_NE(text.find("… and 30 more.\n"), std::string::npos) << text;
  size_t listed = 0;
  // The step of p past the start of each match keeps find() from returning the same one again.
  for (size_t p = 0; (p = text.find("CRITICAL ALARM", p)) != std::string::npos; ++p) ++listed;
  EXPECT_EQ(listed, 100u);
}

TEST(Notifier, OwnServerMailsAreNeverHeld) {
  fixture f;
  std::atomic<int> sent{0};
  f.n->SetSendMail([&sent](const SMTP&, const std::vector<std::string>&, std::string_view) {
    ++sent;
    return kel::Err();
  });
  Config c;
  c.via = "smtp";
  c.smtp = {"127.0.0.1", 25, "none", "", "", "k@example.com"};
  c.rules = {rule("r", "email", {"active"})};
  f.n->SetConfig(c);
  running r(f);
  // 60 is more than the 40 the relay lets through in the test above, so a limit applied to the own
  // server as well would show here.
  for (int i = 0; i < 60; ++i) f.n->Alarm(alarm(1), "active");
  f.advance(5s);
  EXPECT_EQ(sent, 60);
  EXPECT_EQ(f.cloudCalls, 0);
}

TEST(Notifier, OwnServerMailEndsWithTheCallersDeadline) {
  fixture f;
  std::atomic<bool> release{false};
  std::atomic<int> sent{0};
  f.n->SetSendMail([&](const SMTP&, const std::vector<std::string>&, std::string_view) {
    // Blocks for up to 3 s unless released. A MailOwnServer() that waited for its send would
    // therefore miss the 2 s bound checked below.
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
    ++sent;
    return kel::Err();
  });
  Config c;
  c.via = "smtp";
  c.smtp = {"127.0.0.1", 25, "none", "", "", "k@example.com"};
  f.n->SetConfig(c);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
  const auto t0 = std::chrono::steady_clock::now();
  kel::Err e = f.n->MailOwnServer(ctx, {"ops@example.com"}, "s", "t");
  EXPECT_TRUE(kel::Is(e, core::DeadlineExceeded())) << e.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Lets the send that was left behind finish; it still counts towards sent.
  release = true;
  // Without a deadline the send is waited for; bad addresses fail before any send.
  EXPECT_FALSE(f.n->MailOwnServer(core::Context::Background(), {"ops@example.com"}, "s", "t"));
  auto [ctx2, cancel2] = core::WithTimeout(core::Context::Background(), 5s);
  EXPECT_FALSE(f.n->MailOwnServer(ctx2, {"ops@example.com"}, "s", "t"));
  EXPECT_TRUE(f.n->MailOwnServer(ctx2, {"bad\r\naddress"}, "s", "t"));
  // Three sends are expected: the one that outlived its deadline and the two that succeeded, while
  // the bad address adds none. The first ends on its own thread, so the count is polled, and the
  // callback uses locals of this test until then.
  for (int i = 0; i < 300 && sent < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent, 3);
  cancel();
  cancel2();
}

// Lets the relay fail on each call and compares the complete list of attempts, with sendTakes as
// the time one call costs on the clock.
void retrySchedule(core::Duration sendTakes) {
  fixture f;
  f.cloudFails = true;
  f.sendTakes = sendTakes;
  Config c;
  c.via = "tolvane";
  c.rules = {rule("r", "email", {"system"})};
  f.n->SetConfig(c);
  running r(f);
  f.n->System("Disk", "full");
  // The first try is the loop's as soon as it takes the message; on a busy machine the
  // clock could otherwise move on before it and shift the whole schedule.
  ASSERT_TRUE(f.waitCalls(1));
  f.advance(2h + 10min);
  auto [res, dropped] = f.n->Recent();
  ASSERT_FALSE(res.empty());
  // Recent() lists the newest result first, so back() is the first attempt and front() the last.
  EXPECT_EQ(res.back().error, "relay down (trying again in 10s)");
  EXPECT_EQ(res[res.size() - 2].error, "relay down (trying again in 30s)");
  EXPECT_NE(res.front().error.find("(gave up after"), std::string::npos) << res.front().error;
  EXPECT_LE(res.front().ts - res.back().ts, 2h);
  EXPECT_EQ(f.n->Retrying(), 0);

  // The whole schedule, oldest first: 10 s, 30 s, 1, 2, 5 min, then every 10 min while
  // the next try still falls within 2 h of the first; the 17th failure gives up.
  std::vector<std::pair<int64_t, std::string>> got;
  for (auto it = res.rbegin(); it != res.rend(); ++it)
    got.emplace_back(
        std::chrono::duration_cast<std::chrono::seconds>(it->ts - res.back().ts).count(),
        it->error);
  std::vector<std::pair<int64_t, std::string>> want = {
      {0, "relay down (trying again in 10s)"},    {10, "relay down (trying again in 30s)"},
      {40, "relay down (trying again in 1m0s)"},  {100, "relay down (trying again in 2m0s)"},
      {220, "relay down (trying again in 5m0s)"}, {520, "relay down (trying again in 10m0s)"}};
  // Ten entries from 1120 to 6520 s, which with the six above and the last one make 17. After 7120
  // s the next try would be due at 7720 s, beyond the 7200 s allowed.
  for (int64_t at = 1120; at <= 6520; at += 600)
    want.emplace_back(at, "relay down (trying again in 10m0s)");
  want.emplace_back(7120, "relay down (gave up after 17 attempts)");
  EXPECT_EQ(got, want);
  // Long enough for three more tries at the ten-minute pace.
  f.advance(30min);
  EXPECT_EQ(f.n->Recent().first.size(), res.size()) << "nothing is tried after giving up";
}

// The schedule counts from when each attempt was due, so a send that takes time does not
// push every later retry onto the following tick.
TEST(Notifier, RetryScheduleAndGiveUp) {
  // Both runs must produce the same offsets, whether a send costs nothing or 1.5 s.
  for (core::Duration sendTakes : {core::Duration{}, core::Duration(1500ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(sendTakes).count());
    retrySchedule(sendTakes);
  }
}

// A one-request-at-a-time HTTP recorder on 127.0.0.1 that answers from a script.
struct recorder {
  int fd = -1;
  int port = 0;
  std::vector<std::string> requests;
  std::function<std::string(const std::string&)> answer;
  std::thread t;
  std::atomic<bool> stop{false};
  explicit recorder(const char* ip, std::function<std::string(const std::string&)> a)
      : answer(std::move(a)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one and getsockname() reads it back for the
    // test's URLs.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    t = std::thread([this] {
      // Serves one request per connection and at most 20 connections, then the thread ends by
      // itself.
      for (int i = 0; i < 20 && !stop; ++i) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // A client that stalls for 2 s ends the read, and whatever has arrived is recorded and
        // answered.
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
          size_t he = req.find("\r\n\r\n");
          if (he == std::string::npos) continue;
          size_t cl = req.find("Content-Length: ");
          size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          // The request is complete once the headers, the 4 bytes of the blank line and the
          // announced body are in. With he = 100 and a length of 5 that is 109 bytes; without a
          // length the body counts as empty.
          if (req.size() >= he + 4 + want) break;
        }
        // Stored before the answer goes out, so a client that has its answer finds the request
        // already recorded.
        requests.push_back(req);
        std::string a = answer(req);
        ::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~recorder() {
    // The flag ends the loop between connections, and shutdown() wakes a thread blocked in
    // accept(), which join() would otherwise wait for.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

TEST(Webhook, BodyHeaderAndRedirects) {
  // Started first because the second redirect of hook needs its port. The different loopback
  // address makes it another host for the client.
  recorder other("127.0.0.2", [](const std::string&) {
    return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  });
  const std::string otherURL = "http://127.0.0.2:" + std::to_string(other.port) + "/x";
  // The 307 has to repeat the POST at /second on the same host, and the 302 then leads to the
  // other host. A request in another form gets the 500.
  recorder hook("127.0.0.1", [&](const std::string& req) -> std::string {
    if (req.starts_with("POST /first"))
      return "HTTP/1.1 307 Temporary\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n";
    if (req.starts_with("POST /second"))
      return "HTTP/1.1 302 Found\r\nLocation: " + otherURL + "\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n";
  });
  fixture f;
  Rule r = rule("hook", "webhook", {"active"});
  r.url = "http://127.0.0.1:" + std::to_string(hook.port) + "/first";
  r.header = "x-token: s3cret";
  r.body = "{\"m\":\"{{message}}\"}";
  alarms::Alarm a = alarm(1);
  a.Message = "say \"hi\"";
  Config c;
  c.rules = {r};
  f.n->SetConfig(c);
  f.n->Alarm(a, "active");
  {
    running run(f);
    f.advance(5s);
  }
  auto [res, d] = f.n->Recent();
  // Three requests were made, but the whole chain of redirects counts as one delivery.
  ASSERT_EQ(res.size(), 1u);
  EXPECT_TRUE(res[0].ok) << res[0].error;
  ASSERT_EQ(hook.requests.size(), 2u);
  EXPECT_NE(hook.requests[0].find("{\"m\":\"say \\\"hi\\\"\"}"), std::string::npos);
  EXPECT_NE(hook.requests[0].find("User-Agent: Kelvanor"), std::string::npos);
  // The header set by the rule follows the redirect within the host, its name now in canonical
  // case. The checks below make sure it does not reach the other host, where the 302 has also
  // turned the POST into a GET.
  EXPECT_NE(hook.requests[1].find("X-Token: s3cret"), std::string::npos);
  ASSERT_EQ(other.requests.size(), 1u);
  EXPECT_TRUE(other.requests[0].starts_with("GET /x"));
  EXPECT_EQ(other.requests[0].find("s3cret"), std::string::npos);
}

TEST(Webhook, UnreachableNamesOnlyHostAndPort) {
  fixture f;
  Rule r = rule("hook", "webhook", {"test"});
  // The path and query of a webhook address can carry a token, so the error may name the host and
  // port only.
  r.url = "http://127.0.0.1:1/hook/TOKEN123?k=v";
  Result res = f.n->Test(core::Context::Background(), "tolvane", r, {});
  EXPECT_FALSE(res.ok);
  EXPECT_TRUE(res.error.starts_with("Post 127.0.0.1:1: ")) << res.error;
  EXPECT_EQ(res.error.find("TOKEN123"), std::string::npos);
}

TEST(Mail, MultipartAttachmentsAndHeaders) {
  std::string zero = buildMultipart("Kel <k@example.com>", {"Evil <a@b.c>"}, "Report — May", "hi",
                                    {{"empty.csv", "", ""}, {"x.bin", "", std::string(57, 'x')}},
                                    core::WallTime(std::chrono::seconds(1)));
  // An empty attachment still gets its blank line and an empty body line before the next boundary.
  EXPECT_NE(zero.find("filename=\"empty.csv\"\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n--"),
            std::string::npos);
  size_t p = zero.find("filename=\"x.bin\"");
  size_t body = zero.find("\r\n\r\n", p) + 4;
  size_t end = zero.find("\r\n", body);
  // 57 bytes are 19 groups of three and give 76 base64 characters, exactly one full line. The
  // boundary must follow directly, without an empty line for a remainder of nothing.
  EXPECT_EQ(end - body, 76u);
  EXPECT_EQ(zero.compare(end, 4, "\r\n--"), 0);
  EXPECT_NE(zero.find("Subject: =?utf-8?q?Report_=E2=80=94_May?="), std::string::npos);
  // A line break in the subject must not start a header of its own, or the text could add
  // recipients.
  std::string evil = buildMail("k@example.com", {"x@y.z"}, "a\r\nBcc: z@z.z", "t",
                               core::WallTime(std::chrono::seconds(1)));
  EXPECT_EQ(evil.find("\r\nBcc:"), std::string::npos);
}

}  // namespace
}  // namespace kel::notify
