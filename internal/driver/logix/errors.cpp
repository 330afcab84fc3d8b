// The driver's operator sentences. Sorting looks at the library's class text (its text
// without caller-given names) and its error kind, so a tag's name never decides it.
#include "internal/driver/logix/logix.hpp"

namespace kel::driver::logix {

namespace cip = platform::cip;

namespace {

bool has(const std::string& lowerText, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (lowerText.find(w) != std::string::npos) return true;
  return false;
}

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
  auto make = [&](std::string_view code, std::string message) {
    return NewError(std::string(code), std::move(message), err);
  };
  std::string text = cip::ClassText(err);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const cip::Kind kind = cip::KindOf(err);
  if (IsTimeout(err) || has(text, {"timeout"}))
    return make(kCodeTimeout,
                "No reply from the controller. Check the IP address and that it is reachable.");
  if (kind == cip::Kind::ForwardOpenRefused)
    return make(kCodeConnectionRefused,
                "The controller refused the connection. Check the path (1,0 is slot 0; none for "
                "Micro800).");
  if (has(text, {"refused"}))
    return make(kCodeConnectionRefused,
                "The controller refused the connection on the EtherNet/IP port.");
  if (has(text, {"unreachable", "no route"}))
    return make(kCodeHostUnreachable, "The controller cannot be reached on the network.");
  const bool answeredKind = kind != cip::Kind::Transport && kind != cip::Kind::Malformed;
  if (answeredKind && has(text, {"status", "path", "tag", "type", "service", "not "}) &&
      !has(text, {"eof", "closed", "broken pipe", "reset"})) {
    if (has(text, {"forward"}))
      return make(kCodeConnectionRefused,
                  "The controller refused the connection. Check the path (1,0 is slot 0; none "
                  "for Micro800).");
    return make(kCodeIllegalDataAddress, "The controller refused the request: " + err.Text());
  }
  return make(kCodeUnknown, "The connection to the controller failed: " + err.Text());
}

}  // namespace kel::driver::logix
