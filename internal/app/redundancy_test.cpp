// The pair runtime over a node and a database server the tests script: the reconcile
// loop's states and the application's run lifecycle on a manual clock, the switchover
// checks and hand-over, failback, events and their delivery, and the pair's web surface.
#include "internal/app/redundancy.hpp"
#include "internal/web/web.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/json.hpp>

#include <filesystem>
#include <future>
#include <sstream>

#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One request as fakeNode::Call saw it. The strings are owned copies, because Call receives views
// that may not outlive the call, while the tests read the record afterwards.
struct call {
  std::string method, path, body;
};

// Scripted node: no heartbeats and no election, so the role changes only through setRole, TakeOver
// and StepDown. The methods that touch shared fields lock mu, since a run's thread can reach the
// node through the pair while a tick is in progress. Tests also set partner, heard and answer
// directly, which they do between ticks.
class fakeNode final : public pairNode {
 public:
  mutable std::mutex mu;
  std::string role{redundancy::kStandby};
  std::optional<redundancy::Status> partner;
  std::optional<redundancy::Observation> heard;
  std::vector<call> calls;
  // What the partner replies to a Call. The default is an accepted request; a test replaces it to
  // refuse, to lose the reply by returning an Err, or to look at the node's state in the middle of
  // a call.
  std::function<Result<std::string>(const call&)> answer = [](const call&) {
    return Result<std::string>(std::string(R"({"ok":true})"));
  };
  int stepDowns = 0;
  bool handingOver = false;
  // When false, TakeOver leaves the role as it is and reports the loss, which the takeover route
  // must turn into a "cannot take over" reply.
  bool takeOverWins = true;
  Err authorizeErr;

  void setRole(std::string r) {
    std::lock_guard lk(mu);
    role = std::move(r);
  }
  std::string Role() const override {
    std::lock_guard lk(mu);
    return role;
  }
  std::optional<redundancy::Status> Partner() const override {
    std::lock_guard lk(mu);
    return partner;
  }
  std::optional<redundancy::Observation> Heard() const override {
    std::lock_guard lk(mu);
    return heard;
  }
  redundancy::NodeSnapshot Snapshot() const override { return {}; }
  // Blocks until the context ends and does nothing else, so time and partner state move only when
  // a test moves them.
  void Run(const core::Context& ctx) override { ctx.Wait(); }
  // Ends the hand-over state together with the role change, as one step under the lock. The
  // duration is ignored; tests count the calls to tell a completed hand-over (1) from a failed one
  // (0).
  void StepDown(std::chrono::milliseconds) override {
    std::lock_guard lk(mu);
    ++stepDowns;
    handingOver = false;
    role = redundancy::kStandby;
  }
  void HandingOver(bool on) override {
    std::lock_guard lk(mu);
    handingOver = on;
  }
  bool TakeOver() override {
    std::lock_guard lk(mu);
    if (takeOverWins) role = redundancy::kActive;
    return takeOverWins;
  }
  void Beat(api::Response& w, api::Request&) override { w.Write("beat"); }
  // An empty authorizeErr accepts every request and hands the raw body on as the verified one, so
  // route tests can send plain JSON without signing it.
  Result<std::string> Authorize(const api::Request& r) const override {
    if (authorizeErr) return authorizeErr;
    return r.body;
  }
  void Reply(api::Response& w, const api::Request&, std::string_view body) const override {
    w.WriteHeader(200);
    w.Write(body);
  }
  Result<std::string> Call(const core::Context&, std::string_view method, std::string_view path,
                           std::string_view body) const override {
    call c{std::string(method), std::string(path), std::string(body)};
    // The reply function is copied under the lock but called after the lock is gone. A scripted
    // answer that used a locking method such as Role() would otherwise deadlock on the
    // non-recursive mutex.
    std::function<Result<std::string>(const call&)> a;
    {
      std::lock_guard lk(mu);
      // The interface makes Call const, yet the request has to be recorded. The cast is valid
      // because fixture creates the node as a non-const object.
      const_cast<fakeNode*>(this)->calls.push_back(c);
      a = answer;
    }
    return a(c);
  }
  Result<httpc::Response> Fetch(const core::Context&, std::string_view,
                                const redundancy::BodySink&) const override {
    return Err::New("no downloads in this test");
  }
};

// Figures of a running copy with a chosen lag. Tests stop the copy by clearing Streaming
// afterwards, which leaves the lag value in place.
pgha::Replication streaming(bool primary, int64_t lag) {
  pgha::Replication r;
  r.Primary = primary;
  r.Streaming = true;
  r.LagBytes = lag;
  return r;
}

// Scripted database server. Operations count their calls or keep their arguments and then return
// the prepared result, so a test can assert both that a step ran and that a step was skipped. An
// Err left at its default means success.
class fakeCluster final : public pairCluster {
 public:
  std::mutex mu;
  Err startErr, promoteErr, exportErr, followErr, replErr, waitErr;
  // True means the database is already following another server, so a Standby tick has nothing to
  // rejoin. Tests set false for a database that has been running on its own, or an Err for one
  // that does not answer.
  Result<bool> inRecovery = true;
  pgha::Replication repl = streaming(true, 0);
  int starts = 0, promotes = 0, exports = 0, follows = 0;
  std::string exported, followed, waitedFor;

  Err Start(const core::Context&) override {
    ++starts;
    return startErr;
  }
  bool Ping(const core::Context&) override { return true; }
  Err Promote(const core::Context&) override {
    ++promotes;
    return promoteErr;
  }
  Result<bool> InRecovery(const core::Context&) override { return inRecovery; }
  Err Export(const core::Context&, const std::string& folder,
             std::vector<std::string>& files) override {
    ++exports;
    exported = folder;
    // A file is reported only when the export succeeds. This single name is what the rejoin event
    // counts as "1 database(s)".
    if (!exportErr) files = {"a.dump"};
    return exportErr;
  }
  Err Follow(const core::Context&, std::string_view partner) override {
    ++follows;
    followed = partner;
    return followErr;
  }
  Err ReplicationStatus(const core::Context&, pgha::Replication& out) override {
    out = repl;
    return replErr;
  }
  // Fixed position; the hand-over test expects exactly this text in the body of the takeover
  // request.
  Result<std::string> CurrentLSN(const core::Context&) override { return std::string("0/3000060"); }
  Err WaitReplayed(const core::Context&, std::string_view lsn, core::Duration) override {
    waitedFor = lsn;
    return waitErr;
  }
  Result<std::string> PairCert() override { return std::string("cert-bytes"); }
  std::string SuperPass() const override { return "super"; }
  void SetLogger(core::Logger) override {}
};

// A run of the work the test controls: it returns err once released (or at once), and
// with honourCancel it returns as soon as its context ends.
struct fakeRun {
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so each later run of the same object returns at once with err. A test
  // that releases before the first tick therefore gets a run that ends by itself.
  bool released = false;
  bool honourCancel = true;
  Err err;
  std::atomic<int> runs{0};
  std::function<void()> stopping;  // called while a cancelled run is stopping

