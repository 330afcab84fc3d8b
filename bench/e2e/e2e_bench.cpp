// Device to browser: the real tolvane (migrated and run as scripts/run runs it, on
// loopback, over a fresh database of KEL_TEST_PG) polls Modbus devices served in this
// program, 100 machines of 1,000 holding registers each (100,000 tags; --million: 1,000
// machines, 1,000,000 tags), scanned every second, while a writer changes 10,000
// registers a second spread over all of them. A data table logs 1,000 of the tags every
// second, and 20 live-channel clients subscribe to 10,000 tags each. Each changed register
// holds the bench's clock in milliseconds (modulo 65536) at the change, and the writer
// notes the change's instant to the microsecond; the clients take the delay from change
// to receipt. The devices note when each of their register blocks is read, so the wait
// for the next scan (half a scan period on average, the physical limit) is taken off each
// delay exactly. Prints the delays, the values expected by the clients and those lost, the
// server's CPU in cores, its resident memory (the median of a reading a second, also per
// tag), and the rows logged against the rows expected. The server runs on --server-cores
// (a CPU list such as "0-1"), the devices, clients and writer on --load-cores; without
// them the server takes the first --cores CPUs of this program's own set and the load
// the rest.
// Usage: bench_e2e [--machines N] [--tags N] [--million] [--changes N] [--scan-ms N]
//                  [--clients N] [--per-client N] [--columns N] [--warmup-ms N]
//                  [--duration-ms N] [--cores N] [--server-cores LIST] [--load-cores LIST]
//                  [--server PATH]  (another tolvane, e.g. a build of the base to compare)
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
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/rates.hpp"
#include "bench/serverhome.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/config/config.hpp"
#include "internal/core/json.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/model/model.hpp"
#include "internal/pgtest/pgtest.hpp"
#include "internal/platform/modbus/server.hpp"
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
  int machines = 100;
  int tags = 1000;      // per machine
  int changes = 10000;  // per second
  int scanMs = 1000;
  int clients = 20;
  int perClient = 10000;
  int columns = 1000;
  int warmupMs = 10000;
  int durationMs = 30000;
  int cores = 2;
  std::string serverCores, loadCores;  // CPU lists; empty: taken from --cores
  std::string program = KEL_TOLVANE;
};

const auto kStart = std::chrono::steady_clock::now();
int64_t monoMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               kStart)
      .count();
}

// --- The devices -----------------------------------------------------------------------

constexpr int kBlock = 125;  // registers per read request

// One machine's registers, and when each block of them was last read.
class Device final : public platform::modbus::RequestHandler {
 public:
  explicit Device(int registers) : regs_(registers), polls_((registers + kBlock - 1) / kBlock) {}

  void Set(int addr, uint16_t v) { regs_[addr].store(v, std::memory_order_relaxed); }

  // The first read of addr's block at or after t (µs); -1 when none yet.
  int64_t PolledAfter(int addr, int64_t t) {
    std::lock_guard lk(mu_);
    const std::vector<int64_t>& p = polls_[addr / kBlock];
    auto it = std::lower_bound(p.begin(), p.end(), t);
    return it == p.end() ? -1 : *it;
  }

  Result<std::vector<bool>> HandleCoils(const platform::modbus::CoilsRequest&) override {
    return Err::New("no coils");
  }
  Result<std::vector<bool>> HandleDiscreteInputs(
      const platform::modbus::DiscreteInputsRequest&) override {
    return Err::New("no inputs");
  }
  Result<std::vector<uint16_t>> HandleHoldingRegisters(
      const platform::modbus::HoldingRegistersRequest& r) override {
    if (r.IsWrite || r.Addr + r.Quantity > regs_.size()) return Err::New("out of range");
    {
      std::lock_guard lk(mu_);
      polls_[r.Addr / kBlock].push_back(monoMicros());
    }
    std::vector<uint16_t> out(r.Quantity);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = regs_[r.Addr + i].load(std::memory_order_relaxed);
    return out;
  }
  Result<std::vector<uint16_t>> HandleInputRegisters(
      const platform::modbus::InputRegistersRequest&) override {
    return Err::New("no input registers");
  }

 private:
  std::vector<std::atomic<uint16_t>> regs_;
  std::mutex mu_;
  std::vector<std::vector<int64_t>> polls_;  // per block, ascending
};

// --- The live-channel clients ----------------------------------------------------------

