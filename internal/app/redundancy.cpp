// The pair runtime: start-up, the supervised jobs, the reconcile loop that makes the
// server's work follow the role, the shut-down; the pair's own pool, the plant check and
// the gap fill; the events of the pair and their delivery.
#include "internal/app/redundancy.hpp"

#include <time.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/transport/httpserver.hpp"
#include "internal/app/app.hpp"
#include "internal/app/listeners.hpp"
#include "internal/app/state.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/supervise.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/platform/netx/netx.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"
#include "internal/tablelog/buffer.hpp"
#include "internal/tablelog/sink.hpp"

namespace kel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr core::Duration kTick = 500ms;
// How long stopWork waits for a cancelled run before it sets the run aside as lingering.
constexpr core::Duration kStopWait = 25s;
// How long healthy() stays false after a run ended by itself or would not stop; activeTick starts
// no work in that time either.
constexpr core::Duration kFailedFor = 60s;
constexpr core::Duration kRejoinEvery = 10s;
constexpr core::Duration kHTTPStop = 5s;
constexpr size_t kMaxPending = 100;
constexpr int kPoolConns = 4;
// The stream must be missing for longer than this, with the partner answering as Standby, before
// watchPartner raises an alert.
constexpr core::Duration kReplDownFor = 30s;
constexpr core::Duration kFilesEvery = 30s;
constexpr core::Duration kHashEvery = 5s;

int64_t unixMs(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "2026-03-14_093005" of local time, or with format "%Y-%m-%d %H:%M:%S".
std::string localStamp(core::WallTime t, const char* format) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the 64 bytes, which gives an empty string.
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Cancellation is the normal end of a run that was told to stop, so callers leave it out of the
// log.
bool canceled(const Err& e) { return Is(e, core::Canceled()); }

class realNode final : public pairNode {
 public:
  explicit realNode(std::unique_ptr<redundancy::Node> n) : n_(std::move(n)), beat_(n_->Handler()) {}
  std::string Role() const override { return n_->Role(); }
  std::optional<redundancy::Status> Partner() const override { return n_->Partner(); }
  std::optional<redundancy::Observation> Heard() const override { return n_->Heard(); }
  redundancy::NodeSnapshot Snapshot() const override { return n_->Snapshot(); }
  void Run(const core::Context& ctx) override { n_->Run(ctx); }
  void StepDown(std::chrono::milliseconds d) override { n_->StepDown(d); }
  void HandingOver(bool on) override { n_->HandingOver(on); }
  bool TakeOver() override { return n_->TakeOver(); }
  void Beat(api::Response& w, api::Request& r) override { beat_(w, r); }
  Result<std::string> Authorize(const api::Request& r) const override { return n_->Authorize(r); }
  void Reply(api::Response& w, const api::Request& r, std::string_view body) const override {
    n_->Reply(w, r, body);
  }
  Result<std::string> Call(const core::Context& ctx, std::string_view method, std::string_view path,
                           std::string_view body) const override {
    return n_->Call(ctx, method, path, body);
  }
  Result<httpc::Response> Fetch(const core::Context& ctx, std::string_view path,
                                const redundancy::BodySink& sink) const override {
    return n_->Fetch(ctx, path, sink);
  }

 private:
  // Declared before beat_, whose initialiser calls Handler() on n_: members are built in this
  // order, so swapping the two would use n_ before it exists.
  std::unique_ptr<redundancy::Node> n_;
  api::Handler beat_;
};

class realCluster final : public pairCluster {
 public:
  explicit realCluster(pgha::Cluster c) : c_(std::move(c)) {}
  Err Start(const core::Context& ctx) override { return c_.Start(ctx); }
  bool Ping(const core::Context& ctx) override { return c_.Ping(ctx); }
  Err Promote(const core::Context& ctx) override { return c_.Promote(ctx); }
  Result<bool> InRecovery(const core::Context& ctx) override { return c_.InRecovery(ctx); }
  Err Export(const core::Context& ctx, const std::string& folder,
             std::vector<std::string>& files) override {
    return c_.Export(ctx, folder, files);
  }
  Err Follow(const core::Context& ctx, std::string_view partner) override {
    return c_.Follow(ctx, partner);
  }
  Err ReplicationStatus(const core::Context& ctx, pgha::Replication& out) override {
    return c_.ReplicationStatus(ctx, out);
  }
  Result<std::string> CurrentLSN(const core::Context& ctx) override { return c_.CurrentLSN(ctx); }
  Err WaitReplayed(const core::Context& ctx, std::string_view lsn,
                   core::Duration timeout) override {
    return c_.WaitReplayed(ctx, lsn, timeout);
  }
  Result<std::string> PairCert() override { return c_.PairCert(); }
  std::string SuperPass() const override { return c_.SuperPass; }
  void SetLogger(core::Logger log) override { c_.Log = std::move(log); }

 private:
  pgha::Cluster c_;
};

}  // namespace

