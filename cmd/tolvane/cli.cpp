// The dispatcher, the usage text and the commands other than service (see cli.hpp).
#include "cmd/tolvane/cli.hpp"

#include <csignal>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cmd/tolvane/flags.hpp"
#include "internal/app/app.hpp"
#include "internal/auth/auth.hpp"
#include "internal/backup/backup.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/pgsetup/pgsetup.hpp"
#include "internal/platform/service/service.hpp"
#include "internal/store/audit.hpp"
#include "internal/store/auditanchor.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/sessions.hpp"
#include "internal/store/store.hpp"
#include "internal/store/totp.hpp"
#include "internal/store/users.hpp"
#include "internal/updates/run.hpp"

namespace kel::cli {

namespace {

namespace fs = std::filesystem;

// Width of the syntax column, counted with the two spaces of indent that Usage puts before each
// command.
constexpr size_t kDescColumn = 56;  // characters before a description
constexpr int kResetPasswordLength = 14;

// Bounds the whole of pgsetup::Run through its context. Creating a database takes far longer than
// connecting to one, so openStore's wait would not do here.
constexpr auto kInstallDBLimit = std::chrono::minutes(5);

// Both views point at string literals in kUsage, so nothing is owned or copied. An empty desc
// prints the syntax alone.
struct usageLine {
  std::string_view syntax;
  std::string_view desc;
};
// Help text only, printed in this order. RunCommand has its own chain of words, so a new command
// needs an entry in both places. update-run is dispatched there and left out here on purpose.
constexpr usageLine kUsage[] = {
    {"tolvane run [--config <path>]", "Run in the foreground"},
    {"tolvane service install|uninstall|start|stop [--config <path>] [--depends <service>]", ""},
    {"tolvane install-db [--config <path>] [--pgbin <dir>] [--pgdata <dir>] [--service "
     "Tolvane-DB]",
     "Set up the bundled PostgreSQL (installer)"},
    {"tolvane migrate [--config <path>]", "Run database migrations and exit"},
    {"tolvane reset-admin-password [--config <path>] <user>",
     "Print a new random password (must be changed at sign-in)"},
    {"tolvane audit verify [--config <path>]", "Check the audit log hash chain"},
    {"tolvane export [--config <path>] [--machines] <file>",
     "Export pages, symbols, navigation and images"},
    {"tolvane import [--config <path>] [--apply] <file>",
     "Show what an import would change; --apply imports"},
    {"tolvane restore [--config <path>] --yes <folder>",
     "Restore a backup folder (stop the Kelvanor service (Tolvane) first)"},
    {"tolvane redundancy setup-primary|setup-standby|switchover|status",
     "Server pair (see tolvane redundancy)"},
    {"tolvane version", "Show version, commit and build date"},
};

// Parses the options; an option error prints the message and the options and ends the
// program with 2, -h prints the options and ends it with 0.
Err parseFlags(FlagSet& fs, const std::vector<std::string>& args, Streams io) {
  Err e = fs.Parse(args);
  if (!e) return {};
  // Help also comes back as a non-empty Err, so a caller's "if (Err e = ...) return e" stops
  // before doing any work. ExitStatus later turns it into status 0 without printing an error line.
  if (Is(e, ErrHelp())) {
    io.err << fs.Usage();
    return Err::Of(ExitCode(0));
  }
  io.err << e.Text() << "\n" << fs.Usage();
  return Err::Of(ExitCode(2));
}

// What a command has once its line is parsed: the configuration, the path it came from, and in
// rest the words left over after the options.
struct loaded {
  config::Config cfg;
  std::string path;
  std::vector<std::string> rest;
};

// --config under the parser's name, then the configuration itself.
Result<loaded> loadConfig(FlagSet& fs, const std::vector<std::string>& args, Streams io) {
  // Parse writes the path through the pointer registered below, so l has to stay where it is until
  // parsing is over. Parsing happens in here, so a caller with options of its own must register
  // them on fs before the call.
  loaded l;
  fs.String("config", &l.path, config::DefaultPath(), "path to config.yaml");
  if (Err e = parseFlags(fs, args, io)) return e;
  l.rest = fs.Args();
  auto cfg = config::Load(l.path);
  if (!cfg) return cfg.err();
  l.cfg = std::move(*cfg);
  return l;
}

Result<loaded> loadConfig(std::string name, const std::vector<std::string>& args, Streams io) {
  FlagSet fs(std::move(name));
  return loadConfig(fs, args, io);
}

// The machine-settings box, then the database within 15 s.
Result<std::unique_ptr<store::Store>> openStore(const config::Config& cfg) {
  // The key is set without reference to any store, so it is in place before a command makes its
  // first query.
  store::SetMachineSecretKey(cfg.Auth.JWTSecret);
  // The deadline covers connecting only. Commands do their later work on contexts of their own, so
  // a long migration is not cut off by it.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStoreWait);
  auto st = app::ConnectDB(ctx, cfg.Database.URL, core::DefaultLogger());
  cancel();
  return st;
}

// Closes the pool on every way out of a command.
struct closeOnExit {
  // Borrowed, not owned. The guard is declared after the unique_ptr that owns the store, so it is
  // destroyed first and closes a store that still exists.
  store::Store* st;
  ~closeOnExit() {
    if (st) st->Close();
  }
};

Err migrateCmd(const std::vector<std::string>& args, Streams io) {
  auto l = loadConfig("migrate", args, io);
  if (!l) return l.err();
  auto st = openStore(l->cfg);
  if (!st) return st.err();
  closeOnExit guard{st->get()};
  if (Err e = (*st)->Migrate(core::Context::Background())) return e;
  io.out << "Database is up to date.\n";
  return {};
}

// Gives a locked-out user a way back in: find the account, replace the password, clear whatever
// else would stop the sign-in, end open sessions and record it. The password is printed last, once
// every step has succeeded; running the command again makes a new one.
Err resetPassword(const std::vector<std::string>& args, Streams io) {
  auto l = loadConfig("reset-admin-password", args, io);
  if (!l) return l.err();
  if (l->rest.size() != 1) return Err::New("usage: tolvane reset-admin-password <user>");
  auto st = openStore(l->cfg);
  if (!st) return st.err();
  closeOnExit guard{st->get()};
  const core::Context ctx;
  // Migrating first gives the queries below the schema they expect, even when the database was
  // last used by an older program.
  if (Err e = (*st)->Migrate(ctx)) return e;
  store::Pool& pool = (*st)->Pool();
  auto u = store::GetUserByName(ctx, pool, l->rest[0]);
  if (!u) {
    // Only a name that matches nobody gets the friendly message. Other failures, such as a lost
    // connection, keep their own text.
    if (Is(u.err(), store::NotFound()))
      return Err::Newf("no user named {}", core::Quote(l->rest[0]));
    return u.err();
  }
  const std::string password = auth::RandomPassword(kResetPasswordLength);
  auth::PasswordHasher hasher;
  auto hash = hasher.HashPassword(password);
  if (!hash) return hash.err();
  // The store receives the hash, never the password itself. The last argument asks for a change at
  // the next sign-in, as the printed text promises.
  if (Err e = store::SetUserPassword(ctx, pool, u->ID, *hash, true)) return e;
  // A lost authenticator or a lock would keep the user out even with the right new password, so
  // the second factor goes here and the lock below.
  if (Err e = store::DeleteTOTP(ctx, pool, u->ID)) return e;
  if (Err e = store::MakeLocalUser(ctx, pool, u->ID)) return e;
  if (Err e = store::UnlockUser(ctx, pool, u->ID)) return e;
  // Whoever is still signed in under the old password has to sign in again.
  if (Err e = store::DeleteUserSessions(ctx, pool, u->ID, "")) return e;
  std::string name;
  // The audit detail is stored as JSON, so name holds the encoded form with quotes and escapes:
  // anna becomes "anna", quotes included.
  core::JsonWriter(name).String(u->Username);
  store::AuditEvent ev;
  // Nobody is signed in on the command line, so the entry names the tool as the actor; the
  // affected account is in EntityID and the details.
  ev.Username = "cli";
  ev.Action = "password_reset";
  ev.Entity = "user";
  ev.EntityID = std::to_string(u->ID);
  ev.Details = store::AuditDetails{{"username", name}};
  if (Err e = store::AppendAudit(ctx, pool, ev)) return e;
  io.out << fmt::format("New password for {}: {}\n(It must be changed at the next sign-in.)\n",
                        u->Username, password);
  return {};
}

Err auditVerify(const std::vector<std::string>& args, Streams io) {
  // The word must come first: "audit verify --config x" works, "audit --config x verify" gets the
  // usage message. It is cut off before the options are parsed.
  if (args.empty() || args[0] != "verify")
    return Err::New("usage: tolvane audit verify [--config <path>]");
  auto l = loadConfig("audit verify", std::vector<std::string>(args.begin() + 1, args.end()), io);
  if (!l) return l.err();
  auto st = openStore(l->cfg);
  if (!st) return st.err();
  closeOnExit guard{st->get()};
  // The anchor is a file in the data folder, apart from the database. If it can't be read, the
  // command warns and still checks the chain, passing no anchor.
  std::optional<store::AuditAnchor> anchor;
  auto a = store::ReadAuditAnchor((fs::path(config::DataDir()) / "audit.anchor").string());
  if (a)
    anchor = *a;
  else
    io.out << "Warning: " << a.err().Text() << "\n";
  auto r = store::VerifyAuditAnchored(core::Context::Background(), (*st)->Pool(), anchor);
  // An error here means the check could not be carried out. A chain that was checked and found
  // broken comes back as a result with OK false; its message is printed first, then the command
  // fails with status 1.
  if (!r) return r.err();
  io.out << r->Message << "\n";
  if (!r->OK) return Err::New("audit chain verification failed");
  return {};
}

// The project commands check their words and load the configuration (project.cpp does
// the rest).
Err exportCmd(const std::vector<std::string>& args, Streams io) {
  FlagSet fs("export");
  // Bool takes no default, unlike String, so this initial value is what applies when the option is
  // not given.
  bool machines = false;
  fs.Bool("machines", &machines, "include machines, register groups and tags");
  std::string path;
  fs.String("config", &path, config::DefaultPath(), "path to config.yaml");
  if (Err e = parseFlags(fs, args, io)) return e;
  // The words are checked before the configuration is loaded, so a mistyped command gets its usage
  // message even when config.yaml can't be read.
  if (fs.Args().size() != 1)
    return Err::New("usage: tolvane export [--config <path>] [--machines] <file>");
  auto cfg = config::Load(path);
  if (!cfg) return cfg.err();
  return ExportProject(*cfg, machines, fs.Args()[0], io);
}

Err importCmd(const std::vector<std::string>& args, Streams io) {
  FlagSet fs("import");
  // Starting from false makes the plain command the harmless one: "import file" lists the changes,
  // "import --apply file" makes them.
  bool apply = false;
  fs.Bool("apply", &apply, "import (without it, only list the changes)");
  std::string path;
  fs.String("config", &path, config::DefaultPath(), "path to config.yaml");
  if (Err e = parseFlags(fs, args, io)) return e;
  if (fs.Args().size() != 1)
    return Err::New("usage: tolvane import [--config <path>] [--apply] <file>");
  auto cfg = config::Load(path);
  if (!cfg) return cfg.err();
  return ImportProject(*cfg, apply, fs.Args()[0], io);
}

Err restoreCmd(const std::vector<std::string>& args, Streams io) {
  FlagSet fs("restore");
  bool yes = false;
  std::string path, pgbin;
  fs.String("config", &path, config::DefaultPath(), "path to config.yaml");
  fs.Bool("yes", &yes, "confirm: the database is replaced by the backup");
  fs.String("pgbin", &pgbin, "", "PostgreSQL bin directory (default: next to tolvane)");
  if (Err e = parseFlags(fs, args, io)) return e;
  if (fs.Args().size() != 1)
    return Err::New("usage: tolvane restore [--config <path>] --yes <backup folder>");
  // Confirmation is an option, not a question, so the command also runs from a script. Without it
  // the command ends before the configuration is read or the database touched.
  if (!yes)
    return Err::New("restore replaces the whole database with the backup: add --yes to confirm");
  auto cfg = config::Load(path);
  if (!cfg) return cfg.err();
  // The local parser is also called fs, but a name before "::" is looked up among namespaces and
  // types only, so fs::absolute still means std::filesystem. The absolute form also makes the
  // closing message clear whatever folder the command ran in.
  const std::string folder = fs::absolute(fs::path(fs.Args()[0])).string();
  if (Err e = backup::Restore(core::Context::Background(), cfg->Database.URL, pgbin, folder,
                              config::DataDir(), io.out))
    return e;
  io.out << "Restored " << folder << ". Start the service again (systemctl start tolvane); "
         << "it brings the database up to date.\n"
         << "If the backup came from another computer, copy its config.yaml to " << path
         << " by hand.\n";
  return {};
}

// The hidden update helper, started detached by the update manager.
Err updateRunCmd(const std::vector<std::string>& args, Streams io) {
  // Loads no configuration and opens no database; what the helper needs arrives as options.
  FlagSet fs("update-run");
  std::string installer, dir, to, sha256, app;
  fs.String("installer", &installer, "", "the staged setup program");
  fs.String("dir", &dir, "", "the updates folder");
  fs.String("to", &to, "", "the version to install");
  fs.String("sha256", &sha256, "", "the setup program's SHA-256");
  fs.String("app", &app, "", "the program folder (not used)");
  if (Err e = parseFlags(fs, args, io)) return e;
  // Without them the report would land in whatever folder the program started in.
  if (installer.empty() || dir.empty())
    return Err::New("update-run: --installer and --dir are required");
  return updates::RunHelper(installer, dir, to, sha256, app);
}

Err installDB(const std::vector<std::string>& args, Streams io) {
  FlagSet fs("install-db");
  std::string path, pgbin, pgdata, service;
  fs.String("config", &path, config::DefaultPath(), "path to config.yaml");
  fs.String("pgbin", &pgbin, "", "PostgreSQL bin directory");
  fs.String("pgdata", &pgdata, (fs::path(config::HomeDir()) / "pgdata").string(),
            "PostgreSQL data directory");
  fs.String("service", &service, "Tolvane-DB",
            "service name for PostgreSQL (empty: start with pg_ctl)");
  if (Err e = parseFlags(fs, args, io)) return e;
  pgsetup::Options o;
  o.Bin = pgbin;
  o.Data = std::filesystem::absolute(std::filesystem::path(pgdata)).string();
  // Only the path is handed on; config.yaml is not loaded by this command.
  o.ConfigPath = path;
  o.Service = service;
  // Capturing io by reference is fine because o, and the callback with it, does not outlive this
  // function. Each line is flushed so that a program reading the output sees progress as it
  // happens.
  o.Progress = [&io](const std::string& line) { io.out << line << "\n" << std::flush; };
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kInstallDBLimit);
  Err e = pgsetup::Run(ctx, o);
  cancel();
  if (e) return e;
  io.out << "Database ready.\n";
  return {};
}

Err runCmd(const std::vector<std::string>& args, Streams io) {
  // The signals are taken before any thread starts, so every thread leaves them to
  // the watcher below.
  auto sigs = platform::service::SignalSet::Open({SIGINT, SIGTERM});
  if (!sigs) return sigs.err();
  auto l = loadConfig("run", args, io);
  if (!l) return l.err();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // cancel is copied by an init-capture because C++17 does not let a lambda capture a structured
  // binding by name. From here to the join there must be no early return: destroying a joinable
  // std::thread ends the program.
  std::thread watcher([&sigs, cancel = cancel] {
    // A signal gives its number, so SIGTERM (15) cancels the context and RunApp winds down. Zero
    // means the set was closed because the app ended by itself, and there is nothing to cancel.
    if ((*sigs)->Wait() != 0) cancel();
  });
  Err e = RunApp(ctx, l->cfg, l->path, BuildStamp(), false);
  (*sigs)->Close();
  // Close has to come before this join. If the app stopped without a signal, the watcher would
  // otherwise still be waiting and the join would not return.
  watcher.join();
  cancel();
  return e;
}

}  // namespace

