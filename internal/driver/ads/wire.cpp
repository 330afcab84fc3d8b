// AMS/TCP frames, the reply reader, ADS codes as driver errors, data sizes and the
// symbol table.
#include "internal/driver/ads/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kel::driver::ads {

// Reads two bytes, low byte first, without a range check: the caller must make sure that off + 1
// lies inside b. Bytes 0x53 0x03 give 0x0353, which is 851.
uint16_t U16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

uint32_t U32(std::span<const uint8_t> b, size_t off) {
  // Each byte is widened before its shift. Left as a promoted int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The order of the appends is the wire layout and must stay in step with the offsets in
// ParseAmsHeader.
std::vector<uint8_t> BuildFrame(const AmsHeader& h, std::span<const uint8_t> data) {
  std::vector<uint8_t> f;
  f.reserve(kHeaderSize + data.size());
  PutU16(f, 0);
  // This length leaves out the six bytes written up to here: 4 bytes of data give 36 in a frame of
  // 42 bytes.
  PutU32(f, static_cast<uint32_t>(32 + data.size()));
  f.insert(f.end(), h.target.begin(), h.target.end());
  PutU16(f, h.targetPort);
  f.insert(f.end(), h.source.begin(), h.source.end());
  PutU16(f, h.sourcePort);
  PutU16(f, h.command);
  PutU16(f, h.state);
  // The length comes from data itself; h.dataLength is not used when building.
  PutU32(f, static_cast<uint32_t>(data.size()));
  PutU32(f, h.errorCode);
  PutU32(f, h.invoke);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Needs at least 38 bytes in b, since the last field ends at offset 37. The first six bytes are
// skipped here; ReadReply takes the frame length from them itself.
AmsHeader ParseAmsHeader(std::span<const uint8_t> b) {
  AmsHeader h;
  std::copy_n(b.begin() + 6, 6, h.target.begin());
  h.targetPort = U16(b, 12);
  std::copy_n(b.begin() + 14, 6, h.source.begin());
  h.sourcePort = U16(b, 20);
  h.command = U16(b, 22);
  h.state = U16(b, 24);
  h.dataLength = U32(b, 26);
  h.errorCode = U32(b, 30);
  h.invoke = U32(b, 34);
  return h;
}

std::string AdsError::Text() const { return fmt::format("ADS error 0x{:X}", code); }

kel::Err NewAdsError(uint32_t code) { return kel::Err::Of(AdsError(code)); }

// As also searches the causes, so the code is found behind the driver error that Wrapped puts
// around it. Without an AdsError, *code stays untouched.
bool AdsCodeOf(const kel::Err& err, uint32_t* code) {
  const auto* a = As<AdsError>(err);
  if (!a) return false;
  *code = a->code;
  return true;
}

// The shared driver code cannot replace this test: kCodes turns 0x12 into DEVICE_FAILURE, which
// counts as answered, yet it is a link code here.
bool IsLinkCode(uint32_t code) {
  return code == 0x6 || code == 0x7 || code == 0x12 || code == 0x745;
}

namespace {

struct CodeRow {
  uint32_t code;
  std::string_view driverCode;
  std::string_view sentence;
};

constexpr std::string_view kNotReady = "The PLC is not ready: it may be stopped or in config mode.";

// The driver code of a row also decides whether the failure counts as answered: 0x707 becomes
// DEVICE_BUSY, which does, and 0x745 becomes TIMEOUT, which does not.
constexpr CodeRow kCodes[] = {
    {0x6, kCodeHostUnreachable,
     "Nothing listens on that AMS port. Check the port: 851 is the first PLC of TwinCAT 3, 801 "
     "of TwinCAT 2."},
    {0x7, kCodeHostUnreachable,
     "The AMS Net ID is not known. Check it, and that this computer has an AMS route to the "
     "PLC."},
    {0x12, kCodeDeviceFailure, "The AMS port is closed: the PLC program may not be running."},
    {0x701, kCodeNotSupported, "The PLC does not offer this ADS service."},
    {0x702, kCodeIllegalDataAddress, "The PLC refused the address."},
    {0x703, kCodeIllegalDataAddress, "The PLC refused the address."},
    {0x704, kCodeNotSupported, "The PLC refused access: the symbol is read-only or protected."},
    {0x705, kCodeIllegalDataValue,
     "The size does not match the PLC: check the tag's data type or length."},
    {0x706, kCodeIllegalDataValue, "The PLC refused the value."},
    {0x707, kCodeDeviceBusy, kNotReady},
    {0x708, kCodeDeviceBusy, kNotReady},
    {0x709, kCodeDeviceBusy, kNotReady},
    {0x712, kCodeDeviceBusy, kNotReady},
    {0x710, kCodeIllegalDataAddress, "The PLC has no such symbol. Check the name in TwinCAT."},
    {0x711, kCodeDeviceBusy, "The PLC program has changed: the symbol must be looked up again."},
    {0x745, kCodeTimeout, "The PLC timed out."},
};

}  // namespace

// Starts from a general answer and replaces it when kCodes has a row: 0x710 gives
// ILLEGAL_DATA_ADDRESS, while an unlisted 0x7FF stays DEVICE_FAILURE with the number in its
// sentence. The raw code travels along as the cause, for AdsCodeOf.
kel::Err Wrapped(uint32_t code, std::string_view address) {
  std::string driverCode(kCodeDeviceFailure);
  std::string sentence = fmt::format("The PLC answered with ADS error 0x{:X}.", code);
  for (const auto& row : kCodes) {
    if (row.code != code) continue;
    driverCode = row.driverCode;
    sentence = row.sentence;
    break;
  }
  std::string msg = address.empty() ? sentence : fmt::format("{}: {}", address, sentence);
  return NewError(std::move(driverCode), std::move(msg), NewAdsError(code));
}

// Built on the first call and then handed out by reference, so callers get one and the same error
// to compare with Is. The errors below work alike.
const kel::Err& ErrNotAms() {
  static const kel::Err e = kel::Err::New("the device did not answer in AMS/TCP");
  return e;
}
const kel::Err& ErrShortReply() {
  static const kel::Err e = kel::Err::New("short ADS reply");
  return e;
}
const kel::Err& ErrShortSumReply() {
  static const kel::Err e = kel::Err::New("short ADS sum reply");
  return e;
}
const kel::Err& ErrNotConnected() {
  static const kel::Err e = kel::Err::New("not connected");
  return e;
}

const kel::Err& ErrLongReply() {
  static const kel::Err e = kel::Err::New("ADS reply longer than its request can be answered");
  return e;
}

// Upper bound for the data behind the AMS header, passed to ReadReply as its limit. A shorter
// reply still passes, such as one that carries only a result.
uint32_t ReplyLimit(uint16_t cmd, uint32_t readLength) {
  switch (cmd) {
    case kCmdRead:
    case kCmdReadWrite:
      // The cap comes before the addition: a readLength of 0xFFFFFFFF plus 8 would wrap round to 7
      // and refuse good replies.
      return 8 + std::min(readLength, kMaxAmsLength);  // result, length, the data
    case kCmdReadState:
      return 8;  // result, ADS state, device state
    default:
      return 4;  // the result alone
  }
}

namespace {

// Reads and drops n bytes through a small buffer.
kel::Err skip(netx::Conn& conn, size_t n) {
  uint8_t buf[4096];
  while (n > 0) {
    // Never asks for more than is left, so the next frame is not touched: 5000 bytes go as 4096
    // and then 904.
    const size_t k = std::min(n, sizeof buf);
    if (auto r = netx::ReadFull(conn, std::span(buf, k)); r.err) return r.err;
    n -= k;
  }
  return {};
}

}  // namespace

// Reads frames until one has the response bit and the awaited invoke number. Other frames are read
// to their end, so that the next read starts at a header. After ErrNotAms or ErrLongReply the rest
// of the frame is still unread, and the connection no longer stands at a frame start.
Result<std::vector<uint8_t>> ReadReply(netx::Conn& conn, uint32_t invoke, uint32_t limit) {
  uint8_t head[kHeaderSize];
  for (;;) {
    auto r = netx::ReadFull(conn, head);
    if (r.err) return r.err;
    const uint32_t length = U32(head, 2);
    // Must come before the subtraction: an unchecked length of 31 would wrap to 0xFFFFFFFF.
    if (length < kMinAmsLength || length > kMaxAmsLength) return ErrNotAms();
    const size_t size = length - 32;
    const AmsHeader h = ParseAmsHeader(head);
    const bool ours = (h.state & kStateResponse) != 0 && h.invoke == invoke;
    // Only the reply awaited takes memory, and no more than its request can be answered
    // with: a header alone cannot make the reader hold megabytes.
    Err e;
    std::vector<uint8_t> data;
    if (!ours) {
      e = skip(conn, size);
    } else if (size > limit) {
      return ErrLongReply();
    } else {
      data.resize(size);
      e = netx::ReadFull(conn, data).err;
    }
    // The header has already been read, so an end of stream here cuts a frame in two. An end met
    // while reading the header is passed on as it is.
    if (e) return Is(e, netx::ErrEndOfStream()) ? netx::ErrUnexpectedEndOfStream() : e;
    if (!ours) continue;
    // Looked at before the size, or a reply with a header error and no data would be reported as
    // merely short.
    if (h.errorCode != 0) return NewAdsError(h.errorCode);
    if (data.size() < 4) return ErrShortReply();
    if (uint32_t result = U32(data, 0); result != 0) return NewAdsError(result);
    // Drops only the result; the data of a read still begins with its own length field.
    data.erase(data.begin(), data.begin() + 4);
    return data;
  }
}

// Sizes are in bytes, not codec words: a BOOL takes one byte here but a whole word in ToWords. A
// STRING gets one byte more than its characters, so length 80 gives 81.
Result<uint32_t> DataSize(const Item& item) {
  const std::string& t = item.DataType.Name();
  if (t == "BOOL") return 1u;
  if (t == "INT16" || t == "UINT16") return 2u;
  if (t == "INT32" || t == "UINT32" || t == "FLOAT32") return 4u;
  if (t == "INT64" || t == "UINT64" || t == "FLOAT64") return 8u;
  // A string length beyond what the PLC can hold is refused as not fitting ADS.
  if (t == "STRING" && item.StringLength >= 0 && item.StringLength < (1 << 20))
    return static_cast<uint32_t>(item.StringLength + 1);
  return kel::Err::Newf("data type {} is not supported for ADS", t);
}

namespace {

// The PLC type names of the browse list and their codec types.
std::string_view codecType(const std::string& plcType) {
  struct Row {
    std::string_view plc, codec;
  };
  static constexpr Row rows[] = {
      {"BOOL", "BOOL"},    {"INT", "INT16"},    {"UINT", "UINT16"},  {"WORD", "UINT16"},
      {"DINT", "INT32"},   {"UDINT", "UINT32"}, {"DWORD", "UINT32"}, {"LINT", "INT64"},
      {"ULINT", "UINT64"}, {"LWORD", "UINT64"}, {"REAL", "FLOAT32"}, {"LREAL", "FLOAT64"},
  };
  for (const auto& r : rows)
    if (r.plc == plcType) return r.codec;
  // Matches at the start only, so STRING(80) is taken and WSTRING(80) is not.
  if (plcType.rfind("STRING", 0) == 0) return "STRING";
  return {};
}

}  // namespace

// Entries that cannot be used are left out, and a broken length ends the walk; what was gathered
// so far is still returned, without an error.
std::vector<BrowseNode> ParseSymbols(std::span<const uint8_t> table) {
  std::vector<BrowseNode> nodes;
  size_t pos = 0;
  while (table.size() - pos >= 30) {
    const auto entry = table.subspan(pos);
    const uint32_t length = U32(entry, 0);
    // The lower bound makes each round move forward, as a length of 0 would loop for ever. The
    // upper bound keeps pos within the table, so the subtraction in the loop condition cannot
    // wrap.
    if (length < 30 || length > entry.size()) break;
    const uint32_t size = U32(entry, 12);
    const size_t nameLen = U16(entry, 24);
    const size_t typeLen = U16(entry, 26);
    // 30 fixed bytes, the name, one byte between, then the type: a name of 6 and a type of 4 need
    // 41.
    if (length >= nameLen + typeLen + 31) {
      std::string name(reinterpret_cast<const char*>(entry.data()) + 30, nameLen);
      std::string type(reinterpret_cast<const char*>(entry.data()) + 30 + nameLen + 1, typeLen);
      for (char& c : type)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      const std::string_view codec = codecType(type);
      if (!codec.empty() && !Parse(name)) {
        BrowseNode n;
        n.Address = name;
        n.Name = name;
        n.DataType = std::string(codec);
        n.Writable = true;
        // The inverse of DataSize: size 81 gives 80 characters. Sizes 0 and 1 give 0, and anything
        // from 252 up is held at 250.
        if (codec == "STRING") n.StringLength = size < 2 ? 0 : size < 252 ? size - 1 : 250;
        nodes.push_back(std::move(n));
      }
    }
    pos += length;
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const BrowseNode& a, const BrowseNode& b) { return a.Address < b.Address; });
  return nodes;
}

}  // namespace kel::driver::ads
