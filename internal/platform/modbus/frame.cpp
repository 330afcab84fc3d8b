// MBAP and RTU framing, CRC and RTU timing.
#include "internal/platform/modbus/frame.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/platform/modbus/errors.hpp"

namespace kel::platform::modbus {

namespace {

// Precomputes the eight shift steps for every byte value at compile time, so Add needs one lookup
// per byte. Entry 1, for example, starts as 0x0001, becomes 0xA001 after one step and ends as
// 0xC0C1.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

// Response lengths of the RTU reader: the bytes that follow the third byte before the
// CRC, by function code. kByteCount: the third byte is itself the count.
constexpr int kByteCount = -2;
struct TailRow {
  uint8_t fc;
  int tail;
};
// Doubles as the list of accepted function codes: a code without a row is refused. Single and
// multiple writes echo four payload bytes, the first of which is the third byte of the frame, so 3
// remain; a mask write echoes six, so 5 remain.
constexpr TailRow kRTUTails[] = {
    {kFcReadCoils, kByteCount},
    {kFcReadDiscreteInputs, kByteCount},
    {kFcReadHoldingRegisters, kByteCount},
    {kFcReadInputRegisters, kByteCount},
    {kFcWriteSingleCoil, 3},
    {kFcWriteSingleRegister, 3},
    {kFcWriteMultipleCoils, 3},
    {kFcWriteMultipleRegisters, 3},
    {kFcMaskWriteRegister, 5},
    // Exception responses: the third byte is the exception code, nothing follows.
    {kFcReadCoils | kExceptionBit, 0},
    {kFcReadDiscreteInputs | kExceptionBit, 0},
    {kFcReadHoldingRegisters | kExceptionBit, 0},
    {kFcReadInputRegisters | kExceptionBit, 0},
    {kFcWriteSingleCoil | kExceptionBit, 0},
    {kFcWriteSingleRegister | kExceptionBit, 0},
    {kFcWriteMultipleCoils | kExceptionBit, 0},
    {kFcWriteMultipleRegisters | kExceptionBit, 0},
    {kFcMaskWriteRegister | kExceptionBit, 0},
};

}  // namespace

// Continues from the current value, so a frame may be fed in pieces.
void Crc::Add(std::span<const uint8_t> data) {
  for (uint8_t b : data) v_ = static_cast<uint16_t>((v_ >> 8) ^ kCrcTable[(v_ ^ b) & 0xff]);
}

uint16_t Crc16(std::span<const uint8_t> data) {
  Crc c;
  c.Init();
  c.Add(data);
  return c.Value();
}

void AssembleMBAPFrame(uint16_t txn, const Pdu& pdu, std::vector<uint8_t>* out) {
  out->reserve(out->size() + kMBAPHeaderSize + 1 + pdu.payload.size());
  PutU16(*out, txn);
  PutU16(*out, 0);
  // The length counts the unit id and function code too: six payload bytes give 8.
  PutU16(*out, static_cast<uint16_t>(pdu.payload.size() + 2));
  out->push_back(pdu.unitId);
  out->push_back(pdu.functionCode);
  out->insert(out->end(), pdu.payload.begin(), pdu.payload.end());
}

Result<uint16_t> MBAPBodyLength(std::span<const uint8_t, kMBAPHeaderSize> header) {
  uint16_t len = GetU16(&header[4]);
  // The length counts the unit id, the function code and at most 252 payload bytes.
  if (len < 2 || len > 254) return ErrProtocolError();
  return len;
}

namespace {

// One frame through read, which fills a span exactly or fails.
template <class Read>
Result<MBAPFrame> readMBAP(Read&& read, const Logger& log) {
  std::array<uint8_t, kMaxMBAPFrame> buf;
  const std::span<uint8_t, kMaxMBAPFrame> all(buf);
  auto header = all.template first<kMBAPHeaderSize>();
  if (Err e = read(header)) return e;
  auto len = MBAPBodyLength(header);
  if (!len) return len.err();
  // The unit id is counted by the length but already sits in the header, so length 6 leaves 5
  // bytes. The checked range 2..254 makes this 1 to 253 bytes, which fits buf and guarantees that
  // body[0] exists.
  auto body = all.subspan(kMBAPHeaderSize, *len - 1);
  if (Err e = read(body)) return e;
  // Checked only after the body is read, so the link stands at the next frame when this fails.
  uint16_t proto = GetU16(&buf[2]);
  if (proto != 0) {
    log.Warningf("received unexpected protocol id 0x{:04x}", proto);
    return ErrUnknownProtocolId();
  }
  MBAPFrame f;
  f.txnId = GetU16(&buf[0]);
  f.pdu.unitId = buf[6];
  f.pdu.functionCode = body[0];
  f.pdu.payload.assign(body.begin() + 1, body.end());
  return f;
}

}  // namespace

Result<MBAPFrame> ReadMBAPFrame(Link& link, const Logger& log) {
  return readMBAP([&](std::span<uint8_t> s) { return ReadFull(link, s).err; }, log);
}

Result<MBAPFrame> ReadMBAPFrame(Link& link, const Logger& log, ReadAhead& ahead) {
  return readMBAP([&](std::span<uint8_t> s) { return ahead.Fill(link, s); }, log);
}

Err ReadAhead::Fill(Link& link, std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size()) {
    // Refill only once everything buffered is used up; otherwise unread bytes would be
    // overwritten.
    if (at_ == end_) {
      at_ = end_ = 0;
      Result<size_t> r = link.Read(buf_);
      if (!r) {
        // An end after some bytes were copied means a cut-off item; an end before the first byte
        // is passed on as a plain end of stream.
        if (n > 0 && Is(r.err(), ErrEndOfStream())) return ErrUnexpectedEndOfStream();
        return r.err();
      }
      end_ = *r;
    }
    const size_t k = std::min(out.size() - n, end_ - at_);
    std::memcpy(out.data() + n, buf_.data() + at_, k);
    at_ += k;
    n += k;
  }
  return {};
}