std::unique_ptr<pairNode> nodeOf(std::unique_ptr<redundancy::Node> n) {
  return std::make_unique<realNode>(std::move(n));
}

std::unique_ptr<pairCluster> clusterOf(pgha::Cluster c) {
  return std::make_unique<realCluster>(std::move(c));
}

// The host of the last partner URL, which is where Follow copies the database from. With two links
// configured that is the second one; with one link it is that one. The constructor drops an error
// from here and leaves dbHost_ empty.
Result<std::string> pairDBHost(const config::RedundancyConfig& rc) {
  if (rc.PartnerURLs.empty()) return Err::New("redundancy: no partner URL");
  httpc::URLParts u = httpc::ParseURL(rc.PartnerURLs.back());
  if (!u.ok) return Err::Newf("parse {}: not a URL", core::Quote(rc.PartnerURLs.back()));
  return u.host;
}

// --- The run slot -----------------------------------------------------------------

runSlot::~runSlot() {
  // Cancel comes before the join, or the join could wait forever for a run nobody told to stop.
  // Dropping the last reference to a slot therefore blocks until its thread has returned.
  if (cancel) cancel();
  if (task.joinable()) task.join();
  if (markDone) markDone();
}

// Empty while the run is still going. A set result holding an empty Err means that the run ended
// without an error, so callers test both levels.
std::optional<Err> runSlot::peek() {
  std::lock_guard lk(mu);
  return result;
}

// --- The pair ---------------------------------------------------------------------

pair::pair(pairDeps d, std::unique_ptr<pairNode> node)
    : d_(std::move(d)),
      rc_(d_.cfg.Redundancy),
      clock_(d_.clock ? *d_.clock : core::RealClock()),
      node_(std::move(node)),
      log_((d_.log.Valid() ? d_.log : core::DefaultLogger()).With({{"module", "redundancy"}})) {
  home_ = fs::path(d_.dataDir).parent_path().string();
  if (auto h = pairDBHost(rc_)) dbHost_ = *h;
  since_ = now();
  if (d_.cl) d_.cl->SetLogger(log_);
  files_ = std::make_unique<fileSync>(home_, peer_, log_);
  mount(nullptr);
}

pair::~pair() {
  joinWarm();
  std::lock_guard lk(poolMu_);
  for (auto& p : pools_) p->Close();
}

// The callbacks capture this and Clock points at clock_, so the pair must outlive any node made
// from these settings. The Healthy and PlantReachable callbacks only read atomics, so the node can
// ask from its own thread while the jobs update them.
redundancy::Settings pair::nodeSettings() {
  redundancy::Settings s;
  s.Name = rc_.ServerName;
  s.Preferred = rc_.Preferred;
  s.Links = rc_.PartnerURLs;
  s.Secret = rc_.Secret;
  s.Heartbeat = std::chrono::milliseconds(rc_.HeartbeatMs);
  s.Timeout = std::chrono::milliseconds(rc_.FailoverTimeoutMs);
  s.SingleLinkFailover = rc_.SingleLinkFailover;
  s.Version = d_.version;
  s.Term = redundancy::TermFile((fs::path(d_.dataDir) / "redundancy-term.json").string());
  s.Healthy = [this] { return healthy(); };
  s.PlantReachable = [this] { return plant_.load(); };
  s.OnChange = [this](const redundancy::Decision& dec) { roleChanged(dec); };
  s.Log = d_.log;  // the node adds the module itself
  s.Clock = &clock_;
  return s;
}

// Two conditions at once: the last database ping succeeded and no failure window is open.
// setFailed(60s) called at 1,000,000 ms stores 1,060,000, and the server counts as healthy again
// from that millisecond on.
bool pair::healthy() const { return healthy_.load() && unixMs(now()) >= failedUntil_.load(); }

// Replaces the end of the window instead of adding to it: repeated calls keep moving it to d after
// the latest one.
void pair::setFailed(core::Duration d) {
  failedUntil_.store(unixMs(now() + std::chrono::duration_cast<core::WallTime::duration>(d)));
}

// --- Events -------------------------------------------------------------------------

void pairHooks::send(core::WallTime at, std::string_view kind, std::string_view text,
                     std::string_view level, bool alerted) const {
  // Every event goes to the audit hook, with its kind prefixed, so "gap" is recorded as
  // "redundancy_gap". The alert and the banner follow only for alerted events. Each hook may be
  // unset.
  if (audit) {
    // Each value as JSON text: the history reads these keys back.
    auto json = [](std::string_view v) {
      std::string out;
      core::JsonWriter(out).String(v);
      return out;
    };
    audit("redundancy_" + std::string(kind),
          store::AuditDetails{
              {"text", json(text)}, {"level", json(level)}, {"at", json(core::FormatTime(at))}});
  }
  if (!alerted) return;
  if (alert) {
    alert("Redundancy: " + std::string(text),
          fmt::format("{}\n\nTime: {}\n", text, localStamp(at, "%Y-%m-%d %H:%M:%S")));
  }
  // An info event passes an empty level with its text, so good news such as a returned partner
  // reaches the banner without counting as a warning or an error.
  if (banner) banner(level == "error" || level == "warning" ? level : "", text);
}

