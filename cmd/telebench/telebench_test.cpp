#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/driver/iec104/iec104.hpp"
#include "internal/iec104/testing/master.hpp"

extern char** environ;

namespace kel {
namespace {

using namespace std::chrono_literals;
namespace proto = kel::iec104;

// telebench as a child process with its standard output on a pipe.
struct Program {
  pid_t pid = -1;
  int out = -1;
  explicit Program(std::vector<std::string> args) {
    int p[2];
    if (::pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out = p[0];
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
  std::string Line() {
    std::string s;
    char c;
    for (;;) {
      pollfd f{out, POLLIN, 0};
      if (::poll(&f, 1, 5000) <= 0 || ::read(out, &c, 1) != 1) return s;
      if (c == '\n') return s;
      s += c;
    }
  }
  // SIGTERM, then the exit status (-1 when it did not end within 5 s).
  int Term() {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500; i++) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

double valueOf(const std::vector<proto::ASDU>& got, uint32_t ioa) {
  for (auto& a : got) {
    if (a.COT != proto::kCotInterrogated) continue;
    for (auto& p : a.Points) {
      if (p.IOA == ioa) return p.Value;
    }
  }
  return -1;
}

TEST(Telebench, AsANewUserWouldTryIt) {
  Program prog({KEL_TELEBENCH, "-listen", "127.0.0.1:0"});
  ASSERT_GT(prog.pid, 0);
  std::string line = prog.Line();
  const std::string head = "IEC 104 station on 127.0.0.1:";
  const std::string tail =
      ", common address 1. IOA 1001 temperature, 1002 counter, 2001 breaker (command 3001), "
      "2002 setpoint (command 3002)";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  const size_t end = line.find(',');
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(line.substr(end), tail);
  const std::string addr = line.substr(head.size() - 10, end - head.size() + 10);
  const std::string port = addr.substr(10);
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << line;
  ASSERT_NE(port, "0");

  proto::testing::Master master(addr);
  ASSERT_TRUE(master.Ok());
  ASSERT_FALSE(master.L().Start(2s));
  ASSERT_FALSE(master.L().Send({proto::kCIcNa1, 6, false, 1, {{0, proto::kCIcNa1}}, 20}));
  // Confirmation, the single point, the three floats, the termination.
  auto got = master.WaitFor(4);
  EXPECT_EQ(valueOf(got, 1001), 0);
  EXPECT_EQ(valueOf(got, 1002), 0);
  EXPECT_EQ(valueOf(got, 2001), 1);
  EXPECT_EQ(valueOf(got, 2002), 50);

  // Spontaneous data: 1001 then 1002 with time tags, 1002 counting up.
  std::vector<double> counts;
  for (int i = 0; i < 300 && counts.size() < 3; i++) {
    counts.clear();
    for (auto& a : master.Got()) {
      if (a.COT != proto::kCotSpontaneous) continue;
      EXPECT_EQ(a.Type, proto::kMMeTf1);
      ASSERT_EQ(a.Points.size(), 2u);
      EXPECT_EQ(a.Points[0].IOA, 1001u);
      EXPECT_TRUE(a.Points[1].Time.has_value());
      counts.push_back(a.Points[1].Value);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 2);
  EXPECT_EQ(counts[2], 3);

  // Our driver commands the breaker off and reads it back.
  driver::MachineConfig cfg;
  cfg.Protocol = "iec104";
  cfg.Host = "127.0.0.1";
  cfg.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
  cfg.Timeout = 1s;
  driver::iec104::Driver d(cfg);
  driver::Item breaker{"2001>3001", "BOOL"};
  EXPECT_FALSE(d.WriteItem({}, breaker, std::vector<uint16_t>{0}));
  auto r = d.ReadItems({}, std::vector<driver::Item>{breaker});
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].Err) << (*r)[0].Err.Text();
  EXPECT_EQ((*r)[0].Words, std::vector<uint16_t>{0});
  // An unknown command address is refused.
  EXPECT_EQ(d.WriteItem({}, {"2001>3003", "BOOL"}, std::vector<uint16_t>{1}).Text(),
            "NOT_SUPPORTED: The station refused the command to IOA 3003.");

  EXPECT_EQ(prog.Term(), 0);
}

TEST(Telebench, ListenFailureEndsWithStatusOne) {
  Program first({KEL_TELEBENCH, "-listen", "127.0.0.1:0"});
  std::string line = first.Line();
  auto at = line.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  std::string addr = line.substr(at, line.find(',', at) - at);
  Program second({KEL_TELEBENCH, "-listen", addr});
  int st = 0;
  ASSERT_EQ(::waitpid(second.pid, &st, 0), second.pid);
  second.pid = -1;
  EXPECT_EQ(WEXITSTATUS(st), 1);
}

}  // namespace
}  // namespace kel
