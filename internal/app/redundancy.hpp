// One server's part of a redundant pair: the listener that serves the Standby page, the
// peer API and, while Active, the application; the heartbeat node; the local database
// server; the supervised jobs; and the reconcile loop that runs the application on a
// child context only while this server is Active.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/app/filesync.hpp"
#include "internal/config/config.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/pgha/pgha.hpp"
#include "internal/redundancy/node.hpp"
#include "internal/store/audit.hpp"

namespace kel::store {
class Pool;
}
namespace kel::driver::opcua {
class CertStore;
}

namespace kel::tablelog {
class Buffer;
}

namespace kel::app {

// What the pair uses of its heartbeat node (the real one, or a test's).
class pairNode : public syncPeer {
 public:
  virtual std::string Role() const = 0;
  // The fresh partner status, when there is one.
  virtual std::optional<redundancy::Status> Partner() const = 0;
  // The newest partner status heard on any link, fresh or not, and when.
  virtual std::optional<redundancy::Observation> Heard() const = 0;
  virtual redundancy::NodeSnapshot Snapshot() const = 0;
  virtual void Run(const core::Context& ctx) = 0;
  virtual void StepDown(std::chrono::milliseconds d) = 0;
  virtual void HandingOver(bool on) = 0;
  virtual bool TakeOver() = 0;
  virtual void Beat(api::Response& w, api::Request& r) = 0;
  virtual Result<std::string> Authorize(const api::Request& r) const = 0;
  virtual void Reply(api::Response& w, const api::Request& r, std::string_view body) const = 0;
  // Call and Fetch: signed calls to the partner (syncPeer).
};
std::unique_ptr<pairNode> nodeOf(std::unique_ptr<redundancy::Node> n);

// What the pair uses of the local PostgreSQL server.
class pairCluster {
 public:
  virtual ~pairCluster() = default;
  virtual Err Start(const core::Context& ctx) = 0;
  virtual bool Ping(const core::Context& ctx) = 0;
  virtual Err Promote(const core::Context& ctx) = 0;
  virtual Result<bool> InRecovery(const core::Context& ctx) = 0;
  virtual Err Export(const core::Context& ctx, const std::string& folder,
                     std::vector<std::string>& files) = 0;
  virtual Err Follow(const core::Context& ctx, std::string_view partner) = 0;
  virtual Err ReplicationStatus(const core::Context& ctx, pgha::Replication& out) = 0;
  virtual Result<std::string> CurrentLSN(const core::Context& ctx) = 0;
  virtual Err WaitReplayed(const core::Context& ctx, std::string_view lsn,
                           core::Duration timeout) = 0;
  virtual Result<std::string> PairCert() = 0;
  virtual std::string SuperPass() const = 0;
  virtual void SetLogger(core::Logger log) = 0;
};
std::unique_ptr<pairCluster> clusterOf(pgha::Cluster c);

// One event of the pair.
struct pairEvent {
  core::WallTime At{};
  std::string Kind;
  std::string Text;
  std::string Level;  // "info", "warning" or "error"
  bool alert = false;
};

// How events reach people while the application runs.
struct pairHooks {
  std::function<void(std::string_view level, std::string_view text)> banner;
  std::function<void(std::string_view subject, std::string_view body)> alert;
  std::function<void(std::string_view action, const store::AuditDetails& details)> audit;

