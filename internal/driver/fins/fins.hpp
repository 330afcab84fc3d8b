// The FINS driver: Omron CJ, CS, CP, NJ and NX PLCs by memory address (D100, W10, H5,
// CIO20, W10.03) over FINS/TCP. It frames FINS itself on one TCP connection, reads
// neighbouring words of one area in one request and turns failures into operator
// sentences.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/core/log.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/driver/registry.hpp"
#include "internal/driver/wordmemory.hpp"
#include "internal/platform/fins/wire.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver::fins {

inline constexpr std::string_view kProtocol = "fins";

// How the PLC's memory is read: high byte first; up to 16 words no item needs read with
// the others; at most 998 words in one read.
inline constexpr MemoryRules kRules{
    .order = ByteOrder::HighByteFirst, .maxGap = 16, .maxWords = 998, .maxPoints = 0};

// --- Addresses ------------------------------------------------------------------------

// A memory area's two FINS area codes.
struct Area {
  uint8_t word = 0;
  uint8_t bit = 0;
};

struct Address {
  Area area;
  int number = 0;  // word, 0..32767
  int bit = -1;    // 0..15, -1 for a word address
};

// The address grammar: trimmed and upper-cased, an area name (CIO, DM, D, W, H, A), 1 to
// 5 digits up to 32767 and optionally a point and a bit of 1 or 2 digits up to 15.
Result<Address> parse(std::string_view text);
// The words an item of this type takes at the address, or the refusal.
Result<int64_t> wordsFor(const Item& item, const Address& a);

// The item's plan entry (in words of its word area code), or its refusal.
Result<MemoryItem> memoryItem(const Item& item);

// PLC words (lowest address first) of one item to codec words.
Result<std::vector<uint16_t>> toWords(const Item& item, const Address& a,
                                      std::span<const uint16_t> plc);
// Codec words of a write to the n PLC words of a word address.
Result<std::vector<uint16_t>> plcWords(const Item& item, int64_t n,
                                       std::span<const uint16_t> words);

// --- The driver -----------------------------------------------------------------------

// A node setting (destNode, srcNode): 1..254 is taken, anything else gives 0.
uint8_t NodeSetting(const MachineConfig& cfg, const std::string& key);

class Driver final : public MemoryFrame {
 public:
  explicit Driver(MachineConfig cfg, const core::Clock& clock = core::RealClock());
  ~Driver() override;

  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override;

  uint8_t Dest() const { return dest_; }
  uint8_t Src() const { return src_; }
  // Where the one warning per connection about a CPU unit error goes.
  void SetLogger(core::Logger log) { log_ = std::move(log); }

 protected:
  kel::Err mapError(const kel::Err& err) const override;
  kel::Err openLocked(const core::Context& ctx) override;
  void onClosedLocked() override { warned_ = false; }
  Result<MemoryItem> planItem(const Item& item) const override { return memoryItem(item); }
  Result<std::vector<uint16_t>> readWordsLocked(const core::Context& ctx, uint8_t code,
                                                int64_t start, int64_t count) override;

 private:
  Result<std::vector<uint8_t>> requestLocked(const core::Context& ctx, uint8_t mrc, uint8_t src,
                                             std::span<const uint8_t> params);

  uint8_t dest_ = 0;
  uint8_t src_ = 0;
  uint8_t sid_ = 0;
  uint8_t da1_ = 0;
  uint8_t sa1_ = 0;
  bool warned_ = false;
  core::Logger log_;
};

// The driver of one machine; never fails.
Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg);
// Registers "fins".
kel::Err Register(driver::Registry& registry);

}  // namespace kel::driver::fins
