// The ADS driver: variables of TwinCAT PLCs by symbol name over AMS/TCP. It reads
// through symbol handles, many variables per sum read, writes one variable by handle
// and lists the PLC's symbol table for browsing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/driver/registry.hpp"
#include "internal/platform/ads/wire.hpp"

namespace kel::driver::ads {

inline constexpr std::string_view kProtocol = "ads";
inline constexpr uint16_t kDefaultAmsPort = 851;

// Items per batch of one sum read.
inline constexpr size_t kBatch = 500;

// Registers "ads" with its factory and address check.
kel::Err Register(Registry& registry);

// The address check: a PLC symbol such as MAIN.speed or GVL.values[3].
kel::Err Parse(std::string_view address);

// An AMS Net ID: six bytes, written 192.168.1.20.1.1.
using NetID = platform::ads::NetID;
std::string NetIDText(const NetID& id);
// Six dot-separated numbers 0-255 (after trimming blanks); false otherwise.
bool ParseNetID(std::string_view text, NetID* out);
// The host's IPv4 address (also in IPv4-mapped IPv6 form) followed by .1.1; false
// when host is no IPv4 address.
bool IDFromIP(std::string_view host, NetID* out);

// The driver Error of an ADS code; with an address the message is "address: sentence".
kel::Err Wrapped(uint32_t code, std::string_view address = {});
// Bytes a tag of the item's codec type occupies in the PLC: "data type %s is not
// supported for ADS" for types outside the table.
Result<uint32_t> DataSize(const Item& item);
// The uploaded symbol table as browse nodes of mapped types, sorted by address.
std::vector<BrowseNode> ParseSymbols(std::span<const uint8_t> table);

// The source AMS port of the next driver record: (n AND 0x3FFF) OR 0x8000 after one
// atomic add to a process-wide counter.
uint16_t NextSourcePort();

class Driver;
// Reads amsPort, amsNetId, sourceNetId in that order; the first refusal is the error.
Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg);

// One machine. All exchanges run under the frame's lock.
class Driver final : public ItemFrame, public Browser {
 public:
  ~Driver() override;

  // Releases every cached handle first (failures ignored); always succeeds.
  kel::Err Close() override;
  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override;
  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override;
  // The flat list of the PLC's symbols whose types map to codec types, by address.
  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view path) override;

  const NetID& Target() const { return target_; }
  uint16_t TargetPort() const { return targetPort_; }
  uint16_t SourcePort() const { return sourcePort_; }

 protected:
  kel::Err mapError(const kel::Err& err) const override;
  kel::Err openLocked(const core::Context& ctx) override;
  // closeLockedOnFailure: the link stays open only for an ADS code that is no link code.
  bool inDoubt(const kel::Err& failure, const Error& mapped) const override;
  void onClosedLocked() override { handles_.clear(); }
  void beforeCloseLocked() override;

 private:
  friend Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg);
  explicit Driver(MachineConfig cfg);

  struct Queued {
    size_t index;  // into the caller's items
    std::string name;
    uint32_t size;
    uint32_t handle = 0;
  };

  // readLength: what a read or read-write asks for, which bounds the reply.
  Result<std::vector<uint8_t>> requestLocked(const core::Context& ctx, uint16_t cmd,
                                             std::span<const uint8_t> data,
                                             uint32_t readLength = 0);
  Result<std::vector<uint8_t>> readLocked(const core::Context& ctx, uint32_t group, uint32_t offset,
                                          uint32_t length);
  kel::Err writeLocked(const core::Context& ctx, uint32_t group, uint32_t offset,
                       std::span<const uint8_t> bytes);
  Result<std::vector<uint8_t>> readWriteLocked(const core::Context& ctx, uint32_t group,
                                               uint32_t offset, uint32_t readLength,
                                               std::span<const uint8_t> bytes);
  Result<uint32_t> handleLocked(const core::Context& ctx, const std::string& name);
  kel::Err releaseLocked(const core::Context& ctx, uint32_t handle);
  kel::Err readBatchLocked(const core::Context& ctx, std::span<const Item> items,
                           std::span<Queued> batch, std::vector<ItemValue>& out);
  kel::Err sumReadLocked(const core::Context& ctx, std::span<const Item> items,
                         std::vector<Queued*>& withHandle, std::vector<ItemValue>& out);
  // Reads one item alone, with one retry on a stale handle. An answered ADS code goes
  // into the item; a link failure is returned.
  kel::Err readOneLocked(const core::Context& ctx, const Item& item, Queued& q, ItemValue& out,
                         bool fresh);
  // The local host of the connection, for the source Net ID.
  std::string localHost() const;

  NetID target_{};
  uint16_t targetPort_ = kDefaultAmsPort;
  NetID source_{};
  bool sourceSet_ = false;
  uint16_t sourcePort_ = 0;
  uint32_t invoke_ = 0;
  std::map<std::string, uint32_t> handles_;
  bool noSum_ = false;
};

}  // namespace kel::driver::ads
