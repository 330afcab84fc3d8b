// The Modbus client: configuration, request limits, exchanges and response checks.
#include "internal/platform/modbus/client.hpp"

#include <chrono>

#include "internal/platform/modbus/codec.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/netlink.hpp"
#include "internal/platform/modbus/pdu.hpp"
#include "internal/platform/modbus/seriallink.hpp"
#include "internal/platform/modbus/transport.hpp"

namespace kel::platform::modbus {

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 5s;
constexpr auto kTLSLimit = 15s;

// One supported URL scheme with the defaults that New fills in for fields left unset.
struct SchemeRow {
  std::string_view scheme;
  TransportType type;
  bool serialDefaults;  // speed 19200
  core::Duration timeout;
};

// The URL schemes and their defaults.
constexpr SchemeRow kSchemes[] = {
    {"rtu", TransportType::RTU, true, 300ms},
    {"rtuovertcp", TransportType::RTUOverTCP, true, 1s},
    {"rtuoverudp", TransportType::RTUOverUDP, true, 1s},
    {"tcp", TransportType::TCP, false, 1s},
    {"tcp+tls", TransportType::TCPTLS, false, 1s},
    {"udp", TransportType::UDP, false, 1s},
};

}  // namespace

ModbusClient::~ModbusClient() = default;

// Splits the URL into scheme and address, looks the scheme up in kSchemes, fills unset fields from
// its row and stores the result. Nothing is connected here, so an unreachable address still yields
// a client; only the scheme and the presence of TLS material are checked.
Result<std::unique_ptr<ModbusClient>> ModbusClient::New(ClientConfiguration conf) {
  std::unique_ptr<ModbusClient> c(new ModbusClient());
  std::string scheme;
  // The messages below quote the URL as it was given, while conf.URL is cut down to the address
  // that Open later dials.
  const std::string whole = conf.URL;
  if (auto sep = conf.URL.find("://"); sep != std::string::npos) {
    scheme = conf.URL.substr(0, sep);
    conf.URL = conf.URL.substr(sep + 3);
  }
  // Built after the scheme is stripped, so that log lines carry the bare address, and before the
  // checks, so that their failures can be logged.
  c->log_ = Logger(fmt::format("modbus-client({})", conf.URL), conf.Logger);
  // Only a URL without a separator counts as missing its type. One such as "://host" has an empty
  // scheme and falls through to the unsupported type below.
  if (scheme.empty() && whole.find("://") == std::string::npos) {
    c->log_.Errorf("missing client type in URL '{}'", whole);
    return ErrConfigurationError();
  }
  const SchemeRow* row = nullptr;
  for (const auto& r : kSchemes)
    if (r.scheme == scheme) row = &r;
  if (!row) {
    c->log_.Errorf("unsupported client type '{}'", scheme);
    return ErrConfigurationError();
  }
  c->type_ = row->type;
  if (row->serialDefaults && conf.Speed == 0) conf.Speed = 19200;
  // Data and stop bits get defaults only for a local serial port; over a network link only the
  // speed is passed on, to the RTU transport.
  if (row->type == TransportType::RTU) {
    if (conf.DataBits == 0) conf.DataBits = 8;
    // Keeps a character at 11 bits: start, 8 data, parity and one stop bit, or, without parity,
    // start, 8 data and two stop bits.
    if (conf.StopBits == 0) conf.StopBits = conf.Parity == 0 ? 2 : 1;
  }
  // A negative time-out takes the default as well as zero.
  if (conf.Timeout <= core::Duration::zero()) conf.Timeout = row->timeout;
  if (row->type == TransportType::TCPTLS) {
    if (conf.TLSClientCert.Empty()) {
      c->log_.Error("missing client certificate");
      return ErrConfigurationError();
    }
    if (conf.TLSRootCAs.empty()) {
      c->log_.Error("missing CA/server certificate");
      return ErrConfigurationError();
    }
  }
  c->conf_ = std::move(conf);
  c->unitId_ = 1;
  return c;
}

