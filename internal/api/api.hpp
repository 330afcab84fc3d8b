// The API server: the one object behind the HTTP surface (the JSON API under /api/v1,
// the live channels /ws and /ws/live, the browser client everywhere else). The
// application builds it once from ServerDeps and asks Routes for the handler that the
// listeners serve; every API area adds handlers as methods of Server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/http.hpp"
#include "internal/api/identity.hpp"
#include "internal/api/ratelimit.hpp"
#include "internal/api/router.hpp"
#include "internal/api/settings.hpp"
#include "internal/auth/auth.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/json.hpp"
#include "internal/core/log.hpp"

namespace kel::store {
class Q;
class Store;
struct Notification;
}  // namespace kel::store
namespace kel::services {
class Recorder;
}
namespace kel::sqlconn {
class Sealer;
}

namespace kel::api {

class Hub;

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string buildDate;
};

// --- What the server reaches of other subsystems --------------------------------
// Each is borrowed: the application owns it and keeps it alive while the server runs.

// Told when a machine's configuration changed (the poller).
class ConfigListener {
 public:
  virtual ~ConfigListener() = default;
  virtual void MachineChanged(int64_t machineID) = 0;
};

// The tag catalogue: reads all machines and tags again.
class CatalogReloader {
 public:
  virtual ~CatalogReloader() = default;
  virtual kel::Err Reload(const core::Context& ctx) = 0;
};

// The operator access view: rebuilt after pages, grants or machines change.
class AccessReloader {
 public:
  virtual ~AccessReloader() = default;
  virtual kel::Err Reload(const core::Context& ctx) = 0;
};

// The alarm engine: reads its definitions again, without waiting.
class AlarmDefsSignal {
 public:
  virtual ~AlarmDefsSignal() = default;
  virtual void DefsChanged() = 0;
};

// A machine's polling state as the live cache has it.
struct LiveMachineStatus {
  std::string status;  // "unknown", "online", "offline", "disabled"
  std::string errorCode;
  int64_t lastSeenMs = 0;  // Unix milliseconds, 0 when never
  int64_t latencyMs = 0;
};
class MachineStates {
 public:
  virtual ~MachineStates() = default;
  virtual std::optional<LiveMachineStatus> MachineStatus(int64_t machineID) const = 0;
};

// The page service as requireHMI sees it: present or not (its operations come with
// the page area).
class PageService {
 public:
  virtual ~PageService() = default;
};

// The redundancy view of a pair, set after construction for a pair's server.
class Redundancy {
 public:
  virtual ~Redundancy() = default;
  // scheme "://" host of every partner address; added to the policy's connect-src.
  virtual std::vector<std::string> PartnerOrigins() const = 0;
  // This server's name in the pair.
  virtual std::string ServerName() const = 0;
  // The pair's status record as one JSON object, passed through unchanged.
  virtual std::string Status(const core::Context& ctx) const = 0;
  // Starts a planned switchover in the pair's own tasks; the refusal when it cannot.
  virtual kel::Err Switchover(const core::Context& ctx) const = 0;
};

// The write service's switch for operator control. Thread-safe.
class WriteSwitch {
 public:
  virtual ~WriteSwitch() = default;
  virtual bool Enabled() const = 0;
  // Switching off also releases every active momentary hold (in the background).
  virtual void SetEnabled(bool on) = 0;
};

// The API's request rates; only tests and benchmarks change them.
struct APILimits {
  double rate = 50;
  double burst = 200;
};

