// The parser: precedence climbing over six binary levels, below the choice c ? a : b
// and above prefix operators and primaries. It emits the postfix program directly, so
// no syntax tree is built and nothing recursive walks one later. Recursion here is
// bounded by kMaxDepth; chains of prefix operators are gathered in a loop.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>

#include "internal/calc/expr.hpp"
#include "internal/calc/numchars.hpp"
#include "internal/calc/program.hpp"
#include "internal/core/gofmt.hpp"

namespace kel::calc {

std::string ParseError::Text() const {
  if (Offset < 0) return Message;
  return fmt::format("{} (at character {})", Message, Offset + 1);
}

namespace {

using detail::Func;
using detail::FuncInfo;
using detail::Instr;
using detail::Op;
using detail::Program;

struct BinOp {
  std::string_view text;
  Op op;
};

// Loosest level first; within a level the first match wins, so "<=" precedes "<".
constexpr int kLevels = 6;
constexpr std::array<std::array<BinOp, 4>, kLevels> kBinOps = {{
    {{{"||", Op::OrJump}}},
    {{{"&&", Op::AndJump}}},
    {{{"==", Op::Eq}, {"!=", Op::Ne}}},
    {{{"<=", Op::Le}, {">=", Op::Ge}, {"<", Op::Lt}, {">", Op::Gt}}},
    {{{"+", Op::Add}, {"-", Op::Sub}}},
    {{{"*", Op::Mul}, {"/", Op::Div}, {"%", Op::Mod}}},
}};

const FuncInfo* findFunc(std::string_view name) {
  for (const FuncInfo& f : detail::kFuncs)
    if (f.name == name) return &f;
  return nullptr;
}

using detail::isDigit;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// One byte shown as the character with that code, as messages quote it.
std::string quoteByte(char c) {
  std::string s;
  core::AppendUTF8(s, static_cast<unsigned char>(c));
  return core::Quote(s);
}

class parser {
 public:
  explicit parser(std::string_view src) : src_(src), prog_(std::make_shared<Program>()) {}

  Err run() {
    if (Err e = expr(0)) return e;
    space();
    if (pos_ < src_.size()) return errf(fmt::format("unexpected {}", quoteByte(src_[pos_])));
    return {};
  }
  std::shared_ptr<const Program> program() && { return std::move(prog_); }

 private:
  std::string_view src_;
  size_t pos_ = 0;
  std::shared_ptr<Program> prog_;
  uint32_t stack_ = 0;      // values on the stack at this point of the program
  std::vector<Op> prefix_;  // pending prefix operators of the enclosing unaryN calls

  Err expr(int depth) {
    if (depth > kMaxDepth) return errf("the expression is nested too deeply");
    if (Err e = binary(0, depth)) return e;
    if (!eat("?")) return {};
    const size_t toElse = emit(Op::JumpIfNot, -1);
    if (Err e = expr(depth + 1)) return e;
    if (!eat(":")) return errf("missing ':' in a ? : choice");
    const size_t toEnd = emit(Op::Jump, -1);  // the then-value is not on the else path
    patch(toElse);
    if (Err e = expr(depth + 1)) return e;
    patch(toEnd);
    return {};
  }

  Err binary(int level, int depth) {
    if (Err e = operand(level, depth)) return e;
    for (;;) {
      space();
      const BinOp* found = nullptr;
      for (const BinOp& b : kBinOps[static_cast<size_t>(level)]) {
        if (!b.text.empty() && src_.substr(pos_).starts_with(b.text)) {
          found = &b;
          break;
        }
      }
      if (!found) return {};
      pos_ += found->text.size();
      if (found->op == Op::AndJump || found->op == Op::OrJump) {
        const size_t skip = emit(found->op, -1);  // falls through with the left popped
        if (Err e = operand(level, depth)) return e;
        patch(skip);
      } else {
        if (Err e = operand(level, depth)) return e;
        emit(found->op, -1);
      }
    }
  }

  Err operand(int level, int depth) {
    return level + 1 < kLevels ? binary(level + 1, depth) : unaryN(depth);
  }

  Err unaryN(int depth) {
    const size_t base = prefix_.size();
    for (;;) {
      space();
      if (pos_ >= src_.size()) break;
      const char c = src_[pos_];
      if (c == '-') {
        prefix_.push_back(Op::Neg);
      } else if (c == '!' && !src_.substr(pos_).starts_with("!=")) {
        prefix_.push_back(Op::Not);
      } else {
        break;
      }
      ++pos_;
    }
    const int n = static_cast<int>(prefix_.size() - base);
    if (Err e = primary(depth + n)) return e;
    // The innermost operator applies first.
    while (prefix_.size() > base) {
      emit(prefix_.back(), 0);
      prefix_.pop_back();
    }
    return {};
  }

  Err primary(int depth) {
    space();
    if (pos_ >= src_.size()) return errf("the expression ends too early");
    const char c = src_[pos_];
    if (c == '(') {
      ++pos_;
      if (Err e = expr(depth + 1)) return e;
      if (!eat(")")) return errf("missing ')'");
      return {};
    }
    if (c == '{') return tagRef();
    if (c == '$')
      return errf("parameters ($name) are for screens; a calculated tag names tags in braces");
    if (c == '"' || c == '\'') return text(c);
    if (isDigit(c) || c == '.') return number();
    if (isLetter(c)) return name(depth);
    return errf(fmt::format("unexpected {}", quoteByte(c)));
  }

