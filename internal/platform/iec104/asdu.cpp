// The ASDU codec: one table of element sizes and the element rules per type.
#include "internal/platform/iec104/asdu.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/core/gofmt.hpp"

namespace kel::platform::iec104 {

namespace {

// Element size after the IOA, time tag included; 0 for a type outside the table.
size_t elementSize(uint8_t t) noexcept {
  // Each time-tagged type is its plain counterpart plus 7 bytes, such as 5 and 12 for the short
  // float. Decode checks its input against these sizes before parseElement reads, so a size
  // smaller than what parseElement touches would let it read past the buffer.
  switch (t) {
    case kMSpNa1:
    case kMDpNa1:
    case kCScNa1:
    case kCDcNa1:
    case kCIcNa1:
      return 1;
    case kMStNa1:
      return 2;
    case kMMeNa1:
    case kMMeNb1:
    case kCSeNa1:
    case kCSeNb1:
      return 3;
    case kMMeNc1:
    case kMItNa1:
    case kCSeNc1:
      return 5;
    case kMSpTb1:
    case kMDpTb1:
      return 8;
    case kMStTb1:
      return 9;
    case kMMeTd1:
    case kMMeTe1:
      return 10;
    case kMMeTf1:
    case kMItTb1:
      return 12;
    default:
      return 0;
  }
}

// A plain range test that also accepts numbers outside the table, such as 33; callers have already
// ruled those out through elementSize.
bool timeTagged(uint8_t t) noexcept { return t >= kMSpTb1 && t <= kMItTb1; }

constexpr uint8_t kIV = 0x80;

// Multi-byte fields are little-endian here: 1001 is written as E9 03.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

kel::Err doesNotFit(double v, uint8_t type) {
  return kel::Err::Newf("value {} does not fit type {}", core::FormatFloatV(v), type);
}

// A whole number in [lo, hi] from v by rounding rule r; false when it cannot be held.
bool toInt(double v, bool roundHalfAway, double lo, double hi, int64_t& out) {
  // This must come first: NaN makes both range comparisons below false and would reach the cast,
  // which is undefined for it.
  if (!std::isfinite(v)) return false;
  double w = roundHalfAway ? std::round(v) : std::trunc(v);
  // The range is judged after rounding, so a truncated 32767.9 fits, while 32767.5 rounded half
  // away becomes 32768 and is refused.
  if (w < lo || w > hi) return false;
  out = static_cast<int64_t>(w);
  return true;
}

uint8_t qual(const Point& p) { return p.Invalid ? kIV : 0; }

kel::Err appendElement(std::vector<uint8_t>& out, uint8_t type, const ASDU& a, const Point& p) {
  const double v = p.Value;
  const bool on = v != 0 || std::isnan(v);
  int64_t n = 0;
  switch (type) {
    case kMSpNa1:
    case kMSpTb1:
      out.push_back(static_cast<uint8_t>((on ? 1 : 0) | qual(p)));
      return {};
    case kMDpNa1:
    case kMDpTb1:
      // Off is 1 and on is 2. States 0 and 3 are not written; a bad point is marked by the top bit
      // instead.
      out.push_back(static_cast<uint8_t>((on ? 2 : 1) | qual(p)));
      return {};
    case kMMeNa1:
    case kMMeTd1:
    case kCSeNa1:
      // The value is a fraction of 32768: 0.5 becomes 16384, bytes 00 40. -1 fits exactly, but 1
      // gives 32768 and is refused.
      if (!toInt(v * 32768.0, true, -32768, 32767, n)) return doesNotFit(v, type);
      put16(out, static_cast<uint16_t>(static_cast<int16_t>(n)));
      // For a set-point the last byte is a command qualifier and not a quality, so Invalid is not
      // sent.
      out.push_back(type == kCSeNa1 ? 0 : qual(p));
      return {};
    case kMMeNb1:
    case kMMeTe1:
    case kCSeNb1:
      if (!toInt(v, false, -32768, 32767, n)) return doesNotFit(v, type);
      put16(out, static_cast<uint16_t>(static_cast<int16_t>(n)));
      out.push_back(type == kCSeNb1 ? 0 : qual(p));
      return {};
    case kMMeNc1:
    case kMMeTf1:
    case kCSeNc1: {
      // Narrowing loses precision, so 0.1 comes back as the nearest float. NaN and infinity are
      // encoded here, unlike in the integer types.
      float f = static_cast<float>(v);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put32(out, bits);
      out.push_back(type == kCSeNc1 ? 0 : qual(p));
      return {};
    }
    case kMItNa1:
    case kMItTb1:
      if (!toInt(v, false, -2147483648.0, 2147483647.0, n)) return doesNotFit(v, type);
      put32(out, static_cast<uint32_t>(static_cast<int32_t>(n)));
      out.push_back(p.Invalid ? 0x80 : 0);
      return {};
    case kCScNa1:
      out.push_back(on ? 1 : 0);
      return {};
    case kCDcNa1:
      out.push_back(on ? 2 : 1);
      return {};
    case kCIcNa1:
      // The qualifier comes from the ASDU; the point supplies just its address.
      out.push_back(a.QOI);
      return {};
    default:
      return kel::Err::Newf("type {} is not supported", type);
  }
}

// e must hold elementSize(type) bytes, and type must be in the table; Decode ensures both. The
// point's quality, value and time are set here, its address and type by Decode.
void parseElement(uint8_t type, const uint8_t* e, ASDU& a, Point& p) {
  switch (type) {
    case kMSpNa1:
    case kMSpTb1:
      p.Value = e[0] & 1;
      p.Invalid = e[0] & kIV;
      break;
    case kMDpNa1:
    case kMDpTb1: {
      uint8_t st = e[0] & 3;
      p.Value = st == 2 ? 1 : 0;
      // States 0 and 3 name no position, so the point is invalid with value 0 even when the IV bit
      // is clear.
      p.Invalid = (e[0] & kIV) || st == 0 || st == 3;
      break;
    }
    case kMStNa1:
    case kMStTb1: {
      // The low seven bits are a signed number: 0xC1 gives 0x41 = 65, bit 0x40 is set, and 65 -
      // 128 = -63. The top bit is dropped.
      int v = e[0] & 0x7F;
      if (v & 0x40) v -= 128;
      p.Value = v;
      p.Invalid = e[1] & kIV;
      break;
    }
    case kMMeNa1:
    case kMMeTd1:
    case kCSeNa1:
      p.Value = static_cast<int16_t>(get16(e)) / 32768.0;
      p.Invalid = type != kCSeNa1 && (e[2] & kIV);
      break;
    case kMMeNb1:
    case kMMeTe1:
    case kCSeNb1:
      p.Value = static_cast<int16_t>(get16(e));
      p.Invalid = type != kCSeNb1 && (e[2] & kIV);
      break;
    case kMMeNc1:
    case kMMeTf1:
    case kCSeNc1: {
      uint32_t bits = get32(e);
      float f;
      std::memcpy(&f, &bits, 4);
      p.Value = f;
      p.Invalid = type != kCSeNc1 && (e[4] & kIV);
      break;
    }
    case kMItNa1:
    case kMItTb1:
      p.Value = static_cast<int32_t>(get32(e));
      p.Invalid = e[4] & 0x80;
      break;
    case kCScNa1:
      p.Value = e[0] & 1;
      break;
    case kCDcNa1:
      p.Value = (e[0] & 3) == 2 ? 1 : 0;
      break;
    case kCIcNa1:
      // This goes to the ASDU, so the point's Value stays 0; with several objects the last one
      // wins.
      a.QOI = e[0];
      break;
  }
  if (timeTagged(type)) {
    // The tag is the last 7 bytes of the element: for type 36, size 12, it starts at offset 5.
    size_t n = elementSize(type);
    p.Time = detail::ParseTime(std::span<const uint8_t, 7>(e + n - 7, 7));
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era is
  // 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t y, m, d;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so 10 and 11 are January and February, and the returned year
  // is moved on by one for them.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds down where / rounds towards zero: floorDiv(-1, 12) is -1, not 0. Times before 1970 and
// month 0 depend on it.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool KnownType(uint8_t t) noexcept { return elementSize(t) != 0; }
bool MonitorType(uint8_t t) noexcept { return KnownType(t) && t <= kMItTb1; }
bool CommandType(uint8_t t) noexcept { return KnownType(t) && t >= kCScNa1 && t <= kCSeNc1; }

const kel::Err& ErrUnknownType() {
  static const kel::Err e = kel::Err::New("iec104: unknown type");
  return e;
}

const kel::Err& ErrShortASDU() {
  static const kel::Err e = kel::Err::New("iec104: short ASDU");
  return e;
}

namespace detail {

void AppendTime(std::vector<uint8_t>& out, const std::optional<core::WallTime>& t) {
  if (!t) {
    // No time known: all fields zero, the minute's invalid bit set.
    const uint8_t none[7] = {0, 0, 0x80, 0, 0, 0, 0};
    out.insert(out.end(), none, none + 7);
    return;
  }
  using namespace std::chrono;
  // floor drops the part below a millisecond downwards, before 1970 too, so msOfDay below stays
  // within 0 to 86399999.
  const int64_t ms = floor<milliseconds>(t->time_since_epoch()).count();
  const int64_t days = floorDiv(ms, 86400000);
  const int64_t msOfDay = ms - days * 86400000;
  const Civil c = civilFromDays(days);
  // 1970-01-01 was a Thursday (4); Monday is 1 and Sunday 7.
  const int64_t dow = ((days % 7 + 7) % 7 + 3) % 7 + 1;
  const int64_t msOfMinute = msOfDay % 60000;
  // Seconds have no field of their own: 30.250 s is written as 30250, bytes 2A 76.
  put16(out, static_cast<uint16_t>(msOfMinute));
  out.push_back(static_cast<uint8_t>((msOfDay / 60000) % 60));
  out.push_back(static_cast<uint8_t>(msOfDay / 3600000));
  // Day of month in the low five bits, day of week in the top three: Sunday the 2nd is 2 | 7 << 5
  // = 0xE2.
  out.push_back(static_cast<uint8_t>(c.d | (dow << 5)));
  out.push_back(static_cast<uint8_t>(c.m));
  out.push_back(static_cast<uint8_t>((c.y - 2000) & 0x7F));
}

core::WallTime ParseTime(std::span<const uint8_t, 7> b) {
  // Up to 65535 ms can arrive, so a value of 60000 or more runs into the next minute through the
  // sum below.
  const int64_t ms = get16(b.data());
  const int64_t minute = b[2] & 0x3F;
  const int64_t hour = b[3] & 0x1F;
  const int64_t day = b[4] & 0x1F;
  const int64_t month = b[5] & 0x0F;
  const int64_t year = 2000 + (b[6] & 0x7F);
  // Month 0 is December of the year before, day 0 the last day of the month before.
  const int64_t m0 = month - 1;
  // Month 0 gives m0 = -1, so y is one year less and m becomes -1 + 12 + 1 = 12.
  const int64_t y = year + floorDiv(m0, 12);
  const int64_t m = m0 - floorDiv(m0, 12) * 12 + 1;
  // The day is added to the first of the month, which lets day 0 or 31 February carry into a
  // neighbouring month.
  const int64_t days = daysFromCivil(y, m, 1) + day - 1;
  const int64_t total = days * 86400000 + hour * 3600000 + minute * 60000 + ms;
  return core::WallTime(
      std::chrono::duration_cast<core::WallTime::duration>(std::chrono::milliseconds(total)));
}

}  // namespace detail

Result<std::vector<uint8_t>> Encode(const ASDU& a) {
  if (a.Points.size() > kMaxObjects) return kel::Err::New("too many objects in one ASDU");
  const size_t es = elementSize(a.Type);
  // The mirror path. Six bytes are needed for the header edits, and Raw must start with Type, so
  // bytes kept from another type are not sent under this one.
  if (es == 0 && a.Raw.size() >= 6 && a.Raw.size() <= kMaxASDU && a.Raw[0] == a.Type) {
    std::vector<uint8_t> out = a.Raw;
    // The top bit of the received byte is kept; cause and P/N come from the ASDU. Byte 3 and the
    // objects go out as received.
    out[2] = static_cast<uint8_t>((a.Raw[2] & 0x80) | (a.COT & 0x3F) | (a.Negative ? 0x40 : 0));
    out[4] = static_cast<uint8_t>(a.CA);
    out[5] = static_cast<uint8_t>(a.CA >> 8);
    return out;
  }
  // Step positions are in the table for decoding, but appendElement has no case for them.
  if (es == 0 || a.Type == kMStNa1 || a.Type == kMStTb1) {
    return kel::Err::Newf("type {} is not supported", a.Type);
  }
  std::vector<uint8_t> out;
  out.reserve(6 + a.Points.size() * (3 + es));
  out.push_back(a.Type);
  // At most 127, so the SQ bit stays clear and each object carries its own address.
  out.push_back(static_cast<uint8_t>(a.Points.size()));
  out.push_back(static_cast<uint8_t>((a.COT & 0x3F) | (a.Negative ? 0x40 : 0)));
  out.push_back(0);
  put16(out, a.CA);
  for (const Point& p : a.Points) {
    out.push_back(static_cast<uint8_t>(p.IOA));
    out.push_back(static_cast<uint8_t>(p.IOA >> 8));
    out.push_back(static_cast<uint8_t>(p.IOA >> 16));
    if (kel::Err e = appendElement(out, a.Type, a, p)) return e;
    if (timeTagged(a.Type)) detail::AppendTime(out, p.Time);
  }
  // The size is known only after all elements are written: type 36 takes 15 bytes an object, so 16
  // give 246 and 17 give 261, which is refused.
  if (out.size() > kMaxASDU) return kel::Err::New("ASDU too long");
  return out;
}

kel::Err Decode(std::span<const uint8_t> b, ASDU& out) {
  // Clears what an earlier call left, so out can be reused. b must not view out.Raw, whose storage
  // is released here.
  out = ASDU{};
  if (b.size() < 6) return ErrShortASDU();
  out.Type = b[0];
  out.COT = b[2] & 0x3F;
  out.Negative = b[2] & 0x40;
  out.CA = get16(&b[4]);
  const size_t es = elementSize(out.Type);
  if (es == 0) {
    // Longer input leaves Raw empty, in line with the size limit of Encode's mirror path.
    if (b.size() <= kMaxASDU) out.Raw.assign(b.begin(), b.end());
    return ErrUnknownType();
  }
  const bool sq = b[1] & 0x80;
  const size_t n = b[1] & 0x7F;
  out.Points.reserve(n);
  size_t pos = 6;
  uint32_t ioa = 0;
  for (size_t i = 0; i < n; i++) {
    if (sq && i > 0) {
      // With SQ set, just the first object carries an address; later ones count up and wrap from
      // 0xFFFFFF to 0.
      ioa = (ioa + 1) & kMaxIOA;
    } else {
      // pos never passes b.size(), since each advance follows a check, so the unsigned subtraction
      // cannot wrap.
      if (b.size() - pos < 3) return ErrShortASDU();
      ioa = uint32_t{b[pos]} | (uint32_t{b[pos + 1]} << 8) | (uint32_t{b[pos + 2]} << 16);
      pos += 3;
    }
    if (b.size() - pos < es) return ErrShortASDU();
    Point p;
    p.IOA = ioa;
    p.Type = out.Type;
    parseElement(out.Type, &b[pos], out, p);
    pos += es;
    out.Points.push_back(p);
  }
  return {};
}

}  // namespace kel::platform::iec104
