// FLOAT32 widening through the shortest decimal digits that read back to the same
// binary32 (the nearest of them when several are as short): the register pair of 0.1f
// decodes to the double 0.1. The plain way (to_chars then from_chars) costs ~30 ns, more
// than the rest of a decode, so the common range takes an exact fast path: find the
// shortest decimal inside the binary32's rounding interval with double arithmetic whose
// rounding errors are recovered exactly (split products), then build the double with one
// correctly rounded multiply or divide (n < 2^53, |q| <= 22). Values below ~1e-14 or
// above ~1e22 take the plain way. The fast path matches the plain way bit for bit on all
// 2^32 patterns.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/decode/decode.hpp"
#include "internal/decode/detail.hpp"

namespace kel::decode {
namespace {

// Powers of ten that a double holds exactly, each also split into a high part of at
// most 26 significant bits and the rest (Veltkamp), so that a product with a number of
// at most 27 bits is exact in two pieces.
constexpr int kMaxPow = 22;

struct Pow10 {
  double p, hi, lo;
};

constexpr Pow10 split(double p) {
  const double c = 134217729.0 * p;  // 2^27 + 1
  const double hi = c - (c - p);
  return {p, hi, p - hi};
}

constexpr auto kPow10 = [] {
  std::array<Pow10, kMaxPow + 1> t{};
  double p = 1;
  for (int i = 0; i <= kMaxPow; ++i, p *= 10) t[i] = split(p);
  return t;
}();

// v = x scaled by 10^-q and rounded, with the sign of (exact scaled value − v). x has
// at most 26 significant bits (a binary32 or a bound of its rounding interval).
struct Scaled {
  double v;
  int sign;
};

inline int signOf(double r) { return (r > 0) - (r < 0); }

inline Scaled scale(double x, int q) {
  if (q <= 0) {
    const Pow10& p = kPow10[-q];
    const double v = x * p.p;
    // x·p = x·hi + x·lo exactly; x·hi − v is exact (Sterbenz), so the rounded sum
    // below has the sign of the error.
    return {v, signOf((x * p.hi - v) + x * p.lo)};
  }
  const Pow10& p = kPow10[q];
  const double v = x / p.p;
  // The sign of x − v·p, with v·p = P + e exactly (Dekker's product).
  const double c = 134217729.0 * v;
  const double vh = c - (c - v), vl = v - vh;
  const double P = v * p.p;
  const double e = ((vh * p.hi - P) + vh * p.lo + vl * p.hi) + vl * p.lo;
  return {v, signOf((x - P) - e)};
}

// The scaled values stay below 2^35 and are positive, so truncation is floor, and a
// non-integer v lies at least one ulp from every integer while the exact value lies
// within half an ulp of v: only an integral v needs the error sign.
inline double floorPos(double v) { return static_cast<double>(static_cast<int64_t>(v)); }

inline double ceilExact(Scaled s) {
  const double f = floorPos(s.v);
  if (f == s.v) return s.sign > 0 ? f + 1 : f;
  return f + 1;
}

inline double floorExact(Scaled s) {
  const double f = floorPos(s.v);
  if (f == s.v) return s.sign < 0 ? f - 1 : f;
  return f;
}

// The integer nearest the exact value, halves to even.
inline double nearestExact(Scaled s) {
  const double f = floorPos(s.v);
  const double frac = s.v - f;  // exact: both are multiples of v's ulp
  if (frac == 0) return f;      // the error is below half an ulp, far from a half
  if (frac < 0.5) return f;
  if (frac > 0.5) return f + 1;
  if (s.sign > 0) return f + 1;
  if (s.sign < 0) return f;
  return (static_cast<int64_t>(f) & 1) == 0 ? f : f + 1;
}

// floor(b/10^s) > floor(a/10^s): some multiple of 10^s lies in (a, b].
template <uint64_t P>
inline void lift(uint64_t& a, uint64_t& b, int& t, int step) {
  if (b / P > a / P) {
    a /= P;
    b /= P;
    t += step;
  }
}

}  // namespace

double detail::widenFloat32Slow(float f) noexcept {
  char buf[64];
  // Scientific form: the fewest digits (plain form would prefer 33554488 to
  // 3.355449e+07 for having fewer characters).
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

double WidenFloat32(float f) noexcept {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint32_t ef = (bits >> 23) & 0xFF;
  const uint32_t mf = bits & 0x7FFFFF;
  if (ef == 0xFF || (ef == 0 && mf == 0)) return static_cast<double>(f);  // NaN, ±Inf, ±0

  const double x = std::fabs(static_cast<double>(f));
  const int a = ef == 0 ? -149 : static_cast<int>(ef) - 150;  // binary exponent of the ulp
  const double ulp = std::bit_cast<double>(static_cast<uint64_t>(a + 1023) << 52);
  // The rounding interval: half an ulp each side, a quarter below a power of two.
  const double lo = x - ((mf == 0 && ef > 1) ? ulp / 4 : ulp / 2);
  const double hi = x + ulp / 2;
  const bool inclusive = (mf & 1) == 0;  // a tie reads back to the even mantissa

  // 10^q0 is below a tenth of the interval's width, so the interval holds several
  // multiples of it; (a·78913) >> 18 is floor(a·log10 2) for |a| < 1650.
  const int q0 = ((a * 78913) >> 18) - 1;
  if (q0 < -kMaxPow || q0 > kMaxPow) return detail::widenFloat32Slow(f);

  const Scaled sLo = scale(lo, q0), sHi = scale(hi, q0);
  const double nLo = inclusive ? ceilExact(sLo) : floorExact(sLo) + 1;
  const double nHi = inclusive ? floorExact(sHi) : ceilExact(sHi) - 1;

  // The fewest digits: the largest t such that a multiple of 10^t lies in [nLo, nHi],
  // found by lifting t in steps of 8, 4, 2 and 1.
  uint64_t lower = static_cast<uint64_t>(nLo) - 1, upper = static_cast<uint64_t>(nHi);
  int t = 0;
  lift<100000000>(lower, upper, t, 8);
  lift<10000>(lower, upper, t, 4);
  lift<100>(lower, upper, t, 2);
  lift<10>(lower, upper, t, 1);
  const uint64_t first = lower + 1, last = upper;
  const int q = q0 + t;
  if (q > kMaxPow) return detail::widenFloat32Slow(f);

  // Of several candidates the one nearest the binary32 value.
  double n = static_cast<double>(first);
  if (last > first) {
    n = nearestExact(scale(x, q));
    n = std::clamp(n, static_cast<double>(first), static_cast<double>(last));
  }
  const double d = q >= 0 ? n * kPow10[q].p : n / kPow10[-q].p;
  return bits >> 31 ? -d : d;
}

}  // namespace kel::decode