// Stamps and logs the event at once, then hands it to the hooks or, while none are attached,
// queues it for attach().
void pair::event(std::string_view kind, std::string text, std::string_view level, bool alerted,
                 std::vector<core::Attr> attrs) {
  pairEvent ev{now(), std::string(kind), std::move(text), std::string(level), alerted};
  const core::Level lv = level == "error"     ? core::Level::Error
                         : level == "warning" ? core::Level::Warn
                                              : core::Level::Info;
  attrs.insert(attrs.begin(), {"event", ev.Kind});
  log_.LogAttrs(core::Context(), lv, ev.Text, std::move(attrs));
  // The hooks are copied under the lock and called after it is released, so a slow hook does not
  // hold up other threads' events, and a hook that raises an event itself does not deadlock on
  // mu_.
  std::optional<pairHooks> h;
  {
    std::lock_guard lk(mu_);
    if (hooks_) {
      h = hooks_;
    } else {
      pending_.push_back(ev);
      // The oldest events go first: the 101st queued event pushes out the first.
      if (pending_.size() > kMaxPending)
        pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(kMaxPending));
    }
  }
  if (h) h->send(ev.At, ev.Kind, ev.Text, ev.Level, ev.alert);
}

// Setting the hooks and taking the queue happen under one lock, so an event is either in the taken
// queue or sees the hooks, and none is sent twice. The queue is sent after the lock is released,
// so a new event can overtake an old one; each carries its own time.
void pair::attach(pairHooks h) {
  std::vector<pairEvent> taken;
  {
    std::lock_guard lk(mu_);
    hooks_ = h;
    taken.swap(pending_);
  }
  for (const pairEvent& ev : taken) h.send(ev.At, ev.Kind, ev.Text, ev.Level, ev.alert);
}

// Events raised after this are queued again until the next attach().
void pair::detach() {
  std::lock_guard lk(mu_);
  hooks_.reset();
}

std::vector<pairEvent> pair::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

// --- Pool, plant check, gap fill ------------------------------------------------

store::Pool* pair::dbPool(const core::Context&) {
  // Opened on first use and shared from then on. A failed open stores nothing, so the next caller
  // tries again.
  if (store::Pool* p = pool_.load()) return p;
  Result<std::unique_ptr<store::Pool>> made =
      d_.openPool
          ? d_.openPool(d_.cfg.Database.URL)
          : store::Pool::Open(d_.cfg.Database.URL, store::PoolOptions{.maxConns = kPoolConns});
  if (!made) return nullptr;
  store::Pool* want = nullptr;
  // Two jobs may open a pool at the same moment. The first to store its pointer wins; the loser's
  // exchange fails and puts the winner's pointer in want, so the loser closes its own pool and
  // returns the shared one.
  if (!pool_.compare_exchange_strong(want, made->get())) {
    (*made)->Close();
    return want;
  }
  // Moving the unique_ptr leaves the pool where it is, so the pointer already published in pool_
  // stays valid. pools_ owns it until the pair closes it.
  std::lock_guard lk(poolMu_);
  pools_.push_back(std::move(*made));
  return pools_.back().get();
}

