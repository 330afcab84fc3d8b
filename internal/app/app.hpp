// Package app, the composition root of the server: New opens the log and makes the App;
// Run connects the database, builds every subsystem in one fixed order, starts the
// managed services and background jobs, serves HTTP, waits for the end and stops
// everything in a fixed order.
//
//   auto a = app::New(cfg, {"1.2.3", "abc1234", "2026-01-01T00:00:00Z"}, logDir, dataDir);
//   if (!a) return a.err();
//   Err e = (*a)->Run(ctx);  // until ctx ends, a restart request or a serving failure
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::store {
class Store;
}

namespace kel::api {
class RouteSet;
}  // namespace kel::api

namespace kel::writesvc {
class Access;
}

namespace kel::pgha {
struct Cluster;
}

namespace kel::driver::opcua {
class CertStore;
}

namespace kel::app {

class RotatingFile;
class Listeners;
class AppTestPeer;
struct runState;
class pair;

// Test seams: called once start-up is complete, the release of held controls that
// the write service otherwise provides, and the write service's access view.
struct AppHooks {
  std::function<void()> started;
  std::function<void(Listeners&)> listening;  // once the listeners serve
  std::function<void(const core::Context&, core::Duration)> releaseHolds;
  // The write service's access view in place of the pages' one; borrowed for the run.
  writesvc::Access* writeAccess = nullptr;
  // Once every area has registered its routes, before they are mounted.
  std::function<void(const api::RouteSet&)> routed;
  // The disk guard's figure (the data drive's used percent) in place of the drive's,
  // and the clock of its rounds in place of the real one (borrowed for the run).
  std::function<Result<double>()> diskUsedPercent;
  const core::Clock* diskGuardClock = nullptr;
};

// The build stamp the command line hands on: version, short commit, build time.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string date;
};

// "restart requested from the Diagnostics page": what Run returns after a restart
// request and a complete orderly stop.
const Err& ErrRestartRequested();

// Where the diagnostics bundle goes: the support download owns the zip archive and
// adds each entry (compressed with Deflate) under the given name, whole or streamed
// (Begin, Write in pieces, End).
class BundleWriter {
 public:
  virtual ~BundleWriter() = default;
  virtual Err Add(std::string_view name, std::string_view data) = 0;
  virtual Err Begin(std::string_view name) = 0;
  virtual Err Write(std::string_view piece) = 0;
  virtual Err End() = 0;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set by the command line before Run when the process runs under a service manager
  // that starts it again after a failure; only then may an administrator restart the
  // server from the Diagnostics page.
  bool AllowRestart = false;

  // Builds, runs and stops the server; see the file comment. No error after a stop by
  // ctx; ErrRestartRequested() after a restart request; otherwise the first start-up
  // error, "http server: ..." or "http shutdown: ...". Call once, except that a pair
  // runs it again for each period in which this server is Active.
  Err Run(const core::Context& ctx);

  // Runs this server as one of a redundant pair until ctx ends: the pair owns the
  // listener, the heartbeat node and the local database server, and runs Run on a
  // child context only while this server is Active. Closes the log file when it
  // returns. Call once, instead of Run.
  Err RunRedundant(const core::Context& ctx, pgha::Cluster cl);

  // Queues a restart by user without waiting: true when queued, false when a request
  // came before (waiting, or already ending the run). Refused (false) unless
  // AllowRestart is set. Any thread.
  bool RequestRestart(std::string user);

  // The support bundle: the redacted configuration and the three newest log files.
  Err Diagnostics(BundleWriter& w) const;

  const core::Logger& Log() const { return log_; }
  const config::Config& Config() const { return cfg_; }
  const std::string& DataDir() const { return dataDir_; }
  const std::string& LogDir() const { return logDir_; }

 private:
  friend Result<std::unique_ptr<App>> New(config::Config cfg, BuildInfo build, std::string logDir,
                                          std::string dataDir);
  friend class AppTestPeer;
  App() = default;

  // Wakes the waiting Run: a restart request, a serving failure or ctx's end.
  void wake();
  void serveFailed(Err err);
  Err waitForEnd(const core::Context& ctx, std::string* restartUser);
  Err startUp(const core::Context& ctx, runState& s);
  Err stop(runState& s, bool restart, const std::string& restartUser, Err serveErr);
  // Registers the pair with the API and hands it the application's event hooks.
  void attachPair(runState& s);

  config::Config cfg_;
  BuildInfo build_;
  AppHooks hooks_;
  core::Logger log_;
  std::shared_ptr<RotatingFile> logW_;
  std::string logDir_;
  std::string dataDir_;
  // The OPC UA client certificate of every run and of the warm standby: one cache of
  // the files in the data folder, so that a server trusts one certificate.
  std::shared_ptr<driver::opcua::CertStore> opcuaCerts_;

  std::mutex mu_;  // the three below
  std::condition_variable cv_;
  std::optional<std::string> restart_;  // the restart queue, room for one
  Err serveErr_;                        // the first serving failure
  bool woken_ = false;

  // The pair this server is one of while RunRedundant runs; null on a single server.
  app::pair* pair_ = nullptr;
};

// Creates the log folder ("create log dir: ..."), opens the rotating tolvane.log in it,
// reads logging.level ("logging level: ...") and makes the App whose logger writes
// JSON lines to standard output and to the file.
Result<std::unique_ptr<App>> New(config::Config cfg, BuildInfo build, std::string logDir,
                                 std::string dataDir);

// Opens the database, retrying after a warning "Starting: waiting for database" with
// waits of 1 s doubling to 10 s, without a limit on attempts; "database not reachable:
// ..." when ctx ends during a wait.
Result<std::unique_ptr<store::Store>> ConnectDB(const core::Context& ctx, std::string_view url,
                                                const core::Logger& log,
                                                const core::Clock& clock = core::RealClock());

}  // namespace kel::app
