// The client's half of the codec: pure functions from operation to request PDU and from
// response PDU to values. The limits of each request are checked by the client before
// it builds one; the response checks here trust nothing the device sent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/pdu.hpp"

namespace kel::platform::modbus {

// Start address and quantity: function codes 1 to 4.
Pdu EncodeReadRequest(uint8_t unit, uint8_t fc, uint16_t addr, uint16_t quantity);
// Address and value: function codes 5 and 6 (a coil is 0xFF00 on, 0x0000 off).
Pdu EncodeWriteSingleRequest(uint8_t unit, uint8_t fc, uint16_t addr, uint16_t value);
Pdu EncodeWriteCoilsRequest(uint8_t unit, uint16_t addr, const std::vector<bool>& values);
Pdu EncodeWriteRegistersRequest(uint8_t unit, uint16_t addr, std::span<const uint16_t> values);
Pdu EncodeMaskWriteRequest(uint8_t unit, uint16_t addr, uint16_t andMask, uint16_t orMask);

// The common response check: no error when res carries req's function code (its
// payload is checked by the decoders below); the exception's error when it carries
// the code with bit 7 set and a one-byte payload; "protocol error" otherwise (an
// unexpected code is logged).
Err CheckResponseCode(const Pdu& req, const Pdu& res, const Logger& log);

// Payload shapes of normal responses; "protocol error" for any mismatch.
Result<std::vector<bool>> DecodeBitsResponse(const Pdu& res, uint16_t quantity);
Result<std::vector<uint16_t>> DecodeRegistersResponse(const Pdu& res, uint16_t quantity);
// Responses that must echo the first n bytes of the request payload (4 for function
// codes 5, 6, 15 and 16; 6 for 22).
Err CheckEchoResponse(const Pdu& req, const Pdu& res, size_t n);

}  // namespace kel::platform::modbus
