// The client's error texts. Callers match words in them, so they are fixed: one table
// for the return codes of data items and one for the error classes of a refused job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::platform::s7 {

inline constexpr std::string_view kErrIsoConnect = "errIsoConnect";
inline constexpr std::string_view kErrNegotiate = "CLI : Error in PDU negotiation";
inline constexpr std::string_view kErrPduSize = "CPU : total data exceeds the PDU size";
inline constexpr std::string_view kErrNotAuthorized =
    "CPU : Function not authorized for current protection level";
inline constexpr std::string_view kErrItemsCount = "CLI : Too many items (>20) in multi read/write";
// "Connection to address %s is null": a request on a connection the client has closed.
std::string NullConnection(std::string_view target);
// A request on a connection the PLC closed.
inline constexpr std::string_view kErrPeerClosed = "ISO : connection closed by the PLC";

// The text of a data item's failing return code; empty for 0xFF (success).
std::string_view ReturnCodeText(uint8_t code);
// The text of a job the CPU refused as a whole with error class and code.
std::string HeaderErrorText(uint8_t errClass, uint8_t errCode);

}  // namespace kel::platform::s7
