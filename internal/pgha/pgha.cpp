// The local server's process and service control: the account and permissions of its
// files, running its programs, starting and stopping it, the superuser connection.
#include "internal/pgha/pgha.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/backup/backup.hpp"
#include "internal/backup/child.hpp"
#include "internal/store/store.hpp"

namespace kel::pgha {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectWait = 5s;
constexpr auto kPingWait = 1s;
// The same 120 seconds are written out in the pg_ctl arguments and as "2 minutes" in Start's error
// text, so change them together. ServiceDo uses it for stopping as well.
constexpr auto kStartWait = 120s;
constexpr auto kStartPoll = 500ms;

// --- Permissions ------------------------------------------------------------------

class systemProtect final : public Protect {
 public:
  // The owner changes only when this process is root and the server runs under another account.
  // The mode is set in both cases: 0700 shuts out everyone but the owner, and PostgreSQL insists
  // on tight permissions for its data directory.
  Err GrantAccess(const std::string& folder) override {
    auto acc = ServerAccount();
    if (!acc) return Err::Wrap(acc.err(), "current user");
    if (acc->other && ::chown(folder.c_str(), acc->uid, acc->gid) != 0)
      return Err::Newf("chown {}: {}", folder, std::strerror(errno));
    if (::chmod(folder.c_str(), 0700) != 0)
      return Err::Newf("chmod {}: {}", folder, std::strerror(errno));
    return {};
  }
  // This process stays the owner and the server's group gets read access: 0640 is read and write
  // for the owner, read for the group. With a single account there is nothing to share, so the
  // file is left as it is.
  Err GrantRead(const std::string& file) override {
    auto acc = ServerAccount();
    if (!acc) return Err::Wrap(acc.err(), "current user");
    if (!acc->other) return {};
    if (::chown(file.c_str(), ::getuid(), acc->gid) != 0)
      return Err::Newf("chown {}: {}", file, std::strerror(errno));
    if (::chmod(file.c_str(), 0640) != 0)
      return Err::Newf("chmod {}: {}", file, std::strerror(errno));
    return {};
  }
  // Changes the owner only, never the mode, and does nothing unless the server has an account of
  // its own.
  Err Own(const std::string& path) override {
    auto acc = ServerAccount();
    if (!acc) return Err::Wrap(acc.err(), "current user");
    if (acc->other && ::chown(path.c_str(), acc->uid, acc->gid) != 0)
      return Err::Newf("chown {}: {}", path, std::strerror(errno));
    return {};
  }
};

// These run under the server's account: initdb, pg_ctl and postgres refuse to run as root, and
// files written by pg_rewind or pg_basebackup must belong to the server. Other programs, such as
// pg_dump, run as the calling account.
bool isServerProgram(std::string_view p) {
  return p == "initdb" || p == "pg_ctl" || p == "postgres" || p == "pg_rewind" ||
         p == "pg_basebackup";
}

}  // namespace

// Without root, the server runs as the current user and other stays at its default; the name is
// empty if the user has no passwd entry. As root, the "postgres" account is used and other is set,
// which tells callers to change owners and go through runuser.
Result<Account> ServerAccount() {
  Account a;
  a.uid = ::getuid();
  a.gid = ::getgid();
  if (a.uid != 0) {
    if (const passwd* pw = ::getpwuid(a.uid)) a.name = pw->pw_name;
    return a;
  }
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // getpwnam_r returns 0 for an unknown name too and only leaves found null, so both have to be
  // checked. The strings in pw point into buf, which is why the name is copied before returning.
  if (::getpwnam_r("postgres", &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return Err::New("running as root, and there is no \"postgres\" account for PostgreSQL");
  a.other = true;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.name = pw.pw_name;
  return a;
}

Protect& SystemProtect() {
  static systemProtect p;
  return p;
}

// --- Programs ---------------------------------------------------------------------

std::string Tool(std::string_view dir, std::string_view name) { return backup::Tool(dir, name); }

Err RunProgram(const core::Context& ctx, const ToolFunc& tool, std::string_view bin,
               std::string_view program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv, bool asServer, std::string* output) {
  const std::string path = tool ? tool(bin, program) : Tool(bin, program);
  if (path.empty()) return Err::New("not found");
  std::vector<std::string> argv;
  if (asServer) {
    auto acc = ServerAccount();
    if (!acc) return acc.err();
    if (acc->other) {
      std::string runuser;
      // The first of these paths that can be executed is used.
      for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})
        if (::access(p, X_OK) == 0) {
          runuser = p;
          break;
        }
      if (runuser.empty()) return Err::New("runuser not found (needed to run as postgres)");
      // The "--" ends runuser's own options, so that -D and the like reach the program: runuser -u
      // postgres -- <path> -D <data>.
      argv = {runuser, "-u", acc->name, "--"};
    }
  }
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return backup::RunChild(ctx, argv, extraEnv, output, nullptr);
}

