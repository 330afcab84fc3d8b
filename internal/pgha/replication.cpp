// The replication work of a pair's database: preparing a primary, the pair certificate
// and the client-authentication block, promotion, saving a diverged database, following
// the partner (pg_rewind or a base backup), seeding a new Standby, and the figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/pgha/pgha.hpp"
#include "internal/selfcert/selfcert.hpp"
#include "internal/store/password.hpp"
#include "internal/store/store.hpp"

namespace kel::pgha {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCertName = "Kelvanor redundancy pair";
constexpr auto kCertValidity = std::chrono::hours(24 * (365 * 30 + 7));  // 30 years
constexpr auto kPartnerCheckpoint = 30s;
constexpr size_t kMaxConfFile = 16 << 20;

struct setting {
  std::string_view name;
  std::string_view value;
};
constexpr setting kSettings[] = {
    {"wal_level", "replica"},
    {"max_wal_senders", "10"},
    {"wal_log_hints", "on"},
    {"hot_standby", "on"},
    {"wal_keep_size", "2048"},
    {"listen_addresses", "*"},
    {"ssl", "on"},
    {"ssl_cert_file", "server.crt"},
    {"ssl_key_file", "server.key"},
    {"hot_standby_feedback", "on"},
};

constexpr std::string_view kRewindGrants[] = {
    "pg_ls_dir(text, boolean, boolean)",
    "pg_stat_file(text, boolean)",
    "pg_read_binary_file(text)",
    "pg_read_binary_file(text, bigint, bigint, boolean)",
};

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err::Newf("open {}: {}", path, std::strerror(errno));
  std::string data(kMaxConfFile + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxConfFile) return Err::Newf("read {}: file too large", path);
  return data;
}

// Writes data to path with mode (the mode applies also to a file that existed).
Err writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Err::Newf("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return Err::Newf("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0) return Err::Newf("write {}: {}", path, std::strerror(errno));
  return {};
}

