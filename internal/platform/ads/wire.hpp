// AMS/TCP and ADS on the wire (a platform layer: knows nothing of Kelvanor): the frame,
// the reply reader and the ADS error codes. No lock, no state: the driver, its fake device
// and the fuzz entry point share it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::ads {

// An AMS Net ID: six bytes, written 192.168.1.20.1.1.
using NetID = std::array<uint8_t, 6>;

// Command ids.
inline constexpr uint16_t kCmdRead = 2;
inline constexpr uint16_t kCmdWrite = 3;
inline constexpr uint16_t kCmdReadState = 4;
inline constexpr uint16_t kCmdReadWrite = 9;

// Index groups.
inline constexpr uint32_t kGroupHandleByName = 0xF003;
inline constexpr uint32_t kGroupValueByHandle = 0xF005;
inline constexpr uint32_t kGroupReleaseHandle = 0xF006;
inline constexpr uint32_t kGroupUpload = 0xF00B;
inline constexpr uint32_t kGroupUploadInfo = 0xF00C;
inline constexpr uint32_t kGroupSumRead = 0xF080;

// ADS codes the driver acts on.
inline constexpr uint32_t kErrServiceNotSupported = 0x701;
inline constexpr uint32_t kErrSymbolNotFound = 0x710;
inline constexpr uint32_t kErrSymbolVersionInvalid = 0x711;

// The AMS/TCP header (6) plus the AMS header (32).
inline constexpr size_t kHeaderSize = 38;
// Bounds of the AMS/TCP length of a reply (the AMS header and the data).
inline constexpr uint32_t kMinAmsLength = 32;
inline constexpr uint32_t kMaxAmsLength = 32u << 20;
// State flags: a request over TCP; the response bit.
inline constexpr uint16_t kStateRequest = 0x0004;
inline constexpr uint16_t kStateResponse = 0x0001;

// Little-endian fields.
uint16_t U16(std::span<const uint8_t> b, size_t off);
uint32_t U32(std::span<const uint8_t> b, size_t off);
void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);

struct AmsHeader {
  NetID target{};
  uint16_t targetPort = 0;
  NetID source{};
  uint16_t sourcePort = 0;
  uint16_t command = 0;
  uint16_t state = 0;
  uint32_t dataLength = 0;
  uint32_t errorCode = 0;
  uint32_t invoke = 0;
};

// The whole frame: AMS/TCP header (length = 32 + data), h with its data length set, data.
std::vector<uint8_t> BuildFrame(const AmsHeader& h, std::span<const uint8_t> data);
// The AMS header of a frame's bytes 6..37 (b holds at least 38 bytes).
AmsHeader ParseAmsHeader(std::span<const uint8_t> b);

// An ADS (or AMS) error code as an error: "ADS error 0x%X".
struct AdsError final : ErrorValue {
  uint32_t code = 0;
  explicit AdsError(uint32_t c) : code(c) {}
  std::string Text() const override;
};
kel::Err NewAdsError(uint32_t code);
// The code of the first AdsError in err's chain; false when there is none.
bool AdsCodeOf(const kel::Err& err, uint32_t* code);
// 0x6, 0x7, 0x12 and 0x745: the codes that fail a whole call.
bool IsLinkCode(uint32_t code);

const kel::Err& ErrNotAms();         // "the device did not answer in AMS/TCP"
const kel::Err& ErrShortReply();     // "short ADS reply"
const kel::Err& ErrShortSumReply();  // "short ADS sum reply"
const kel::Err& ErrNotConnected();   // "not connected"

const kel::Err& ErrLongReply();  // "ADS reply longer than its request can be answered"

// The most data bytes (result code included) a reply to command cmd can carry; readLength
// is what a read or read-write asks for.
uint32_t ReplyLimit(uint16_t cmd, uint32_t readLength = 0);

// Reads frames until the reply to invoke: frames without the response bit or with
// another invoke id are skipped (the connection's deadline ends the wait). Gives the
// reply's data after its result code, or the AMS error, ADS result, short reply, a reply
// of more than limit data bytes (ErrLongReply, see ReplyLimit) or framing failure.
Result<std::vector<uint8_t>> ReadReply(platform::netx::Conn& conn, uint32_t invoke, uint32_t limit);

}  // namespace kel::platform::ads
