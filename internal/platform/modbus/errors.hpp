// The Modbus library's error values, each of its own kind: the exception codes of the
// protocol (Modbus Application Protocol 1.1b3 section 7) both ways, the library's own
// failures, and the platform's network faults classified once where they arise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::platform::modbus {

// What a library error is; each value below has its own.
enum class Kind {
  IllegalFunction,
  IllegalDataAddress,
  IllegalDataValue,
  ServerDeviceFailure,
  RequestAcknowledged,
  ServerDeviceBusy,
  MemoryParityError,
  GWPathUnavailable,
  GWTargetFailedToRespond,
  ConfigurationError,
  RequestTimedOut,
  BadCRC,
  ShortFrame,
  ProtocolError,
  BadUnitId,
  UnknownProtocolId,
  UnexpectedParameters,
};

// A library error: two values are equal (Is) when their kinds are.
struct Error final : ErrorValue {
  Kind kind;
  std::string text;
  Error(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  std::string Text() const override { return text; }
  bool Matches(const Err& target) const override;
};

// Exception values, one per exception code of the table in errors.cpp.
const Err& ErrIllegalFunction();          // 1
const Err& ErrIllegalDataAddress();       // 2
const Err& ErrIllegalDataValue();         // 3
const Err& ErrServerDeviceFailure();      // 4
const Err& ErrRequestAcknowledged();      // 5
const Err& ErrServerDeviceBusy();         // 6
const Err& ErrMemoryParityError();        // 8
const Err& ErrGWPathUnavailable();        // 10
const Err& ErrGWTargetFailedToRespond();  // 11

// The library's other failures.
const Err& ErrConfigurationError();
const Err& ErrRequestTimedOut();
const Err& ErrBadCRC();
const Err& ErrShortFrame();
const Err& ErrProtocolError();
const Err& ErrBadUnitId();
const Err& ErrUnknownProtocolId();
const Err& ErrUnexpectedParameters();

// The error of an exception code; "unknown exception code (N)" for codes outside the
// table.
Err MapExceptionCodeToError(uint8_t code);
// The exception code a server answers for err: the table's code when err itself is
// one of the nine exception values, 4 (server device failure) for anything else,
// including errors that merely wrap one of them.
uint8_t MapErrorToExceptionCode(const Err& err);

// Platform network faults, classified from the system error where they happen so that
// callers (the driver's error mapping) need no socket headers.
using platform::netx::NetError;
using platform::netx::NetFault;
using platform::netx::NetFaultOf;
using platform::netx::NetFaultOfErrno;
using platform::netx::NewNetError;

}  // namespace kel::platform::modbus