void AssembleRTUFrame(const Pdu& pdu, std::vector<uint8_t>* out) {
  // out may already hold bytes; the CRC must cover this frame alone.
  const size_t first = out->size();
  out->reserve(first + 4 + pdu.payload.size());
  out->push_back(pdu.unitId);
  out->push_back(pdu.functionCode);
  out->insert(out->end(), pdu.payload.begin(), pdu.payload.end());
  uint16_t crc = Crc16(std::span(*out).subspan(first));
  // Low byte first, unlike the big-endian MBAP fields: 0xcdc5 goes out as c5 cd.
  out->push_back(static_cast<uint8_t>(crc));
  out->push_back(static_cast<uint8_t>(crc >> 8));
}

int RTUResponseTailLength(uint8_t fc, uint8_t third) {
  for (const auto& row : kRTUTails)
    if (row.fc == fc) return row.tail == kByteCount ? third : row.tail;
  return -1;
}

Result<Pdu> ReadRTUFrame(Link& link, const Logger& log) {
  std::array<uint8_t, kMaxRTUFrame> buf;
  // RTU has no length field; unit id, function code and the third byte are enough to work out the
  // rest.
  auto r = ReadFull(link, std::span(buf).first(3));
  if (r.n > 0 && r.n < 3) return ErrShortFrame();
  if (r.err) return r.err;
  int tail = RTUResponseTailLength(buf[1], buf[2]);
  if (tail < 0) return ErrProtocolError();
  const size_t need = static_cast<size_t>(tail) + 2;
  // A byte count can reach 255, but 3 + 251 + 2 already fills the 256-byte buffer, so 252 and up
  // are refused before reading.
  if (3 + need > kMaxRTUFrame) return ErrProtocolError();
  r = ReadFull(link, std::span(buf).subspan(3, need));
  // An early end falls through, so that the count is logged and reported as a short frame.
  if (r.err && !Is(r.err, ErrUnexpectedEndOfStream())) return r.err;
  if (r.n != need) {
    log.Warningf("expected {} bytes, received {}", need, r.n);
    return ErrShortFrame();
  }
  const size_t total = 3 + need;
  Crc crc;
  crc.Init();
  crc.Add(std::span(buf).first(total - 2));
  if (!crc.IsEqual(buf[total - 2], buf[total - 1])) return ErrBadCRC();
  Pdu p;
  p.unitId = buf[0];
  p.functionCode = buf[1];
  // The payload keeps the third byte, so it begins with the byte count or exception code and is
  // four bytes shorter than the frame.
  p.payload.assign(buf.begin() + 2, buf.begin() + static_cast<long>(total - 2));
  return p;
}

RTUTiming RTUTimingFor(unsigned speed) {
  RTUTiming t;
  // Eleven bits in nanoseconds, truncated: 9600 baud gives 1145833. A speed of zero would divide
  // by zero.
  t.t1 = std::chrono::nanoseconds(11'000'000'000LL / static_cast<long long>(speed));
  // Modbus over Serial Line 1.02 section 2.5.1.1: fixed 1.75 ms above 19200 baud.
  t.t35 = speed >= 19200 ? std::chrono::nanoseconds(1'750'000) : t.t1 * 35 / 10;
  return t;
}

}  // namespace kel::platform::modbus
