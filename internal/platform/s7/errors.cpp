// The client's error tables.
#include "internal/platform/s7/errors.hpp"

#include <fmt/format.h>

#include <array>

namespace kel::platform::s7 {

namespace {

// Maps the codes a CPU answers with to a text and a Fault, using one table for single items and
// one for whole jobs. Text and fault sit in the same row, so the paired lookup functions agree on
// every listed code. Codes without a row get a general text and Fault::Other. NewError builds the
// error that carries such a pair, and FaultOf gets the fault back out of an error chain.
struct CodeText {
  uint8_t code;
  std::string_view text;
  Fault fault;
};

constexpr std::array<CodeText, 4> kReturnCodes = {{
    {0x05, "CPU : Address out of range", Fault::NoData},
    {0x06, "CPU : Invalid Transport size", Fault::Other},
    {0x07, "CPU : Data size mismatch", Fault::Other},
    {0x0A, "CPU : Item not available", Fault::NoData},
}};

// Refusals of a whole job by class and code; 0xFF as code stands for any code of the
// class. The first row that matches decides.
struct HeaderText {
  uint8_t cls;
  uint8_t code;
  std::string_view text;
  Fault fault;
};

// The exact rows must stay above the general row of their class. 0x85 with 0x00 gives kErrPduSize,
// while 0x85 with 0x01 falls to the row for supplies.
constexpr std::array<HeaderText, 9> kHeaderErrors = {{
    // PUT/GET refused by the CPU's protection settings.
    {0x81, 0x04, kErrNotAuthorized, Fault::NotAuthorized},
    {0x85, 0x00, kErrPduSize, Fault::Other},
    {0x81, 0xFF, "CPU : Application relationship error", Fault::Other},
    {0x82, 0xFF, "CPU : Object definition error", Fault::Other},
    {0x83, 0xFF, "CPU : No resources available", Fault::Other},
    {0x84, 0xFF, "CPU : Error on service processing", Fault::Other},
    {0x85, 0xFF, "CPU : Error on supplies", Fault::Other},
    {0x87, 0xFF, "CPU : Function not authorized (access error)", Fault::NotAuthorized},
    {0xD2, 0xFF, kErrNotAuthorized, Fault::NotAuthorized},
}};

// The pointer leads into the constant table, so it stays valid; it is null when no row matches.
const HeaderText* headerRow(uint8_t errClass, uint8_t errCode) {
  for (const HeaderText& h : kHeaderErrors)
    if (h.cls == errClass && (h.code == errCode || h.code == 0xFF)) return &h;
  return nullptr;
}

}  // namespace

Err NewError(Fault fault, std::string text, Err cause) {
  return Err::Of(Error(fault, std::move(text), std::move(cause)));
}

Fault FaultOf(const Err& err) {
  if (const auto* e = As<Error>(err)) return e->fault;
  // Other therefore covers two cases: an Error made with it, and a chain that holds no Error.
  return Fault::Other;
}

std::string NullConnection(std::string_view target) {
  return fmt::format("Connection to address {} is null", target);
}

std::string_view ReturnCodeText(uint8_t code) {
  // Success has no row, so without this line it would get the text for unknown codes.
  if (code == 0xFF) return {};
  for (const CodeText& c : kReturnCodes)
    if (c.code == code) return c.text;
  return "CLI : function refused by CPU (Unknown error)";
}

Fault ReturnCodeFault(uint8_t code) {
  for (const CodeText& c : kReturnCodes)
    if (c.code == code) return c.fault;
  // 0xFF ends here too, so the fault alone does not tell success from failure.
  return Fault::Other;
}

std::string HeaderErrorText(uint8_t errClass, uint8_t errCode) {
  if (const HeaderText* h = headerRow(errClass, errCode)) return std::string(h->text);
  return fmt::format("CPU : Unknown error (class 0x{:02X}, code 0x{:02X})", errClass, errCode);
}

Fault HeaderErrorFault(uint8_t errClass, uint8_t errCode) {
  const HeaderText* h = headerRow(errClass, errCode);
  return h ? h->fault : Fault::Other;
}

}  // namespace kel::platform::s7
