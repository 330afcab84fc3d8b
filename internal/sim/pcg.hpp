// The devices' pseudo-random source: a 128-bit permuted congruential generator with
// the DXSM output function, seeded with two 64-bit words. Not for secrets.
#pragma once

#include <cstdint>

namespace kel::sim {

class PCG {
 public:
  PCG(uint64_t seed1, uint64_t seed2) : hi_(seed1), lo_(seed2) {}

  uint64_t Uint64() noexcept {
    next();
    uint64_t hi = hi_;
    const uint64_t lo = lo_;
    constexpr uint64_t kCheapMul = 0xda942042e4dd58b5ull;
    hi ^= hi >> 32;
    hi *= kCheapMul;
    hi ^= hi >> 48;
    hi *= (lo | 1);
    return hi;
  }

  // A uniform integer in [0, n); 0 when n is 0. Rejection keeps it unbiased.
  uint64_t IntN(uint64_t n) noexcept {
    if (n == 0) return 0;
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
      const uint64_t x = Uint64();
      if (x < limit) return x % n;
    }
  }

  // A uniform float in [0, 1) made of 53 random bits.
  double Float64() noexcept {
    return static_cast<double>(Uint64() >> 11) * (1.0 / 9007199254740992.0);
  }

 private:
  // state = state * mul + inc over 128 bits, kept as two 64-bit halves.
  void next() noexcept {
    __extension__ using U128 = unsigned __int128;
    constexpr U128 kMul = (U128{0x2360ed051fc65da4ull} << 64) | 0x4385df649fccf645ull;
    constexpr U128 kInc = (U128{0x5851f42d4c957f2dull} << 64) | 0x14057b7ef767814full;
    U128 s = (U128{hi_} << 64) | lo_;
    s = s * kMul + kInc;
    hi_ = static_cast<uint64_t>(s >> 64);
    lo_ = static_cast<uint64_t>(s);
  }

  uint64_t hi_;
  uint64_t lo_;
};

}  // namespace kel::sim