  Err tagRef() {
    const size_t close = src_.find('}', pos_ + 1);
    if (close == std::string_view::npos) return errf("missing '}' after a tag");
    const std::string_view name = TrimSpace(src_.substr(pos_ + 1, close - pos_ - 1));
    if (name.empty() || name.front() == '$' || name.find('.') == std::string_view::npos)
      return errf(fmt::format("{}: a calculated tag names full tags like {{cnc_01.speed}}",
                              core::Quote(name)));
    pos_ = close + 1;
    prog_->names.emplace_back(name);
    emit(Op::Load, +1, static_cast<uint32_t>(prog_->names.size() - 1));
    return {};
  }

  // A backslash takes the next byte literally; there are no escape sequences.
  Err text(char quote) {
    ++pos_;
    std::string s;
    for (;;) {
      if (pos_ >= src_.size()) return errf("missing closing quote");
      const char c = src_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c == '\\') {
        ++pos_;
        if (pos_ >= src_.size()) return errf("missing closing quote");
      }
      s += src_[pos_];
      ++pos_;
    }
    pushConst(std::move(s));
    return {};
  }

  Err number() {
    const size_t start = pos_;
    while (pos_ < src_.size() && (isDigit(src_[pos_]) || src_[pos_] == '.')) ++pos_;
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
    }
    const std::string_view tok = src_.substr(start, pos_ - start);
    const auto v = ReadDecimal(tok);
    if (!v) return errf(fmt::format("{} is not a number", core::Quote(tok)));
    pushConst(*v);
    return {};
  }

  Err name(int depth) {
    const size_t start = pos_;
    while (pos_ < src_.size() && (isLetter(src_[pos_]) || isDigit(src_[pos_]))) ++pos_;
    const std::string_view id = src_.substr(start, pos_ - start);
    if (id == "true" || id == "false") {
      pushConst(id == "true");
      return {};
    }
    const FuncInfo* f = findFunc(id);
    if (!f) {
      return errf(fmt::format("unknown name {}; tags go in braces, e.g. {{cnc_01.speed}}",
                              core::Quote(id)));
    }
    if (!eat("(")) return errf(fmt::format("{} needs ( )", id));
    return call(*f, depth);
  }

  // The arguments of a call. if() becomes a choice, so only the chosen argument runs.
  Err call(const FuncInfo& f, int depth) {
    const bool isIf = f.fn == Func::If;
    int n = 0;
    size_t toElse = 0, toEnd = 0;
    if (!eat(")")) {
      for (;;) {
        if (Err e = expr(depth + 1)) return e;
        ++n;
        if (eat(",")) {
          if (isIf && n == 1) toElse = emit(Op::JumpIfNot, -1);
          if (isIf && n == 2) {
            toEnd = emit(Op::Jump, -1);
            patch(toElse);
          }
          continue;
        }
        if (eat(")")) break;
        return errf("expected ',' or ')'");
      }
    }
    if (n < f.lo || (f.hi >= 0 && n > f.hi))
      return errf(fmt::format("{} takes {}", f.name, arity(f.lo, f.hi)));
    if (isIf) {
      patch(toEnd);
      return {};
    }
    emit(Op::Call, 1 - n, static_cast<uint32_t>(n), f.fn);
    return {};
  }

  bool eat(std::string_view tok) {
    space();
    if (!src_.substr(pos_).starts_with(tok)) return false;
    pos_ += tok.size();
    return true;
  }

  void space() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      ++pos_;
    }
  }

  Err errf(std::string msg) const {
    return Err::Of(ParseError(std::move(msg), static_cast<int64_t>(pos_)));
  }

  static std::string arity(int lo, int hi) {
    if (lo == hi) return fmt::format("{} value(s)", lo);
    if (hi < 0) return fmt::format("{} or more values", lo);
    return fmt::format("{} to {} values", lo, hi);
  }

  // Constructs in place: moving a temporary Value in trips a false
  // -Wmaybe-uninitialized of GCC 12 on std::variant.
  template <class T>
  void pushConst(T&& x) {
    prog_->consts.emplace_back(std::forward<T>(x));
    emit(Op::Const, +1, static_cast<uint32_t>(prog_->consts.size() - 1));
  }

  // Appends one instruction that changes the stack by delta on the path that falls
  // through; returns its index for patch.
  size_t emit(Op op, int delta, uint32_t arg = 0, Func fn = Func::Abs) {
    prog_->code.push_back(Instr{op, fn, arg});
    stack_ = static_cast<uint32_t>(static_cast<int64_t>(stack_) + delta);
    if (stack_ > prog_->maxStack) prog_->maxStack = stack_;
    return prog_->code.size() - 1;
  }

  // Points a jump at the next instruction. Both paths then meet with equal stacks: a
  // kept operand (&&, ||) stands where the right one will, and each branch of a choice
  // leaves one value (the Jump after the then-branch counts -1 for the else-branch).
  void patch(size_t jump) { prog_->code[jump].arg = static_cast<uint32_t>(prog_->code.size()); }
};

}  // namespace

Result<Expr> Parse(std::string_view source) {
  if (TrimSpace(source).empty()) return Err::Of(ParseError("the expression is empty", -1));
  if (source.size() > kMaxSource) return Err::Of(ParseError("the expression is too long", -1));
  parser p(source);
  if (Err e = p.run()) return e;
  return Expr(std::move(p).program());
}

}  // namespace kel::calc