  // Waits in 5 ms slices of real time because nothing notifies cv when the context ends; only
  // release() does. The result depends on how the wait ended: a cancelled run that honours
  // cancellation and was not released returns no error, any other ending returns err.
  Err operator()(const core::Context& ctx) {
    ++runs;
    std::unique_lock lk(mu);
    while (!released && !(honourCancel && ctx.Done())) cv.wait_for(lk, 5ms);
    // Runs on the work's own thread with mu held, so the callback must not call release(), which
    // takes the same mutex.
    if (ctx.Done() && stopping) stopping();
    return ctx.Done() && honourCancel && !released ? Err() : err;
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// With the role "standby" this partner passes the checks a switchover makes on it: healthy, plant
// reachable, and the same version "1.0.0" that fixture gives to this server. Tests then spoil one
// property at a time.
redundancy::Status partnerStatus(std::string role, bool healthy = true) {
  redundancy::Status s;
  s.Server = "B";
  s.Version = "1.0.0";
  s.Role = std::move(role);
  s.Healthy = healthy;
  s.PlantReachable = true;
  return s;
}

// A pair wired to the fakes. node and cl are plain pointers into objects that p owns, so they are
// valid only while p lives. The clock is declared before p because the pair keeps a pointer to it.
// The run is shared: the pair's callback holds its own reference, so a work thread cannot outlive
// the object it executes.
struct fixture {
  core::ManualClock clock;
  fakeNode* node = nullptr;
  fakeCluster* cl = nullptr;
  std::shared_ptr<fakeRun> run = std::make_shared<fakeRun>();
  fs::path home;
  std::unique_ptr<pair> p;

  // Starts as server A in the Standby role, with no partner heard. Two partner URLs are the
  // default; tests pass a single one when they need a pair without a separate sync link. tweak
  // runs after the defaults are set, so it can override each of them.
  explicit fixture(std::vector<std::string> partners = {"http://192.168.10.2:8080",
                                                        "http://10.0.0.2:8080"},
                   std::function<void(config::Config&)> tweak = nullptr, core::Logger log = {}) {
    // Together with the process id this gives each fixture its own folder, also when two exist at
    // the same time, as in the test that builds f and s. A leftover folder of the same name is
    // removed first.
    static std::atomic<int> seq{0};
    home = fs::temp_directory_path() /
           ("kel-pair-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    fs::remove_all(home);
    fs::create_directories(home / "data");
    pairDeps d;
    d.cfg.Redundancy.Enabled = true;
    d.cfg.Redundancy.ServerName = "A";
    d.cfg.Redundancy.PartnerURLs = std::move(partners);
    d.cfg.Redundancy.Secret = std::string(64, 'a');
    d.cfg.Redundancy.ReplicationPassword = "repl";
    if (tweak) tweak(d.cfg);
    d.version = "1.0.0";
    d.dataDir = (home / "data").string();
    d.clock = &clock;
    d.log = std::move(log);
    auto c = std::make_unique<fakeCluster>();
    // The pointer has to be taken before ownership moves into the dependencies; c is null
    // afterwards.
    cl = c.get();
    d.cl = std::move(c);
    d.run = [r = run](const core::Context& ctx) { return (*r)(ctx); };
    // No pool can be opened, so a Standby here never reaches the plant through its database. The
    // failback test works around this by checking the plant as Active.
    d.openPool = [](std::string_view) {
      return Result<std::unique_ptr<store::Pool>>(Err::New("no database in this test"));
    };
    auto n = std::make_unique<fakeNode>();
    node = n.get();
    p = std::make_unique<pair>(std::move(d), std::move(n));
    // One health and one copy check are run by hand, so tests start from figures taken at the
    // fakes' defaults. A test that changes the copy and needs the remembered figures must call
    // checkReplication again.
    p->checkHealth(core::Context());
    p->checkReplication(core::Context());
  }
  ~fixture() {
    // The order matters. A run that ignores cancellation ends only when released, so that comes
    // first; then the pair goes, while clock and folder still exist; the folder is deleted last.
    run->release();
    p.reset();
    fs::remove_all(home);
  }
  // Texts of the queued events of one kind, or of all kinds when kind is empty. Events that were
  // delivered to attached hooks are no longer queued and do not appear here.
  std::vector<std::string> texts(std::string_view kind = "") const {
    std::vector<std::string> out;
    for (const pairEvent& e : p->pending())
      if (kind.empty() || e.Kind == kind) out.push_back(e.Text);
    return out;
  }
  // Runs fn on a thread, letting the manual clock pass d once it waits.
  void whileWaiting(const std::function<void()>& fn, core::Duration d) {
    auto f = std::async(std::launch::async, fn);
    // The clock may move only after fn has started to sleep on it. If it moved earlier, the
    // sleeper would count its whole wait from the new time and nobody would advance the clock
    // again.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
    f.get();
  }
};

// A detail value is JSON text; these tests' values are plain strings.
std::string unquote(const std::string& json) {
  // The length check rejects a lone quote character, which would otherwise pass as both the first
  // and the last one. Escapes inside the text are not decoded; on a mismatch the test fails and
  // the input is returned unchanged.
  EXPECT_TRUE(json.size() >= 2 && json.front() == '"' && json.back() == '"') << json;
  return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}

bool waitFor(const std::function<bool()>& cond) {
  // Polls in real time for up to 2000 x 5 ms = 10 s, for effects that happen on another thread.
  // The condition is evaluated once more for the result, so it must give the same answer when
  // asked twice.
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
  return cond();
}

// --- The run lifecycle ---------------------------------------------------------

TEST(PairLoop, RunThatEndsByItselfIsNotRestartedForSixtySeconds) {
  fixture f;
  f.run->err = Err::New("boom");
  // Released before the run exists: the first tick's run returns "boom" at once without being
  // cancelled, which is the unexpected stop this test needs.
  f.run->release();
  f.node->setRole("active");
  loopState ls;
  f.p->tick(core::Context(), ls);
  ASSERT_TRUE(ls.run);
  EXPECT_EQ(f.cl->promotes, 1);
  ls.run->done.Wait();
  // Called by hand once the run is done, in place of the loop noticing it. This is what raises the
  // event and starts the 60 s during which the server counts as unhealthy.
  f.p->runEnded(ls);
  EXPECT_EQ(f.texts("app"), std::vector<std::string>{
                                "The server stopped unexpectedly (boom); the Standby takes over "
                                "if it can."});
  EXPECT_FALSE(f.p->healthy());
  // 59 s after the end a tick must not start a run although the role is still Active. One more
  // second makes 60 s, and at exactly that point healthy() turns true and the next tick starts the
  // second run.
  f.clock.Advance(59s);
  f.p->tick(core::Context(), ls);
  EXPECT_FALSE(ls.run);
  EXPECT_FALSE(f.p->healthy());
  f.clock.Advance(1s);
  EXPECT_TRUE(f.p->healthy());
  f.p->tick(core::Context(), ls);
  EXPECT_TRUE(ls.run);
  // The counter goes up on the run's own thread, possibly after tick has returned, so the test
  // waits for it instead of reading it once.
  EXPECT_TRUE(waitFor([&] { return f.run->runs.load() == 2; }));
}

TEST(PairLoop, RunIgnoringCancellationLingersAndBlocksNewRuns) {
  fixture f;
  f.run->honourCancel = false;
  f.node->setRole("active");
  loopState ls;
  f.p->tick(core::Context(), ls);
  ASSERT_TRUE(ls.run);
  f.node->setRole("standby");
  // The tick cancels the run and waits for it on the manual clock. After 25 s it gives up and
  // moves the run from ls.run to ls.lingering, so the loop can go on while still knowing that the
  // old work is alive.
  f.whileWaiting([&] { f.p->tick(core::Context(), ls); }, 25s);
  EXPECT_FALSE(ls.run);
  ASSERT_TRUE(ls.lingering);
  const std::vector<std::string> want = {
      "The server's work did not stop within 25s; it is still stopping and no new run starts "
      "until it has. Restart the Kelvanor service if this does not clear."};
  EXPECT_EQ(f.texts("app"), want);

  // Active again while it lingers: no second run, the server stays unhealthy.
  f.node->setRole("active");
  // The three rounds pass 90 s, more than the 60 s pause after a failed run. The server must still
  // be unhealthy, because each tick that finds the lingering run renews the pause; the stop event
  // is not repeated.
  for (int i = 0; i < 3; ++i) {
    f.clock.Advance(30s);
    f.p->tick(core::Context(), ls);
    EXPECT_FALSE(ls.run);
    EXPECT_FALSE(f.p->healthy());
  }
  EXPECT_EQ(f.texts("app"), want);

  f.run->release();
  ls.lingering->done.Wait();
  // Still one run in total: the ticks made while Active did not start a second one beside the
  // lingering work.
  EXPECT_EQ(f.run->runs.load(), 1);
  f.p->tick(core::Context(), ls);  // reaped; still within the last renewal
  EXPECT_FALSE(ls.lingering);
  EXPECT_FALSE(ls.run);
  // The pause counts from its last renewal, not from the moment the old run really ended, so a
  // full 60 s is needed here before a new run may start.
  f.clock.Advance(60s);
  f.p->tick(core::Context(), ls);
  EXPECT_TRUE(ls.run);
}

TEST(PairLoop, PromotionFailureIsRetriedEveryTickWithoutEvent) {
  fixture f;
  f.cl->promoteErr = Err::New("not ready");
  f.node->setRole("active");
  loopState ls;
  f.p->tick(core::Context(), ls);
  // The second tick follows without moving the clock. A failed promotion has no pause, unlike a
  // run that ended, so the count reaches 2 at once and no event is queued for either try.
  f.p->tick(core::Context(), ls);
  EXPECT_EQ(f.cl->promotes, 2);
  EXPECT_FALSE(ls.run);
  EXPECT_TRUE(f.p->pending().empty());
  f.cl->promoteErr = {};
  f.p->tick(core::Context(), ls);
  EXPECT_TRUE(ls.run);
}

// --- The Standby's database ---------------------------------------------------

TEST(PairLoop, StandbyRejoinsOnlyAHealthyActive) {
  fixture f;
  // A Standby whose database is not in recovery has been writing on its own. It has to save those
  // rows and follow the Active again, but only when there is an Active worth following.
  f.cl->inRecovery = false;
  loopState ls;
  // Partners that must not be followed: none heard, one that is itself Standby, and an Active that
  // is not healthy. Neither the export nor the rejoin may begin for any of them.
  for (auto partner : {std::optional<redundancy::Status>(), std::optional(partnerStatus("standby")),
                       std::optional(partnerStatus("active", false))}) {
    f.node->partner = partner;
    f.p->tick(core::Context(), ls);
  }
  EXPECT_EQ(f.cl->exports + f.cl->follows, 0);

  f.node->partner = partnerStatus("active");
  f.p->tick(core::Context(), ls);
  // The export has to come before the rejoin, because following the Active discards whatever this
  // database wrote on its own. The export folder lies under "diverged" and is named after the
  // time, which the next check measures by its 17 characters.
  EXPECT_EQ(f.cl->exports, 1);
  EXPECT_TRUE(fs::path(f.cl->exported).parent_path() == f.home / "diverged") << f.cl->exported;
  EXPECT_EQ(fs::path(f.cl->exported).filename().string().size(), 17u);  // 2026-03-14_093005
  EXPECT_EQ(f.cl->followed, "10.0.0.2");                                // the sync link
  EXPECT_EQ(f.texts("database"),
            (std::vector<std::string>{
                "Before rejoining the Active, this server saved what its database held "
                "(including anything written while both servers were Active) to " +
                    f.cl->exported + " (1 database(s); restore with pg_restore to recover rows).",
                "Database rejoined the Active server B and is copying again."}));
}

// Three separate situations: the export fails, the database does not answer at all, and the server
// has just handed over on purpose. They differ in whether the export is required, impossible or
// needless.
TEST(PairLoop, StandbyRejoinFailuresAndTheHandedOverCase) {
  {
    fixture f({"http://192.168.10.2:8080"});
    f.cl->inRecovery = false;
    f.cl->exportErr = Err::New("disk full");
    f.node->partner = partnerStatus("active");
    loopState ls;
    f.p->tick(core::Context(), ls);
    // A failed rejoin is retried after 10 s. At 9 s the export count is still 1, at 9 + 1 = 10 s
    // it becomes 2. The database is not made to follow in between, since its rows are not saved
    // yet.
    f.clock.Advance(9s);
    f.p->tick(core::Context(), ls);
    EXPECT_EQ(f.cl->exports, 1);
    EXPECT_EQ(f.cl->follows, 0);
    f.clock.Advance(1s);
    f.p->tick(core::Context(), ls);
    EXPECT_EQ(f.cl->exports, 2);
    EXPECT_EQ(f.texts("database")[0],
              "This server's database did not rejoin the Active: what it wrote on its own could "
              "not be saved first (disk full). Free disk space or save the database by hand.");
    // With one partner URL the database follows the plant-LAN host.
    f.cl->exportErr = {};
    f.clock.Advance(10s);
    f.p->tick(core::Context(), ls);
    EXPECT_EQ(f.cl->followed, "192.168.10.2");
  }
  {
    fixture f;
    // The state cannot be read and starting the server fails as well, so there is nothing to
    // export from. Here the rejoin goes ahead without a copy, and the event must say that the rows
    // are lost.
    f.cl->inRecovery = Err::New("connection refused");
    f.cl->startErr = Err::New("pg_ctl failed");
    f.node->partner = partnerStatus("active");
    loopState ls;
    f.p->tick(core::Context(), ls);
    EXPECT_EQ(f.cl->starts, 1);
    EXPECT_EQ(f.cl->exports, 0);
    EXPECT_EQ(f.cl->follows, 1);
    EXPECT_EQ(f.texts("database")[0],
              "This server's database is not answering, so what it held could not be saved "
              "before rejoining the Active (connection refused); anything it wrote on its own "
              "is discarded by the rejoin.");
  }
  {
    fixture f;
    f.cl->inRecovery = false;
    f.node->partner = partnerStatus("active");
    loopState ls;
    // After a planned hand-over the partner has replayed this server's last position, so there are
    // no rows of its own to save and the export is skipped. The flag is used up by the rejoin; a
    // later divergence would be exported again.
    ls.handedOver = true;
    f.p->tick(core::Context(), ls);
    EXPECT_EQ(f.cl->exports, 0);
    EXPECT_EQ(f.cl->follows, 1);
    EXPECT_FALSE(ls.handedOver);
  }
}

// --- Switchover ---------------------------------------------------------------

TEST(PairSwitchover, ChecksInOrder) {
  // set spoils one thing in a setup that would otherwise be accepted, so the error text shows
  // which check refused the switchover.
  struct tc {
    std::string name;
    std::function<void(fixture&)> set;
    std::string want;  // empty: accepted
  };
  // The lag limit is inclusive: 16 x 1024 x 1024 = 16777216 bytes is accepted, one byte more is
  // not. A copy that is not streaming is refused even at 0 bytes behind, since that figure can no
  // longer grow.
  const std::vector<tc> cases = {
      {"no partner", [](fixture& f) { f.node->partner.reset(); },
       "the partner server is not reachable"},
      {"partner active", [](fixture& f) { f.node->partner = partnerStatus("active"); },
       "server B is not a healthy Standby"},
      {"partner unhealthy", [](fixture& f) { f.node->partner = partnerStatus("standby", false); },
       "server B is not a healthy Standby"},
      {"no plant", [](fixture& f) { f.node->partner->PlantReachable = false; },
       "server B cannot reach any machine"},
      {"version", [](fixture& f) { f.node->partner->Version = "0.9.0"; },
       "server B runs version 0.9.0, this server 1.0.0: upgrade it first"},
      {"replication error", [](fixture& f) { f.cl->replErr = Err::New("no database"); },
       "no database"},
      {"not streaming", [](fixture& f) { f.cl->repl.Streaming = false; },
       "the database copy on B is not up to date (0 bytes behind)"},
      {"16 MiB", [](fixture& f) { f.cl->repl.LagBytes = 16777216; }, ""},
      {"16 MiB + 1", [](fixture& f) { f.cl->repl.LagBytes = 16777217; },
       "the database copy on B is not up to date (16777217 bytes behind)"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, because an accepted switchover stays pending and would refuse the
    // next one as already running.
    fixture f;
    f.node->setRole("active");
    f.node->partner = partnerStatus("standby");
    c.set(f);
    // No copy check runs between set and this call, so the cases that alter the copy pass only if
    // Switchover asks the database itself rather than trusting earlier figures.
    Err e = f.p->Switchover(core::Context());
    EXPECT_EQ(e ? e.Text() : "", c.want);
    // A refusal must leave no request behind; otherwise the next tick would start a hand-over that
    // was turned down.
    EXPECT_EQ(f.p->wantSwitch(), c.want.empty());
  }
}

TEST(PairSwitchover, AcceptedOnceWritesStopAndStandbyForwards) {
  fixture f;
  f.node->setRole("active");
  f.node->partner = partnerStatus("standby");
  EXPECT_TRUE(f.p->writesAllowed());
  // A false Err means the request was accepted. Writes stop at this point, before any tick has
  // begun the hand-over.
  ASSERT_FALSE(f.p->Switchover(core::Context()));
  EXPECT_FALSE(f.p->writesAllowed());
  Err again = f.p->Switchover(core::Context());
  EXPECT_EQ(again.Text(), "a switchover is already running");
  EXPECT_EQ(f.texts("switchover"), std::vector<std::string>{"Planned switchover to B started."});

  // A Standby cannot hand over anything, so its Switchover asks the partner instead. The partner's
  // error must come back unchanged and no request may be noted on this side.
  fixture s;
  s.node->answer = [](const call&) {
    return Result<std::string>(Err::New("partner answered 409: a switchover is already running"));
  };
  Err fwd = s.p->Switchover(core::Context());
  EXPECT_EQ(fwd.Text(), "partner answered 409: a switchover is already running");
  ASSERT_EQ(s.node->calls.size(), 1u);
  EXPECT_EQ(s.node->calls[0].path, "/peer/v1/switchover");
  EXPECT_FALSE(s.p->wantSwitch());
}

TEST(PairSwitchover, LoopHandsOverAfterStartingARun) {
  fixture f;
  f.node->setRole("active");
  f.node->partner = partnerStatus("standby");
  loopState ls;
  ASSERT_FALSE(f.p->Switchover(core::Context()));
  f.p->tick(core::Context(), ls);  // no run yet: one starts first
  ASSERT_TRUE(ls.run);
  EXPECT_TRUE(f.node->calls.empty());
  // While the work stops, writes stay refused and a second request is turned away.
  bool allowedWhileStopping = true;
  std::string secondRequest;
  // Called on the run's thread while the tick waits for the work to stop. The results are read
  // only after that tick has returned, when the run is finished, so the captured locals need no
  // lock.
  f.run->stopping = [&] {
    allowedWhileStopping = f.p->writesAllowed();
    Err e = f.p->Switchover(core::Context());
    secondRequest = e ? e.Text() : "";
  };
  bool handingOverInCall = false;
  // Looks at the node during the takeover request: the hand-over state has to be on before the
  // partner is asked, and off again once the tick is over.
  f.node->answer = [&](const call&) {
    handingOverInCall = f.node->handingOver;
    return Result<std::string>(std::string(R"({"ok":true})"));
  };
  f.p->tick(core::Context(), ls);
  EXPECT_TRUE(handingOverInCall);
  EXPECT_FALSE(f.node->handingOver);
  EXPECT_FALSE(allowedWhileStopping);
  EXPECT_EQ(secondRequest, "a switchover is already running");
  EXPECT_FALSE(ls.run);
  ASSERT_EQ(f.node->calls.size(), 1u);
  EXPECT_EQ(f.node->calls[0].path, "/peer/v1/takeover");
  // The position comes from CurrentLSN. The partner waits until its copy has replayed up to it, so
  // that no write is missing when it becomes Active.
  EXPECT_EQ(f.node->calls[0].body, R"({"lsn":"0/3000060"})");
  EXPECT_EQ(f.node->stepDowns, 1);
  // Tells the next Standby tick that this database holds nothing the partner lacks, so it may
  // rejoin without an export.
  EXPECT_TRUE(ls.handedOver);
  EXPECT_FALSE(f.p->wantSwitch());
}

// The two failures are treated differently. A reply that says no is certain, so the work resumes.
// A lost reply leaves open whether the partner took over, and resuming at once could make both
// servers Active.
TEST(PairSwitchover, RefusedAndLostTakeoverReplies) {
  {
    fixture f;
    f.node->setRole("active");
    f.node->partner = partnerStatus("standby");
    f.node->answer = [](const call&) {
      return Result<std::string>(std::string(R"({"ok":false,"error":"replay timed out"})"));
    };
    loopState ls;
    f.p->tick(core::Context(), ls);
    ASSERT_FALSE(f.p->Switchover(core::Context()));
    f.p->tick(core::Context(), ls);
    EXPECT_EQ(f.texts("switchover").back(),
              "Planned switchover failed: replay timed out. This server stays Active.");
    EXPECT_EQ(f.node->stepDowns, 0);
    EXPECT_FALSE(f.node->handingOver);
    f.p->tick(core::Context(), ls);  // the work starts again
    EXPECT_TRUE(ls.run);
  }
  // What is heard from the partner after the lost reply: it became Active, it is still Standby, or
  // nothing at all (the empty string).
  for (std::string heardRole : {"active", "standby", ""}) {
    SCOPED_TRACE(heardRole);
    fixture f;
    f.node->setRole("active");
    f.node->partner = partnerStatus("standby");
    f.node->answer = [](const call&) {
      return Result<std::string>(Err::New("read: connection reset"));
    };
    loopState ls;
    f.p->tick(core::Context(), ls);
    ASSERT_FALSE(f.p->Switchover(core::Context()));
    f.p->tick(core::Context(), ls);
    // While holding, the server neither works nor accepts writes, although its role is still
    // Active. It waits for news of the partner or for the time-out.
    EXPECT_TRUE(ls.holding);
    EXPECT_FALSE(f.p->writesAllowed());
    // The partner's heartbeat may yet show the hand-over.
    EXPECT_TRUE(f.node->handingOver);
    f.p->tick(core::Context(), ls);  // nothing newer heard: the work stays stopped
    EXPECT_FALSE(ls.run);
    if (heardRole.empty()) {
      f.clock.Advance(5001ms);  // the failover time-out passes
    } else {
      f.clock.Advance(1s);
      // The observation is stamped 1 s after the lost request. Only something heard later than the
      // request can tell how it ended; an older heartbeat would still show the partner as Standby.
      f.node->heard = redundancy::Observation{f.clock.Now(), partnerStatus(heardRole)};
    }
    f.p->tick(core::Context(), ls);
    EXPECT_FALSE(ls.holding);
    EXPECT_FALSE(f.node->handingOver);
    // A partner heard as Active proves that the takeover worked, so this server steps down and no
    // failure is reported: the only event is the one for the start. In the other two cases the
    // switchover has failed, writes are allowed again and the next tick starts the work.
    if (heardRole == "active") {
      EXPECT_EQ(f.node->stepDowns, 1);
      EXPECT_TRUE(ls.handedOver);
      EXPECT_TRUE(f.texts("switchover").size() == 1);
    } else {
      EXPECT_EQ(f.node->stepDowns, 0);
      EXPECT_EQ(f.texts("switchover").back(),
                "Planned switchover failed: read: connection reset. This server stays Active.");
      EXPECT_TRUE(f.p->writesAllowed());
      f.p->tick(core::Context(), ls);
      EXPECT_TRUE(ls.run);
    }
  }
}

TEST(PairFailback, AsksAfterSixtySecondsOfReadinessThenEverySixMinutes) {
  fixture f({"http://192.168.10.2:8080"}, [](config::Config& c) {
    c.Redundancy.Preferred = true;
    c.Redundancy.AutoFailback = true;
  });
  // Exactly 1 MiB (1048576 bytes) behind still counts as ready; one byte more ends the readiness
  // at the close of this test.
  f.cl->repl = streaming(false, 1048576);
  f.p->checkReplication(core::Context());
  f.p->checkPlant(core::Context());  // no pool: plant unreachable
  // The caller keeps this time between calls. The zero value means that the server is not ready;
  // readiness sets it, and losing readiness puts it back to zero so that the waiting starts over.
  core::WallTime clock{};
  f.p->maybeFailback(core::Context(), clock);
  EXPECT_EQ(clock, core::WallTime{});

  // Reachable plant from here on (the Active reports it so).
  f.node->setRole("active");
  f.p->checkPlant(core::Context());
  f.node->setRole("standby");
  f.p->maybeFailback(core::Context(), clock);
  EXPECT_NE(clock, core::WallTime{});
  // Ready for 59 s sends nothing; one more second makes 60 s and sends the first request, which
  // goes to the partner because this server is the Standby.
  f.clock.Advance(59s);
  f.p->maybeFailback(core::Context(), clock);
  EXPECT_TRUE(f.node->calls.empty());
  f.clock.Advance(1s);
  f.p->maybeFailback(core::Context(), clock);
  ASSERT_EQ(f.node->calls.size(), 1u);
  EXPECT_EQ(f.node->calls[0].path, "/peer/v1/switchover");
  // The repeat counts from the last request: 5 min 59 s is too early, and the added second
  // completes the 6 minutes.
  f.clock.Advance(5min + 59s);
  f.p->maybeFailback(core::Context(), clock);
  EXPECT_EQ(f.node->calls.size(), 1u);
  f.clock.Advance(1s);
  f.p->maybeFailback(core::Context(), clock);
  EXPECT_EQ(f.node->calls.size(), 2u);

  f.cl->repl.LagBytes = 1048577;
  f.p->checkReplication(core::Context());
  f.p->maybeFailback(core::Context(), clock);
  EXPECT_EQ(clock, core::WallTime{});
}

TEST(PairSwitchover, RoleChangeEvents) {
  fixture f;
  // Role, term and reason go into the text. Reading the queue without a kind filter also shows
  // that each change queues exactly one event.
  f.p->roleChanged({"active", 7, true, "partner silent"});
  f.p->roleChanged({"standby", 7, true, "planned switchover: handing over"});
  EXPECT_EQ(f.texts(), (std::vector<std::string>{
                           "Server A is now Active (term 7): partner silent.",
                           "Server A is now Standby (term 7): planned switchover: handing over."}));
}

// --- Events ---------------------------------------------------------------------

TEST(PairEvents, PendingKeepsNewestHundredAndAttachDeliversInOrder) {
  fixture f;
  // With no hooks attached the events queue up, and beyond 100 the oldest are dropped: of e0 to
  // e149 the first 150 - 100 = 50 go, leaving e50 to e149.
  for (int i = 0; i < 150; ++i) f.p->event("gap", "e" + std::to_string(i), "info", false);
  std::vector<std::string> audited;
  pairHooks h;
  h.audit = [&](std::string_view action, const store::AuditDetails& d) {
    EXPECT_EQ(action, "redundancy_gap");
    audited.push_back(unquote(d.at("text")));
  };
  // The queue is delivered before attach returns, oldest first, so the results can be checked
  // right away. The audit action is "redundancy_" followed by the kind of the event.
  f.p->attach(h);
  ASSERT_EQ(audited.size(), 100u);
  EXPECT_EQ(audited.front(), "e50");
  EXPECT_EQ(audited.back(), "e149");
  EXPECT_TRUE(f.p->pending().empty());
  f.p->event("gap", "live", "info", false);
  EXPECT_EQ(audited.back(), "live");
  EXPECT_TRUE(f.p->pending().empty());
  // After detach, events queue up again. It is also needed for lifetime: the hook refers to
  // audited, which is destroyed before f.
  f.p->detach();
  f.p->event("gap", "queued", "info", false);
  EXPECT_EQ(f.texts(), std::vector<std::string>{"queued"});
}

TEST(PairEvents, SendFormats) {
  std::vector<std::string> got;
  pairHooks h;
  h.audit = [&](std::string_view action, const store::AuditDetails& d) {
    got.push_back(std::string(action) + "|" + unquote(d.at("text")) + "|" + unquote(d.at("level")) +
                  "|" + unquote(d.at("at")));
  };
  h.alert = [&](std::string_view subject, std::string_view body) {
    got.push_back(std::string(subject) + "|" + std::string(body));
  };
  h.banner = [&](std::string_view level, std::string_view text) {
    got.push_back("banner|" + std::string(level) + "|" + std::string(text));
  };
  // The nanoseconds are there to show the difference between the outputs: the audit entry keeps
  // all nine digits and is in UTC, while the alert gives whole seconds only.
  const core::WallTime at = core::WallTime(std::chrono::seconds(1767225600)) + 123456789ns;
  h.send(at, "partner_back", "Server B answers again.", "info", true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            "redundancy_partner_back|Server B answers again.|info|2026-01-01T00:00:00.123456789Z");
  EXPECT_TRUE(
      got[1].starts_with("Redundancy: Server B answers again.|Server B answers "
                         "again.\n\nTime: "))
      << got[1];
  EXPECT_TRUE(got[1].ends_with("\n"));
  // Only the length covers the time, so the check does not depend on its digits: "2026-01-01
  // 00:00:00" stands for any text of 19 characters, followed by a line break.
  EXPECT_EQ(got[1].size(), std::string("Redundancy: Server B answers again.|Server B answers "
                                       "again.\n\nTime: 2026-01-01 00:00:00\n")
                               .size());
  // An "info" event reaches the banner with an empty level, whereas "error" is passed on as it is.
  // With the alert flag off, the event goes to the audit log only and neither mail nor banner is
  // called.
  EXPECT_EQ(got[2], "banner||Server B answers again.");
  got.clear();
  h.send(at, "pairing", "A Standby server collected the pairing data.", "info", false);
  EXPECT_EQ(got.size(), 1u);
  got.clear();
  h.send(at, "app", "x", "error", true);
  EXPECT_EQ(got.back(), "banner|error|x");
}

// --- Partner watch and status ------------------------------------------------------

std::vector<std::string> kindsTexts(const std::vector<pairEvent>& evs) {
  std::vector<std::string> out;
  for (const pairEvent& e : evs)
    out.push_back(e.Kind + "|" + e.Level + "|" + (e.alert ? "alert|" : "") + e.Text);
  return out;
}

// Checks that events follow changes and not states: repeated checks in the same state add nothing,
// and a loss is reported only for a partner that had answered before.
TEST(PairWatch, PartnerLossAndTheActivesCopy) {
  fixture f;
  // A partner absent from the start raises nothing.
  f.p->checkReplication(core::Context());
  EXPECT_TRUE(f.p->pending().empty());
  f.node->setRole("active");
  f.node->partner = partnerStatus("standby");
  f.p->checkReplication(core::Context());
  f.node->partner.reset();
  for (int i = 0; i < 3; ++i) f.p->checkReplication(core::Context());
  f.node->partner = partnerStatus("standby");
  for (int i = 0; i < 2; ++i) f.p->checkReplication(core::Context());
  EXPECT_EQ(kindsTexts(f.p->pending()),
            (std::vector<std::string>{
                "partner_lost|error|alert|The partner server is not answering on any link.",
                "partner_back|info|alert|Server B answers again."}));

  // The copy to a fresh Standby stops: one event after more than 30 s, once.
  f.cl->repl.Streaming = false;
  f.p->checkReplication(core::Context());
  // The outage is timed from the first check that sees it. At 30 s nothing is raised, since the
  // limit must be exceeded; at 31 s one event follows, and the two further checks add none.
  f.clock.Advance(30s);
  f.p->checkReplication(core::Context());
  EXPECT_EQ(f.texts("replication").size(), 0u);
  f.clock.Advance(1s);
  for (int i = 0; i < 3; ++i) f.p->checkReplication(core::Context());
  f.cl->repl.Streaming = true;
  for (int i = 0; i < 2; ++i) f.p->checkReplication(core::Context());
  EXPECT_EQ(
      f.texts("replication"),
      (std::vector<std::string>{"The database copy to B has stopped: the Standby is out of date.",
                                "The database copy to B runs again."}));
  EXPECT_EQ(f.p->pending().back().Level, "info");

  // A short outage, or one while the partner is not a fresh Standby, starts over.
  f.cl->repl.Streaming = false;
  f.p->checkReplication(core::Context());
  // The copy is down for 40 s here, but the check that finds the partner Active resets the timer
  // at 20 s. Only the last 20 s count, which is below the limit, so the total stays at two events.
  f.clock.Advance(20s);
  f.node->partner = partnerStatus("active");
  f.p->checkReplication(core::Context());
  f.node->partner = partnerStatus("standby");
  f.p->checkReplication(core::Context());
  f.clock.Advance(20s);
  f.p->checkReplication(core::Context());
  EXPECT_EQ(f.texts("replication").size(), 2u);

  // On the Standby no stop is ever raised.
  f.node->setRole("standby");
  for (int i = 0; i < 3; ++i) {
    f.clock.Advance(40s);
    f.p->checkReplication(core::Context());
  }
  EXPECT_EQ(f.texts("replication").size(), 2u);
}

// The Active's view of the Standby's copy: how far behind it is while it stands still
// or its stream is gone (from where it was last seen), and one event when it has not
// moved for longer than the failover time-out while the partner answers.
TEST(PairWatch, TheCopyBehindAndStandingStill) {
  fixture f({"http://192.168.10.2:8080"},
            [](config::Config& c) { c.Redundancy.FailoverTimeoutMs = 5000; });
  f.node->setRole("active");
  f.node->partner = partnerStatus("standby");
  // Sets what the database reports on the next check. Without a stream only the server's own write
  // position is known, so the lag has to come from what the pair remembered earlier.
  auto copy = [&](bool streaming, int64_t wal, int64_t flush, int64_t replay, int64_t pgLagMs = 0) {
    pgha::Replication r;
    r.Primary = true;
    r.Streaming = streaming;
    r.WALPos = wal;
    if (streaming) {
      r.Partner = "B";
      r.FlushPos = flush;
      r.ReplayPos = replay;
      r.LagBytes = wal - replay;
      r.LagMs = pgLagMs;
    }
    f.cl->repl = r;
  };
  // Moves the clock first and then takes new figures, so the first argument is the time since the
  // previous check. A lagMs that is missing from the status is read as 0.
  auto check = [&](core::Duration after) {
    f.clock.Advance(after);
    f.p->checkReplication(core::Context());
    boost::json::value v = boost::json::parse(f.p->Status(core::Context()));
    const auto& r = v.at("replication").as_object();
    return std::pair<int64_t, int64_t>(r.at("lagBytes").as_int64(),
                                       r.contains("lagMs") ? r.at("lagMs").as_int64() : 0);
  };
  using lag = std::pair<int64_t, int64_t>;
  copy(true, 1000, 1000, 1000);
  EXPECT_EQ(check(2s), lag(0, 0));
  // An idle pair: the Standby has received all and tells its replay position late.
  copy(true, 1100, 1100, 1000);
  // 1100 - 1000 = 100 bytes behind for 5 x 2 = 10 s, longer than the 5 s time-out, yet no
  // standstill: the Standby has received everything (flush equals the write position), so only its
  // report is late.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(check(2s), lag(100, 0));
  // Replaying, with PostgreSQL's own lag.
  copy(true, 2000, 1900, 1800, 40);
  EXPECT_EQ(check(2s), lag(200, 40));
  // The path dies: the stream stays up a while, the copy stands still.
  copy(true, 3000, 1900, 1800, 40);
  // Flush and replay are the same as at the previous check while the server wrote on: 3000 - 1800
  // = 1200 bytes. The lag is now the time without movement, 2 s, in place of the 40 ms the
  // database still reports.
  EXPECT_EQ(check(2s), lag(1200, 2000));
  copy(true, 4000, 1900, 1800, 40);
  EXPECT_EQ(check(2s), lag(2200, 4000));
  EXPECT_TRUE(f.texts("replication").empty());
  copy(true, 5000, 1900, 1800, 40);
  // 6 s without movement exceeds the 5 s time-out, so this check raises the event with 5000 - 1800
  // = 3200 bytes. At 4 s the queue was still empty.
  EXPECT_EQ(check(2s), lag(3200, 6000));
  // The stream is gone: behind from where the copy was last seen.
  copy(false, 9000, 0, 0);
  // Without a stream the last seen replay position is used: 9000 - 1800 = 7200 bytes. The time
  // simply goes on from 6 to 8 and 10 s, with no second event.
  EXPECT_EQ(check(2s), lag(7200, 8000));
  EXPECT_EQ(check(2s), lag(7200, 10000));
  // Back and replaying again.
  copy(true, 9500, 9000, 5000, 30);
  // The replay position has moved, from 1800 to 5000, so the database's own 30 ms is shown again,
  // the distance is 9500 - 5000 = 4500 bytes, and the recovery event is raised once.
  EXPECT_EQ(check(2s), lag(4500, 30));
  copy(true, 9500, 9500, 9500);
  EXPECT_EQ(check(2s), lag(0, 0));
  EXPECT_EQ(kindsTexts(f.p->pending()),
            (std::vector<std::string>{
                "replication|warning|alert|The database copy to B has not moved for 6s although "
                "B answers: it is 3200 bytes behind.",
                "replication|info|alert|The database copy to B is moving again."}));

  // Standing still while the partner does not answer, or while this server is the
  // Standby, raises nothing; a copy never seen streaming has no figures of its own.
  struct tc {
    const char* name;
    std::function<void()> setUp;
  } cases[] = {
      {"partner silent", [&] { f.node->partner.reset(); }},
      {"partner active", [&] { f.node->partner = partnerStatus("active"); }},
      {"this server Standby",
       [&] {
         f.node->setRole("standby");
         f.cl->repl = streaming(false, 0);
       }},
  };
  int64_t base = 10000;
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    f.node->setRole("active");
    f.node->partner = partnerStatus("standby");
    // Higher positions in each case make the copy move and catch up first, so no standstill is
    // carried over from the previous case.
    base += 10000;
    copy(true, base, base, base);
    check(2s);
    t.setUp();
    // Leaves the copy 5000 bytes behind without a stream, which would raise the event after 5 s if
    // the partner were an answering Standby. The case that makes this server Standby has set its
    // own figures, which must not be overwritten.
    if (f.node->Role() == redundancy::kActive) copy(false, base + 5000, 0, 0);
    for (int i = 0; i < 5; ++i) check(2s);
    // Filtering by kind matters: losing the partner queues an event of another kind. The two
    // counted here come from the first part of the test.
    EXPECT_EQ(f.texts("replication").size(), 2u);
  }
  f.node->setRole("active");
  f.node->partner = partnerStatus("standby");
  copy(false, 30000, 0, 0);
  // Active again, but no stream has been seen since, so both figures are 0 and even 10 s more
  // raise nothing.
  EXPECT_EQ(check(2s), lag(0, 0));
  for (int i = 0; i < 5; ++i) check(2s);
  EXPECT_EQ(f.texts("replication").size(), 2u);
}

// The takeover's log record says how far behind the copy was that the server now serves.
TEST(PairSwitchover, TakeoverLogCarriesTheCopysLag) {
  // The mutex, the text and the logger are declared before the fixture so that they outlive the
  // pair, which may still log while it is being destroyed.
  std::mutex mu;
  std::string lines;
  core::Logger log(core::NewJSONHandler(
      [&](core::Level, std::string_view line) {
        std::lock_guard lk(mu);
        lines.append(line);
        lines += "\n";
      },
      core::Level::Debug));
  fixture f({"http://192.168.10.2:8080"}, nullptr, log);
  pgha::Replication r;
  r.Streaming = false;
  r.LagBytes = 4096;
  r.LagMs = 27300;
  f.cl->repl = r;
  // The log record takes its lag from the figures remembered by this check, so the check has to
  // come before the role change.
  f.p->checkReplication(core::Context());
  f.p->roleChanged({"active", 3, true, "partner silent"});
  // Held until the end of the test but released before f is destroyed, so a line logged during
  // shutdown can still get into the sink.
  std::lock_guard lk(mu);
  std::string line;
  for (std::istringstream in(lines); std::getline(in, line);)
    if (line.find("is now Active") != std::string::npos) break;
  auto v = boost::json::parse(line).as_object();
  EXPECT_EQ(v.at("msg").as_string(), "Server A is now Active (term 3): partner silent.");
  EXPECT_EQ(v.at("event").as_string(), "takeover");
  EXPECT_EQ(v.at("streaming").as_bool(), false);
  EXPECT_EQ(v.at("lagBytes").as_int64(), 4096);
  EXPECT_EQ(v.at("lagMs").as_int64(), 27300);
}

TEST(PairStatus, KeysOrderEventsAndFigures) {
  fixture f({"http://192.168.10.2:8080"});
  f.cl->replErr = Err::New("no answer");
  f.p->checkReplication(core::Context());
  f.p->event("gap", "first", "info", false);
  f.p->event("config", "second", "warning", false);
  boost::json::value v = boost::json::parse(f.p->Status(core::Context()));
  std::vector<std::string> keys;
  // Boost.JSON keeps object members in the order in which they were parsed, so this compares the
  // order in the status text and not just the set of keys.
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  // The fake's snapshot has no partner: "partner" is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"self", "partnerOk", "links", "reason", "replication",
                                            "replicationError", "heartbeatMs", "failoverTimeoutMs",
                                            "autoFailback", "warmStandby", "syncLink", "roleSince",
                                            "switching", "events"}));
  EXPECT_EQ(v.at("replicationError").as_string(), "no answer");
  EXPECT_FALSE(v.at("syncLink").as_bool());
  const auto& events = v.at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  // The status lists the newest event first, the reverse of the order in which events are
  // delivered.
  EXPECT_EQ(events[0].at("text").as_string(), "second");
  EXPECT_EQ(events[1].at("text").as_string(), "first");

