// The local PostgreSQL server of a plant server: where its programs and data folder
// are, starting and stopping it (directly with pg_ctl or through a service of the
// service manager), the local superuser connection, and the replication work of a
// redundant pair on top (prepare, promote, export, follow, seed, figures).
//
// On this platform the PostgreSQL server programs refuse to run as root: a process
// running as root runs initdb, pg_ctl, postgres, pg_rewind and pg_basebackup as the
// "postgres" account, and the data folder belongs to that account.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
namespace kel::store {
class Conn;
class Pool;
}  // namespace kel::store

namespace kel::pgha {

// --- The account of the server programs -------------------------------------------

struct Account {
  bool other = false;  // the programs run as another account than this process
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};
// This process's account, or "postgres" when it runs as root; an error when that
// account does not exist.
Result<Account> ServerAccount();

// File permissions of the database's files: folders and files owned by whoever must
// use them, never readable by others.
class Protect {
 public:
  virtual ~Protect() = default;
  // The folder belongs to the server account, 0700.
  virtual Err GrantAccess(const std::string& folder) = 0;
  // The server account may read file: group read (0640) for its group when it is
  // another account than this process's; nothing otherwise.
  virtual Err GrantRead(const std::string& file) = 0;
  // A file this process wrote into the data folder belongs to the server account.
  virtual Err Own(const std::string& path) = 0;
};
// The real permissions of this computer.
Protect& SystemProtect();

// --- Services ---------------------------------------------------------------------

// Service states, numbered as service managers number them.
inline constexpr int kStopped = 1;
inline constexpr int kStartPending = 2;
inline constexpr int kStopPending = 3;
inline constexpr int kRunning = 4;

// "the service is already running", "the service does not exist", "the service is not
// active"; told apart with kel::Is.
const Err& ErrAlreadyRunning();
const Err& ErrNoService();
const Err& ErrNotActive();

// How a service is started: the program, its arguments and its names.
struct ServiceConfig {
  std::string program;
  std::vector<std::string> args;
  std::string displayName;
  std::string description;
  bool delayedStart = true;
  std::string user;  // empty: the manager's default account
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<int> State() = 0;
  virtual Err Start() = 0;
  virtual Err Stop() = 0;
  // Restart 10 s after a failure, at most three times a day.
  virtual Err SetRecovery() = 0;
  // Re-points the service at c; everything else stays as it is.
  virtual Err UpdateConfig(const ServiceConfig& c) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether the service manager can be reached.
  virtual Err Connect() = 0;
  // ErrNoService when there is no such service.
  virtual Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  // Registers name as a service that runs c, started at boot.
  virtual Err Register(std::string_view name, const ServiceConfig& c) = 0;
};
// systemd through the platform's service host.
ServiceControl& SystemServices();

// A service manager in memory for tests: each service follows its script.
class FakeServices final : public ServiceControl {
 public:
  struct Script {
    bool exists = true;
    int state = kStopped;
    bool reaches = true;    // a start or stop reaches its state
    Err startErr, stopErr;  // returned by Start and Stop (ErrAlreadyRunning, ...)
    Err recoveryErr;        // returned by SetRecovery
    int starts = 0, stops = 0, recoveries = 0, updates = 0;
    ServiceConfig config;
  };
  Err connectErr;
  void Set(std::string name, Script s);
  Script Get(std::string_view name);

  Err Connect() override { return connectErr; }
  Result<std::unique_ptr<Service>> Open(std::string_view name) override;
  Err Register(std::string_view name, const ServiceConfig& c) override;