// Sets the answer the node gets from PlantReachable. The Active counts as reaching the plant
// without a test; any other role dials the enabled, non-simulated machines listed in the database,
// and one answer is enough.
void pair::checkPlant(const core::Context& ctx) {
  if (node_->Role() == redundancy::kActive) {
    plant_.store(true);
    return;
  }
  store::Pool* pool = dbPool(ctx);
  if (!pool) {
    plant_.store(false);
    return;
  }
  auto [qctx, cancel] = core::WithTimeout(ctx, 2s);
  std::vector<std::string> addrs;
  {
    // Optional columns are read through to_jsonb, which gives NULL for a column the table lacks,
    // so the query also works on a schema without backup_ip or simulated.
    auto rows =
        pool->Query(qctx,
                    "SELECT ip, coalesce(to_jsonb(m)->>'backup_ip', ''), port FROM machines m\n"
                    "WHERE enabled AND NOT coalesce((to_jsonb(m)->>'simulated')::boolean, false)");
    if (!rows) {
      cancel();
      // No machine table yet: nothing to reach.
      plant_.store(store::SQLState(rows.err()) == "42P01");
      return;
    }
    auto addr = [](const std::string& ip, int64_t port) {
      // An IP holding a colon is IPv6 and goes in brackets, so that the port can be told from it.
      return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    };
    // A bounded read: the table is the plant's machine list.
    while (rows->Next()) {
      std::string ip, backup;
      int64_t port = 0;
      // Scan returns an error, so true means that the row could not be read; it is skipped and the
      // others still count.
      if (rows->Scan(ip, backup, port)) continue;
      addrs.push_back(addr(ip, port));
      if (!backup.empty()) addrs.push_back(addr(backup, port));
    }
  }
  cancel();
  // With no machine to reach, the check must not keep this server from taking over.
  if (addrs.empty()) {
    plant_.store(true);
    return;
  }
  // The addresses are tried one after another for up to a second each, so five dead ones take
  // about five seconds, longer than the job's period; periodic() then skips the ticks it missed.
  for (const std::string& a : addrs) {
    // A check cut short by shut-down proves nothing, so the last answer stays.
    if (ctx.Done()) return;
    bool ok = false;
    if (d_.dial) {
      ok = d_.dial(ctx, a, 1s);
    } else {
      auto c = platform::netx::DialTCP(ctx, a, 1s);
      ok = bool(c);
    }
    if (ok) {
      plant_.store(true);
      return;
    }
  }
  plant_.store(false);
}

// Writes the rows buffered while Standby into the database. It needs a promoted database, since
// PostgreSQL refuses writes during recovery. A failure is only logged, and activeTick starts the
// work all the same.
void pair::fillGap(const core::Context& ctx) {
  if (!warmBuf_ || warmBuf_->Empty()) return;
  store::Pool* pool = dbPool(ctx);
  if (!pool) return;
  std::unique_ptr<tablelog::Pool> tp = tablelog::PoolOf(*pool);
  tablelog::GapFilled g = tablelog::FillGap(ctx, *tp, *warmBuf_, log_);
  if (g.err) {
    log_.Error("filling the data gap from the warm standby failed",
               {{"err", g.err}, {"rows", g.rows}});
    return;
  }
  if (g.rows > 0)
    event(
        "gap",
        fmt::format("Filled the gap in data logging with {} rows recorded while Standby.", g.rows),
        "info", false);
}

void pair::checkHealth(const core::Context& ctx) { healthy_.store(d_.cl->Ping(ctx)); }

void pair::checkReplication(const core::Context& ctx) {
  pgha::Replication rep;
  Err e = d_.cl->ReplicationStatus(ctx, rep);
  // followCopy corrects the lag in rep before it is stored, so repl_ holds the corrected figures.
  // The partner is watched even when the status query failed; the copy only when it succeeded.
  if (!e) followCopy(rep);
  {
    std::lock_guard lk(mu_);
    repl_ = rep;
    replErr_ = e ? e.Text() : "";
  }
  watchPartner(rep.Streaming);
  if (!e) watchCopy(rep);
}

// Remembers how far the Standby's copy got and when it last moved. This function, watchCopy and
// watchPartner use watch_ without a lock and rely on running one after another in the replication
// job.
void pair::followCopy(pgha::Replication& rep) {
  partnerWatch& w = watch_;
  if (!rep.Primary) {
    // A copy, not a source: what a primary saw of its Standby no longer applies.
    w.copyOf.clear();
    w.copyFlush = w.copyReplay = 0;
    w.copyAlerted = false;
    return;
  }
  const core::WallTime t = now();
  if (rep.Streaming && rep.ReplayPos > 0) {
    // Moved: it replayed or flushed more, or it has received all there is (a Standby
    // tells its replay position only now and then, so an idle pair shows a few bytes).
    const bool moved = rep.Partner != w.copyOf || rep.ReplayPos != w.copyReplay ||
                       rep.FlushPos != w.copyFlush || rep.FlushPos >= rep.WALPos ||
                       rep.LagBytes <= 0;
    w.copyOf = rep.Partner;
    w.copyFlush = rep.FlushPos;
    w.copyReplay = rep.ReplayPos;
    if (moved) w.copyMoved = t;
  } else if (w.copyReplay > 0) {
    // The stream is gone: the copy holds what it had replayed when last seen.
    rep.LagBytes = std::max<int64_t>(0, rep.WALPos - w.copyReplay);
    if (rep.LagBytes == 0) w.copyMoved = t;
  }
  // Zero when nothing is behind or no copy was ever seen, and also when this pass saw movement,
  // since copyMoved is then t. watchCopy takes zero as the sign that the copy moves again.
  w.copyStill = w.copyReplay > 0 && rep.LagBytes > 0 ? t - w.copyMoved : core::Duration{};
  if (w.copyStill > core::Duration{}) {
    // A copy last seen moving 9 seconds ago reports at least 9000 ms, even if the database gave
    // less.
    rep.LagMs = std::max<int64_t>(
        rep.LagMs, std::chrono::duration_cast<std::chrono::milliseconds>(w.copyStill).count());
  }
}

