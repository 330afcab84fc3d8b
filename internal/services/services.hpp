// The named managed services of the server (polling, logging, alarms, ...): each run
// under core::Supervise on its own thread with a cancel of its own, stopped and started
// by administrators, ended by the application at shut-down.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/core/log.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::services {

// Fixed errors, told apart with kel::Is.
const Err& ErrNoSuchService();  // "no such service"
const Err& ErrShuttingDown();   // "the server is shutting down"
const Err& ErrStillStopping();  // "the service is still stopping"

// A service's refusal to stop; its text is the reason alone, which the diagnostics API
// shows to the person (409 SERVICE_BUSY).
struct RefusedError final : ErrorValue {
  std::string Reason;
  explicit RefusedError(std::string reason) : Reason(std::move(reason)) {}
  std::string Text() const override { return Reason; }
};
inline Err Refused(std::string reason) { return Err::Of(RefusedError(std::move(reason))); }

// Runs until its context ends.
using RunFunc = std::function<void(const core::Context&)>;
// An error refuses a stop by a person (normally Refused(...)). Called with the manager's
// lock held: it must be quick and must not call the manager.
using GuardFunc = std::function<Err()>;
// (service id, "stopped" or "started", user name); called without the lock.
using RecordFunc =
    std::function<void(std::string_view id, std::string_view event, std::string_view user)>;

struct Spec {
  std::string ID;
  RunFunc Run;
  GuardFunc Guard;  // may be empty
};

// One row of List. JSON: id, state ("running", "stopping", "stopped"), since,
// stoppedBy (left out when empty), lastStoppedAt (left out when none).
struct Status {
  std::string id;
  std::string state;
  core::WallTime since{};
  std::string stoppedBy;
  std::optional<core::WallTime> lastStoppedAt;
};
void WriteJSON(core::JsonWriter& w, const Status& s);

struct ManagerOptions {
  const core::Clock* clock = nullptr;  // null: the real clock
  // How long a person's stop waits for the run to end.
  core::Duration stopWait = std::chrono::seconds(15);
};

class Manager {
 public:
  Manager(core::Logger log, RecordFunc record, ManagerOptions opt = {});
  // Closes the manager (ending every run) when Close was not called.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers a service and launches it at once. A taken id is refused; after Close the
  // service is listed as stopped and not launched.
  Err Add(std::string id, RunFunc run, GuardFunc guard = {});

  // On behalf of a person. Stop answers a guard's refusal unchanged, and
  // ErrStillStopping when the run has not ended within the stop wait (the state then
  // stays "stopping" until it does).
  Err Stop(std::string_view id, std::string_view user);
  Err Start(std::string_view id, std::string_view user);
  Err Restart(std::string_view id, std::string_view user);
  // StopAll asks every running service's guard first and stops nothing on a refusal.
  Err StopAll(std::string_view user);
  Err StartAll(std::string_view user);
  Err RestartAll(std::string_view user);

  // The services in registration order.
  std::vector<Status> List() const;

  // Ends one run for the application's shut-down and waits for it without a limit. The
  // state is left as it is; nothing is logged or recorded. An unknown id returns at once.
  void Halt(std::string_view id);
  // Ends every run and waits for all; afterwards the person's operations are refused.
  void Close();

 private:
  struct Run;
  struct Item;
  enum class State { Running, Stopping, Stopped };
  static std::string_view stateName(State s);

  Item* findLocked(std::string_view id) const;
  Err launchLocked(Item& it);
  void runTask(Item* it, std::shared_ptr<Run> run);
  Err waitStopped(const std::shared_ptr<Run>& run) const;
  Err guardLocked(const Item& it) const;

  core::Logger log_;
  RecordFunc record_;
  const core::Clock& clock_;
  core::Duration stopWait_;

  std::mutex closeMu_;  // one Close at a time joins the threads
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::unique_ptr<Item>, std::less<>> items_;
  bool closed_ = false;
};

}  // namespace kel::services