// Delays taken in microseconds, counted in 1 ms steps up to 65 s; a percentile is the
// upper end of its step.
struct Histogram {
  std::vector<uint64_t> buckets = std::vector<uint64_t>(65537);
  uint64_t count = 0;
  int64_t maxUs = 0;
  void Add(int64_t us) {
    us = std::clamp<int64_t>(us, 0, int64_t{65536} * 1000);
    maxUs = std::max(maxUs, us);
    ++buckets[size_t(us / 1000)];
    ++count;
  }
  double Percentile(double p) const {
    const uint64_t want = static_cast<uint64_t>(p * double(count));
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
      seen += buckets[i];
      if (seen > want) return std::min(double(i + 1), double(maxUs) / 1000);
    }
    return double(maxUs) / 1000;
  }
};

struct TagPlace {
  Device* dev;
  int addr;
  int index;  // in tagIDs
};

// The changes the writer made, by tag index and the 16-bit stamp the register got: the
// instant of the change in µs. A stamp comes round again after 65.5 s, and a tag changes
// far more rarely than that.
class ChangeLog {
 public:
  static uint64_t Key(int index, uint16_t stamp) { return uint64_t(index) << 16 | stamp; }
  void Add(int index, uint16_t stamp, int64_t us) {
    std::lock_guard lk(mu_);
    at_[Key(index, stamp)] = us;
  }
  // -1 when the writer never wrote the stamp to the tag.
  int64_t At(int index, uint16_t stamp) const {
    std::lock_guard lk(mu_);
    auto it = at_.find(Key(index, stamp));
    return it == at_.end() ? -1 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, int64_t> at_;
};

struct ClientState {
  const std::unordered_map<int64_t, TagPlace>* places = nullptr;
  const ChangeLog* changes = nullptr;
  // The measured window of changes, µs: from is -1 and to -1 until they are marked.
  const std::atomic<int64_t>* from = nullptr;
  const std::atomic<int64_t>* to = nullptr;
  Histogram raw, net;  // change to receipt; the same minus the wait for the scan
  uint64_t values = 0, errors = 0, unmatched = 0;
  // The writer's changes each client received: client << 40 | ChangeLog::Key.
  std::unordered_set<uint64_t> received;
  std::string firstError;    // what went wrong first, to say why errors is not 0
  std::vector<int> snapsOf;  // per client: its connections that got their "snap"
};

// The server keeps the first 5000 ids of a "sub" and a later "sub" replaces the earlier one,
// so a client that follows more tags opens one connection per 5000.
constexpr size_t kIDsPerConn = 5000;
// The server drops a connection that sends nothing for 35 s.
constexpr auto kPingEvery = std::chrono::seconds(10);

// Notes the changes and adds the delays of the tuples [id,value,...] of a "chg" frame.
void takeChg(std::string_view m, ClientState& st, int client) {
  size_t p = m.find("\"vals\":[");
  if (p == std::string_view::npos) return;
  const int64_t nowUs = monoMicros();
  const char* s = m.data() + p + 8;
  const char* end = m.data() + m.size();
  while (s < end && *s == '[') {
    ++s;
    int64_t id = 0, v = 0;
    auto r = std::from_chars(s, end, id);
    if (r.ec != std::errc() || r.ptr >= end || *r.ptr != ',') return;
    r = std::from_chars(r.ptr + 1, end, v);
    s = r.ptr;
    while (s < end && *s != ']') ++s;
    s += 2;  // "]," or "]]"
    if (r.ec != std::errc()) continue;
    ++st.values;
    auto at = st.places->find(id);
    if (at == st.places->end() || v < 0 || v > 0xFFFF) continue;
    const uint16_t stamp = static_cast<uint16_t>(v);
    const int64_t changedUs = st.changes->At(at->second.index, stamp);
    if (changedUs < 0) continue;  // a value from before the writer's first change
    st.received.insert(uint64_t(client) << 40 | ChangeLog::Key(at->second.index, stamp));
    const int64_t from = st.from->load(), to = st.to->load();
    if (from < 0 || changedUs < from || (to >= 0 && changedUs >= to)) continue;
    st.raw.Add(nowUs - changedUs);
    const int64_t polled = at->second.dev->PolledAfter(at->second.addr, changedUs);
    if (polled < 0 || polled > nowUs) {
      ++st.unmatched;
      continue;
    }
    st.net.Add(nowUs - polled);
  }
}

class LiveConn : public std::enable_shared_from_this<LiveConn> {
 public:
  LiveConn(net::io_context& ioc, ClientState& st, int client, std::string sub)
      : ws_(ioc), ping_(ioc), st_(st), client_(client), sub_(std::move(sub)) {}

