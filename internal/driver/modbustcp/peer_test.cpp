// The driver against an independent Modbus TCP server: the npm package modbus-serial,
// run by node on 127.0.0.1 (test/peers/modbus/modbus_serial_server.js).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/driver/modbustcp/modbustcp.hpp"

extern char** environ;

namespace kel::driver::modbustcp {
namespace {

using namespace std::chrono_literals;

const core::Context kBg;

// The peer server as a child process; it prints "PORT <n>" once it listens and ends
// when its standard input closes.
class PeerServer {
 public:
  explicit PeerServer(const std::filesystem::path& script) {
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string node = "node", path = script.string();
    char* argv[] = {node.data(), path.data(), nullptr};
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PeerServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool Started() const { return pid_ > 0; }
  // The port from the first line of output; 0 when none came within 10 s.
  int64_t Port() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) return 0;
      if (c == '\n') break;
      line += c;
    }
    if (!line.starts_with("PORT ")) return 0;
    return std::stoll(line.substr(5));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

const driver::Error* derr(const Err& e) { return As<driver::Error>(e); }

// The server holds 1000 of each table; discrete input i is (i % 3 == 0), input
// register i is 7 i, and addresses from 1000 on answer "illegal data address".
TEST(ModbusDriverPeer, AgainstModbusSerial) {
  const std::filesystem::path dir = KEL_MODBUS_PEER_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "modbus-serial"))
      << "npm packages missing in " << dir << ": run scripts/setup";
  PeerServer peer(dir / "modbus_serial_server.js");
  ASSERT_TRUE(peer.Started()) << "node not found on PATH";
  const int64_t port = peer.Port();
  ASSERT_NE(port, 0) << "the modbus-serial server did not start";
  Lines lines;
  auto made = New({std::string(kProtocolTCP), "127.0.0.1", port, 1, 2s, {}}, lines);
  ASSERT_TRUE(made) << made.err().Text();
  auto& d = **made;

  auto di = d.ReadRange(kBg, {"discrete_input", 0, 6});
  ASSERT_TRUE(di) << di.err().Text();
  EXPECT_EQ(di->Bits, (std::vector<bool>{true, false, false, true, false, false, true}));

  auto ir = d.ReadRange(kBg, {"input_register", 0, 999});  // eight requests
  ASSERT_TRUE(ir) << ir.err().Text();
  ASSERT_EQ(ir->Words.size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(ir->Words[i], static_cast<uint16_t>(7 * i)) << i;

  std::vector<uint16_t> words(250);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(50000 + i);
  ASSERT_FALSE(d.WriteRange(kBg, {"holding_register", 100, words, {}}));
  ASSERT_FALSE(d.WriteRange(kBg, {"holding_register", 99, {7}, {}}));
  auto hr = d.ReadRange(kBg, {"holding_register", 99, 350});
  ASSERT_TRUE(hr) << hr.err().Text();
  std::vector<uint16_t> want{7};
  want.insert(want.end(), words.begin(), words.end());
  want.push_back(0);
  EXPECT_EQ(hr->Words, want);

  ASSERT_FALSE(d.WriteRange(kBg, {"coil", 20, {}, {true, false, true}}));
  ASSERT_FALSE(d.WriteRange(kBg, {"coil", 10, {}, {true}}));
  auto coils = d.ReadRange(kBg, {"coil", 0, 999});
  ASSERT_TRUE(coils) << coils.err().Text();
  std::vector<bool> wantCoils(1000);
  wantCoils[10] = wantCoils[20] = wantCoils[22] = true;
  EXPECT_EQ(coils->Bits, wantCoils);

  // Answered exceptions keep the link: modbus-serial has no function code 22.
  Err e = d.ReadRange(kBg, {"holding_register", 999, 1000}).err();
  ASSERT_NE(derr(e), nullptr) << e.Text();
  EXPECT_EQ(derr(e)->Code, "ILLEGAL_DATA_ADDRESS");
  e = d.WriteMasked(kBg, 40, 0x00f0, 0x0f05);
  ASSERT_NE(derr(e), nullptr) << e.Text();
  EXPECT_EQ(derr(e)->Code, "ILLEGAL_FUNCTION");
  const driver::Health h = d.Health();
  EXPECT_TRUE(h.Connected);
  EXPECT_EQ(h.ErrorCount, 2);
  EXPECT_TRUE(d.ReadRange(kBg, {"holding_register", 99, 99}));
}

}  // namespace
}  // namespace kel::driver::modbustcp
