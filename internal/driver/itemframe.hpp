// The frame that the item drivers (ads, fins, iec104, logix, melsec, opcua, s7) share: their
// registration records and defaults, the one connection's life, the health bookkeeping
// and the pieces of every driver's error mapping.
//
// Usage, for a driver "xyz" on one TCP connection:
//
//   class Driver final : public driver::ItemFrame {
//    public:
//     explicit Driver(MachineConfig cfg) : ItemFrame(driver::ItemProtocolOf("xyz"), cfg) {}
//     Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
//                                              std::span<const Item> items) override {
//       const auto start = clock().Steady();
//       std::lock_guard lk(mu_);
//       if (kel::Err e = connectLocked(ctx)) return e;      // already recorded
//       auto reply = exchangeLocked(ctx, request);
//       if (!reply) return failLocked(reply.err());         // map, close, record
//       recordSuccessLocked(start);
//       return values;
//     }
//     Result<Bytes> exchangeLocked(const core::Context& ctx, const Bytes& request) {
//       platform::netx::Exchange x(*conn_, ctx, Timeout());  // one deadline; ends before
//       failLocked if (auto w = conn_->Write(request); !w) return x.Fix(w.err());
//       ... read the reply with platform::netx::ReadFull, x.Fix(err) on failure ...
//     }
//    protected:
//     kel::Err openLocked(const core::Context& ctx) override;  // the opening step
//     kel::Err mapError(const kel::Err& err) const override;   // the driver's sentences
//   };
//   kel::Err Register(driver::Registry& r) {
//     return driver::RegisterItemDriver(r, "xyz", factory, addressCheck);
//   }
//
// Tests replace the dial with SetDial (see itemframe_testing.hpp): no test dials the
// machine's real host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/driver/registry.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver {

// --- Records and defaults -------------------------------------------------------------

// One item protocol: its registration record (Available false; the registry sets it)
// and the factory defaults.
struct ItemProtocol {
  Protocol Record;
  int64_t DefaultPort = 0;
  core::Duration DefaultTimeout{0};
};

// The item protocols in id order: ads, fins, iec104, logix, melsec, opcua, s7.
std::span<const ItemProtocol> ItemProtocols();
// The row of id; a program fault (abort) for an id not in the table.
const ItemProtocol& ItemProtocolOf(std::string_view id);

// cfg with a Port of 0 replaced by the default port and a Timeout of zero or less by the
// default time-out.
MachineConfig WithItemDefaults(MachineConfig cfg, const ItemProtocol& proto);
// "host:port"; a host holding ":" (IPv6) in square brackets: "[fe80::1]:48898".
std::string TargetText(const MachineConfig& cfg);

// Registers the row of id with its factory and address check (RegisterItems). The
// registry refuses an id registered already.
kel::Err RegisterItemDriver(Registry& registry, std::string_view id, Factory factory,
                            AddressChecker parse);

// --- Helpers of every driver's mapError ------------------------------------------------

// The first driver Error in err's chain of causes, as that error itself (so Is against
// shared values such as ErrNotSupported still holds); empty when there is none.
kel::Err FindDriverError(const kel::Err& err);
// The caller's deadline passed or its Context was cancelled, or the network timed out.
bool IsTimeout(const kel::Err& err);
// The peer ended the stream, also in the middle of a frame.
bool IsEndOfStream(const kel::Err& err);

// --- Helpers of the drivers of PLC word memory (fins, melsec) ---------------------------

// A setting holding a whole decimal number (a "+" before the digits allowed) from lo to
// hi; def when it is missing or anything else.
int64_t IntSetting(const MachineConfig& cfg, const std::string& key, int64_t lo, int64_t hi,
                   int64_t def);

// How a PLC orders the two bytes of a word, and so a text's two characters in one word.
enum class ByteOrder { HighByteFirst, LowByteFirst };

// An item's address and its size in the PLC's units, checked.
template <class Address>
struct CheckedItem {
  Address addr;
  int64_t size = 0;
};
// item's address by parse (its refusal: ILLEGAL_DATA_ADDRESS) and its size at that
// address by size (its refusal: ILLEGAL_DATA_VALUE), each refusal with the check's text.
template <class Address, class Parse, class Size>
Result<CheckedItem<Address>> CheckItem(const Item& item, Parse&& parse, Size&& size) {
  auto a = parse(item.Address);
  if (!a) return ItemError(std::string(kCodeIllegalDataAddress), a.err().Text());
  auto n = size(item, *a);
  if (!n) return ItemError(std::string(kCodeIllegalDataValue), n.err().Text());
  return CheckedItem<Address>{std::move(*a), *n};
}

// Neighbouring items of one PLC area that one request reads: its first unit and count,
// and for each item its position in the caller's list and its first unit.
struct WordSpan {
  int64_t start = 0;
  int64_t count = 0;
  std::vector<size_t> items;
  std::vector<int64_t> starts;
  // The span of the one item at position index, covering [first, first + size).
  static WordSpan Of(size_t index, int64_t first, int64_t size);
  // Takes in that item when it begins at most gap units past the span's end and the
  // span then covers at most limit units; false, and the span unchanged, otherwise.
  bool Join(size_t index, int64_t first, int64_t size, int64_t gap, int64_t limit);
};

// The reply to a read of count words, as words; refused when it holds another number of
// bytes.
Result<std::vector<uint16_t>> ReplyWords(std::span<const uint8_t> reply, int64_t count,
                                         ByteOrder order);

