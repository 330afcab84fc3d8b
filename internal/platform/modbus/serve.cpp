// Request checks and handler calls of the server, one function per function code.
#include "internal/platform/modbus/serve.hpp"

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/server.hpp"

namespace kel::platform::modbus {

namespace {

using Payload = Result<std::vector<uint8_t>>;

// Computed in 32 bits so that the sum cannot wrap: address 0xffff with quantity 1 ends at 0xffff
// and passes, with quantity 2 it ends at 0x10000 and fails. Callers reject quantity 0 first, since
// 0 + 0 - 1 would wrap.
bool pastAddressSpace(uint16_t addr, uint16_t quantity) {
  return uint32_t(addr) + quantity - 1 > 0xffff;
}

// Only the value itself asks to drop the link, as only the values themselves map to
// exception codes.
bool isProtocolError(const Err& e) {
  const auto* v = dynamic_cast<const Error*>(e.Get());
  return v != nullptr && v->Matches(ErrProtocolError());
}

std::vector<uint8_t> echo(const Pdu& req) { return req.payload; }

// Serves both bit tables. A wrong size or quantity is a protocol error, which gets no reply at
// all, while a range past the last address is answered with an exception.
Payload readBits(const Pdu& req, RequestHandler& h, const ClientInfo& ci, const Logger& log) {
  if (req.payload.size() != 4) return ErrProtocolError();
  const uint16_t addr = GetU16(&req.payload[0]);
  const uint16_t qty = GetU16(&req.payload[2]);
  if (qty < 1 || qty > kMaxReadBits) return ErrProtocolError();
  if (pastAddressSpace(addr, qty)) return ErrIllegalDataAddress();
  Result<std::vector<bool>> vals = Err();
  if (req.functionCode == kFcReadCoils)
    vals = h.HandleCoils({ci.addr, ci.role, req.unitId, addr, qty, false, {}});
  else
    vals = h.HandleDiscreteInputs({ci.addr, ci.role, req.unitId, addr, qty});
  if (!vals) return vals.err();
  // The handler must return exactly the quantity asked for. Any other size would make a reply that
  // does not fit the request, so the client gets a device failure instead.
  if (vals->size() != qty) {
    log.Errorf("handler returned {} bools, expected {}", vals->size(), qty);
    return ErrServerDeviceFailure();
  }
  std::vector<uint8_t> out;
  out.reserve(1 + BitBytes(qty));
  // The byte count fits one byte even at the limit: 2000 bits take 250 bytes, and 13 bits take 2.
  out.push_back(static_cast<uint8_t>(BitBytes(qty)));
  AppendPackedBits(out, *vals);
  return out;
}

Payload readRegisters(const Pdu& req, RequestHandler& h, const ClientInfo& ci, const Logger& log) {
  if (req.payload.size() != 4) return ErrProtocolError();
  const uint16_t addr = GetU16(&req.payload[0]);
  const uint16_t qty = GetU16(&req.payload[2]);
  if (qty < 1 || qty > kMaxReadRegisters) return ErrProtocolError();
  if (pastAddressSpace(addr, qty)) return ErrIllegalDataAddress();
  Result<std::vector<uint16_t>> vals = Err();
  if (req.functionCode == kFcReadHoldingRegisters)
    vals = h.HandleHoldingRegisters({ci.addr, ci.role, req.unitId, addr, qty, false, {}});
  else
    vals = h.HandleInputRegisters({ci.addr, ci.role, req.unitId, addr, qty});
  if (!vals) return vals.err();
  if (vals->size() != qty) {
    log.Errorf("handler returned {} 16-bit values, expected {}", vals->size(), qty);
    return ErrServerDeviceFailure();
  }
  std::vector<uint8_t> out;
  out.reserve(1 + 2u * qty);
  // At most 2 * 125 = 250, so the count fits one byte.
  out.push_back(static_cast<uint8_t>(2 * qty));
  for (uint16_t v : *vals) PutU16(out, v);
  return out;
}

Payload writeCoil(const Pdu& req, RequestHandler& h, const ClientInfo& ci) {
  if (req.payload.size() != 4) return ErrProtocolError();
  const uint16_t addr = GetU16(&req.payload[0]);
  const uint16_t value = GetU16(&req.payload[2]);
  // On is 0xff00 and off is 0x0000; no other value is accepted.
  if (value != 0xff00 && value != 0x0000) return ErrProtocolError();
  // A single write reaches the handler as a write of quantity 1. Only success or failure of the
  // result matters; the values it returns are not looked at.
  auto r = h.HandleCoils({ci.addr, ci.role, req.unitId, addr, 1, true, {value == 0xff00}});
  if (!r) return r.err();
  return echo(req);
}

// Any value is valid and one register fits at any 16-bit address, so the size is the only thing to
// check.
Payload writeRegister(const Pdu& req, RequestHandler& h, const ClientInfo& ci) {
  if (req.payload.size() != 4) return ErrProtocolError();
  const uint16_t addr = GetU16(&req.payload[0]);
  const uint16_t value = GetU16(&req.payload[2]);
  auto r = h.HandleHoldingRegisters({ci.addr, ci.role, req.unitId, addr, 1, true, {value}});
  if (!r) return r.err();
  return echo(req);
}

Payload writeCoils(const Pdu& req, RequestHandler& h, const ClientInfo& ci) {
  // Address, quantity, byte count and at least one data byte make six; this also makes the reads
  // up to payload[4] valid.
  if (req.payload.size() < 6) return ErrProtocolError();
  const uint16_t addr = GetU16(&req.payload[0]);
  const uint16_t qty = GetU16(&req.payload[2]);
  if (qty < 1 || qty > kMaxWriteBits) return ErrProtocolError();
  if (pastAddressSpace(addr, qty)) return ErrIllegalDataAddress();
  const size_t count = req.payload[4];
  // The count must agree with both the quantity and the bytes received: 10 coils need a count of 2
  // and a payload of 7 bytes. After this, UnpackBits has all the input it needs.
  if (count != BitBytes(qty) || req.payload.size() != 5 + count) return ErrProtocolError();
  auto bits = UnpackBits(std::span(req.payload).subspan(5), qty);
  auto r = h.HandleCoils({ci.addr, ci.role, req.unitId, addr, qty, true, std::move(bits)});
  if (!r) return r.err();
  // The reply to a multiple write repeats only address and quantity, not the data.
  return std::vector<uint8_t>(req.payload.begin(), req.payload.begin() + 4);
}

Payload writeRegisters(const Pdu& req, RequestHandler& h, const ClientInfo& ci) {
  if (req.payload.size() < 6) return ErrProtocolError();
  const uint16_t addr = GetU16(&req.payload[0]);
  const uint16_t qty = GetU16(&req.payload[2]);
  if (qty < 1 || qty > kMaxWriteRegisters) return ErrProtocolError();
  if (pastAddressSpace(addr, qty)) return ErrIllegalDataAddress();
  const size_t count = req.payload[4];
  // 123 registers, the most allowed, need a count of 246, so the one-byte field can hold every
  // valid count.
  if (count != 2u * qty || req.payload.size() != 5 + count) return ErrProtocolError();
  std::vector<uint16_t> vals(qty);
  // Register i starts at offset 5 + 2 i, behind address, quantity and byte count.
  for (size_t i = 0; i < qty; ++i) vals[i] = GetU16(&req.payload[5 + 2 * i]);
  auto r =
      h.HandleHoldingRegisters({ci.addr, ci.role, req.unitId, addr, qty, true, std::move(vals)});
  if (!r) return r.err();
  return std::vector<uint8_t>(req.payload.begin(), req.payload.begin() + 4);
}

// Read, modify, write: two separate handler calls.
Payload maskWrite(const Pdu& req, RequestHandler& h, const ClientInfo& ci) {
  if (req.payload.size() != 6) return ErrProtocolError();
  const uint16_t addr = GetU16(&req.payload[0]);
  const uint16_t andMask = GetU16(&req.payload[2]);
  const uint16_t orMask = GetU16(&req.payload[4]);
  auto cur = h.HandleHoldingRegisters({ci.addr, ci.role, req.unitId, addr, 1, false, {}});
  if (!cur) return cur.err();
  // Checked before the value is used, because an empty result has no element 0.
  if (cur->size() != 1) return ErrServerDeviceFailure();
  // Set bits in the AND mask keep the current value, clear bits take the OR mask. With current
  // 0x00ff, AND 0x00f0 and OR 0x0f0f this gives 0x00f0 | 0x0f0f = 0x0fff.
  const uint16_t next = static_cast<uint16_t>(((*cur)[0] & andMask) | (orMask & ~andMask));
  auto w = h.HandleHoldingRegisters({ci.addr, ci.role, req.unitId, addr, 1, true, {next}});
  if (!w) return w.err();
  return echo(req);
}

// Read codes share a function per value type, which looks at the code again to pick the table. A
// new function code needs a case here, or it is answered as illegal.
Payload dispatch(const Pdu& req, RequestHandler& h, const ClientInfo& ci, const Logger& log) {
  switch (req.functionCode) {
    case kFcReadCoils:
    case kFcReadDiscreteInputs:
      return readBits(req, h, ci, log);
    case kFcReadHoldingRegisters:
    case kFcReadInputRegisters:
      return readRegisters(req, h, ci, log);
    case kFcWriteSingleCoil:
      return writeCoil(req, h, ci);
    case kFcWriteSingleRegister:
      return writeRegister(req, h, ci);
    case kFcWriteMultipleCoils:
      return writeCoils(req, h, ci);
    case kFcWriteMultipleRegisters:
      return writeRegisters(req, h, ci);
    case kFcMaskWriteRegister:
      return maskWrite(req, h, ci);
    default:
      return ErrIllegalFunction();
  }
}

}  // namespace

// Returns a response for success and for ordinary failures alike; the caller sees an error only
// when the link should be dropped.
Result<Pdu> ServeRequest(const Pdu& req, RequestHandler& handler, const ClientInfo& client,
                         const Logger& log) {
  Payload p = dispatch(req, handler, client, log);
  if (p) return Pdu{req.unitId, req.functionCode, std::move(*p)};
  // Handler errors arrive here too, so a handler that returns this very value also suppresses the
  // reply.
  if (isProtocolError(p.err())) return ErrProtocolError();
  // A failed request 0x03 is answered as 0x83 with one payload byte, the exception code.
  return Pdu{req.unitId,
             static_cast<uint8_t>(req.functionCode | kExceptionBit),
             {MapErrorToExceptionCode(p.err())}};
}

}  // namespace kel::platform::modbus