// Dials the link for the scheme and wraps it in the framing that goes with it: RTU or MBAP. The
// new transport is stored only once the link is up, so a failed dial leaves transport_ as it was.
// The lock is held while dialling, so other operations wait until the connection succeeds or
// fails.
Err ModbusClient::Open(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  const auto& addr = conf_.URL;
  std::unique_ptr<Link> link;
  switch (type_) {
    case TransportType::RTU: {
      auto l = OpenSerialLink({addr, conf_.Speed, conf_.DataBits, conf_.Parity, conf_.StopBits});
      if (!l) return l.err();
      // RTU frames carry no transaction id, so stale bytes on the line could pass for the start of
      // the first answer; they are dropped before any request goes out.
      Discard(**l);
      transport_ = NewRTUTransport(std::move(*l), addr, conf_.Speed, conf_.Timeout, conf_.Logger);
      return {};
    }
    case TransportType::RTUOverTCP: {
      auto l = DialTCP(ctx, addr, kConnectLimit);
      if (!l) return l.err();
      Discard(**l);
      transport_ = NewRTUTransport(std::move(*l), addr, conf_.Speed, conf_.Timeout, conf_.Logger);
      return {};
    }
    case TransportType::RTUOverUDP: {
      auto l = DialUDP(ctx, addr, kConnectLimit);
      if (!l) return l.err();
      // Speed still matters on a network link, because the RTU transport takes its timing from it.
      transport_ = NewRTUTransport(std::move(*l), addr, conf_.Speed, conf_.Timeout, conf_.Logger);
      return {};
    }
    case TransportType::TCP: {
      auto l = DialTCP(ctx, addr, kConnectLimit);
      if (!l) return l.err();
      transport_ = NewTCPTransport(std::move(*l), conf_.Timeout, conf_.Logger);
      return {};
    }
    case TransportType::TCPTLS: {
      auto l = DialTLS(ctx, addr, kTLSLimit, conf_.TLSClientCert, conf_.TLSRootCAs);
      if (!l) return l.err();
      // TLS changes only the link; the framing is the same as for plain TCP.
      transport_ = NewTCPTransport(std::move(*l), conf_.Timeout, conf_.Logger);
      return {};
    }
    case TransportType::UDP: {
      auto l = DialUDP(ctx, addr, kConnectLimit);
      if (!l) return l.err();
      // Despite its name the TCP transport serves UDP too: the same MBAP frames travel in
      // datagrams.
      transport_ = NewTCPTransport(std::move(*l), conf_.Timeout, conf_.Logger);
      return {};
    }
  }
  return ErrConfigurationError();
}

// The transport is dropped even if closing it reports an error, so a second Close succeeds and
// requests fail with "not open" until the next Open. Because of the lock, Close waits for a
// running exchange instead of cutting it short.
Err ModbusClient::Close() {
  std::lock_guard lk(mu_);
  if (!transport_) return {};
  Err e = transport_->Close();
  transport_.reset();
  return e;
}

// Takes the lock so that the id cannot change between encoding a request and checking its
// response. No id is refused.
Err ModbusClient::SetUnitId(uint8_t id) {
  std::lock_guard lk(mu_);
  unitId_ = id;
  return {};
}