  void send(core::WallTime at, std::string_view kind, std::string_view text, std::string_view level,
            bool alerted) const;
};

// The partner watch's memory; touched only by the replication job.
struct partnerWatch {
  bool seen = false;              // a fresh partner status since start
  bool lost = false;              // a "partner_lost" event is outstanding
  core::WallTime replDownFrom{};  // zero while streaming or not applicable
  bool replAlerted = false;       // a "replication" stop event is outstanding
  // The Standby's copy as this primary last saw it stream: whose, how far it had
  // flushed and replayed (0: not seen), and when it last moved or held everything.
  std::string copyOf;
  int64_t copyFlush = 0;
  int64_t copyReplay = 0;
  core::WallTime copyMoved{};
  core::Duration copyStill{};  // how long it had not moved at the latest check
  bool copyAlerted = false;    // a "replication" event that the copy stands still is outstanding
};

struct warmStandby;

// What a pair is made of; tests hand fakes.
struct pairDeps {
  config::Config cfg;
  std::string version;
  std::string dataDir;
  // The application's OPC UA client certificate store; none: the pair makes one.
  std::shared_ptr<driver::opcua::CertStore> opcuaCerts;
  core::Logger log;                    // the application's; the pair adds module = "redundancy"
  const core::Clock* clock = nullptr;  // none: the real clock
  std::unique_ptr<pairCluster> cl;
  // The application's run (Run of App); returns when its context ends.
  std::function<Err(const core::Context&)> run;
  // The pair's own pool on database.url; none: a pool of at most 4 connections.
  std::function<Result<std::unique_ptr<store::Pool>>(std::string_view url)> openPool;
  // Dials one machine address for the plant check; none: TCP with the given limit.
  std::function<bool(const core::Context&, const std::string& addr, core::Duration)> dial;
};

// The run of the application as the reconcile loop holds it: exactly one result,
// delivered without blocking.
struct runSlot {
  std::mutex mu;
  std::optional<Err> result;
  core::Context done;  // ends once the result is there
  core::CancelFunc markDone;
  core::CancelFunc cancel;  // cancels the run's context
  std::thread task;
  ~runSlot();
  std::optional<Err> peek();
};

// What only the reconcile loop holds.
struct loopState {
  std::shared_ptr<runSlot> run;
  std::shared_ptr<runSlot> lingering;
  bool handedOver = false;
  core::WallTime lastRejoinFail{};
  core::WallTime failback{};
  // A takeover call that got no answer: the work stays stopped until a partner
  // heartbeat newer than the call says who is Active (or the failover time-out).
  bool holding = false;
  core::WallTime holdCall{};
  std::string holdErr;
};

class pair final : public api::Redundancy {
 public:
  pair(pairDeps d, std::unique_ptr<pairNode> node);
  ~pair() override;
  pair(const pair&) = delete;
  pair& operator=(const pair&) = delete;

  // The node's settings over this pair's health, plant and role-change functions.
  redundancy::Settings nodeSettings();
  void setNode(std::unique_ptr<pairNode> node) { node_ = std::move(node); }

  // --- api::Redundancy ---
  std::vector<std::string> PartnerOrigins() const override;
  std::string ServerName() const override { return rc_.ServerName; }
  std::string Status(const core::Context& ctx) const override;
  Err Switchover(const core::Context& ctx) const override;

  // --- Runtime ---
  // Start-up after the node exists: the database, the listener, the jobs, the loop,
  // the shut-down; returns the HTTP shut-down's result.
  Err serve(const core::Context& ctx);
  void reconcile(const core::Context& ctx);
  void tick(const core::Context& ctx, loopState& ls);
  void activeTick(const core::Context& ctx, loopState& ls);
  void standbyTick(const core::Context& ctx, loopState& ls);
  void startRun(const core::Context& ctx, loopState& ls);
  void stopWork(loopState& ls);
  bool reapLingering(loopState& ls);
  void runEnded(loopState& ls);
  void endLoop(loopState& ls);
  bool healthy() const;
  void checkHealth(const core::Context& ctx);
  void checkPlant(const core::Context& ctx);
  // The latest replication figures and the error of their query.
  void checkReplication(const core::Context& ctx);
  void watchPartner(bool streaming);
  // On the primary: how far the Standby's copy is behind while it does not stream or
  // does not move, from where it was last seen (rep is completed in place); whether it
  // has stood still for longer than the failover time-out while the partner answers.
  void followCopy(pgha::Replication& rep);
  void watchCopy(const pgha::Replication& rep);
  store::Pool* dbPool(const core::Context& ctx);
  void fillGap(const core::Context& ctx);
  void startWarm(const core::Context& ctx);
  void stopWarm();
  bool warmRunning() const { return warm_ != nullptr; }

  // --- File sync ---
  // The "redundancy-files" step: a pull when Standby with a fresh Active partner.
  void pullFiles(const core::Context& ctx);
  // The Active's background hashing of new or changed synced files.
  void hashFiles(const core::Context& ctx);
  fileSync& files() { return *files_; }

  // --- Events ---
  // attrs go into the event's log record only.
  void event(std::string_view kind, std::string text, std::string_view level, bool alerted,
             std::vector<core::Attr> attrs = {});
  void attach(pairHooks h);
  void detach();