  void Start(const tcp::endpoint& ep, const std::string& host, const std::string& cookie) {
    host_ = host;
    cookie_ = cookie;
    beast::get_lowest_layer(ws_).async_connect(
        ep, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->fail(ec);
          self->ws_.set_option(
              websocket::stream_base::decorator([c = self->cookie_](websocket::request_type& r) {
                r.set(beast::http::field::cookie, c);
              }));
          self->ws_.read_message_max(64 << 20);
          self->ws_.async_handshake(self->host_, "/ws", [self](beast::error_code ec) {
            if (ec) return self->fail(ec);
            self->ws_.text(true);
            self->ws_.async_write(net::buffer(self->sub_), [self](beast::error_code ec, size_t) {
              if (ec) return self->fail(ec);
              self->read();
              self->schedulePing();
            });
          });
        });
  }

  void Close() {
    closing_ = true;
    ping_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->fail(ec);
      std::string_view m(static_cast<const char*>(self->buf_.cdata().data()), self->buf_.size());
      if (m.starts_with("{\"t\":\"chg\""))
        takeChg(m, self->st_, self->client_);
      else if (m.find("\"snap\"") != std::string_view::npos && !self->snapped_) {
        self->snapped_ = true;
        ++self->st_.snapsOf[size_t(self->client_)];
      }
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }
  void schedulePing() {
    ping_.expires_after(kPingEvery);
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_) return;
      self->ws_.async_write(net::buffer(kPing), [self](beast::error_code ec, size_t) {
        if (ec) return self->fail(ec);
        self->schedulePing();
      });
    });
  }
  void fail(const beast::error_code& ec) {
    if (closing_) return;
    if (st_.errors++ == 0) {
      st_.firstError = ec.message() + " after " + std::to_string(monoMicros() / 1000000) + " s";
      if (ec == websocket::error::closed)
        st_.firstError += " (" + std::to_string(ws_.reason().code) + " " +
                          std::string(ws_.reason().reason.data(), ws_.reason().reason.size()) + ")";
    }
  }

  static constexpr std::string_view kPing = R"({"v":1,"t":"ping"})";
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer ping_;
  ClientState& st_;
  int client_;
  std::string sub_;
  std::string host_, cookie_;
  beast::flat_buffer buf_;
  bool closing_ = false;
  bool snapped_ = false;
};

// --- The server process ----------------------------------------------------------------

class Server {
 public:
  Server(std::string program, const fs::path& home, std::vector<std::string> env)
      : program_(std::move(program)), home_(home), env_(std::move(env)) {}
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
  }

  // Starts `tolvane args...`, its output in home/<tag>.out and .err.
  bool Start(const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    envs.insert(envs.end(), env_.begin(), env_.end());
    std::vector<char*> cenv, cargv;
    for (std::string& s : envs) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    const std::string out = (home_ / (tag + ".out")).string(),
                      err = (home_ / (tag + ".err")).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    errFile_ = err;
    return ok;
  }
  // The exit code, -signal, or -1000 on time-out.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return pid_ > 0 ? -1000 : 0;
  }
  pid_t Pid() const { return pid_; }
  std::string Err() const {
    std::ifstream in(errFile_);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
  }
  // Lines of the server's output (its log) that hold what.
  int64_t LogLines(std::string_view what) const {
    int64_t n = 0;
    for (const fs::path& f : {fs::path(errFile_).replace_extension(".out"), fs::path(errFile_)}) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    }
    return n;
  }

 private:
  std::string program_;
  fs::path home_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  std::string errFile_;
};

// CPU seconds (user and system) of a process.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::vector<std::string> f;
  for (size_t i = p + 2; i < s.size();) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    f.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() < 13) return 0;
  return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

// Kibibytes of a /proc/<pid>/status field.
int64_t statusKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atoll(line.c_str() + field.size() + 1);
  return 0;
}

// Context switches of all of a process's threads so far.
int64_t switches(pid_t pid) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::atoll(line.c_str() + line.find(':') + 1);
  }
  return n;
}

