// The node and the client side of the peer protocol over real HTTP on 127.0.0.1, with
// every link of a pair through a proxy the test cuts at will. Time is a manual clock the
// test moves only while both nodes wait for their next round.
#include "internal/redundancy/node.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/api/transport/httpserver.hpp"
#include "internal/redundancy/testing/fixed.hpp"
#include "internal/redundancy/testing/proxy.hpp"

namespace kel::redundancy {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::kSecret;
using testing::Proxy;

// A file that cannot be opened reads as an empty string, so a missing term file shows up as a
// failed comparison with the expected JSON, not as an exception.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id and the test name keep test programs that run side by side apart. What an earlier
// run left under the same name goes first, since an old term file would change the term a node
// starts with.
std::filesystem::path tempDir() {
  auto d = std::filesystem::temp_directory_path() /
           ("kel-node-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// An HTTP server on 127.0.0.1:0 whose handler is set once the node exists.
struct server {
  api::HTTPServer srv;
  std::string addr;
  // The listener's lambda holds a copy of this pointer, not of the handler, so a handler assigned
  // to *h after Listen is the one that gets called. Assign it before start(), while no request can
  // be reading it.
  std::shared_ptr<api::Handler> h = std::make_shared<api::Handler>();
  server() {
    auto a = srv.Listen("127.0.0.1:0", [h = h](api::Response& w, api::Request& r) { (*h)(w, r); });
    EXPECT_TRUE(a) << a.err().Text();
    addr = a ? *a : "";
  }
  // Start returns an error that tests true on failure, hence EXPECT_FALSE. The address is already
  // fixed by Listen in the constructor, so proxies can be aimed at it before a node exists.
  void start() { EXPECT_FALSE(srv.Start()); }
  ~server() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    (void)srv.Shutdown(ctx);
    cancel();
  }
};

// What a pair runtime mounts: the heartbeat, a signed echo and a plain download.
api::Handler peerRoutes(Node* n) {
  // The heartbeat handler is made once and copied into the route. The node itself is held as a
  // bare pointer and has to outlive the server that runs this handler.
  auto hb = n->Handler();
  return [n, hb](api::Response& w, api::Request& r) {
    if (r.path == kHeartbeatPath) return hb(w, r);
    if (r.path == "/peer/v1/echo") {
      auto body = n->Authorize(r);
      if (!body) {
        w.WriteHeader(403);
        return w.Write("forbidden\n");
      }
      // The body goes in unquoted, so it must be JSON itself: "[1]" comes back as {"echo":[1]}.
      return n->Reply(w, r, "{\"echo\":" + *body + "}");
    }
    if (r.path == "/peer/v1/file") {
      if (!n->Authorize(r)) {
        w.WriteHeader(403);
        return w.Write("forbidden\n");
      }
      w.Header().Set("Content-Type", "application/octet-stream");
      return w.Write(std::string(300000, 'z'));
    }
    w.WriteHeader(404);
    w.Write("404 page not found\n");
  };
}

struct changeLog {
  // Decisions can be announced from the loop's thread, a server thread or the test's own, so both
  // methods lock, and all() hands out a copy that later additions cannot disturb.
  std::mutex mu;
  std::vector<std::pair<core::WallTime, Decision>> seen;
  void add(core::WallTime t, const Decision& d) {
    std::lock_guard lk(mu);
    seen.emplace_back(t, d);
  }
  std::vector<std::pair<core::WallTime, Decision>> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

Settings baseSettings(std::string name, std::vector<std::string> links,
                      const std::filesystem::path& dir, const core::Clock* clock) {
  Settings s;
  s.Name = std::move(name);
  s.Links = std::move(links);
  s.Secret = kSecret;
  // Ten heartbeats fit into one failover time-out. The step counts and time bounds in the tests
  // below rest on these two values.
  s.Heartbeat = 200ms;
  s.Timeout = 2000ms;
  s.Version = "1.0.0";
  // The server name is part of the path, so two nodes that share one dir still keep separate term
  // files.
  s.Term = TermFile((dir / s.Name / "redundancy-term.json").string());
  s.Healthy = [] { return true; };
  s.PlantReachable = [] { return true; };
  s.Clock = clock;
  return s;
}

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    for (int i = 0; i < 2; ++i) {
      // Both servers listen since their construction, so their addresses are known here although
      // no handler is set yet. Index 0 becomes the plant-LAN link and index 1 the sync link, by
      // their order in Settings::Links.
      auto pa = Proxy::Start(b.addr);  // A's links lead to B
      auto pb = Proxy::Start(a.addr);
      ASSERT_TRUE(pa && pb);
      toB.push_back(std::move(*pa));
      toA.push_back(std::move(*pb));
    }
    Settings sa = baseSettings("A", {toB[0]->URL(), toB[1]->URL()}, dir, &clock);
    sa.Preferred = true;
    sa.OnChange = [this](const Decision& d) { changesA.add(clock.Now(), d); };
    Settings sb = baseSettings("B", {toA[0]->URL(), toA[1]->URL()}, dir, &clock);
    sb.OnChange = [this](const Decision& d) { changesB.add(clock.Now(), d); };
    auto na = NewNode(std::move(sa));
    auto nb = NewNode(std::move(sb));
    ASSERT_TRUE(na && nb);
    A = std::move(*na);
    B = std::move(*nb);
    *a.h = peerRoutes(A.get());
    *b.h = peerRoutes(B.get());
    // The servers start only after both routes are in place, and the loops only after the servers,
    // so the first heartbeat already finds a partner that can answer.
    a.start();
    b.start();
    // Taken before the loops start, so since() counts from no later than the first round of either
    // node.
    start = clock.Now();
    runA = std::thread([this] { A->Run(ctx); });
    runB = std::thread([this] { B->Run(ctx); });
  }
  void TearDown() override {
    // Run returns only when the context ends, so the cancel has to come before the joins. The
    // joinable checks cover a SetUp that stopped at a failed ASSERT before the threads were made;
    // TearDown runs even then.
    cancel();
    if (runA.joinable()) runA.join();
    if (runB.joinable()) runB.join();
    std::filesystem::remove_all(dir);
  }
  // Lets both nodes finish their round, then moves time on by one heartbeat.
  void step() {
    // Two sleepers mean that both loops have finished their round and wait for the next tick.
    // Moving the clock earlier would let time pass in the middle of a round and make the measured
    // times depend on thread timing.
    ASSERT_TRUE(clock.WaitForSleepers(2, 20s));
    clock.Advance(200ms);
  }
  // Waits for both nodes to be between rounds.
  void settle() { ASSERT_TRUE(clock.WaitForSleepers(2, 20s)); }
  milliseconds since() const {
    return std::chrono::duration_cast<milliseconds>(clock.Now() - start);
  }
  void cutAll(Proxy::Mode m) {
    for (auto& p : toA) p->SetMode(m);
    for (auto& p : toB) p->SetMode(m);
  }

  std::filesystem::path dir;
  // The nodes keep a pointer to this clock and their callbacks write to the change logs, so all of
  // these stand before the nodes and are destroyed after them.
  core::ManualClock clock;
  changeLog changesA, changesB;
  std::unique_ptr<Node> A, B;  // outlive the servers that route to them
  server a, b;
  std::vector<std::unique_ptr<Proxy>> toA, toB;
  core::WallTime start;
  std::pair<core::Context, core::CancelFunc> c = core::WithCancel(core::Context::Background());
  // ctx and cancel are references into c, which must therefore be declared before them.
  core::Context& ctx = c.first;
  core::CancelFunc& cancel = c.second;
  std::thread runA, runB;
};

// One run through three phases: the election gives A term 1, a full split lets B take term 2 while
// A is still Active, and the healed links make A yield to the higher term although it is the
// preferred server.
TEST_F(Pair, ElectsFailsOverAndHealsTheSplit) {
  // Nobody is Active within one failover time-out of the start, whatever it hears.
  while (since() < 2000ms) {
    // The roles are looked at between rounds at 0, 200 and so on up to 1800 ms; the step after the
    // last look brings the clock to 2000 ms and ends the loop.
    settle();
    ASSERT_NE(A->Role(), kActive) << since().count();
    ASSERT_NE(B->Role(), kActive) << since().count();
    step();
  }
  // Within 3 s the preferred A is Active with term 1 and B stands behind it.
  for (;;) {
    settle();
    // A's role alone is not enough: B's reason changes only once B has heard A as Active, so
    // waiting for both leaves the pair in agreement before the links are cut.
    if (A->Role() == kActive && B->Snapshot().Reason == "partner A is Active") break;
    ASSERT_LE(since(), 3000ms);
    step();
  }
  EXPECT_EQ(A->Snapshot().Self.Term, 1u);
  EXPECT_EQ(B->Role(), kStandby);
  // The term is stored before the role takes effect, so an Active A implies that the file is
  // already written.
  EXPECT_EQ(readFile(dir / "A" / "redundancy-term.json"), R"({"term":1})");
  auto partner = B->Partner();
  ASSERT_TRUE(partner);
  EXPECT_EQ(partner->Server, "A");
  EXPECT_EQ(partner->Role, kActive);

  // Every link black-holed: B takes over one failover time-out after A's last answer;
  // A cannot know and stays Active.
  cutAll(Proxy::Mode::BlackHole);
  core::WallTime lastAnswer{};
  // The time-out runs from the newest answer on either link, so the later of the two times is the
  // one to measure from.
  for (const auto& l : B->Snapshot().Links) lastAnswer = std::max(lastAnswer, l.LastSeen);
  ASSERT_NE(lastAnswer, core::WallTime{});
  for (;;) {
    step();
    settle();
    ASSERT_EQ(A->Role(), kActive);
    if (B->Role() == kActive) break;
    // The take-over is due 2000 ms after the last answer; the bound leaves five more heartbeats of
    // 200 ms before the test gives up.
    ASSERT_LE(clock.Now() - lastAnswer, 3000ms);
  }
  auto bChanges = changesB.all();
  ASSERT_FALSE(bChanges.empty());
  const auto& [tookOver, d] = bChanges.back();
  EXPECT_EQ(d.Reason, "partner silent on every link");
  EXPECT_EQ(d.Term, 2u);
  // The change log stamps the decision with the same manual clock as LastSeen, so this proves that
  // B did not take over early.
  EXPECT_GE(tookOver - lastAnswer, 2000ms);
  // Partner() gives only a partner that is still fresh, whereas the snapshot keeps the last status
  // it ever heard.
  EXPECT_FALSE(B->Partner());
  ASSERT_TRUE(B->Snapshot().Partner);  // still shown, though stale
  for (const auto& l : B->Snapshot().Links) EXPECT_FALSE(l.Error.empty());

  // The links back: A sees the higher term and yields; never both Active again.
  cutAll(Proxy::Mode::Forward);
  // A has to yield within ten heartbeats. Only A's role is awaited, since B with term 2 has no
  // reason to move.
  for (int i = 0; A->Role() == kActive; ++i) {
    ASSERT_LT(i, 10);
    step();
    settle();
  }
  auto aChanges = changesA.all();
  ASSERT_FALSE(aChanges.empty());
  EXPECT_EQ(aChanges.back().second.Reason, "server B is Active with term 2");
  EXPECT_EQ(aChanges.back().second.Term, 2u);
  // Ten more steps cover 2000 ms, a whole failover time-out, in which the preferred A must not
  // take the role back from a healthy B.
  for (int i = 0; i < 10; ++i) {
    step();
    settle();
    ASSERT_EQ(A->Role(), kStandby);
    ASSERT_EQ(B->Role(), kActive);
  }
  EXPECT_EQ(A->Snapshot().Reason, "partner B is Active");
  for (const auto& l : B->Snapshot().Links) EXPECT_EQ(l.Error, "");
  // A never was Active with term 2, yet it stores the term it yielded to, so that its next own
  // term is higher.
  EXPECT_EQ(readFile(dir / "A" / "redundancy-term.json"), R"({"term":2})");
  EXPECT_EQ(readFile(dir / "B" / "redundancy-term.json"), R"({"term":2})");
}

// A planned hand-over whose partner's heartbeat shows it Active before the answer to
// the takeover request arrives: the yield is announced as the hand-over, once.
TEST_F(Pair, HandOverSeenInTheHeartbeatFirst) {
  for (;;) {
    settle();
    if (A->Role() == kActive && B->Snapshot().Reason == "partner A is Active") break;
    ASSERT_LE(since(), 3000ms);
    step();
  }
  // The election has already logged changes on A, so the test counts from here.
  const size_t before = changesA.all().size();
  // The mark is set before B is asked, because B's next heartbeat may show it Active at once.
  // Without it A's yield would be announced as a split that healed, with B's term as the reason.
  A->HandingOver(true);
  ASSERT_TRUE(B->TakeOver());
  for (int i = 0; A->Role() == kActive; ++i) {
    ASSERT_LT(i, 10);
    step();
    settle();
  }
  // A is Standby by now, so this adds no second announcement; the count below stays at one more
  // than before.
  A->StepDown(30s);
  auto aChanges = changesA.all();
  ASSERT_EQ(aChanges.size(), before + 1);
  EXPECT_EQ(aChanges.back().second.Role, kStandby);
  EXPECT_EQ(aChanges.back().second.Term, 2u);
  EXPECT_EQ(aChanges.back().second.Reason, "planned switchover: handing over");
}

TEST_F(Pair, CallsTryTheSyncLinkFirst) {
  settle();
  auto r = B->Call(core::Context(), "POST", "/peer/v1/echo", "[1]");
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(*r, R"({"echo":[1]})");
  // toA holds B's links, so this refuses B's sync link. The same call must now get through over
  // the plant LAN, and so must the two fetches after it.
  toA[1]->SetMode(Proxy::Mode::Refuse);
  r = B->Call(core::Context(), "POST", "/peer/v1/echo", "[2]");
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(*r, R"({"echo":[2]})");

  std::string got;
  auto f = B->Fetch(core::Context(), "/peer/v1/file", [&](std::string_view d) {
    got.append(d);
    return true;
  });
  ASSERT_TRUE(f) << f.err().Text();
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(got, std::string(300000, 'z'));
  auto missing =
      B->Fetch(core::Context(), "/peer/v1/nothing", [](std::string_view) { return true; });
  // The error of a fetch names only the status; Call also adds the text of the answer.
  EXPECT_EQ(missing.err().Text(), "partner answered 404 Not Found");

  toA[0]->SetMode(Proxy::Mode::Refuse);
  r = B->Call(core::Context(), "POST", "/peer/v1/echo", "[3]");
  ASSERT_FALSE(r);
  // The plant-LAN link's error, the last one tried.
  EXPECT_NE(r.err().Text().find(toA[0]->URL()), std::string::npos) << r.err().Text();
}

// A server that answers peer calls the way the test asks.
TEST(PeerClient, AnswersAreChecked) {
  core::ManualClock clock;
  std::atomic<int> mode{0};
  // Filled on a server thread and read by the test, hence the mutex. It keeps the request target
  // exactly as it arrived.
  std::vector<std::string> targets;
  std::mutex mu;
  server s;
  *s.h = [&](api::Response& w, api::Request& r) {
    {
      std::lock_guard lk(mu);
      targets.push_back(r.target);
    }
    auto body = Authorize(r, kSecret, clock.Now());
    if (!body) {
      w.WriteHeader(403);
      return w.Write("forbidden\n");
    }
    switch (mode.load()) {
      case 0:
        return Reply(w, r, kSecret, clock.Now(), *body);
      case 1: {  // signed, but for another request
        // Only the nonce is replaced, so the answer carries a valid signature for a nonce the
        // caller never sent. The caller must stop at the nonce, before it compares signatures.
        api::Request other = r;
        other.header.Set(kNonceHeader, newNonce());
        return Reply(w, other, kSecret, clock.Now(), *body);
      }
      default:
        w.WriteHeader(409);
        // The spaces and the newline around the text check that the caller trims it for its error
        // message.
        return w.Write("  not active\n");
    }
  };
  s.start();
  const std::string base = "http://" + s.addr;
  // Slashes at the end of the base are dropped, so all three forms give one target. The %2F has to
  // arrive undecoded, because the signature covers the target as text.
  for (const std::string& b : {base, base + "/", base + "//"}) {
    auto r =
        Call(core::Context(), PeerClient(), kSecret, b, clock, "POST", "/peer/v1/x?y=%2F", "{}");
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(*r, "{}");
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(targets, std::vector<std::string>(3, "/peer/v1/x?y=%2F"));
  }
  mode = 1;
  EXPECT_EQ(Call(core::Context(), PeerClient(), kSecret, base, clock, "GET", "/peer/v1/x", "")
                .err()
                .Text(),
            "partner reply: missing or bad nonce (partner runs an older version?)");
  mode = 2;
  EXPECT_EQ(Call(core::Context(), PeerClient(), kSecret, base, clock, "GET", "/peer/v1/x", "")
                .err()
                .Text(),
            "partner answered 409 Conflict: not active");
  EXPECT_EQ(Call(core::Context(), PeerClient(), "another secret of thirty-two bytes!", base, clock,
                 "GET", "/peer/v1/x", "")
                .err()
                .Text(),
            "partner answered 403 Forbidden: forbidden");
  // A heartbeat answered with the caller's own name.
  mode = 0;
  // In mode 0 the server echoes the request body, so the caller gets its own status back,
  // correctly signed, and has to refuse it by the name.
  Status self{"A", "1.0", "standby", 0, true, true, false, 0};
  EXPECT_EQ(exchange(core::Context(), PeerClient(), kSecret, base, clock, self).err().Text(),
            "partner uses this server's own name \"A\"");
}

TEST(PeerClient, GivesUpWaitingForTheAnswersHeader) {
  core::ManualClock clock;
  auto hole = Proxy::Start("127.0.0.1:9");
  ASSERT_TRUE(hole);
  (*hole)->SetMode(Proxy::Mode::BlackHole);
  httpc::ClientOptions o;
  o.direct = true;
  // This limit runs on real time; the manual clock is only used to stamp the signature and never
  // moves here.
  o.headerTimeout = 200ms;
  httpc::Client client(o);
  auto r = Call(core::Context(), client, kSecret, (*hole)->URL(), clock, "GET", "/peer/v1/x", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.err().Text().find("timeout awaiting response headers"), std::string::npos)
      << r.err().Text();
}

// A node whose partner never answers: a link refusing every connection.
struct lonely {
  core::ManualClock clock;
  std::filesystem::path dir = tempDir();
  std::unique_ptr<Proxy> link;
  std::atomic<bool> healthy{true};
  changeLog changes;
  std::vector<std::string> logLines;
  std::mutex logMu;
  std::unique_ptr<Node> node;

