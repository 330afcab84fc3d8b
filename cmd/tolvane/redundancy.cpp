// The redundancy command: the set-up of a pair (the first server, then its Standby), a
// planned switchover on the local server, and the status of both servers.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cmd/tolvane/cli.hpp"
#include "cmd/tolvane/flags.hpp"
#include "internal/config/config.hpp"
#include "internal/core/base64.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/random.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/redundancy/peer.hpp"

namespace kel::cli {
namespace {

namespace fs = std::filesystem;

constexpr auto kSetupLimit = std::chrono::minutes(30);
constexpr size_t kSecretBytes = 32;
constexpr size_t kReplPassBytes = 18;

constexpr std::string_view kExampleAddr = "http://192.168.10.2:8080";

std::string redundancyUsage() {
  return fmt::format(
      "Usage:\n"
      "  tolvane redundancy setup-primary --name A --partner <url> [--sync-partner <url>] "
      "[--config <path>]\n"
      "      Make this server the first of a pair (it keeps its data). Prints the pairing "
      "code.\n"
      "  tolvane redundancy setup-standby --name B --partner <url> [--sync-partner <url>] "
      "--code <code> --yes [--config <path>]\n"
      "      Pair this server with a running primary. Its own database is replaced by a "
      "copy.\n"
      "  tolvane redundancy switchover [--config <path>]   Hand the Active role to the Standby "
      "(planned)\n"
      "  tolvane redundancy status [--config <path>]       Show both servers\n"
      "\n"
      "<url> is the partner's Tolvane address, e.g. {} on the plant LAN;\n"
      "--sync-partner is its address on the dedicated sync link between the two servers.\n",
      kExampleAddr);
}

bool ipLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The line typed at the prompt, not echoed when standard input is a terminal.
std::string readCode(Streams io) {
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  termios old{};
  if (tty && ::tcgetattr(STDIN_FILENO, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  if (tty) io.err << "Pairing code: " << std::flush;
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    io.err << "\n";
  }
  return std::string(core::TrimSpace(line));
}

}  // namespace

Result<std::vector<std::string>> partnerURLs(const std::string& partner, const std::string& sync) {
  std::vector<std::string> out;
  for (const std::string& a : {partner, sync}) {
    if (a.empty()) continue;
    httpc::URLParts u = httpc::ParseURL(a);
    if (!u.ok || (u.scheme != "http" && u.scheme != "https") || u.host.empty())
      return Err::Newf("{} is not an address like {}", core::Quote(a), kExampleAddr);
    std::string s = a;
    while (s.ends_with('/')) s.pop_back();
    out.push_back(std::move(s));
  }
  if (out.empty()) return Err::New("--partner is required");
  // The database link's host goes into pg_hba.conf with a mask.
  const std::string& last = out.back();
  if (!ipLiteral(httpc::ParseURL(last).host))
    return Err::Newf(
        "{}: the address for the database link must be an IP address (it is written into "
        "pg_hba.conf)",
        core::Quote(last));
  return out;
}

std::string localAddr(std::string_view listen) {
  std::string host, port;
  if (listen.starts_with('[')) {
    size_t rb = listen.find(']');
    if (rb == std::string_view::npos || rb + 1 >= listen.size() || listen[rb + 1] != ':')
      return std::string(listen);
    host = listen.substr(1, rb - 1);
    port = listen.substr(rb + 2);
  } else {
    size_t c = listen.rfind(':');
    if (c == std::string_view::npos || listen.find(':') != c) return std::string(listen);
    host = listen.substr(0, c);
    port = listen.substr(c + 1);
  }
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Err localPeerCall(const std::string& configPath, std::string_view call, Streams io) {
  auto cfg = config::Load(configPath);
  if (!cfg) return cfg.err();
  if (!cfg->Redundancy.Enabled) return Err::New("redundancy is not set up on this server");
  httpc::ClientOptions o;
  o.timeout = std::chrono::seconds(60);
  o.direct = true;
  o.keepErrorBodies = true;
  httpc::Client client(o);
  auto r = redundancy::Call(core::Context(), client, cfg->Redundancy.Secret,
                            "http://" + localAddr(cfg->HTTP.Listen), core::RealClock(), "POST",
                            "/peer/v1/" + std::string(call), "");
  if (!r) return r.err();
  io.out << "Switchover started. The Standby takes over in a few seconds; check with: tolvane "
            "redundancy status\n";
  return {};
}

Err redundancyStatus(const std::string& configPath, Streams io) {
  auto cfg = config::Load(configPath);
  if (!cfg) return cfg.err();
  if (!cfg->Redundancy.Enabled) {
    io.out << "Redundancy is not set up on this server.\n";
    return {};
  }
  auto line = [&](std::string addr) {
    while (addr.ends_with('/')) addr.pop_back();
    httpc::Request req;
    req.method = "GET";
    req.url = addr + "/api/v1/redundancy/whoami";
    req.timeout = std::chrono::seconds(3);
    req.maxBody = 64 * 1024;
    auto resp = httpc::Do(core::Context(), req);
    if (!resp) {
      io.out << fmt::format("  {:<32} not reachable ({})\n", addr, resp.err().Text());
      return;
    }
    std::string server, role;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(resp->body, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.as_object();
      if (const auto* s = o.if_contains("server"); s && s->is_string()) server = s->as_string();
      if (const auto* s = o.if_contains("role"); s && s->is_string()) role = s->as_string();
    }
    io.out << fmt::format("  {:<32} server {}: {}\n", addr, server, role);
  };
  io.out << "This server:\n";
  line("http://" + localAddr(cfg->HTTP.Listen));
  io.out << "Partner:\n";
  for (const std::string& p : cfg->Redundancy.PartnerURLs) line(p);
  return {};
}

Result<pgha::Cluster> cluster(const config::Config& cfg, const std::string& configPath) {
  const config::RedundancyConfig& r = cfg.Redundancy;
  pgha::Cluster c;
  c.Bin = r.PgBin;
  if (c.Bin.empty()) {
    // pgsql/bin beside the program, else Debian's PostgreSQL 15 programs.
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    fs::path beside = self.parent_path() / "pgsql" / "bin";
    c.Bin = !ec && fs::is_directory(beside, ec) ? beside.string() : "/usr/lib/postgresql/15/bin";
  }
  const fs::path home = fs::absolute(fs::path(configPath)).parent_path();
  c.Data = r.PgData.empty() ? (home / "pgdata").string() : r.PgData;
  c.Service = r.PgService;
  if (r.PgService.empty() && r.PgBin.empty()) c.Service = "Tolvane-DB";
  if (c.Service == "-") c.Service.clear();
  c.Port = pgha::PortOf(cfg.Database.URL);
  if (const char* o = std::getenv("TOLVANE_PG_START_OPTIONS")) c.StartOptions = o;
  if (const char* p = std::getenv("TOLVANE_PG_PARTNER_PORT"); p && *p) c.PartnerPort = std::atoi(p);
  c.ReplPass = r.ReplicationPassword;
  c.Name = r.ServerName;
  c.FailoverTimeout = std::chrono::milliseconds(r.FailoverTimeoutMs);
  const std::string pwfile = (home / "pgsuper.pwd").string();
  std::ifstream in(pwfile);
  if (in) {
    std::string text(256, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    c.SuperPass = std::string(core::TrimSpace(text));
  } else if (errno != ENOENT) {
    return Err::Newf("read the database superuser password: open {}: {}", pwfile,
                     std::strerror(errno));
  }
  return c;
}

namespace {

// The host of a partner address, without port or brackets.
std::string hostOf(const std::string& url) {
  std::string h = httpc::ParseURL(url).host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// The port of the listen address, or the whole value when it has none.
std::string listenPort(const std::string& listen) {
  size_t c = listen.rfind(':');
  if (c == std::string::npos || c + 1 >= listen.size()) return listen;
  return listen.substr(c + 1);
}

Err setupPrimary(const core::Context& ctx, const std::string& configPath, const std::string& name,
                 const std::string& partner, const std::string& sync, Streams io) {
  if (name.empty()) return Err::New("--name is required");
  auto urls = partnerURLs(partner, sync);
  if (!urls) return urls.err();
  auto loaded = config::Load(configPath);
  if (!loaded) return loaded.err();
  auto file = config::Read(configPath);
  if (!file) return file.err();
  config::RedundancyConfig& r = file->Redundancy;
  r.Enabled = true;
  r.ServerName = name;
  r.Preferred = true;
  r.PartnerURLs = *urls;
  if (r.Secret.empty()) r.Secret = core::RandomHex(kSecretBytes);
  if (r.ReplicationPassword.empty()) r.ReplicationPassword = core::RandomHex(kReplPassBytes);
  loaded->Redundancy = r;
  auto c = cluster(*loaded, configPath);
  if (!c) return c.err();
  if (Err e = c->Start(ctx)) return e;
  io.out << "Preparing the database for replication…\n" << std::flush;
  if (Err e = c->Prepare(ctx, hostOf(urls->back()))) return e;
  if (Err e = config::Save(configPath, *file)) return e;
  io.out << fmt::format(
      "\n"
      "Server {} is set up as the first server of the pair.\n"
      "\n"
      "1. Restart Tolvane on this server:   systemctl restart tolvane\n"
      "2. Allow TCP ports {} (Tolvane) and {} (database) from the partner in the firewall.\n"
      "3. On the partner server, run:\n"
      "\n"
      "   tolvane redundancy setup-standby --name <B> --partner <this server's address> --code - "
      "--yes\n"
      "\n"
      "Pairing code (type it when asked): {}\n"
      "\n"
      "Keep the pairing code secret: it lets a server join the pair.\n",
      name, listenPort(loaded->HTTP.Listen), c->Port, r.Secret);
  return {};
}

// The settings a Standby takes from the first server of the pair.
struct pairingBundle {
  std::string site, databaseURL, jwtSecret, mqttUsername, mqttPassword, superPass, replPass,
      pairCert, version;
};

Result<pairingBundle> decodeBundle(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return Err::New("pairing data: not a JSON object");
  pairingBundle b;
  const auto& o = v.as_object();
  struct field {
    const char* key;
    std::string* out;
  } fields[] = {{"site", &b.site},
                {"databaseUrl", &b.databaseURL},
                {"jwtSecret", &b.jwtSecret},
                {"mqttUsername", &b.mqttUsername},
                {"mqttPassword", &b.mqttPassword},
                {"superPass", &b.superPass},
                {"replPass", &b.replPass},
                {"pairCert", &b.pairCert},
                {"version", &b.version}};
  for (const field& f : fields) {
    const auto* x = o.if_contains(f.key);
    if (!x) continue;
    if (!x->is_string()) return Err::Newf("pairing data: {} is not a text", f.key);
    *f.out = std::string(x->as_string());
  }
  std::string cert = b.pairCert;
  while (cert.ends_with('=')) cert.pop_back();
  auto der = core::Base64Decode(cert);
  if (!der) return Err::New("pairing data: pairCert is not Base64");
  b.pairCert = std::move(*der);
  return b;
}

Err setupStandby(const core::Context& ctx, const std::string& configPath, const std::string& name,
                 const std::string& partner, const std::string& sync, const std::string& code,
                 Streams io) {
  if (name.empty() || code.size() < 32)
    return Err::New("--name and --code (from setup-primary) are required");
  auto urls = partnerURLs(partner, sync);
  if (!urls) return urls.err();
  auto loaded = config::Load(configPath);
  if (!loaded) return loaded.err();
  auto file = config::Read(configPath);
  if (!file) return file.err();
  io.out << "Collecting the pairing data from " << urls->front() << " …\n" << std::flush;
  httpc::ClientOptions co;
  co.timeout = std::chrono::seconds(30);
  co.direct = true;
  co.keepErrorBodies = true;
  httpc::Client client(co);
  auto answer = redundancy::Call(ctx, client, code, urls->front(), core::RealClock(), "GET",
                                 "/peer/v1/pairing", "");
  if (!answer)
    return Err::Wrap(answer.err(),
                     "the primary refused the pairing (wrong code, primary not restarted, or "
                     "clocks more than 30 s apart)");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*answer, ec);
  if (ec) return Err::Newf("pairing answer: {}", ec.message());
  const auto* sealedText = v.is_object() ? v.as_object().if_contains("sealed") : nullptr;
  if (!sealedText || !sealedText->is_string()) return Err::New("pairing answer: no \"sealed\"");
  std::string sealedB64(sealedText->as_string());
  while (sealedB64.ends_with('=')) sealedB64.pop_back();
  auto sealed = core::Base64Decode(sealedB64);
  if (!sealed) return Err::New("pairing answer: \"sealed\" is not Base64");
  auto plain = redundancy::Unseal(code, *sealed);
  if (!plain) return Err::Wrap(plain.err(), "pairing data");
  auto b = decodeBundle(*plain);
  if (!b) return b.err();
  if (b->version != BuildStamp().version)
    io.out << fmt::format(
        "Warning: the primary runs version {}, this server {}. Install the same version on "
        "both.\n",
        b->version, BuildStamp().version);

  file->Site = b->site;
  file->Database.URL = b->databaseURL;
  file->Auth.JWTSecret = b->jwtSecret;
  file->MQTT.Username = b->mqttUsername;
  file->MQTT.Password = b->mqttPassword;
  const config::RedundancyConfig own = file->Redundancy;
  config::RedundancyConfig r;
  r.Enabled = true;
  r.ServerName = name;
  r.Preferred = false;
  r.PartnerURLs = *urls;
  r.Secret = code;
  r.ReplicationPassword = b->replPass;
  r.HeartbeatMs = own.HeartbeatMs;
  r.FailoverTimeoutMs = own.FailoverTimeoutMs;
  r.PgBin = own.PgBin;
  r.PgData = own.PgData;
  r.PgService = own.PgService;
  file->Redundancy = r;

  config::Config effective = *file;
  config::ApplyEnv(effective);
  auto c = cluster(effective, configPath);
  if (!c) return c.err();
  c->SuperPass = b->superPass;
  io.out << "Copying the database from the primary (this server's own data is kept in " << c->Data
         << ".old )…\n"
         << std::flush;
  if (Err e = c->SeedFrom(ctx, hostOf(urls->back()), b->pairCert)) return e;
  const std::string pwfile =
      (fs::absolute(fs::path(configPath)).parent_path() / "pgsuper.pwd").string();
  {
    std::ofstream out(pwfile, std::ios::trunc);
    ::chmod(pwfile.c_str(), 0600);
    out << b->superPass;
    out.close();
    if (!out) return Err::Newf("write {}: {}", pwfile, std::strerror(errno));
  }
  if (Err e = config::Save(configPath, *file)) return e;
  io.out << fmt::format(
      "\n"
      "Server {} is paired as the Standby and its database is copying from the primary.\n"
      "\n"
      "Start Tolvane on this server:   systemctl start tolvane\n"
      "Then check both servers on Administration → Redundancy.\n",
      name);
  return {};
}

}  // namespace

Err RedundancyCommand(const std::vector<std::string>& args, Streams io) {
  if (args.empty()) {
    io.out << redundancyUsage();
    return Err::New("missing redundancy command");
  }
  const std::string sub = args[0];
  if (sub != "setup-primary" && sub != "setup-standby" && sub != "switchover" && sub != "status") {
    io.out << redundancyUsage();
    return Err::Newf("unknown redundancy command {}", core::Quote(sub));
  }
  FlagSet fs("redundancy " + sub);
  std::string configPath, name, partner, syncPartner, code;
  bool yes = false;
  fs.String("config", &configPath, config::DefaultPath(), "path to config.yaml");
  fs.String("name", &name, "", "this server's name (A, B, …)");
  fs.String("partner", &partner, "", "partner's address on the plant LAN");
  fs.String("sync-partner", &syncPartner, "", "partner's address on the sync link (optional)");
  fs.String("code", &code, "", "pairing code printed by setup-primary");
  fs.Bool("yes", &yes, "confirm that this server's database is replaced");
  Err e = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  if (e) {
    if (Is(e, ErrHelp())) {
      io.err << fs.Usage();
      return Err::Of(ExitCode(0));
    }
    io.err << e.Text() << "\n" << fs.Usage();
    return Err::Of(ExitCode(2));
  }
  if (sub == "setup-primary") {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kSetupLimit);
    Err e = setupPrimary(ctx, configPath, name, partner, syncPartner, io);
    cancel();
    return e;
  }
  if (sub == "setup-standby") {
    if (!yes)
      return Err::New(
          "this replaces this server's database with a copy of the primary's: stop the Kelvanor "
          "service (Tolvane) (systemctl stop tolvane), then run again with --yes");
    if (code == "-")
      code = readCode(io);
    else if (!code.empty())
      io.err << "Warning: a pairing code on the command line is visible to other users of this "
                "computer; use --code - next time.\n";
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kSetupLimit);
    Err e = setupStandby(ctx, configPath, name, partner, syncPartner, code, io);
    cancel();
    return e;
  }
  if (sub == "switchover") return localPeerCall(configPath, "switchover", io);
  return redundancyStatus(configPath, io);
}

}  // namespace kel::cli
