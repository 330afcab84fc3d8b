/*
 * Checks the Modbus error values in both directions and their translation into driver codes.
 * Exception codes are turned into errors and back, which shows that both the type and the text of
 * an error decide what it equals. Errors, plain and wrapped, then go through MapDriverError for a
 * network link and for a serial one, where the code must match exactly and the large table
 * compares just the start of the message. The last test splits the driver codes into answers of
 * the device and the rest.
 */
#include "internal/modbus/errors.hpp"

#include <gtest/gtest.h>

#include "internal/core/context.hpp"
#include "internal/modbus/errmap.hpp"
#include "internal/modbus/link.hpp"

namespace kel::modbus {
namespace {

TEST(ModbusErrors, ExceptionCodesMapBothWays) {
  struct Case {
    uint8_t code;
    std::string text;
  };
  const Case cases[] = {
      {1, "illegal function"},
      {2, "illegal data address"},
      {3, "illegal data value"},
      {4, "server device failure"},
      {5, "request acknowledged"},
      {6, "server device busy"},
      {8, "memory parity error"},
      {10, "gateway path unavailable"},
      {11, "gateway target device failed to respond"},
  };
  for (const auto& c : cases) {
    Err e = MapExceptionCodeToError(c.code);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(MapErrorToExceptionCode(e), c.code) << c.text;
    // Equality is by text: a separately made value with the same text is the same error.
    Err same = Err::Of(Error(c.text));
    EXPECT_TRUE(Is(same, e));
    EXPECT_EQ(MapErrorToExceptionCode(same), c.code);
  }
  // 7 lies in the gap between rows 6 and 8, and 255 is the largest uint8_t; both take the fallback
  // text instead of a row.
  EXPECT_EQ(MapExceptionCodeToError(7).Text(), "unknown exception code (7)");
  EXPECT_EQ(MapExceptionCodeToError(255).Text(), "unknown exception code (255)");

  // Anything that is not itself one of the values is a device failure: other errors,
  // the library's own failures, and exception values merely wrapped.
  EXPECT_EQ(MapErrorToExceptionCode(Err::New("disk on fire")), 4);
  // Has the right type but no row, so the search through the table ends without a match.
  EXPECT_EQ(MapErrorToExceptionCode(ErrProtocolError()), 4);
  // Wrapping puts another error on the outside, and the reverse mapping looks at the outermost one
  // alone. MapDriverError differs: the wrapped rows in DriverCodesTable still find their code.
  EXPECT_EQ(MapErrorToExceptionCode(Err::Wrap(ErrServerDeviceBusy(), "unit 3")), 4);
  EXPECT_EQ(MapErrorToExceptionCode(Err::New("server device busy")), 4);  // not our type
}

TEST(ModbusErrors, DriverCodesTable) {
  struct Case {
    Err err;
    std::string_view code;
    std::string message;  // prefix
  };
  // Several rows share UNKNOWN, so there the message is what tells a closed connection from a bad
  // checksum. Cancelled and expired contexts share TIMEOUT with a silent device in the same way.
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
    EXPECT_EQ(f.Code, c.code) << c.err.Text();
    // rfind with start position 0 can match at index 0 alone, which makes this a prefix test; a
    // message that starts differently gives npos.
    EXPECT_EQ(f.Message.rfind(c.message, 0), 0u) << f.Message;
  }
}

TEST(ModbusErrors, SerialLinesGetTheirOwnHints) {
  auto t = MapDriverError(ErrRequestTimedOut(), LinkKind::Serial);
  EXPECT_EQ(t.Code, kCodeTimeout);
  EXPECT_EQ(t.Message,
            "No reply from the device. Check its unit ID, the RS-485 wiring (A/B), baud rate and "
            "parity.");
  // A plain error is UNKNOWN here too, but the serial link places its text inside the port hint
  // instead of after "Unexpected error:".
  auto u = MapDriverError(Err::New("open serial port COM3: port is busy"), LinkKind::Serial);
  EXPECT_EQ(u.Code, kCodeUnknown);
  EXPECT_EQ(u.Message,
            "The serial port could not be used: open serial port COM3: port is busy. Check the COM "
            "port name and that no other program has it open.");
  // Answers of the device keep their messages.
  EXPECT_EQ(MapDriverError(ErrServerDeviceBusy(), LinkKind::Serial).Message,
            "The device is busy. Try again.");
}

TEST(ModbusErrors, AnsweredCodes) {
  // The two lists together hold all ten code constants of errmap.hpp, so a new code belongs in one
  // of them.
  for (auto code : {kCodeDeviceBusy, kCodeNotSupported, kCodeDeviceFailure, kCodeIllegalFunction,
                    kCodeIllegalDataValue, kCodeIllegalDataAddress})
    EXPECT_TRUE(IsAnsweredCode(code)) << code;
  for (auto code : {kCodeTimeout, kCodeConnectionRefused, kCodeHostUnreachable, kCodeUnknown})
    EXPECT_FALSE(IsAnsweredCode(code)) << code;
}

}  // namespace
}  // namespace kel::modbus
