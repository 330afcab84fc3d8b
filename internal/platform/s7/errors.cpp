// The client's error tables.
#include "internal/platform/s7/errors.hpp"

#include <fmt/format.h>

#include <array>

namespace kel::platform::s7 {

namespace {

struct CodeText {
  uint8_t code;
  std::string_view text;
};

constexpr std::array<CodeText, 4> kReturnCodes = {{
    {0x05, "CPU : Address out of range"},
    {0x06, "CPU : Invalid Transport size"},
    {0x07, "CPU : Data size mismatch"},
    {0x0A, "CPU : Item not available"},
}};

// Refusals of a whole job by class and code; 0xFF as code stands for any code of the
// class. The first row that matches decides.
struct HeaderText {
  uint8_t cls;
  uint8_t code;
  std::string_view text;
};

constexpr std::array<HeaderText, 9> kHeaderErrors = {{
    // PUT/GET refused by the CPU's protection settings.
    {0x81, 0x04, kErrNotAuthorized},
    {0x85, 0x00, kErrPduSize},
    {0x81, 0xFF, "CPU : Application relationship error"},
    {0x82, 0xFF, "CPU : Object definition error"},
    {0x83, 0xFF, "CPU : No resources available"},
    {0x84, 0xFF, "CPU : Error on service processing"},
    {0x85, 0xFF, "CPU : Error on supplies"},
    {0x87, 0xFF, "CPU : Function not authorized (access error)"},
    {0xD2, 0xFF, kErrNotAuthorized},
}};

}  // namespace

std::string NullConnection(std::string_view target) {
  return fmt::format("Connection to address {} is null", target);
}

std::string_view ReturnCodeText(uint8_t code) {
  if (code == 0xFF) return {};
  for (const CodeText& c : kReturnCodes)
    if (c.code == code) return c.text;
  return "CLI : function refused by CPU (Unknown error)";
}

std::string HeaderErrorText(uint8_t errClass, uint8_t errCode) {
  for (const HeaderText& h : kHeaderErrors)
    if (h.cls == errClass && (h.code == errCode || h.code == 0xFF)) return std::string(h.text);
  return fmt::format("CPU : Unknown error (class 0x{:02X}, code 0x{:02X})", errClass, errCode);
}

}  // namespace kel::platform::s7