// The PLC words a number of this type takes (1, 2 or 4); 0 for any other type.
int64_t NumberWords(const std::string& type);
// An item's PLC words (lowest address first, a value's low word first) as codec words:
// for bit >= 0 that bit of the first word as a BOOL, a text cut at its length and at its
// first NUL, a float refused when it is not finite.
Result<std::vector<uint16_t>> FromPlcWords(const Item& item, int bit, std::span<const uint16_t> plc,
                                           ByteOrder order);
// The codec words of a write as the n PLC words of a word address.
Result<std::vector<uint16_t>> ToPlcWords(const Item& item, int64_t n,
                                         std::span<const uint16_t> words, ByteOrder order);
// The item's words, or its conversion refusal as its error.
void SetItemWords(ItemValue& v, Result<std::vector<uint16_t>> words);

// --- The driver record ----------------------------------------------------------------

// The shared half of an item driver. Every operation but the three refused ones holds
// mu_ for its whole run, network waits included. Subclasses implement ReadItems and
// WriteItem (and Browse) with the protected helpers, all called with mu_ held.
class ItemFrame : public ItemDriver {
 public:
  // cfg takes proto's defaults (WithItemDefaults). Opens nothing.
  ItemFrame(const ItemProtocol& proto, MachineConfig cfg,
            const core::Clock& clock = core::RealClock());
  ~ItemFrame() override;
  ItemFrame(const ItemFrame&) = delete;
  ItemFrame& operator=(const ItemFrame&) = delete;

  // Takes the lock, runs beforeCloseLocked, then closeLocked; the transport's error.
  kel::Err Close() override;
  // Takes the lock and runs connectLocked.
  kel::Err Connect(const core::Context& ctx) override;
  driver::Health Health() const override;

  // The configuration with the defaults filled in.
  const MachineConfig& Config() const { return cfg_; }
  core::Duration Timeout() const { return cfg_.Timeout; }
  // The dial seam (platform::netx::DialTCP by default). Call before the first operation.
  void SetDial(platform::netx::DialFunc dial);

 protected:
  // --- What a driver supplies (called with mu_ held) ---

  // The driver's mapError: any failure to a driver Error (an Err holding an Error).
  virtual kel::Err mapError(const kel::Err& err) const = 0;
  // The protocol's opening step on the fresh connection; nothing by default.
  virtual kel::Err openLocked(const core::Context& ctx);
  // Whether a failure leaves the link in doubt, so that the connection is closed. By
  // default: the mapped error is not Answered.
  virtual bool inDoubt(const kel::Err& failure, const Error& mapped) const;
  // Empties the caches tied to the connection; run by closeLocked.
  virtual void onClosedLocked() {}
  // Runs in Close before the connection closes (ADS releases its handles).
  virtual void beforeCloseLocked() {}
  // A driver that keeps something other than conn_ (an S7 client, an IEC 104 link)
  // replaces these three: whether it is open, how it opens, how it closes.
  virtual bool isOpenLocked() const { return conn_ != nullptr; }
  // Dials TargetText with a limit of three times the time-out, abandoned when ctx ends.
  virtual kel::Err dialLocked(const core::Context& ctx);
  virtual kel::Err closeTransportLocked();

  // --- Helpers for the driver (mu_ held) ---

  // Opens the connection when closed: dialLocked, then openLocked. A failure closes
  // what was opened, is mapped and recorded, and comes back as the driver Error.
  // Success sets Connected (never LastSuccess).
  kel::Err connectLocked(const core::Context& ctx);
  // Closes the transport, runs onClosedLocked and sets Connected false.
  kel::Err closeLocked();
  // A failure that ends the call: mapError, then closes the link when inDoubt, sets
  // Connected false unless Answered, sets LastError and ErrorCode and adds 1 to
  // ErrorCount. Returns the driver Error. Per-item errors never come here; a driver
  // that hands a caller's ended Context back unchanged does not call it.
  kel::Err failLocked(const kel::Err& failure);
  // A successful item read: Connected, LastSuccess now, LatencyMs in whole ms since
  // start (clock().Steady()). LastError and ErrorCode stay.
  void recordSuccessLocked(core::SteadyTime start);
  // One planned read of neighbouring items: its first unit and count, and for each item
  // its position in the caller's list and its first unit.
  struct SpanRead {
    int64_t start = 0;
    int64_t count = 0;
    std::span<const size_t> items;
    std::span<const int64_t> starts;
  };
  // Reads s in one request with read, which fills the items' values. When the device
  // answers a span of several items with a refusal, each item is read alone (size units
  // from its start), and an item refused alone gets the mapped refusal as its error. A
  // failure that is not answered ends the read and comes back unmapped.
  kel::Err readSpanOrEachLocked(const SpanRead& s, const std::function<int64_t(size_t)>& size,
                                const std::function<kel::Err(const SpanRead&)>& read,
                                std::vector<ItemValue>& out);

  const core::Clock& clock() const { return clock_; }

  mutable std::mutex mu_;
  // The open connection; null while closed.
  std::unique_ptr<platform::netx::Conn> conn_;
  driver::Health health_;

 private:
  kel::Err recordLocked(const kel::Err& failure, bool mayClose);

  MachineConfig cfg_;
  const core::Clock& clock_;
  platform::netx::DialFunc dial_;
};

}  // namespace kel::driver