  // Delivered events are no longer pending; a clean query drops the error text.
  f.cl->replErr = {};
  f.p->checkReplication(core::Context());
  // Hooks with nothing set still count as delivery: the queue is emptied, and the status then has
  // no events.
  f.p->attach(pairHooks{});
  v = boost::json::parse(f.p->Status(core::Context()));
  EXPECT_TRUE(v.at("events").as_array().empty());
  EXPECT_FALSE(v.as_object().contains("replicationError"));
  // The default fixture has two partner URLs, which is what turns syncLink on; with the single URL
  // above it was false. The temporary lives until the end of the statement.
  EXPECT_TRUE(fixture().p->Status(core::Context()).find(R"("syncLink":true)") != std::string::npos);
}

// --- The web surface ------------------------------------------------------------

api::Response serve(pair& p, std::string path, std::string body = "") {
  // Sends the request straight into the pair, without a network. Every request is a GET, the
  // takeover included, and path and target are equal because no test uses a query.
  api::Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  r.body = std::move(body);
  api::Response w;
  p.ServeHTTP(w, r);
  return w;
}

TEST(PairWeb, StandbyAnswers) {
  fixture f({"http://192.168.10.2:8080/"},
            [](config::Config& c) { c.Redundancy.ServerName = "<b>\"x"; });
  for (std::string path : {"/api/v1/machines", "/ws/live"}) {
    api::Response w = serve(*f.p, path);
    EXPECT_EQ(w.Status(), 503) << path;
    EXPECT_EQ(w.Header().Get("Retry-After"), "2");
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(
        w.Body(),
        R"({"error":{"code":"STANDBY","message":"This is the Standby server \u003cb\u003e\"x. Use the Active server."}})");
  }
  // "/ws" without a further part is answered with the page, while "/ws/live" above gets the JSON
  // error, so the match needs the slash after "ws".
  for (std::string path : {"/", "/ws"}) {
    api::Response w = serve(*f.p, path);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.Body().find("<title>Tolvane – Standby server</title>"), std::string::npos);
    EXPECT_NE(w.Body().find("Standby server &lt;b&gt;&quot;x"), std::string::npos);
    EXPECT_EQ(w.Body().find("<b>\"x"), std::string::npos);
  }
  api::Response who = serve(*f.p, "/api/v1/redundancy/whoami");
  // The star lets a page that was loaded from another server read this answer in the browser, and
  // no-store keeps an old role from being shown.
  EXPECT_EQ(who.Header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(who.Header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(
      who.Body(),
      R"({"server":"\u003cb\u003e\"x","role":"standby","partnerUrl":"http://192.168.10.2:8080/"})");
  // Once a partner has been heard, its name and role are added; before that the key is missing
  // altogether rather than null.
  f.node->partner = partnerStatus("active");
  EXPECT_EQ(
      serve(*f.p, "/api/v1/redundancy/whoami").Body(),
      R"({"server":"\u003cb\u003e\"x","role":"standby","partnerUrl":"http://192.168.10.2:8080/",)"
      R"("partner":{"server":"B","role":"active"}})");
  EXPECT_EQ(serve(*f.p, "/peer/v1/heartbeat").Body(), "beat");
  EXPECT_EQ(web::HTMLEscape("a&<>\"'"), "a&amp;&lt;&gt;&quot;&#39;");
}

