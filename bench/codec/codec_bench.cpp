// Register decoding runs for every tag of every scan of every machine. Each case decodes
// a ring of distinct register blocks; the baselines do only the byte swap and copy of
// the same words, so the ratio shows what the codec adds. allocs/decode counts calls
// of operator new inside the timed loop. Goal: numeric decodes allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/rates.hpp"
#include "internal/decode/decode.hpp"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Kept out of line so that the compiler does not pair an inlined new with free.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kel::decode::Spec;
using kel::decode::Value;

constexpr size_t kRing = 1024;

// kRing blocks of n words each, filled by fill(i, words).
template <class F>
std::vector<uint16_t> ring(int n, F fill) {
  std::vector<uint16_t> w(kRing * static_cast<size_t>(n));
  for (size_t i = 0; i < kRing; ++i) fill(i, std::span<uint16_t>(w.data() + i * n, n));
  return w;
}

inline uint16_t swap16(uint16_t w) { return static_cast<uint16_t>(w << 8 | w >> 8); }

void putFloat32(std::span<uint16_t> w, float f, std::string_view order) {
  Spec s;
  s.DataType = "FLOAT32";
  s.ByteOrder = order;
  auto r = kel::decode::Encode(Value(static_cast<double>(f)), s);
  w[0] = (*r)[0];
  w[1] = (*r)[1];
}

// Plant values with few digits (23.5, 0.1) and others with nine.
float sample(size_t i) {
  return i % 2 ? static_cast<float>(i) * 0.1f : static_cast<float>(i) * 0.37312f - 20;
}

void report(benchmark::State& state, uint64_t allocsBefore) {
  const auto iters = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/decode"] =
      static_cast<double>(allocations.load(std::memory_order_relaxed) - allocsBefore) / iters;
}

template <class Body>
void run(benchmark::State& state, int n, const std::vector<uint16_t>& words, Body body) {
  size_t i = 0;
  const uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    body(std::span<const uint16_t>(words.data() + i * n, static_cast<size_t>(n)));
    i = (i + 1) % kRing;
  }
  report(state, before);
}

