// The driver against our own simulator (a blank simulated device on 127.0.0.1).
#include <gtest/gtest.h>

#include "internal/core/testing/context.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"
#include "internal/driver/testing/items.hpp"
#include "internal/sim/server.hpp"

namespace kel::driver::modbustcp {
namespace {

using namespace std::chrono_literals;
using kel::driver::testing::derr;

using kel::testing::kBg;

// Every test gets a fresh blank simulator and its own set of lines, so nothing written by one test
// is seen by another.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Unit = 1;
    cfg.Blank = true;
    cfg.Clock = &clock_;  // the device changes only by our writes
    auto s = sim::Start(cfg);
    ASSERT_TRUE(s) << s.err().Text();
    sim_ = std::move(*s);
    const std::string addr = sim_->Addrs().at(0);
    port_ = std::stoll(addr.substr(addr.rfind(':') + 1));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and sim_ is still null then.
    if (sim_) sim_->Close();
  }
  std::unique_ptr<Driver> machine(int64_t unit) {
    auto d = New({std::string(kProtocolTCP), "127.0.0.1", port_, unit, 2s, {}}, lines_);
    EXPECT_TRUE(d) << d.err().Text();
    return std::move(*d);
  }

  // Declared before sim_, which was given its address: members are destroyed in reverse order, so
  // the clock outlives the server.
  core::ManualClock clock_;
  Lines lines_;
  std::unique_ptr<sim::Server> sim_;
  int64_t port_ = 0;
};

TEST_F(SimulatorTest, BlockWritesAndReadsAcrossChunks) {
  auto d = machine(1);
  // 250 registers take three writes of 123, 123 and 4, starting at 100, 223 and 346. All values
  // differ, so a chunk put at the wrong offset would show.
  std::vector<uint16_t> words(250);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(40000 + i);
  ASSERT_FALSE(d->WriteRange(kBg, {"holding_register", 100, words, {}}));
  // 400 registers take four reads of 125, 125, 125 and 25. The zeros around 100 to 349 prove that
  // nothing was written outside the block.
  auto r = d->ReadRange(kBg, {"holding_register", 0, 399});
  ASSERT_TRUE(r) << r.err().Text();
  std::vector<uint16_t> want(400);
  std::copy(words.begin(), words.end(), want.begin() + 100);
  EXPECT_EQ(r->Words, want);

  std::vector<bool> bits(4000);
  // Written as 1968, 1968 and 64 coils and read as twice 2000. Neither 1968 nor 2000 is a multiple
  // of 7, so a repeated or shifted chunk would break the pattern.
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = i % 7 == 1;
  ASSERT_FALSE(d->WriteRange(kBg, {"coil", 0, {}, bits}));
  auto c = d->ReadRange(kBg, {"coil", 0, 3999});
  ASSERT_TRUE(c) << c.err().Text();
  EXPECT_EQ(c->Bits, bits);

  ASSERT_FALSE(d->WriteMasked(kBg, 100, 0xff00, 0x00aa));
  auto m = d->ReadRange(kBg, {"holding_register", 100, 100});
  ASSERT_TRUE(m);
  // Bits set in the AND mask are kept and the others come from the OR mask: 40000 is 0x9C40 and
  // becomes 0x9CAA.
  EXPECT_EQ(m->Words[0], (40000 & 0xff00) | 0x00aa);
  EXPECT_EQ(d->Health().ErrorCount, 0);
  EXPECT_TRUE(d->Health().Connected);
}

TEST_F(SimulatorTest, ExceptionsKeepTheMachineConnected) {
  auto d = machine(1);
  // This read ends on the simulator's last holding register; the next one goes a single address
  // past it.
  ASSERT_TRUE(d->ReadRange(kBg, {"holding_register", 9998, 9999}));
  Err e = d->ReadRange(kBg, {"holding_register", 9999, 10000}).err();
  EXPECT_EQ(derr(e).Code, "ILLEGAL_DATA_ADDRESS");
  EXPECT_TRUE(d->Health().Connected);
  EXPECT_EQ(d->Health().ErrorCount, 1);
  EXPECT_EQ(d->Health().LastError, derr(e).Message);
  ASSERT_TRUE(d->ReadRange(kBg, {"input_register", 0, 1}));

  auto wrongUnit = machine(7);
  e = wrongUnit->ReadRange(kBg, {"holding_register", 0, 1}).err();
  EXPECT_EQ(derr(e).Code, "DEVICE_FAILURE");
  EXPECT_EQ(derr(e).Message,
            "The gateway answered but the device behind it did not. Check the unit ID.");
  EXPECT_TRUE(wrongUnit->Health().Connected);
}

TEST_F(SimulatorTest, OfflineDeviceDropsTheLinkUntilItIsBack) {
  auto d = machine(1);
  ASSERT_TRUE(d->ReadRange(kBg, {"holding_register", 0, 9}));
  sim_->Pause();
  Err e = d->ReadRange(kBg, {"holding_register", 0, 9}).err();
  ASSERT_TRUE(e);
  // How the broken link shows itself is left open. What counts is that the error is not an answer,
  // because that is what drops the connection.
  EXPECT_FALSE(driver::IsAnswered(derr(e).Code)) << e.Text();
  EXPECT_FALSE(d->Health().Connected);
  // Reconnecting is refused while the device is offline.
  e = d->ReadRange(kBg, {"holding_register", 0, 9}).err();
  EXPECT_EQ(derr(e).Code, "CONNECTION_REFUSED");
  ASSERT_FALSE(sim_->Resume());
  ASSERT_TRUE(d->ReadRange(kBg, {"holding_register", 0, 9}));
  EXPECT_TRUE(d->Health().Connected);
  // Both failed reads are counted; the later success restores Connected but does not reset the
  // count.
  EXPECT_EQ(d->Health().ErrorCount, 2);
}

}  // namespace
}  // namespace kel::driver::modbustcp
