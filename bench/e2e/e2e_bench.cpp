// Device to client through the real program. Simulated Modbus machines run in this
// process (blank register maps, no animation); tolvane runs as scripts/run runs it, on
// loopback, on a fresh database of KEL_TEST_PG, pinned with taskset to --cores. Its
// machines poll the simulated ones at --scan-ms, a data table logs --columns of the tags
// every second, and --clients live-channel clients each watch --per-client tags (in
// subscriptions of at most 5,000 ids, the channel's limit per connection).
// The bench writes --changes values a second, spread round robin over all tags, straight
// into the devices: each value is the device's time in milliseconds modulo 65536, so a
// client takes the delay of a change from the value itself when it arrives.
// Prints the delay (minus the expected scan wait, half a scan period), the server's CPU in
// cores and its RSS, and rows logged against rows expected, then the goal lines.
// Usage: bench_e2e [--machines=N] [--tags=N] [--changes=N] [--scan-ms=N] [--columns=N]
//                  [--clients=N] [--per-client=N] [--warmup-ms=N] [--duration-ms=N]
//                  [--cores=LIST]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/rates.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/config/config.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/modbus/server.hpp"
#include "internal/model/model.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/sim/server.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/store.hpp"

extern char** environ;

namespace {

using namespace kel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Options {
  int machines = 10;
  int tags = 100000;
  int changes = 10000;  // per second, over all tags
  int scanMs = 100;
  int columns = 1000;
  int clients = 20;
  int perClient = 10000;
  int warmupMs = 5000;
  int durationMs = 20000;
  std::string cores = "0,1";
};

constexpr int kRegsPerGroup = 125;  // one read request each
constexpr size_t kIDsPerConn = 5000;

int64_t monoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process with its output in files.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const fs::path& out, const fs::path& err) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cenv, cargv;
    for (std::string& s : envs) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (std::string& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
  }
  int Wait(std::chrono::milliseconds limit) {
    if (exited_ || pid_ <= 0) return code_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1000;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

// User and system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; i++) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory in MiB.
double rssMiB(pid_t pid) {
  const std::string st = readAll("/proc/" + std::to_string(pid) + "/status");
  const size_t at = st.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtod(st.c_str() + at + 6, nullptr) / 1024.0;
}

// Delays in whole milliseconds up to 65.5 s, from the clients' one I/O thread.
struct Histogram {
  std::vector<uint64_t> buckets = std::vector<uint64_t>(65536);
  uint64_t count = 0;
  int64_t maxMs = 0;
  void Add(int64_t ms) {
    maxMs = std::max(maxMs, ms);
    buckets[static_cast<size_t>(ms)]++;
    ++count;
  }
  double Percentile(double p) const {
    const uint64_t want = static_cast<uint64_t>(p * double(count));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
      seen += buckets[i];
      if (seen > want) return double(i);
    }
    return double(maxMs);
  }
};

struct ClientState {
  Histogram hist;
  bool measuring = false;
  uint64_t values = 0, snaps = 0, errors = 0;
};

// Takes the delay of every tuple [id,value,...] of a "chg" frame; 0 is a register never
// written.
void takeChg(std::string_view m, int64_t nowMs, ClientState& st) {
  size_t p = m.find("\"vals\":[");
  if (p == std::string_view::npos) return;
  const char* s = m.data() + p + 8;
  const char* end = m.data() + m.size();
  while (s < end && *s == '[') {
    ++s;
    int64_t id = 0;
    double v = 0;
    auto r = std::from_chars(s, end, id);
    if (r.ec != std::errc() || r.ptr >= end || *r.ptr != ',') return;
    auto r2 = std::from_chars(r.ptr + 1, end, v);
    if (r2.ec != std::errc()) return;
    s = r2.ptr;
    int depth = 1;  // skips the rest of the tuple, whatever its members are
    while (s < end && depth > 0) {
      if (*s == '[') ++depth;
      if (*s == ']') --depth;
      if (*s == '"')
        for (++s; s < end && *s != '"'; ++s)
          if (*s == '\\') ++s;
      ++s;
    }
    if (s < end && *s == ',') ++s;
    ++st.values;
    const auto stamp = static_cast<int64_t>(v);
    if (st.measuring && stamp != 0) st.hist.Add(((nowMs - stamp) % 65536 + 65536) % 65536);
  }
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::io_context& ioc, ClientState& st, std::string sub)
      : ws_(ioc), st_(st), sub_(std::move(sub)) {}

  void Start(const tcp::endpoint& ep, const std::string& host, const std::string& cookie) {
    host_ = host;
    cookie_ = cookie;
    ws_.read_message_max(64 << 20);
    beast::get_lowest_layer(ws_).async_connect(
        ep, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->fail();
          self->ws_.set_option(
              websocket::stream_base::decorator([c = self->cookie_](websocket::request_type& r) {
                r.set(beast::http::field::cookie, c);
              }));
          self->ws_.async_handshake(self->host_, "/ws", [self](beast::error_code ec) {
            if (ec) return self->fail();
            self->ws_.text(true);
            self->ws_.async_write(net::buffer(self->sub_), [self](beast::error_code ec, size_t) {
              if (ec) return self->fail();
              self->read();
            });
          });
        });
  }
  void Close() {
    closing_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail();
      const int64_t now = monoMs();
      std::string_view m(static_cast<const char*>(self->buf_.cdata().data()), self->buf_.size());
      if (m.find("\"t\":\"chg\"") != std::string_view::npos)
        takeChg(m, now, self->st_);
      else if (m.find("\"snap\"") != std::string_view::npos)
        ++self->st_.snaps;
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }
  void fail() {
    if (!closing_) ++st_.errors;
  }

  websocket::stream<beast::tcp_stream> ws_;
  ClientState& st_;
  std::string sub_;
  std::string host_, cookie_;
  beast::flat_buffer buf_;
  bool closing_ = false;
};

