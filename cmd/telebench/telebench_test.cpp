/*
 * Runs telebench as a separate process and talks to it first as a bare IEC 104 master, then
 * through our driver. The first test follows one session in order: the port from the start line,
 * link start, interrogation, spontaneous data, a command with its read-back, and the stop by
 * signal. The start values hold only until the first tick after one second, so the interrogation
 * comes before everything slow. The second test lets one process hold an address so that another
 * fails to listen on it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/core/testing/program.hpp"
#include "internal/driver/iec104/iec104.hpp"
#include "internal/platform/iec104/testing/master.hpp"

namespace kel {
namespace {

using namespace std::chrono_literals;
namespace proto = kel::platform::iec104;
using kel::testing::Program;

// Looks only at interrogation answers, since spontaneous data carry the same addresses. Returns -1
// when the point is absent, a value none of the checks expects.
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
  ASSERT_TRUE(prog.Started());
  std::string line = prog.ReadLine().value_or("");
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
  // The values from telebench's table as it stands at the start.
  EXPECT_EQ(valueOf(got, 1001), 0);
  EXPECT_EQ(valueOf(got, 1002), 0);
  EXPECT_EQ(valueOf(got, 2001), 1);
  EXPECT_EQ(valueOf(got, 2002), 50);

  // Spontaneous data: 1001 then 1002 with time tags, 1002 counting up.
  std::vector<double> counts;
  // At most 300 rounds of 20 ms, about 6 s, which leaves room for three ticks of one second.
  for (int i = 0; i < 300 && counts.size() < 3; i++) {
    // Each round goes through everything received so far, so without this the earlier counts would
    // be added again.
    counts.clear();
    for (auto& a : master.Got()) {
      if (a.COT != proto::kCotSpontaneous) continue;
      // The points are published with the type kMMeNc1 and a time, and arrive as the time-tagged
      // type, both in one message.
      EXPECT_EQ(a.Type, proto::kMMeTf1);
      ASSERT_EQ(a.Points.size(), 2u);
      EXPECT_EQ(a.Points[0].IOA, 1001u);
      EXPECT_TRUE(a.Points[1].Time.has_value());
      counts.push_back(a.Points[1].Value);
    }
    std::this_thread::sleep_for(20ms);
  }
  // An assertion, because the three lines below index the list.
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
  // The address before ">" is the point to read, the one after it the command address to write.
  driver::Item breaker{"2001>3001", "BOOL"};
  // An empty error means success. The breaker starts at 1, so the 0 read back below can only come
  // from this command.
  EXPECT_FALSE(d.WriteItem({}, breaker, std::vector<uint16_t>{0}));
  auto r = d.ReadItems({}, std::vector<driver::Item>{breaker});
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].Err) << (*r)[0].Err.Text();
  EXPECT_EQ((*r)[0].Words, std::vector<uint16_t>{0});
  // An unknown command address is refused.
  EXPECT_EQ(d.WriteItem({}, {"2001>3003", "BOOL"}, std::vector<uint16_t>{1}).Text(),
            "NOT_SUPPORTED: The station refused the command to IOA 3003.");

  prog.Signal(SIGTERM);
  EXPECT_EQ(prog.Wait(), 0);
}

TEST(Telebench, ListenFailureEndsWithStatusOne) {
  // Stays alive to the end of the test and so keeps the port taken while the second process tries
  // it.
  Program first({KEL_TELEBENCH, "-listen", "127.0.0.1:0"});
  std::string line = first.ReadLine().value_or("");
  auto at = line.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  // The comma after the address ends it, so the second process gets host and port exactly as the
  // first one bound them.
  std::string addr = line.substr(at, line.find(',', at) - at);
  Program second({KEL_TELEBENCH, "-listen", addr});
  EXPECT_EQ(second.Wait(), 1);
}

}  // namespace
}  // namespace kel
