// Mail text helpers: RFC 5322 addresses (parse and bare form), RFC 2047 encoded words
// in Q encoding, the RFC 5322 date and the SMTP dot rule.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/err.hpp"

namespace kel::platform::smtp {

struct Address {
  std::string name;  // display name, decoded; may be empty
  std::string addr;  // local@domain
};

// One address, optionally "Name <local@domain>" or "\"Quoted\" <local@domain>". Any
// control character (CR and LF included) fails, so a parsed address never breaks a
// header line.
Result<Address> ParseAddress(std::string_view text);

// The header form of an address: the bare address, or the display name (encoded when
// not printable ASCII, control characters as blanks) and the address in angle brackets.
std::string FormatAddress(const Address& a);

// A header text (subject, display name): unchanged when printable ASCII, otherwise
// "=?utf-8?q?...?=" words of at most 75 characters folded with CRLF and a blank.
// Control characters become blanks first.
std::string EncodeHeader(std::string_view text);

// "Thu, 05 Mar 2026 14:03:07 +0100" in the server's local time.
std::string FormatDate(std::chrono::system_clock::time_point t);

// Lines turned into CRLF lines with the dot rule applied (a line starting with '.'
// gets another), ending in CRLF "." CRLF.
std::string DotStuff(std::string_view data);

}  // namespace kel::platform::smtp
