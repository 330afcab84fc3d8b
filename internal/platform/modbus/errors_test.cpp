#include "internal/platform/modbus/errors.hpp"

#include <gtest/gtest.h>

#include "internal/core/context.hpp"
#include "internal/platform/modbus/link.hpp"

namespace kel::platform::modbus {
namespace {

TEST(ModbusErrors, ExceptionCodesMapBothWays) {
  struct Case {
    uint8_t code;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {1, Kind::IllegalFunction, "illegal function"},
      {2, Kind::IllegalDataAddress, "illegal data address"},
      {3, Kind::IllegalDataValue, "illegal data value"},
      {4, Kind::ServerDeviceFailure, "server device failure"},
      {5, Kind::RequestAcknowledged, "request acknowledged"},
      {6, Kind::ServerDeviceBusy, "server device busy"},
      {8, Kind::MemoryParityError, "memory parity error"},
      {10, Kind::GWPathUnavailable, "gateway path unavailable"},
      {11, Kind::GWTargetFailedToRespond, "gateway target device failed to respond"},
  };
  for (const auto& c : cases) {
    Err e = MapExceptionCodeToError(c.code);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(MapErrorToExceptionCode(e), c.code) << c.text;
    // Equality is by kind: a separately made value of the same kind is the same error,
    // and the same words of another kind are not.
    Err same = Err::Of(Error(c.kind, "other words"));
    EXPECT_TRUE(Is(same, e));
    EXPECT_EQ(MapErrorToExceptionCode(same), c.code);
    EXPECT_FALSE(Is(Err::Of(Error(Kind::ProtocolError, c.text)), e));
  }
  EXPECT_EQ(MapExceptionCodeToError(7).Text(), "unknown exception code (7)");
  EXPECT_EQ(MapExceptionCodeToError(255).Text(), "unknown exception code (255)");

  // Anything that is not itself one of the values is a device failure: other errors,
  // the library's own failures, and exception values merely wrapped.
  EXPECT_EQ(MapErrorToExceptionCode(Err::New("disk on fire")), 4);
  EXPECT_EQ(MapErrorToExceptionCode(ErrProtocolError()), 4);
  EXPECT_EQ(MapErrorToExceptionCode(Err::Wrap(ErrServerDeviceBusy(), "unit 3")), 4);
  EXPECT_EQ(MapErrorToExceptionCode(Err::New("server device busy")), 4);  // not our type
}

}  // namespace
}  // namespace kel::platform::modbus
