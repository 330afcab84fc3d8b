// S7comm PDU encoding and decoding.
#include "internal/platform/s7/pdu.hpp"

#include "internal/platform/s7/bytes.hpp"

namespace kel::platform::s7 {

namespace {

using detail::get16;
using detail::put16;

// Builds S7 jobs and replies as byte vectors and parses them again with bounds checks. An encoder
// starts with header, appends its parameters and then its data, and calls finish last, because the
// two lengths are known only then. The reply decoders pass through DecodeAckHeader, which proves
// that the announced blocks lie inside the PDU before ackParams and ackData cut them out. The job
// decoders work at fixed offsets from kJobHeader and check sizes themselves. Numbers are
// big-endian.
void set16(std::vector<uint8_t>& b, size_t at, size_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Header of the given type with zero lengths; acknowledgements carry error class and
// code too. Lengths are set once the body is known.
std::vector<uint8_t> header(MsgType t, uint16_t ref) {
  std::vector<uint8_t> b{kProtocolID, static_cast<uint8_t>(t), 0, 0};
  put16(b, ref);
  // Places for the parameter length at byte 6 and the data length at byte 8, which finish fills
  // in.
  put16(b, 0);
  put16(b, 0);
  // These two bytes make an acknowledgement's header 12 bytes long, against 10 for a job, so
  // finish needs the matching header length.
  if (t == MsgType::Ack || t == MsgType::AckData) b.insert(b.end(), {0, 0});
  return b;
}

void finish(std::vector<uint8_t>& b, size_t headerLen, size_t paramLen) {
  set16(b, 6, paramLen);
  // What is neither header nor parameters counts as data: a 20-byte read reply gives 20 - 12 - 2 =
  // 6.
  set16(b, 8, b.size() - headerLen - paramLen);
}

// Writes exactly 12 bytes. The request encoders and both job decoders rely on that size in their
// 12 * n arithmetic.
void putItem(std::vector<uint8_t>& b, const ItemSpec& it) {
  b.insert(b.end(), {0x12, 0x0A, 0x10, it.transport});
  put16(b, it.amount);
  put16(b, it.db);
  b.push_back(it.area);
  // The address is a 24-bit count of bits, high byte first: byte 8 of a block is 64, sent as 00 00
  // 40. Higher bits of addr are dropped.
  b.push_back(static_cast<uint8_t>(it.addr >> 16));
  b.push_back(static_cast<uint8_t>(it.addr >> 8));
  b.push_back(static_cast<uint8_t>(it.addr));
}

// The parameter block of an acknowledgement after a checked header.
Result<std::span<const uint8_t>> ackParams(std::span<const uint8_t> pdu) {
  auto h = DecodeAckHeader(pdu);
  if (!h) return h.err();
  return pdu.subspan(kAckHeader, h->paramLen);
}

Result<std::span<const uint8_t>> ackData(std::span<const uint8_t> pdu) {
  auto h = DecodeAckHeader(pdu);
  if (!h) return h.err();
  return pdu.subspan(kAckHeader + h->paramLen, h->dataLen);
}

}  // namespace

size_t DataBytes(uint8_t transport, uint16_t len) {
  switch (transport) {
    case kDataBit:
    case kDataByte:
    case 0x05:  // INTEGER
      // Lengths of these transports count bits and are rounded up to whole bytes: 1 gives 1, 9
      // gives 2 and 32 gives 4.
      return (size_t{len} + 7) / 8;
    default:
      return len;
  }
}

std::vector<uint8_t> EncodeSetupRequest(uint16_t ref, const SetupParams& p) {
  auto b = header(MsgType::Job, ref);
  b.insert(b.end(), {kFnSetup, 0x00});
  put16(b, p.amqCalling);
  put16(b, p.amqCalled);
  put16(b, p.pdu);
  finish(b, kJobHeader, 8);
  return b;
}

std::vector<uint8_t> EncodeReadRequest(uint16_t ref, std::span<const ItemSpec> items) {
  auto b = header(MsgType::Job, ref);
  b.push_back(kFnReadVar);
  // The count has one byte on the wire, so callers must stay below 256 items.
  b.push_back(static_cast<uint8_t>(items.size()));
  for (const ItemSpec& it : items) putItem(b, it);
  finish(b, kJobHeader, 2 + 12 * items.size());
  return b;
}

std::vector<uint8_t> EncodeWriteRequest(uint16_t ref, std::span<const ItemSpec> items,
                                        std::span<const DataItem> data) {
  auto b = header(MsgType::Job, ref);
  b.push_back(kFnWriteVar);
  b.push_back(static_cast<uint8_t>(items.size()));
  for (const ItemSpec& it : items) putItem(b, it);
  // data[i] belongs to items[i]. All item addresses come first as parameters, and the values
  // follow in the same order as data.
  for (size_t i = 0; i < data.size(); ++i) {
    const DataItem& d = data[i];
    b.push_back(0);
    b.push_back(d.transport);
    // Byte data announces its length in bits, so 3 bytes are sent as 24. Other transports announce
    // the number of bytes held in data, which is 1 for a single bit.
    put16(b, static_cast<uint16_t>(d.transport == kDataByte ? d.data.size() * 8 : d.data.size()));
    b.insert(b.end(), d.data.begin(), d.data.end());
    // The fill byte makes the next item start at an even offset. It belongs to no item's length,
    // and the last item gets none.
    if (d.data.size() % 2 == 1 && i + 1 < data.size()) b.push_back(0);
  }
  finish(b, kJobHeader, 2 + 12 * items.size());
  return b;
}

Result<Header> DecodeAckHeader(std::span<const uint8_t> pdu) {
  if (pdu.size() < kAckHeader) return Err::Newf("invalid PDU: {} bytes", pdu.size());
  if (pdu[0] != kProtocolID) return Err::Newf("invalid PDU: protocol id 0x{:02X}", pdu[0]);
  Header h;
  h.type = static_cast<MsgType>(pdu[1]);
  if (h.type != MsgType::Ack && h.type != MsgType::AckData)
    return Err::Newf("invalid PDU: message type {} is no acknowledgement", pdu[1]);
  h.pduRef = get16(pdu, 4);
  h.paramLen = get16(pdu, 6);
  h.dataLen = get16(pdu, 8);
  // A refused job still decodes successfully here; the caller has to look at the error class and
  // code.
  h.errClass = pdu[10];
  h.errCode = pdu[11];
  // Bytes beyond the announced lengths are tolerated, but lengths that reach past the PDU are not.
  // This check is what keeps the slices in ackParams and ackData within bounds.
  if (kAckHeader + size_t{h.paramLen} + h.dataLen > pdu.size())
    return Err::Newf("invalid PDU: lengths {} + {} past its {} bytes", h.paramLen, h.dataLen,
                     pdu.size());
  return h;
}

Result<SetupParams> DecodeSetupReply(std::span<const uint8_t> pdu) {
  auto p = ackParams(pdu);
  if (!p) return p.err();
  if (p->size() < 8 || (*p)[0] != kFnSetup) return Err::New("invalid PDU: no setup reply");
  // The values start at 2, behind the function code and a zero byte.
  return SetupParams{get16(*p, 2), get16(*p, 4), get16(*p, 6)};
}

// Returns one entry per requested item, in request order. An item the CPU refused keeps its return
// code and empty data without failing the call, while a malformed layout fails the whole reply.
Result<std::vector<DataItem>> DecodeReadReply(std::span<const uint8_t> pdu, size_t count) {
  auto p = ackParams(pdu);
  if (!p) return p.err();
  if (p->size() < 2 || (*p)[0] != kFnReadVar) return Err::New("invalid PDU: no read reply");
  // Items are matched to the request by position alone, so a different count would make the
  // assignment meaningless.
  if ((*p)[1] != count) return Err::Newf("invalid PDU: {} items for {}", (*p)[1], count);
  auto d = ackData(pdu);
  if (!d) return d.err();
  std::vector<DataItem> out;
  out.reserve(count);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (at + 4 > d->size()) return Err::Newf("invalid PDU: data item {} missing", i + 1);
    DataItem it;
    it.returnCode = (*d)[at];
    it.transport = (*d)[at + 1];
    // A failed item carries no data, whatever its length field says (CPUs put a
    // length there too).
    const size_t n =
        it.returnCode == kReturnSuccess ? DataBytes(it.transport, get16(*d, at + 2)) : 0;
    at += 4;
    if (at + n > d->size()) return Err::Newf("invalid PDU: data item {} past the end", i + 1);
    it.data.assign(d->begin() + at, d->begin() + at + n);
    at += n;
    // Skips the fill byte. Should that step past the end, the size check of the next round reports
    // the item as missing.
    if (n % 2 == 1 && i + 1 < count) ++at;
    out.push_back(std::move(it));
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeWriteReply(std::span<const uint8_t> pdu, size_t count) {
  auto p = ackParams(pdu);
  if (!p) return p.err();
  if (p->size() < 2 || (*p)[0] != kFnWriteVar) return Err::New("invalid PDU: no write reply");
  if ((*p)[1] != count) return Err::Newf("invalid PDU: {} items for {}", (*p)[1], count);
  auto d = ackData(pdu);
  if (!d) return d.err();
  if (d->size() < count) return Err::New("invalid PDU: return codes missing");
  // Write replies hold one bare return code per item, with no item heads; further bytes are
  // ignored.
  return std::vector<uint8_t>(d->begin(), d->begin() + count);
}

// Yields 0 when the PDU is too short, which a caller cannot tell from a reference that really is
// 0.
uint16_t RequestRef(std::span<const uint8_t> pdu) { return pdu.size() < 6 ? 0 : get16(pdu, 4); }

uint8_t RequestFunction(std::span<const uint8_t> pdu) { return pdu.size() < 11 ? 0 : pdu[10]; }

Result<SetupParams> DecodeSetupRequest(std::span<const uint8_t> pdu) {
  if (pdu.size() < kJobHeader + 8 || pdu[0] != kProtocolID || pdu[10] != kFnSetup)
    return Err::New("invalid PDU: no setup communication");
  return SetupParams{get16(pdu, 12), get16(pdu, 14), get16(pdu, 16)};
}

Result<std::vector<ItemSpec>> DecodeRequestItems(std::span<const uint8_t> pdu) {
  if (pdu.size() < kJobHeader + 2) return Err::New("invalid PDU: no item count");
  const size_t count = pdu[11];
  // Checked before the loop, so each 12-byte slice below lies inside the PDU. A count of 2 needs
  // 10 + 2 + 24 = 36 bytes.
  if (kJobHeader + 2 + 12 * count > pdu.size())
    return Err::Newf("invalid PDU: {} items in {} bytes", count, pdu.size());
  std::vector<ItemSpec> out;
  out.reserve(count);
  for (size_t j = 0; j < count; ++j) {
    const auto it = pdu.subspan(kJobHeader + 2 + 12 * j, 12);
    // The offsets mirror putItem: transport at 3, amount at 4, block number at 6, area at 8 and
    // the 24-bit address from 9.
    out.push_back(ItemSpec{it[3], get16(it, 4), get16(it, 6), it[8],
                           uint32_t{it[9]} << 16 | uint32_t{it[10]} << 8 | it[11]});
  }
  return out;
}

Result<std::vector<DataItem>> DecodeWriteData(std::span<const uint8_t> pdu, size_t count) {
  // The data begins right behind the item list, so count must be the number of items in this same
  // job; another value would start reading at the wrong place.
  size_t at = kJobHeader + 2 + 12 * count;
  std::vector<DataItem> out;
  out.reserve(count);
  for (size_t j = 0; j < count; ++j) {
    if (at + 4 > pdu.size()) return Err::Newf("invalid PDU: data item {} missing", j + 1);
    DataItem d;
    d.returnCode = pdu[at];
    d.transport = pdu[at + 1];
    const uint16_t len = get16(pdu, at + 2);
    const size_t n = d.transport == kDataByte ? len / 8 : len;
    if (at + 4 + n > pdu.size()) return Err::Newf("invalid PDU: data item {} past the end", j + 1);
    d.data.assign(pdu.begin() + at + 4, pdu.begin() + at + 4 + n);
    // Steps over the fill byte of an odd item. After the last item there may be none, but the
    // position is not used again then.
    at += 4 + n + n % 2;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<uint8_t> EncodeSetupReply(uint16_t ref, const SetupParams& p) {
  auto b = header(MsgType::AckData, ref);
  b.insert(b.end(), {kFnSetup, 0x00});
  put16(b, p.amqCalling);
  put16(b, p.amqCalled);
  put16(b, p.pdu);
  finish(b, kAckHeader, 8);
  return b;
}

std::vector<uint8_t> EncodeReadReply(uint16_t ref, std::span<const DataItem> items) {
  auto b = header(MsgType::AckData, ref);
  b.push_back(kFnReadVar);
  b.push_back(static_cast<uint8_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    const DataItem& it = items[i];
    const bool ok = it.returnCode == kReturnSuccess;
    // A failed item is written as its return code and three zero bytes, even if the caller left
    // data in it.
    const size_t n = ok ? it.data.size() : 0;
    b.push_back(it.returnCode);
    b.push_back(ok ? it.transport : 0);
    const bool bits = it.transport == kDataBit || it.transport == kDataByte;
    // A bit item announces 1, byte data its size in bits (4 bytes give 32), and the rest their
    // size in bytes.
    put16(b, static_cast<uint16_t>(!ok ? 0 : it.transport == kDataBit ? 1 : bits ? n * 8 : n));
    if (ok) b.insert(b.end(), it.data.begin(), it.data.end());
    if (n % 2 == 1 && i + 1 < items.size()) b.push_back(0);
  }
  // Just the function and the count are parameters; the item heads and values count as data.
  finish(b, kAckHeader, 2);
  return b;
}

std::vector<uint8_t> EncodeWriteReply(uint16_t ref, std::span<const uint8_t> codes) {
  auto b = header(MsgType::AckData, ref);
  b.push_back(kFnWriteVar);
  b.push_back(static_cast<uint8_t>(codes.size()));
  b.insert(b.end(), codes.begin(), codes.end());
  finish(b, kAckHeader, 2);
  return b;
}

std::vector<uint8_t> EncodeErrorReply(uint16_t ref, uint8_t function, uint8_t errClass,
                                      uint8_t errCode) {
  auto b = header(MsgType::AckData, ref);
  // Overwrites the two zeros that header put behind the lengths of an acknowledgement.
  b[10] = errClass;
  b[11] = errCode;
  b.push_back(function);
  b.push_back(0);
  // The reply has 14 bytes, so the data length comes out as 0.
  finish(b, kAckHeader, 2);
  return b;
}

}  // namespace kel::platform::s7
