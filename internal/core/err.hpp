// Errors as values: Err is a cheap immutable error (empty = none) with an optional
// wrapped cause, and Result<T> holds a T or an Err. No exception crosses a package.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kel {

class Err;

// The payload behind an Err. Custom error types (core::Error, driver errors, store
// conflicts) derive from it and are found again with As<T>.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The full text, including the text of any cause.
  virtual std::string Text() const = 0;
  // The wrapped cause; empty when there is none.
  virtual Err Unwrap() const;
  // The members of a joined error; null for every other error.
  virtual const std::vector<Err>* Members() const { return nullptr; }
  // Lets a type match a target other than itself in Is (rarely needed).
  virtual bool Matches(const Err& target) const;
};

class Err {
 public:
  Err() = default;

  // A plain error with a fixed text. Each call makes a distinct error: keep sentinel
  // errors in a function-local static and compare them with Is.
  static Err New(std::string text);
  template <class... A>
  static Err Newf(fmt::format_string<A...> f, A&&... args) {
    return New(fmt::format(f, std::forward<A>(args)...));
  }

  // "context: cause", with the cause still reachable through Is and As.
  // Wrapping no error gives no error, so `return Err::Wrap(f(), "...")` is safe.
  static Err Wrap(Err cause, std::string context);
  template <class... A>
  static Err Wrap(Err cause, fmt::format_string<A...> f, A&&... args) {
    if (!cause) return {};
    return Wrap(std::move(cause), fmt::format(f, std::forward<A>(args)...));
  }

  // Several errors as one; their texts are joined by newlines. Empty members are
  // dropped, and joining nothing gives no error.
  static Err Join(std::vector<Err> errs);

  // Moves a custom payload into an error.
  template <class T>
  requires std::derived_from<std::remove_cvref_t<T>, ErrorValue>
  static Err Of(T&& value) {
    Err e;
    e.p_ = std::make_shared<const std::remove_cvref_t<T>>(std::forward<T>(value));
    return e;
  }

  explicit operator bool() const noexcept { return p_ != nullptr; }
  // The error's text; empty for no error.
  std::string Text() const { return p_ ? p_->Text() : std::string(); }
  Err Unwrap() const;
  const ErrorValue* Get() const noexcept { return p_.get(); }
  // Identity, not text: two errors made by separate calls never compare equal.
  bool SameAs(const Err& other) const noexcept { return p_ == other.p_; }

 private:
  std::shared_ptr<const ErrorValue> p_;
};

// Whether target is err itself or anywhere in its chain of causes and joined members.
bool Is(const Err& err, const Err& target);

namespace detail {
const ErrorValue* FindIf(const Err& err, bool (*pred)(const ErrorValue*));
}

// The first payload of type T in err's chain, or null. The pointer lives as long as
// err (or a copy of it) does.
template <class T>
const T* As(const Err& err) {
  const ErrorValue* v =
      detail::FindIf(err, [](const ErrorValue* p) { return dynamic_cast<const T*>(p) != nullptr; });
  return static_cast<const T*>(v);
}

// A T or an Err. `if (!r) return r.err();` then use *r.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Err>, "use Err for results without a value");

 public:
  template <class U = T>
  requires(std::constructible_from<T, U&&> && !std::same_as<std::remove_cvref_t<U>, Result> &&
           !std::same_as<std::remove_cvref_t<U>, Err>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Err err) : v_(std::in_place_index<1>, std::move(err)) {
    if (!std::get<1>(v_)) std::get<1>(v_) = Err::New("internal: result made from no error");
  }

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or fallback when this holds an error.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // The error; empty when this holds a value.
  Err err() const { return ok() ? Err() : std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

}  // namespace kel

template <>
struct fmt::formatter<kel::Err> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const kel::Err& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e ? e.Text() : std::string("<nil>"), ctx);
  }
};
