// S7comm PDUs (the user data of a COTP data transfer): the header with its PDU
// reference, setup communication, read var and write var, in both directions. Pure
// functions; the sizes of whole frames (TPKT and COTP included) are given here too,
// since a CPU's PDU length bounds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/core/err.hpp"

namespace kel::platform::s7 {

inline constexpr uint8_t kProtocolID = 0x32;

enum class MsgType : uint8_t { Job = 1, Ack = 2, AckData = 3, UserData = 7 };

inline constexpr uint8_t kFnSetup = 0xF0;
inline constexpr uint8_t kFnReadVar = 0x04;
inline constexpr uint8_t kFnWriteVar = 0x05;

// Areas.
inline constexpr uint8_t kAreaInputs = 0x81;
inline constexpr uint8_t kAreaOutputs = 0x82;
inline constexpr uint8_t kAreaFlags = 0x83;
inline constexpr uint8_t kAreaDB = 0x84;

// Transport sizes of a request item.
inline constexpr uint8_t kTransportBit = 0x01;
inline constexpr uint8_t kTransportByte = 0x02;
// Transport sizes of a data item.
inline constexpr uint8_t kDataBit = 0x03;
inline constexpr uint8_t kDataByte = 0x04;  // length counted in bits
inline constexpr uint8_t kDataOctets = 0x09;

// Return codes of a data item.
inline constexpr uint8_t kReturnSuccess = 0xFF;
inline constexpr uint8_t kReturnAddressOutOfRange = 0x05;
inline constexpr uint8_t kReturnInvalidTransportSize = 0x06;
inline constexpr uint8_t kReturnDataSizeMismatch = 0x07;
inline constexpr uint8_t kReturnObjectDoesNotExist = 0x0A;

// Bytes of the S7 header of a job and of an acknowledgement (which adds error class
// and code).
inline constexpr size_t kJobHeader = 10;
inline constexpr size_t kAckHeader = 12;
// Most items of one read var or write var job.
inline constexpr size_t kMaxItems = 20;

// Whole frames: TPKT, COTP data header, S7 header, parameters and data.
constexpr size_t ReadRequestFrame(size_t items) { return 19 + 12 * items; }
// A read reply's bytes for a data item of n bytes, with the fill byte counted.
constexpr size_t ReadReplyItem(size_t n) { return n + n % 2 + 4; }
inline constexpr size_t kReadReplyBase = 21;
// A write request of one item of n data bytes.
constexpr size_t WriteRequestFrame(size_t n) { return 35 + n; }

struct Header {
  MsgType type = MsgType::Job;
  uint16_t pduRef = 0;
  uint16_t paramLen = 0;
  uint16_t dataLen = 0;
  uint8_t errClass = 0;  // acknowledgements only
  uint8_t errCode = 0;
};

// One item of a read var or write var request.
struct ItemSpec {
  uint8_t transport = kTransportByte;
  uint16_t amount = 0;
  uint16_t db = 0;
  uint8_t area = 0;
  uint32_t addr = 0;  // in bits: byte * 8 + bit (24 bits on the wire)

  bool operator==(const ItemSpec&) const = default;
};

// One data item of a read reply or a write request.
struct DataItem {
  uint8_t returnCode = kReturnSuccess;
  uint8_t transport = kDataByte;
  std::vector<uint8_t> data;

  bool operator==(const DataItem&) const = default;
};

struct SetupParams {
  uint16_t amqCalling = 1;
  uint16_t amqCalled = 1;
  uint16_t pdu = 0;
};

// --- Client side: requests out, replies in ------------------------------------------

std::vector<uint8_t> EncodeSetupRequest(uint16_t ref, const SetupParams& p);
std::vector<uint8_t> EncodeReadRequest(uint16_t ref, std::span<const ItemSpec> items);
// Data items are sent with their transport and data; a BYTE item's length goes out in
// bits, any other in bytes.
std::vector<uint8_t> EncodeWriteRequest(uint16_t ref, std::span<const ItemSpec> items,
                                        std::span<const DataItem> data);

// The header of an acknowledgement of either kind. Fails on a PDU that is not S7, is
// not an acknowledgement, or whose lengths run past its end.
Result<Header> DecodeAckHeader(std::span<const uint8_t> pdu);
// The parameters of a setup reply (the header already checked).
Result<SetupParams> DecodeSetupReply(std::span<const uint8_t> pdu);
// The data items of a read reply, one per request item (count items expected).
Result<std::vector<DataItem>> DecodeReadReply(std::span<const uint8_t> pdu, size_t count);
// The return codes of a write reply (count items expected).
Result<std::vector<uint8_t>> DecodeWriteReply(std::span<const uint8_t> pdu, size_t count);

// --- Server side: requests in, replies out ------------------------------------------

// The PDU reference of a job (bytes 4..5); 0 for a PDU shorter than that.
uint16_t RequestRef(std::span<const uint8_t> pdu);
// The function of a job (byte 10); 0 for a shorter PDU.
uint8_t RequestFunction(std::span<const uint8_t> pdu);
// The proposal of a setup communication job.
Result<SetupParams> DecodeSetupRequest(std::span<const uint8_t> pdu);
// The request items of a read var or write var job: the count at byte 11, item j at
// 12 + 12 j. Fails when the count promises more items than the PDU holds.
Result<std::vector<ItemSpec>> DecodeRequestItems(std::span<const uint8_t> pdu);
// The data items of a write var job after its count request items. The length is in
// bits for transport size 0x04 (rounded down to bytes), in bytes for any other; the
// next item follows after a fill byte when the length is odd. Fails when an item runs
// past the end of the PDU.
Result<std::vector<DataItem>> DecodeWriteData(std::span<const uint8_t> pdu, size_t count);

std::vector<uint8_t> EncodeSetupReply(uint16_t ref, const SetupParams& p);
// Data items in order; a failed one is its return code with transport 0 and length 0;
// a fill byte follows an odd-length item that is not the last.
std::vector<uint8_t> EncodeReadReply(uint16_t ref, std::span<const DataItem> items);
std::vector<uint8_t> EncodeWriteReply(uint16_t ref, std::span<const uint8_t> codes);
// An acknowledgement that refuses the job as a whole with error class and code.
std::vector<uint8_t> EncodeErrorReply(uint16_t ref, uint8_t function, uint8_t errClass,
                                      uint8_t errCode);

// The bytes a data item of the given transport carries for a length field of len.
size_t DataBytes(uint8_t transport, uint16_t len);

}  // namespace kel::platform::s7