 private:
  friend class fakeService;
  std::mutex mu_;
  std::map<std::string, Script, std::less<>> scripts_;
};

// Opens the service and drives it into target with action: nothing when it is there
// already; else the action, then the state polled every 250 ms for up to 120 s (on
// clock), ending early when ctx does.
Err ServiceDo(const core::Context& ctx, ServiceControl& sc, const core::Clock& clock,
              std::string_view name, int target, const std::function<Err(Service&)>& action);

// --- Programs ---------------------------------------------------------------------

// Finds a PostgreSQL program: in dir when not empty, then pgsql/bin beside this
// program, then Debian's PostgreSQL 15 folder, then the search path; empty when none.
using ToolFunc = std::function<std::string(std::string_view dir, std::string_view name)>;
std::string Tool(std::string_view dir, std::string_view name);

// Runs program (found by tool in bin) with args; as the server account when asServer
// and that is another one. Output of both streams goes to output (may be null).
// Errors: "exit status N", "ended by signal N", "not found", or why it did not start.
Err RunProgram(const core::Context& ctx, const ToolFunc& tool, std::string_view bin,
               std::string_view program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv, bool asServer, std::string* output);

// Every occurrence of secret in text replaced by "…" (an empty secret changes nothing).
std::string Hide(std::string text, std::string_view secret);

// The port of a PostgreSQL URL; 5432 when it has none or does not parse.
int PortOf(std::string_view url);

// text as a standard SQL string literal: in single quotes, each quote doubled.
std::string Literal(std::string_view text);

// One setting of the server, or one option of a connection string.
struct Setting {
  std::string name;
  std::string value;
  bool operator==(const Setting&) const = default;
};

// The options of a keyword/value connection string in their order; an error for one
// that does not parse (a URI among them).
Result<std::vector<Setting>> ParseConnInfo(std::string_view conninfo);
// The options as a connection string, every value quoted.
std::string ConnInfo(const std::vector<Setting>& options);

// --- Replication figures ----------------------------------------------------------

struct Replication {
  bool Primary = false;
  bool Streaming = false;
  int64_t LagBytes = 0;
  int64_t LagMs = 0;    // JSON only when not 0
  std::string Partner;  // JSON only when not empty
  // WAL positions as byte offsets, for the pair's watch of the copy (not in JSON). On a
  // primary: its own WAL end and, of the streaming standby, what it has flushed and
  // replayed; on a standby: what it has received (WALPos) and replayed.
  int64_t WALPos = 0;
  int64_t FlushPos = 0;
  int64_t ReplayPos = 0;
};
void WriteJSON(core::JsonWriter& w, const Replication& r);
std::string ReplicationJSON(const Replication& r);

// --- The cluster ------------------------------------------------------------------

inline constexpr std::string_view kReplRole = "tolvane_repl";
inline constexpr std::string_view kHBABegin = "# Tolvane redundancy begin";
inline constexpr std::string_view kHBAEnd = "# Tolvane redundancy end";

// A local superuser connection; closed when the value goes.
struct Local {
  std::unique_ptr<store::Pool> pool;
  std::unique_ptr<store::Conn> conn;
  Local();
  Local(Local&&) noexcept;
  ~Local();
};

struct Cluster {
  std::string Bin;      // folder of the PostgreSQL programs
  std::string Data;     // data folder
  std::string Service;  // service of the server; empty: pg_ctl
  int Port = 5432;
  int PartnerPort = 0;  // 0: Port
  std::string StartOptions;
  std::string SuperPass;
  std::string ReplPass;
  std::string Name;
  // The pair's failover time-out: the replication's own time-outs follow it. Zero:
  // PostgreSQL's defaults stay.
  core::Duration FailoverTimeout{};
  core::Logger Log;  // empty: the process-wide logger

  // Stand-ins of the platform; null or empty: the real ones.
  ServiceControl* Services = nullptr;
  pgha::Protect* Protection = nullptr;
  const core::Clock* Clock = nullptr;
  ToolFunc Tools;

  // Ends with the server accepting the superuser's connection (and, with a failover
  // time-out, the replication time-outs set from it).
  Err Start(const core::Context& ctx) const;
  // Ends with the server stopped; a stopped server succeeds.
  Err Stop(const core::Context& ctx) const;
  // Whether the local connection opens and answers within 1 s.
  bool Ping(const core::Context& ctx) const;

  // The superuser URL of the local server.
  std::string superDSN() const;
  // Opens the local connection (5 s).
  Result<Local> connect(const core::Context& ctx) const;
  // Runs one PostgreSQL program from Bin; "%s: %w\n%s" on failure, ReplPass hidden.
  Err run(const core::Context& ctx, std::string_view program,
          const std::vector<std::string>& args) const;

  // --- Replication ---
  Err Prepare(const core::Context& ctx, std::string_view partner) const;
  Result<bool> InRecovery(const core::Context& ctx) const;
  Err Promote(const core::Context& ctx) const;
  // files written so far are returned beside a failure through files.
  Err Export(const core::Context& ctx, const std::string& folder,
             std::vector<std::string>& files) const;
  Err Follow(const core::Context& ctx, std::string_view partner) const;
  Err SeedFrom(const core::Context& ctx, std::string_view partner, std::string_view cert) const;
  Result<std::string> PairCert() const;
  Err ReplicationStatus(const core::Context& ctx, Replication& out) const;
  Result<std::string> CurrentLSN(const core::Context& ctx) const;
  Err WaitReplayed(const core::Context& ctx, std::string_view lsn, core::Duration timeout) const;
  // Sets the server's replication time-outs from FailoverTimeout and, on a standby, the
  // TCP time-outs of its connection to the partner; reloads the settings when one
  // changed. Nothing without a failover time-out.
  Err ApplyTimeouts(const core::Context& ctx) const;

  // The pieces, for tests.
  Err ensureCert() const;
  Err writeHBA(std::string_view partner) const;
  std::string partnerConn(std::string_view partner) const;
  // What ApplyTimeouts sets on the server, and the TCP options of the partner connection.
  std::vector<Setting> serverTimeouts() const;
  std::vector<Setting> connTimeouts() const;
  Err baseBackup(const core::Context& ctx, std::string conn) const;

  core::Logger logger() const;
  const core::Clock& clock() const;
  pgha::Protect& protect() const;
  ServiceControl& services() const;
  ToolFunc tools() const;
  bool asServer(std::string_view program) const;
};

}  // namespace kel::pgha
