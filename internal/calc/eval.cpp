// The evaluator: runs the postfix program over a value stack in one loop, so deep or
// long expressions cost no native stack. Loose typing lives in the conversions of
// value.hpp; the built-in functions are at the end.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "internal/calc/expr.hpp"
#include "internal/calc/numchars.hpp"
#include "internal/calc/program.hpp"
#include "internal/core/clock.hpp"

namespace kel::calc {

// Executes a compiled expression: Eval steps pc through the instructions and keeps the live
// operands in s[0] to s[sp - 1], each operation replacing its operands with its result. Built-in
// functions go through call, which sees its arguments as a span over the top of that stack. A
// missing tag or a non-finite intermediate does not stop the loop; both are judged once at the end
// and reported as ErrNoValue. The program is only read and the stack belongs to one call, so
// evaluations of the same Expr do not disturb each other.
const Err& ErrNoValue() {
  static const Err e = Err::New("no value");
  return e;
}

namespace {

using detail::Func;
using detail::kNaN;
using detail::Op;
using detail::Program;

// math.Min and math.Max: any NaN wins, and -0 is below +0.
double fmin2(double a, double b) {
  // Without this test the answer would depend on the order: comparisons with NaN are false, so
  // (NaN, 1) would give 1 but (1, NaN) would give NaN.
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
double fmax2(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
int64_t toInt64(double x) {
  if (std::isnan(x)) return 0;
  // The literal rounds to 2^63 as a double, the first value that does not fit, so >= is needed:
  // casting it would be undefined behaviour.
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// A count of decimals: truncated toward zero and limited to 0 to 10.
int decimals(double d) {
  if (std::isnan(d) || d < 0) return 0;
  if (d > 10) return 10;
  return static_cast<int>(d);
}

// The parser has checked the argument count against the function's limits, so the cases index a
// without testing its size. Arguments stand in source order, and n(i) converts on each use, which
// is how max('7', 2) gives 7.
Value call(Func fn, std::span<Value> a, const core::Clock& clock) {
  auto n = [&](size_t i) { return Num(a[i]); };
  switch (fn) {
    case Func::Abs:
      return std::fabs(n(0));
    case Func::Ceil:
      return std::ceil(n(0));
    case Func::Floor:
      return std::floor(n(0));
    case Func::Sqrt:
      return std::sqrt(n(0));
    case Func::Exp:
      return std::exp(n(0));
    case Func::Log:
      return std::log(n(0));
    case Func::Log10:
      return std::log10(n(0));
    case Func::Sin:
      return std::sin(n(0));
    case Func::Cos:
      return std::cos(n(0));
    case Func::Tan:
      return std::tan(n(0));
    case Func::Asin:
      return std::asin(n(0));
    case Func::Acos:
      return std::acos(n(0));
    case Func::Atan:
      return std::atan(n(0));
    case Func::Atan2:
      return std::atan2(n(0), n(1));
    case Func::Pow:
      return std::pow(n(0), n(1));
    case Func::Pi:
      return 3.141592653589793;
    case Func::Now: {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch());
      return static_cast<double>(ms.count());
    }
    case Func::Min:
    case Func::Max: {
      double m = n(0);
      for (size_t i = 1; i < a.size(); ++i) m = fn == Func::Min ? fmin2(m, n(i)) : fmax2(m, n(i));
      return m;
    }
    case Func::Sum:
    case Func::Avg: {
      double s = 0;
      for (size_t i = 0; i < a.size(); ++i) s += n(i);
      return fn == Func::Sum ? s : s / static_cast<double>(a.size());
    }
    case Func::Clamp:
      // The upper bound is applied last and so wins when the bounds are crossed: clamp(5, 10, 0)
      // goes 5, 10, 0.
      return fmin2(n(2), fmax2(n(0), n(1)));
    case Func::Round: {
      const double p = std::pow(10.0, a.size() > 1 ? decimals(n(1)) : 0);
      // Halves go up, toward positive infinity: 2.5 gives floor(3.0) = 3, but -2.5 gives
      // floor(-2.0) = -2. With two decimals 1.23456 becomes floor(123.956) / 100 = 1.23.
      return std::floor(n(0) * p + 0.5) / p;
    }
    case Func::Bit: {
      const int64_t x = toInt64(n(0));
      // Masking keeps the shift within 0 to 63, since a shift outside the width of the type is
      // undefined. Position 64 wraps to bit 0, and -1 to bit 63.
      const int shift = static_cast<int>(static_cast<uint64_t>(toInt64(n(1))) & 63);
      return static_cast<double>((x >> shift) & 1);
    }
    case Func::Concat: {
      std::string s;
      for (const Value& v : a) s += Str(v);
      return s;
    }
    case Func::Format: {
      const double x = n(0);
      // Returns a text, which passes the final finiteness check, so format(1/0, 2) is an empty
      // string and not "no value".
      if (!std::isfinite(x)) return std::string();
      return fmt::format("{:.{}f}", x, decimals(n(1)));
    }
    case Func::If:  // compiled as a choice; never called
      break;
  }
  return Value();
}

bool isFinite(const Value& v) { return !v.IsFloat() || std::isfinite(v.Float()); }

// The value stack: inline for the usual small expressions, on the heap past that.
class stack {
 public:
  // n must be the greatest depth the program reaches, because pushes are not checked against the
  // size.
  explicit stack(size_t n) {
    if (n > small_.size()) {
      big_.resize(n);
      data_ = big_.data();
    }
  }
  Value* data() { return data_; }

 private:
  std::array<Value, 16> small_;
  std::vector<Value> big_;
  // Points into the object itself unless the heap is used, so a stack must stay where it was
  // built: a copy would still point at the source's array.
  Value* data_ = small_.data();
};

}  // namespace

Result<Value> Expr::Eval(const Lookup& lookup) const { return Eval(lookup, core::RealClock()); }

Result<Value> Expr::Eval(const Lookup& lookup, const core::Clock& clock) const {
  const Program& p = *prog_;
  stack st(p.maxStack);
  Value* s = st.data();
  size_t sp = 0;
  bool missing = false;
  const size_t end = p.code.size();
  size_t pc = 0;
  while (pc < end) {
    const detail::Instr& in = p.code[pc++];
    switch (in.op) {
      case Op::Const:
        s[sp++] = p.consts[in.arg];
        break;
      case Op::Load: {
        std::optional<Value> v;
        // An empty std::function throws when called; with this test, a null lookup simply finds no
        // tag.
        if (lookup) v = lookup(p.names[in.arg]);
        if (v) {
          s[sp++] = std::move(*v);
        } else {
          // The placeholder keeps the stack depth right for the instructions that follow. The flag
          // is needed because a later step can hide the gap: {a.b} + 'x' would otherwise end as a
          // valid text.
          s[sp++] = Value();
          missing = true;
        }
        break;
      }
      case Op::Neg:
        s[sp - 1] = Value(-Num(s[sp - 1]));
        break;
      case Op::Not:
        s[sp - 1] = Value(!Truthy(s[sp - 1]));
        break;
      case Op::AndJump:
        // On the jump the left operand stays as the result, so '' && 5 gives ''. Otherwise it is
        // popped and the right operand takes its slot.
        if (!Truthy(s[sp - 1]))
          pc = in.arg;
        else
          --sp;
        break;
      case Op::OrJump:
        if (Truthy(s[sp - 1]))
          pc = in.arg;
        else
          --sp;
        break;
      case Op::JumpIfNot:
        // The condition is dropped on both paths; its slot can still be read because nothing has
        // been pushed over it yet.
        --sp;
        if (!Truthy(s[sp])) pc = in.arg;
        break;
      case Op::Jump:
        pc = in.arg;
        break;
      case Op::Call: {
        const size_t n = in.arg;
        // The result is computed before sp moves and then lands in the slot of the first argument.
        // With no arguments, as in pi(), it is a plain push.
        Value r = call(in.fn, std::span<Value>(s + sp - n, n), clock);
        sp -= n;
        s[sp++] = std::move(r);
        break;
      }
      default: {
        // The result overwrites the left operand in place, and the shared --sp below drops the
        // right one.
        Value& l = s[sp - 2];
        const Value& r = s[sp - 1];
        switch (in.op) {
          case Op::Add:
            // One text operand is enough to make this a concatenation, so '1' + 2 is "12"; the
            // other arithmetic operators convert both sides to numbers.
            if (l.IsString() || r.IsString())
              l = Value(Str(l) + Str(r));
            else
              l = Value(Num(l) + Num(r));
            break;
          case Op::Sub:
            l = Value(Num(l) - Num(r));
            break;
          case Op::Mul:
            l = Value(Num(l) * Num(r));
            break;
          case Op::Div:
            l = Value(Num(l) / Num(r));
            break;
          case Op::Mod:
            l = Value(std::fmod(Num(l), Num(r)));
            break;
          case Op::Lt:
            l = Value(Num(l) < Num(r));
            break;
          case Op::Gt:
            l = Value(Num(l) > Num(r));
            break;
          case Op::Le:
            l = Value(Num(l) <= Num(r));
            break;
          case Op::Ge:
            l = Value(Num(l) >= Num(r));
            break;
          case Op::Eq:
            l = Value(Loose(l, r));
            break;
          case Op::Ne:
            // Negating Loose, and not comparing again, makes NaN != NaN true.
            l = Value(!Loose(l, r));
            break;
          default:
            break;
        }
        --sp;
        break;
      }
    }
  }
  if (missing || sp != 1 || !isFinite(s[0])) return ErrNoValue();
  return std::move(s[0]);
}

}  // namespace kel::calc