// Just after a takeover this server is Active but its work is not mounted yet: the API
// says it is starting here (retry), not that it is the Standby (go elsewhere). Once the
// application is mounted it answers, and once it is unmounted as a Standby, the Standby
// answer is back.
TEST(PairWeb, ActiveBeforeItsWorkIsMounted) {
  fixture f({"http://192.168.10.2:8080/"},
            [](config::Config& c) { c.Redundancy.ServerName = "B"; });
  f.node->setRole(std::string(redundancy::kActive));
  // Marks that a run is about to begin. Together with the Active role it selects the "starting"
  // answer in place of the Standby one.
  f.p->runStarting();
  for (std::string path : {"/api/v1/machines", "/ws/live"}) {
    api::Response w = serve(*f.p, path);
    EXPECT_EQ(w.Status(), 503) << path;
    EXPECT_EQ(w.Header().Get("Retry-After"), "2");
    EXPECT_EQ(
        w.Body(),
        R"({"error":{"code":"SERVICE_STARTING","message":"Server B is taking over as the Active server. Try again in a moment."}})");
  }
  f.p->mount([](api::Response& w, api::Request&) { w.Write("application"); });
  EXPECT_EQ(serve(*f.p, "/api/v1/machines").Body(), "application");
  // A hand-over unmounts the work while the role is still Active: that server is the
  // Standby to be, not one taking over.
  f.p->mount(nullptr);
  // The role alone does not decide the answer: after a run has been mounted and unmounted, even an
  // Active server answers as Standby, because the starting state has ended.
  for (std::string_view role : {redundancy::kActive, redundancy::kStandby}) {
    f.node->setRole(std::string(role));
    api::Response w = serve(*f.p, "/api/v1/machines");
    EXPECT_EQ(w.Status(), 503) << role;
    EXPECT_NE(w.Body().find(R"("code":"STANDBY")"), std::string::npos) << role << w.Body();
  }
}

