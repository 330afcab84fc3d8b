// Error values and the exception-code table.
#include "internal/platform/modbus/errors.hpp"

namespace kel::platform::modbus {

// Compares kinds only, so the text plays no part. The pointer form of dynamic_cast yields null for
// a null pointer or a value of another type, and both then count as no match.
bool Error::Matches(const Err& target) const {
  const auto* t = dynamic_cast<const Error*>(target.Get());
  return t != nullptr && t->kind == kind;
}

namespace {

Err newError(Kind kind, std::string text) { return Err::Of(Error(kind, std::move(text))); }

// Pairs a code with the function that returns its error, not with the error itself. That lets the
// table be constexpr, while each error is still built on first use.
struct ExceptionRow {
  uint8_t code;
  const Err& (*err)();
};

}  // namespace

// Each use defines one accessor around a function-local static. It is built on the first call,
// with initialization that is safe across threads, and later calls return a reference to the same
// object. This also avoids depending on the initialization order of globals in other source files.
#define KEL_MODBUS_ERR(kind, text)                   \
  const Err& Err##kind() {                           \
    static const Err e = newError(Kind::kind, text); \
    return e;                                        \
  }

// The first argument is used twice, as the suffix of the function name and as the enumerator, so
// it must be spelled exactly as in Kind and in the header's declaration.
KEL_MODBUS_ERR(IllegalFunction, "illegal function")
KEL_MODBUS_ERR(IllegalDataAddress, "illegal data address")
KEL_MODBUS_ERR(IllegalDataValue, "illegal data value")
KEL_MODBUS_ERR(ServerDeviceFailure, "server device failure")
KEL_MODBUS_ERR(RequestAcknowledged, "request acknowledged")
KEL_MODBUS_ERR(ServerDeviceBusy, "server device busy")
KEL_MODBUS_ERR(MemoryParityError, "memory parity error")
KEL_MODBUS_ERR(GWPathUnavailable, "gateway path unavailable")
KEL_MODBUS_ERR(GWTargetFailedToRespond, "gateway target device failed to respond")
KEL_MODBUS_ERR(ConfigurationError, "configuration error")
KEL_MODBUS_ERR(RequestTimedOut, "request timed out")
KEL_MODBUS_ERR(BadCRC, "bad crc")
KEL_MODBUS_ERR(ShortFrame, "short frame")
KEL_MODBUS_ERR(ProtocolError, "protocol error")
KEL_MODBUS_ERR(BadUnitId, "bad unit id")
KEL_MODBUS_ERR(UnknownProtocolId, "unknown protocol identifier")
KEL_MODBUS_ERR(UnexpectedParameters, "unexpected parameters")

#undef KEL_MODBUS_ERR

namespace {

// Modbus Application Protocol 1.1b3 section 7: the exception codes we know by name.
constexpr ExceptionRow kExceptions[] = {
    {1, ErrIllegalFunction},     {2, ErrIllegalDataAddress},  {3, ErrIllegalDataValue},
    {4, ErrServerDeviceFailure}, {5, ErrRequestAcknowledged}, {6, ErrServerDeviceBusy},
    {8, ErrMemoryParityError},   {10, ErrGWPathUnavailable},  {11, ErrGWTargetFailedToRespond},
};

}  // namespace

// Codes 7 and 9 have no row, so 7 gives "unknown exception code (7)" and not one of the named
// errors.
Err MapExceptionCodeToError(uint8_t code) {
  for (const auto& row : kExceptions)
    if (row.code == code) return row.err();
  return Err::Newf("unknown exception code ({})", code);
}

uint8_t MapErrorToExceptionCode(const Err& err) {
  // By value, not through the cause chain: only an error that is one of the values
  // keeps its code.
  if (const auto* e = dynamic_cast<const Error*>(err.Get())) {
    // No kind appears in two rows, so the first match is the only one. An error such as ErrBadCRC
    // passes the cast but matches no row and falls through to 4.
    for (const auto& row : kExceptions)
      if (e->Matches(row.err())) return row.code;
  }
  return 4;
}

}  // namespace kel::platform::modbus
