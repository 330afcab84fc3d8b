// The service command: the service program run by the foreground host (a stop signal
// is Stop with 25 s, a system shutdown signal Shutdown with 4 s, a run that ends by
// itself ends the process with 1 so that the supervisor starts it again), the systemd
// actions and the port check.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/tolvane/cli.hpp"
#include "cmd/tolvane/flags.hpp"
#include "internal/config/url.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/platform/service/service.hpp"

namespace kel::cli {

namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;

// Turns the words after "service" into one action. ServiceCommand resolves the configuration path,
// builds a service definition and hands it, or just the service name, to systemd; "check-ports"
// goes to CheckPorts, and "run" wraps the server in a program object. There Start puts RunApp on
// its own thread, and Stop or Shutdown cancels its context and waits a limited time. That thread
// and its waiters share err_ and done_ under mu_. After a wait that ran out, ServiceCommand ends
// the process instead of joining the thread.
constexpr std::string_view kServiceName = "Tolvane";
constexpr std::string_view kDisplayName = "Kelvanor";
constexpr std::string_view kDescription = "Reads machine data and serves the Kelvanor web UI.";
constexpr auto kStopWait = std::chrono::seconds(25);
// One of a pair stops its work (25 s), its warm standby (15 s) and its listener (5 s).
constexpr auto kPairStopWait = std::chrono::seconds(55);
// Goes into the definition as the manager's limit. It lies 5 s above kPairStopWait, so the
// program's own wait runs out first and the process can still report and exit by itself.
constexpr auto kPairStopTimeout = std::chrono::seconds(60);
constexpr auto kShutdownWait = std::chrono::seconds(4);

// The kernel's link names the running binary whatever argv[0] or the working directory says. An
// unreadable link gives an empty string.
std::string programPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The server as the foreground host runs it.
class program final : public svc::Program {
 public:
  program(Stamp stamp, std::string configPath)
      : stamp_(std::move(stamp)), configPath_(std::move(configPath)) {}
  ~program() override {
    // A run that did not end in time is left to the process's exit.
    if (task_.joinable()) {
      if (finished())
        task_.join();
      else
        task_.detach();
    }
  }

  // Loads the configuration on the caller's thread, so a bad one is returned as an error before
  // anything runs; the run's own failures appear later, through err_.
  Err Start() override {
    auto cfg = config::Load(configPath_);
    if (!cfg) return cfg.err();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    started_ = true;
    // Read here because the next statement moves the configuration into the thread.
    pair_ = cfg->Redundancy.Enabled;
    task_ = std::thread([this, ctx = ctx, cfg = std::move(*cfg)] {
      Err err = RunApp(ctx, cfg, configPath_, stamp_, true);
      {
        std::lock_guard lk(mu_);
        err_ = err;
      }
      if (!ctx.Done()) {
        // Ended by itself (a restart request included): exit at once with a failure so
        // that the service manager starts the program again.
        std::string text = err ? err.Text() : "the server stopped by itself";
        std::fprintf(stderr, "error: %s\n", text.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
      }
      // done_ follows err_, so a waiter that sees it set reads the final result. Setting it under
      // mu_ keeps the notification from slipping between a waiter's check and its sleep.
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    });
    return {};
  }

  // Cancelling only asks the run to end; the result is the run's own error if it ends in time. A
  // pair gets 55 s instead of 25. Before a successful Start there is nothing to cancel and the
  // call succeeds at once.
  Err Stop() override {
    if (!started_) return {};
    cancel_();
    const auto wait = pair_ ? kPairStopWait : kStopWait;
    if (waitDone(wait)) return runErr();
    timedOut = true;
    return Err::Newf("Kelvanor did not stop within {} s", wait.count());
  }

  // Unlike in Stop, a run that is still going after 4 s is not an error here; only timedOut tells
  // of it.
  Err Shutdown() override {
    if (!started_) return {};
    cancel_();
    if (waitDone(kShutdownWait)) return runErr();
    timedOut = true;
    return {};
  }

  // Tells ServiceCommand, once the host has returned, that the thread still uses this object and
  // the process must end without destroying it.
  std::atomic<bool> timedOut{false};

 private:
  // The predicate covers a run that ended before the wait began, and wakeups without a cause.
  // False means the time is up and the run goes on.
  bool waitDone(std::chrono::seconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return done_; });
  }
  bool finished() {
    std::lock_guard lk(mu_);
    return done_;
  }
  Err runErr() {
    std::lock_guard lk(mu_);
    return err_;
  }

  const Stamp stamp_;
  const std::string configPath_;
  core::CancelFunc cancel_;
  bool started_ = false;
  bool pair_ = false;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Err err_;
};

svc::Definition definition(const std::string& absConfig, const std::string& depends) {
  svc::Definition d;
  d.name = kServiceName;
  d.displayName = kDisplayName;
  d.description = kDescription;
  d.program = programPath();
  // The manager starts the program with its own working directory, so the path must be absolute.
  d.args = {"service", "run", "--config", absConfig};
  if (!depends.empty()) d.dependencies = {depends};
  d.restartDelay = std::chrono::seconds(10);
  d.delayedStart = true;
  return d;
}