std::string cookieOf(const api::testing::ClientResponse& r) {
  std::string out;
  for (std::string_view c : r.header.Values("Set-Cookie")) {
    if (!out.empty()) out += "; ";
    out += c.substr(0, c.find(';'));
  }
  return out;
}

// The CPUs of a taskset list ("0,1", "2-3"); empty when it does not read.
std::vector<int> cpuList(const std::string& list) {
  std::vector<int> out;
  std::string_view rest(list);
  while (!rest.empty()) {
    const std::string_view part = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    int a = 0, b = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), a);
    if (r.ec != std::errc()) return {};
    b = a;
    if (r.ptr != part.data() + part.size()) {
      if (*r.ptr != '-') return {};
      auto r2 = std::from_chars(r.ptr + 1, part.data() + part.size(), b);
      if (r2.ec != std::errc() || r2.ptr != part.data() + part.size() || b < a) return {};
    }
    for (int c = a; c <= b; ++c) out.push_back(c);
  }
  return out;
}

// Keeps this process (devices, writer, clients) off the server's CPUs where others are
// left to it, so that the server's figure is its own.
void leaveServerCPUs(const std::vector<int>& server) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  cpu_set_t mine = set;
  for (int c : server)
    if (c >= 0 && c < CPU_SETSIZE) CPU_CLR(c, &mine);
  if (CPU_COUNT(&mine) > 0) (void)sched_setaffinity(0, sizeof mine, &mine);
}

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    // "--name value" or "--name=value" (the form scripts/bench passes on).
    std::string a = argv[i];
    std::string inl;
    bool hasInl = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      inl = a.substr(eq + 1);
      a.resize(eq);
      hasInl = true;
    }
    auto val = [&]() -> const char* {
      if (hasInl) return inl.c_str();
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    auto num = [&](int& out) {
      const char* v = val();
      if (!v) return false;
      out = std::atoi(v);
      return out > 0;
    };
    bool ok = true;
    if (a == "--machines")
      ok = num(o.machines);
    else if (a == "--tags")
      ok = num(o.tags);
    else if (a == "--changes")
      ok = num(o.changes);
    else if (a == "--scan-ms")
      ok = num(o.scanMs);
    else if (a == "--columns")
      ok = num(o.columns);
    else if (a == "--clients")
      ok = num(o.clients);
    else if (a == "--per-client")
      ok = num(o.perClient);
    else if (a == "--warmup-ms")
      ok = num(o.warmupMs);
    else if (a == "--duration-ms")
      ok = num(o.durationMs);
    else if (a == "--cores") {
      const char* v = val();
      ok = v != nullptr;
      if (v) o.cores = v;
    } else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "bench_e2e: bad argument %s\n", a.c_str());
      return false;
    }
  }
  if (cpuList(o.cores).empty()) {
    std::fprintf(stderr, "bench_e2e: --cores wants a CPU list such as 0,1 or 2-3\n");
    return false;
  }
  if (o.tags < o.machines) o.tags = o.machines;
  o.perClient = std::min(o.perClient, o.tags);
  o.columns = std::min(o.columns, o.tags);
  return true;
}

