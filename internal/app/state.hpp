// The run state of the server: everything Run builds, and what each start-up step is
// given. Each subsystem's construction lives in a file of its own (see steps.hpp); Run in
// app.cpp keeps their order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/routes.hpp"
#include "internal/app/app.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/secretbox/secretbox.hpp"
#include "internal/store/totp.hpp"

namespace kel::auth {
class Throttle;
class Tokens;
class PasswordHasher;
}  // namespace kel::auth
namespace kel::broker {
class Broker;
}
namespace kel::catalog {
class Catalog;
}
namespace kel::driver {
class Registry;
}
namespace kel::live {
class Cache;
}
namespace kel::poller {
class Poller;
template <class B>
class PublisherFor;
}  // namespace kel::poller
namespace kel::services {
class StoreEventSink;
class Recorder;
class Manager;
class Monitor;
}  // namespace kel::services
namespace kel::remote {
class Client;
}
namespace kel::simhost {
class Host;
}
namespace kel::demoplant {
class Plant;
}
namespace kel::api {
class TagAccess;
class ExchangeRoutes;
class StoreSessions;
class Server;
class Hub;
class Accounts;
class APIKeys;
class HealthRoutes;
class MachineRoutes;
class MachineRetrier;
class DataTables;
class NotifyRoutes;
class OEERoutes;
class SystemRoutes;
class BackupRoutes;
class RedundancyRoutes;
class SQLRoutes;
class UpdateRoutes;
class RemoteAccessRoutes;
class Assistant;
class DemoPlant;
class WriteSwitch;
struct ServerDeps;
}  // namespace kel::api

namespace kel::notify {
class Notifier;
}
namespace kel::updates {
class Manager;
}
namespace kel::backup {
class Runner;
}
namespace kel::skyloft {
class Client;
}

namespace kel::outstation {
class Outstation;
}

namespace kel::driver::opcua {
class CertStore;
}

namespace kel::uaserver {
class Server;
}

