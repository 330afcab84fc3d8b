// A scriptable fake device and its drivers, for tests of everything that talks to
// drivers (poller, write queue, machine API). A Device holds register and item memory,
// queued answers and errors per call kind, latencies and a call log; drivers made over
// it behave like a real link to it: writes change the memory, reads give it back.
//
// Thread-safe: a test scripts and inspects a Device while a runner task calls drivers
// made over it. Latency waits on the given core::Clock, so with a ManualClock a test
// advances time instead of sleeping.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"

namespace kel::driver::fake {

enum class Call : uint8_t {
  Connect,
  Close,
  ReadRange,
  WriteRange,
  WriteMasked,
  ReadItems,
  WriteItem,
  Browse,
};
inline constexpr size_t kCallKinds = 8;

// "Connect", "ReadRange", ... for messages.
std::string_view CallName(Call c) noexcept;

// One call a driver made, with what it was asked.
struct CallRecord {
  Call Kind = Call::Connect;
  uint64_t Driver = 0;       // which driver over the device made the call; 1 = the first made
  core::WallTime At{};       // clock time when the call began
  Range Read;                // ReadRange
  driver::WriteRange Write;  // WriteRange
  uint16_t Address = 0;      // WriteMasked
  uint16_t AndMask = 0;
  uint16_t OrMask = 0;
  std::vector<Item> Items;      // ReadItems; WriteItem holds its one item
  std::vector<uint16_t> Words;  // WriteItem
  std::string Path;             // Browse
};

// What one call of a kind answers: an error, or (an empty Err) success served from the
// memory, or a ready answer of the kind's own type (RawRange for ReadRange, item values
// for ReadItems, nodes for Browse), handed back as given.
using Answer = std::variant<kel::Err, RawRange, std::vector<ItemValue>, std::vector<BrowseNode>>;

class Device {
 public:
  // clock must outlive the device and its drivers.
  explicit Device(const core::Clock& clock = core::RealClock());
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // --- Memory (unset registers read 0, unset coils false) ---
  void SetWords(std::string_view registerType, uint16_t start, std::vector<uint16_t> words);
  void SetBits(std::string_view registerType, uint16_t start, std::vector<bool> bits);
  std::vector<uint16_t> Words(std::string_view registerType, uint16_t start, size_t n) const;
  std::vector<bool> Bits(std::string_view registerType, uint16_t start, size_t n) const;
  // An item's words in codec form; clears an item error of the address.
  void SetItem(std::string address, std::vector<uint16_t> words);
  // Reads of the item answer err in its ItemValue until SetItem.
  void SetItemError(std::string address, kel::Err err);
  // The item's words, none when it was never set or written.
  std::optional<std::vector<uint16_t>> ItemWords(std::string_view address) const;
  void SetBrowse(std::string path, std::vector<BrowseNode> nodes);

  // --- Script ---
  // Queues the outcome of the next call of kind that gets past latency and SetError.
  void Push(Call kind, Answer answer);
  void PushError(Call kind, kel::Err err) { Push(kind, Answer(std::move(err))); }
  // Every call of kind fails with err (before queued answers) until SetError(kind, {}).
  void SetError(Call kind, kel::Err err);
  // Every call but Close first waits d on the clock; a d past the machine's time-out
  // waits the time-out and fails with TIMEOUT.
  void SetLatency(core::Duration d);
  void SetLatency(Call kind, core::Duration d);
  // Runs fn on the calling task at every call, after it is logged and before its
  // latency (to advance a ManualClock, change the memory, cancel a context, ...). fn
  // must not call into this device's drivers.
  void OnCall(std::function<void(const CallRecord&)> fn);

  // --- Observation ---
  std::vector<CallRecord> Calls() const;
  size_t CallCount(Call kind) const;
  // Waits in real time, up to timeout, until at least n calls of kind were made.
  bool WaitForCalls(Call kind, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearCalls();
  // Drivers made over the device so far, and the configuration of the last one.
  uint64_t DriversMade() const;
  std::optional<MachineConfig> LastConfig() const;

 private:
  friend class Link;

  uint64_t attach(const MachineConfig& cfg);
  // Logs the call, waits its latency, then applies SetError and the queue. answer is
  // set when a ready answer was queued.
  kel::Err enter(const core::Context* ctx, CallRecord rec, core::Duration timeout,
                 std::optional<Answer>* answer);

  const core::Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::map<uint16_t, uint16_t>, std::less<>> words_;
  std::map<std::string, std::map<uint16_t, bool>, std::less<>> bits_;
  std::map<std::string, std::vector<uint16_t>, std::less<>> items_;
  std::map<std::string, kel::Err, std::less<>> itemErrors_;
  std::map<std::string, std::vector<BrowseNode>, std::less<>> browse_;
  std::array<std::deque<Answer>, kCallKinds> queue_;
  std::array<kel::Err, kCallKinds> sticky_;
  std::array<core::Duration, kCallKinds> latency_{};
  std::shared_ptr<const std::function<void(const CallRecord&)>> onCall_;
  std::vector<CallRecord> calls_;
  uint64_t made_ = 0;
  std::optional<MachineConfig> lastConfig_;
};

// A driver over dev with only the register operations (a Modbus-style driver), and one
// that is an ItemDriver and a Browser (its register operations work as well; script
// ErrNotSupported() to imitate a real item driver). cfg.Timeout bounds latency.
std::unique_ptr<driver::Driver> NewDriver(std::shared_ptr<Device> dev, MachineConfig cfg = {});
std::unique_ptr<driver::ItemDriver> NewItemDriver(std::shared_ptr<Device> dev,
                                                  MachineConfig cfg = {});

enum class Kind : uint8_t { Registers, Items };

// A factory for a Registry or a poller that makes drivers over dev.
driver::Factory FactoryOf(std::shared_ptr<Device> dev, Kind kind);

// Devices by host, so that several machines (or a primary and a backup address) each
// reach their own device through one factory.
class Network {
 public:
  explicit Network(const core::Clock& clock = core::RealClock(), Kind kind = Kind::Registers);

  // The device at host, made on first use.
  std::shared_ptr<Device> At(std::string_view host);
  // The factory refuses to make a driver for host with err (an empty err lifts it).
  void FailNew(std::string host, kel::Err err);
  // A factory that makes drivers over the device at cfg.Host. Keeps the network alive.
  static driver::Factory Factory(std::shared_ptr<Network> net);

 private:
  const core::Clock& clock_;
  const Kind kind_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Device>, std::less<>> devices_;
  std::map<std::string, kel::Err, std::less<>> failNew_;
};

}  // namespace kel::driver::fake
