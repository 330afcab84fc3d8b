// The driver's operator sentences: one entry's failure text, and any failure of a
// request, tested in a fixed order.
#include "internal/driver/fault.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/driver/s7/s7.hpp"

namespace kel::driver::s7 {

kel::Err itemError(const std::string& text) {
  const kel::Err e = kel::Err::New(text);
  if (TextHas(e, {"not exist", "not available", "address invalid", "out of range"}))
    return ItemError(std::string(kCodeIllegalDataAddress),
                     "The PLC has no data at this address (" + text +
                         "). Check the DB number and offset, and that the DB is not optimized.");
  if (TextHas(e, {"access", "protection"}))
    return ItemError(std::string(kCodeNotSupported),
                     "The PLC refused access (" + text +
                         "). Enable PUT/GET in the CPU's Protection & Security settings.");
  return ItemError(std::string(kCodeDeviceFailure), "The PLC answered: " + text);
}

kel::Err mapError(const kel::Err& err) {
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
  if (kel::Err t = SortTransportFault(err, kTransport)) return t;
  if (TextHas(err, {"isoconnect", "negotiat"}))
    return make(kCodeConnectionRefused,
                "The PLC refused the S7 connection. Check rack and slot (S7-1200/1500: 0/1, "
                "S7-300: 0/2).");
  if (TextHas(err, {"not allowed", "protection", "access"}))
    return make(kCodeNotSupported,
                "The PLC refused access. Enable \"Permit access with PUT/GET\" in the CPU's "
                "Protection & Security settings.");
  if (TextHas(err, {"not exist", "address invalid", "data type"})) return itemError(err.Text());
  if (TextHas(err, {"eof", "reset", "closed", "null"}))
    return make(kCodeUnknown, "The PLC closed the connection.");
  return make(kCodeUnknown, "S7 error: " + err.Text());
}

}  // namespace kel::driver::s7
