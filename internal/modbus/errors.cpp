// Error values and the exception-code table.
#include "internal/modbus/errors.hpp"

namespace kel::modbus {

// The dynamic_cast turns away errors of another type even when their text is equal; after that the
// text alone decides. Two values given the same text would compare as one error, so each text has
// to stay unique.
bool Error::Matches(const Err& target) const {
  const auto* t = dynamic_cast<const Error*>(target.Get());
  return t != nullptr && t->text == text;
}

namespace {

Err newError(std::string text) { return Err::Of(Error(std::move(text))); }

struct ExceptionRow {
  uint8_t code;
  // Holds the accessor rather than the Err, so the table can be constexpr while each value is
  // still built on first use.
  const Err& (*err)();
};

}  // namespace

// The function-local static is initialised once even when several threads call at the same time,
// and callers may keep the returned reference until static destruction.
#define KEL_MODBUS_ERR(fn, text)         \
  const Err& fn() {                      \
    static const Err e = newError(text); \
    return e;                            \
  }

KEL_MODBUS_ERR(ErrIllegalFunction, "illegal function")
KEL_MODBUS_ERR(ErrIllegalDataAddress, "illegal data address")
KEL_MODBUS_ERR(ErrIllegalDataValue, "illegal data value")
KEL_MODBUS_ERR(ErrServerDeviceFailure, "server device failure")
KEL_MODBUS_ERR(ErrRequestAcknowledged, "request acknowledged")
KEL_MODBUS_ERR(ErrServerDeviceBusy, "server device busy")
KEL_MODBUS_ERR(ErrMemoryParityError, "memory parity error")
KEL_MODBUS_ERR(ErrGWPathUnavailable, "gateway path unavailable")
KEL_MODBUS_ERR(ErrGWTargetFailedToRespond, "gateway target device failed to respond")
KEL_MODBUS_ERR(ErrConfigurationError, "configuration error")
KEL_MODBUS_ERR(ErrRequestTimedOut, "request timed out")
KEL_MODBUS_ERR(ErrBadCRC, "bad crc")
KEL_MODBUS_ERR(ErrShortFrame, "short frame")
KEL_MODBUS_ERR(ErrProtocolError, "protocol error")
KEL_MODBUS_ERR(ErrBadUnitId, "bad unit id")
KEL_MODBUS_ERR(ErrUnknownProtocolId, "unknown protocol identifier")
KEL_MODBUS_ERR(ErrUnexpectedParameters, "unexpected parameters")

#undef KEL_MODBUS_ERR

namespace {

// Modbus Application Protocol 1.1b3 section 7: the exception codes we know by name.
constexpr ExceptionRow kExceptions[] = {
    {1, ErrIllegalFunction},     {2, ErrIllegalDataAddress},  {3, ErrIllegalDataValue},
    {4, ErrServerDeviceFailure}, {5, ErrRequestAcknowledged}, {6, ErrServerDeviceBusy},
    {8, ErrMemoryParityError},   {10, ErrGWPathUnavailable},  {11, ErrGWTargetFailedToRespond},
};

}  // namespace

Err MapExceptionCodeToError(uint8_t code) {
  for (const auto& row : kExceptions)
    if (row.code == code) return row.err();
  // A code without a row, such as 7, does not survive the way back: MapErrorToExceptionCode finds
  // no row with this text and returns 4.
  return Err::Newf("unknown exception code ({})", code);
}

uint8_t MapErrorToExceptionCode(const Err& err) {
  // By value, not through the cause chain: only an error that is one of the values
  // keeps its code.
  if (const auto* e = dynamic_cast<const Error*>(err.Get())) {
    // ErrBadCRC and its like pass the cast but have no row, so they also end at 4, the code of
    // ErrServerDeviceFailure.
    for (const auto& row : kExceptions)
      if (e->Matches(row.err())) return row.code;
  }
  return 4;
}

}  // namespace kel::modbus