std::string Hide(std::string text, std::string_view secret) {
  // An empty search text is found at every position, so the loop below would never end.
  if (secret.empty()) return text;
  size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), "…");
    // Continues behind the inserted mark, so replaced text is not searched again and even a secret
    // contained in the mark cannot loop forever.
    at += std::string_view("…").size();
  }
  return text;
}

// Falls back to PostgreSQL's default port when the URL cannot be parsed or has no usable port.
int PortOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_port()) return 5432;
  const std::string p(u->port());
  // At most five digits, so n stays at or below 99999 and cannot overflow.
  if (p.empty() || p.size() > 5) return 5432;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 5432;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Doubles single quotes, so it's becomes 'it''s'. Backslashes pass unchanged, which is right while
// standard_conforming_strings is on, the server's default.
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// --- Services ---------------------------------------------------------------------

const Err& ErrAlreadyRunning() {
  // Start matches this with Is and counts it as success.
  static const Err e = Err::New("the service is already running");
  return e;
}
const Err& ErrNoService() {
  static const Err e = Err::New("the service does not exist");
  return e;
}
// The counterpart for Stop, which takes it to mean that the work is already done.
const Err& ErrNotActive() {
  static const Err e = Err::New("the service is not active");
  return e;
}

// Runs the action at most once, then polls until the service reports the target state.
Err ServiceDo(const core::Context& ctx, ServiceControl& sc, const core::Clock& clock,
              std::string_view name, int target, const std::function<Err(Service&)>& action) {
  if (Err e = sc.Connect()) return Err::Wrap(e, "connect to the service manager");
  auto svc = sc.Open(name);
  if (!svc) return Err::Wrap(svc.err(), "open service {}", name);
  // A state that cannot be read is ignored here and the action is tried anyway; in the loop below
  // the same failure ends the wait.
  if (auto st = (*svc)->State(); st && *st == target) return {};
  if (Err e = action(**svc)) return Err::Wrap(e, "service {}", name);
  // Counted from the end of the action. The state is read before the deadline is checked, so it is
  // looked at least once.
  const core::SteadyTime deadline = clock.Steady() + kStartWait;
  for (;;) {
    auto st = (*svc)->State();
    if (!st) return st.err();
    if (*st == target) return {};
    if (clock.Steady() >= deadline)
      return Err::Newf("service {} did not reach state {}", name, target);
    if (!clock.Sleep(ctx, 250ms)) return ctx.Err();
  }
}

// --- Connections ------------------------------------------------------------------

Local::Local() = default;
Local::Local(Local&&) noexcept = default;
// The connection came from the pool and must be gone before the pool closes. After a move the pool
// may be null.
Local::~Local() {
  conn.reset();
  if (pool) pool->Close();
}

// --- Cluster ----------------------------------------------------------------------

core::Logger Cluster::logger() const { return Log.Valid() ? Log : core::DefaultLogger(); }
// Like the accessors below, prefers what the Cluster was given and otherwise uses the system's
// own, so a test can replace a single part.
const core::Clock& Cluster::clock() const { return Clock ? *Clock : core::RealClock(); }
Protect& Cluster::protect() const { return Protection ? *Protection : SystemProtect(); }
ServiceControl& Cluster::services() const { return Services ? *Services : SystemServices(); }
ToolFunc Cluster::tools() const { return Tools ? Tools : ToolFunc(Tool); }
bool Cluster::asServer(std::string_view program) const { return isServerProgram(program); }

// The password is percent-encoded because characters such as @ or / would otherwise split the URL:
// "a@b" becomes "a%40b".
std::string Cluster::superDSN() const {
  return fmt::format("postgres://postgres:{}@127.0.0.1:{}/postgres?sslmode=disable",
                     boost::urls::encode(SuperPass, boost::urls::unreserved_chars), Port);
}

