// Framing: MBAP (Modbus TCP, also over TLS and UDP; Modbus Messaging on TCP/IP 1.0b
// section 3.1.3) and RTU (Modbus over Serial Line 1.02 section 2.5.1) with its CRC and
// inter-frame timing. The readers enforce the size limits before reading a body.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/modbus/link.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/pdu.hpp"

namespace kel::platform::modbus {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final xor.
class Crc {
 public:
  void Init() { v_ = 0xffff; }
  void Add(std::span<const uint8_t> data);
  uint16_t Value() const { return v_; }
  bool IsEqual(uint8_t low, uint8_t high) const { return v_ == (uint16_t(high) << 8 | low); }

 private:
  uint16_t v_ = 0xffff;
};
uint16_t Crc16(std::span<const uint8_t> data);

inline constexpr size_t kMBAPHeaderSize = 7;
inline constexpr size_t kMaxMBAPFrame = 260;  // 7 + 253
inline constexpr size_t kMaxRTUFrame = 256;

struct MBAPFrame {
  uint16_t txnId = 0;
  Pdu pdu;
};

// Appends the frame of pdu with transaction id txn to out.
void AssembleMBAPFrame(uint16_t txn, const Pdu& pdu, std::vector<uint8_t>* out);
// The length field of a header, checked: "protocol error" outside 2..254.
Result<uint16_t> MBAPBodyLength(std::span<const uint8_t, kMBAPHeaderSize> header);
// Reads one frame. A bad length fails before the body is read (the stream is then out
// of step); a non-zero protocol id fails with "unknown protocol identifier" after
// the frame was consumed.
Result<MBAPFrame> ReadMBAPFrame(Link& link, const Logger& log);

// The bytes of a connection read ahead of the frame being parsed: one read takes what
// the peer has sent (a whole frame, usually) instead of one read for the header and one
// for the body. Belongs to one connection, whose reads must all go through it.
class ReadAhead {
 public:
  // Exactly out.size() bytes, those read ahead first; the errors of ReadFull.
  Err Fill(Link& link, std::span<uint8_t> out);

 private:
  std::array<uint8_t, 2 * kMaxMBAPFrame> buf_;
  size_t at_ = 0, end_ = 0;
};
// ReadMBAPFrame through ahead.
Result<MBAPFrame> ReadMBAPFrame(Link& link, const Logger& log, ReadAhead& ahead);

void AssembleRTUFrame(const Pdu& pdu, std::vector<uint8_t>* out);
// Bytes after the third and before the CRC in a response with function code fc whose
// third byte is third; -1 when fc is not one we accept.
int RTUResponseTailLength(uint8_t fc, uint8_t third);
// Reads one response frame (the RTU side is a client only).
Result<Pdu> ReadRTUFrame(Link& link, const Logger& log);

// The RTU character time (11 bits) and silent interval at a speed in baud (> 0).
struct RTUTiming {
  std::chrono::nanoseconds t1;
  std::chrono::nanoseconds t35;
};
RTUTiming RTUTimingFor(unsigned speed);

}  // namespace kel::platform::modbus