// Warns once when the copy stands still for longer than the failover timeout while the partner
// still answers as Standby. A silent partner is left to watchPartner.
void pair::watchCopy(const pgha::Replication& rep) {
  partnerWatch& w = watch_;
  if (!rep.Primary || w.copyReplay == 0) return;
  const core::Duration still = w.copyStill;
  if (still > std::chrono::milliseconds(rc_.FailoverTimeoutMs)) {
    if (w.copyAlerted || node_->Role() != redundancy::kActive) return;
    std::optional<redundancy::Status> p = node_->Partner();
    if (!p || p->Role != redundancy::kStandby) return;
    w.copyAlerted = true;
    event(
        "replication",
        fmt::format("The database copy to {} has not moved for {} although {} answers: it is "
                    "{} bytes behind.",
                    p->Server, SecondsText(std::chrono::duration_cast<std::chrono::seconds>(still)),
                    p->Server, rep.LagBytes),
        "warning", true);
    return;
  }
  // Only a full return to zero clears the alert. A value between zero and the timeout changes
  // nothing, so the notices do not alternate around the limit.
  if (w.copyAlerted && still == core::Duration{}) {
    w.copyAlerted = false;
    event("replication", "The database copy to " + w.copyOf + " is moving again.", "info", true);
  }
}

void pair::watchPartner(bool streaming) {
  std::optional<redundancy::Status> p = node_->Partner();
  if (!p) {
    // A partner that was never heard is not reported as lost; one must have answered first. The
    // lost flag keeps it to one event per outage.
    if (watch_.seen && !watch_.lost) {
      watch_.lost = true;
      event("partner_lost", "The partner server is not answering on any link.", "error", true);
    }
  } else if (!watch_.seen) {
    watch_.seen = true;
  } else if (watch_.lost) {
    watch_.lost = false;
    event("partner_back", "Server " + p->Server + " answers again.", "info", true);
  }
  if (node_->Role() == redundancy::kActive && p && p->Role == redundancy::kStandby && !streaming) {
    // An empty time means that no outage is being timed. The first pass without a stream only
    // starts the clock: with passes at 0, 2, 4 and so on, 30 seconds is not yet over the limit and
    // the alert comes at 32.
    if (watch_.replDownFrom == core::WallTime{}) {
      watch_.replDownFrom = now();
      return;
    }
    if (watch_.replAlerted || now() - watch_.replDownFrom <= kReplDownFor) return;
    watch_.replAlerted = true;
    event("replication",
          "The database copy to " + p->Server + " has stopped: the Standby is out of date.",
          "error", true);
    return;
  }
  // Also reached when the partner falls silent or the roles change, so the time starts afresh.
  // replAlerted stays set until the stream is really back, so the all-clear is sent once and not
  // too early.
  watch_.replDownFrom = {};
  if (streaming && watch_.replAlerted) {
    watch_.replAlerted = false;
    // The partner's name as last heard: it may be gone from the fresh view already.
    std::string name = p ? p->Server : (node_->Heard() ? node_->Heard()->Status.Server : "");
    event("replication", "The database copy to " + name + " runs again.", "info", true);
  }
}

void pair::pullFiles(const core::Context& ctx) {
  // Files go one way, from Active to Standby. Checking both roles means that nothing is copied
  // while both servers claim the same one.
  if (node_->Role() != redundancy::kStandby) return;
  std::optional<redundancy::Status> p = node_->Partner();
  if (!p || p->Role != redundancy::kActive) return;
  files_->pullFiles(ctx);
}

void pair::hashFiles(const core::Context& ctx) {
  if (node_->Role() != redundancy::kActive) return;
  files_->manifest();
  files_->hashPending(ctx);
}

// --- The reconcile loop -----------------------------------------------------------

void pair::startRun(const core::Context& ctx, loopState& ls) {
  runStarting();
  auto slot = std::make_shared<runSlot>();
  // The done context hangs from Background, not from ctx, so it ends only when the thread has
  // finished and not merely because the run was asked to stop.
  auto [dctx, markDone] = core::WithCancel(core::Context::Background());
  slot->done = dctx;
  slot->markDone = markDone;
  auto [rctx, cancel] = core::WithCancel(ctx);
  slot->cancel = cancel;
  // The thread gets a plain pointer because the slot's destructor joins it, which keeps the slot
  // alive long enough. With a shared reference the thread could drop the last one itself and then
  // try to join itself.
  runSlot* raw = slot.get();
  slot->task = std::thread([this, raw, rctx] {
    Err e;
    if (core::Recover(log_, "redundancy-app", [&] { e = d_.run(rctx); }))
      e = Err::New("the server's work failed unexpectedly");
    {
      // The result is stored before markDone, so whoever is woken by done finds it with peek().
      std::lock_guard lk(raw->mu);
      raw->result = e;
    }
    raw->markDone();
  });
  ls.run = std::move(slot);
}

