// Broker benchmark: the same load (one publisher, 100-byte QoS 0 messages over 1,000
// topics, 10 subscribers on "uns/#") against our engine and against Debian's mosquitto
// started on a free loopback port with a temporary config. Two loads each: closed loop
// (the publisher stays at most 2,000 messages ahead of the slowest subscriber, so the
// rate is what the broker sustains) and open loop at a fixed rate (latency under a
// steady load). Prints delivered messages per second, latency percentiles and the
// ratios; goal: the closed loop delivers at least as much as mosquitto.
// Usage: bench_broker [--duration-ms N] [--threads N] [--rate N] [--window N]
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/broker/loadclient.hpp"
#include "bench/rates.hpp"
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

void print(const char* broker, const char* load, const LoadResult& r) {
  if (!r.ok) {
    std::printf("%-10s %-22s failed: %s\n", broker, load, r.error.c_str());
    return;
  }
  std::printf(
      "%-10s %-22s published %9.0f/s  delivered %10.0f/s  p50 %8.1f us  p99 %9.1f us"
      "  max %9.1f us  lost %llu\n",
      broker, load, r.published, r.delivered, r.p50us, r.p99us, r.maxus,
      static_cast<unsigned long long>(r.lost));
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  int64_t rate = 5000;
  int64_t window = 2000;
  std::chrono::milliseconds duration = 3000ms;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::atoll(argv[i + 1]);
    if (a == "--duration-ms") duration = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    if (a == "--window") window = std::atoll(argv[i + 1]);
  }
  LoadOptions closed;
  closed.duration = duration;
  closed.window = window;
  LoadOptions open = closed;
  open.window = 0;
  open.rate = rate;
  std::string openName = "open loop " + std::to_string(rate) + "/s";

  LoadResult ours[2], theirs[2];
  {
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
    ours[0] = kel::bench::RunLoad(closed);
    ours[1] = kel::bench::RunLoad(open);
    srv.Close();
  }
  bool haveMosquitto = false;
  {
    Mosquitto m;
    if (m.Start()) {
      haveMosquitto = true;
      closed.port = open.port = m.Port();
      theirs[0] = kel::bench::RunLoad(closed);
      theirs[1] = kel::bench::RunLoad(open);
    }
  }
  std::printf(
      "broker benchmark: 1 publisher, %d subscribers on uns/#, %zu-byte QoS 0 messages "
      "over %d topics, %lld ms per load; engine threads %d\n",
      closed.subscribers, closed.payloadSize, closed.topics,
      static_cast<long long>(duration.count()), threads);
  print("engine", "closed loop", ours[0]);
  print("engine", openName.c_str(), ours[1]);
  if (!haveMosquitto) {
    std::printf("mosquitto  not available (install the Debian package mosquitto)\n");
    kel::bench::Goal("delivered rate to mosquitto's", kel::bench::kUnmeasured, ">=", 1);
    return 0;
  }
  print("mosquitto", "closed loop", theirs[0]);
  print("mosquitto", openName.c_str(), theirs[1]);
  if (ours[0].ok && theirs[0].ok && theirs[0].delivered > 0) {
    std::printf(
        "ratio engine/mosquitto: delivered %.2f; p99 closed loop %.2f, open loop %.2f "
        "(below 1 is better)\n",
        ours[0].delivered / theirs[0].delivered,
        theirs[0].p99us > 0 ? ours[0].p99us / theirs[0].p99us : 0,
        theirs[1].p99us > 0 ? ours[1].p99us / theirs[1].p99us : 0);
  }
  kel::bench::Goal("delivered rate to mosquitto's",
                   ours[0].ok && theirs[0].ok
                       ? kel::bench::Ratio(ours[0].delivered, theirs[0].delivered)
                       : kel::bench::kUnmeasured,
                   ">=", 1);
  return 0;
}