// Comparable: the same ring of words, each read and sign-extended, as the codec must.
void BM_BaselineInt16(benchmark::State& state) {
  const auto words = ring(1, [](size_t i, std::span<uint16_t> w) { w[0] = uint16_t(i * 37); });
  run(state, 1, words, [](std::span<const uint16_t> w) {
    int64_t v = static_cast<int16_t>(w[0]);
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_BaselineInt16);

void BM_WordsInt16(benchmark::State& state) {
  const auto words = ring(1, [](size_t i, std::span<uint16_t> w) { w[0] = uint16_t(i * 37); });
  Spec spec;
  spec.DataType = "INT16";
  spec.ByteOrder = "ABCD";
  spec.Scale = 1;
  run(state, 1, words, [&](std::span<const uint16_t> w) {
    auto r = kel::decode::Words(w, spec, nullptr);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_WordsInt16);

// Comparable: the same words, byte- and word-swapped as the order says, then widened.
void BM_BaselineFloat32(benchmark::State& state) {
  const std::string order(kel::decode::ByteOrders[state.range(0)]);
  const bool bs = order == "BADC" || order == "DCBA", ws = order == "CDAB" || order == "DCBA";
  const auto words =
      ring(2, [&](size_t i, std::span<uint16_t> w) { putFloat32(w, sample(i), order); });
  state.SetLabel(order);
  run(state, 2, words, [&](std::span<const uint16_t> w) {
    uint16_t a = w[ws ? 1 : 0], b = w[ws ? 0 : 1];
    if (bs) a = swap16(a), b = swap16(b);
    double v = std::bit_cast<float>(static_cast<uint32_t>(a) << 16 | b);
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_BaselineFloat32)->DenseRange(0, 3);

void BM_WordsFloat32(benchmark::State& state) {
  const std::string order(kel::decode::ByteOrders[state.range(0)]);
  const auto words =
      ring(2, [&](size_t i, std::span<uint16_t> w) { putFloat32(w, sample(i), order); });
  Spec spec;
  spec.DataType = "FLOAT32";
  spec.ByteOrder = order;
  spec.Scale = 1;
  state.SetLabel(order);
  run(state, 2, words, [&](std::span<const uint16_t> w) {
    auto r = kel::decode::Words(w, spec, nullptr);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_WordsFloat32)->DenseRange(0, 3);

// The widening alone, to see its share of a FLOAT32 decode.
void BM_WidenFloat32(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    double d = kel::decode::WidenFloat32(sample(i));
    benchmark::DoNotOptimize(d);
    i = (i + 1) % kRing;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WidenFloat32);

// Stands in for the model's evaluator: a cache of parsed formulas keyed by their text
// (one hash lookup per call), each a linear map.
struct Linear {
  double a, b;
};
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
const std::unordered_map<std::string, Linear, TextHash, std::equal_to<>>& formulas() {
  static const std::unordered_map<std::string, Linear, TextHash, std::equal_to<>> m = {
      {"({value} - 32) / 1.8", {1 / 1.8, -32 / 1.8}}};
  return m;
}
kel::Result<double> fakeFormula(std::string_view formula, double v) {
  const auto& m = formulas();
  auto it = m.find(formula);
  if (it == m.end()) return kel::decode::ErrNotFinite();
  return it->second.a * v + it->second.b;
}

void BM_WordsFloat32Formula(benchmark::State& state) {
  (void)formulas();
  const auto words =
      ring(2, [](size_t i, std::span<uint16_t> w) { putFloat32(w, sample(i), "CDAB"); });
  Spec spec;
  spec.DataType = "FLOAT32";
  spec.ByteOrder = "CDAB";
  spec.Scale = 1;
  spec.Formula = "({value} - 32) / 1.8";
  run(state, 2, words, [&](std::span<const uint16_t> w) {
    auto r = kel::decode::Words(w, spec, fakeFormula);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_WordsFloat32Formula);

std::string text20(size_t i) {
  std::string s = "PRESS-" + std::to_string(i % 100) + " RECIPE A" + std::to_string(i % 7);
  s.resize(20, ' ');
  return s;
}

// Comparable: the same 20 bytes of the same words, copied into a string of 20.
void BM_BaselineString20(benchmark::State& state) {
  const auto words = ring(10, [](size_t i, std::span<uint16_t> w) {
    const std::string s = text20(i);
    for (size_t k = 0; k < 10; ++k) w[k] = uint16_t(uint8_t(s[2 * k]) << 8 | uint8_t(s[2 * k + 1]));
  });
  run(state, 10, words, [](std::span<const uint16_t> w) {
    std::string s(20, '\0');
    for (size_t k = 0; k < 10; ++k) {
      s[2 * k] = static_cast<char>(w[k] >> 8);
      s[2 * k + 1] = static_cast<char>(w[k] & 0xFF);
    }
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_BaselineString20);

void BM_WordsString20(benchmark::State& state) {
  const auto words = ring(10, [](size_t i, std::span<uint16_t> w) {
    const std::string s = text20(i);
    for (size_t k = 0; k < 10; ++k) w[k] = uint16_t(uint8_t(s[2 * k]) << 8 | uint8_t(s[2 * k + 1]));
  });
  Spec spec;
  spec.DataType = "STRING";
  spec.StringLength = 20;
  run(state, 10, words, [&](std::span<const uint16_t> w) {
    auto r = kel::decode::Words(w, spec, nullptr);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_WordsString20);

}  // namespace

int main(int argc, char** argv) {
  kel::bench::RateReporter rep;
  if (!kel::bench::RunAll(argc, argv, rep)) return 1;
  // The most any numeric case allocated per decode.
  double allocs = kel::bench::kUnmeasured;
  for (const char* name : {"BM_WordsInt16", "BM_WordsFloat32/", "BM_WordsFloat32Formula"}) {
    const double a = rep.Counter(name, "allocs/decode");
    if (!std::isnan(a) && !(a <= allocs)) allocs = a;
  }
  // The harness itself allocates a few times inside the timed loop.
  kel::bench::Goal("allocations per numeric decode", allocs, "<", 0.001);
  return 0;
}