std::string Usage() {
  std::string out = "Kelvanor\n\nUsage:\n";
  for (const usageLine& u : kUsage) {
    std::string line = "  " + std::string(u.syntax);
    if (!u.desc.empty()) {
      // The reset-admin-password line is 55 characters with its indent, so it gets one space and
      // its description on the same line. At 56 or more no gap would be left, so the description
      // moves to the next line, indented to the column.
      if (line.size() < kDescColumn) {
        line.append(kDescColumn - line.size(), ' ');
      } else {
        line += "\n" + std::string(kDescColumn, ' ');
      }
      line += u.desc;
    }
    out += line + "\n";
  }
  return out;
}

// Turns a command's result into the process status. An ExitCode passes through silently, since its
// message is already out: 0 after -h, 2 after a bad option. Any other error is printed and gives
// 1, an unknown command included.
int ExitStatus(const Err& result, std::ostream& err) {
  if (!result) return 0;
  if (const ExitCode* c = As<ExitCode>(result)) return c->code;
  err << "error: " << result.Text() << "\n";
  return 1;
}

Err RunApp(const core::Context& ctx, const config::Config& cfg, const std::string& configPath,
           const Stamp& stamp, bool allowRestart) {
  auto a =
      app::New(cfg, {stamp.version, stamp.commit, stamp.date}, config::LogDir(), config::DataDir());
  if (!a) return a.err();
  // From here on, code that asks for the default logger writes to the app's own log.
  core::SetDefaultLogger((*a)->Log());
  (*a)->AllowRestart = allowRestart;
  // A single server runs directly. configPath matters only for a server pair, where cluster needs
  // it along with the configuration; the result is then moved into RunRedundant.
  if (!cfg.Redundancy.Enabled) return (*a)->Run(ctx);
  Result<pgha::Cluster> cl = cluster(cfg, configPath);
  if (!cl) return cl.err();
  return (*a)->RunRedundant(ctx, std::move(*cl));
}

