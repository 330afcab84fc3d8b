// Interop with independent Modbus implementations on 127.0.0.1: our client against the
// npm package modbus-serial's TCP server and against a libmodbus server, and a
// libmodbus client against our server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/modbus/client.hpp"
#include "internal/modbus/errors.hpp"
#include "internal/modbus/server.hpp"
#include "internal/modbus/testutil_test.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the child the
// environment of the test.
extern char** environ;

namespace kel::modbus {
namespace {

using namespace std::chrono_literals;

const core::Context kBg;

// A child process with piped stdin and stdout; killed when destroyed.
class Child {
 public:
  // argv is taken by value because args holds pointers into its strings, which must live until the
  // spawn call returns. When a step fails, pid_ stays or becomes -1 and Started() is false.
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's ends of the pipes become its stdin and stdout. Its stderr is left alone, so
    // complaints of a peer appear in the test output.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own stdin, it would
    // never see end of input after the parent closes it.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    // The parent then closes its copies of the child's ends. An open out[1] here would keep the
    // pipe alive after the child exits, and ReadLine would wait out its limit instead of seeing
    // end of output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    // The test on pid_ matters: kill with -1 would signal every process the user may signal.
    // waitpid reaps the child and blocks until it is gone, so a peer has to end on SIGTERM.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool Started() const { return pid_ > 0; }
  // The next line of output, or "" when none came in time.
  std::string ReadLine(std::chrono::milliseconds limit = 10s) {
    // The end time is fixed once, so output arriving in small pieces does not extend the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before waiting, since one read may bring several lines: after
      // "a\nb\n" the first call returns "a" and the second returns "b" without polling.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{stdout_, POLLIN, 0};
      // Covers both a time-out and a poll broken off by a signal; the next round works out the
      // time left again and returns "" when none remains.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      ssize_t n = ::read(stdout_, b, sizeof b);
      // End of output or a read error. Text still in buf_ without a newline is not returned.
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  std::vector<std::string> ReadAll(std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> lines;
    // The limit applies to each line, not to the whole output. A blank line looks the same as the
    // end and also stops the loop.
    for (std::string l = ReadLine(limit); !l.empty(); l = ReadLine(limit)) lines.push_back(l);
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
};

// Starts a peer server that prints "PORT <n>" and returns its port.
std::string peerPort(Child& c) {
  std::string line = c.ReadLine();
  // "PORT 5020" gives "5020"; any other first line, or none in time, gives "", which the tests
  // take as a failed start.
  if (line.rfind("PORT ", 0) != 0) return "";
  return line.substr(5);
}

std::unique_ptr<ModbusClient> clientFor(const std::string& port) {
  ClientConfiguration conf;
  conf.URL = "tcp://127.0.0.1:" + port;
  conf.Timeout = 2s;
  conf.Logger = DiscardLog();
  auto c = std::move(*NewClient(conf));
  // An Err is true when it holds an error, so EXPECT_FALSE on a call asserts that it succeeded.
  EXPECT_FALSE(c->Open(kBg));
  return c;
}

// The same checks against any server that holds 1000 of each table with discrete
// input i = (i % 3 == 0) and input register i = 7 i, and answers addresses from 1000 on
// with "illegal data address".
void exerciseServer(ModbusClient& c, bool maskWrite) {
  ASSERT_FALSE(c.WriteCoil(kBg, 10, true));
  std::vector<bool> three{true, false, true};
  ASSERT_FALSE(c.WriteCoils(kBg, 20, three));
  // Coils 10 to 22 in one read: index 0 is coil 10, and indexes 10 to 12 are coils 20 to 22,
  // written as true, false, true. Thirteen bits also make the reply span two data bytes.
  auto coils = c.ReadCoils(kBg, 10, 13);
  ASSERT_TRUE(coils) << coils.err().Text();
  EXPECT_TRUE((*coils)[0]);
  EXPECT_TRUE((*coils)[10]);
  EXPECT_FALSE((*coils)[11]);
  EXPECT_TRUE((*coils)[12]);
  ASSERT_FALSE(c.WriteCoil(kBg, 10, false));
  EXPECT_FALSE((*c.ReadCoils(kBg, 10, 1))[0]);

  auto di = c.ReadDiscreteInputs(kBg, 0, 7);
  ASSERT_TRUE(di) << di.err().Text();
  EXPECT_EQ(*di, std::vector<bool>({true, false, false, true, false, false, true}));

  ASSERT_FALSE(c.WriteRegister(kBg, 5, 0x1234));
  const uint16_t vals[] = {1, 2, 0xffff};
  ASSERT_FALSE(c.WriteRegisters(kBg, 6, vals));
  auto hr = c.ReadRegisters(kBg, 5, 4, RegType::HoldingRegister);
  ASSERT_TRUE(hr) << hr.err().Text();
  EXPECT_EQ(*hr, std::vector<uint16_t>({0x1234, 1, 2, 0xffff}));
  // 125 registers is the most that the protocol allows in one read.
  auto big = c.ReadRegisters(kBg, 0, 125, RegType::HoldingRegister);
  ASSERT_TRUE(big) << big.err().Text();
  EXPECT_EQ((*big)[5], 0x1234);

  auto ir = c.ReadRegisters(kBg, 10, 3, RegType::InputRegister);
  ASSERT_TRUE(ir) << ir.err().Text();
  EXPECT_EQ(*ir, std::vector<uint16_t>({70, 77, 84}));

  ASSERT_FALSE(c.WriteRegister(kBg, 40, 0x1234));
  // Mask write keeps the bits set in the first mask and takes the others from the second: 0x1234 &
  // 0x00f0 = 0x0030, 0x0f05 & 0xff0f = 0x0f05, together 0x0f35.
  Err m = c.WriteMaskedRegister(kBg, 40, 0x00f0, 0x0f05);
  if (maskWrite) {
    ASSERT_FALSE(m) << m.Text();
    EXPECT_EQ((*c.ReadRegisters(kBg, 40, 1, RegType::HoldingRegister))[0], 0x0f35);
  } else {
    EXPECT_TRUE(Is(m, ErrIllegalFunction())) << m.Text();
  }

  auto past = c.ReadRegisters(kBg, 2000, 1, RegType::HoldingRegister);
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.err(), ErrIllegalDataAddress())) << past.err().Text();
  EXPECT_TRUE(Is(c.WriteCoil(kBg, 5000, true), ErrIllegalDataAddress()));
  // Still in step after the exceptions.
  EXPECT_TRUE(c.ReadCoils(kBg, 0, 1));
}

TEST(ModbusPeer, OurClientAgainstModbusSerial) {
  const std::filesystem::path dir = KEL_MODBUS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "modbus-serial"))
      << "npm packages missing in " << dir << ": run scripts/setup";
  Child node({"node", (dir / "modbus_serial_server.js").string()});
  ASSERT_TRUE(node.Started()) << "node not found on PATH";
  std::string port = peerPort(node);
  ASSERT_FALSE(port.empty()) << "the modbus-serial server did not start";
  auto c = clientFor(port);
  exerciseServer(*c, /*maskWrite=*/false);  // modbus-serial has no function code 22
}

