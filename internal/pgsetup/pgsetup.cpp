// install-db's steps: check database.url, make the cluster when there is none, start the
// server, wait for it, then make or update the role and the database.
#include "internal/pgsetup/pgsetup.hpp"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/config/config.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/random.hpp"
#include "internal/store/password.hpp"
#include "internal/store/store.hpp"

namespace kel::pgsetup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both waits are measured on the cluster's clock, so a test clock that jumps ahead on Sleep gets
// through them without real delay.
constexpr auto kReadyWait = 60s;
constexpr auto kServiceWait = 60s;
constexpr size_t kSecretBytes = 18;  // 36 hex characters

// Refers to the caller's Options, which must outlive it. c.SuperPass stays empty until Run has
// read the password file, so initdb and start come before that value or do without it, while
// ensureRoleAndDB needs it.
struct setup {
  const Options& o;
  pgha::Cluster c;  // the local server as the set-up sees it
  std::string pwfile;

  void progress(const std::string& line) const {
    if (o.Progress) o.Progress(line);
  }
  const core::Clock& clock() const { return c.clock(); }

  // Runs a PostgreSQL program; the error names it with its arguments, --pwfile hidden.
  Err run(const core::Context& ctx, std::string_view program,
          const std::vector<std::string>& args) const {
    std::string out;
    Err e = pgha::RunProgram(ctx, c.tools(), o.Bin, program, args, {}, c.asServer(program), &out);
    if (!e) return {};
    std::string shown;
    for (const std::string& a : args) {
      if (!shown.empty()) shown += ' ';
      shown += a.starts_with("--pwfile=") ? "--pwfile=…" : a;
    }
    return Err::Newf("{} {}: {}\n{}", program, shown, e.Text(), out);
  }

