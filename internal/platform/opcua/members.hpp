// A record's members in declaration order, without naming them a second time. A record
// is a plain aggregate (public members, no base, no reference or C array member), so its
// members are counted by how many initializers it takes and bound by a structured binding.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace kel::platform::opcua::detail {

// Stands in for any one member while counting; only ever asked about, never called.
struct AnyMember {
  template <class T>
  operator T() const;
};

template <class T, size_t... I>
constexpr bool takesInitializers(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}

// An initializer converts to any member, so none is elided into a nested aggregate: the
// count is the members of T itself.
template <class T, size_t N = 0>
constexpr size_t memberCount() {
  if constexpr (takesInitializers<T>(std::make_index_sequence<N + 1>{}))
    return memberCount<T, N + 1>();
  else
    return N;
}

template <class F, class... M>
void each(F& f, M&... m) {
  (f(m), ...);
}

}  // namespace kel::platform::opcua::detail

namespace kel::platform::opcua {

// Calls f(member) for each member of rec in declaration order (const members for a
// const rec).
template <class R, class F>
void ForEachMember(R& rec, F& f) {
  using T = std::remove_cv_t<R>;
  static_assert(std::is_aggregate_v<T> && !std::is_array_v<T>, "a record is a plain aggregate");
  constexpr size_t n = detail::memberCount<T>();
  static_assert(n <= 12, "a record of more members needs its line below");
  using detail::each;
  if constexpr (n == 1) {
    auto& [a] = rec;
    each(f, a);
  } else if constexpr (n == 2) {
    auto& [a, b] = rec;
    each(f, a, b);
  } else if constexpr (n == 3) {
    auto& [a, b, c] = rec;
    each(f, a, b, c);
  } else if constexpr (n == 4) {
    auto& [a, b, c, d] = rec;
    each(f, a, b, c, d);
  } else if constexpr (n == 5) {
    auto& [a, b, c, d, e] = rec;
    each(f, a, b, c, d, e);
  } else if constexpr (n == 6) {
    auto& [a, b, c, d, e, g] = rec;
    each(f, a, b, c, d, e, g);
  } else if constexpr (n == 7) {
    auto& [a, b, c, d, e, g, h] = rec;
    each(f, a, b, c, d, e, g, h);
  } else if constexpr (n == 8) {
    auto& [a, b, c, d, e, g, h, i] = rec;
    each(f, a, b, c, d, e, g, h, i);
  } else if constexpr (n == 9) {
    auto& [a, b, c, d, e, g, h, i, j] = rec;
    each(f, a, b, c, d, e, g, h, i, j);
  } else if constexpr (n == 10) {
    auto& [a, b, c, d, e, g, h, i, j, k] = rec;
    each(f, a, b, c, d, e, g, h, i, j, k);
  } else if constexpr (n == 11) {
    auto& [a, b, c, d, e, g, h, i, j, k, l] = rec;
    each(f, a, b, c, d, e, g, h, i, j, k, l);
  } else if constexpr (n == 12) {
    auto& [a, b, c, d, e, g, h, i, j, k, l, m] = rec;
    each(f, a, b, c, d, e, g, h, i, j, k, l, m);
  }
}

}  // namespace kel::platform::opcua
