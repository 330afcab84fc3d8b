// The driver's operator sentences: one entry's failure, and any failure of a request,
// sorted by the kind the S7 layer or the transport gave it.
#include "internal/driver/fault.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/driver/s7/s7.hpp"

namespace kel::driver::s7 {

namespace ps7 = platform::s7;

// Turns faults of the S7 layer and the transport into driver errors with a code and a sentence an
// operator can act on. One function words the refusal of a single entry in an answered job; the
// other sorts the failure of a whole request and borrows the first one's wording for missing data.
// Whatever fits no known kind keeps its original text, so no detail is lost.
kel::Err itemError(ps7::Fault fault, const std::string& text) {
  if (fault == ps7::Fault::NoData)
    return ItemError(std::string(kCodeIllegalDataAddress),
                     "The PLC has no data at this address (" + text +
                         "). Check the DB number and offset, and that the DB is not optimized.");
  if (fault == ps7::Fault::NotAuthorized)
    return ItemError(std::string(kCodeNotSupported),
                     "The PLC refused access (" + text +
                         "). Enable PUT/GET in the CPU's Protection & Security settings.");
  return ItemError(std::string(kCodeDeviceFailure), "The PLC answered: " + text);
}

kel::Err mapError(const kel::Err& err) {
  // An error that already holds a driver error passes unchanged, so mapping it a second time
  // cannot replace its code or sentence.
  if (kel::Err d = FindDriverError(err)) return d;
  auto make = [&](std::string_view code, std::string message) {
    return NewError(std::string(code), std::move(message), err);
  };
  // A closed connection comes after the S7 layer's own refusals: a refused ISO connect
  // ends the stream too.
  static constexpr TransportSentences kTransport = {
      .Timeout = "No reply from the PLC. Check the IP address and that the CPU is reachable.",
      .Cancelled = "The request was cancelled before the PLC answered.",
      .Refused = "The PLC refused the connection on port 102.",
      .Unreachable = "The PLC cannot be reached on the network.",
  };
  // Takes the time-out, cancelled, refused and unreachable cases; an empty result means that the
  // S7 fault decides next.
  if (kel::Err t = SortTransportFault(err, kTransport)) return t;
  const std::string closed = "The PLC closed the connection.";
  switch (ps7::FaultOf(err)) {
    case ps7::Fault::IsoConnect:
    case ps7::Fault::Negotiate:
      return make(kCodeConnectionRefused,
                  "The PLC refused the S7 connection. Check rack and slot (S7-1200/1500: 0/1, "
                  "S7-300: 0/2).");
    case ps7::Fault::NotAuthorized:
      return make(kCodeNotSupported,
                  "The PLC refused access. Enable \"Permit access with PUT/GET\" in the CPU's "
                  "Protection & Security settings.");
    case ps7::Fault::NoData:
      // Same code and advice as for a single entry, with the whole error's text in the brackets.
      return itemError(ps7::Fault::NoData, err.Text());
    case ps7::Fault::Closed:
      return make(kCodeUnknown, closed);
    case ps7::Fault::Other:
      break;
  }
  // Reached only for Fault::Other. A close seen by the transport gets the same sentence as one
  // reported by the S7 layer.
  if (TransportFaultOf(err) == TransportFault::Closed) return make(kCodeUnknown, closed);
  return make(kCodeUnknown, "S7 error: " + err.Text());
}

}  // namespace kel::driver::s7
