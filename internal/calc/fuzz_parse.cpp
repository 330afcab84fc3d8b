// libFuzzer entry point for the expression parser and evaluator. Built into the tests,
// which replay testdata/fuzz, and with clang into kel_calc_fuzz; never into the library.
// Any input must end in a value or an error with a sound message, never in a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "internal/calc/expr.hpp"
#include "internal/core/clock.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::calc;
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  auto r = Parse(src);
  if (!r) {
    const auto* pe = kel::As<ParseError>(r.err());
    check(pe != nullptr && !pe->Message.empty());
    // A position lies inside the text or one past its end.
    check(pe->Offset >= -1 && pe->Offset <= static_cast<int64_t>(size));
    return 0;
  }
  check(size <= kMaxSource);
  // Every reference is found except those starting with "x", so both paths run.
  const Lookup lookup = [](std::string_view name) -> std::optional<Value> {
    if (name.starts_with('x')) return std::nullopt;
    // Built in place: a moved temporary Value trips a false -Wmaybe-uninitialized.
    if (name.starts_with('s')) return std::make_optional<Value>(name);
    if (name.starts_with('i')) return std::make_optional<Value>(int64_t{-7});
    if (name.starts_with('u')) return std::make_optional<Value>(uint64_t{18446744073709551615u});
    return std::make_optional<Value>(2.5);
  };
  static const kel::core::ManualClock clock;
  auto a = r->Eval(lookup, clock);
  auto b = r->Eval(lookup, clock);
  // Evaluation is deterministic and its errors are "no value" alone.
  check(a.ok() == b.ok());
  if (a.ok()) {
    check(*a == *b);
    check(!a->IsFloat() || std::isfinite(a->Float()));
  } else {
    check(kel::Is(a.err(), ErrNoValue()));
  }
  return 0;
}
