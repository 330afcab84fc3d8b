// The FINS driver's exchanges: the handshake at every opening, one request at a time
// under the driver lock, item reads by planned spans with an item-by-item retry of a
// refused span, writes of words and of single bits, and the operator sentences.
#include <fmt/format.h>

#include "internal/driver/fault.hpp"
#include "internal/driver/fins/fins.hpp"

namespace kel::driver::fins {

namespace wire = platform::fins;

namespace {

constexpr uint8_t kMemoryArea = 0x01;
constexpr uint8_t kRead = 0x01;
constexpr uint8_t kWrite = 0x02;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> wordParams(uint8_t code, int64_t start, int64_t count) {
  std::vector<uint8_t> p = {code};
  put16(p, static_cast<uint16_t>(start));
  p.push_back(0x00);
  put16(p, static_cast<uint16_t>(count));
  return p;
}

const wire::EndCode* endCodeOf(const kel::Err& err) { return As<wire::EndCode>(err); }

}  // namespace

uint8_t NodeSetting(const MachineConfig& cfg, const std::string& key) {
  return static_cast<uint8_t>(IntSetting(cfg, key, 1, 254, 0));
}

Driver::Driver(MachineConfig cfg, const core::Clock& clock)
    : MemoryFrame(ItemProtocolOf(kProtocol), std::move(cfg), clock, kRules),
      dest_(NodeSetting(Config(), "destNode")),
      src_(NodeSetting(Config(), "srcNode")) {}

Driver::~Driver() = default;

// --- Exchanges ------------------------------------------------------------------------

kel::Err Driver::openLocked(const core::Context& ctx) {
  platform::netx::Exchange x(*conn_, ctx, Timeout());
  if (auto w = conn_->Write(wire::HandshakeRequest(src_)); !w) return x.Fix(w.err());
  auto nodes = wire::ReadHandshake(*conn_);
  if (!nodes) return x.Fix(nodes.err());
  sa1_ = nodes->client;
  da1_ = dest_ != 0 ? dest_ : nodes->server;
  return {};
}

Result<std::vector<uint8_t>> Driver::requestLocked(const core::Context& ctx, uint8_t mrc,
                                                   uint8_t src, std::span<const uint8_t> params) {
  if (kel::Err e = ctx.Err()) return e;
  ++sid_;
  const std::vector<uint8_t> frame = wire::BuildRequest(da1_, sa1_, sid_, mrc, src, params);
  platform::netx::Exchange x(*conn_, ctx, Timeout());
  if (auto w = conn_->Write(frame); !w) return x.Fix(w.err());
  auto r = wire::ReadReply(*conn_, sid_);
  uint16_t raw = r ? r->endCode : 0;
  if (const wire::EndCode* ec = r ? nullptr : endCodeOf(r.err())) raw = ec->raw;
  if ((raw & wire::kCpuErrorFlags) != 0 && !warned_) {
    warned_ = true;
    log_.Warn("FINS: the PLC reports a CPU unit error",
              {{"endCode", fmt::format("0x{:04x}", raw)}});
  }
  if (!r) return x.Fix(r.err());
  return std::move(r->data);
}

Result<std::vector<uint16_t>> Driver::readWordsLocked(const core::Context& ctx, uint8_t code,
                                                      int64_t start, int64_t count) {
  auto r = requestLocked(ctx, kMemoryArea, kRead, wordParams(code, start, count));
  if (!r) return r.err();
  return ReplyWords(*r, count, kRules.order);
}

// --- Writes ---------------------------------------------------------------------------

kel::Err Driver::WriteItem(const core::Context& ctx, const Item& item,
                           std::span<const uint16_t> words) {
  auto c = CheckItem<Address>(item, parse, wordsFor);
  if (!c) return c.err();
  const Address& a = c->addr;
  const int64_t n = c->size;
  std::vector<uint8_t> params;
  if (a.bit >= 0) {
    params = {a.area.bit};
    put16(params, static_cast<uint16_t>(a.number));
    params.push_back(static_cast<uint8_t>(a.bit));
    put16(params, 1);
    // No word given writes off.
    params.push_back(!words.empty() && (words[0] & 1) ? 0x01 : 0x00);
  } else {
    auto plc = plcWords(item, n, words);
    if (!plc) return ItemError(std::string(kCodeIllegalDataValue), plc.err().Text());
    params = wordParams(a.area.word, a.number, n);
    for (uint16_t w : *plc) put16(params, w);
  }

  std::lock_guard lk(mu_);
  if (kel::Err e = connectLocked(ctx)) return e;
  // Connected, the request goes out: whatever fails now, the PLC may have taken it.
  if (auto r = requestLocked(ctx, kMemoryArea, kWrite, params); !r)
    return MarkSent(failLocked(r.err()));
  return {};
}

// --- Failures -------------------------------------------------------------------------

namespace {

constexpr TransportSentences kTransport = {
    .Timeout = "No reply from the PLC. Check the IP address and that FINS/TCP is enabled.",
    .Refused = "The PLC refused the connection on the FINS port. Check that FINS/TCP is enabled.",
    .Unreachable = "The PLC cannot be reached on the network.",
    .Closed = "The PLC closed the connection.",
};

}  // namespace

kel::Err Driver::mapError(const kel::Err& err) const {
  if (kel::Err d = FindDriverError(err)) return d;
  if (const wire::EndCode* ec = endCodeOf(err)) {
    const std::string text = ec->Text();
    const uint16_t code = ec->code;
    const uint8_t main = static_cast<uint8_t>(code >> 8);
    if (code == 0x1101 || code == 0x1103 || code == 0x1104)
      return NewError(std::string(kCodeIllegalDataAddress),
                      fmt::format("The PLC has no such address ({}). Check the area and number "
                                  "against the PLC's memory.",
                                  text),
                      err);
    if (main == 0x04)
      return NewError(std::string(kCodeNotSupported),
                      fmt::format("The PLC does not support this request ({}).", text), err);
    if (main == 0x21)
      return NewError(
          std::string(kCodeNotSupported),
          fmt::format("The PLC refused the write ({}): it may be read-only or protected.", text),
          err);
    if (main == 0x22)
      return NewError(std::string(kCodeDeviceBusy),
                      fmt::format("The PLC cannot do this in its current mode ({}).", text), err);
    return NewError(
        std::string(kCodeDeviceFailure),
        fmt::format("The PLC answered with an error ({}). See the end code in the PLC's manual.",
                    text),
        err);
  }
  if (const auto* te = As<wire::TcpError>(err))
    return NewError(std::string(kCodeConnectionRefused),
                    fmt::format("The PLC refused the FINS/TCP connection ({}). Check its node "
                                "address settings and the number of connections.",
                                te->Text()),
                    err);
  if (kel::Err t = SortTransportFault(err, kTransport)) return t;
  return NewError(std::string(kCodeUnknown), "FINS error: " + err.Text(), err);
}

// --- Registration ---------------------------------------------------------------------

Result<std::unique_ptr<driver::Driver>> New(const MachineConfig& cfg) {
  return std::unique_ptr<driver::Driver>(std::make_unique<Driver>(cfg));
}

kel::Err Register(driver::Registry& registry) {
  return RegisterItemDriver(
      registry, kProtocol, [](const MachineConfig& cfg) { return New(cfg); },
      [](std::string_view address) { return parse(address).err(); });
}

}  // namespace kel::driver::fins