int run(const Options& o) {
  if (!kel::bench::HavePG("bench_e2e")) return 0;
  auto db = pgtest::FreshDatabase();
  if (!db) {
    std::fprintf(stderr, "bench_e2e: database: %s\n", db.err().Text().c_str());
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / ("kel-e2e-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{home};
  const int httpPort = kel::testing::FreePort();
  const std::vector<std::string> env = {
      "TOLVANE_HOME=" + home.string(),
      "TOLVANE_HTTP_LISTEN=127.0.0.1:" + std::to_string(httpPort),
      "TOLVANE_HTTP_TLSLISTEN=",
      "TOLVANE_MQTT_TCPLISTEN=127.0.0.1:" + std::to_string(kel::testing::FreePort()),
      "TOLVANE_DATABASE_URL=" + (*db)->URL(),
      "TZ=UTC"};
  {
    Proc m({KEL_TOLVANE, "migrate"}, env, home / "migrate.out", home / "migrate.err");
    if (m.Wait(120s) != 0) {
      std::fprintf(stderr, "bench_e2e: migrate failed: %s\n",
                   readAll(home / "migrate.err").c_str());
      return 1;
    }
  }
  auto cfg = config::Load((home / "config.yaml").string());
  if (!cfg) {
    std::fprintf(stderr, "bench_e2e: config: %s\n", cfg.err().Text().c_str());
    return 1;
  }

  // The devices, blank, each on a free port.
  sim::Config sc;
  sc.Host = "127.0.0.1";
  sc.Machines = o.machines;
  sc.Blank = true;
  sc.Unit = 1;
  sc.Logger =
      core::Logger(core::NewJSONHandler([](core::Level, std::string_view) {}, core::Level::Error));
  auto sims = sim::Start(sc);
  if (!sims) {
    std::fprintf(stderr, "bench_e2e: simulators: %s\n", sims.err().Text().c_str());
    return 1;
  }
  const auto devices = (*sims)->Devices();
  const auto addrs = (*sims)->Addrs();

  // The machines: tag k of a machine on holding register k, UINT16.
  const int perMachine = o.tags / o.machines;
  const int tags = perMachine * o.machines;
  const core::Context ctx;
  auto st = store::Store::Open(ctx, (*db)->URL());
  if (!st) {
    std::fprintf(stderr, "bench_e2e: store: %s\n", st.err().Text().c_str());
    return 1;
  }
  store::SetMachineSecretKey(cfg->Auth.JWTSecret);
  Err e = (*st)->InTx(ctx, [&](store::Tx& tx) -> Err {
    for (int m = 0; m < o.machines; ++m) {
      model::Machine mach;
      mach.Name = "e2e_" + std::to_string(m + 1);
      mach.IP = "127.0.0.1";
      mach.Port = std::stoll(addrs[static_cast<size_t>(m)].substr(addrs[m].rfind(':') + 1));
      mach.ScanMs = o.scanMs;
      mach.TimeoutMs = 2000;
      for (int g = 0; g * kRegsPerGroup < perMachine; ++g) {
        model::Group grp;
        grp.Name = "regs_" + std::to_string(g);
        grp.RegisterType = model::RegisterType("holding_register");
        grp.Start = int64_t{g} * kRegsPerGroup;
        grp.End = std::min<int64_t>(grp.Start + kRegsPerGroup, perMachine) - 1;
        grp.SortOrder = g;
        for (int64_t a = grp.Start; a <= grp.End; ++a) {
          model::Tag t;
          t.Name = "r" + std::to_string(a);
          t.Address = a;
          t.DataType = decode::DataType("UINT16");
          grp.Tags.push_back(std::move(t));
        }
        mach.Groups.push_back(std::move(grp));
      }
      mach.ToIECTypes();
      auto id = store::CreateMachine(ctx, tx, mach);
      if (!id) return id.err();
    }
    return {};
  });
  if (e) {
    std::fprintf(stderr, "bench_e2e: machines: %s\n", e.Text().c_str());
    return 1;
  }
  // Tag ids in machine and address order.
  std::vector<int64_t> ids;
  {
    auto rows =
        (*st)->Pool().Query(ctx,
                            "SELECT t.id FROM tags t JOIN machines m ON m.id = t.machine_id "
                            "WHERE m.name LIKE 'e2e\\_%' ORDER BY m.id, t.address");
    if (!rows) {
      std::fprintf(stderr, "bench_e2e: tags: %s\n", rows.err().Text().c_str());
      return 1;
    }
    while (rows->Next()) {
      int64_t id = 0;
      if (!rows->Scan(id)) ids.push_back(id);
    }
  }
  if (ids.size() != static_cast<size_t>(tags)) {
    std::fprintf(stderr, "bench_e2e: %zu tags stored, %d made\n", ids.size(), tags);
    return 1;
  }

  std::printf(
      "bench_e2e: %d machines x %d tags at %d ms, %d changes/s, %d columns logged, %d "
      "clients x %d tags, tolvane on cores %s\n",
      o.machines, perMachine, o.scanMs, o.changes, o.columns, o.clients, o.perClient,
      o.cores.c_str());
  std::fflush(stdout);
  Proc server({"taskset", "-c", o.cores, KEL_TOLVANE, "run"}, env, home / "run.out",
              home / "run.err");
  const std::string web = "127.0.0.1:" + std::to_string(httpPort);
  bool up = false;
  for (int i = 0; i < 1500 && !up; ++i) {
    if (auto r = api::testing::Fetch(web, {"GET", "/api/v1/health"}); r && r->status == 200)
      up = true;
    else
      std::this_thread::sleep_for(20ms);
  }
  if (!up) {
    std::fprintf(stderr, "bench_e2e: tolvane did not serve: %s\n",
                 readAll(home / "run.err").c_str());
    return 1;
  }

  const api::testing::RequestSpec::HeaderList json = {{"Content-Type", "application/json"},
                                                      {"X-Requested-With", "XMLHttpRequest"}};
  auto admin = api::testing::Fetch(web, {"POST", "/api/v1/setup/admin", json,
                                         R"({"username":"admin","password":"e2e-bench-pass-1"})"});
  if (!admin || admin->status != 201) {
    std::fprintf(stderr, "bench_e2e: setup/admin: %s\n",
                 admin ? admin->body.c_str() : admin.err().Text().c_str());
    return 1;
  }
  const std::string cookie = cookieOf(*admin);
  auto headers = json;
  headers.emplace_back("Cookie", cookie);
  std::string table = R"({"name":"e2e_log","intervalMs":1000,"columns":[)";
  for (int c = 0; c < o.columns; ++c)
    table += (c ? "," : "") + std::string(R"({"tagId":)") +
             std::to_string(ids[static_cast<size_t>(c) * static_cast<size_t>(tags) /
                                static_cast<size_t>(o.columns)]) +
             "}";
  table += "]}";
  auto created = api::testing::Fetch(web, {"POST", "/api/v1/admin/data-tables", headers, table});
  if (!created || created->status != 201) {
    std::fprintf(stderr, "bench_e2e: data table: %s\n",
                 created ? created->body.substr(0, 400).c_str() : created.err().Text().c_str());
    return 1;
  }
  std::string logName;
  if (Err ne = (*st)
                   ->Pool()
                   .QueryRow(ctx, "SELECT name FROM data_tables WHERE name LIKE 'e2e%'")
                   .Scan(logName)) {
    std::fprintf(stderr, "bench_e2e: data table name: %s\n", ne.Text().c_str());
    return 1;
  }

  // The clients: client c watches perClient tags from its own starting point.
  net::io_context ioc;
  ClientState cs;
  std::vector<std::shared_ptr<Conn>> conns;
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(httpPort));
  for (int c = 0; c < o.clients; ++c) {
    const size_t from = static_cast<size_t>(c) * static_cast<size_t>(tags) /
                        static_cast<size_t>(std::max(o.clients, 1));
    for (size_t k0 = 0; k0 < static_cast<size_t>(o.perClient); k0 += kIDsPerConn) {
      std::string sub = R"({"v":1,"t":"sub","ids":[)";
      for (size_t k = k0; k < std::min(k0 + kIDsPerConn, static_cast<size_t>(o.perClient)); ++k) {
        if (k != k0) sub += ',';
        sub += std::to_string(ids[(from + k) % ids.size()]);
      }
      sub += "]}";
      auto conn = std::make_shared<Conn>(ioc, cs, std::move(sub));
      conn->Start(ep, web, cookie);
      conns.push_back(conn);
    }
  }
  auto runFor = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until)
      ioc.run_for(until - std::chrono::steady_clock::now());
  };
  for (int i = 0; i < 300 && cs.snaps < conns.size() && cs.errors == 0; ++i) runFor(100ms);
  if (cs.snaps < conns.size()) {
    std::fprintf(stderr, "bench_e2e: %llu of %zu connections subscribed (errors %llu)\n",
                 static_cast<unsigned long long>(cs.snaps), conns.size(),
                 static_cast<unsigned long long>(cs.errors));
    return 1;
  }

  // The writer: every 10 ms the next slice of tags gets the device time.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    const int perTick = std::max(1, o.changes / 100);
    size_t next = 0;
    auto at = std::chrono::steady_clock::now();
    while (!stop) {
      at += 10ms;
      std::this_thread::sleep_until(at);
      uint16_t v = static_cast<uint16_t>(monoMs() & 0xFFFF);
      if (v == 0) v = 1;
      for (int k = 0; k < perTick; ++k, next = (next + 1) % static_cast<size_t>(tags)) {
        const size_t m = next / static_cast<size_t>(perMachine);
        modbus::HoldingRegistersRequest req;
        req.UnitId = 1;
        req.Addr = static_cast<uint16_t>(next % static_cast<size_t>(perMachine));
        req.Quantity = 1;
        req.IsWrite = true;
        req.Args = {v};
        if (devices[m]->HandleHoldingRegisters(req)) written.fetch_add(1);
      }
    }
  });

  runFor(std::chrono::milliseconds(o.warmupMs));
  // Whole seconds of the log's time: rows with ts in [from, to).
  int64_t fromMs = 0;
  (void)(*st)
      ->Pool()
      .QueryRow(ctx, "SELECT (ceil(extract(epoch FROM now())) * 1000)::bigint")
      .Scan(fromMs);
  const double cpu0 = cpuSeconds(server.Pid());
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t written0 = written, values0 = cs.values;
  cs.measuring = true;
  runFor(std::chrono::milliseconds(o.durationMs));
  cs.measuring = false;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cores = (cpuSeconds(server.Pid()) - cpu0) / secs;
  const double rss = rssMiB(server.Pid());
  const uint64_t writes = written - written0, values = cs.values - values0;
  stop = true;
  writer.join();
  const int64_t toMs = fromMs + static_cast<int64_t>(o.durationMs / 1000) * 1000;
  const int64_t expected = (toMs - fromMs) / 1000;
  // The window's rows reach the table through the row sink's batches: counted until all
  // are there or the count has stood still for 10 s.
  int64_t rows = -1;
  for (int64_t last = -1, still = 0; still < 20 && rows < expected; ++still) {
    if (Err re = (*st)
                     ->Pool()
                     .QueryRow(ctx,
                               "SELECT count(*) FROM data.\"" + logName +
                                   "\" WHERE ts >= to_timestamp($1 / 1000.0) AND ts < "
                                   "to_timestamp($2 / 1000.0)",
                               {fromMs, toMs})
                     .Scan(rows)) {
      std::fprintf(stderr, "bench_e2e: rows: %s\n", re.Text().c_str());
      rows = -1;
      break;
    }
    if (rows != last) still = 0;
    last = rows;
    if (rows < expected) std::this_thread::sleep_for(500ms);
  }
  for (auto& c : conns) c->Close();
  ioc.run_for(200ms);
  server.Signal(SIGTERM);
  server.Wait(25s);
  (*sims)->Close();
  (*st)->Close();

  const double wait = o.scanMs / 2.0;
  const double p50 = cs.hist.Percentile(0.50), p99 = cs.hist.Percentile(0.99);
  const double mx = static_cast<double>(cs.hist.maxMs);
  std::printf(
      "\nover %.1f s: %.0f device changes/s, %.0f values/s received by the clients "
      "(errors %llu)\n",
      secs, double(writes) / secs, double(values) / secs,
      static_cast<unsigned long long>(cs.errors));
  std::printf(
      "delay device -> client minus the scan wait (%.0f ms): p50 %.0f ms, p99 %.0f ms, "
      "max %.0f ms (%llu values)\n",
      wait, p50 - wait, p99 - wait, mx - wait, static_cast<unsigned long long>(cs.hist.count));
  std::printf("delay device -> client as measured: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", p50,
              p99, mx);
  std::printf("server: %.2f cores, RSS %.0f MiB\n", cores, rss);
  std::printf("rows logged: %lld of %lld expected\n", static_cast<long long>(rows),
              static_cast<long long>(expected));
  const bool measured = cs.hist.count > 0;
  kel::bench::Goal("p99 delay above the scan wait, ms",
                   measured ? p99 - wait : kel::bench::kUnmeasured, "<", 250);
  kel::bench::Goal("server CPU, cores", cores, "<", 2);
  kel::bench::Goal("rows lost", rows < 0 ? kel::bench::kUnmeasured : double(expected - rows),
                   "<=", 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) return 2;
  leaveServerCPUs(cpuList(o.cores));
  return run(o);
}
