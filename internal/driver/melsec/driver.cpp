// The MELSEC driver's exchanges: one request at a time under the driver lock, item reads
// by spans planned once the connection is open, with an item-by-item retry of a refused
// span, writes in bit and word units, the read-modify-write of a bit of a word, and the
// operator sentences.
#include <fmt/format.h>

#include "internal/driver/fault.hpp"
#include "internal/driver/melsec/melsec.hpp"
#include "internal/platform/melsec/bytes.hpp"

namespace kel::driver::melsec {

namespace wire = platform::melsec;

// The 0..255 bounds given to IntSetting are what keep the narrowing cast lossless: a station of
// "300" ends as def, not as 300 cut to 44.
uint8_t ByteSetting(const MachineConfig& cfg, const std::string& key, uint8_t def) {
  return static_cast<uint8_t>(IntSetting(cfg, key, 0, 255, def));
}

// The base takes cfg by move before the members are set, so the two settings are read back through
// Config() and not from the moved-from parameter.
Driver::Driver(MachineConfig cfg, const core::Clock& clock)
    : MemoryFrame(ItemProtocolOf(kProtocol), std::move(cfg), clock, kRules),
      network_(ByteSetting(Config(), "network", 0)),
      station_(ByteSetting(Config(), "station", 0xFF)) {}

Driver::~Driver() = default;

// --- Exchanges ------------------------------------------------------------------------

Result<std::vector<uint8_t>> Driver::requestLocked(const core::Context& ctx, uint16_t command,
                                                   uint16_t sub, std::span<const uint8_t> params) {
  // A context that is already done ends the call before anything is written, so no reply is left
  // waiting on the connection.
  if (kel::Err e = ctx.Err()) return e;
  const std::vector<uint8_t> frame = wire::BuildRequest(network_, station_, command, sub, params);
  // The exchange is opened before the write and spans both halves, so that a failed write and a
  // failed read both pass through its Fix with the same context and timeout.
  platform::netx::Exchange x(*conn_, ctx, Timeout());
  if (auto w = conn_->Write(frame); !w) return x.Fix(w.err());
  auto r = wire::ReadReply(*conn_);
  if (!r) return x.Fix(r.err());
  return r;
}

Result<std::vector<uint16_t>> Driver::readWordsLocked(const core::Context& ctx, uint8_t code,
                                                      int64_t start, int64_t count) {
  auto r =
      requestLocked(ctx, wire::kCmdRead, wire::kWordUnits, wire::DeviceParams(start, code, count));
  if (!r) return r.err();
  // ReplyWords is given the count that was asked for, so a reply of another size becomes an error:
  // 4 bytes for 1 word is refused.
  return ReplyWords(*r, count, kRules.order);
}

Result<std::vector<bool>> Driver::readPointsLocked(const core::Context& ctx, uint8_t code,
                                                   int64_t start, int64_t count) {
  auto r =
      requestLocked(ctx, wire::kCmdRead, wire::kBitUnits, wire::DeviceParams(start, code, count));
  if (!r) return r.err();
  // A reply byte carries two points, so an odd count rounds up: 18 points need 9 bytes and 1 point
  // needs 1. The exact match also keeps the index i / 2 below within the reply.
  if (static_cast<int64_t>(r->size()) != (count + 1) / 2)
    return kel::Err::Newf("the PLC returned {} bytes for {} bits", r->size(), count);
  std::vector<bool> points(static_cast<size_t>(count));
  // The even point of a pair sits in the high half of its byte and the odd one in the low half.
  // Point 17 of a span is therefore tested as byte 8 with 0x01, and point 0 as byte 0 with 0x10.
  for (size_t i = 0; i < points.size(); ++i)
    points[i] = ((*r)[i / 2] & (i % 2 == 0 ? 0x10 : 0x01)) != 0;
  return points;
}

// --- Writes ---------------------------------------------------------------------------

kel::Err Driver::WriteItem(const core::Context& ctx, const Item& item,
                           std::span<const uint16_t> words) {
  // The item and its words are checked before the lock and the dial, so a refused write neither
  // opens a connection nor changes the health.
  auto c = CheckItem<Address>(item, parse, wordsFor);
  if (!c) return c.err();
  const Address& a = c->addr;
  const int64_t n = c->size;
  // No word given writes off.
  const bool on = !words.empty() && (words[0] & 1) != 0;
  // writeWordBit takes mu_ itself, so this branch has to leave before the lock below is taken.
  if (a.bit >= 0) return writeWordBit(ctx, a, on);
  std::vector<uint8_t> params;
  uint16_t sub = wire::kWordUnits;
  if (InPoints(item, a)) {
    sub = wire::kBitUnits;
    params = wire::DeviceParams(a.number, a.dev->code, 1);
    // A single point is the first of its byte, so its value goes in the high half, where
    // readPointsLocked looks for it.
    params.push_back(on ? 0x10 : 0x00);
  } else {
    auto plc = plcWords(item, n, words);
    if (!plc) return ItemError(std::string(kCodeIllegalDataValue), plc.err().Text());
    params = wire::DeviceParams(a.number, a.dev->code, n);
    // Each word goes out low byte first: the INT32 codec words 0x1234, 0x5678 become the bytes 78
    // 56 34 12 once plcWords has put them in PLC order.
    for (uint16_t w : *plc) wire::PutU16(params, w);
  }

  std::lock_guard lk(mu_);
  // A failed connect is returned without MarkSent, since no request has left yet.
  if (kel::Err e = connectLocked(ctx)) return e;
  // Connected, the request goes out: whatever fails now, the PLC may have taken it.
  if (auto r = requestLocked(ctx, wire::kCmdWrite, sub, params); !r)
    return MarkSent(failLocked(r.err()));
  return {};
}

// One lock is held from the read to the write, so no other request of this driver can change the
// word in between.
kel::Err Driver::writeWordBit(const core::Context& ctx, const Address& a, bool on) {
  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  auto old = readWordsLocked(ctx, a.dev->code, a.number, 1);
  // Only the read has gone out here, so the failure is not marked as sent: the PLC's memory cannot
  // have been changed by it.
  if (!old) return failLocked(old.err());
  const uint16_t mask = static_cast<uint16_t>(1u << a.bit);
  // With D100 holding 0x8009, bit 3 gives the mask 0x0008. Switching it off writes 0x8001;
  // switching it on leaves the word as it was, and the next line then returns without a write.
  const uint16_t word = on ? ((*old)[0] | mask) : ((*old)[0] & ~mask);
  if (word == (*old)[0]) return {};
  std::vector<uint8_t> params = wire::DeviceParams(a.number, a.dev->code, 1);
  wire::PutU16(params, word);
  if (auto r = requestLocked(ctx, wire::kCmdWrite, wire::kWordUnits, params); !r)
    return MarkSent(failLocked(r.err()));
  return {};
}

// --- Failures -------------------------------------------------------------------------

namespace {

constexpr TransportSentences kTransport = {
    .Timeout = "No reply from the PLC. Check the IP address and the port's protocol (TCP, binary).",
    .Refused =
        "The PLC refused the connection. Check the port number and that an SLMP/MC port is "
        "open in its Ethernet settings.",
    .Unreachable = "The PLC cannot be reached on the network.",
    .Closed = "The PLC closed the connection.",
};

}  // namespace

// The order matters: an error that already carries a driver code is kept as it is, then the PLC's
// end codes are sorted, then transport faults, and what remains becomes UNKNOWN. The original
// error is passed along as the cause, so callers can still find the EndError.
kel::Err Driver::mapError(const kel::Err& err) const {
  if (kel::Err d = FindDriverError(err)) return d;
  if (const auto* ee = As<wire::EndError>(err)) {
    const std::string text = ee->Text();
    const uint16_t c = ee->code;
    if (c == 0x4013 || c == 0xC05F || c == 0xC070)
      return NewError(std::string(kCodeNotSupported),
                      fmt::format("The PLC refused this ({}): enable \"Enable write during RUN\" "
                                  "(online change) in the port's settings.",
                                  text),
                      err);
    // The range stops at 0xC054 and 0xC056 is named by itself, so 0xC055 falls through to the
    // device failure at the end, as does 0xC057.
    if (c == 0x4031 || (c >= 0xC051 && c <= 0xC054) || c == 0xC056 || c == 0xC05B)
      return NewError(std::string(kCodeIllegalDataAddress),
                      fmt::format("The PLC has no such device or number ({}). Check the address "
                                  "against the PLC's device settings.",
                                  text),
                      err);
    if (c == 0xC050 || c == 0xC060)
      return NewError(
          std::string(kCodeIllegalDataValue),
          fmt::format("The PLC refused the data ({}). Check the port is set to binary.", text),
          err);
    if (c == 0xC059 || (c >= 0xC05C && c <= 0xC05E))
      return NewError(std::string(kCodeNotSupported),
                      fmt::format("The PLC does not support this request ({}).", text), err);
    return NewError(
        std::string(kCodeDeviceFailure),
        fmt::format("The PLC answered with an error ({}). See the end code in the PLC's manual.",
                    text),
        err);
  }
  if (kel::Err t = SortTransportFault(err, kTransport)) return t;
  return NewError(std::string(kCodeUnknown), "MC protocol error: " + err.Text(), err);
}

// --- Registration ---------------------------------------------------------------------

Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg) {
  return std::unique_ptr<driver::Driver>(std::make_unique<Driver>(cfg));
}

kel::Err Register(driver::Registry& registry) {
  // The address check uses the same parse as the driver's writes, so both accept the same grammar.
  return RegisterItemDriver(
      registry, kProtocol, [](const MachineConfig& cfg) { return New(cfg); },
      [](std::string_view address) { return parse(address).err(); });
}

}  // namespace kel::driver::melsec