// The caller owns the returned pool and connection through Local. Errors are rebuilt from their
// text with the password hidden, so they can no longer be matched by kind.
Result<Local> Cluster::connect(const core::Context& ctx) const {
  store::PoolOptions o;
  o.maxConns = 1;
  auto pool = store::Pool::Open(superDSN(), o);
  if (!pool) return Err::New(Hide(pool.err().Text(), SuperPass));
  auto [c, cancel] = core::WithTimeout(ctx, kConnectWait);
  auto conn = (*pool)->Acquire(c);
  // The time limit covers only getting the connection, not the work done on it later.
  cancel();
  if (!conn) {
    (*pool)->Close();
    return Err::New(Hide(conn.err().Text(), SuperPass));
  }
  Local l;
  l.pool = std::move(*pool);
  l.conn = std::move(*conn);
  return l;
}

// False for every failure alike, be it a refused connection, a wrong password or a time-out. Each
// call opens and closes its own pool.
bool Cluster::Ping(const core::Context& ctx) const {
  auto [c, cancel] = core::WithTimeout(ctx, kPingWait);
  store::PoolOptions o;
  o.maxConns = 1;
  auto pool = store::Pool::Open(superDSN(), o);
  bool ok = false;
  if (pool) {
    ok = !(*pool)->Ping(c);
    (*pool)->Close();
  }
  cancel();
  return ok;
}

Err Cluster::run(const core::Context& ctx, std::string_view program,
                 const std::vector<std::string>& args) const {
  std::string out;
  Err e = RunProgram(ctx, tools(), Bin, program, args, {}, asServer(program), &out);
  if (!e) return {};
  // Hides the password after joining the parts, so it is covered in the error text and in the
  // program's output.
  return Err::New(Hide(fmt::format("{}: {}\n{}", program, e.Text(), out), ReplPass));
}

Err Cluster::Start(const core::Context& ctx) const {
  if (!Service.empty()) {
    Err e = ServiceDo(ctx, services(), clock(), Service, kRunning, [](pgha::Service& s) {
      Err e = s.Start();
      // The service may have come up between the state check in ServiceDo and this call.
      return Is(e, ErrAlreadyRunning()) ? Err() : e;
    });
    if (e) return e;
  } else if (run(ctx, "pg_ctl", {"-D", Data, "status"})) {
    // Reached when pg_ctl status reports no running server. The log lies beside the data
    // directory: /srv/one gives /srv/one.log.
    const fs::path data(Data);
    const std::string logFile = (data.parent_path() / (data.filename().string() + ".log")).string();
    // pg_ctl opens the log as the server account, which may not write to the parent.
    if (!fs::exists(logFile)) {
      FILE* f = std::fopen(logFile.c_str(), "a");
      if (f) std::fclose(f);
      ::chmod(logFile.c_str(), 0600);
    }
    // When run as root, the file just created belongs to root; the server's account has to own it
    // to write to it.
    protect().Own(logFile);
    // With -w, pg_ctl returns only when the server is up or 120 seconds have passed. StartOptions
    // goes along as one -o argument, however many options it holds.
    std::vector<std::string> args = {"-D", Data, "-l", logFile, "-w", "-t", "120"};
    if (!StartOptions.empty()) {
      args.push_back("-o");
      args.push_back(StartOptions);
    }
    args.push_back("start");
    if (Err e = run(ctx, "pg_ctl", args)) return e;
  }
  // A new deadline, on top of the time already spent in ServiceDo or pg_ctl. A server that was
  // already running comes through here too and gets its time-outs set; a failure there is only
  // logged, since the server is up.
  const core::SteadyTime deadline = clock().Steady() + kStartWait;
  for (;;) {
    if (Ping(ctx)) {
      // Every start: a rewind brings the partner's settings along, and the failover
      // time-out may have changed since.
      if (Err e = ApplyTimeouts(ctx)) logger().Warn("replication time-outs not set", {{"err", e}});
      return {};
    }
    if (ctx.Done()) return ctx.Err();
    if (clock().Steady() >= deadline)
      return Err::New("PostgreSQL did not accept connections within 2 minutes");
    if (!clock().Sleep(ctx, kStartPoll)) return ctx.Err();
  }
}

Err Cluster::Stop(const core::Context& ctx) const {
  if (!Service.empty()) {
    return ServiceDo(ctx, services(), clock(), Service, kStopped, [](pgha::Service& s) {
      Err e = s.Stop();
      return Is(e, ErrNotActive()) ? Err() : e;
    });
  }
  // pg_ctl status fails when no server runs on this data directory, so an error here means there
  // is nothing to stop.
  if (run(ctx, "pg_ctl", {"-D", Data, "status"})) return {};
  // Fast mode ends open sessions and shuts down in order, where smart mode would wait for clients
  // to leave.
  return run(ctx, "pg_ctl", {"-D", Data, "-m", "fast", "-w", "-t", "120", "stop"});
}

}  // namespace kel::pgha
