// The three text tables.
#include "internal/platform/cip/status.hpp"

#include <array>
#include <string_view>

namespace kel::platform::cip {

namespace {

// Turns CIP status, service and error codes into text, keeping no state and giving an answer even
// for codes the tables lack. General statuses are looked up by position, services and
// general/extended pairs by a search from the top. CIPStatusError builds on CIPStatus, while
// CIPError has a table of its own, with other wording for the same general codes. In this first
// table the position is the status code: entry 0x05 is the unknown path destination and 0x2C is
// the last. Literals without a comma between them join into one entry, so a lost comma would shift
// the later texts and leave an empty one at the end.
constexpr std::array<std::string_view, 0x2D> kStatusText = {
    "OK",
    "Connection failure - A connection related service failed along the connection path.",
    "Resource unavailable - Resources needed for the object to perform the requested service "
    "were unavailable",
    "InvalidParameterValue",
    "Path segment error - The path segment identifier or the segment syntax was not understood "
    "by the processing node.",
    "Path destination unknown - The path is referencing an object class, instance or structure "
    "element that is not known or is not contained in the processing node. Path processing shall "
    "stop when a path destination unknown error is encountered",
    "PartialTransfer",
    "ConnectionLost",
    "Service not supported - The requested service was not implemented or was not defined for "
    "this Object Class/Instance",
    "Invalid attribute value - Invalid attribute data detected",
    "AttributeListError",
    "AlreadyInRequestedMode",
    "ObjectStateConflict",
    "ObjectAlreadyExists",
    "Attribute not settable - A request to modify a non-modifiable attribute was received.",
    "PrivilegeViolation",
    "DeviceStateConflict",
    "ReplyDataTooLarge",
    "FragmentationOfMessage",
    "Not enough data - The service did not supply enough data to perform the specified "
    "operation",
    "Attribute not supported - The attribute specified in the request is not supported",
    "Too much data - The service supplied more data than was expected",
    "Object does not exist - The object specified does not exist in the device.",
    "ServiceFragmentation",
    "NoStoredAttributeData",
    "StoreOperationFailure",
    "RoutingFailureReqTooLarge",
    "RoutingFailureRespTooLarge",
    "MissingAttributeListEntry",
    "InvalidAttributeValueList",
    "EmbeddedServiceError",
    "VendorSpecificError",
    "Invalid parameter - A parameter associated with the request was invalid. This code is used "
    "when a parameter does not meet the requirements of this specification and/or the "
    "requirements defined in an Application Object Specification",
    "WriteOnceValueOrMedium",
    "InvalidReplyReceived",
    "BufferOverflow",
    "MessageFormatError",
    "KeyFailure",
    "Path size invalid - The size of the path which was sent with the Service Request is either "
    "not large enough to allow the Request to be routed to an object or too much routing data "
    "was included",
    "UnexpectedAttribInList",
    "InvalidMemberID",
    "MemberNotSettable",
    "Group2OnlyServerGeneralFailure",
    "UnknownModbusError",
    "AttributeNotGettable",
};

// The codes have gaps, 0x0B and 0x0C for example, so the pairs are searched rather than indexed by
// code.
struct ServiceName {
  uint8_t code;
  std::string_view name;
};
// Each code stands here once; of two rows with the same code, the search would only ever reach the
// first.
constexpr ServiceName kServices[] = {
    {0x01, "cipService_GetAttributeAll"},
    {0x02, "cipService_SetAttributeAll"},
    {0x03, "cipService_GetAttributeList"},
    {0x04, "cipService_SetAttributeList"},
    {0x05, "cipService_Reset"},
    {0x06, "cipService_Start"},
    {0x07, "cipService_Stop"},
    {0x08, "cipService_Create"},
    {0x09, "cipService_Delete"},
    {0x0A, "cipService_MultipleService"},
    {0x0D, "cipService_ApplyAttributes"},
    {0x0E, "cipService_GetAttributeSingle"},
    {0x10, "cipService_SetAttributeSingle"},
    {0x11, "cipService_FindNextObjectInstance"},
    {0x15, "cipService_Restore"},
    {0x16, "cipService_Save"},
    {0x17, "cipService_NOP"},
    {0x18, "cipService_GetMember"},
    {0x19, "cipService_SetMember"},
    {0x1A, "cipService_InsertMember"},
    {0x1B, "cipService_RemoveMember"},
    {0x1C, "cipService_GroupSync"},
    {0x1D, "cipService_GetMemberList"},
    {0x4C, "cipService_Read"},
    {0x4D, "cipService_Write"},
    {0x4E, "cipService_ForwardClose"},
    {0x52, "cipService_FragRead"},
    {0x53, "cipService_FragWrite"},
    {0x54, "cipService_ForwardOpen"},
    {0x55, "cipService_GetInstanceAttributeList"},
    {0x57, "cipService_GetConnectionData"},
    {0x5A, "cipService_GetConnectionOwner"},
    {0x5B, "cipService_LargeForwardOpen"},
};

// Extended 0xFFFFFFFF: any extended status.
constexpr uint32_t kAny = 0xFFFFFFFF;
// extended has 32 bits although a CIPError carries 16, so kAny cannot collide with a real extended
// status, not even 0xFFFF.
struct ErrorDesc {
  uint8_t code;
  uint32_t extended;
  std::string_view desc;
};
// The first matching row wins, so a kAny row placed above a specific row of the same code would
// hide it. Codes 0x10 and 0xFF have specific rows only: 0x10 with 0x2101 is described, while 0x10
// with 0 ends as "Unknown Error". The 0xFF texts lack the leading space that the other texts have,
// and the difference shows in the result.
constexpr ErrorDesc kErrors[] = {
    {0x00, kAny, " no error?  This shouldn't happen :/"},
    {0x01, kAny, " connection failure"},
    {0x02, kAny, " resource unavailable"},
    {0x03, kAny, " bad parameter, size > 12 or size greater than size of element."},
    {0x04, kAny, " a syntax error was detected decoding the request path"},
    {0x05, kAny, " request path destination unknown: probably instance number is not present"},
    {0x06, kAny,
     " insufficient packet space: not enough room in the response buffer for all the data"},
    {0x07, kAny, " connection lost"},
    {0x08, kAny, " service is not supported for the object/instance"},
    {0x09, kAny, " could not write attribute data - possibly in valid or wrong type"},
    {0x0A, kAny,
     " attribute list error, generally attribute not supported. the status of the unsupported "
     "attribute is 0x14"},
    {0x10, 0x2101,
     " device state conflict: keyswitch position: the requestor is changing force information "
     "in HARD RUN mode"},
    {0x10, 0x2802,
     " device state conflict: safety status: the controller is in a state in which safety "
     "memory cannot be modified"},
    {0x13, kAny, " insufficient Request Data: Data too short for expected param"},
    {0x16, kAny, " object does not exist"},
    {0x1A, kAny, " routing failure: request too large"},
    {0x1B, kAny, " routing failure: response too large"},
    {0x1C, kAny,
     " attribute list shortage: the list of attribute numbers was too few for the number of "
     "attributes parameter"},
    {0x26, kAny, " the request path size received was shorter or longer than expected."},
    {0xFF, 0x2104, "General Error: Offset is beyond end of the requested tag."},
    {0xFF, 0x2105,
     "General Error: Number of Elements or Byte Offset is beyond the end of the requested tag."},
    {0xFF, 0x2107,
     "General Error: Tag type used n request does not match the target tag's data "
     "type."},
};

}  // namespace

// Three ranges cover the whole byte: below 0x2D the table answers, from 0x2D to 0xCF the code is
// called reserved by CIP, and from 0xD0 on it belongs to object class and service errors. 0x2D
// thus reads "Unknown Error: 0x2D (reserved by CIP for future extensions)".
std::string CIPStatus::String() const {
  if (code < kStatusText.size()) return std::string(kStatusText[code]);
  // This test relies on the table having been tried first; alone it would also catch the known
  // codes.
  if (code < 0xD0)
    return fmt::format("Unknown Error: 0x{:X} (reserved by CIP for future extensions)", code);
  return fmt::format("Unknown CIPStatus: 0x{:X} (reserved for object class and service errors)",
                     code);
}

std::string CIPService::String() const {
  for (const auto& s : kServices)
    if (s.code == code) return std::string(s.name);
  // The code is printed in decimal here, so 0x4B gives "unknown service 75". The server's log text
  // puts the hexadecimal form in front of it.
  return fmt::format("unknown service {}", code);
}

std::string CIPError::Error() const {
  // Both numbers are in hexadecimal, unpadded and with nothing between them: code 0x10 with
  // extended 0x2101 starts "error 102101: ", and code 5 with extended 0 starts "error 50: ".
  std::string out = fmt::format("error {:X}{:X}: ", Code, Extended);
  for (const auto& e : kErrors) {
    // The general code must match in any case; kAny only frees the extended part.
    if (e.code == Code && (e.extended == kAny || e.extended == Extended)) {
      out += e.desc;
      return out;
    }
  }
  out += "Unknown Error";
  return out;
}

// Each status appears as number and text, the expected one first: 0 against 0x11 gives "expected
// 0x0 (OK), got 0x11 (ReplyDataTooLarge)". Status texts can be long sentences, and they are put in
// whole.
std::string CIPStatusError::Error() const {
  return fmt::format("CIP status error: expected 0x{:X} ({}), got 0x{:X} ({})", Expected.code,
                     Expected.String(), Status.code, Status.String());
}

}  // namespace kel::platform::cip