// A CPU list such as "0-1,4" as a set; false when it names no CPU or is malformed.
bool parseCPUs(std::string_view list, cpu_set_t& out) {
  CPU_ZERO(&out);
  bool any = false;
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    std::string_view item = list.substr(0, comma);
    list.remove_prefix(std::min(comma + 1, list.size()));
    int lo = 0, hi = 0;
    const size_t dash = item.find('-');
    const std::string_view a = item.substr(0, dash),
                           b = dash == std::string_view::npos ? a : item.substr(dash + 1);
    if (std::from_chars(a.data(), a.data() + a.size(), lo).ec != std::errc() ||
        std::from_chars(b.data(), b.data() + b.size(), hi).ec != std::errc() || lo < 0 || hi < lo ||
        hi >= CPU_SETSIZE)
      return false;
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &out);
    any = true;
  }
  return any;
}

// The server's and the load's CPUs: the lists given, else the first `cores` CPUs of this
// program's set for the server and the others (all of them when none is left) for the load.
bool chooseCPUs(const Options& o, cpu_set_t& server, cpu_set_t& load) {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
  if (!o.serverCores.empty() && !parseCPUs(o.serverCores, server)) return false;
  if (!o.loadCores.empty() && !parseCPUs(o.loadCores, load)) return false;
  if (o.serverCores.empty()) {
    CPU_ZERO(&server);
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < o.cores; ++c)
      if (CPU_ISSET(c, &mine) && !(!o.loadCores.empty() && CPU_ISSET(c, &load))) {
        CPU_SET(c, &server);
        ++n;
      }
  }
  if (o.loadCores.empty()) {
    CPU_ZERO(&load);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mine) && !CPU_ISSET(c, &server)) CPU_SET(c, &load);
    if (CPU_COUNT(&load) == 0) load = mine;
  }
  return CPU_COUNT(&server) > 0;
}

std::string cpuList(const cpu_set_t& s) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &s)) continue;
    int e = c;
    while (e + 1 < CPU_SETSIZE && CPU_ISSET(e + 1, &s)) ++e;
    if (!out.empty()) out += ',';
    out += std::to_string(c);
    if (e > c) out += "-" + std::to_string(e);
    c = e;
  }
  return out;
}

// What the server may hold with the plant of a million tags (--million), in MiB; a
// smaller plant holds less. Not prorated per tag: the server's own part (threads,
// pools, the browser's files) does not shrink with the plant.
constexpr double kMaxRSSMiB = 2.0 * 1024;

// The verdict lines, also printed unmeasured when the run cannot take place.
void goals(double p99NetMs, double cores, double rssMiB, double valuesLost, double rowsLost,
           double storeFull) {
  bench::Goal("p99 delay above the scan wait in ms", p99NetMs, "<=", 150);
  bench::Goal("server cores", cores, "<", 2);
  bench::Goal("server RSS in MiB", rssMiB, "<", kMaxRSSMiB);
  bench::Goal("values lost", valuesLost, "<=", 0);
  bench::Goal("rows lost", rowsLost, "<=", 0);
  bench::Goal("retained store full warnings", storeFull, "<=", 0);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_e2e: %s\n", what.c_str());
  return 1;
}

