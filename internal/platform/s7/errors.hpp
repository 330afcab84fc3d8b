// The client's errors: each has a kind that callers sort by, and a fixed text. One table
// for the return codes of data items and one for the error classes of a refused job.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::platform::s7 {

// What a failure of the client means.
enum class Fault {
  Other,          // anything else, a malformed reply included
  IsoConnect,     // the ISO (COTP) connection was not confirmed: wrong rack or slot
  Negotiate,      // the PDU negotiation failed
  NotAuthorized,  // the CPU's protection level refused the function
  NoData,         // no data at the address
  Closed,         // the PLC closed the connection, or the client had closed it
};

// A failure of the client: its kind, its text and the error it wraps.
struct Error final : ErrorValue {
  Fault fault = Fault::Other;
  std::string text;
  Err cause;
  Error(Fault f, std::string t, Err c) : fault(f), text(std::move(t)), cause(std::move(c)) {}
  // "text: cause", as Err::Wrap writes it.
  std::string Text() const override { return cause ? text + ": " + cause.Text() : text; }
  Err Unwrap() const override { return cause; }
};

Err NewError(Fault fault, std::string text, Err cause = {});
// The kind of the outermost client error in err's chain; Other when there is none.
Fault FaultOf(const Err& err);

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
// The kind of a data item's failing return code.
Fault ReturnCodeFault(uint8_t code);
// The text of a job the CPU refused as a whole with error class and code.
std::string HeaderErrorText(uint8_t errClass, uint8_t errCode);
// The kind of that refusal.
Fault HeaderErrorFault(uint8_t errClass, uint8_t errCode);

}  // namespace kel::platform::s7
