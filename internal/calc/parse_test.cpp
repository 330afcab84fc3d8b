/*
 * Checks what Parse accepts and the exact wording and position of the errors it gives otherwise.
 * Most tests are tables of source and expected text, run through one helper that folds success and
 * failure into a string. Separate tests pin the limits on length (2000) and nesting (64 levels),
 * the argument counts of the built-in functions, and the stack that long inputs need. That last
 * test also evaluates what it parsed, on threads with a chosen stack size, because a correct
 * result alone would not show how deep the recursion went.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "internal/calc/expr.hpp"

namespace kel::calc {
namespace {

// Success becomes the marker "<parsed>", so a source that parses when it should fail shows up as
// an ordinary string mismatch.
std::string parseErr(std::string_view src) {
  auto r = Parse(src);
  return r ? std::string("<parsed>") : r.err().Text();
}

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Parse, ErrorTexts) {
  // The source is a std::string because one case holds a NUL byte: std::string("1\0", 2) states
  // its length, while a plain C string would end at the NUL.
  struct Case {
    std::string src;
    std::string want;
  };
  const std::string tagHint = "; tags go in braces, e.g. {cnc_01.speed}";
  const std::string fullTags = ": a calculated tag names full tags like {cnc_01.speed}";
  // Positions count from 1, and what they point at depends on the error. An unexpected character
  // is named where it stands ("2 3" gives 3), input that ends early one past its end ("1 +" gives
  // 4), an unknown name just past the name ("foo(1)" gives 4), and a bad or unclosed tag at its
  // opening brace ("1 + {a.b + 2" gives 5).
  const Case cases[] = {
      {"", "the expression is empty"},
      {" \t\r\n", "the expression is empty"},
      {"\u00a0\u3000", "the expression is empty"},  // any white space
      {"1 +", "the expression ends too early (at character 4)"},
      {"-", "the expression ends too early (at character 2)"},
      {"max(1,", "the expression ends too early (at character 7)"},
      {"pi(", "the expression ends too early (at character 4)"},
      {"1 ? 2 : ", "the expression ends too early (at character 9)"},
      {"2 3", "unexpected \"3\" (at character 3)"},
      {"1 = 2", "unexpected \"=\" (at character 3)"},
      {"!= 1", "unexpected \"!\" (at character 1)"},
      {"1 & 2", "unexpected \"&\" (at character 3)"},
      {"1 | 2", "unexpected \"|\" (at character 3)"},
      {"1 === 1", "unexpected \"=\" (at character 5)"},
      {"abs(1))", "unexpected \")\" (at character 7)"},
      {"0x10", "unexpected \"x\" (at character 2)"},
      {"max(1)", "max takes 2 or more values (at character 7)"},
      {"round(1, 2, 3)", "round takes 1 to 2 values (at character 15)"},
      {"now(1)", "now takes 0 value(s) (at character 7)"},
      {"if(1, 2)", "if takes 3 value(s) (at character 9)"},
      {"abs", "abs needs ( ) (at character 4)"},
      {"abs + 1", "abs needs ( ) (at character 5)"},
      {"max(1 2)", "expected ',' or ')' (at character 7)"},
      {"abs (1", "expected ',' or ')' (at character 7)"},
      {"foo(1)", "unknown name \"foo\"" + tagHint + " (at character 4)"},
      {"MAX(1, 2)", "unknown name \"MAX\"" + tagHint + " (at character 4)"},
      {"TRUE", "unknown name \"TRUE\"" + tagHint + " (at character 5)"},
      {"x", "unknown name \"x\"" + tagHint + " (at character 2)"},
      {"{speed}", "\"speed\"" + fullTags + " (at character 1)"},
      {"{}", "\"\"" + fullTags + " (at character 1)"},
      {"1 + { }", "\"\"" + fullTags + " (at character 5)"},
      {"{$sys.time}", "\"$sys.time\"" + fullTags + " (at character 1)"},
      {"{ $a.b }", "\"$a.b\"" + fullTags + " (at character 1)"},
      {"{a.b", "missing '}' after a tag (at character 1)"},
      {"1 + {a.b + 2", "missing '}' after a tag (at character 5)"},
      {"$x",
       "parameters ($name) are for screens; a calculated tag names tags in braces "
       "(at character 1)"},
      {"'abc", "missing closing quote (at character 5)"},
      {"'abc\\", "missing closing quote (at character 6)"},
      {"\"a'", "missing closing quote (at character 4)"},
      {"1e", "\"1e\" is not a number (at character 3)"},
      {"1e+", "\"1e+\" is not a number (at character 4)"},
      {"1.2.3", "\"1.2.3\" is not a number (at character 6)"},
      {". + 1", "\".\" is not a number (at character 2)"},
      {"1e400", "\"1e400\" is not a number (at character 6)"},
      {"1 ? 2", "missing ':' in a ? : choice (at character 6)"},
      {"(1", "missing ')' (at character 3)"},
      {"(1 2)", "missing ')' (at character 4)"},
      // Bytes outside ASCII show as the character with that byte's code.
      {"\xff", "unexpected \"\u00ff\" (at character 1)"},
      {"\xc3\xa9", "unexpected \"\u00c3\" (at character 1)"},
      {"\u00a01", "unexpected \"\u00c2\" (at character 1)"},
      {"1 + \x80", "unexpected \"\\u0080\" (at character 5)"},
      {"1 +\x01", "unexpected \"\\x01\" (at character 4)"},
      {std::string("1\0", 2), "unexpected \"\\x00\" (at character 2)"},
      {"{\xff}", "\"\\xff\"" + fullTags + " (at character 1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseErr(c.src), c.want) << c.src;
}

TEST(Parse, ErrorsCarryTheirPosition) {
  auto r = Parse("1 + foo");
  ASSERT_FALSE(r);
  // The wording tests see the rendered text only; this one reads the typed error behind it, whose
  // message carries no position.
  const auto* pe = As<ParseError>(r.err());
  ASSERT_NE(pe, nullptr);
  // Offset counts from 0: the seven characters of "1 + foo" come before it, so it lies just past
  // the name. The rendered text counts from 1.
  EXPECT_EQ(pe->Offset, 7);
  EXPECT_EQ(pe->Message, "unknown name \"foo\"; tags go in braces, e.g. {cnc_01.speed}");
  // Kept in a local because the pointer obtained from it is still read in the statements below.
  const Err empty = Parse("").err();
  const auto* whole = As<ParseError>(empty);
  ASSERT_NE(whole, nullptr);
  // An offset of -1 marks an error about the whole expression; its text has no "(at character N)"
  // part.
  EXPECT_EQ(whole->Offset, -1);
}

TEST(Parse, SizeLimit) {
  // Exactly 2000 long, the largest accepted size. The trailing blanks count, so the length is that
  // of the raw source, not of the trimmed one.
  EXPECT_EQ(parseErr("1" + std::string(1999, ' ')), "<parsed>");
  EXPECT_EQ(parseErr(rep("1+", 999) + "1" + " "), "<parsed>");
  EXPECT_EQ(parseErr("1" + std::string(2000, ' ')), "the expression is too long");
  // This source also breaks the nesting limit, and the next one starts with a byte that is an
  // error by itself. Both must report the length, so that check has to win over errors found while
  // reading.
  EXPECT_EQ(parseErr(std::string(2001, '(')), "the expression is too long");
  EXPECT_EQ(parseErr(std::string(1 << 20, '\xff')), "the expression is too long");
}

TEST(Parse, DepthLimit) {
  const std::string deep = "the expression is nested too deeply";
  struct Case {
    std::string src;
    std::string want;
  };
  // The cases come in pairs on either side of the limit: 64 levels parse, 65 do not. The error
  // points just past the token that opens the level too many, so 65 times "abs(" is 260 characters
  // and gives 261, and 65 times "1?" gives 131.
  const Case cases[] = {
      {rep("(", 64) + "1" + rep(")", 64), "<parsed>"},
      {rep("(", 65) + "1" + rep(")", 65), deep + " (at character 66)"},
      {rep("(", 1000), deep + " (at character 66)"},
      {rep("abs(", 64) + "1" + rep(")", 64), "<parsed>"},
      {rep("abs(", 65) + "1" + rep(")", 65), deep + " (at character 261)"},
      {rep("1?", 64) + "1" + rep(":1", 64), "<parsed>"},
      {rep("1?", 65) + "1" + rep(":1", 65), deep + " (at character 131)"},
      {rep("1?2:", 64) + "3", "<parsed>"},
      // Group k sits in the else-branch at depth k-1; its then-branch is one deeper.
      {rep("1?2:", 65) + "3", deep + " (at character 259)"},
      // Prefix operators have no limit of their own ...
      {rep("-", 70) + "1", "<parsed>"},
      {rep("!", 1999) + "1", "<parsed>"},
      // ... but count when a parenthesis follows: one minus costs a level.
      {"-" + rep("(", 63) + "1" + rep(")", 63), "<parsed>"},
      {"-" + rep("(", 64) + "1" + rep(")", 64), deep + " (at character 66)"},
      {rep("-", 64) + "(1)", deep + " (at character 66)"},
      {rep("-", 63) + "(1)", "<parsed>"},
  };
  // Cut to 40 characters, as these sources run to 2000 and would swamp a failure message.
  for (const Case& c : cases) EXPECT_EQ(parseErr(c.src), c.want) << c.src.substr(0, 40);
}

TEST(Parse, BuiltinArity) {
  struct Fn {
    std::string name;
    int lo, hi;  // hi -1: no limit
  };
  // Written out by hand rather than read from kFuncs, so an accidental change to a name or count
  // there fails here. A function added to kFuncs needs its own row, since nothing compares the two
  // lists.
  const Fn fns[] = {
      {"abs", 1, 1},     {"min", 2, -1},   {"max", 2, -1}, {"round", 1, 2}, {"floor", 1, 1},
      {"ceil", 1, 1},    {"clamp", 3, 3},  {"exp", 1, 1},  {"log10", 1, 1}, {"if", 3, 3},
      {"concat", 1, -1}, {"format", 2, 2}, {"bit", 2, 2},  {"now", 0, 0},   {"pow", 2, 2},
      {"sqrt", 1, 1},    {"log", 1, 1},    {"sum", 1, -1}, {"sin", 1, 1},   {"cos", 1, 1},
      {"tan", 1, 1},     {"asin", 1, 1},   {"acos", 1, 1}, {"atan", 1, 1},  {"atan2", 2, 2},
      {"pi", 0, 0},      {"avg", 1, -1},
  };
  // Builds a call with n arguments, all 1: callWith("max", 3) gives "max(1, 1, 1)" and
  // callWith("pi", 0) gives "pi()".
  auto callWith = [](const std::string& name, int n) {
    std::string s = name + "(";
    for (int i = 0; i < n; ++i) s += i ? ", 1" : "1";
    return s + ")";
  };
  for (const Fn& f : fns) {
    // Mirrors the three wordings of the parser. Equal bounds come first, so "abs" gives "1
    // value(s)", "min" gives "2 or more values" and "round" gives "1 to 2 values".
    const std::string arity =
        f.lo == f.hi ? std::to_string(f.lo) + " value(s)"
        : f.hi < 0   ? std::to_string(f.lo) + " or more values"
                     : std::to_string(f.lo) + " to " + std::to_string(f.hi) + " values";
    EXPECT_EQ(parseErr(callWith(f.name, f.lo)), "<parsed>") << f.name;
    // With no upper limit there is no largest count to try, so five more than the minimum stands
    // in for it.
    EXPECT_EQ(parseErr(callWith(f.name, f.hi < 0 ? f.lo + 5 : f.hi)), "<parsed>") << f.name;
    // One argument too few is possible only when at least one is required; "now" and "pi" skip
    // this.
    if (f.lo > 0) {
      const std::string src = callWith(f.name, f.lo - 1);
      // A wrong count is reported just past the closing parenthesis, hence size + 1: "max(1)" has
      // 6 characters and gives 7.
      EXPECT_EQ(parseErr(src),
                fmt::format("{} takes {} (at character {})", f.name, arity, src.size() + 1));
    }
    if (f.hi >= 0) {
      const std::string src = callWith(f.name, f.hi + 1);
      EXPECT_EQ(parseErr(src),
                fmt::format("{} takes {} (at character {})", f.name, arity, src.size() + 1));
    }
    // A bare name is an error even for functions that take no arguments, so "pi" must be written
    // "pi()".
    EXPECT_EQ(parseErr(f.name),
              fmt::format("{} needs ( ) (at character {})", f.name, f.name.size() + 1));
  }
}

// Runs fn on a thread with a small stack, so any recursion that grows with the length of
// the input (rather than with the bounded nesting) would crash the test.
void onSmallStack(size_t bytes, std::function<void()> fn) {
  // Returns void because the ASSERT macros leave the function with a plain return.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  // pthread_create wants a plain function pointer, so this lambda captures nothing and receives fn
  // through the void pointer.
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
  // The thread works on fn, a parameter of this function, by address; returning before the join
  // would leave it with a dangling pointer.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Parse, LongInputsNeedNoDeepStack) {
  auto parseAndEval = [](const std::string& src) {
    auto r = Parse(src);
    // On failure this leaves the lambda, so Eval is not reached without a parsed program.
    ASSERT_TRUE(r) << r.err().Text();
    // The lookup gives 1 for any tag, which is truthy, so the chain of "{a.b}&&" runs through all
    // its operands instead of stopping at the first.
    auto v = r->Eval([](std::string_view) { return std::make_optional<Value>(1.0); });
    EXPECT_TRUE(v) << src.substr(0, 30);
  };
  // Input as long as allowed, in shapes a naive parser or a tree walk recurses through
  // once per operator: none of them may cost stack in proportion to its length.
  const std::string chains[] = {
      rep("-", 1999) + "1",            // prefix operators
      rep("1+", 999) + "1",            // a left spine 999 deep
      rep("{a.b}&&", 285) + "1",       // short-circuits
      "max(" + rep("1,", 997) + "1)",  // arguments
  };
  // The four sources are 1996 to 2000 long, close to the length limit. If one stack frame were
  // spent per operator, 128 KiB would have to hold up to 1999 of them.
  onSmallStack(128 * 1024, [&] {
    for (const std::string& src : chains) parseAndEval(src);
  });
  // Recursion follows nesting only, which the depth limit bounds: the deepest nesting
  // on every precedence level fits a modest stack even with sanitizers.
  onSmallStack(2 * 1024 * 1024,
               [&] { parseAndEval(rep("1||1&&1==1<1+1*(", 64) + "1" + rep(")", 64)); });
}

}  // namespace
}  // namespace kel::calc
