// IEC 60870-5-104 application data units: the information objects and ASDUs the stack
// exchanges, and their pure byte codec (the twenty types this system speaks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::platform::iec104 {

// Type identifications.
enum TypeID : uint8_t {
  kMSpNa1 = 1,   // single point
  kMDpNa1 = 3,   // double point
  kMStNa1 = 5,   // step position
  kMMeNa1 = 9,   // measured value, normalised
  kMMeNb1 = 11,  // measured value, scaled
  kMMeNc1 = 13,  // measured value, short float
  kMItNa1 = 15,  // integrated totals
  kMSpTb1 = 30,  // the same seven with a time tag
  kMDpTb1 = 31,
  kMStTb1 = 32,
  kMMeTd1 = 34,
  kMMeTe1 = 35,
  kMMeTf1 = 36,
  kMItTb1 = 37,
  kCScNa1 = 45,   // single command
  kCDcNa1 = 46,   // double command
  kCSeNa1 = 48,   // set-point, normalised
  kCSeNb1 = 49,   // set-point, scaled
  kCSeNc1 = 50,   // set-point, short float
  kCIcNa1 = 100,  // interrogation command
};

// Causes of transmission.
enum Cause : uint8_t {
  kCotSpontaneous = 3,
  kCotActivation = 6,
  kCotActCon = 7,
  kCotDeactivation = 8,
  kCotActTerm = 10,
  kCotInterrogated = 20,
  kCotUnknownType = 44,
  kCotUnknownCause = 45,
  kCotUnknownCA = 46,
};

inline constexpr uint32_t kMaxIOA = 0xFFFFFF;
inline constexpr uint16_t kBroadcastCA = 0xFFFF;
// Objects in one ASDU: the qualifier holds seven bits.
inline constexpr size_t kMaxObjects = 127;
// Encoded ASDUs stay below this so a frame fits the one-byte APDU length.
inline constexpr size_t kMaxASDU = 249;

// One information object.
struct Point {
  uint32_t IOA = 0;
  // Set from the ASDU on decoding; the encoder codes the ASDU's type instead.
  uint8_t Type = 0;
  double Value = 0;
  bool Invalid = false;
  // The time tag of types 30 to 37; empty for the others.
  std::optional<core::WallTime> Time{};

  bool operator==(const Point&) const = default;
};

struct ASDU {
  uint8_t Type = 0;
  uint8_t COT = 0;
  bool Negative = false;
  uint16_t CA = 0;
  std::vector<Point> Points{};
  uint8_t QOI = 0;  // type 100 only
  // The received bytes of an ASDU whose type is outside the table, so that a station can
  // mirror it (cause 44); empty otherwise.
  std::vector<uint8_t> Raw{};

  bool operator==(const ASDU&) const = default;
};

// Whether t is one of the twenty types of the codec's table.
bool KnownType(uint8_t t) noexcept;
// Whether t is a monitor-direction type of the table (1 ... 37).
bool MonitorType(uint8_t t) noexcept;
// Whether t is a command type (45, 46, 48, 49, 50).
bool CommandType(uint8_t t) noexcept;

// The ASDU's bytes. Fails (producing nothing) on 128 or more points, a type that cannot
// be encoded, a value its element cannot hold, or a result of 250 bytes or more. A type
// outside the table with Raw set gives Raw with the ASDU's cause, P/N bit and CA.
Result<std::vector<uint8_t>> Encode(const ASDU& a);

// Decodes one ASDU into out (replaced). On a type outside the table it returns
// ErrUnknownType() with the header fields and Raw set; on a truncated ASDU ErrShortASDU() with
// the header and the complete objects before the fault.
kel::Err Decode(std::span<const uint8_t> b, ASDU& out);

const kel::Err& ErrUnknownType();
const kel::Err& ErrShortASDU();

namespace detail {
// The CP56Time2a form of t (UTC calendar fields; an empty time gets the IV bit), and its
// reading: out-of-range fields carry over by calendar arithmetic and are never refused.
void AppendTime(std::vector<uint8_t>& out, const std::optional<core::WallTime>& t);
core::WallTime ParseTime(std::span<const uint8_t, 7> b);
}  // namespace detail

}  // namespace kel::platform::iec104