namespace kel::app {

class BundleWriter;
class StoreSimMachines;
class CatalogReloader;
class LiveStates;
class ConfigForwarder;
class Listeners;
struct alarmState;
struct recipeState;
struct recordState;
struct energyState;
struct maintenanceState;
struct pageState;
struct loggingState;
struct historyState;
struct writeState;
struct sparkplugState;
struct reportState;

// Steps arranged for the end of Run, run last arranged first when Run returns.
class EndSteps {
 public:
  EndSteps() = default;
  EndSteps(const EndSteps&) = delete;
  EndSteps& operator=(const EndSteps&) = delete;
  ~EndSteps() { RunAll(); }
  void Add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  void RunAll() {
    while (!steps_.empty()) {
      std::function<void()> fn = std::move(steps_.back());
      steps_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// A step that runs at most once: after the orderly stop the end steps find it done.
class Once {
 public:
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }
  void operator()() {
    if (done_ || !fn_) return;
    done_ = true;
    fn_();
  }

 private:
  std::function<void()> fn_;
  bool done_ = false;
};

// Everything Run builds, in the order it builds it. The end steps are the last member,
// so they run before any of the objects they close is destroyed.
struct runState {
  runState();
  ~runState();
  runState(const runState&) = delete;
  runState& operator=(const runState&) = delete;

  std::string serverName;
  std::string heartbeatPath;
  std::unique_ptr<store::Store> st;
  store::TOTPBox totpBox;
  std::unique_ptr<services::StoreEventSink> sink;
  std::unique_ptr<services::Recorder> recorder;
  std::unique_ptr<services::Manager> manager;
  // Services built before their turn; RegisterServices adds them in the fixed order.
  std::vector<std::pair<std::string, std::function<void(const core::Context&)>>> laterServices;
  std::unique_ptr<catalog::Catalog> cat;
  std::unique_ptr<broker::Broker> broker;
  std::unique_ptr<StoreSimMachines> simMachines;
  std::unique_ptr<simhost::Host> sim;
  std::unique_ptr<live::Cache> cache;
  std::unique_ptr<driver::Registry> drivers;
  std::shared_ptr<driver::opcua::CertStore> opcuaCerts;  // the OPC UA client certificate
  std::unique_ptr<poller::PublisherFor<broker::Broker>> publisher;
  std::unique_ptr<poller::Poller> poller;
  std::unique_ptr<pageState> pages;          // the page service and the access view
  writesvc::Access* screenAccess = nullptr;  // the access view, for the write service
  std::unique_ptr<auth::Throttle> rechecks;
  std::unique_ptr<writeState> writes;
  std::unique_ptr<loggingState> logging;  // buffer.db, the logging manager, roll-ups, retention
  std::unique_ptr<services::Monitor> monitor;
  std::unique_ptr<auth::Tokens> tokens;
  std::unique_ptr<auth::PasswordHasher> hasher;
  secretbox::Box directoryBox;
  std::unique_ptr<api::StoreSessions> sessions;
  std::unique_ptr<CatalogReloader> catReloader;
  std::unique_ptr<LiveStates> liveStates;
  std::unique_ptr<ConfigForwarder> configListener;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<api::Hub> hub;
  std::unique_ptr<api::Accounts> accounts;
  // The remote-access tunnel client (remoteAccess.enabled) and the site's public address.
  std::unique_ptr<remote::Client> remote;
  std::string remotePublicURL;
  // The remote-access switch and the support account (their timers end first).
  std::unique_ptr<api::RemoteAccessRoutes> remoteAccess;
  std::unique_ptr<api::APIKeys> apiKeys;
  std::unique_ptr<api::HealthRoutes> health;
  std::unique_ptr<api::MachineRetrier> machineRetrier;
  std::unique_ptr<api::MachineRoutes> machines;
  std::unique_ptr<api::DataTables> dataTables;
  std::unique_ptr<historyState> history;          // the history routes and their export tasks
  std::unique_ptr<api::ExchangeRoutes> exchange;  // tag references, tag list and tree, export
  std::unique_ptr<alarmState> alarms;
  std::unique_ptr<recipeState> recipes;           // the recipe monitor and the rules' loader
  std::unique_ptr<recordState> records;           // the record-table routes
  std::unique_ptr<api::OEERoutes> oee;            // the OEE views and set-up
  std::unique_ptr<maintenanceState> maintenance;  // the maintenance job
  std::unique_ptr<energyState> energy;            // the target watcher and the energy routes
  std::unique_ptr<notify::Notifier> notifier;
  // The API server once it is built: the notifier names the site it displays.
  std::atomic<const api::Server*> siteNames{nullptr};
  std::unique_ptr<api::NotifyRoutes> notifyRoutes;
  std::unique_ptr<api::WriteSwitch> writeSwitch;  // the write service as the API's switch
  std::unique_ptr<api::SystemRoutes> system;      // runtime settings, help, diagnostics
  std::unique_ptr<backup::Runner> backups;        // the managed service "backups"
  std::unique_ptr<api::BackupRoutes> backupRoutes;
  std::unique_ptr<api::RedundancyRoutes> redundancyRoutes;  // the pair's status, ticket
  std::unique_ptr<api::SQLRoutes> sqlRoutes;                // outside SQL databases
  std::unique_ptr<updates::Manager> updates;                // the managed service "updates"
  std::unique_ptr<api::UpdateRoutes> updateRoutes;
  std::unique_ptr<api::Assistant> assistant;      // settings, chat turns, conversations
  std::unique_ptr<api::TagAccess> assistantTags;  // what the assistant's reads may show
  std::unique_ptr<skyloft::Client> skyloft;       // none: no relay address, or one refused
  std::string skyloftCredential;                  // the site credential; never logged
  std::unique_ptr<reportState> reports;           // the managed service "reports" and its routes
  std::unique_ptr<demoplant::Plant> demoPlant;    // loading and removing the demo plant
  std::unique_ptr<api::DemoPlant> demoPlantRoutes;
  std::unique_ptr<outstation::Outstation> iec104;  // when iec104Server.enabled
  std::shared_ptr<sparkplugState> sparkplug;       // when sparkplug.enabled
  std::unique_ptr<uaserver::Server> opcuaServer;   // when opcuaServer.enabled and started
  std::unique_ptr<Listeners> listeners;

  // Routes whose handlers this build has, filled by each area's step; mounted when the
  // listeners open. The rest of the route list answers 404.
  api::RouteSet routes;

  // Tasks outside the job wait group.
  core::CancelFunc saverCancel;
  std::thread saver;
  core::Context recCtx;
  core::CancelFunc recCancel;
  std::thread recTask;
  std::thread haltTask;

  // The job context and the wait group of background jobs.
  core::Context jobCtx;
  core::CancelFunc jobCancel;
  std::vector<std::thread> jobs;

  // Releases held momentary controls and drains running writes (the write service's
  // Shutdown); empty while no write service exists.
  std::function<void(const core::Context&, core::Duration)> releaseHolds;

  Once holdsRelease;
  Once pollingHalt;
  Once jobStop;
  Once recorderStop;

  EndSteps end;
};

// What a start-up step is given besides the run state.
struct StepEnv {
  const core::Context& ctx;
  const config::Config& cfg;
  const core::Logger& log;
  const BuildInfo& build;
  const std::string& dataDir;
  const AppHooks& hooks;
  // Asks the application to restart (the user's name); empty when the server cannot
  // restart itself (run from the command line, or one of a redundant pair).
  std::function<void(std::string)> restart = {};
  std::string logPath = {};  // the live log file
  // The application's files of the support bundle (App::Diagnostics).
  std::function<Err(BundleWriter&)> diagnostics = {};
  // Inside a redundant pair: whether this server may write to devices now.
  std::function<bool()> writesAllowed = {};
  // The application's OPC UA client certificate store; none: one of the run's own.
  std::shared_ptr<driver::opcua::CertStore> opcuaCerts = {};
};

// Starts fn as a supervised background job in the job wait group.
void StartJob(runState& s, const core::Logger& log, std::function<void(const core::Context&)> fn);

// Go's text of a whole or fractional number of seconds ("1s", "1.5s").
std::string SecondsText(core::Duration d);

}  // namespace kel::app