// Ends the run in one of two ways: it stops in time and its slot is freed, or it moves to
// ls.lingering, which blocks any new run. Without a run it does nothing, so standbyTick can call
// it on every pass.
void pair::stopWork(loopState& ls) {
  if (!ls.run) return;
  ls.run->cancel();
  clock_.Sleep(ls.run->done, kStopWait);
  // The result decides, not how the sleep ended, so a run that finishes right at the limit still
  // counts as stopped.
  if (std::optional<Err> r = ls.run->peek()) {
    if (*r && !canceled(*r)) log_.Warn("the server's work stopped with an error", {{"err", *r}});
    ls.run.reset();
  } else {
    ls.lingering = std::move(ls.run);
    setFailed(kFailedFor);
    event("app",
          fmt::format("The server's work did not stop within {}; it is still stopping and no new "
                      "run starts until it has. Restart the Kelvanor service if this does not "
                      "clear.",
                      SecondsText(kStopWait)),
          "error", true);
  }
  mount(nullptr);
}

// True while an earlier run is still stopping. Each such call renews the failure window, so after
// that run has gone the server still waits up to 60 seconds before it is healthy and may start
// work.
bool pair::reapLingering(loopState& ls) {
  if (!ls.lingering) return false;
  std::optional<Err> r = ls.lingering->peek();
  if (!r) {
    setFailed(kFailedFor);
    return true;
  }
  ls.lingering.reset();
  if (*r && !canceled(*r))
    log_.Warn("the earlier run of the server's work stopped with an error", {{"err", *r}});
  log_.Info("the earlier run of the server's work has stopped");
  return false;
}

// For a run that ended without being told to, so even a clean return is a failure here and is
// reported as "<nil>". If this server is still Active when the window closes, activeTick starts
// the work again.
void pair::runEnded(loopState& ls) {
  std::optional<Err> r = ls.run->peek();
  ls.run.reset();
  mount(nullptr);
  setFailed(kFailedFor);
  const std::string why = r && *r ? r->Text() : "<nil>";
  event("app",
        fmt::format("The server stopped unexpectedly ({}); the Standby takes over if it can.", why),
        "error", true);
}

void pair::tick(const core::Context& ctx, loopState& ls) {
  if (node_->Role() == redundancy::kActive)
    activeTick(ctx, ls);
  else
    standbyTick(ctx, ls);
}

// Does one thing per pass, in this order: settle an unanswered hand-over, carry out a requested
// switchover, or start the work if none is running.
void pair::activeTick(const core::Context& ctx, loopState& ls) {
  if (ls.holding) {
    // Whatever the heartbeat says, the work does not start in this pass.
    holdTick(ls);
    return;
  }
  if (ls.run && wantSwitch_.load()) {
    // Cleared only once the work has stopped: until then writes stay refused.
    stopWork(ls);
    wantSwitch_.store(false);
    // Taken before the request goes out, so nothing the partner does because of it can carry an
    // earlier time on this clock.
    const core::WallTime callAt = now();
    handOverResult r = handOver(ctx);
    if (!r.err) {
      // The work was stopped before the partner took over, so the later rejoin need not save this
      // database first.
      ls.handedOver = true;
      return;
    }
    if (r.noAnswer) {
      // The partner may have taken over without its answer arriving: no work until
      // its heartbeat says so, one way or the other.
      ls.holding = true;
      ls.holdCall = callAt;
      ls.holdErr = r.err.Text();
      holding_.store(true);
      log_.Warn("no answer to the takeover request; waiting for the partner's heartbeat",
                {{"err", r.err}});
      return;
    }
    // The partner did not take over. The work was stopped for the attempt, so the next pass finds
    // no run and starts it again.
    event("switchover",
          "Planned switchover failed: " + r.err.Text() + ". This server stays Active.", "error",
          true);
    return;
  }
  // Nothing starts while a run exists, an earlier one is still stopping or the failure window is
  // open.
  if (ls.run || reapLingering(ls) || unixMs(now()) < failedUntil_.load()) return;
  // The order matters: the warm standby stops before its buffer is emptied, promotion makes the
  // database writable, the gap is filled, and only then does the new run start writing. A failed
  // promotion returns here and is tried again on the next pass.
  stopWarm();
  if (Err e = d_.cl->Promote(ctx)) {
    log_.Error("promote database", {{"err", e}});
    return;
  }
  fillGap(ctx);
  // Active again before the rejoin: what this run writes is this server's own, and a
  // later rejoin must save it first.
  ls.handedOver = false;
  startRun(ctx, ls);
}