  explicit lonely(std::function<void(Settings&)> tweak = nullptr) {
    auto p = Proxy::Start("127.0.0.1:9");
    EXPECT_TRUE(p);
    link = std::move(*p);
    link->SetMode(Proxy::Mode::Refuse);
    Settings s = baseSettings("A", {link->URL()}, dir, &clock);
    s.SingleLinkFailover = true;
    // The value is read anew at each question, so a test can turn the health off after the node is
    // built. The callbacks hold this, so the object must stay where it is.
    s.Healthy = [this] { return healthy.load(); };
    s.OnChange = [this](const Decision& d) { changes.add(clock.Now(), d); };
    s.Log = core::Logger(core::NewJSONHandler(
        [this](core::Level, std::string_view line) {
          std::lock_guard lk(logMu);
          logLines.emplace_back(line);
        },
        core::Level::Debug));
    // The tweak runs after the defaults and can replace any of them, or prepare the disk before
    // NewNode reads the term file.
    if (tweak) tweak(s);
    auto n = NewNode(std::move(s));
    EXPECT_TRUE(n) << n.err().Text();
    if (n) node = std::move(*n);
  }
  ~lonely() { std::filesystem::remove_all(dir); }
  bool logged(std::string_view text) {
    std::lock_guard lk(logMu);
    for (const auto& l : logLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(Node, SettingsAndTermFileRefusals) {
  const std::string want =
      "redundancy: name, links, a 32-byte secret and timeout >= 2 heartbeats are required";
  core::ManualClock clock;
  auto dir = tempDir();
  // Each entry breaks one rule of otherwise good settings. With a heartbeat of 200 ms, 399 ms is
  // just under the required two periods, and the 400 ms further down is just enough.
  std::vector<std::function<void(Settings&)>> bad = {
      [](Settings& s) { s.Name = ""; },         [](Settings& s) { s.Links.clear(); },
      [](Settings& s) { s.Secret.pop_back(); }, [](Settings& s) { s.Heartbeat = 0ms; },
      [](Settings& s) { s.Timeout = 399ms; },
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    Settings s = baseSettings("A", {"http://127.0.0.1:9"}, dir, &clock);
    bad[i](s);
    EXPECT_EQ(NewNode(std::move(s)).err().Text(), want) << i;
  }
  Settings ok = baseSettings("A", {"http://127.0.0.1:9"}, dir, &clock);
  ok.Timeout = 400ms;
  // ok is passed as a copy because it is used again. The term file does not exist yet, so this
  // also shows that a missing file is no error.
  EXPECT_TRUE(NewNode(ok));
  std::filesystem::create_directories(dir / "A");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // NewNode reads it. The term is a string here, where a number is needed.
  std::ofstream(dir / "A" / "redundancy-term.json") << "{\"term\":\"x\"}";
  auto n = NewNode(ok);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.err().Text().starts_with("parse term file ")) << n.err().Text();
  std::filesystem::remove_all(dir);
}

TEST(Node, StartsStandbyAndTakesOverOnRequest) {
  lonely l;
  ASSERT_TRUE(l.node);
  Node& n = *l.node;
  auto snap = n.Snapshot();
  EXPECT_EQ(snap.Self.Role, kStandby);
  EXPECT_EQ(snap.Reason, "starting");
  EXPECT_FALSE(snap.Partner);
  ASSERT_EQ(snap.Links.size(), 1u);
  EXPECT_EQ(EncodeLinkState(snap.Links[0]),
            R"({"url":")" + l.link->URL() + R"(","lastSeen":"0001-01-01T00:00:00Z"})");

  // Rounds are called directly, without Run, so the clock moves only where the test says so.
  n.Round(core::Context());
  snap = n.Snapshot();
  EXPECT_EQ(snap.Reason, "waiting for the Active");
  EXPECT_FALSE(snap.Links[0].Error.empty());
  EXPECT_NE(EncodeLinkState(snap.Links[0]).find(R"(,"error":")"), std::string::npos);

  // A planned take-over while the own database is down is refused and forgotten.
  l.healthy = false;
  EXPECT_FALSE(n.TakeOver());
  EXPECT_EQ(n.Snapshot().Reason, "cannot take over: own database not healthy");
  l.healthy = true;
  // The server is healthy again, but the refused request must not be carried out late: the node
  // stays Standby and no term has been written.
  n.Round(core::Context());
  EXPECT_EQ(n.Role(), kStandby);
  EXPECT_EQ(n.Snapshot().Reason, "waiting for the Active");
  EXPECT_FALSE(std::filesystem::exists(l.dir / "A" / "redundancy-term.json"));

  EXPECT_TRUE(n.TakeOver());
  EXPECT_EQ(n.Snapshot().Reason, "planned switchover");
  EXPECT_EQ(readFile(l.dir / "A" / "redundancy-term.json"), R"({"term":1})");
  auto ch = l.changes.all();
  // One entry only: the refusal before it changed no role and so was not announced.
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].second.Role, kActive);
  EXPECT_EQ(ch[0].second.Term, 1u);
  EXPECT_TRUE(l.logged(
      R"("msg":"redundancy: role changed","module":"redundancy","role":"active","term":1,"reason":"planned switchover")"));

  // A planned hand-over: Standby, same term, kept out of the Active role for its time.
  n.StepDown(30s);
  EXPECT_EQ(n.Role(), kStandby);
  EXPECT_EQ(n.Snapshot().Reason, "planned switchover: handing over");
  ASSERT_EQ(l.changes.all().size(), 2u);
  // The partner has been silent far beyond the 2 s time-out here, so only the hand-over time still
  // holds the node back.
  l.clock.Advance(29s);
  n.Round(core::Context());
  EXPECT_EQ(n.Snapshot().Reason, "handing over to the partner");
  // Already Standby: nothing to announce, but the hand-over time starts again.
  n.StepDown(30s);
  EXPECT_EQ(l.changes.all().size(), 2u);
  // 58 s after the first StepDown but 29 s after the second, so the node would be Active here if
  // the time had not started again.
  l.clock.Advance(29s);
  n.Round(core::Context());
  EXPECT_EQ(n.Snapshot().Reason, "handing over to the partner");
  // Exactly 30 s after the second StepDown: the hold has ended at its edge, and the node takes
  // over with the next term, 2.
  l.clock.Advance(1s);
  n.Round(core::Context());
  EXPECT_EQ(n.Role(), kActive);
  EXPECT_EQ(n.Snapshot().Reason, "partner silent on every link");
  EXPECT_EQ(readFile(l.dir / "A" / "redundancy-term.json"), R"({"term":2})");
}

TEST(Node, TermThatCannotBeStoredKeepsStandby) {
  // A folder where the temporary file should go: the term reads as 0 but cannot be written.
  lonely l([](Settings& s) { std::filesystem::create_directories(s.Term.Path() + ".tmp"); });
  ASSERT_TRUE(l.node);
  Node& n = *l.node;
  // Past the 2 s time-out, so the first round already tries to take over with term 1 and fails at
  // storing it. The node must then keep both its role and term 0.
  l.clock.Advance(3s);
  n.Round(core::Context());
  EXPECT_EQ(n.Role(), kStandby);
  auto snap = n.Snapshot();
  EXPECT_EQ(snap.Reason, "cannot store term");
  EXPECT_EQ(snap.Self.Term, 0u);
  EXPECT_TRUE(l.changes.all().empty());
  EXPECT_TRUE(l.logged("redundancy: cannot store term, staying Standby"));
  EXPECT_TRUE(l.logged(R"("err":"write term: open )"));
  // The failover clock starts again from the failure.
  l.clock.Advance(1s);
  n.Round(core::Context());
  EXPECT_EQ(n.Snapshot().Reason, "waiting for the Active");
}

TEST(Node, RunMakesOneRoundAtOnceThenOnePerPeriod) {
  // Declared before the node, whose callback counts into it. Each round asks twice, so the count
  // divided by two is the number of rounds.
  std::atomic<int> asked{0};
  lonely l([&](Settings& s) {
    s.PlantReachable = [&] {
      ++asked;
      return true;
    };
  });
  ASSERT_TRUE(l.node);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread run([&, ctx = ctx] { l.node->Run(ctx); });
  ASSERT_TRUE(l.clock.WaitForSleepers(1, 20s));
  const int first = asked.load();  // once for the status, once for the decision
  EXPECT_EQ(first, 2);
  l.clock.Advance(200ms);
  ASSERT_TRUE(l.clock.WaitForSleepers(1, 20s));
  EXPECT_EQ(asked.load(), 4);
  // Ticks that fall while time jumps are not made up: the tick that wakes it and one
  // that waited give two rounds, then the loop keeps to the period again.
  l.clock.Advance(1000ms);
  ASSERT_TRUE(l.clock.WaitForSleepers(1, 20s));
  EXPECT_EQ(asked.load(), 8);
  // The clock stands at 1200 ms before this and at 1399 ms after it. The next tick is due at 1400
  // ms, so the jump did not shift the beat.
  l.clock.Advance(199ms);
  ASSERT_TRUE(l.clock.WaitForSleepers(1, 20s));
  EXPECT_EQ(asked.load(), 8);
  l.clock.Advance(1ms);
  ASSERT_TRUE(l.clock.WaitForSleepers(1, 20s));
  EXPECT_EQ(asked.load(), 10);
  cancel();
  run.join();
}

}  // namespace
}  // namespace kel::redundancy