// Runs one exchange and checks who answered. The caller must hold mu_, which keeps transport_ and
// its link alive while the context's callback refers to them. Function code and payload are left
// to the caller's CheckResponseCode and decoder.
Result<Pdu> ModbusClient::executeRequest(const core::Context& ctx, const Pdu& req) {
  if (!transport_) return Err::New("modbus client is not open");
  // A context that has already ended sends nothing, so a write refused here has not reached the
  // device.
  if (ctx.Done()) return ctx.Err();
  Link& link = transport_->Link();
  Result<Pdu> res = Err::New("no response");
  {
    // The inner block ends reg before the interrupt is cleared below. A callback that fired after
    // the clearing would leave the link interrupted for the next request.
    auto reg = ctx.OnDone([&link] { link.Interrupt(); });
    res = transport_->ExecuteRequest(req);
  }
  // Only an ended context interrupts the link, and clearing costs a system call on
  // every request otherwise.
  if (ctx.Done()) link.ClearInterrupt();
  if (!res) {
    // The context's error wins over whatever the link reported, since an interrupted read is only
    // a symptom. A response that arrived in full is still returned even if the context ended
    // meanwhile.
    if (ctx.Done()) return ctx.Err();
    const Err& e = res.err();
    if (Is(e, ErrInterrupted())) return core::Canceled();
    if (NetFaultOf(e) == NetFault::Timeout) return ErrRequestTimedOut();
    return e;
  }
  const uint8_t fc = res->functionCode;
  // For a request to unit 7, a normal response from unit 8 or 0xFF is refused, while an exception
  // from 0xFF is accepted.
  if (fc < kExceptionBit) {
    if (res->unitId != req.unitId) return ErrBadUnitId();
  } else if (res->unitId != req.unitId && res->unitId != 0xff) {
    // 0xFF: a gateway's own answer.
    return ErrBadUnitId();
  }
  return res;
}

// Shared body of the two bit reads, which differ only in function code. The limits are checked
// before encoding, so a bad request never reaches the link.
Result<std::vector<bool>> ModbusClient::readBools(const core::Context& ctx, uint16_t addr,
                                                  uint16_t quantity, bool discrete) {
  std::lock_guard lk(mu_);
  if (quantity == 0) {
    log_.Error("quantity of coils/discrete inputs is 0");
    return ErrUnexpectedParameters();
  }
  if (quantity > kMaxReadBits) {
    log_.Error("quantity of coils/discrete inputs exceeds 2000");
    return ErrUnexpectedParameters();
  }
  // Widened to 32 bits so that the sum cannot wrap: 65530 + 10 - 1 = 65539 is refused, 65535 + 1 -
  // 1 = 65535 passes. The zero check above must come first, or the subtraction could wrap at
  // address 0.
  if (uint32_t(addr) + quantity - 1 > 0xffff) {
    log_.Error("end coil/discrete input address is past 0xffff");
    return ErrUnexpectedParameters();
  }
  Pdu req =
      EncodeReadRequest(unitId_, discrete ? kFcReadDiscreteInputs : kFcReadCoils, addr, quantity);
  auto res = executeRequest(ctx, req);
  if (!res) return res.err();
  // Comes before decoding because an exception's payload is an error code, not data.
  if (Err e = CheckResponseCode(req, *res, log_)) return e;
  return DecodeBitsResponse(*res, quantity);
}

Result<std::vector<bool>> ModbusClient::ReadCoils(const core::Context& ctx, uint16_t addr,
                                                  uint16_t quantity) {
  return readBools(ctx, addr, quantity, false);
}

Result<std::vector<bool>> ModbusClient::ReadDiscreteInputs(const core::Context& ctx, uint16_t addr,
                                                           uint16_t quantity) {
  return readBools(ctx, addr, quantity, true);
}

Result<std::vector<uint16_t>> ModbusClient::ReadRegisters(const core::Context& ctx, uint16_t addr,
                                                          uint16_t quantity, RegType type) {
  std::lock_guard lk(mu_);
  uint8_t fc = 0;
  switch (type) {
    case RegType::HoldingRegister:
      fc = kFcReadHoldingRegisters;
      break;
    case RegType::InputRegister:
      fc = kFcReadInputRegisters;
      break;
    // Reached when a number outside the enumeration was cast to RegType; checked before the
    // quantity, so this error is reported first.
    default:
      log_.Errorf("unexpected register type ({})", static_cast<unsigned>(type));
      return ErrUnexpectedParameters();
  }
  if (quantity == 0) {
    log_.Error("quantity of registers is 0");
    return ErrUnexpectedParameters();
  }
  if (quantity > kMaxReadRegisters) {
    log_.Error("quantity of registers exceeds 125");
    return ErrUnexpectedParameters();
  }
  if (uint32_t(addr) + quantity - 1 > 0xffff) {
    log_.Error("end register address is past 0xffff");
    return ErrUnexpectedParameters();
  }
  Pdu req = EncodeReadRequest(unitId_, fc, addr, quantity);
  auto res = executeRequest(ctx, req);
  if (!res) return res.err();
  if (Err e = CheckResponseCode(req, *res, log_)) return e;
  return DecodeRegistersResponse(*res, quantity);
}

