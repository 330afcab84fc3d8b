// COTP (ISO 8073 class 0) as ISO-on-TCP carries it: connection request and confirm with
// their TSAP and TPDU-size parameters, data transfer and disconnect request. Pure
// functions between a TPKT payload and a typed unit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::s7 {

// TPDU codes (upper nibble of the second byte).
enum class CotpKind : uint8_t {
  ConnectRequest = 0xE0,
  ConnectConfirm = 0xD0,
  DisconnectRequest = 0x80,
  DisconnectConfirm = 0xC0,
  Data = 0xF0,
  Error = 0x70,
};

// The TSAPs of a PG connection: local 0x0100, remote 0x0100 + rack * 32 + slot.
inline constexpr uint16_t kLocalTSAP = 0x0100;
uint16_t RemoteTSAP(int rack, int slot);

// Parameter codes of connection request and confirm.
inline constexpr uint8_t kParamTpduSize = 0xC0;
inline constexpr uint8_t kParamCallingTSAP = 0xC1;
inline constexpr uint8_t kParamCalledTSAP = 0xC2;
// TPDU size code 0x0A: 1024 bytes.
inline constexpr uint8_t kTpduSize1024 = 0x0A;

// One decoded COTP unit. Fields not carried by the kind stay at their defaults.
struct Cotp {
  CotpKind kind = CotpKind::Data;
  uint16_t dstRef = 0;
  uint16_t srcRef = 0;
  uint8_t cls = 0;                      // CR and CC: class and options
  std::optional<uint16_t> callingTSAP;  // CR and CC
  std::optional<uint16_t> calledTSAP;
  std::optional<uint8_t> tpduSize;
  uint8_t reason = 0;             // DR: the disconnect reason
  bool eot = true;                // DT: last unit of the user data
  std::span<const uint8_t> data;  // DT: the user data (the S7 PDU)
};

// A connection request from callingTSAP to calledTSAP asking for 1024-byte TPDUs.
std::vector<uint8_t> EncodeConnectRequest(uint16_t srcRef, uint16_t callingTSAP,
                                          uint16_t calledTSAP);
// A connection confirm with the given references and TSAPs.
std::vector<uint8_t> EncodeConnectConfirm(uint16_t dstRef, uint16_t srcRef, uint16_t callingTSAP,
                                          uint16_t calledTSAP);
std::vector<uint8_t> EncodeDisconnectRequest(uint16_t dstRef, uint16_t srcRef, uint8_t reason);
// The 3-byte header of a data transfer with EOT set; the S7 PDU follows it.
inline constexpr uint8_t kDataHeader[3] = {0x02, 0xF0, 0x80};
// The data header followed by pdu.
std::vector<uint8_t> EncodeData(std::span<const uint8_t> pdu);

// Decodes one TPKT payload. Fails on a length indicator beyond the payload, an unknown
// TPDU code, or a parameter that runs past the header.
Result<Cotp> DecodeCotp(std::span<const uint8_t> payload);

}  // namespace kel::platform::s7
