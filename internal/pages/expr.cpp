// The expression check: recursive descent over the bytes of the text, building no tree.
// Each rule returns false after recording the first failure; nothing runs after it.
#include "internal/pages/expr.hpp"

#include <array>

#include "internal/core/gofmt.hpp"

namespace kel::pages {

namespace {

struct exprFunc {
  std::string_view name;
  int min;
  int max;  // -1: no limit
};

// The functions the language knows, with the argument counts each allows.
constexpr std::array<exprFunc, 28> exprFuncs = {{
    {"abs", 1, 1},  {"min", 2, -1},  {"max", 2, -1},     {"round", 1, 2},   {"floor", 1, 1},
    {"ceil", 1, 1}, {"clamp", 3, 3}, {"if", 3, 3},       {"concat", 1, -1}, {"format", 2, 2},
    {"bit", 2, 2},  {"now", 0, 0},   {"pow", 2, 2},      {"sqrt", 1, 1},    {"exp", 1, 1},
    {"log", 1, 1},  {"log10", 1, 1}, {"sin", 1, 1},      {"cos", 1, 1},     {"tan", 1, 1},
    {"asin", 1, 1}, {"acos", 1, 1},  {"atan", 1, 1},     {"atan2", 2, 2},   {"pi", 0, 0},
    {"sum", 1, -1}, {"avg", 1, -1},  {"datetime", 1, 2},
}};

// Names are compared byte for byte, so "Abs" is unknown; nullptr means there is no such function.
const exprFunc* findFunc(std::string_view name) {
  for (const exprFunc& f : exprFuncs)
    if (f.name == name) return &f;
  return nullptr;
}

// Gives "1 argument" for abs, "0 arguments" for now, "at least 2 arguments" for min and "1 to 2
// arguments" for round.
std::string argRule(const exprFunc& f) {
  if (f.min == f.max) {
    if (f.min == 1) return "1 argument";
    return std::to_string(f.min) + " arguments";
  }
  if (f.max < 0) return "at least " + std::to_string(f.min) + " arguments";
  return std::to_string(f.min) + " to " + std::to_string(f.max) + " arguments";
}

// Each byte alone, so 0x85 and 0xA0 count even inside a UTF-8 sequence.
bool isBlank(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWord(unsigned char c) { return isLetter(c) || isDigit(c) || c == '_'; }

// %q of one byte read as the Latin-1 character of its code.
std::string quoteByte(unsigned char c) {
  std::string s;
  core::AppendUTF8(s, c);
  return core::Quote(s);
}

// Loosest first; within a level the operators are tried in this order.
constexpr std::array<std::array<std::string_view, 4>, 6> kLevels = {{
    {"||"},
    {"&&"},
    {"==", "!="},
    {"<=", ">=", "<", ">"},
    {"+", "-"},
    {"*", "/", "%"},
}};

// The rules share the cursor pos_: one that succeeds leaves it just past what it read, one that
// fails sends false up to run. An object serves a single run, since run moves the lists out.
class exprParser {
 public:
  explicit exprParser(std::string_view s) : s_(s) {}

  ExprResult run() {
    ExprResult r;
    // A rule stops where its grammar ends, so leftover text is caught here: "1 2" fails at offset
    // 2.
    if (expr(0)) {
      skip();
      if (pos_ < s_.size()) fail(pos_, "Unexpected " + quoteByte(s_[pos_]));
    }
    if (err_) {
      r.Err = std::move(err_);
      return r;
    }
    r.Tags = std::move(tags_);
    r.Params = std::move(params_);
    return r;
  }

 private:
  bool fail(size_t pos, std::string msg) {
    err_ = ExprError{static_cast<int>(pos), std::move(msg)};
    return false;
  }

  void skip() {
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  }
  // Moves pos_ past blanks even when op does not follow, so a failure raised after a peek points
  // at the next token and not at the blank before it.
  bool peek(std::string_view op) {
    skip();
    return s_.substr(pos_).starts_with(op);
  }
  // Past the end this gives 0, which equals none of the bytes callers compare it with, so they
  // need no length test.
  unsigned char at(size_t i) const { return i < s_.size() ? s_[i] : 0; }

  // Both branches of a condition are parsed one level deeper, so "1 ? 2 : 3 ? 4 : 5" groups to the
  // right and a long chain of conditions uses up nesting.
  bool expr(int level) {
    if (level > kMaxExprNesting) return fail(pos_, "The expression is nested too deeply");
    if (!binary(0, level)) return false;
    if (!peek("?")) return true;
    ++pos_;
    if (!expr(level + 1)) return false;
    if (!peek(":")) return fail(pos_, "Expected ':' in a condition ? a : b");
    ++pos_;
    return expr(level + 1);
  }

  bool operand(size_t lvl, int level) {
    return lvl + 1 == kLevels.size() ? unary(level) : binary(lvl + 1, level);
  }

  // A chain such as 1 + 1 + 1 runs in the loop at one nesting level, so its length does not count
  // against kMaxExprNesting.
  bool binary(size_t lvl, int level) {
    if (!operand(lvl, level)) return false;
    for (;;) {
      size_t matched = 0;
      for (std::string_view op : kLevels[lvl]) {
        // Short rows of kLevels are padded with empty entries; peek is true for an empty text, so
        // the search has to stop here.
        if (op.empty()) break;
        if (!peek(op)) continue;
        if ((op == "<" || op == ">") && at(pos_ + 1) == '=') continue;
        matched = op.size();
        break;
      }
      if (matched == 0) break;
      pos_ += matched;
      if (!operand(lvl, level)) return false;
    }
    // The operand rules of tighter rows also end here, where a "==" may still be waiting for its
    // own row; only a lone "=" is refused.
    if (peek("=") && !peek("==")) return fail(pos_, "Use == to compare; assignment is not allowed");
    return true;
  }

  bool unary(int level) {
    // Prefix operators recurse without passing through expr, so they need this limit too: 64 minus
    // signs pass, 65 do not.
    if (level > kMaxExprNesting) return fail(pos_, "The expression is nested too deeply");
    // A "!" followed by "=" is left alone, so "!= 1" is reported by primary as an unexpected "!".
    if ((peek("!") && at(pos_ + 1) != '=') || peek("-")) {
      ++pos_;
      return unary(level + 1);
    }
    return primary(level);
  }

  bool primary(int level) {
    skip();
    if (pos_ >= s_.size()) return fail(s_.size(), "The expression ends too early");
    const unsigned char c = s_[pos_];
    if (c == '"' || c == '\'') return text(c);
    if (c == '$') return param();
    if (c == '(') {
      ++pos_;
      if (!expr(level + 1)) return false;
      if (!peek(")")) return fail(pos_, "Missing ')'");
      ++pos_;
      return true;
    }
    if (isDigit(c) || c == '.') return number();
    if (isLetter(c) || c == '_') return name(level);
    if (c == '{') return tagRef();
    return fail(pos_, "Unexpected " + quoteByte(c));
  }

  // A backslash skips the byte after it, so in 'a\' the closing quote is skipped, i passes the end
  // and the quote is reported missing. Braces and "$" inside a string are not collected as
  // references.
  bool text(unsigned char quote) {
    for (size_t i = pos_ + 1; i < s_.size();) {
      if (s_[i] == '\\') {
        i += 2;
      } else if (static_cast<unsigned char>(s_[i]) == quote) {
        pos_ = i + 1;
        return true;
      } else {
        ++i;
      }
    }
    return fail(s_.size(), "Missing closing quote");
  }

  bool param() {
    const size_t dollar = pos_++;
    const size_t start = pos_;
    while (pos_ < s_.size() && isWord(s_[pos_])) ++pos_;
    if (pos_ == start) return fail(pos_, "Expected a parameter name after $");
    // The hint repeats the text from the "$" to the end of the expression: "1 + $m.speed * 2"
    // gives {$m.speed * 2}.
    if (at(pos_) == '.')
      return fail(dollar, "Put tag references in braces: {" + std::string(s_.substr(dollar)) + "}");
    params_.emplace_back(s_.substr(start, pos_ - start));
    return true;
  }

  // Digits are optional after the exponent letter and its sign, so "1e" and "1e+" pass, as does
  // ".5".
  bool number() {
    const size_t start = pos_;
    bool dot = false;
    while (pos_ < s_.size() && (isDigit(s_[pos_]) || s_[pos_] == '.')) {
      if (s_[pos_] == '.') {
        if (dot) return fail(pos_, "A number has two decimal points");
        dot = true;
      }
      ++pos_;
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
      ++pos_;
      if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ - start == 1 && s_[start] == '.') return fail(start, "Unexpected '.'");
    return true;
  }

  bool name(int level) {
    const size_t start = pos_;
    while (pos_ < s_.size() && isWord(s_[pos_])) ++pos_;
    const std::string_view word = s_.substr(start, pos_ - start);
    if (word == "true" || word == "false") return true;
    const exprFunc* f = findFunc(word);
    if (!f)
      return fail(start,
                  "Unknown name " + core::Quote(word) + ". Tags go in braces, e.g. {cnc_01.speed}");
    const std::string n(word);
    if (peek(".") || peek("[")) return fail(pos_, "Member access is not allowed");
    if (!peek("(")) return fail(pos_, n + " needs parentheses: " + n + "(\u2026)");
    ++pos_;
    int count = 0;
    // Only an empty list may close here; after a comma expr must find an argument, so "abs(1,)"
    // fails at the ")".
    if (peek(")")) {
      ++pos_;
    } else {
      for (;;) {
        if (!expr(level + 1)) return false;
        ++count;
        if (peek(")")) {
          ++pos_;
          break;
        }
        if (!peek(",")) return fail(pos_, "Expected ',' or ')' in " + n + "(\u2026)");
        ++pos_;
      }
    }
    // The count is tested once the call is closed, so a failure inside an argument is reported
    // first. The position is that of the function name.
    if (count < f->min || (f->max >= 0 && count > f->max))
      return fail(start, n + " takes " + argRule(*f));
    return true;
  }

  bool tagRef() {
    const size_t open = pos_;
    // The reference ends at the first "}", whatever lies between: "{{m01.x}}" yields "{m01.x",
    // which the patterns refuse.
    const size_t close = s_.find('}', open + 1);
    if (close == std::string_view::npos) return fail(open, "Missing '}' after a tag reference");
    const std::string_view ref = core::TrimSpace(s_.substr(open + 1, close - open - 1));
    // A bare parameter in braces is accepted as well; "{$valve}" is stored among the tags as
    // "$valve", not among the parameters.
    if (!IsTagPath(ref) && !IsParamRef(ref))
      return fail(open,
                  core::Quote(ref) + " is not a tag path like {cnc_01.speed} or {$machine.speed}");
    tags_.emplace_back(ref);
    pos_ = close + 1;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<std::string> tags_;
  std::vector<std::string> params_;
  std::optional<ExprError> err_;
};

}  // namespace

std::string ExprError::Text() const {
  return Msg + " (at character " + std::to_string(Pos + 1) + ")";
}

ExprResult ParseExpr(std::string_view text) {
  ExprResult r;
  if (core::TrimSpace(text).empty()) {
    r.Err = ExprError{0, "The expression is empty"};
    return r;
  }
  // Exactly 2000 bytes pass. The bound also keeps offsets small enough for the int of ExprError.
  if (text.size() > kMaxExprBytes) {
    r.Err = ExprError{0, "The expression is too long"};
    return r;
  }
  return exprParser(text).run();
}

}  // namespace kel::pages
