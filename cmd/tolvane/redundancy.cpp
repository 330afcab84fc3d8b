// The redundancy command: the set-up of a pair (not in this build yet: the control of a
// pair's PostgreSQL comes with it), a planned switchover on the local server, and the
// status of both servers.
#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <iostream>

#include "cmd/tolvane/cli.hpp"
#include "cmd/tolvane/flags.hpp"
#include "internal/config/config.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/httpc/httpc.hpp"
#include "internal/redundancy/peer.hpp"

namespace kel::cli {
namespace {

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
  const std::string notBuilt =
      "redundancy " + sub +
      ": not available in this build (the database control of a server pair is not built yet)";
  if (sub == "setup-primary") {
    if (name.empty()) return Err::New("--name is required");
    if (auto urls = partnerURLs(partner, syncPartner); !urls) return urls.err();
    return Err::New(notBuilt);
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
    if (name.empty() || code.size() < 32)
      return Err::New("--name and --code (from setup-primary) are required");
    if (auto urls = partnerURLs(partner, syncPartner); !urls) return urls.err();
    return Err::New(notBuilt);
  }
  if (sub == "switchover") return localPeerCall(configPath, "switchover", io);
  return redundancyStatus(configPath, io);
}

}  // namespace kel::cli
