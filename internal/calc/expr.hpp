// The expression language of calculated tags and tag formulas: Parse turns a text into
// an Expr, Eval computes it, reading other tags through a caller's Lookup. Texts come
// from users, so every parse error says what is wrong and at which character.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/calc/value.hpp"
#include "internal/core/err.hpp"

namespace kel::core {
class Clock;
}

namespace kel::calc {

// Bounds on outside input: source bytes and nesting of parentheses, call arguments and
// choices (each prefix operator in front of them counts one more).
inline constexpr size_t kMaxSource = 2000;
inline constexpr int kMaxDepth = 64;

// Resolves the name inside a tag reference, as written with the blanks around it
// removed ({ Line1.Speed } asks for "Line1.Speed"); none when it knows no value. How
// names match (case, aliases) is the caller's choice. Called on the evaluating thread.
using Lookup = std::function<std::optional<Value>(std::string_view name)>;

// "no value": a referenced tag had no value, or the result is not a finite number.
const Err& ErrNoValue();

// A refusal of Parse. Text() is Message, followed by " (at character N)" where N is the
// 1-based byte position at which the parser stood, when the error has a position.
struct ParseError final : ErrorValue {
  std::string Message;
  int64_t Offset = -1;  // 0-based byte offset; -1 for the checks of the whole text

  ParseError(std::string message, int64_t offset) : Message(std::move(message)), Offset(offset) {}
  std::string Text() const override;
};

namespace detail {
struct Program;
}

// A parsed expression. Immutable and cheap to copy (copies share the compiled form), so
// one Expr may be evaluated by any number of threads at once.
class Expr {
 public:
  // The value of the expression, or ErrNoValue when a looked-up name was not found
  // anywhere in the part that was evaluated, or the result is a NaN or infinite float.
  // now() reads the real clock, or clock when given. Never fails otherwise; evaluation
  // uses no recursion, whatever the shape of the expression.
  Result<Value> Eval(const Lookup& lookup) const;
  Result<Value> Eval(const Lookup& lookup, const core::Clock& clock) const;

 private:
  friend Result<Expr> Parse(std::string_view source);
  explicit Expr(std::shared_ptr<const detail::Program> p) : prog_(std::move(p)) {}
  std::shared_ptr<const detail::Program> prog_;
};

// Parses one expression. Errors are ParseError values ("the expression is empty", "the
// expression is too long", "unexpected \"x\" (at character 3)", ...). Safe on any bytes:
// sizes and nesting are bounded, and invalid UTF-8 is taken byte by byte.
Result<Expr> Parse(std::string_view source);

}  // namespace kel::calc