std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// A connection-string value in single quotes: backslashes, then quotes, escaped.
std::string connValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string durationText(core::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

bool ipLiteral(std::string_view host) {
  unsigned char buf[16];
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool connSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

int64_t millis(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Result<std::vector<Setting>> ParseConnInfo(std::string_view s) {
  if (s.starts_with("postgresql://") || s.starts_with("postgres://"))
    return Err::New("connection string is a URI");
  std::vector<Setting> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && connSpace(s[i])) i++;
  };
  for (skip(); i < s.size(); skip()) {
    Setting o;
    while (i < s.size() && s[i] != '=' && !connSpace(s[i])) o.name += s[i++];
    skip();
    if (o.name.empty() || i >= s.size() || s[i] != '=')
      return Err::Newf("connection string: missing \"=\" after {}", core::Quote(o.name));
    i++;
    skip();
    if (i < s.size() && s[i] == '\'') {
      for (i++;; i++) {
        if (i >= s.size()) return Err::New("connection string: unterminated quoted value");
        if (s[i] == '\'') break;
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        o.value += s[i];
      }
      i++;
    } else {
      for (; i < s.size() && !connSpace(s[i]); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) i++;
        o.value += s[i];
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::string ConnInfo(const std::vector<Setting>& options) {
  std::string out;
  for (const Setting& o : options) {
    if (!out.empty()) out += ' ';
    out += o.name + "=" + connValue(o.value);
  }
  return out;
}

void WriteJSON(core::JsonWriter& w, const Replication& r) {
  w.BeginObject();
  w.Key("primary").Bool(r.Primary);
  w.Key("streaming").Bool(r.Streaming);
  w.Key("lagBytes").Int(r.LagBytes);
  if (r.LagMs != 0) w.Key("lagMs").Int(r.LagMs);
  if (!r.Partner.empty()) w.Key("partner").String(r.Partner);
  w.EndObject();
}

std::string ReplicationJSON(const Replication& r) {
  std::string out;
  core::JsonWriter w(out);
  WriteJSON(w, r);
  return out;
}

Err Cluster::ensureCert() const {
  const std::string crt = (fs::path(Data) / "server.crt").string();
  const std::string key = (fs::path(Data) / "server.key").string();
  std::error_code ec;
  if (fs::exists(crt, ec)) return {};
  auto made = selfcert::GenerateAuthority(kCertName, clock().Now(), kCertValidity);
  if (!made) return made.err();
  if (Err e = writeFile(key, made->keyPEM, 0600)) return e;
  if (Err e = protect().Own(key)) return e;
  if (Err e = writeFile(crt, made->certPEM, 0644)) return e;
  return protect().Own(crt);
}

Err Cluster::writeHBA(std::string_view partner) const {
  if (!ipLiteral(partner))
    return Err::Newf("partner address {} is not an IP address", core::Quote(partner));
  const std::string path = (fs::path(Data) / "pg_hba.conf").string();
  auto text = readFile(path);
  if (!text) return text.err();
  std::string rest = *text;
  if (size_t b = rest.find(kHBABegin); b != std::string::npos) {
    if (size_t e = rest.find(kHBAEnd, b + kHBABegin.size()); e != std::string::npos)
      rest = rest.substr(0, b) + rest.substr(e + kHBAEnd.size());
  }
  size_t lead = 0;
  while (lead < rest.size() && (rest[lead] == '\n' || rest[lead] == '\r')) lead++;
  rest.erase(0, lead);
  const std::string addr =
      std::string(partner) + (partner.find(':') != std::string_view::npos ? "/128" : "/32");
  std::string out;
  out += std::string(kHBABegin) + "\n";
  out += fmt::format("hostssl replication {} {} scram-sha-256\n", kReplRole, addr);
  out += fmt::format("hostssl postgres {} {} scram-sha-256\n", kReplRole, addr);
  out += std::string(kHBAEnd) + "\n";
  out += rest;
  if (Err e = writeFile(path, out, 0600)) return e;
  return protect().Own(path);
}

std::string Cluster::partnerConn(std::string_view partner) const {
  const int port = PartnerPort != 0 ? PartnerPort : Port;
  std::string conn = fmt::format(
      "host={} port={} user={} password={} dbname=postgres sslmode=verify-ca sslrootcert={} "
      "application_name={}",
      connValue(partner), port, kReplRole, connValue(ReplPass),
      connValue(slashes((fs::path(Data) / "server.crt").string())), connValue(Name));
  // pg_rewind and pg_basebackup carry these into the standby's own connection.
  for (const Setting& o : connTimeouts()) conn += " " + o.name + "=" + o.value;
  return conn;
}

// Both ends give up on a replication connection after two failover time-outs without
// word from the other: each asks the other for an answer after half of it, so one
// failover time-out of silence is not enough. The standby then tries again soon.
std::vector<Setting> Cluster::serverTimeouts() const {
  const int64_t f = millis(FailoverTimeout);
  if (f <= 0) return {};
  return {{"wal_sender_timeout", std::to_string(2 * f)},
          {"wal_receiver_timeout", std::to_string(2 * f)},
          {"wal_retrieve_retry_interval", std::to_string(std::clamp<int64_t>(f / 2, 1000, 5000))}};
}

// A connection on a dead path, or an attempt to open one, ends after two failover
// time-outs of unacknowledged data (TCP's own back-off waits minutes); keep-alives find
// an idle one.
std::vector<Setting> Cluster::connTimeouts() const {
  const int64_t f = millis(FailoverTimeout);
  if (f <= 0) return {};
  const std::string probe = std::to_string(std::max<int64_t>(1, f / 3000));
  return {{"keepalives", "1"},
          {"keepalives_idle", probe},
          {"keepalives_interval", probe},
          {"keepalives_count", "3"},
          {"tcp_user_timeout", std::to_string(2 * f)}};
}

Err Cluster::ApplyTimeouts(const core::Context& ctx) const {
  const std::vector<Setting> server = serverTimeouts();
  if (server.empty()) return {};
  auto l = connect(ctx);
  if (!l) return Err::Wrap(l.err(), "connect to PostgreSQL");
  store::Conn& c = *l->conn;
  std::vector<std::string> changed;
  for (const Setting& s : server) {
    std::string current;
    if (Err e = c.QueryRow(ctx, "SELECT setting FROM pg_settings WHERE name = $1", {s.name})
                    .Scan(current))
      return Err::Wrap(e, "read setting {}", s.name);
    if (current == s.value) continue;
    if (auto r = c.Exec(ctx, fmt::format("ALTER SYSTEM SET {} = '{}'", s.name, s.value)); !r)
      return Err::Wrap(r.err(), "set {}", s.name);
    changed.push_back(s.name);
  }
  bool rec = false;
  if (Err e = c.QueryRow(ctx, "SELECT pg_is_in_recovery()").Scan(rec)) return e;
  std::string conninfo;
  if (rec) {
    if (Err e = c.QueryRow(ctx, "SELECT setting FROM pg_settings WHERE name = 'primary_conninfo'")
                    .Scan(conninfo))
      return Err::Wrap(e, "read setting primary_conninfo");
  }
  // A standby made before its connection carried these options gets them here; a
  // connection string written by hand as a URI is left as it is.
  auto opts = ParseConnInfo(conninfo);
  if (!conninfo.empty() && opts) {
    bool differs = false;
    std::string password;
    for (const Setting& want : connTimeouts()) {
      auto it = std::find_if(opts->begin(), opts->end(),
                             [&](const Setting& o) { return o.name == want.name; });
      if (it == opts->end()) {
        opts->push_back(want);
        differs = true;
      } else if (it->value != want.value) {
        it->value = want.value;
        differs = true;
      }
    }
    for (const Setting& o : *opts)
      if (o.name == "password") password = o.value;
    if (differs) {
      if (auto r = c.Exec(ctx, "ALTER SYSTEM SET primary_conninfo = " + Literal(ConnInfo(*opts)));
          !r)
        return Err::New(
            Hide(Hide(Err::Wrap(r.err(), "set primary_conninfo").Text(), password), ReplPass));
      changed.push_back("primary_conninfo");
    }
  }
  if (changed.empty()) return {};
  if (auto r = c.Exec(ctx, "SELECT pg_reload_conf()"); !r) return r.err();
  logger().Info("replication time-outs set from the failover time-out",
                {{"settings", fmt::format("{}", fmt::join(changed, ", "))},
                 {"failoverTimeoutMs", millis(FailoverTimeout)}});
  return {};
}

Err Cluster::Prepare(const core::Context& ctx, std::string_view partner) const {
  if (Err e = ensureCert()) return e;
  if (Err e = writeHBA(partner)) return e;
  bool restart = false;
  {
    auto l = connect(ctx);
    if (!l) return Err::Wrap(l.err(), "connect to PostgreSQL");
    store::Conn& c = *l->conn;
    for (const setting& s : kSettings) {
      std::string current, context;
      if (Err e = c.QueryRow(ctx, "SELECT setting, context FROM pg_settings WHERE name = $1",
                             {std::string(s.name)})
                      .Scan(current, context))
        return Err::Wrap(e, "read setting {}", s.name);
      if (current == s.value) continue;
      if (auto r = c.Exec(ctx, fmt::format("ALTER SYSTEM SET {} = '{}'", s.name, s.value)); !r)
        return Err::Wrap(r.err(), "set {}", s.name);
      if (context == "postmaster") restart = true;
    }
    if (ReplPass.empty()) return Err::New("replication password is empty");
    bool exists = false;
    if (Err e = c.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)",
                           {std::string(kReplRole)})
                    .Scan(exists))
      return e;
    // The verifier, not the password, goes into the statement, so no log shows it.
    auto verifier = store::ScramVerifier(ctx, superDSN(), ReplPass, kReplRole);
    if (!verifier)
      return Err::Wrap(Err::New(Hide(verifier.err().Text(), SuperPass)), "replication role");
    const std::string stmt =
        fmt::format("{} ROLE {} WITH LOGIN REPLICATION PASSWORD {}", exists ? "ALTER" : "CREATE",
                    kReplRole, Literal(*verifier));
    if (auto r = c.Exec(ctx, stmt); !r) return Err::Wrap(r.err(), "replication role");
    if (auto r = c.Exec(ctx, fmt::format("GRANT pg_checkpoint TO {}", kReplRole)); !r)
      logger().Warn("grant pg_checkpoint", {{"err", r.err().Text()}});
    for (std::string_view fn : kRewindGrants) {
      if (auto r = c.Exec(ctx, fmt::format("GRANT EXECUTE ON FUNCTION {} TO {}", fn, kReplRole));
          !r)
        return Err::Wrap(r.err(), "grant {}", fn);
    }
    if (auto r = c.Exec(ctx, "SELECT pg_reload_conf()"); !r) return r.err();
  }
  if (!restart) return {};
  logger().Info("restarting PostgreSQL for replication settings");
  if (Err e = Stop(ctx)) return e;
  return Start(ctx);
}

Result<bool> Cluster::InRecovery(const core::Context& ctx) const {
  auto l = connect(ctx);
  if (!l) return l.err();
  bool v = false;
  if (Err e = l->conn->QueryRow(ctx, "SELECT pg_is_in_recovery()").Scan(v)) return e;
  return v;
}

Err Cluster::Promote(const core::Context& ctx) const {
  auto l = connect(ctx);
  if (!l) return l.err();
  bool rec = false;
  if (Err e = l->conn->QueryRow(ctx, "SELECT pg_is_in_recovery()").Scan(rec)) return e;
  if (!rec) return {};
  bool done = false;
  if (Err e = l->conn->QueryRow(ctx, "SELECT pg_promote(true, 60)").Scan(done))
    return Err::Wrap(e, "promote");
  if (!done) return Err::New("promote did not finish within 60 s");
  if (auto r = l->conn->Exec(ctx, "CHECKPOINT"); !r)
    return Err::Wrap(r.err(), "checkpoint after promote");
  return {};
}

Err Cluster::Export(const core::Context& ctx, const std::string& folder,
                    std::vector<std::string>& files) const {
  std::vector<std::string> dbs;
  {
    auto l = connect(ctx);
    if (!l) return l.err();
    auto rows = l->conn->Query(ctx,
                               "SELECT datname FROM pg_database WHERE NOT datistemplate AND "
                               "datname <> 'postgres' ORDER BY datname");
    if (!rows) return rows.err();
    while (rows->Next()) {
      std::string n;
      if (Err e = rows->Current().Scan(n)) return e;
      dbs.push_back(std::move(n));
    }
    if (Err e = rows->Error()) return e;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err::Newf("create {}: {}", folder, ec.message());
  if (::chmod(folder.c_str(), 0700) != 0)
    return Err::Newf("chmod {}: {}", folder, std::strerror(errno));
  for (const std::string& db : dbs) {
    const std::string file = (fs::path(folder) / (db + ".dump")).string();
    std::string out;
    Err e = RunProgram(ctx, tools(), Bin, "pg_dump",
                       {"--format=custom", "--file=" + file, "--host=127.0.0.1",
                        fmt::format("--port={}", Port), "--username=postgres", "--dbname=" + db},
                       {"PGPASSWORD=" + SuperPass}, false, &out);
    if (e)
      return Err::Newf("pg_dump {}: {}: {}", db, Hide(e.Text(), SuperPass),
                       Hide(std::string(core::TrimSpace(out)), SuperPass));
    ::chmod(file.c_str(), 0600);
    files.push_back(file);
  }
  return {};
}

Err Cluster::Follow(const core::Context& ctx, std::string_view partner) const {
  if (Err e = Stop(ctx)) return e;
  const std::string conn = partnerConn(partner);
  {
    auto [c, cancel] = core::WithTimeout(ctx, kPartnerCheckpoint);
    store::PoolOptions o;
    o.maxConns = 1;
    auto pool = store::Pool::Open(conn, o);
    if (!pool) {
      logger().Warn("cannot reach the partner's database for a checkpoint",
                    {{"err", Hide(pool.err().Text(), ReplPass)}});
    } else {
      auto pc = (*pool)->Acquire(c);
      if (!pc) {
        logger().Warn("cannot reach the partner's database for a checkpoint",
                      {{"err", Hide(pc.err().Text(), ReplPass)}});
      } else {
        if (auto r = (*pc)->Exec(c, "CHECKPOINT"); !r)
          logger().Warn("checkpoint on the partner failed",
                        {{"err", Hide(r.err().Text(), ReplPass)}});
        pc->reset();
      }
      (*pool)->Close();
    }
    cancel();
  }
  if (Err e = run(ctx, "pg_rewind",
                  {"--target-pgdata=" + Data, "--source-server=" + conn, "--write-recovery-conf",
                   "--progress"})) {
    logger().Warn("pg_rewind failed, taking a full base backup instead", {{"err", e.Text()}});
    if (Err b = baseBackup(ctx, conn)) return b;
  }
  if (Err e = writeHBA(partner)) return e;
  return Start(ctx);
}

Err Cluster::baseBackup(const core::Context& ctx, std::string conn) const {
  const fs::path data(Data);
  const std::string old = Data + ".old";
  std::error_code ec;
  fs::remove_all(old, ec);
  if (ec) return Err::Newf("remove {}: {}", old, ec.message());
  auto cert = readFile((data / "server.crt").string());
  if (!cert) return Err::Wrap(cert.err(), "read pair certificate");
  fs::rename(data, old, ec);
  if (ec) return Err::Newf("move old data aside: {}", ec.message());
  fs::create_directories(data, ec);
  if (ec) return Err::Newf("create {}: {}", Data, ec.message());
  if (Err e = protect().GrantAccess(Data)) return e;
  const std::string ca = (data.parent_path() / "pair-ca.crt").string();
  struct removeCA {
    std::string path;
    ~removeCA() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } guard{ca};
  if (Err e = writeFile(ca, *cert, 0644)) return e;
  const std::string crtPath = slashes((data / "server.crt").string());
  const std::string caPath = slashes(ca);
  const std::string from = "sslrootcert=" + connValue(crtPath);
  if (size_t at = conn.find(from); at != std::string::npos)
    conn.replace(at, from.size(), "sslrootcert=" + connValue(caPath));
  if (Err e =
          run(ctx, "pg_basebackup", {"-D", Data, "-d", conn, "-X", "stream", "-c", "fast", "-R"}))
    return e;
  const std::string autoConf = (data / "postgresql.auto.conf").string();
  auto text = readFile(autoConf);
  if (!text) return text.err();
  std::string t = *text;
  for (size_t at = 0; (at = t.find(caPath, at)) != std::string::npos; at += crtPath.size())
    t.replace(at, caPath.size(), crtPath);
  if (Err e = writeFile(autoConf, t, 0600)) return e;
  return protect().Own(autoConf);
}

Err Cluster::SeedFrom(const core::Context& ctx, std::string_view partner,
                      std::string_view cert) const {
  if (Err e = Stop(ctx)) return e;
  std::error_code ec;
  if (!fs::exists(Data, ec)) {
    fs::create_directories(Data, ec);
    if (ec) return Err::Newf("create {}: {}", Data, ec.message());
    if (Err e = protect().GrantAccess(Data)) return e;
  }
  const std::string crt = (fs::path(Data) / "server.crt").string();
  if (Err e = writeFile(crt, cert, 0644)) return e;
  if (Err e = protect().Own(crt)) return e;
  if (Err e = baseBackup(ctx, partnerConn(partner))) return e;
  if (Err e = writeHBA(partner)) return e;
  return Start(ctx);
}

Result<std::string> Cluster::PairCert() const {
  return readFile((fs::path(Data) / "server.crt").string());
}

Err Cluster::ReplicationStatus(const core::Context& ctx, Replication& out) const {
  out = {};
  auto l = connect(ctx);
  if (!l) return l.err();
  store::Conn& c = *l->conn;
  bool rec = false;
  if (Err e = c.QueryRow(ctx, "SELECT pg_is_in_recovery()").Scan(rec)) return e;
  if (rec) {
    std::string status;
    if (!c.QueryRow(ctx, "SELECT status FROM pg_stat_wal_receiver LIMIT 1").Scan(status))
      out.Streaming = status == "streaming";
    int64_t age = 0;
    Err e = c.QueryRow(ctx,
                       "SELECT coalesce(pg_wal_lsn_diff(pg_last_wal_receive_lsn(), "
                       "pg_last_wal_replay_lsn()), 0)::bigint, "
                       "coalesce(pg_wal_lsn_diff(pg_last_wal_receive_lsn(), '0/0'), 0)::bigint, "
                       "coalesce(pg_wal_lsn_diff(pg_last_wal_replay_lsn(), '0/0'), 0)::bigint, "
                       "coalesce((extract(epoch FROM now() - pg_last_xact_replay_timestamp()) "
                       "* 1000)::bigint, 0)")
                .Scan(out.LagBytes, out.WALPos, out.ReplayPos, age);
    // Behind by the age of the newest change replayed, unless the copy streams and has
    // replayed all it received (an idle primary makes no newer change).
    if (!(out.Streaming && out.LagBytes == 0)) out.LagMs = std::max<int64_t>(0, age);
    return e;
  }
  out.Primary = true;
  if (Err e = c.QueryRow(ctx, "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint")
                  .Scan(out.WALPos))
    return e;
  Replication r = out;
  Err e = c.QueryRow(ctx,
                     "SELECT application_name, "
                     "coalesce(pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn), 0)::bigint, "
                     "coalesce((extract(epoch FROM replay_lag) * 1000)::bigint, 0), "
                     "coalesce(pg_wal_lsn_diff(flush_lsn, '0/0'), 0)::bigint, "
                     "coalesce(pg_wal_lsn_diff(replay_lsn, '0/0'), 0)::bigint "
                     "FROM pg_stat_replication WHERE state = 'streaming' "
                     "ORDER BY backend_start DESC LIMIT 1")
              .Scan(r.Partner, r.LagBytes, r.LagMs, r.FlushPos, r.ReplayPos);
  if (Is(e, store::NoRows())) return {};
  if (e) return e;
  r.Streaming = true;
  out = r;
  return {};
}

Result<std::string> Cluster::CurrentLSN(const core::Context& ctx) const {
  auto l = connect(ctx);
  if (!l) return l.err();
  std::string lsn;
  if (Err e = l->conn->QueryRow(ctx, "SELECT pg_current_wal_flush_lsn()::text").Scan(lsn)) return e;
  return lsn;
}

Err Cluster::WaitReplayed(const core::Context& ctx, std::string_view lsn,
                          core::Duration timeout) const {
  auto l = connect(ctx);
  if (!l) return l.err();
  const core::SteadyTime deadline = clock().Steady() + timeout;
  for (;;) {
    bool done = false;
    if (Err e =
            l->conn
                ->QueryRow(ctx, "SELECT coalesce(pg_last_wal_replay_lsn() >= $1::pg_lsn, false)",
                           {std::string(lsn)})
                .Scan(done))
      return e;
    if (done) return {};
    if (clock().Steady() >= deadline)
      return Err::Newf("standby did not replay up to {} within {}", lsn, durationText(timeout));
    if (!clock().Sleep(ctx, 100ms)) return ctx.Err();
  }
}

}  // namespace kel::pgha
