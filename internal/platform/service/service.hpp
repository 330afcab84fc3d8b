// The service host of this platform: a program runs in the foreground under a
// supervisor (systemd, or anything that restarts a process that exits with a failure)
// and is told to stop by signals; systemd units are installed, removed, started,
// stopped and re-pointed through systemctl. Nothing here knows which program it hosts.
//
//   auto sigs = service::SignalSet::Open({SIGTERM, SIGINT});  // before threads start
//   int sig = (*sigs)->Wait();                                // 0 once Close was called
//
//   Err e = service::RunForeground(program);      // Start, then Stop on SIGTERM
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::service {

// Takes a set of signals away from their default action while it lives: they are
// blocked in the thread that makes it (and so in every thread started afterwards) and
// read through a signalfd. Destruction discards signals that arrived unread and
// restores the thread's previous mask. Make and destroy it on the same thread.
class SignalSet {
 public:
  static Result<std::unique_ptr<SignalSet>> Open(const std::vector<int>& signals);
  ~SignalSet();
  SignalSet(const SignalSet&) = delete;
  SignalSet& operator=(const SignalSet&) = delete;

  // Waits for one of the signals and gives its number; 0 once Close was called.
  int Wait();
  // Wakes a waiting Wait, and every later one, with 0. Any thread.
  void Close();

 private:
  SignalSet() = default;
  int sigfd_ = -1;
  int wakefd_ = -1;
  sigset_t set_{};
  sigset_t old_{};
};

// What the host runs. Start returns at once with the work running on a task of its
// own; Stop and Shutdown end it, Stop with the ordinary wait, Shutdown with the short
// wait of a system going down. Each is called at most once, Stop or Shutdown only
// after a Start that succeeded.
class Program {
 public:
  virtual ~Program() = default;
  virtual Err Start() = 0;
  virtual Err Stop() = 0;
  virtual Err Shutdown() = 0;
};

struct HostSignals {
  std::vector<int> stop = {SIGTERM, SIGINT, SIGHUP};
  // The system is going down: SIGPWR, which init sends on a power failure.
  std::vector<int> shutdown = {SIGPWR};
};

// Runs program in the foreground: blocks the signals, calls Start (its error is
// returned), then waits for the first signal and calls Stop or Shutdown, returning
// its error. Later signals are swallowed until it returns.
Err RunForeground(Program& program, const HostSignals& signals = {});

// --- systemd -----------------------------------------------------------------------

// One service as the service manager keeps it.
struct Definition {
  std::string name;         // "Tolvane"; the unit is the lower-cased name + ".service"
  std::string displayName;  // systemd's Description=
  std::string description;  // a comment line of the unit
  std::string program;      // absolute path
  std::vector<std::string> args;
  std::vector<std::string> dependencies;  // service names; ".service" added when missing
  std::chrono::seconds restartDelay{10};
  // The time the manager grants a stop before it kills the process.
  std::chrono::seconds stopTimeout{30};
  // Start once the network is up rather than as early as possible.
  bool delayedStart = true;
  // The account the program runs as; empty: the manager's.
  std::string user;
  // Restarts allowed within a day; 0: no limit.
  int startLimitBurst = 0;
};

struct SystemdOptions {
  std::string unitDir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  // Exists only while systemd runs the system (sd_booted).
  std::string runtimeDir = "/run/systemd/system";
};

// "systemd is not running on this computer" (callers tell it apart with kel::Is).
const Err& ErrNoSystemd();
// "the service does not exist"
const Err& ErrNoService();
// "the service exists already"
const Err& ErrServiceExists();

class Systemd {
 public:
  explicit Systemd(SystemdOptions opt = {}) : opt_(std::move(opt)) {}

  bool Present() const;
  static std::string UnitName(std::string_view service);
  std::string UnitPath(std::string_view service) const;
  // The unit file of d.
  static std::string UnitFile(const Definition& d);

  // Writes the unit, reloads systemd and enables the unit. ErrServiceExists when
  // a unit file is there already.
  Err Install(const Definition& d);
  // Stops and disables the unit, removes its file and reloads systemd.
  Err Uninstall(std::string_view service);
  Err Start(std::string_view service);
  Err Stop(std::string_view service);
  Err Restart(std::string_view service);
  // Re-points an existing unit at d's program and arguments, with d's description,
  // restart policy and start order; every other line of the file is kept.
  Err Update(const Definition& d);

 private:
  Err ready() const;
  Err readyUnit(std::string_view service) const;
  Err systemctl(const std::vector<std::string>& args) const;

  SystemdOptions opt_;
};

// One word of an ExecStart= line, quoted where systemd would split or expand it.
std::string QuoteExecArg(std::string_view arg);

}  // namespace kel::platform::service