// Stops the work whatever the partner's state, then keeps this database following the Active.
// Without a healthy Active partner there is nothing to follow, so the database is left untouched
// and any progress towards a failback is dropped.
void pair::standbyTick(const core::Context& ctx, loopState& ls) {
  wantSwitch_.store(false);
  if (ls.holding) {
    // The node made this server Standby while it waited: the hand-over took place.
    ls.holding = false;
    holding_.store(false);
    ls.handedOver = true;
    node_->HandingOver(false);
  }
  stopWork(ls);
  std::optional<redundancy::Status> p = node_->Partner();
  if (!p || p->Role != redundancy::kActive || !p->Healthy) {
    ls.failback = {};
    return;
  }
  // The answer does not matter to a Standby; the call frees a finished run or renews the failure
  // window.
  reapLingering(ls);
  Result<bool> rec = d_.cl->InRecovery(ctx);
  // Start returns an error, so !Start means that it succeeded. The database is then asked once
  // more; if it still gives no answer, rec keeps the first error for the event below.
  if (!rec && !d_.cl->Start(ctx)) {
    Result<bool> again = d_.cl->InRecovery(ctx);
    if (again) rec = std::move(again);
  }
  // In recovery means that the database is replaying the Active's changes, so there is nothing to
  // repair.
  if (rec && *rec) {
    if (rc_.WarmStandby) startWarm(ctx);
    maybeFailback(ctx, ls.failback);
    return;
  }
  stopWarm();
  // After a failed attempt the next waits 10 seconds instead of one tick. An empty time means that
  // none has failed.
  if (ls.lastRejoinFail != core::WallTime{} && now() - ls.lastRejoinFail < kRejoinEvery) return;
  log_.Warn("database is not following the Active server; rewinding it", {{"partner", p->Server}});
  // Three cases before the rejoin discards local changes: no answer, so nothing can be saved and
  // the event says so; a database that may hold its own writes, which is exported first; and a
  // planned hand-over, which needs no export.
  if (!rec) {
    event("database",
          "This server's database is not answering, so what it held could not be saved before "
          "rejoining the Active (" +
              rec.err().Text() + "); anything it wrote on its own is discarded by the rejoin.",
          "error", true);
  } else if (!ls.handedOver) {
    const std::string folder =
        (fs::path(home_) / "diverged" / localStamp(now(), "%Y-%m-%d_%H%M%S")).string();
    std::vector<std::string> files;
    // Without a saved copy the rejoin must not go on, since Follow would discard the only one. The
    // export is tried again after the retry interval.
    if (Err e = d_.cl->Export(ctx, folder, files)) {
      event("database",
            "This server's database did not rejoin the Active: what it wrote on its own could "
            "not be saved first (" +
                e.Text() + "). Free disk space or save the database by hand.",
            "error", true);
      ls.lastRejoinFail = now();
      return;
    }
    event("database",
          fmt::format("Before rejoining the Active, this server saved what its database held "
                      "(including anything written while both servers were Active) to {} ({} "
                      "database(s); restore with pg_restore to recover rows).",
                      folder, files.size()),
          "warning", true);
  }
  if (Err e = d_.cl->Follow(ctx, dbHost_)) {
    event("database", "This server's database could not rejoin the Active: " + e.Text(), "error",
          true);
    ls.lastRejoinFail = now();
    return;
  }
  event("database", "Database rejoined the Active server " + p->Server + " and is copying again.",
        "info", false);
  // The hand-over is used up. If this database leaves the Active again, its contents are saved
  // before the next rejoin.
  ls.handedOver = false;
}

// One thread runs this loop and owns ls, so starting and stopping the work needs no lock. It ends
// with ctx and leaves the clean-up to endLoop.
void pair::reconcile(const core::Context& ctx) {
  loopState ls;
  core::SteadyTime next = clock_.Steady() + kTick;
  while (!ctx.Done()) {
    {
      auto [wctx, wake] = core::WithCancel(ctx);
      core::DoneRegistration reg;
      // The end of the run cuts the sleep short, so a crash is handled at once and not at the next
      // tick.
      if (ls.run) reg = ls.run->done.OnDone(wake);
      const core::SteadyTime t = clock_.Steady();
      if (t < next) clock_.Sleep(wctx, next - t);
      reg.Reset();
      wake();
    }
    // Tested before the run's result, so a run that ends because of shut-down is not reported as
    // an unexpected stop.
    if (ctx.Done()) break;
    if (ls.run && ls.run->peek()) {
      runEnded(ls);
      continue;
    }
    const core::SteadyTime t = clock_.Steady();
    if (t < next) continue;
    // A pass that ran long: the ticks it covered are not made up.
    while (next <= t) next += kTick;
    tick(ctx, ls);
  }
  endLoop(ls);
}