struct ServerDeps {
  BuildInfo build;
  std::string site;
  core::Logger log;  // none: the process's default logger
  store::Store* store = nullptr;
  const auth::Tokens* tokens = nullptr;
  SessionStore* sessions = nullptr;
  ConfigListener* listener = nullptr;
  CatalogReloader* catalog = nullptr;
  AccessReloader* access = nullptr;
  PageService* pages = nullptr;
  AlarmDefsSignal* alarms = nullptr;
  MachineStates* live = nullptr;
  int64_t idleDefault = 0;   // minutes; below 1 counts as 30
  int64_t sessionHours = 0;  // 0 or less: 12
  std::string dataDir;
  // Password re-confirmation failures, shared with the write gate; none: a throttle of
  // 5 failures and 15 minutes of the server's own.
  auth::Throttle* rechecks = nullptr;
  const core::Clock* clock = nullptr;  // none: the real clock
  APILimits limits;
  WriteSwitch* writes = nullptr;         // none: no write service (control counts as on)
  services::Recorder* events = nullptr;  // none: switch changes are not recorded
  SupportContact support;                // trimmed, defaults filled
  // Seals the passwords of outside SQL connections; made once from auth.jwtSecret.
  std::shared_ptr<const sqlconn::Sealer> sqlSealer;
};

// The connection state of one machine in machine lists and views.
struct MachineStatus {
  std::string status;
  std::optional<core::WallTime> lastSeen;
  std::optional<int64_t> latencyMs;
  std::string errorCode;
};

// {"status", "lastSeen" (RFC 3339 or null), "latencyMs" (or null), "errorCode"}.
void WriteMachineStatus(core::JsonWriter& j, const MachineStatus& st);

// Where the API areas add their routes; Routes builds the groups around them.
struct RouteHooks {
  std::function<void(Router&)> open;      // no sign-in
  std::function<void(Router&)> ext;       // /ext, API keys (its filter comes with it)
  std::function<void(Router&)> signedIn;  // requireAuth
  std::function<void(Router&)> app;       // /app: requireAuth, requireHMI
  std::function<void(Router&)> sql;       // requireAuth and the outside-database filter
  std::function<void(Router&)> admin;     // /admin: requireAuth, requireAdmin
  std::function<void(Router&)> adminHMI;  // /admin with requireHMI in addition
  Handler ws;                             // GET /ws after requireAuth
  Handler wsLive;                         // GET /ws/live after requireAuth, requireAdmin
};