// args holds what follows the command word, without the word itself; auditVerify relies on this
// when it looks for "verify" in args[0].
Err RunCommand(std::string_view word, const std::vector<std::string>& args, Streams io) {
  if (word == "help" || word == "-h" || word == "--help") {
    io.out << Usage();
    return {};
  }
  if (word == "run") return runCmd(args, io);
  if (word == "service") return ServiceCommand(args, io);
  if (word == "install-db") return installDB(args, io);
  if (word == "migrate") return migrateCmd(args, io);
  if (word == "reset-admin-password") return resetPassword(args, io);
  if (word == "audit") return auditVerify(args, io);
  if (word == "export") return exportCmd(args, io);
  if (word == "import") return importCmd(args, io);
  if (word == "restore") return restoreCmd(args, io);
  if (word == "redundancy") return RedundancyCommand(args, io);
  if (word == "update-run") return updateRunCmd(args, io);
  if (word == "version") {
    const Stamp& s = BuildStamp();
    io.out << fmt::format("tolvane {} (commit {}, built {})\n", s.version, s.commit, s.date);
    return {};
  }
  // Help that was asked for goes to standard output and succeeds. Here it goes to the error stream
  // and the command fails, so a script notices a mistyped word.
  io.err << Usage();
  return Err::Newf("unknown command {}", core::Quote(word));
}

}  // namespace kel::cli