int run(const Options& o) {
  // The load (devices, writer, clients) runs on its own CPUs from the start, and every
  // thread it starts inherits them; the server gets its own when it is spawned.
  cpu_set_t serverCPUs, loadCPUs;
  if (!chooseCPUs(o, serverCPUs, loadCPUs)) return fail("bad --server-cores or --load-cores");
  if (sched_setaffinity(0, sizeof loadCPUs, &loadCPUs) != 0)
    return fail("cannot run on the load cores " + cpuList(loadCPUs));
  auto db = pgtest::FreshDatabase();
  if (!db) return fail(db.err().Text());
  const kel::bench::ServerHome sh("kel-e2e", (*db)->URL());
  const fs::path& home = sh.dir;
  const int httpPort = sh.httpPort;
  const std::vector<std::string>& env = sh.env;

  // The devices.
  std::vector<std::unique_ptr<platform::modbus::ModbusServer>> servers;
  std::vector<std::shared_ptr<Device>> devices;
  for (int m = 0; m < o.machines; ++m) {
    auto dev = std::make_shared<Device>(o.tags);
    platform::modbus::ServerConfiguration sc;
    sc.URL = "tcp://127.0.0.1:0";
    sc.Logger = platform::modbus::DiscardLog();
    auto s = platform::modbus::NewServer(sc, dev);
    if (!s || (*s)->Start()) return fail("cannot start a device");
    servers.push_back(std::move(*s));
    devices.push_back(dev);
  }

  // The database, then the machines as an administrator's setup would store them.
  {
    Server migrate(o.program, home, env);
    if (!migrate.Start({"migrate"}, "migrate") || migrate.Wait(120s) != 0)
      return fail("migrate failed: " + migrate.Err());
  }
  auto cfg = config::Load((home / "config.yaml").string());
  if (!cfg) return fail(cfg.err().Text());
  const core::Context ctx;
  auto st = store::Store::Open(ctx, (*db)->URL());
  if (!st) return fail(st.err().Text());
  store::SetMachineSecretKey(cfg->Auth.JWTSecret);
  // A few at a time: a million tags take minutes on one connection.
  constexpr int kSetupThreads = 4;
  std::atomic<int> nextMachine{0};
  std::mutex setupMu;
  std::string setupErr;
  auto createMachine = [&](int m) -> Err {
    model::Machine mach;
    mach.Name = "mach_" + std::to_string(m + 1);
    mach.IP = "127.0.0.1";
    const std::string addr = servers[m]->Addr();
    mach.Port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    mach.ScanMs = o.scanMs;
    model::Group g;
    g.Name = "registers";
    g.RegisterType = model::RegisterType("holding_register");
    g.Start = 0;
    g.End = o.tags - 1;
    for (int i = 0; i < o.tags; ++i) {
      model::Tag t;
      t.Name = "r" + std::to_string(i);
      t.Address = i;
      t.DataType = decode::DataType("UINT16");
      g.Tags.push_back(std::move(t));
    }
    mach.Groups.push_back(std::move(g));
    mach.ToIECTypes();
    return (*st)->InTx(ctx, [&](store::Tx& tx) -> Err {
      auto id = store::CreateMachine(ctx, tx, mach);
      return id ? Err() : id.err();
    });
  };
  {
    std::vector<std::thread> setup;
    for (int t = 0; t < kSetupThreads; ++t)
      setup.emplace_back([&] {
        for (int m; (m = nextMachine++) < o.machines;)
          if (Err e = createMachine(m)) {
            std::lock_guard lk(setupMu);
            if (setupErr.empty()) setupErr = e.Text();
            nextMachine = o.machines;
          }
      });
    for (std::thread& t : setup) t.join();
  }
  if (!setupErr.empty()) return fail("machine: " + setupErr);
  std::unordered_map<int64_t, TagPlace> places;
  // In machine, then address order: tag index m * tags + address.
  std::vector<int64_t> tagIDs(size_t(o.machines) * size_t(o.tags), 0);
  {
    auto rows =
        (*st)->Pool().Query(ctx,
                            "SELECT t.id, substr(m.name, 6)::int - 1, t.address FROM tags t "
                            "JOIN machines m ON m.id = t.machine_id",
                            {});
    if (!rows) return fail(rows.err().Text());
    while (rows->Next()) {
      int64_t id = 0, m = 0, a = 0;
      if (Err e = rows->Scan(id, m, a)) return fail(e.Text());
      if (m < 0 || m >= o.machines || a < 0 || a >= o.tags) continue;
      const int index = static_cast<int>(m * o.tags + a);
      places[id] = {devices[size_t(m)].get(), static_cast<int>(a), index};
      tagIDs[size_t(index)] = id;
    }
  }
  if (places.size() != tagIDs.size() || std::count(tagIDs.begin(), tagIDs.end(), 0) > 0)
    return fail("the tags were not all stored");

  // The server on its cores: the child inherits the mask of the thread that starts it,
  // which then goes back to the load's.
  Server srv(o.program, home, env);
  {
    if (sched_setaffinity(0, sizeof serverCPUs, &serverCPUs) != 0)
      return fail("cannot run on the server cores " + cpuList(serverCPUs));
    const bool started = srv.Start({"run"}, "run");
    (void)sched_setaffinity(0, sizeof loadCPUs, &loadCPUs);
    if (!started) return fail("cannot start tolvane");
  }
  const std::string web = "127.0.0.1:" + std::to_string(httpPort);
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !up && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
    up = bool(api::testing::Fetch(web, {"GET", "/api/v1/health"}));
  if (!up) return fail("tolvane did not answer: " + srv.Err());

  api::testing::RequestSpec::HeaderList headers = {{"Content-Type", "application/json"},
                                                   {"X-Requested-With", "XMLHttpRequest"}};
  auto admin = api::testing::Fetch(web, {"POST", "/api/v1/setup/admin", headers,
                                         R"({"username":"admin","password":"e2e-bench-pass-1"})"});
  if (!admin || admin->status != 201)
    return fail("setup/admin: " + (admin ? admin->body : admin.err().Text()));
  std::string cookie;
  for (std::string_view c : admin->header.Values("Set-Cookie")) {
    if (!cookie.empty()) cookie += "; ";
    cookie += c.substr(0, c.find(';'));
  }
  headers.emplace_back("Cookie", cookie);

  // The data table: every n-th tag, logged every second.
  const std::string table = "e2e_log";
  {
    std::string body = R"({"name":")" + table + R"(","intervalMs":1000,"columns":[)";
    const size_t step = std::max<size_t>(1, tagIDs.size() / size_t(o.columns));
    for (int c = 0; c < o.columns && size_t(c) * step < tagIDs.size(); ++c) {
      if (c) body += ',';
      body += R"({"tagId":)" + std::to_string(tagIDs[size_t(c) * step]) + "}";
    }
    body += "]}";
    auto t = api::testing::Fetch(web, {"POST", "/api/v1/admin/data-tables", headers, body});
    if (!t || t->status != 201)
      return fail("data table: " + (t ? t->body.substr(0, 500) : t.err().Text()));
  }

  // The writer of changes: every 10 ms the next registers in turn, all machines alike.
  // Each change is noted at the instant before the register takes it, so a read at
  // that instant or later may hold it and an earlier one cannot. The changes of the
  // measured window (between the two marks) are kept to count the values expected.
  struct Made {
    int index;
    uint16_t stamp;
    int64_t us;
  };
  ChangeLog changes;
  std::vector<Made> made;  // the writer's until it is joined
  std::atomic<int64_t> windowFrom{-1}, windowTo{-1};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int perTick = std::max(1, o.changes / 100);
    int64_t k = 0;
    const int64_t total = int64_t{o.machines} * o.tags;
    for (auto next = std::chrono::steady_clock::now(); !stop; next += 10ms) {
      std::this_thread::sleep_until(next);
      const int64_t us = monoMicros();
      const uint16_t stamp = static_cast<uint16_t>(us / 1000);
      const int64_t from = windowFrom.load(), to = windowTo.load();
      const bool keep = from >= 0 && us >= from && (to < 0 || us < to);
      for (int i = 0; i < perTick; ++i, k = (k + 1) % total) {
        const int m = static_cast<int>(k % o.machines), a = static_cast<int>(k / o.machines);
        const int index = m * o.tags + a;
        changes.Add(index, stamp, us);
        if (keep) made.push_back({index, stamp, us});
        devices[size_t(m)]->Set(a, stamp);
      }
    }
  });

  // The clients, on one I/O thread; client c takes every tag whose index is c modulo the
  // spread, so each tag goes to clients / spread clients.
  ClientState cs;
  cs.places = &places;
  cs.changes = &changes;
  cs.from = &windowFrom;
  cs.to = &windowTo;
  net::io_context ioc;
  std::vector<std::shared_ptr<LiveConn>> conns;
  const size_t spread = std::max<size_t>(1, tagIDs.size() / size_t(o.perClient));
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(httpPort));
  cs.snapsOf.assign(size_t(o.clients), 0);
  std::vector<int> connsOf(size_t(o.clients), 0);
  std::vector<std::vector<uint16_t>> clientsOf(tagIDs.size());  // by tag index
  for (int c = 0; c < o.clients; ++c) {
    std::vector<int64_t> ids;
    for (size_t i = size_t(c) % spread; i < tagIDs.size() && ids.size() < size_t(o.perClient);
         i += spread) {
      ids.push_back(tagIDs[i]);
      clientsOf[i].push_back(static_cast<uint16_t>(c));
    }
    for (size_t from = 0; from < ids.size(); from += kIDsPerConn) {
      std::string sub = R"({"v":1,"t":"sub","ids":[)";
      for (size_t i = from; i < std::min(ids.size(), from + kIDsPerConn); ++i) {
        if (i > from) sub += ',';
        sub += std::to_string(ids[i]);
      }
      sub += "]}";
      auto conn = std::make_shared<LiveConn>(ioc, cs, c, std::move(sub));
      conn->Start(ep, web, cookie);
      conns.push_back(conn);
      ++connsOf[size_t(c)];
    }
  }
  std::thread io([&] {
    auto guard = net::make_work_guard(ioc);
    ioc.run();
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(o.warmupMs));
  windowFrom = monoMicros();
  const auto wall0 = std::chrono::system_clock::now();
  const double cpu0 = cpuSeconds(srv.Pid());
  const int64_t switches0 = switches(srv.Pid());
  const auto t0 = std::chrono::steady_clock::now();
  // The resident memory is read once a second and its median taken: a single reading
  // may fall on a transient copy (a whole-cache snapshot lives for a moment every few
  // seconds), which the highest reading and the peak show.
  std::vector<int64_t> rssKiB;
  for (auto end = t0 + std::chrono::milliseconds(o.durationMs);
       std::chrono::steady_clock::now() < end;) {
    rssKiB.push_back(statusKiB(srv.Pid(), "VmRSS"));
    std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + 1s));
  }
  const double cpu1 = cpuSeconds(srv.Pid());
  const int64_t switches1 = switches(srv.Pid());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  windowTo = monoMicros();
  const auto wall1 = std::chrono::system_clock::now();
  std::sort(rssKiB.begin(), rssKiB.end());
  const int64_t rss = rssKiB.empty() ? 0 : rssKiB[rssKiB.size() / 2],
                rssMax = rssKiB.empty() ? 0 : rssKiB.back(), hwm = statusKiB(srv.Pid(), "VmHWM");
  const int threads = static_cast<int>(statusKiB(srv.Pid(), "Threads"));

  // The changes of the window still on their way arrive within a scan, the pacing of the
  // live channel and a margin; the delays of those count too.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.scanMs) + 2s);
  stop = true;
  writer.join();
  std::atomic<bool> closed{false};
  net::post(ioc, [&] {
    for (auto& c : conns) c->Close();
    closed = true;
  });
  while (!closed) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  ioc.stop();
  io.join();

  // Each change of the window is expected once by every client of its tag, unless the
  // writer changed the tag again before a scan and the pacing could pass it on.
  const int64_t supersedeUs = (int64_t{o.scanMs} + 250) * 1000;
  std::vector<int64_t> nextChange(tagIDs.size(), -1);
  uint64_t expected = 0, lostValues = 0, superseded = 0;
  for (size_t i = made.size(); i-- > 0;) {
    const Made& c = made[i];
    const int64_t next = nextChange[size_t(c.index)];
    nextChange[size_t(c.index)] = c.us;
    if (clientsOf[size_t(c.index)].empty()) continue;
    if (next >= 0 && next - c.us < supersedeUs) {
      superseded += clientsOf[size_t(c.index)].size();
      continue;
    }
    for (uint16_t client : clientsOf[size_t(c.index)]) {
      ++expected;
      if (!cs.received.contains(uint64_t(client) << 40 | ChangeLog::Key(c.index, c.stamp)))
        ++lostValues;
    }
  }
  int subscribed = 0;  // clients whose every connection got its "snap"
  for (int c = 0; c < o.clients; ++c) subscribed += cs.snapsOf[size_t(c)] == connsOf[size_t(c)];

  // The rows of the measured window, and the rows missing between them: a gap of k
  // seconds between two rows lost k - 1.
  int64_t rows = 0, lost = 0;
  if (Err e = (*st)
                  ->Pool()
                  .QueryRow(ctx,
                            "SELECT count(*), coalesce(sum(greatest(round(extract(epoch FROM d))"
                            " - 1, 0)), 0)::bigint FROM (SELECT ts - lag(ts) OVER (ORDER BY ts)"
                            " AS d FROM data." +
                                table + " WHERE ts >= $1 AND ts < $2) s",
                            {store::Arg(wall0), store::Arg(wall1)})
                  .Scan(rows, lost))
    std::fprintf(stderr, "bench_e2e: rows: %s\n", e.Text().c_str());
  (*st)->Close();
  ::kill(srv.Pid(), SIGTERM);
  srv.Wait(30s);
  // Every tag's topic keeps its retained message for MQTT clients.
  const int64_t storeFull = srv.LogLines("mqtt retained store full");

  std::printf(
      "bench_e2e: %d machines x %d tags scanned every %d ms, %d changes/s, %d clients x %d "
      "tags, a data table of %d columns; %d ms measured after %d ms\n",
      o.machines, o.tags, o.scanMs, o.changes, o.clients, o.perClient, o.columns, o.durationMs,
      o.warmupMs);
  std::printf("clients: %d of %d subscribed (%zu connections), %llu values received, errors %llu\n",
              subscribed, o.clients, conns.size(), (unsigned long long)cs.values,
              (unsigned long long)cs.errors);
  if (cs.errors) std::printf("first error: %s\n", cs.firstError.c_str());
  std::printf("server on CPUs %s, load on CPUs %s\n", cpuList(serverCPUs).c_str(),
              cpuList(loadCPUs).c_str());
  std::printf(
      "values of the window: %llu expected, %llu lost (%llu superseded by a later change)\n",
      (unsigned long long)expected, (unsigned long long)lostValues, (unsigned long long)superseded);
  std::printf("%-38s %8s %8s %8s %10s\n", "delay, ms", "p50", "p99", "max", "values");
  std::printf("%-38s %8.0f %8.0f %8.1f %10llu\n", "device change to client receipt",
              cs.raw.Percentile(0.5), cs.raw.Percentile(0.99), double(cs.raw.maxUs) / 1000,
              (unsigned long long)cs.raw.count);
  std::printf("%-38s %8.0f %8.0f %8.1f %10llu\n", "the same less the wait for the scan",
              cs.net.Percentile(0.5), cs.net.Percentile(0.99), double(cs.net.maxUs) / 1000,
              (unsigned long long)cs.net.count);
  if (cs.unmatched)
    std::printf("values with no read between change and receipt: %llu\n",
                (unsigned long long)cs.unmatched);
  const double cores = (cpu1 - cpu0) / wall;
  const double perTag = double(rss) * 1024 / double(tagIDs.size());
  std::printf(
      "server: %.2f cores, %d threads, %.0f context switches/s, RSS %lld MiB (median of %zu "
      "readings, highest %lld MiB, peak %lld MiB, %.0f bytes a tag); rows logged %lld of %lld\n",
      cores, threads, double(switches1 - switches0) / wall, (long long)rss / 1024, rssKiB.size(),
      (long long)rssMax / 1024, (long long)hwm / 1024, perTag, (long long)rows,
      (long long)(rows + lost));
  goals(cs.net.count > 0 ? cs.net.Percentile(0.99) : bench::kUnmeasured, cores, double(rss) / 1024,
        expected > 0 ? static_cast<double>(lostValues) : bench::kUnmeasured,
        rows > 0 ? static_cast<double>(lost) : bench::kUnmeasured, static_cast<double>(storeFull));
  return cs.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // "--name value" or "--name=value"; scripts/bench passes only words that start with "-".
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], text;
    if (a == "--million") {  // the plant of a million tags
      o.machines = 1000;
      o.tags = 1000;
      continue;
    }
    if (size_t eq = a.find('='); eq != std::string::npos) {
      text = a.substr(eq + 1);
      a.resize(eq);
    } else if (i + 1 < argc) {
      text = argv[++i];
    }
    const int v = std::atoi(text.c_str());
    if (a == "--machines") o.machines = v;
    if (a == "--tags") o.tags = v;
    if (a == "--changes") o.changes = v;
    if (a == "--scan-ms") o.scanMs = v;
    if (a == "--clients") o.clients = v;
    if (a == "--per-client") o.perClient = v;
    if (a == "--columns") o.columns = v;
    if (a == "--warmup-ms") o.warmupMs = v;
    if (a == "--duration-ms") o.durationMs = v;
    if (a == "--cores") o.cores = v;
    if (a == "--server-cores") o.serverCores = text;
    if (a == "--load-cores") o.loadCores = text;
    if (a == "--server") o.program = text;
  }
  o.machines = std::clamp(o.machines, 1, 1000);
  o.tags = std::clamp(o.tags, 1, 10000);
  o.changes = std::clamp(o.changes, 100, 1'000'000);
  o.scanMs = std::clamp(o.scanMs, 50, 60'000);
  o.clients = std::clamp(o.clients, 0, 1000);
  o.perClient = std::clamp(o.perClient, 1, o.machines * o.tags);
  o.columns = std::clamp(o.columns, 1, 1500);
  o.warmupMs = std::clamp(o.warmupMs, 0, 600'000);
  o.durationMs = std::clamp(o.durationMs, 1000, 600'000);
  o.cores = std::clamp(o.cores, 1, 1024);
  if (!bench::HavePG("bench_e2e")) {
    goals(bench::kUnmeasured, bench::kUnmeasured, bench::kUnmeasured, bench::kUnmeasured,
          bench::kUnmeasured, bench::kUnmeasured);
    return 0;
  }
  return run(o);
}
