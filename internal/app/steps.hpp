// The start-up steps of the server, one function per subsystem, each in its own file.
// Run (app.cpp) calls them in the server's fixed order; each builds its part into the
// run state, arranges the end steps that undo it, and hands its API handlers to
// s.routes. A step's error ends the start-up (the end steps arranged so far run).
#pragma once

#include "internal/app/state.hpp"

namespace kel::app {

// Secret boxes, the database, migrations and the one-time sealing passes.
Err StartDatabase(const StepEnv& env, runState& s);
// Server name, the system-event recorder, the last stop and the service manager.
Err StartServices(const StepEnv& env, runState& s);
// Holds a managed service built by a step until RegisterServices.
void AddLater(runState& s, std::string id, std::function<void(const core::Context&)> run);
// Registers and starts the held services in the fixed order (alarms, notifications,
// reports, backups, updates, recipes, maintenance, energy), any other after them.
Err RegisterServices(runState& s);
// Catalog, broker, simulator host, live cache, drivers, the poller as "polling", the
// password re-check throttle and the release of held controls.
Err StartAcquisition(const StepEnv& env, runState& s);
// The drivers of every protocol this build has, in one list; the OPC UA driver gets the
// process's client certificate store.
Err RegisterDrivers(driver::Registry& r, std::shared_ptr<driver::opcua::CertStore> opcuaCerts);
// The resource monitor.
void StartMonitor(const StepEnv& env, runState& s);
// Session tokens, the API server, the live-channel hub and the account routes.
// 34. The remote-access client, when configured: built before the API server (its
// switch set from the stored setting), run once the route tree exists.
void StartRemote(const StepEnv& env, runState& s);
void RunRemote(const StepEnv& env, runState& s, const api::Handler& handler);
// The accounts' public address for links: the relay's while the tunnel is not paused.
std::function<std::string()> RemotePublicURLHook(runState& s);
// Once the accounts, the hub and the write service exist: the remote-access switch and
// the support account routes.
void WireRemoteAccess(runState& s);
Err StartAPI(const StepEnv& env, runState& s);
// What the API server takes of the system area before it is built: the writes switch,
// the system-event recorder and the support contact.
void SystemServerDeps(const StepEnv& env, runState& s, api::ServerDeps& deps);
// Right after the API server is built: the runtime settings loaded (an error ends the
// start) and the page checks' address rule.
Err StartSystem(const StepEnv& env, runState& s);
// Once the health routes exist: the settings, help and diagnostics routes with the
// service manager, recorder, resource monitor, log path and restart hook.
void WireSystem(const StepEnv& env, runState& s);
// The update manager as the managed service "updates" and its routes; a folder that
// cannot be made ends the start.
Err StartUpdates(const StepEnv& env, runState& s);
// The sealer of outside-database passwords, from the server secret.
void SQLServerDeps(const StepEnv& env, api::ServerDeps& deps);
// The outside-database routes.
void WireSQL(const StepEnv& env, runState& s);
// The backup runner as the managed service "backups" (failures told through the
// notifier) and its routes.
Err StartBackups(const StepEnv& env, runState& s);
// The redundancy routes: the pair's status and switchover, the failover ticket and its
// sign-in (a single server answers that it is none).
void StartRedundancyRoutes(runState& s);
// The machine, line and simulator routes.
Err StartMachines(const StepEnv& env, runState& s);
// The data tables routes (the service "logging" attaches the manager while it runs).
void StartDataTables(const StepEnv& env, runState& s);
// The history routes, with the access view and the logging manager attached, and the
// background exports in the data folder (stale jobs failed first).
void StartHistory(const StepEnv& env, runState& s);
// The recorder's writer task.
void StartRecorder(const StepEnv& env, runState& s);
// Resource samples, heartbeat, state watch, event pruning, system tags, session
// clean-up, audit anchor and disk guard.
void StartBackgroundJobs(const StepEnv& env, runState& s);
// The assistant: the AI-key box from the server secret, the conversations, the relay
// post over the Skyloft client (absent when its address is "off") and the routes.
void WireAssistant(const StepEnv& env, runState& s);

// The demo plant over the machines area's addSimulated, the simulator host, the page
// service, the catalogue, the notifier, the alarm engine and the logging manager, and its
// routes. Needs the machines, reports and page steps.
void StartDemoPlant(const StepEnv& env, runState& s);

}  // namespace kel::app
