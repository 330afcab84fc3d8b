// The driver error table.
#include "internal/driver/modbustcp/errmap.hpp"

#include "internal/core/context.hpp"
#include "internal/platform/modbus/errors.hpp"

namespace kel::driver::modbustcp {

namespace {

using namespace kel::platform::modbus;

// One line of the table. matches is a plain function pointer, so a predicate can look only at the
// error it is given and cannot capture anything.
struct Row {
  bool (*matches)(const Err&);
  std::string_view code;
  std::string_view message;  // empty: "Unexpected error: " + the error's text
};

// True as soon as err is, or wraps, one of the listed errors. The list holds the accessor
// functions themselves, which are called one by one here; an empty list gives false.
bool isAny(const Err& e, std::initializer_list<const Err& (*)()> values) {
  for (auto v : values)
    if (Is(e, v())) return true;
  return false;
}

// Order matters, since one error chain can satisfy several rows. Cancellation stands before the
// time-out row, so an error carrying both gets the cancelled sentence. The row that accepts
// everything has to stay last, or the rows after it would never be tried.
const Row kRows[] = {
    {[](const Err& e) { return Is(e, core::Canceled()) || Is(e, core::DeadlineExceeded()); },
     kCodeTimeout, "The request was cancelled before the device answered."},
    {[](const Err& e) { return Is(e, ErrRequestTimedOut()) || NetFaultOf(e) == NetFault::Timeout; },
     kCodeTimeout,
     "No reply from the device. Check the IP address, cable and that the device is powered on."},
    {[](const Err& e) { return NetFaultOf(e) == NetFault::Refused; }, kCodeConnectionRefused,
     "The device refused the connection. Check the port number and that Modbus TCP is enabled "
     "on the device."},
    {[](const Err& e) { return NetFaultOf(e) == NetFault::Unreachable; }, kCodeHostUnreachable,
     "The device cannot be reached on the network. Check the IP address and that this PC is on "
     "the same network."},
    {[](const Err& e) { return Is(e, ErrIllegalFunction()); }, kCodeIllegalFunction,
     "The device does not support this register type (illegal function)."},
    {[](const Err& e) { return Is(e, ErrIllegalDataAddress()); }, kCodeIllegalDataAddress,
     "The device has no data at these addresses. Check the start and end address and the "
     "address base."},
    {[](const Err& e) { return Is(e, ErrIllegalDataValue()); }, kCodeIllegalDataValue,
     "The device rejected the request (illegal data value). Try a smaller register group."},
    {[](const Err& e) { return Is(e, ErrServerDeviceBusy()); }, kCodeDeviceBusy,
     "The device is busy. Try again."},
    {[](const Err& e) { return Is(e, ErrServerDeviceFailure()); }, kCodeDeviceFailure,
     "The device reported an internal failure."},
    {[](const Err& e) {
       // Both gateway exceptions share the device failure code but keep their own sentence: the
       // gateway did reply, so the unit ID is what the operator has to check.
       return isAny(e, {ErrGWTargetFailedToRespond, ErrGWPathUnavailable});
     },
     kCodeDeviceFailure,
     "The gateway answered but the device behind it did not. Check the unit ID."},
    {[](const Err& e) { return NetFaultOf(e) == NetFault::Closed; }, kCodeUnknown,
     "The device closed the connection. It may allow only a limited number of connections."},
    {[](const Err&) { return true; }, kCodeUnknown, ""},
};

}  // namespace

DriverFailure MapDriverError(const Err& err, LinkKind kind) {
  for (const auto& row : kRows) {
    if (!row.matches(err)) continue;
    DriverFailure f{row.code, row.message.empty() ? "Unexpected error: " + err.Text()
                                                  : std::string(row.message)};
    // The serial sentences are chosen by code, not by row. A cancelled request therefore gets the
    // same wiring hint as a time-out, and a closed link the same COM port hint as an unrecognised
    // error. Answers from the device, such as busy, keep the text of the table.
    if (kind == LinkKind::Serial) {
      if (f.Code == kCodeTimeout)
        f.Message =
            "No reply from the device. Check its unit ID, the RS-485 wiring (A/B), baud rate and "
            "parity.";
      else if (f.Code == kCodeUnknown)
        f.Message = "The serial port could not be used: " + err.Text() +
                    ". Check the COM port name and that no other program has it open.";
    }
    return f;
  }
  // Keeps a result on every path, with the same code and text as the last row on a network link.
  return {kCodeUnknown, "Unexpected error: " + err.Text()};
}

}  // namespace kel::driver::modbustcp
