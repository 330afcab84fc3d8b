// The Modbus driver: Modbus TCP, Modbus RTU on a serial port and Modbus RTU behind a
// serial-to-Ethernet gateway, over the Modbus client. It splits block reads and writes
// into requests the protocol allows, shares one serial line (or gateway connection)
// among all machines on it, and turns every failure into a shared driver code with a
// sentence that tells the operator what to check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"
#include "internal/platform/modbus/client.hpp"

namespace kel::driver::modbustcp {

inline constexpr std::string_view kProtocolTCP = "modbus_tcp";
inline constexpr std::string_view kProtocolRTU = "modbus_rtu";
inline constexpr std::string_view kProtocolRTUOverTCP = "modbus_rtu_tcp";

// Port used when a machine sets none (MachineConfig.Port 0).
inline constexpr int64_t kDefaultPort = 502;
// A machine without a time-out of its own.
inline constexpr core::Duration kDefaultTimeout = std::chrono::seconds(1);
// Request sizes (Modbus Application Protocol 1.1b3 section 6: a PDU holds 253 bytes).
inline constexpr uint16_t kReadRegisterChunk = 125;
inline constexpr uint16_t kReadBitChunk = 2000;
inline constexpr uint16_t kWriteRegisterChunk = 123;
inline constexpr uint16_t kWriteCoilChunk = 1968;
// A shared line is looked at this often and closed once unused this long.
inline constexpr core::Duration kIdleTick = std::chrono::seconds(10);
inline constexpr core::Duration kIdleLimit = std::chrono::seconds(30);

class Bus;
class Driver;
class Lines;
Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg, Lines& lines);

// The shared lines of one process: RTU ports and gateway connections by key, made on
// demand and kept (a line nobody uses is closed by its idle watcher and reopened by
// the next operation). Register makes one for its three factories; tests make their
// own with a manual clock. The clock must outlive the Lines and every driver made with
// them. Thread-safe.
class Lines {
 public:
  explicit Lines(const core::Clock& clock = core::RealClock());
  ~Lines();
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  const core::Clock& Clock() const { return *clock_; }
  // The keys of the lines made so far, sorted.
  std::vector<std::string> Keys() const;

 private:
  friend Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg, Lines& lines);
  // The line under key, made from conf when missing; a longer time-out in conf raises
  // the line's (from its next opening on).
  std::shared_ptr<Bus> join(const std::string& key,
                            const platform::modbus::ClientConfiguration& conf);

  const core::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Bus>> lines_;
};

// The client configuration of a machine (the time-out defaulted, library logs
// dropped). Argument faults: "unit ID %d out of range", "no serial port set",
// "protocol %q is not Modbus".
Result<platform::modbus::ClientConfiguration> ClientConfig(const MachineConfig& cfg);
// The key of a shared line: "URL|speed|data bits|parity|stop bits".
std::string LineKey(const platform::modbus::ClientConfiguration& conf);

// One machine. Called from its machine's runner task; machines on one shared line meet
// only on that line's lock, which is held for a whole operation (all its chunks), so
// their requests never interleave and each carries its own unit id.
class Driver final : public driver::Driver {
 public:
  ~Driver() override;

  // Marks the machine not connected; closes an own line (a shared line stays open for
  // the other machines until its idle watcher closes it).
  kel::Err Close() override;
  // Opens the line when it is closed and marks the machine connected; sends nothing.
  kel::Err Connect(const core::Context& ctx) override;
  driver::Health Health() const override;
  // Reads in chunks of 125 registers or 2000 bits from Start on; ReadAt is the instant
  // the last chunk arrived and LatencyMs the whole read (a wait for a busy line
  // included). Cancellation is looked at before every chunk.
  Result<RawRange> ReadRange(const core::Context& ctx, const Range& r) override;
  // Function code 22. Like a single-value write it is sent even when ctx is already
  // cancelled (bounded by the time-out): a started write is not dropped half-way.
  kel::Err WriteMasked(const core::Context& ctx, uint16_t address, uint16_t andMask,
                       uint16_t orMask) override;
  // One value by function code 5 or 6, more in chunks of 1968 coils (15) or 123
  // registers (16); chunks already written stay written when a later one fails.
  kel::Err WriteRange(const core::Context& ctx, const driver::WriteRange& w) override;

  const MachineConfig& Config() const { return cfg_; }
  bool Shared() const;
  // The shared line's key; empty for an own line.
  const std::string& LineKey() const;

 private:
  friend Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg, Lines& lines);
  Driver(MachineConfig cfg, std::shared_ptr<Bus> bus, const core::Clock& clock);

  using Op = std::function<kel::Err(platform::modbus::ModbusClient&)>;
  // Runs op on the open line with this machine's unit id; maps and records a failure
  // and closes the line unless the device answered (or a shared line timed out).
  kel::Err run(const core::Context& ctx, const Op& op);
  kel::Err mapError(const kel::Err& err) const;
  void fail(const kel::Err& derr);

  const MachineConfig cfg_;
  const std::shared_ptr<Bus> bus_;
  const core::Clock& clock_;

  mutable std::mutex mu_;  // over health_; taken after the line lock when both are held
  driver::Health health_;
};

// The driver of one Modbus machine. Fails with the argument faults of ClientConfig.
Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg, Lines& lines);

// Registers "modbus_tcp", "modbus_rtu" and "modbus_rtu_tcp" with factories that share
// lines (a fresh set of them when lines is null). Fails when an id is taken already.
kel::Err Register(driver::Registry& reg, std::shared_ptr<Lines> lines = nullptr);

// The three registration records.
std::vector<Protocol> Protocols();

}  // namespace kel::driver::modbustcp
