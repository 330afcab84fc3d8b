// The compiled form of an expression, shared by the parser (which emits it) and the
// evaluator (which runs it): postfix code for a value stack, with forward jumps for
// "&&", "||", choices and if(). Not for other packages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/calc/value.hpp"

namespace kel::calc::detail {

enum class Op : uint8_t {
  Const,  // push consts[arg]
  Load,   // push the lookup of names[arg]
  Neg,    // unary "-"
  Not,    // unary "!"
  Add,    // binary operators: pop right, replace left
  Sub,
  Mul,
  Div,
  Mod,
  Lt,
  Gt,
  Le,
  Ge,
  Eq,
  Ne,
  AndJump,    // "&&": top not truthy: keep it and jump to arg; else pop it
  OrJump,     // "||": top truthy: keep it and jump to arg; else pop it
  JumpIfNot,  // choice: pop; jump to arg when it was not truthy
  Jump,       // jump to arg
  Call,       // pop arg arguments, push fn(arguments)
};

enum class Func : uint8_t {
  Abs,
  Min,
  Max,
  Round,
  Floor,
  Ceil,
  Clamp,
  Exp,
  Log10,
  If,
  Concat,
  Format,
  Bit,
  Now,
  Pow,
  Sqrt,
  Log,
  Sum,
  Sin,
  Cos,
  Tan,
  Asin,
  Acos,
  Atan,
  Atan2,
  Pi,
  Avg,
};

struct FuncInfo {
  std::string_view name;
  Func fn;
  int lo;  // fewest arguments
  int hi;  // most arguments; -1 for no limit
};

// The built-in functions and their numbers of arguments. Names match exactly.
inline constexpr std::array<FuncInfo, 27> kFuncs = {{
    {"abs", Func::Abs, 1, 1},     {"min", Func::Min, 2, -1},       {"max", Func::Max, 2, -1},
    {"round", Func::Round, 1, 2}, {"floor", Func::Floor, 1, 1},    {"ceil", Func::Ceil, 1, 1},
    {"clamp", Func::Clamp, 3, 3}, {"exp", Func::Exp, 1, 1},        {"log10", Func::Log10, 1, 1},
    {"if", Func::If, 3, 3},       {"concat", Func::Concat, 1, -1}, {"format", Func::Format, 2, 2},
    {"bit", Func::Bit, 2, 2},     {"now", Func::Now, 0, 0},        {"pow", Func::Pow, 2, 2},
    {"sqrt", Func::Sqrt, 1, 1},   {"log", Func::Log, 1, 1},        {"sum", Func::Sum, 1, -1},
    {"sin", Func::Sin, 1, 1},     {"cos", Func::Cos, 1, 1},        {"tan", Func::Tan, 1, 1},
    {"asin", Func::Asin, 1, 1},   {"acos", Func::Acos, 1, 1},      {"atan", Func::Atan, 1, 1},
    {"atan2", Func::Atan2, 2, 2}, {"pi", Func::Pi, 0, 0},          {"avg", Func::Avg, 1, -1},
}};

struct Instr {
  Op op;
  Func fn = Func::Abs;  // Call only
  uint32_t arg = 0;     // const or name index, jump target, or argument count
};

struct Program {
  std::vector<Instr> code;
  std::vector<Value> consts;
  std::vector<std::string> names;
  uint32_t maxStack = 0;  // deepest the value stack gets on any path
};

}  // namespace kel::calc::detail
