// Address check and failure translation of the OPC UA driver.
#include "internal/core/gofmt.hpp"
#include "internal/core/pattern.hpp"
#include "internal/driver/fault.hpp"
#include "internal/driver/opcua/opcua.hpp"
#include "internal/platform/opcua/status.hpp"
#include "internal/platform/opcua/uatcp.hpp"

namespace kel::driver::opcua {

namespace {

namespace st = ua::status;

// Checks node addresses and turns failures into driver errors that an operator can read. parseNode
// accepts an address only when both the stack's parser and the pattern agree. mapError handles a
// failure of a whole call, trying the most specific explanation first, while statusError handles
// the bad status of a single node and attaches no cause. Both compare status codes through oneOf,
// so extra bits in a code do not change its sentence.
const core::Pattern& pattern() {
  // With these options $ matches only at the very end and . also matches a newline.
  // "ns=2;s=Line1.Speed" matches, "Line1.Speed" does not, because it has no type letter followed
  // by "=".
  static const core::Pattern p(R"(^(ns=\d+;|nsu=[^;]+;)?[isgb]=.+$)",
                               core::Pattern::kDollarEndOnly | core::Pattern::kDotAll);
  return p;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// Compares only the upper 16 bits, since the lower half of an OPC UA status carries flags:
// 0x80340001 still matches 0x80340000. The listed codes must have a zero lower half, or they can
// never match.
bool oneOf(uint32_t code, std::initializer_list<uint32_t> codes) {
  for (uint32_t c : codes)
    if ((code & 0xFFFF0000u) == c) return true;
  return false;
}

}  // namespace

Result<ua::NodeId> parseNode(std::string_view address) {
  const std::string_view t = trim(address);
  auto id = ua::ParseNodeId(t);
  // The parser's own error is dropped for one sentence with examples, which quotes the address as
  // given, before trimming.
  if (!id || !pattern().Matches(t))
    return Err::New(core::Quote(address) +
                    " is not an OPC UA node ID: use e.g. ns=2;s=Line1.Speed or ns=3;i=1001");
  return id;
}

kel::Err mapError(const kel::Err& err) {
  // An error that already holds a driver error keeps its code and sentence instead of being
  // wrapped again.
  if (kel::Err d = FindDriverError(err)) return d;
  if (const auto* s = As<ua::StatusError>(err)) {
    const uint32_t c = s->Status;
    if (oneOf(c, {st::BadSecurityChecksFailed, st::BadCertificateUntrusted,
                  st::BadCertificateInvalid}))
      return NewError(std::string(kCodeNotSupported),
                      "The server does not trust Kelvanor's certificate yet. Trust it in the "
                      "server's certificate settings, then test again.",
                      err);
    // BadUserAccessDenied means a refused login here; in statusError the same code means a
    // forbidden operation on one node.
    if (oneOf(c,
              {st::BadIdentityTokenRejected, st::BadIdentityTokenInvalid, st::BadUserAccessDenied}))
      return NewError(std::string(kCodeNotSupported),
                      "The server refused the user name or password.", err);
    if (oneOf(c, {st::BadTimeout}))
      return NewError(std::string(kCodeTimeout), "The server did not answer in time.", err);
    if (oneOf(c, {st::BadTooManySessions, st::BadTooManyOperations}))
      return NewError(std::string(kCodeDeviceBusy),
                      "The server is busy (too many sessions or requests).", err);
  }
  static constexpr TransportSentences kTransport = {
      .Timeout = "No reply from the OPC UA server. Check the endpoint address and port.",
      .Refused =
          "The server refused the connection. Check the endpoint's port and that the OPC UA "
          "server is running.",
      .Unreachable = "The OPC UA server cannot be reached on the network.",
  };
  if (kel::Err t = SortTransportFault(err, kTransport)) return t;
  // Reached also by a status outside the lists above, so the original text goes into the sentence.
  return NewError(std::string(kCodeUnknown), "OPC UA error: " + err.Text(), err);
}

kel::Err statusError(uint32_t code) {
  const std::string t = ua::StatusText(code);
  if (oneOf(code, {st::BadNodeIdUnknown, st::BadNodeIdInvalid, st::BadAttributeIdInvalid}))
    return ItemError(std::string(kCodeIllegalDataAddress),
                     "The server has no such node (" + t + "). Check the node ID and namespace.");
  if (oneOf(code, {st::BadNotWritable, st::BadUserAccessDenied, st::BadNotReadable}))
    return ItemError(std::string(kCodeNotSupported), "The server does not allow this (" + t + ").");
  if (oneOf(code, {st::BadTypeMismatch, st::BadOutOfRange}))
    return ItemError(std::string(kCodeIllegalDataValue),
                     "The server refused the value (" + t + "). Check the tag's data type.");
  return ItemError(std::string(kCodeDeviceFailure), "The server answered: " + t);
}

}  // namespace kel::driver::opcua
