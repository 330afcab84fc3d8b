// The S7 driver: Siemens S7-300/400/1200/1500 CPUs by absolute address (DB10.DBD4,
// DB1.DBX0.3, MW20, I0.1, Q4.0) with PUT/GET over ISO-on-TCP, on our S7 client. It
// packs items into as few read var jobs as the PDU allows, learns the declared length
// of every STRING once per connection, and turns failures into operator sentences.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/platform/s7/client.hpp"

namespace kel::driver::s7 {

inline constexpr std::string_view kProtocol = "s7";

// A parsed address.
struct Address {
  uint8_t area = 0;  // 0x81 I/E, 0x82 Q/A, 0x83 M, 0x84 DB
  uint16_t db = 0;   // 0 outside data blocks
  uint32_t start = 0;
  uint8_t bit = 0;
  char size = 'B';  // X bit, B byte, W word, D double word, L long word

  auto operator<=>(const Address&) const = default;
};

// The address grammar: trimmed, inner blanks removed, one leading % dropped,
// upper-cased, then the first of four patterns.
Result<Address> parse(std::string_view text);
// How many bytes an item of this type takes at the address, or why it cannot be read.
Result<int64_t> bytesFor(const Address& a, const decode::DataType& type, int64_t stringLength);
// CPU bytes (big-endian) to codec words.
Result<std::vector<uint16_t>> toWords(const Item& item, const Address& a,
                                      std::span<const uint8_t> bytes);
// The driver Error of one entry's failure (no cause): its kind and text.
kel::Err itemError(platform::s7::Fault fault, const std::string& text);
// Any failure of a request to a driver Error.
kel::Err mapError(const kel::Err& err);

// One multi-read entry: bytes [offset, offset + n) of item `item`.
struct Chunk {
  size_t item = 0;
  uint32_t offset = 0;
  uint16_t n = 0;

  bool operator==(const Chunk&) const = default;
};
// Cuts items of the given byte counts (0: not read) into entries of at most pdu - 30
// bytes, and the entries into read var jobs of at most 20 whose request and reply fit
// the PDU. pdu must be above 30.
std::vector<std::vector<Chunk>> planReads(std::span<const int64_t> sizes, int pdu);

class Driver final : public ItemFrame {
 public:
  explicit Driver(MachineConfig cfg, const core::Clock& clock = core::RealClock());
  ~Driver() override;

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override;
  kel::Err WriteItem(const core::Context& ctx, const Item& item,
                     std::span<const uint16_t> words) override;

  int Rack() const { return rack_; }
  int Slot() const { return slot_; }
  // The dial seam of the frame, also given to the S7 client.
  void SetDial(platform::netx::DialFunc dial);
  // The PDU length proposed when connecting (480 unless a test changes it).
  void SetRequestedPDU(uint16_t pdu) { requestedPDU_ = pdu; }

 protected:
  kel::Err mapError(const kel::Err& err) const override { return s7::mapError(err); }
  bool isOpenLocked() const override { return client_ && client_->Connected(); }
  kel::Err dialLocked(const core::Context& ctx) override;
  kel::Err closeTransportLocked() override;
  void onClosedLocked() override { strMax_.reset(); }

 private:
  // Learns the declared length of every new STRING among items; a failure that is not
  // answered is recorded and returned.
  kel::Err learnStrings(const core::Context& ctx, std::span<const Item> items);
  // Reads the headers of the STRINGs at queue in packed jobs.
  kel::Err learn(const core::Context& ctx, std::span<const Address> queue);
  // The declared length of the STRING at a, learned when needed; takes the lock.
  Result<int> declared(const core::Context& ctx, const Address& a);

  int rack_ = 0;
  int slot_ = 1;
  uint16_t requestedPDU_ = platform::s7::kDefaultPDU;
  platform::netx::DialFunc dial_ = platform::netx::DialTCP;
  std::unique_ptr<platform::s7::Client> client_;
  std::optional<std::map<Address, int>> strMax_;
};

// The driver of one machine; never fails.
Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg);
// Registers "s7".
kel::Err Register(driver::Registry& registry);

}  // namespace kel::driver::s7