  // --- Switchover and failback ---
  // handOver's call got no answer at all (the partner may have taken over).
  struct handOverResult {
    Err err;
    bool noAnswer = false;
  };
  handOverResult handOver(const core::Context& ctx);
  void holdTick(loopState& ls);
  void maybeFailback(const core::Context& ctx, core::WallTime& clock);
  void roleChanged(const redundancy::Decision& d);
  bool writesAllowed() const;

  // --- Web ---
  void ServeHTTP(api::Response& w, api::Request& r);
  // Makes h what serves everything the pair does not take itself; none: the Standby
  // page. Requests under the previous handler finish under it.
  void mount(api::Handler h);
  // A run of the server's work starts: until it mounts, the API answers that this server
  // is taking over.
  void runStarting();
  // Waits until no request runs under a handler that mount replaced (at most until ctx
  // ends).
  void waitMounted(const core::Context& ctx);
  void whoami(api::Response& w);
  void standbyPage(api::Response& w, const api::Request& r, bool runStarting);
  void peer(api::Response& w, api::Request& r);
  void pairing(api::Response& w, const api::Request& r);
  void takeover(api::Response& w, const api::Request& r, std::string_view body);

  const core::Logger& log() const { return log_; }
  pairNode& node() { return *node_; }
  bool wantSwitch() const { return wantSwitch_.load(); }
  const std::string& dbHost() const { return dbHost_; }
  std::vector<pairEvent> pending() const;

 private:
  struct mounted;
  core::WallTime now() const { return clock_.Now(); }
  void setFailed(core::Duration d);
  // Waits for every warm standby task still running (the end of the pair).
  void joinWarm();

  pairDeps d_;
  config::RedundancyConfig rc_;
  const core::Clock& clock_;
  std::unique_ptr<pairNode> node_;
  core::Logger log_;
  std::string home_;
  std::string dbHost_;

  std::mutex mountMu_;  // current_, retired_ and starting_
  std::shared_ptr<mounted> current_;
  std::vector<std::shared_ptr<mounted>> retired_;  // replaced, maybe still serving
  // A run has started and mounted nothing yet: while Active, the API says this server is
  // taking over. Once work was mounted, an unmount is a hand-over (or a failure), not that.
  bool starting_ = false;
  std::atomic<bool> healthy_{false};
  std::atomic<bool> plant_{false};
  std::atomic<int64_t> failedUntil_{0};
  mutable std::atomic<bool> wantSwitch_{false};
  std::atomic<bool> holding_{false};
  std::atomic<store::Pool*> pool_{nullptr};
  std::mutex poolMu_;  // keeps the pools made so they close at the end
  std::vector<std::unique_ptr<store::Pool>> pools_;

  mutable std::mutex mu_;  // pending, hooks, repl, replErr, since
  std::vector<pairEvent> pending_;
  std::optional<pairHooks> hooks_;
  pgha::Replication repl_;
  std::string replErr_;
  core::WallTime since_{};

  partnerWatch watch_;

  // The node as the file sync sees it (node_ may be set after construction).
  struct nodePeer final : syncPeer {
    const pair& p;
    explicit nodePeer(const pair& pp) : p(pp) {}
    Result<std::string> Call(const core::Context& ctx, std::string_view method,
                             std::string_view path, std::string_view body) const override {
      return p.node_->Call(ctx, method, path, body);
    }
    Result<httpc::Response> Fetch(const core::Context& ctx, std::string_view path,
                                  const redundancy::BodySink& sink) const override {
      return p.node_->Fetch(ctx, path, sink);
    }
  };
  nodePeer peer_{*this};
  std::unique_ptr<fileSync> files_;

  // Owned by the reconcile task: the running warm standby, the ones that did not stop
  // in time (joined at the end), and the buffer they log into.
  std::shared_ptr<warmStandby> warm_;
  std::vector<std::shared_ptr<warmStandby>> warmLeft_;
  std::shared_ptr<tablelog::Buffer> warmBuf_;
};

// Parses the last partner URL; its host (without port) is where the database follows.
Result<std::string> pairDBHost(const config::RedundancyConfig& rc);

}  // namespace kel::app
