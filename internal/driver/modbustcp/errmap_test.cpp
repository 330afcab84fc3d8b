// The Modbus failures as driver codes and operator sentences, network and serial.
#include "internal/driver/modbustcp/errmap.hpp"

#include <gtest/gtest.h>

#include "internal/core/context.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/link.hpp"

namespace kel::driver::modbustcp {
namespace {

using namespace kel::platform::modbus;

// Runs each kind of failure through the network wording, where the sentences of the table come out
// unchanged.
TEST(ModbusErrorMap, DriverCodesTable) {
  struct Case {
    Err err;
    std::string_view code;
    std::string message;  // prefix
  };
  // Bare errors check the rows themselves, and wrapped ones check that a match looks through the
  // added text. The wrapped ErrIOTimeout is not named in the table, so it has to arrive through
  // its network fault. Both end-of-stream errors must count as a closed connection. The last four
  // match no specific row and show that the error's own text is appended.
  const Case cases[] = {
      {core::Canceled(), kCodeTimeout, "The request was cancelled before the device answered."},
      {core::DeadlineExceeded(), kCodeTimeout, "The request was cancelled"},
      {ErrRequestTimedOut(), kCodeTimeout, "No reply from the device. Check the IP address"},
      {Err::Wrap(ErrIOTimeout(), "dial tcp 10.0.0.5:502"), kCodeTimeout, "No reply"},
      {NewNetError(NetFault::Refused, "dial tcp: connection refused"), kCodeConnectionRefused,
       "The device refused the connection."},
      {NewNetError(NetFault::Unreachable, "no route to host"), kCodeHostUnreachable,
       "The device cannot be reached on the network."},
      {ErrIllegalFunction(), kCodeIllegalFunction, "The device does not support this register"},
      {Err::Wrap(ErrIllegalDataAddress(), "read"), kCodeIllegalDataAddress,
       "The device has no data at these addresses."},
      {ErrIllegalDataValue(), kCodeIllegalDataValue, "The device rejected the request"},
      {ErrServerDeviceBusy(), kCodeDeviceBusy, "The device is busy. Try again."},
      {ErrServerDeviceFailure(), kCodeDeviceFailure, "The device reported an internal failure."},
      {ErrGWPathUnavailable(), kCodeDeviceFailure, "The gateway answered but the device"},
      {ErrGWTargetFailedToRespond(), kCodeDeviceFailure, "The gateway answered"},
      {ErrEndOfStream(), kCodeUnknown, "The device closed the connection."},
      {ErrUnexpectedEndOfStream(), kCodeUnknown, "The device closed the connection."},
      {NewNetError(NetFault::Closed, "connection reset by peer"), kCodeUnknown,
       "The device closed the connection."},
      {ErrBadCRC(), kCodeUnknown, "Unexpected error: bad crc"},
      {ErrBadUnitId(), kCodeUnknown, "Unexpected error: bad unit id"},
      {ErrRequestAcknowledged(), kCodeUnknown, "Unexpected error: request acknowledged"},
      {MapExceptionCodeToError(9), kCodeUnknown, "Unexpected error: unknown exception code (9)"},
  };
  for (const auto& c : cases) {
    auto f = MapDriverError(c.err, LinkKind::Network);
    // The checks do not abort the loop, so one run reports every wrong row, each with the text of
    // its error.
    EXPECT_EQ(f.Code, c.code) << c.err.Text();
    // Searching backwards from position 0 can match only at the very start, so 0 means the message
    // begins with the expected prefix. For "No reply from the device..." the prefix "No reply"
    // gives 0; a different beginning gives npos.
    EXPECT_EQ(f.Message.rfind(c.message, 0), 0u) << f.Message;
  }
}

// Compares whole sentences, since both the replaced text and the place where the error's text is
// inserted matter here.
TEST(ModbusErrorMap, SerialLinesGetTheirOwnHints) {
  auto t = MapDriverError(ErrRequestTimedOut(), LinkKind::Serial);
  EXPECT_EQ(t.Code, kCodeTimeout);
  EXPECT_EQ(t.Message,
            "No reply from the device. Check its unit ID, the RS-485 wiring (A/B), baud rate and "
            "parity.");
  // A plain error with no known value and no network fault falls through to the last row. Its
  // unknown code then selects the COM port sentence.
  auto u = MapDriverError(Err::New("open serial port COM3: port is busy"), LinkKind::Serial);
  EXPECT_EQ(u.Code, kCodeUnknown);
  EXPECT_EQ(u.Message,
            "The serial port could not be used: open serial port COM3: port is busy. Check the COM "
            "port name and that no other program has it open.");
  // Answers of the device keep their messages.
  EXPECT_EQ(MapDriverError(ErrServerDeviceBusy(), LinkKind::Serial).Message,
            "The device is busy. Try again.");
}

}  // namespace
}  // namespace kel::driver::modbustcp
