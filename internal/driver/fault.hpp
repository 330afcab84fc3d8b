// Failures of the way to a device sorted by how they ended, so that every driver's
// error mapping tests kinds, never words of an error's text. Each driver keeps its own
// sentences; the codes of the kinds are the same for all.
#pragma once

#include <string_view>

#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"

namespace kel::driver {

// How a transport failure ended, whatever protocol ran over it.
enum class TransportFault { None, Cancelled, Timeout, Refused, Unreachable, Closed };

// Cancelled when the caller's Context ended (deadline or cancel), else the netx fault
// in err's chain (a name that did not resolve counts as Unreachable); None for any other
// failure, a protocol's own refusals included.
TransportFault TransportFaultOf(const kel::Err& err);

// A driver's sentences for the transport faults. An empty sentence leaves its kind to
// the driver's own rules (or its catch-all).
struct TransportSentences {
  std::string_view Timeout{};      // TIMEOUT
  std::string_view Cancelled{};    // TIMEOUT; empty: the Timeout sentence
  std::string_view Refused{};      // CONNECTION_REFUSED
  std::string_view Unreachable{};  // HOST_UNREACHABLE
  std::string_view Closed{};       // ClosedCode
  std::string_view ClosedCode = kCodeUnknown;
};

// err as the driver Error of its transport fault with the driver's sentence, err kept as
// the cause; empty when err is no transport fault or its kind has no sentence.
kel::Err SortTransportFault(const kel::Err& err, const TransportSentences& s);

}  // namespace kel::driver
