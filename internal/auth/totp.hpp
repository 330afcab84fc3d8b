// Two-step codes: time-based one-time passwords after RFC 6238 (HMAC-SHA1, 30-second
// steps, 6 digits) over the HOTP value of RFC 4226, their shared secret and the
// enrolment address that authenticator apps read from a QR code. Keeping the secret
// and refusing a step twice is the store's work. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"

namespace kel::auth {

inline constexpr int kTOTPDigits = 6;
inline constexpr int64_t kTOTPPeriodSeconds = 30;

// 20 random bytes in unpadded standard Base32: 32 characters from A-Z and 2-7. The
// system random source aborts the process rather than fail, so this cannot fail.
std::string NewTOTPSecret();

// The time step of t: whole 30-second periods since 1970-01-01 UTC, rounded down.
int64_t TOTPStep(core::WallTime t);

// The step (before, at or after the step of now, the earliest first) whose code equals
// the code as typed, or nothing. The code is trimmed of surrounding white space and
// its blanks (U+0020) removed, so "287 082" counts as "287082". A secret that is not
// unpadded upper-case Base32, or that is empty, matches nothing. The caller records the
// step and refuses a step not newer than the last one accepted for the account.
std::optional<int64_t> CheckTOTP(std::string_view secret, std::string_view code,
                                 core::WallTime now);

// "otpauth://totp/<issuer>:<account>?digits=6&issuer=<issuer>&period=30&secret=<secret>"
// with the label escaped as one path segment and the values as query values.
std::string TOTPURI(std::string_view issuer, std::string_view account, std::string_view secret);

namespace detail {
// The code of one step: HMAC-SHA1 of the step as 8 big-endian bytes, dynamic
// truncation (RFC 4226 5.3), modulo 10^digits with leading zeros. digits is 1 to 9;
// empty when the MAC cannot be computed.
std::string TOTPCode(std::string_view key, int64_t step, int digits);
}  // namespace detail

}  // namespace kel::auth
