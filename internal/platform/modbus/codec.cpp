// Request encoding and response decoding of the client.
#include "internal/platform/modbus/codec.hpp"

#include <algorithm>

#include "internal/platform/modbus/errors.hpp"

namespace kel::platform::modbus {

// PutU16 appends the high byte first, so address 0x006b with quantity 3 becomes 00 6b 00 03.
// Neither field is checked here.
Pdu EncodeReadRequest(uint8_t unit, uint8_t fc, uint16_t addr, uint16_t quantity) {
  Pdu p{unit, fc, {}};
  p.payload.reserve(4);
  PutU16(p.payload, addr);
  PutU16(p.payload, quantity);
  return p;
}

Pdu EncodeWriteSingleRequest(uint8_t unit, uint8_t fc, uint16_t addr, uint16_t value) {
  return EncodeReadRequest(unit, fc, addr, value);  // the same two fields
}

Pdu EncodeWriteCoilsRequest(uint8_t unit, uint16_t addr, const std::vector<bool>& values) {
  Pdu p{unit, kFcWriteMultipleCoils, {}};
  // Five fixed bytes come before the packed bits: two of address, two of quantity and one of byte
  // count. Ten coils need two more, seven in all.
  p.payload.reserve(5 + BitBytes(values.size()));
  PutU16(p.payload, addr);
  PutU16(p.payload, static_cast<uint16_t>(values.size()));
  // Both casts narrow without a check, so the caller must bound the number of coils first. Past
  // 2040 coils the packed bytes no longer fit this one-byte count.
  p.payload.push_back(static_cast<uint8_t>(BitBytes(values.size())));
  AppendPackedBits(p.payload, values);
  return p;
}

Pdu EncodeWriteRegistersRequest(uint8_t unit, uint16_t addr, std::span<const uint16_t> values) {
  Pdu p{unit, kFcWriteMultipleRegisters, {}};
  p.payload.reserve(5 + 2 * values.size());
  PutU16(p.payload, addr);
  PutU16(p.payload, static_cast<uint16_t>(values.size()));
  // The count is in bytes, not registers: two registers give 4. It holds at most 127 registers;
  // 128 would make 256 and wrap to 0.
  p.payload.push_back(static_cast<uint8_t>(2 * values.size()));
  for (uint16_t v : values) PutU16(p.payload, v);
  return p;
}

Pdu EncodeMaskWriteRequest(uint8_t unit, uint16_t addr, uint16_t andMask, uint16_t orMask) {
  Pdu p{unit, kFcMaskWriteRegister, {}};
  p.payload.reserve(6);
  PutU16(p.payload, addr);
  PutU16(p.payload, andMask);
  PutU16(p.payload, orMask);
  return p;
}

Err CheckResponseCode(const Pdu& req, const Pdu& res, const Logger& log) {
  if (res.functionCode == req.functionCode) return {};
  // An exception answer is the request's code with the top bit set, so a request with code 1 is
  // refused with 0x81. The payload length must be tested before payload[0] is read.
  if (res.functionCode == (req.functionCode | kExceptionBit)) {
    if (res.payload.size() != 1) return ErrProtocolError();
    return MapExceptionCodeToError(res.payload[0]);
  }
  log.Warningf("unexpected response code ({})", res.functionCode);
  return ErrProtocolError();
}

Result<std::vector<bool>> DecodeBitsResponse(const Pdu& res, uint16_t quantity) {
  const size_t n = BitBytes(quantity);
  // The length test comes first because it proves that payload[0] exists, even for quantity 0,
  // where n + 1 is still 1. For 10 bits n is 2, so the payload has to be three bytes long and
  // begin with 2.
  if (res.payload.size() != n + 1 || res.payload[0] != n) return ErrProtocolError();
  return UnpackBits(std::span(res.payload).subspan(1), quantity);
}

Result<std::vector<uint16_t>> DecodeRegistersResponse(const Pdu& res, uint16_t quantity) {
  const size_t n = 2u * quantity;
  if (res.payload.size() != n + 1 || res.payload[0] != n) return ErrProtocolError();
  std::vector<uint16_t> values(quantity);
  // Offset 1 skips the byte count, so register 1 is read from bytes 3 and 4. GetU16 gets only a
  // pointer here, so the exact length check above is what keeps these reads inside the payload.
  for (size_t i = 0; i < quantity; ++i) values[i] = GetU16(&res.payload[1 + 2 * i]);
  return values;
}

Err CheckEchoResponse(const Pdu& req, const Pdu& res, size_t n) {
  // The request may be longer than n, as in multiple writes, where values follow the echoed
  // fields. It may not be shorter, since std::equal walks the request for the full length of the
  // response and would run past its end.
  if (res.payload.size() != n || req.payload.size() < n ||
      !std::equal(res.payload.begin(), res.payload.end(), req.payload.begin()))
    return ErrProtocolError();
  return {};
}

}  // namespace kel::platform::modbus