// Whether a TCP listener can be opened on host:port (an empty host: every address).
Err tryListen(const std::string& address) {
  auto hp = config::detail::SplitHostPort(address);
  if (!hp) return Err::Newf("address {}: missing port", address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host AI_PASSIVE gives the wildcard address; AI_NUMERICSERV accepts a port number
  // only, not a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &res); rc != 0)
    return Err::Newf("address {}: {}", address, ::gai_strerror(rc));
  Err err;
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    err = Err::Newf("socket: {}", std::strerror(errno));
  } else {
    // Lets the bind pass over old connections in TIME_WAIT, while a socket still listening on the
    // port makes it fail.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0)
      err = Err::Newf("listen on {}: {}", address, std::strerror(errno));
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

}  // namespace

// Starts from the default addresses and, when a configuration loads, replaces them with its own.
// Every address is tried before the answer, so one error names all the taken ports.
Err CheckPorts(const std::string& configPath, std::ostream& out) {
  struct need {
    std::string what;
    std::string address;
  };
  std::vector<need> needs = {
      {"the web UI (http.listen)", "0.0.0.0:8080"},
      {"HTTPS (http.tlsListen)", "0.0.0.0:8443"},
      {"the database (Tolvane-DB)", "127.0.0.1:5433"},
  };
  struct stat st {};
  // Loading makes a missing configuration file, so its existence is tested first and a port check
  // leaves none behind.
  if (::stat(configPath.c_str(), &st) == 0) {
    if (auto cfg = config::Load(configPath)) {
      needs = {{"the web UI (http.listen)", cfg->HTTP.Listen}};
      if (!cfg->HTTP.TLSListen.empty() && cfg->HTTP.CertFile.empty())
        needs.push_back({"HTTPS (http.tlsListen)", cfg->HTTP.TLSListen});
      if (auto u = config::detail::ParseURL(cfg->Database.URL)) {
        auto hp = config::detail::SplitHostPort(u->host);
        // A database on another computer takes no port here, so only a loopback host is checked.
        if (hp && !hp->port.empty() && (hp->host == "127.0.0.1" || hp->host == "localhost"))
          needs.push_back({"the database (Tolvane-DB)", "127.0.0.1:" + hp->port});
      }
    }
  }
  std::vector<std::string> busy;
  for (const need& n : needs) {
    if (!tryListen(n.address)) continue;
    std::string port = n.address;
    if (auto hp = config::detail::SplitHostPort(n.address)) port = hp->port;
    busy.push_back(fmt::format("port {} for {}", port, n.what));
  }
  if (!busy.empty()) {
    return Err::Newf(
        "another program is using {}. Stop that program (ss -ltnp shows its process ID), or "
        "change the port in {}, then run the setup again",
        fmt::join(busy, " and "), configPath);
  }
  out << "Ports free.\n";
  return {};
}

Err ServiceCommand(const std::vector<std::string>& args, Streams io) {
  if (args.empty())
    return Err::New("usage: tolvane service install|update|uninstall|start|stop|check-ports");
  const std::string action = args[0];
  FlagSet flags("service");
  std::string configPath, depends;
  flags.String("config", &configPath, config::DefaultPath(), "path to config.yaml");
  flags.String("depends", &depends, "", "service that must start first (default none)");
  Err pe = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (pe) {
    if (Is(pe, ErrHelp())) {
      io.err << flags.Usage();
      return Err::Of(ExitCode(0));
    }
    io.err << pe.Text() << "\n" << flags.Usage();
    return Err::Of(ExitCode(2));
  }
  std::error_code ec;
  const std::string abs = fs::absolute(configPath, ec).lexically_normal().string();
  if (ec) return Err::Newf("config path {}: {}", configPath, ec.message());
  svc::Definition def = definition(abs, depends);
  // A pair's stop takes longer than the manager's usual grant: never killed mid-stop.
  if (Result<config::Config> rc = config::Read(abs); rc && rc->Redundancy.Enabled)
    def.stopTimeout = kPairStopTimeout;
  svc::Systemd sd;

  if (action == "run") {
    program p(BuildStamp(), abs);
    Err e = svc::RunForeground(p);
    if (p.timedOut) {
      // The run is still going: end the process now rather than wait for it.
      if (e) io.err << "error: " << e.Text() << "\n";
      io.out.flush();
      io.err.flush();
      std::fflush(nullptr);
      // _Exit skips destructors, so p stays whole under the running thread; that is also why the
      // streams are flushed by hand above.
      std::_Exit(e ? 1 : 0);
    }
    return e;
  }
  if (action == "check-ports") return CheckPorts(abs, io.out);
  Err e;
  if (action == "update") {
    e = sd.Update(def);
  } else if (action == "install") {
    e = sd.Install(def);
  } else if (action == "uninstall") {
    e = sd.Uninstall(kServiceName);
  } else if (action == "start") {
    e = sd.Start(kServiceName);
  } else if (action == "stop") {
    e = sd.Stop(kServiceName);
  } else if (action == "restart") {
    e = sd.Restart(kServiceName);
  } else {
    return Err::Newf("unknown service action {}", core::Quote(action));
  }
  if (Is(e, svc::ErrNoSystemd()))
    return Err::Newf(
        "service {}: systemd is not running on this computer: start \"tolvane service run "
        "--config {}\" under your own supervisor, or run \"tolvane run\" in the foreground",
        action, abs);
  if (e) return Err::Wrap(e, "service {}", action);
  io.out << fmt::format("Service {}: {} done.\n", kServiceName, action);
  return {};
}

}  // namespace kel::cli
