// The texts of CIP general statuses, service codes and general/extended error pairs.
// They reach operators inside the request errors, so each is one table, byte for byte.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "internal/core/err.hpp"

namespace kel::platform::cip {

struct CIPStatus {
  uint8_t code = 0;
  std::string String() const;
};

struct CIPService {
  uint8_t code = 0;
  std::string String() const;
};

// No request of this library returns it; the driver tests for it all the same.
struct CIPError final : kel::ErrorValue {
  uint8_t Code = 0;
  uint16_t Extended = 0;
  CIPError(uint8_t c, uint16_t e) : Code(c), Extended(e) {}
  std::string Error() const;
  std::string Text() const override { return Error(); }
};

// The refusal of a generic request: the controller's status where Expected was asked.
struct CIPStatusError final : kel::ErrorValue {
  CIPStatus Expected;
  CIPStatus Status;
  CIPStatusError(CIPStatus e, CIPStatus s) : Expected(e), Status(s) {}
  std::string Error() const;
  std::string Text() const override { return Error(); }
};

}  // namespace kel::platform::cip

template <>
struct fmt::formatter<kel::platform::cip::CIPStatus> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const kel::platform::cip::CIPStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(s.String(), ctx);
  }
};
template <>
struct fmt::formatter<kel::platform::cip::CIPService> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const kel::platform::cip::CIPService& s, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(s.String(), ctx);
  }
};