#ifdef KEL_LIBMODBUS_SERVER
TEST(ModbusPeer, OurClientAgainstLibmodbus) {
  Child srv({KEL_LIBMODBUS_SERVER});
  ASSERT_TRUE(srv.Started());
  std::string port = peerPort(srv);
  ASSERT_FALSE(port.empty());
  auto c = clientFor(port);
  exerciseServer(*c, /*maskWrite=*/true);
}

TEST(ModbusPeer, LibmodbusClientAgainstOurServer) {
  auto h = std::make_shared<testing::MemoryHandler>(1000);
  // The same contents that exerciseServer expects of a peer. The largest input register is 999 * 7
  // = 6993, well inside 16 bits.
  for (int i = 0; i < 1000; ++i) {
    h->discretes[i] = i % 3 == 0;
    h->input[i] = static_cast<uint16_t>(i * 7);
  }
  ServerConfiguration sc;
  // Port 0 lets the system pick a free port; the real one is read back from Addr() after Start and
  // handed to the client program.
  sc.URL = "tcp://127.0.0.1:0";
  sc.Logger = DiscardLog();
  auto s = std::move(*NewServer(sc, h));
  ASSERT_FALSE(s->Start());
  std::string port = s->Addr().substr(s->Addr().rfind(':') + 1);
  Child cl({KEL_LIBMODBUS_CLIENT, port});
  ASSERT_TRUE(cl.Started());
  auto lines = cl.ReadAll();
  // The lines are compared in order and in full. 4660 is 0x1234 in decimal.
  const std::vector<std::string> want = {
      "write_bit ok",
      "write_bits ok",
      "bits 1 0 0 0 0 0 0 0 0 0 1 0",
      "input_bits 1 0 0 1",
      "write_register ok",
      "write_registers ok",
      "registers 4660 1 2 3",
      "input_registers 0 7 14",
      "mask_write 0x0f35",
      "read_registers_2000 error Illegal data address",
      "write_bit_5000 error Illegal data address",
      "still open",
  };
  EXPECT_EQ(lines, want);
  // Looks at the handler's memory itself, so a write that was acknowledged but not stored would
  // still fail.
  EXPECT_TRUE(h->coils[10]);
  EXPECT_TRUE(h->coils[22]);
  EXPECT_EQ(h->holding[40], 0x0f35);
}
#endif

}  // namespace
}  // namespace kel::modbus
