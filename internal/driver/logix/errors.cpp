// The driver's operator sentences, sorted by the transport fault or by the kind the CIP
// client gave the failure, never by words of its text.
#include "internal/driver/fault.hpp"
#include "internal/driver/logix/logix.hpp"

namespace kel::driver::logix {

namespace cip = platform::cip;

namespace {

// A typed refusal carrying the controller's general status; the client never reports
// one, but the table stands first as the contract asks.
kel::Err fromCIPError(const kel::Err& err) {
  const auto* ce = As<cip::CIPError>(err);
  if (!ce) return {};
  auto make = [&](std::string_view code, std::string message) {
    return NewError(std::string(code), std::move(message), err);
  };
  switch (ce->Code) {
    case 0x04:
    case 0x05:
    case 0x13:
      return make(kCodeIllegalDataAddress, "The controller has no such tag.");
    case 0x06:
      return make(kCodeIllegalDataValue, "The value does not fit in one reply.");
    case 0x08:
    case 0x16:
    case 0x1E:
      return make(kCodeNotSupported, "The controller does not support this request.");
    case 0x09:
    case 0x20:
      return make(kCodeIllegalDataValue,
                  "The controller refused the value. Check the tag's data type.");
    case 0x0F:
      return make(kCodeNotSupported,
                  "The controller refused access to this tag: check its External Access setting.");
    case 0xFF:
      return make(kCodeIllegalDataValue,
                  "The tag's data type does not match. Check the tag's data type.");
    default:
      return make(kCodeDeviceFailure, "The controller answered: " + err.Text());
  }
}

}  // namespace

kel::Err itemError(std::string_view address, const kel::Err& mapped) {
  if (CodeView(mapped) == kCodeIllegalDataAddress)
    return ItemError(std::string(kCodeIllegalDataAddress),
                     fmt::format("The controller has no tag {}. Check the name, and that its "
                                 "scope is right (Program:Name.Tag).",
                                 address));
  return mapped;
}

kel::Err mapError(const kel::Err& err) {
  if (kel::Err d = FindDriverError(err)) return d;
  if (kel::Err c = fromCIPError(err)) return c;
  static constexpr TransportSentences kTransport = {
      .Timeout = "No reply from the controller. Check the IP address and that it is reachable.",
      .Refused = "The controller refused the connection on the EtherNet/IP port.",
      .Unreachable = "The controller cannot be reached on the network.",
  };
  if (kel::Err t = SortTransportFault(err, kTransport)) return t;
  auto make = [&](std::string_view code, std::string message) {
    return NewError(std::string(code), std::move(message), err);
  };
  switch (cip::KindOf(err)) {
    case cip::Kind::ForwardOpenRefused:
      return make(kCodeConnectionRefused,
                  "The controller refused the connection. Check the path (1,0 is slot 0; none for "
                  "Micro800).");
    // A request the controller or the client refused leaves the connection usable.
    case cip::Kind::Refused:
    case cip::Kind::Local:
      return make(kCodeIllegalDataAddress, "The controller refused the request: " + err.Text());
    case cip::Kind::Transport:
    case cip::Kind::Malformed:
    case cip::Kind::Inherit:
      break;
  }
  return make(kCodeUnknown, "The connection to the controller failed: " + err.Text());
}

}  // namespace kel::driver::logix
