// COTP encoding and decoding.
#include "internal/platform/s7/cotp.hpp"

#include <algorithm>

#include "internal/platform/s7/bytes.hpp"

namespace kel::platform::s7 {

namespace {

using detail::get16;
using detail::put16;

// Turns connection, disconnect and data units into bytes and back. The two connection encoders
// share connectUnit, which appends the fields in wire order and fills in the length indicator once
// the size is known. DecodeCotp checks that indicator against the payload, then picks the unit by
// its code and reads the fields that kind has. No state is kept between calls, but a decoded data
// unit holds a view into the caller's bytes, which must outlive it.
std::vector<uint8_t> connectUnit(CotpKind kind, uint16_t dstRef, uint16_t srcRef,
                                 uint16_t callingTSAP, uint16_t calledTSAP) {
  std::vector<uint8_t> b{0, static_cast<uint8_t>(kind)};
  put16(b, dstRef);
  put16(b, srcRef);
  b.push_back(0);  // class 0, no options
  b.insert(b.end(), {kParamTpduSize, 1, kTpduSize1024});
  b.insert(b.end(), {kParamCallingTSAP, 2});
  put16(b, callingTSAP);
  b.insert(b.end(), {kParamCalledTSAP, 2});
  put16(b, calledTSAP);
  // The indicator does not count itself: 18 bytes give 17.
  b[0] = static_cast<uint8_t>(b.size() - 1);
  return b;
}

}  // namespace

uint16_t RemoteTSAP(int rack, int slot) {
  // The slot has the low five bits to itself. Slot 32 of rack 0 would give the same TSAP as slot 0
  // of rack 1.
  return static_cast<uint16_t>(kLocalTSAP + rack * 32 + slot);
}

std::vector<uint8_t> EncodeConnectRequest(uint16_t srcRef, uint16_t callingTSAP,
                                          uint16_t calledTSAP) {
  // The destination reference is 0 because the peer has not named its own yet; it arrives in the
  // confirm.
  return connectUnit(CotpKind::ConnectRequest, 0, srcRef, callingTSAP, calledTSAP);
}

std::vector<uint8_t> EncodeConnectConfirm(uint16_t dstRef, uint16_t srcRef, uint16_t callingTSAP,
                                          uint16_t calledTSAP) {
  return connectUnit(CotpKind::ConnectConfirm, dstRef, srcRef, callingTSAP, calledTSAP);
}

std::vector<uint8_t> EncodeDisconnectRequest(uint16_t dstRef, uint16_t srcRef, uint8_t reason) {
  // 6 counts the code, two references of 2 bytes each and the reason.
  std::vector<uint8_t> b{6, static_cast<uint8_t>(CotpKind::DisconnectRequest)};
  put16(b, dstRef);
  put16(b, srcRef);
  b.push_back(reason);
  return b;
}

std::vector<uint8_t> EncodeData(std::span<const uint8_t> pdu) {
  std::vector<uint8_t> b(sizeof kDataHeader + pdu.size());
  std::copy(std::begin(kDataHeader), std::end(kDataHeader), b.begin());
  std::copy(pdu.begin(), pdu.end(), b.begin() + sizeof kDataHeader);
  return b;
}

Result<Cotp> DecodeCotp(std::span<const uint8_t> p) {
  if (p.size() < 2) return Err::New("COTP: unit shorter than 2 bytes");
  const size_t li = p[0];
  if (li < 1 || li + 1 > p.size())
    return Err::Newf("COTP: length indicator {} for {} bytes", li, p.size());
  const std::span<const uint8_t> hdr = p.first(li + 1);
  Cotp c;
  // The low nibble is masked off, so 0xE1 is read as a connection request too.
  const uint8_t code = hdr[1] & 0xF0;
  switch (code) {
    case static_cast<uint8_t>(CotpKind::Data):
      // hdr[2] exists from an indicator of 2 on.
      if (li < 2) return Err::New("COTP: data header too short");
      c.kind = CotpKind::Data;
      c.eot = (hdr[2] & 0x80) != 0;
      c.data = p.subspan(li + 1);
      return c;
    case static_cast<uint8_t>(CotpKind::ConnectRequest):
    case static_cast<uint8_t>(CotpKind::ConnectConfirm):
    case static_cast<uint8_t>(CotpKind::DisconnectRequest):
    case static_cast<uint8_t>(CotpKind::DisconnectConfirm):
      break;
    case static_cast<uint8_t>(CotpKind::Error):
      c.kind = CotpKind::Error;
      if (li >= 5) c.dstRef = get16(hdr, 2);
      return c;
    default:
      return Err::Newf("COTP: unknown unit code 0x{:02X}", hdr[1]);
  }
  c.kind = static_cast<CotpKind>(code);
  const bool isDisconnect =
      c.kind == CotpKind::DisconnectRequest || c.kind == CotpKind::DisconnectConfirm;
  // A disconnect confirm ends after the references. The other kinds carry a seventh byte, the
  // reason or the class.
  const size_t fixed = c.kind == CotpKind::DisconnectConfirm ? 6 : 7;
  if (hdr.size() < fixed) return Err::New("COTP: header too short");
  c.dstRef = get16(hdr, 2);
  c.srcRef = get16(hdr, 4);
  if (isDisconnect) {
    if (c.kind == CotpKind::DisconnectRequest) c.reason = hdr[6];
    return c;
  }
  c.cls = hdr[6];
  for (size_t at = 7; at < hdr.size();) {
    if (at + 2 > hdr.size()) return Err::New("COTP: parameter header past the unit");
    const uint8_t code = hdr[at], len = hdr[at + 1];
    if (at + 2 + len > hdr.size()) return Err::Newf("COTP: parameter 0x{:02X} past the unit", code);
    const std::span<const uint8_t> v = hdr.subspan(at + 2, len);
    // A known parameter with another length is skipped and its field stays empty; when one is
    // repeated, the last value stands.
    if (code == kParamTpduSize && len == 1) c.tpduSize = v[0];
    if (code == kParamCallingTSAP && len == 2) c.callingTSAP = get16(v, 0);
    if (code == kParamCalledTSAP && len == 2) c.calledTSAP = get16(v, 0);
    // Moves on by at least 2, so a parameter of length 0 cannot stall the loop. For example, C0 01
    // 0A at 7 leads to 10.
    at += 2 + len;
  }
  return c;
}

}  // namespace kel::platform::s7