TEST(PairWeb, PeerRoutes) {
  fixture f;
  f.node->authorizeErr = Err::New("bad signature");
  api::Response refused = serve(*f.p, "/peer/v1/files");
  // The caller only learns "forbidden"; the reason, "bad signature", stays out of the reply.
  // Further down, an unknown peer path gives 404 once the request is authorized.
  EXPECT_EQ(refused.Status(), 403);
  EXPECT_EQ(refused.Body(), "forbidden\n");
  f.node->authorizeErr = {};
  EXPECT_EQ(serve(*f.p, "/peer/v1/nothing").Body(), "404 page not found\n");
  api::Response pairing = serve(*f.p, "/peer/v1/pairing");
  EXPECT_EQ(pairing.Status(), 409);
  EXPECT_EQ(pairing.Body(), "pair with the Active server\n");
  api::Response bad = serve(*f.p, "/peer/v1/takeover", R"({"lsn":""})");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(bad.Body(), "bad request\n");

  // The takeover route: replayed and decided on the Standby, refused on the Active.
  EXPECT_EQ(serve(*f.p, "/peer/v1/takeover", R"({"lsn":"0/5"})").Body(), R"({"ok":true})");
  EXPECT_EQ(f.cl->waitedFor, "0/5");
  EXPECT_EQ(serve(*f.p, "/peer/v1/takeover", R"({"lsn":"0/5"})").Body(),
            R"({"ok":false,"error":"this server is not Standby"})");
  f.node->setRole("standby");
  f.node->takeOverWins = false;
  EXPECT_EQ(
      serve(*f.p, "/peer/v1/takeover", R"({"lsn":"0/5"})").Body(),
      R"j({"ok":false,"error":"server A cannot take over (database or machines not reachable)"})j");

  // Pairing on the Active: the bundle sealed under the pair secret.
  f.node->setRole("active");
  api::Response ok = serve(*f.p, "/peer/v1/pairing");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_TRUE(ok.Body().starts_with(R"({"sealed":")")) << ok.Body();
  EXPECT_EQ(f.texts("pairing"),
            std::vector<std::string>{"A Standby server collected the pairing data."});

  // The switchover route answers a refusal as plain text with 409.
  api::Response sw = serve(*f.p, "/peer/v1/switchover");
  EXPECT_EQ(sw.Status(), 409);
  EXPECT_EQ(sw.Body(), "the partner server is not reachable\n");
}

TEST(PairWeb, MountedHandlerServesUntilReplaced) {
  fixture f;
  f.p->mount([](api::Response& w, api::Request&) { w.Write("app"); });
  EXPECT_EQ(serve(*f.p, "/api/v1/machines").Body(), "app");
  // The pair keeps answering this route itself while an application is mounted; the mounted
  // handler would have replied "app".
  EXPECT_EQ(serve(*f.p, "/api/v1/redundancy/whoami").Body().substr(0, 14), R"({"server":"A",)");
  f.p->mount(nullptr);
  EXPECT_EQ(serve(*f.p, "/api/v1/machines").Status(), 503);
  // Has to return instead of blocking: the handler is unmounted and the requests it served have
  // already finished.
  f.p->waitMounted(core::Context());
}

}  // namespace
}  // namespace kel::app