  // The order matters: the password file must exist before the initdb program reads it, and
  // postgresql.conf can be extended only after that program has written it. Run later reads the
  // superuser password back from the same file, so it is kept.
  Err initdb(const core::Context& ctx, int port) const {
    const std::string secret = core::RandomHex(kSecretBytes);
    std::error_code ec;
    const fs::path dir = fs::path(pwfile).parent_path();
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      // Only a folder made here gets this mode; one that was already there keeps its own.
      if (!ec) ::chmod(dir.c_str(), 0755);
    }
    {
      std::ofstream out(pwfile, std::ios::trunc);
      ::chmod(pwfile.c_str(), 0600);
      out << secret;
      // Closing flushes the buffer, so a write that fails late, for example on a full disk, shows
      // in the check below and not after initdb has used a short password.
      out.close();
      if (!out) return Err::Newf("write {}: {}", pwfile, std::strerror(errno));
    }
    if (Err e = c.protect().GrantRead(pwfile)) return e;
    // An existing folder is no error here. The initdb program accepts it if it is empty and
    // refuses it if it has content.
    fs::create_directories(o.Data, ec);
    if (ec) return Err::Newf("create {}: {}", o.Data, ec.message());
    if (Err e = c.protect().GrantAccess(o.Data)) return e;
    progress(fmt::format("creating database cluster in {}", o.Data));
    if (Err e = run(ctx, "initdb",
                    {"-D", o.Data, "-U", "postgres", "--pwfile=" + pwfile, "-A", "scram-sha-256",
                     "-E", "UTF8", "--locale=C"}))
      return e;
    const std::string conf = (fs::path(o.Data) / "postgresql.conf").string();
    // Settings are appended because PostgreSQL takes the last value given for a name, so these
    // lines win over earlier ones in the file.
    std::ofstream out(conf, std::ios::app);
    if (!out) return Err::Newf("open {}: {}", conf, std::strerror(errno));
    out << "\n# Tolvane\n"
        << fmt::format("port = {}\n", port) << "listen_addresses = 'localhost'\n";
    out.close();
    if (!out) return Err::Newf("write {}: {}", conf, std::strerror(errno));
    return {};
  }

  // Opens the service, registering it first if it is absent, then starts it and polls until it
  // runs. A service that already runs is left running.
  Err startService(const core::Context& ctx) const {
    pgha::ServiceControl& sc = c.services();
    if (Err e = sc.Connect()) return Err::Wrap(e, "connect to the service manager (run as root)");
    auto svc = sc.Open(o.Service);
    // Only a missing service leads to registration. Any other failure to open falls through to the
    // check after this block, so an existing unit is not written over.
    if (!svc && Is(svc.err(), pgha::ErrNoService())) {
      progress(fmt::format("registering service {}", o.Service));
      auto acc = pgha::ServerAccount();
      if (!acc) return acc.err();
      pgha::ServiceConfig cfg;
      cfg.program = c.tools()(o.Bin, "postgres");
      if (cfg.program.empty()) return Err::New("postgres: not found");
      cfg.args = {"-D", o.Data};
      cfg.displayName = "Kelvanor database (PostgreSQL)";
      cfg.description = "The PostgreSQL server of Kelvanor.";
      cfg.delayedStart = false;
      cfg.user = acc->name;
      if (Err e = sc.Register(o.Service, cfg))
        return Err::Wrap(e, "register service {}", o.Service);
      // The first result still holds the error, so the new service has to be opened again.
      svc = sc.Open(o.Service);
    }
    if (!svc) return Err::Wrap(svc.err(), "open service {}", o.Service);
    // A failure here is only reported, since the database can run without restart settings.
    if (Err e = (*svc)->SetRecovery())
      progress(
          fmt::format("warning: could not set restart on failure for {}: {}", o.Service, e.Text()));
    auto st = (*svc)->State();
    if (!st) return st.err();
    if (*st == pgha::kRunning) return {};
    progress(fmt::format("starting service {}", o.Service));
    // The service may have come up between the State call and this one, so ErrAlreadyRunning
    // counts as success.
    if (Err e = (*svc)->Start(); e && !Is(e, pgha::ErrAlreadyRunning()))
      return Err::Wrap(e, "start service {}", o.Service);
    const core::SteadyTime deadline = clock().Steady() + kServiceWait;
    for (;;) {
      if (!clock().Sleep(ctx, 500ms)) return ctx.Err();
      // The state is read before the deadline is checked, so a service that comes up during the
      // last sleep still counts. A kStopped seen on the way is not taken as failure until the 60
      // seconds are over.
      st = (*svc)->State();
      if (!st) return st.err();
      if (*st == pgha::kRunning) return {};
      if (clock().Steady() >= deadline)
        return Err::Newf("service {} did not start (state {})", o.Service, *st);
    }
  }

  Err start(const core::Context& ctx) const {
    if (!o.Service.empty()) return startService(ctx);
    // pg_ctl status exits with zero only when a server runs on this folder, so an empty error
    // means there is nothing to start. Any error leads to a start attempt, whose own error is the
    // one reported.
    if (!run(ctx, "pg_ctl", {"-D", o.Data, "status"})) return {};
    progress("starting PostgreSQL");
    return run(ctx, "pg_ctl",
               {"-D", o.Data, "-l", (fs::path(o.Data) / "postgres.log").string(), "-w", "start"});
  }

  // Tries to connect before looking at the deadline, so at least one attempt is made. A cancelled
  // context is checked first and gives its own error rather than the timeout.
  Result<pgha::Local> waitReady(const core::Context& ctx) const {
    const core::SteadyTime deadline = clock().Steady() + kReadyWait;
    for (;;) {
      auto l = c.connect(ctx);
      if (l) return l;
      if (ctx.Done()) return ctx.Err();
      if (clock().Steady() >= deadline)
        return Err::Wrap(l.err(), "PostgreSQL did not accept connections on port {}", c.Port);
      if (!clock().Sleep(ctx, 1s)) return ctx.Err();
    }
  }

  // Can be repeated: an existing role gets the password from the URL again, while an existing
  // database is left as it is, its owner included.
  Err ensureRoleAndDB(const core::Context& ctx, store::Conn& conn, const Target& t) const {
    auto user = store::QuoteIdent(t.user);
    if (!user) return user.err();
    bool exists = false;
    if (Err e = conn.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)",
                              {t.user})
                    .Scan(exists))
      return e;
    // The verifier, not the password, goes into the statement, so no log shows it.
    auto verifier = store::ScramVerifier(ctx, c.superDSN(), t.password, t.user);
    // The connection string carries the superuser password, so it is masked in the error text, and
    // the original error is not wrapped.
    if (!verifier) return Err::New(pgha::Hide(verifier.err().Text(), c.SuperPass));
    // PostgreSQL takes no bound parameters in CREATE ROLE or ALTER ROLE, so the verifier has to be
    // put into the text as a quoted literal.
    const std::string pw = pgha::Literal(*verifier);
    if (exists) {
      if (auto r = conn.Exec(ctx, "ALTER ROLE " + *user + " WITH LOGIN PASSWORD " + pw); !r)
        return r.err();
    } else {
      progress(fmt::format("creating role {}", t.user));
      if (auto r = conn.Exec(ctx, "CREATE ROLE " + *user + " WITH LOGIN PASSWORD " + pw); !r)
        return r.err();
    }
    // Reuses exists, which from here on speaks of the database and no longer of the role.
    if (Err e = conn.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)",
                              {t.database})
                    .Scan(exists))
      return e;
    if (exists) return {};
    auto db = store::QuoteIdent(t.database);
    if (!db) return db.err();
    progress(fmt::format("creating database {}", t.database));
    // CREATE DATABASE cannot run inside a transaction block, so conn must not have one open.
    // Copying template0 allows UTF8 even where template1 has another encoding.
    if (auto r = conn.Exec(ctx, "CREATE DATABASE " + *db + " OWNER " + *user +
                                    " ENCODING 'UTF8' TEMPLATE template0");
        !r)
      return r.err();
    return {};
  }
};

}  // namespace