void pair::endLoop(loopState& ls) {
  stopWarm();
  if (warmBuf_) warmBuf_->Close();
  // stopWork may itself leave a lingering run, so that is looked at afterwards. Resetting it joins
  // the thread with no time limit: the loop does not return while the server's work still runs.
  stopWork(ls);
  if (ls.lingering) {
    log_.Warn("waiting for the earlier run of the server's work to stop");
    ls.lingering.reset();
  }
}

// --- Start-up and shut-down -------------------------------------------------------

namespace {

// Runs step at once and then every period until ctx ends; a long step delays the next.
void periodic(const core::Context& ctx, const core::Clock& clock, core::Duration period,
              const std::function<void(const core::Context&)>& step) {
  core::SteadyTime next = clock.Steady();
  while (!ctx.Done()) {
    step(ctx);
    next += period;
    const core::SteadyTime t = clock.Steady();
    // Keeps to the original grid: with a 2 s period, a step that takes 5 s from 0 is followed by
    // one at 6 s.
    if (next <= t) {
      while (next <= t) next += period;
    }
    if (!clock.Sleep(ctx, next - t)) return;
  }
}

}  // namespace

// Runs the pair until ctx ends: the HTTP server first, then the jobs on their own threads, with
// the reconcile loop on the caller's. A listen error returns before any thread exists. A database
// that does not start is only logged, since standbyTick tries again.
Err pair::serve(const core::Context& ctx) {
  if (Err e = d_.cl->Start(ctx)) log_.Error("database not started", {{"err", e}});
  api::HTTPServer srv(ServerOptions(log_, [log = log_](Err e) {
    log.Error("http server", {{"err", e}});
  }));
  const std::string& listen = d_.cfg.HTTP.Listen;
  Result<std::string> addr =
      srv.Listen(listen, [this](api::Response& w, api::Request& r) { ServeHTTP(w, r); });
  if (!addr) return addr.err();  // "listen on <address>: ..." already
  if (Err e = srv.Start()) return Err::Wrap(e, "listen on {}", listen);
  log_.Info("Kelvanor started as one of a redundant pair",
            {{"version", d_.version},
             {"server", rc_.ServerName},
             {"listen", *addr},
             {"partner", fmt::format("{}", fmt::join(rc_.PartnerURLs, ", "))}});
  if (rc_.PartnerURLs.size() < 2) {
    event("config",
          rc_.SingleLinkFailover
              ? "No dedicated sync link is configured and single-link failover is on: if the "
                "plant LAN between the servers fails, both may become Active."
              : "No dedicated sync link is configured: the Standby will not take over when the "
                "Active only goes silent (it cannot tell a failed server from a failed "
                "network). Add the sync link, or set redundancy.singleLinkFailover.",
          "warning", false);
  }

  auto [jctx, jcancel] = core::WithCancel(ctx);
  std::vector<std::thread> jobs;
  // Each job has its own thread, so a slow plant check or file copy does not hold up the node's
  // heartbeat.
  auto job = [&](std::string name, std::function<void(const core::Context&)> fn) {
    jobs.emplace_back([this, jctx, name = std::move(name), fn = std::move(fn)] {
      core::Supervise(jctx, log_, name, fn, clock_);
    });
  };
  job("redundancy-node", [this](const core::Context& c) { node_->Run(c); });
  job("redundancy-health", [this](const core::Context& c) {
    periodic(c, clock_, 1s, [this](const core::Context& cc) { checkHealth(cc); });
  });
  job("redundancy-plant", [this](const core::Context& c) {
    periodic(c, clock_, 2s, [this](const core::Context& cc) { checkPlant(cc); });
  });
  job("redundancy-replication", [this](const core::Context& c) {
    periodic(c, clock_, 2s, [this](const core::Context& cc) { checkReplication(cc); });
  });
  job("redundancy-files", [this](const core::Context& c) {
    periodic(c, clock_, kFilesEvery, [this](const core::Context& cc) { pullFiles(cc); });
  });
  // The Active hashes new or changed files ahead of the Standby's next list.
  job("redundancy-file-hashes", [this](const core::Context& c) {
    periodic(c, clock_, kHashEvery, [this](const core::Context& cc) { hashFiles(cc); });
  });

  reconcile(ctx);

  jcancel();
  // The jobs must be gone before the pools close, because the plant check uses them.
  for (std::thread& t : jobs) t.join();
  {
    std::lock_guard lk(poolMu_);
    for (auto& p : pools_) p->Close();
  }
  // ctx has already ended here, so the shut-down gets a fresh context; one made from ctx would
  // leave open requests no time to finish.
  auto [sctx, scancel] = core::WithTimeout(core::Context::Background(), kHTTPStop);
  Err e = srv.Shutdown(sctx);
  scancel();
  return e;
}

}  // namespace kel::app
