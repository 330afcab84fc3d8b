// Broker benchmark: the same load (one publisher, 100-byte QoS 0 messages over 1,000
// topics, 10 subscribers on "uns/#") against our engine and against Debian's mosquitto
// started on a free loopback port with a temporary config. Two loads each: closed loop
// (the publisher stays at most 2,000 messages ahead of the slowest subscriber, so the
// rate is what the broker sustains) and open loop at a fixed rate (latency under a
// steady load). Beside them a plain TCP fan-out under the same load client: no topics,
// no sessions, the publisher's bytes copied to every subscriber as they come, which is
// how near the sockets' limit the engine gets. Prints delivered messages per second,
// latency percentiles and the ratios; goals: the closed loop delivers at least 5 times
// mosquitto's and at least half the plain fan-out's, and the open loop's p99 is at most
// half mosquitto's. The load's threads run on the cores --load-cores names (or
// $KEL_BENCH_LOAD_CORES), apart from the brokers, which keep the process's cores; each
// line shows the CPU the broker and the load took, in cores. --brokers runs only some
// of engine, plain and mosquitto (a goal missing its pair reads as unmeasured).
// Usage: bench_broker [--duration-ms N] [--threads N] [--rate N] [--window N]
//                     [--load-cores LIST] [--brokers engine,plain,mosquitto]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/broker/loadclient.hpp"
#include "bench/rates.hpp"
#include "bench/sockets.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/platform/mqtt/server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kel::bench::LoadOptions;
using kel::bench::LoadResult;

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// mosquitto on 127.0.0.1 only, without persistence or logging, for one load run.
class Mosquitto {
 public:
  bool Start() {
    const char* bin = "/usr/sbin/mosquitto";
    if (::access(bin, X_OK) != 0) return false;
    char tmpl[] = "/tmp/kel-bench-mosquitto.XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    port_ = kel::testing::FreePort();
    std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                        << "allow_anonymous true\npersistence false\nlog_dest none\n";
    std::string c = "-c";
    char* argv[] = {const_cast<char*>(bin), c.data(), conf.data(), nullptr};
    if (::posix_spawn(&pid_, bin, nullptr, nullptr, argv, environ) != 0) return false;
    for (int i = 0; i < 300; i++) {
      if (portOpen(port_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  ~Mosquitto() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// The physical limit of the same load: a TCP server that answers the handshake the load
// client sends (CONNACK to CONNECT, SUBACK to SUBSCRIBE) and then hands every byte the
// publisher sends to every subscriber, one recv and one send per subscriber per read,
// on blocking sockets, a thread per connection. Comparable: the same payloads, topics,
// subscribers and client; it only leaves out what makes a broker (matching, sessions).
class PlainFanOut {
 public:
  bool Start() {
    ls_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (ls_ < 0 || ::bind(ls_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(ls_, 64) != 0 || ::getsockname(ls_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return false;
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(ls_, nullptr, nullptr);
        if (fd < 0) return;
        // As the engine's sockets: each send goes out at once, not held back by Nagle.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { serve(fd); });
      }
    });
    return true;
  }
  int Port() const { return port_; }
  ~PlainFanOut() {
    if (ls_ >= 0) ::shutdown(ls_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    if (ls_ >= 0) ::close(ls_);
  }

 private:
  // One whole packet from fd into buf (which may hold more after it); its type and
  // length, or false at the end of the stream.
  static bool packet(int fd, std::string& buf, uint8_t& type, size_t& size) {
    for (;;) {
      size_t len = 0, at = 1;
      int shift = 0;
      bool whole = false;
      while (at < buf.size() && at < 5) {
        const uint8_t b = static_cast<uint8_t>(buf[at++]);
        len |= static_cast<size_t>(b & 0x7f) << shift;
        shift += 7;
        if ((b & 0x80) == 0) {
          whole = true;
          break;
        }
      }
      if (whole && buf.size() >= at + len) {
        type = static_cast<uint8_t>(buf[0]) >> 4;
        size = at + len;
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  void serve(int fd) {
    std::string buf;
    uint8_t type = 0;
    size_t size = 0;
    if (!packet(fd, buf, type, size) || type != 1) return;  // CONNECT
    buf.erase(0, size);
    static constexpr char kConnack[] = {0x20, 0x02, 0x00, 0x00};
    if (!kel::bench::SendAll(fd, kConnack, sizeof kConnack)) return;
    if (!packet(fd, buf, type, size)) return;
    if (type == 8) {  // SUBSCRIBE: packet id, then one topic granted QoS 0
      const char suback[] = {char(0x90), 0x03, buf[2], buf[3], 0x00};
      if (!kel::bench::SendAll(fd, suback, sizeof suback)) return;
      {
        std::lock_guard lk(mu_);
        subs_.push_back(fd);
      }
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return;
    }
    // The publisher: every subscriber is in before it connects.
    std::vector<int> subs;
    {
      std::lock_guard lk(mu_);
      subs = subs_;
    }
    std::vector<char> chunk(1 << 16);
    for (;;) {
      for (int s : subs) kel::bench::SendAll(s, buf.data(), buf.size());
      ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      buf.assign(chunk.data(), static_cast<size_t>(n));
    }
  }

  int ls_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_, subs_;
  std::vector<std::thread> conns_;
};

// CPU seconds of this process, or of the process pid.
double cpuSeconds(pid_t pid) {
  if (pid == 0) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 12th and 13th fields after the command's name.
  for (int i = 1; i <= 13 && rest >> field; i++)
    if (i >= 12) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One load, with the CPU the broker took meanwhile: pid's, or this process's less the load's.
LoadResult measure(const LoadOptions& o, pid_t pid) {
  double before = cpuSeconds(pid);
  LoadResult r = kel::bench::RunLoad(o);
  double used = cpuSeconds(pid) - before;
  if (pid == 0) used -= r.loadCpu * r.wall;
  if (r.wall > 0) r.serverCpu = std::max(0.0, used / r.wall);
  return r;
}

void print(const char* broker, const char* load, const LoadResult& r) {
  if (!r.ok) {
    std::printf("%-10s %-22s failed: %s\n", broker, load, r.error.c_str());
    return;
  }
  std::printf(
      "%-10s %-22s published %9.0f/s  delivered %10.0f/s  p50 %8.1f us  p99 %9.1f us"
      "  max %9.1f us  lost %llu  cpu: broker %.2f load %.2f\n",
      broker, load, r.published, r.delivered, r.p50us, r.p99us, r.maxus,
      static_cast<unsigned long long>(r.lost), r.serverCpu, r.loadCpu);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  int64_t rate = 5000;
  int64_t window = 2000;
  std::chrono::milliseconds duration = 3000ms;
  const char* env = std::getenv("KEL_BENCH_LOAD_CORES");
  std::string loadCores = env ? env : "";
  std::string brokers = ",engine,plain,mosquitto,";
  auto runs = [&](const char* b) {
    return brokers.find("," + std::string(b) + ",") != std::string::npos;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::atoll(argv[i + 1]);
    if (a == "--duration-ms") duration = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (a == "--window") window = std::atoll(argv[i + 1]);
    if (a == "--load-cores") loadCores = argv[i + 1];
    if (a == "--brokers") brokers = "," + std::string(argv[i + 1]) + ",";
  }
  LoadOptions closed;
  closed.duration = duration;
  closed.window = window;
  closed.cores = kel::bench::ParseCores(loadCores);
  if (!loadCores.empty() && closed.cores.empty()) {
    std::fprintf(stderr, "--load-cores %s: not a list of cores\n", loadCores.c_str());
    return 2;
  }
  LoadOptions open = closed;
  open.window = 0;
  open.rate = rate;
  std::string openName = "open loop " + std::to_string(rate) + "/s";

  LoadResult ours[2], theirs[2], plain[2];
  for (LoadResult* r : {ours, theirs, plain}) r[0].error = r[1].error = "not run";
  if (runs("engine")) {
    kel::platform::mqtt::Options o;
    o.threads = threads;
    o.log = kel::core::Logger(kel::core::NewJSONHandler([](kel::core::Level, std::string_view) {},
                                                        kel::core::Level::Error));
    kel::platform::mqtt::Server srv(o);
    srv.AddHook(std::make_shared<kel::platform::mqtt::AllowAllHook>());
    if (kel::Err e = srv.AddListener("tcp", "127.0.0.1:0")) {
      std::fprintf(stderr, "listen: %s\n", e.Text().c_str());
      return 1;
    }
    srv.Serve();
    std::string addr = srv.ListenerAddr("tcp");
    closed.port = open.port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    ours[0] = measure(closed, 0);
    ours[1] = measure(open, 0);
    srv.Close();
  }
  if (runs("plain")) {
    // Comparable: its threads start from main's, so it has the engine's cores and load.
    PlainFanOut f;
    if (f.Start()) {
      closed.port = open.port = f.Port();
      plain[0] = measure(closed, 0);
      plain[1] = measure(open, 0);
    }
  }
  bool haveMosquitto = false;
  if (runs("mosquitto")) {
    // Comparable: spawned from main, it inherits the engine's cores; the same load.
    Mosquitto m;
    if (m.Start()) {
      haveMosquitto = true;
      closed.port = open.port = m.Port();
      theirs[0] = measure(closed, m.Pid());
      theirs[1] = measure(open, m.Pid());
    }
  }
  std::printf(
      "broker benchmark: 1 publisher, %d subscribers on uns/#, %zu-byte QoS 0 messages "
      "over %d topics, %lld ms per load; engine threads %d; load on %s\n",
      closed.subscribers, closed.payloadSize, closed.topics,
      static_cast<long long>(duration.count()), threads,
      loadCores.empty() ? "the brokers' cores" : ("cores " + loadCores).c_str());
  print("engine", "closed loop", ours[0]);
  print("engine", openName.c_str(), ours[1]);
  print("plain", "closed loop", plain[0]);
  print("plain", openName.c_str(), plain[1]);
  if (haveMosquitto) {
    print("mosquitto", "closed loop", theirs[0]);
    print("mosquitto", openName.c_str(), theirs[1]);
  } else if (runs("mosquitto")) {
    std::printf("mosquitto  not available (install the Debian package mosquitto)\n");
  }
  auto both = [](const LoadResult& a, const LoadResult& b, double x, double y) {
    return a.ok && b.ok ? kel::bench::Ratio(x, y) : kel::bench::kUnmeasured;
  };
  if (haveMosquitto && ours[0].ok && theirs[0].ok && theirs[0].delivered > 0) {
    std::printf(
        "ratio engine/mosquitto: delivered %.2f; p99 closed loop %.2f, open loop %.2f "
        "(below 1 is better)\n",
        ours[0].delivered / theirs[0].delivered,
        theirs[0].p99us > 0 ? ours[0].p99us / theirs[0].p99us : 0,
        theirs[1].p99us > 0 ? ours[1].p99us / theirs[1].p99us : 0);
  }
  kel::bench::Goal("delivered rate to mosquitto's",
                   both(ours[0], theirs[0], ours[0].delivered, theirs[0].delivered), ">=", 5);
  kel::bench::Goal("open loop p99 to mosquitto's",
                   both(ours[1], theirs[1], ours[1].p99us, theirs[1].p99us), "<=", 0.5);
  kel::bench::Goal("delivered rate to the plain fan-out's",
                   both(ours[0], plain[0], ours[0].delivered, plain[0].delivered), ">=", 0.5);
  return 0;
}