Result<Target> ParseURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Err::Newf("database.url: {}", u.error().message());
  Target t;
  t.user = u->user();
  t.password = u->password();
  t.database = u->path();
  if (t.database.starts_with('/')) t.database.erase(0, 1);
  if (t.user.empty() || t.password.empty() || t.database.empty())
    return Err::New("database.url must contain user, password and database name");
  std::string host = u->host();
  // An IPv6 host comes with its brackets, so "[::1]" is cut to "::1" before the comparison.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host != "127.0.0.1" && host != "localhost" && host != "::1")
    return Err::Newf(
        "database.url points to {}; install-db only sets up the bundled local "
        "PostgreSQL",
        host);
  t.port = pgha::PortOf(url);
  if (t.port <= 0) t.port = 5432;
  return t;
}

// Safe to run again on a finished set-up: an existing cluster is kept, a running server is not
// restarted, and the role and database step adds only what is absent, apart from setting the
// password anew.
Err Run(const core::Context& ctx, const Options& o) {
  auto cfg = config::Load(o.ConfigPath);
  if (!cfg) return cfg.err();
  auto t = ParseURL(cfg->Database.URL);
  if (!t) return t.err();
  setup s{o, {}, (fs::path(o.ConfigPath).parent_path() / "pgsuper.pwd").string()};
  s.c.Bin = o.Bin;
  s.c.Data = o.Data;
  s.c.Port = t->port;
  s.c.Services = o.Services;
  s.c.Protection = o.Protection;
  s.c.Clock = o.Clock;
  s.c.Tools = o.Tools;

  struct stat st {};
  // The initdb program writes PG_VERSION, so its presence marks a cluster. Only ENOENT leads to
  // making one; another error, such as a refused permission, stops the run so that an unreadable
  // cluster is not taken for an absent one.
  if (::stat((fs::path(o.Data) / "PG_VERSION").c_str(), &st) != 0) {
    if (errno != ENOENT)
      return Err::Newf("stat {}: {}", (fs::path(o.Data) / "PG_VERSION").string(),
                       std::strerror(errno));
    if (Err e = s.initdb(ctx, t->port)) return e;
  } else {
    s.progress(fmt::format("database cluster exists in {}, keeping it", o.Data));
  }
  {
    // Read for a new cluster as well as a kept one, so without this file an existing cluster
    // cannot be set up.
    std::ifstream in(s.pwfile);
    if (!in) return Err::Newf("read superuser password {}: {}", s.pwfile, std::strerror(errno));
    // At most 64 bytes are read, and gcount cuts the buffer to what came: the 36 characters
    // written by initdb give a text of 36. Trimming drops a newline left by an editor.
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    s.c.SuperPass = std::string(core::TrimSpace(text));
  }
  if (Err e = s.start(ctx)) return e;
  auto l = s.waitReady(ctx);
  if (!l) return l.err();
  bool standby = false;
  if (Err e = l->conn->QueryRow(ctx, "SELECT pg_is_in_recovery()").Scan(standby)) return e;
  // A server in recovery is read-only and receives its roles and databases through replication, so
  // creating them here would fail.
  if (standby) {
    s.progress("database is the Standby copy of the partner's, nothing to set up");
    return {};
  }
  return s.ensureRoleAndDB(ctx, *l->conn, *t);
}

Err UpdateService(pgha::ServiceControl& sc, std::string_view name, const pgha::ServiceConfig& c) {
  if (Err e = sc.Connect()) return Err::Wrap(e, "connect to the service manager (run as root)");
  auto svc = sc.Open(name);
  if (!svc) {
    // Returned without added text, so a caller can treat an absent service as its own case.
    if (Is(svc.err(), pgha::ErrNoService())) return pgha::ErrNoService();
    return Err::Wrap(svc.err(), "open service {}", name);
  }
  if (Err e = (*svc)->UpdateConfig(c)) return Err::Wrap(e, "update service {}", name);
  // Unlike in startService, a failure to set recovery is returned to the caller, though the new
  // configuration is already in place by then.
  return (*svc)->SetRecovery();
}

}  // namespace kel::pgsetup
