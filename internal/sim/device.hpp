// A simulated Modbus machine held in memory: four tables of 10,000 entries that answer
// one Modbus TCP server's requests. A demo device plays a small machine tool with a
// tank; a blank device changes only through its signal generators and client writes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/decode/decode.hpp"
#include "internal/platform/modbus/server.hpp"
#include "internal/sim/generator.hpp"
#include "internal/sim/pcg.hpp"

namespace kel::sim {

// Entries per table; addresses 0 to 9999.
inline constexpr int64_t kTableSize = 10000;
// Most noise registers (from address 1000).
inline constexpr int kMaxNoise = 9000;

struct SimClock {
  bool running = true;
  double speed = 1;
};

class Server;

// Thread-safe: requests, updates and generator changes may come from any thread. One
// reader/writer lock guards everything; coil and holding-register requests, Update and
// the setters take it exclusively.
class Device final : public platform::modbus::RequestHandler {
 public:
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void SetRejectWrites(bool on);
  void SetSlowWrites(core::Duration d);
  // Holding registers from 1000 rewritten on every update, limited to 0..9000.
  void SetNoise(int n);
  // The clock for wall time (noise registers, now() in expressions) and the slow-write
  // wait. Set before the device is in use; the real clock by default.
  void SetClock(const core::Clock& clock);

  // Advances the device to elapsed since its simulator started.
  void Update(core::Duration elapsed);

  Result<std::vector<bool>> HandleCoils(const platform::modbus::CoilsRequest& req) override;
  Result<std::vector<bool>> HandleDiscreteInputs(
      const platform::modbus::DiscreteInputsRequest& req) override;
  Result<std::vector<uint16_t>> HandleHoldingRegisters(
      const platform::modbus::HoldingRegistersRequest& req) override;
  Result<std::vector<uint16_t>> HandleInputRegisters(
      const platform::modbus::InputRegistersRequest& req) override;

  // Installs the generator list; unchanged generators keep their state, new or changed
  // ones write their starting value. Runs one generator step at once.
  void SetGenerators(std::vector<Generator> gens);
  // Stops or runs the simulation clock; speed is limited to 0.1..10.
  void SetSimState(bool running, double speed);
  SimClock SimState() const;
  // The engineering value of the holding registers at address under spec.
  Result<decode::Value> Value(int64_t address, const decode::Spec& spec) const;

  uint8_t Unit() const { return unit_; }
  int Index() const { return index_; }
  bool Blank() const { return blank_; }

 private:
  friend std::shared_ptr<Device> NewDevice(uint8_t unit, int index, uint64_t seed);
  friend std::shared_ptr<Device> NewBlankDevice(uint8_t unit, int index, uint64_t seed);
  friend class Server;

  Device(uint8_t unit, int index, PCG rnd);

  Err check(uint8_t unit, int64_t address, int64_t quantity, bool write) const;
  // Ends the slow-write waits under way at once (connections are being dropped);
  // later writes wait again.
  void wakeWaits();
  // Ends slow-write waits at once and for good (the simulator is closing).
  void stopWaits();

  void updateDemoLocked(core::Duration elapsed, double dt);
  void updateGeneratorsLocked(core::Duration elapsed);
  void updateCalcLocked(Generator& g);
  Result<calc::Value> evalLocked(const Generator& g) const;
  // Whether a counter's condition holds now; false when it cannot be read.
  bool gateOpenLocked(const Generator& g) const;
  std::optional<calc::Value> ownValueLocked(const Generator& g, std::string_view name) const;
  void putValueLocked(const Generator& g, const decode::Value& v);
  bool stepPatternLocked(Generator& g, double step, decode::Value* out);

  const uint8_t unit_;
  const int index_;
  int noise_ = 0;
  const core::Clock* clock_ = &core::RealClock();
  core::Context waitCtx_;  // guarded by mu_
  core::CancelFunc cancelWaits_;
  bool closed_ = false;

  mutable std::shared_mutex mu_;
  std::array<uint16_t, kTableSize> holding_{};
  std::array<uint16_t, kTableSize> input_{};
  std::array<bool, kTableSize> coils_{};
  std::array<bool, kTableSize> discrete_{};
  int walk_ = 0;
  PCG rnd_;
  core::Duration last_{0};
  double spindle_ = 0;
  double partTime_ = 0;
  uint32_t parts_ = 0;
  double tank_ = 0;
  bool alarmLatched_ = false;
  std::array<core::Duration, 2> valveSince_{};
  bool rejectWrites_ = false;
  core::Duration slowWrites_{0};
  bool blank_ = false;

  std::vector<Generator> gens_;
  // Lower-case tag name to its index in gens_.
  std::unordered_map<std::string, size_t> genByName_;
  double genLast_ = 0;  // seconds
  double simT_ = 0;     // simulated seconds
  double speed_ = 0;    // 0 counts as 1
  bool paused_ = false;
};

// A demo device: the register map of the standard tag template, moved on every update.
std::shared_ptr<Device> NewDevice(uint8_t unit, int index, uint64_t seed);
// A blank device: every table zero; only generators and client writes change it.
std::shared_ptr<Device> NewBlankDevice(uint8_t unit, int index, uint64_t seed);

}  // namespace kel::sim
