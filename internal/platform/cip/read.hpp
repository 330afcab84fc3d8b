// Shared pieces of the tag services: the connected request head and the STRING header.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/cip/eip.hpp"
#include "internal/platform/cip/types.hpp"

namespace kel::platform::cip {

// The connected request head: sequence count, service, path size in words.
void putServiceReq(CIPItem& it, uint16_t seq, uint8_t service, uint8_t pathWords);

struct cipStringHeader {
  uint16_t Unknown = 0;
  uint32_t Length = 0;
  Err Read(CIPItem& src);
  // Length when available (not negative) holds it.
  Result<uint32_t> dataLen(int64_t available) const;
};

struct tagIOI;

// One tag of a multi-tag read.
struct tagDesc {
  std::string TagName;
  CIPType TagType;
  int Elements = 1;
  Value Struct;  // the caller's sample value
};

// The embedded replies of a Multiple Service Packet reply item (read from its sequence
// count on), one value per reply, for the tags asked and their paths.
Result<std::vector<Value>> decodeMultiReply(CIPItem& it, std::span<const tagDesc> tags,
                                            std::span<const std::shared_ptr<const tagIOI>> paths);
// The check of a write reply.
class LoggerInterface;
// log may be null.
Err checkWriteReply(const eipHeader& h, CIPItem& payload, LoggerInterface* log);
// The element data of a Read Tag reply (after its 8-byte header) by the reply's type
// got, for a request of type and count on path ioi.
Result<Value> decodeReadData(CIPItem& it, std::string_view tag, CIPType type, CIPType got,
                             uint16_t count, const tagIOI& ioi);

// --- Listing replies (list.cpp) ---
struct KnownProgram;
struct UDTDescriptor;
struct msgGetTemplateAttrListResponse;
struct TagInfo;
struct listedSymbol {
  uint32_t instance = 0;
  std::string name;
  uint8_t type = 0, typeInfo = 0;
  uint32_t dims[3] = {0, 0, 0};
};
// One entry of a symbol listing (attributes 1, 2 and 8) with the caller's texts.
Err readSymbol(CIPItem& it, listedSymbol& s, const char* headerText, const char* nameText);
// The program listing's entries by lower-cased name; a name longer than the reply is
// a CIPStatusError 0x00/0x11. log may be null.
Result<std::map<std::string, std::shared_ptr<KnownProgram>>> decodeProgramList(
    CIPItem& it, LoggerInterface* log);
// The 36-byte template attribute record at the head of the reply data.
Result<msgGetTemplateAttrListResponse> decodeTemplateAttrs(CIPItem& it);
// A template's member records and names, without nested templates.
Result<UDTDescriptor> decodeTemplate(CIPItem& it, uint32_t instance,
                                     const msgGetTemplateAttrListResponse& attrs);

}  // namespace kel::platform::cip