class Server {
 public:
  explicit Server(ServerDeps deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole tree: root filters, /api/v1 and its groups, /api/* (moved), /ws,
  // /ws/live and the browser client for everything else. Call once, after
  // SetRedundancy; the result is kept as self() and refers to this server, which must
  // outlive it.
  Handler Routes(Handler web, const RouteHooks& hooks = {});
  const Handler& self() const { return self_; }
  void SetRedundancy(const Redundancy* r) { redundancy_ = r; }
  // The pair this server is one of; null on a single server.
  const Redundancy* redundancy() const { return redundancy_; }
  // The live channel's hub, set by the application once both exist; PagesChanged
  // re-runs its subscriptions.
  void SetHub(Hub* h) { hub_ = h; }

  // Reloads after machines or tags changed (id 0: several or none in particular).
  void machineChanged(int64_t machineID);
  MachineStatus machineStatus(int64_t machineID, bool enabled) const;
  // The page service's listener.
  void PagesChanged(const core::Context& ctx);

  // --- Answers (respond.hpp) ---
  // As api::fail, and a throttle's lock of the account changes (accounts::Locked) as
  // tooManyAttempts.
  void fail(Response& w, const Request& r, const kel::Err& err) const;

  // --- Sessions and identity ---
  kel::Err newSession(Response& w, const Request& r, const User& u);
  kel::Err setCookie(Response& w, const Request& r, std::string_view name,
                     std::string_view sessionID, int64_t userID, core::WallTime expiry) const;
  void clearCookie(Response& w, const Request& r) const;
  core::Duration sessionTTL() const;

  // The one rule of what a session may do, for a row just read from the database and for
  // one remembered through an outage alike (session.cpp). The code is empty when the
  // session is admitted to path.
  struct AdmitFor {
    int64_t tokenUser = 0;              // the user id the cookie's token names
    std::string_view path;              // what is asked for ("/ws" for the live channel)
    const User* connectedAs = nullptr;  // a live connection: the account as it connected
  };
  struct Admission {
    // "UNAUTHENTICATED" or "SESSION_IDLE": not signed in. "PASSWORD_CHANGE_REQUIRED" or
    // "DATABASE_UNAVAILABLE" (remembered, for a path that needs the database): signed
    // in, not for this path.
    std::string code;
    bool endRow = false;  // the session ends here (idle, a kiosk session's age)
    bool signedIn() const {
      return code.empty() || code == "PASSWORD_CHANGE_REQUIRED" || code == "DATABASE_UNAVAILABLE";
    }
  };
  Admission admit(const Session& s, const User& u, const AdmitFor& a) const;

  struct SessionCheck {
    Session session;
    User user;
    std::string tokenID;    // the session the cookie names, when this server signed it
    int64_t tokenUser = 0;  // and the account it names
    std::string refusal;    // "UNAUTHENTICATED", "SESSION_IDLE" or empty
    std::string denied;     // signed in, but refused for the request's path (admit's code)
    kel::Err err;           // a failure to read the session; no refusal then
    std::optional<core::WallTime> renewedTo;  // the session was touched: the cookie's expiry
  };
  // The request's session under admit for its path. touch: renew the session when due
  // (a signed-in request).
  SessionCheck sessionUser(const Request& r, bool touch = false);
  Middleware requireAuth();
  Middleware requireHMI() const;
  static Handler requireAdmin(Handler next);

  // A live connection's re-check of its session: read again (within limit), or while
  // the database does not answer the session as last verified (known, as it connected
  // when nothing newer is remembered), under admit for path. confirmed: the database
  // answered.
  struct Recheck {
    std::string code;  // admit's code; "UNAUTHENTICATED" for a session gone
    bool confirmed = false;
    // Refused after a change of the account was heard: the connection ends as an account
    // change ends it where it is made.
    bool accountChanged = false;
    Session session;
    User user;
  };
  Recheck recheckSession(const core::Context& ctx, const Session& known, const User& knownUser,
                         const User& connectedAs, std::string_view path,
                         core::Duration limit) const;
  // Whether this server heard of an end of s, or a change of its account, since s was
  // read: a connection admitted on s checks it again at once (the notice may have come
  // before the connection could be told).
  bool heardOfSince(const Session& s) const;

  // --- Ending and narrowing sessions: the one way, each also drops what this server
  // remembers of them (session_end.cpp) ---
  // Sign-out of the request's session (sc of sessionUser): when it names a session still
  // good, or one that could not be read, the session and its family are refused here at
  // once and deleted (with the audit entry) now or, while the database does not answer,
  // as soon as it does. Gives the account and the sessions whose connections end now;
  // none when the request had no session to end.
  struct SignedOut {
    int64_t userID = 0;
    std::vector<std::string> sessions;
  };
  std::optional<SignedOut> signOut(const core::Context& ctx, const SessionCheck& sc);
  // Deletes every session of the account except keepID, on q (the caller's transaction
  // or the pool).
  kel::Err EndUserSessions(const core::Context& ctx, store::Q& q, int64_t userID,
                           std::string_view keepID = {});
  // A change of the account that narrows what its sessions may do (its role, kiosk flag,
  // disabling, its support access, the directory's refusal), made or about to be made.
  void AccountChanged(int64_t userID);
  // The task that hears of every end of a session and change of an account made
  // anywhere on the database (this or another server, the command line, SQL), for as
  // long as its context lasts. From this call on, what the server remembers stands in for
  // the database only while that task hears everything. Run it once, on a task of its own.
  std::function<void(const core::Context&)> SessionWatch();

  // --- Idle sign-out ---
  struct IdleRule {
    bool enabled = false;
    core::Duration after{0};
  };
  IdleRule IdlePolicy() const;
  IdleRule idleFor(const User& u) const;
  bool idledOut(core::WallTime lastSeen, const User& u) const;

  // --- Runtime settings (settings.hpp; loaded in server_settings.cpp) ---
  // The record last published, or the defaults. Replaced atomically as a whole.
  std::shared_ptr<const RuntimeSettings> runtimeSettings() const;
  // Publishes s (and works out its frame sources once).
  void SetRuntimeSettings(RuntimeSettings s);
  // Builds the record from the defaults and the stored rows and publishes it; a read
  // error is returned and the published record stays.
  kel::Err LoadSettings(const core::Context& ctx);
  // Whether url lies under one of the allowed addresses, in list order.
  bool URLAllowed(std::string_view url) const;
  // The runtime site name trimmed, else the configured one.
  std::string runtimeSiteName() const;
  // The writes switch: the write service's state, true without one.
  bool writesEnabled() const;
  // Applies a change of the writes switch: the service, the time of the change, the
  // banner and the system event.
  void applyWritesEnabled(bool on, std::string_view user);
  // The last change of the writes switch, or the start time.
  core::WallTime controlSince() const;
  bool hasWriteSwitch() const { return writes_ != nullptr; }
  Hub* hub() const { return hub_; }
  store::Store* store() const { return store_; }
  const SupportContact& support() const { return support_; }
  // The sealer of outside-database passwords; null when none was given.
  const sqlconn::Sealer* sqlSealer() const { return sqlSealer_.get(); }

  const core::Logger& log() const { return log_; }
  const BuildInfo& build() const { return build_; }
  const std::string& site() const { return site_; }
  // The data folder (audit.anchor and friends); empty when none.
  const std::string& dataDir() const { return dataDir_; }
  const core::Clock& clock() const { return *clock_; }
  core::WallTime started() const { return started_; }
  RateLimiter& limiter() { return limiter_; }
  RateLimiter& accountLimiter() { return accountLimiter_; }
  RateLimiter& hintLimiter() { return hintLimiter_; }
  auth::Throttle& throttle() { return throttle_; }
  auth::Throttle& loginLock() { return loginLock_; }
  auth::Throttle& rechecks() { return *rechecks_; }

 private:
  const core::Clock* clock_;
  core::WallTime started_;
  BuildInfo build_;
  std::string site_;
  core::Logger log_;
  store::Store* store_;
  const auth::Tokens* tokens_;
  // Unique across the servers of the process: the tokens this server verified are
  // remembered under it (session.cpp).
  static uint64_t nextSerial();
  const uint64_t serial_ = nextSerial();
  SessionStore* sessions_;
  // The session gate's state: what it remembers, whether the database answers, and the
  // sign-outs waiting for it (session.cpp).
  struct Gate;
  static std::shared_ptr<Gate> newGate(const ServerDeps& deps, const core::Clock& clock,
                                       const core::Logger& log);
  void watchSessions(const core::Context& ctx);
  void heardSessionNotices(const std::vector<store::Notification>& notes);
  std::shared_ptr<Gate> gate_;
  auth::Throttle throttle_;
  auth::Throttle loginLock_;
  std::unique_ptr<auth::Throttle> ownRechecks_;
  auth::Throttle* rechecks_;
  RateLimiter limiter_;
  ConfigListener* listener_;
  CatalogReloader* catalog_;
  AccessReloader* access_;
  PageService* pages_;
  AlarmDefsSignal* alarms_;
  MachineStates* live_;
  // The settings with their frame-src text, worked out once per change.
  struct Runtime {
    std::shared_ptr<const RuntimeSettings> settings;
    std::string frameSrc;
  };
  std::atomic<std::shared_ptr<const Runtime>> runtime_;
  std::atomic<std::shared_ptr<const core::WallTime>> controlChanged_;
  WriteSwitch* writes_;
  services::Recorder* events_;
  SupportContact support_;
  std::shared_ptr<const sqlconn::Sealer> sqlSealer_;
  std::shared_ptr<const Runtime> defaults_;
  int64_t idleDefault_;
  int64_t sessionHours_;
  std::string dataDir_;
  const Redundancy* redundancy_ = nullptr;
  Hub* hub_ = nullptr;
  RateLimiter accountLimiter_;
  RateLimiter hintLimiter_;
  Handler self_;
};

std::unique_ptr<Server> NewServer(ServerDeps deps);

}  // namespace kel::api
