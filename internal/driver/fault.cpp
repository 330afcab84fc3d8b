// Transport faults by kind.
#include "internal/driver/fault.hpp"

#include <string>

#include "internal/core/context.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::driver {

TransportFault TransportFaultOf(const kel::Err& err) {
  if (Is(err, core::DeadlineExceeded()) || Is(err, core::Canceled()))
    return TransportFault::Cancelled;
  switch (platform::netx::NetFaultOf(err)) {
    case platform::netx::NetFault::Timeout:
      return TransportFault::Timeout;
    case platform::netx::NetFault::Refused:
      return TransportFault::Refused;
    case platform::netx::NetFault::Unreachable:
    case platform::netx::NetFault::NoSuchHost:
      return TransportFault::Unreachable;
    case platform::netx::NetFault::Closed:
      return TransportFault::Closed;
    case platform::netx::NetFault::Other:
      break;
  }
  return TransportFault::None;
}

kel::Err SortTransportFault(const kel::Err& err, const TransportSentences& s) {
  std::string_view code, sentence;
  switch (TransportFaultOf(err)) {
    case TransportFault::Cancelled:
      code = kCodeTimeout;
      sentence = s.Cancelled.empty() ? s.Timeout : s.Cancelled;
      break;
    case TransportFault::Timeout:
      code = kCodeTimeout;
      sentence = s.Timeout;
      break;
    case TransportFault::Refused:
      code = kCodeConnectionRefused;
      sentence = s.Refused;
      break;
    case TransportFault::Unreachable:
      code = kCodeHostUnreachable;
      sentence = s.Unreachable;
      break;
    case TransportFault::Closed:
      code = s.ClosedCode;
      sentence = s.Closed;
      break;
    case TransportFault::None:
      return {};
  }
  if (sentence.empty()) return {};
  return NewError(std::string(code), std::string(sentence), err);
}

}  // namespace kel::driver
