// The MELSEC driver: Mitsubishi Q, L, iQ-R and iQ-F PLCs by device address (D100, W1F,
// M10, X1A, R5000, D100.3) over the MC protocol in 3E binary frames on TCP. It frames
// the protocol itself on one connection, reads neighbouring words or points of one
// device in one request, writes a bit of a word by read-modify-write and turns failures
// into operator sentences.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/driver/registry.hpp"
#include "internal/driver/wordmemory.hpp"
#include "internal/platform/melsec/wire.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::melsec {

inline constexpr std::string_view kProtocol = "melsec";

// How the PLC's memory is read: low byte first; up to 16 units no item needs read with
// the others; at most 960 words or 3584 points in one read.
inline constexpr MemoryRules kRules{
    .order = ByteOrder::LowByteFirst, .maxGap = 16, .maxWords = 960, .maxPoints = 3584};
inline constexpr int64_t kMaxNumber = 0xFFFFFF;

// --- Addresses ------------------------------------------------------------------------

struct Device {
  std::string_view name;
  uint8_t code = 0;
  bool bits = false;  // a bit device: its points are single bits
  bool hex = false;   // numbers written in hexadecimal
};

struct Address {
  const Device* dev = nullptr;
  int64_t number = 0;  // 0..0xFFFFFF
  int bit = -1;        // 0..15 for a bit of a word device, else -1
};

// The address grammar: trimmed and upper-cased, a device name (tried in a fixed order so
// that SD100 is SD and not S), its number in the device's base and optionally a point
// and one hexadecimal bit digit for a word device.
Result<Address> parse(std::string_view text);
// The size of an item of this type at the address: points for a BOOL at a bit device,
// words otherwise; or the refusal.
Result<int64_t> wordsFor(const Item& item, const Address& a);

// Whether the item is read and written in points (bit units): a BOOL at a bit device.
bool InPoints(const Item& item, const Address& a);
// The item's plan entry: in points for a BOOL at a bit device, else in words of its
// device code; a numeric or text item at a bit device is read alone. Or its refusal.
Result<MemoryItem> memoryItem(const Item& item);

// PLC words (lowest number first) of one word-unit item to codec words.
Result<std::vector<uint16_t>> toWords(const Item& item, const Address& a,
                                      std::span<const uint16_t> plc);
// Codec words of a word-unit write to the n PLC words.
Result<std::vector<uint16_t>> plcWords(const Item& item, int64_t n,
                                       std::span<const uint16_t> words);

// --- The driver -----------------------------------------------------------------------

// A setting read as a decimal 0..255; def for anything else.
uint8_t ByteSetting(const MachineConfig& cfg, const std::string& key, uint8_t def);

class Driver final : public MemoryFrame {
 public:
  explicit Driver(MachineConfig cfg, const core::Clock& clock = core::RealClock());
  ~Driver() override;

  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override;

  uint8_t Network() const { return network_; }
  uint8_t Station() const { return station_; }

 protected:
  kel::Err mapError(const kel::Err& err) const override;
  Result<MemoryItem> planItem(const Item& item) const override { return memoryItem(item); }
  Result<std::vector<uint16_t>> readWordsLocked(const core::Context& ctx, uint8_t code,
                                                int64_t start, int64_t count) override;
  Result<std::vector<bool>> readPointsLocked(const core::Context& ctx, uint8_t code, int64_t start,
                                             int64_t count) override;

 private:
  Result<std::vector<uint8_t>> requestLocked(const core::Context& ctx, uint16_t command,
                                             uint16_t sub, std::span<const uint8_t> params);
  kel::Err writeWordBit(const core::Context& ctx, const Address& a, bool on);

  uint8_t network_ = 0;
  uint8_t station_ = 0xFF;
};

// The driver of one machine; never fails.
Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg);
// Registers "melsec".
kel::Err Register(driver::Registry& registry);

}  // namespace kel::driver::melsec
