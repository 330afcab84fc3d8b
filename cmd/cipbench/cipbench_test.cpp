// cipbench as a new user meets it: started on free loopback ports, read and written
// through the project's CIP client, refused ports, options and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"
#include "internal/platform/cip/client.hpp"

namespace kel::cipbench {
namespace {

using namespace std::chrono_literals;
using kel::testing::Program;
using platform::cip::Value;

const std::string kStart = "Logix simulator on ";
const std::string kRest =
    ", path 1,0. Tags: Counter, Temperature, Running, Setpoint, PartCount, Program";

// Returns the bound host:port from the start line, or an empty string when the line is missing or
// its wording differs at either end.
std::string boundAddr(const std::optional<std::string>& line) {
  // The length test comes first because the subtraction in compare is unsigned and would wrap on a
  // short line.
  if (!line || line->rfind(kStart, 0) != 0 || line->size() < kStart.size() + kRest.size() ||
      line->compare(line->size() - kRest.size(), kRest.size(), kRest) != 0)
    return {};
  return line->substr(kStart.size(), line->size() - kStart.size() - kRest.size());
}

TEST(CipbenchProgram, ServesTheSixTags) {
  Program p({KEL_CIPBENCH, "-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0"});
  const std::string addr = boundAddr(p.ReadLine());
  ASSERT_FALSE(addr.empty());
  ASSERT_NE(addr, "127.0.0.1:0");
  platform::cip::ClientOptions o;
  o.SocketTimeout = 5s;
  auto c = platform::cip::NewClient(addr, std::move(o));
  // One limit of 30 s covers all the calls below together, while SocketTimeout is set separately
  // on the client.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  ASSERT_FALSE(c->Connect(ctx));
  // The variables have the types the simulator stores its tags in: int32_t, float, std::string and
  // bool.
  int32_t first = 0, setpoint = 0;
  float temp = 0;
  std::string program;
  bool running = false;
  ASSERT_FALSE(c->ReadWithContext(ctx, "Counter", first));
  ASSERT_FALSE(c->ReadWithContext(ctx, "Setpoint", setpoint));
  ASSERT_FALSE(c->ReadWithContext(ctx, "Temperature", temp));
  ASSERT_FALSE(c->ReadWithContext(ctx, "Program", program));
  ASSERT_FALSE(c->ReadWithContext(ctx, "Running", running));
  EXPECT_EQ(setpoint, 1500);
  EXPECT_EQ(program, "PRG-0001");
  EXPECT_TRUE(running);
  EXPECT_GE(temp, 20.0f);
  EXPECT_LE(temp, 80.0f);
  // The counter moves every 500 ms.
  int32_t later = first;
  // Polls for at most 40 times 100 ms, which is 4 s or about eight ticks, and stops at the first
  // higher value. A slow machine thus gets more time without slowing the usual run.
  for (int i = 0; i < 40 && later <= first; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(c->ReadWithContext(ctx, "Counter", later));
  }
  EXPECT_GT(later, first);
  ASSERT_FALSE(c->WriteWithContext(ctx, "Setpoint", Value(int32_t{1234})));
  // Read back in capitals to show that tag names ignore case. The variable still holds 1500, so
  // 1234 can only come from this read.
  ASSERT_FALSE(c->ReadWithContext(ctx, "SETPOINT", setpoint));
  EXPECT_EQ(setpoint, 1234);
  ASSERT_FALSE(c->Disconnect());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Each case has its own block, so its program and its held port are gone before the next case
// starts.
TEST(CipbenchProgram, OptionsAndRefusedPorts) {
  {
    // Asking for help is not a failure: the usage text, with both default addresses, goes to
    // stderr and the exit code is 0.
    Program h({KEL_CIPBENCH, "-h"});
    const std::string usage = h.Stderr();
    EXPECT_NE(usage.find("127.0.0.1:44818"), std::string::npos) << usage;
    EXPECT_NE(usage.find("127.0.0.1:2222"), std::string::npos);
    EXPECT_NE(usage.find("TCP listen address"), std::string::npos);
    EXPECT_NE(usage.find("UDP listen address"), std::string::npos);
    EXPECT_EQ(h.Wait(), 0);
  }
  {
    // An unknown option ends with 2, which tells a wrong command line from a port that cannot be
    // opened, which ends with 1.
    Program bad({KEL_CIPBENCH, "-nope"});
    EXPECT_EQ(bad.Wait(), 2);
  }
  {
    kel::testing::HeldPort held;
    Program p({KEL_CIPBENCH, "-listen", held.Addr(), "-udp", "127.0.0.1:0"});
    EXPECT_EQ(p.Stderr().rfind("error: ", 0), 0u);
    EXPECT_EQ(p.Wait(), 1);
  }
  {
    // Only the UDP port is taken: the program still ends.
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the system picks a free one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // len must hold the size of the buffer before the call. getsockname then fills in the chosen
    // port, in network byte order, hence the ntohs below.
    socklen_t len = sizeof a;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    Program p({KEL_CIPBENCH, "-listen", "127.0.0.1:0", "-udp",
               "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
    EXPECT_EQ(p.Stderr().rfind("error: ", 0), 0u);
    // The socket is closed only after this wait, so the port stays taken for the program's whole
    // run.
    EXPECT_EQ(p.Wait(), 1);
    ::close(u);
  }
}

}  // namespace
}  // namespace kel::cipbench