// Sends a write and compares the first echo bytes of the answer's payload with the request's. The
// caller must already hold mu_, as std::mutex cannot be locked twice by one thread.
Err ModbusClient::exchangeEcho(const core::Context& ctx, const Pdu& req, size_t echo) {
  auto res = executeRequest(ctx, req);
  if (!res) return res.err();
  if (Err e = CheckResponseCode(req, *res, log_)) return e;
  return CheckEchoResponse(req, *res, echo);
}

// Needs no range check, since a single 16-bit address cannot run past the end. The 4 echoed bytes
// are address and value.
Err ModbusClient::writeSingle(const core::Context& ctx, uint8_t fc, uint16_t addr, uint16_t value) {
  std::lock_guard lk(mu_);
  return exchangeEcho(ctx, EncodeWriteSingleRequest(unitId_, fc, addr, value), 4);
}

Err ModbusClient::WriteCoil(const core::Context& ctx, uint16_t addr, bool value) {
  // Modbus encodes a coil as 0xff00 for on and 0x0000 for off; other values are not valid.
  return writeSingle(ctx, kFcWriteSingleCoil, addr, value ? 0xff00 : 0x0000);
}

Err ModbusClient::WriteRegister(const core::Context& ctx, uint16_t addr, uint16_t value) {
  return writeSingle(ctx, kFcWriteSingleRegister, addr, value);
}

Err ModbusClient::WriteCoils(const core::Context& ctx, uint16_t addr,
                             const std::vector<bool>& values) {
  std::lock_guard lk(mu_);
  if (values.empty()) {
    log_.Error("quantity of coils is 0");
    return ErrUnexpectedParameters();
  }
  if (values.size() > kMaxWriteBits) {
    log_.Error("quantity of coils exceeds 1968");
    return ErrUnexpectedParameters();
  }
  if (uint32_t(addr) + values.size() - 1 > 0xffff) {
    log_.Error("end coil address is past 0xffff");
    return ErrUnexpectedParameters();
  }
  // The answer repeats only the address and quantity, not the coil data, hence 4 bytes.
  return exchangeEcho(ctx, EncodeWriteCoilsRequest(unitId_, addr, values), 4);
}

Err ModbusClient::WriteRegisters(const core::Context& ctx, uint16_t addr,
                                 std::span<const uint16_t> values) {
  std::lock_guard lk(mu_);
  if (values.empty()) {
    log_.Error("quantity of registers is 0");
    return ErrUnexpectedParameters();
  }
  if (values.size() > kMaxWriteRegisters) {
    log_.Error("quantity of registers exceeds 123");
    return ErrUnexpectedParameters();
  }
  if (uint32_t(addr) + values.size() - 1 > 0xffff) {
    log_.Error("end register address is past 0xffff");
    return ErrUnexpectedParameters();
  }
  return exchangeEcho(ctx, EncodeWriteRegistersRequest(unitId_, addr, values), 4);
}

// The device combines the masks with its current value itself, so no separate read is needed and
// no other client can write between a read and a write. The 6 echoed bytes are the address and
// both masks.
Err ModbusClient::WriteMaskedRegister(const core::Context& ctx, uint16_t addr, uint16_t andMask,
                                      uint16_t orMask) {
  std::lock_guard lk(mu_);
  return exchangeEcho(ctx, EncodeMaskWriteRequest(unitId_, addr, andMask, orMask), 6);
}

}  // namespace kel::platform::modbus
