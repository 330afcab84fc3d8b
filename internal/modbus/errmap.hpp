// Modbus failures as the shared driver error codes of the acquisition engine, with
// the sentence that tells the operator what to check. One table, for the Modbus driver
// (which wraps the result in its driver error) and anyone else reporting Modbus faults.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::modbus {

// The shared driver codes (their HTTP statuses are in core's status table).
inline constexpr std::string_view kCodeTimeout = "TIMEOUT";
inline constexpr std::string_view kCodeConnectionRefused = "CONNECTION_REFUSED";
inline constexpr std::string_view kCodeHostUnreachable = "HOST_UNREACHABLE";
inline constexpr std::string_view kCodeIllegalFunction = "ILLEGAL_FUNCTION";
inline constexpr std::string_view kCodeIllegalDataAddress = "ILLEGAL_DATA_ADDRESS";
inline constexpr std::string_view kCodeIllegalDataValue = "ILLEGAL_DATA_VALUE";
inline constexpr std::string_view kCodeDeviceBusy = "DEVICE_BUSY";
inline constexpr std::string_view kCodeDeviceFailure = "DEVICE_FAILURE";
inline constexpr std::string_view kCodeNotSupported = "NOT_SUPPORTED";
inline constexpr std::string_view kCodeUnknown = "UNKNOWN";

struct DriverFailure {
  std::string_view Code;
  std::string Message;
};

// Serial lines get their own hints for time-outs and unknown failures.
enum class LinkKind { Network, Serial };

// The first matching row of the table in errmap.cpp decides; a row naming an error
// value matches err or anything that wraps it. Never fails: the last row is UNKNOWN
// with "Unexpected error: <text>". (An error that already is a driver error is the
// driver's business and should be passed through before calling this.)
DriverFailure MapDriverError(const Err& err, LinkKind kind);

// The device answered (so the link is sound): DEVICE_BUSY, NOT_SUPPORTED,
// DEVICE_FAILURE, ILLEGAL_FUNCTION, ILLEGAL_DATA_VALUE and ILLEGAL_DATA_ADDRESS.
bool IsAnsweredCode(std::string_view code);

}  // namespace kel::modbus
