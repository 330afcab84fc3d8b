/*
 * Evaluates spreadsheet-style formulas and uses them to fill and draw a table widget. Formula text
 * is cut into tokens, parsed by recursive descent into a tree of fNode, and walked by fSheet,
 * which asks a resolver for a cell's source and caches the value. Failures travel as fErr holding
 * the text a cell shows, such as #DIV/0!, while fStop ends the whole job. The checks for findings
 * and work walk the same trees without evaluating them. For the widget, settings are read from
 * JSON, computeStatic turns them into display texts, and staticTable draws those into the PDF.
 */
#include "internal/reports/statictable.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/core/jsonfields.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/reports/dashpdf.hpp"
#include "internal/reports/tableformat.hpp"

namespace kel::reports {

namespace {

// These tests know ASCII alone and ignore the C locale. The bytes of an accented letter fail them
// all, so outside quotes such a letter ends in #ERROR!.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The text thrown here is what the cell finally shows, unless an IFERROR on the way catches it.
[[noreturn]] void raise(std::string text) { throw fErr{std::move(text)}; }

// Length of a number at s[i], 0 for none.
size_t matchNumber(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && isDigit(s[j])) {
    while (j < s.size() && isDigit(s[j])) ++j;
    // The point counts only with a digit behind it: "5." matches just "5", and the point left over
    // is then refused by the tokenizer.
    if (j + 1 < s.size() && s[j] == '.' && isDigit(s[j + 1])) {
      j += 1;
      while (j < s.size() && isDigit(s[j])) ++j;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      // Looks ahead with k and moves j only when a digit follows, so "2e+3" matches four
      // characters but "2e" matches one and leaves the letter for the next token.
      size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      if (k < s.size() && isDigit(s[k])) {
        while (k < s.size() && isDigit(s[k])) ++k;
        j = k;
      }
    }
    return j - i;
  }
  if (j + 1 < s.size() && s[j] == '.' && isDigit(s[j + 1])) {
    j += 1;
    while (j < s.size() && isDigit(s[j])) ++j;
    return j - i;
  }
  return 0;
}

// One "$A$1" part at s[i]: its length, 0 for none.
size_t matchRefPart(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && s[j] == '$') ++j;
  size_t letters = 0;
  // Taking up to four letters is enough to see that there are too many: "ABCD1" is turned down as
  // a reference and can then be read as a name.
  while (j < s.size() && isLetter(s[j]) && letters < 4) {
    ++j;
    ++letters;
  }
  if (letters < 1 || letters > 3) return 0;
  if (j < s.size() && s[j] == '$') ++j;
  size_t digits = 0;
  while (j < s.size() && isDigit(s[j])) {
    ++j;
    ++digits;
  }
  if (digits == 0) return 0;
  return j - i;
}

size_t matchIdent(std::string_view s, size_t i) {
  if (i >= s.size() || !(isLetter(s[i]) || s[i] == '_')) return 0;
  size_t j = i + 1;
  while (j < s.size() && (isLetter(s[j]) || isDigit(s[j]) || s[j] == '_' || s[j] == '.')) ++j;
  return j - i;
}

double readNumber(std::string_view t) {
  double v = 0;
  // from_chars takes a point as the decimal sign whatever the locale. When the value is out of
  // range it leaves v alone, so that case has to be answered separately.
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small zero.
    const size_t e = t.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
    return tiny ? 0.0 : INFINITY;
  }
  return v;
}

// One method per precedence level, from loosest to tightest: cmp, concat, add, mul, unary, atom.
// Thus "1+2*3" becomes 1 plus the product. The token list is held by reference and must outlive
// the parser; a failure is thrown as fErr.
struct fParser {
  const std::vector<ftok>& toks;
  size_t pos = 0;
  int depth = 0;
  int tree = 0;  // nesting plus operator chains: bounds the evaluation's recursion

  bool isOp(std::string_view op) const {
    return pos < toks.size() && toks[pos].kind == "op" && toks[pos].text == op;
  }
  // Called from cmp, through which the root, each bracket and each function argument pass, so it
  // counts nesting and stops the parser's own recursion.
  void enter() {
    if (++depth > kMaxFormulaDepth) raise("#ERROR!");
  }
  fNode binary(std::string op, fNode a, fNode b) {
    fNode n;
    n.t = "op";
    n.op = std::move(op);
    n.kids.push_back(std::move(a));
    n.kids.push_back(std::move(b));
    return n;
  }
  // Parses one level of operators, grouping from the left: 8-2-1 becomes (8-2)-1, which is 5. The
  // operand parser is passed as a member pointer, so all binary levels share this loop.
  template <class Next>
  fNode level(std::initializer_list<std::string_view> ops, Next next) {
    // Put back when the level is done, so separate arguments do not add up; within a chain the
    // count stays raised while the operands to the right are parsed.
    const int saved = tree;
    fNode left = (this->*next)();
    for (;;) {
      bool found = false;
      for (auto op : ops)
        if (isOp(op)) {
          ++pos;
          // A long chain deepens the tree as much as nesting does.
          if (++tree > 10 * kMaxFormulaDepth) raise("#ERROR!");
          left = binary(std::string(op), std::move(left), (this->*next)());
          found = true;
          break;
        }
      if (!found) {
        tree = saved;
        return left;
      }
    }
  }
  fNode cmp() {
    enter();
    const int at = depth;
    fNode n = level({"=", "<>", "<=", ">=", "<", ">"}, &fParser::concat);
    // Leaving gives the level back, so "(1)+(2)" goes no deeper than "(1)". After a throw nothing
    // is restored, as parseFormula drops the parser.
    depth = at - 1;
    return n;
  }
  fNode concat() { return level({"&"}, &fParser::add); }
  fNode add() { return level({"+", "-"}, &fParser::mul); }
  fNode mul() { return level({"*", "/"}, &fParser::unary); }
  fNode unary() {
    // Signs are gathered in a loop instead of by recursion, and their number has its own limit.
    // They are then applied from the innermost out: "-+-5" gets two neg nodes, while a plus adds
    // none and so converts nothing.
    std::vector<bool> negs;
    while (isOp("-") || isOp("+")) {
      negs.push_back(toks[pos].text == "-");
      ++pos;
      if (negs.size() > static_cast<size_t>(kMaxFormulaDepth)) raise("#ERROR!");
    }
    fNode n = atom();
    for (auto it = negs.rbegin(); it != negs.rend(); ++it)
      if (*it) {
        fNode neg;
        neg.t = "neg";
        neg.kids.push_back(std::move(n));
        n = std::move(neg);
      }
    return n;
  }
  fNode atom() {
    if (pos >= toks.size()) raise("#ERROR!");
    const ftok& t = toks[pos];
    fNode n;
    if (t.kind == "n") {
      ++pos;
      n.t = "n";
      n.num = readNumber(t.text);
      return n;
    }
    if (t.kind == "s") {
      ++pos;
      n.t = "s";
      n.str = t.text;
      return n;
    }
    if (t.kind == "id") {
      ++pos;
      // A name directly followed by a bracket is a call, whatever the name. The list may be empty,
      // as in "NOT()", but a gap between commas makes atom raise #ERROR!.
      if (isOp("(")) {
        ++pos;
        n.t = "fn";
        n.str = t.text;
        if (!isOp(")")) {
          n.kids.push_back(cmp());
          while (isOp(",")) {
            ++pos;
            n.kids.push_back(cmp());
          }
        }
        if (!isOp(")")) raise("#ERROR!");
        ++pos;
        return n;
      }
      // Other names parse without complaint and are looked up during evaluation, where an unknown
      // one gives #NAME?.
      if (t.text == "TRUE" || t.text == "FALSE") {
        n.t = "b";
        n.b = t.text == "TRUE";
      } else {
        n.t = "name";
        n.str = t.text;
      }
      return n;
    }
    if (t.kind == "ref") {
      ++pos;
      // Without a colon this is npos, and substr then takes the whole token.
      const size_t colon = t.text.find(':');
      auto a = parseRef(std::string_view(t.text).substr(0, colon));
      if (!a) raise("#ERROR!");
      if (colon == std::string::npos) {
        n.t = "ref";
        n.c = a->first;
        n.r = a->second;
        return n;
      }
      auto b = parseRef(std::string_view(t.text).substr(colon + 1));
      if (!b) raise("#ERROR!");
      n.t = "range";
      // Corners may be written in any order: "C3:A1" is stored as columns 0 to 2 and rows 0 to 2.
      // The area sums and loops elsewhere rely on the low bound coming first.
      n.c0 = std::min(a->first, b->first);
      n.c1 = std::max(a->first, b->first);
      n.r0 = std::min(a->second, b->second);
      n.r1 = std::max(a->second, b->second);
      return n;
    }
    if (isOp("(")) {
      ++pos;
      n = cmp();
      if (!isOp(")")) raise("#ERROR!");
      ++pos;
      return n;
    }
    raise("#ERROR!");
  }
};

// Gives an error as an ordinary text cell. Returning it does not unwind the formula as raise does;
// isErrValue recognises it later.
Cell errText(std::string_view e) { return Cell(std::string(e)); }

}  // namespace

// Uses full Unicode mapping under the root locale, so the result is the same on every machine. The
// length may change: an upper-cased "ß" becomes "SS".
std::string caseMapped(std::string_view s, bool upper) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// Moves on by at least one byte, so the loop ends even where decoding reports no length.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const core::Rune r = core::DecodeRune(s, i);
    i += static_cast<size_t>(std::max(r.len, 1));
  }
  return n;
}

}  // namespace

// ---- tokens and parsing ----

std::vector<ftok> tokenize(std::string_view s) {
  // The order of the attempts matters: numbers, quoted text, references, names, then operators.
  // Names and references leave in upper case, which the later comparisons and look-ups depend on.
  std::vector<ftok> out;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) return out;
    if (size_t n = matchNumber(s, i)) {
      out.push_back({"n", std::string(s.substr(i, n))});
      i += n;
      continue;
    }
    // Either quote mark opens a text, and doubling it puts one inside: 'it''s' gives it's. A text
    // still open at the end raises #ERROR!.
    if (s[i] == '\'' || s[i] == '"') {
      const char q = s[i];
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == q) {
          if (j + 1 < s.size() && s[j + 1] == q) {
            text.push_back(q);
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        text.push_back(s[j++]);
      }
      if (!closed) raise("#ERROR!");
      out.push_back({"s", std::move(text)});
      i = j;
      continue;
    }
    if (size_t n = matchRefPart(s, i)) {
      size_t len = n;
      // The colon joins the token only if a complete reference follows; otherwise it is left
      // behind and refused, as no operator uses it.
      if (i + len < s.size() && s[i + len] == ':')
        if (size_t m = matchRefPart(s, i + len + 1)) len += 1 + m;
      const char next = i + len < s.size() ? s[i + len] : '\0';
      // What looks like a reference may be the start of a name. "LOG10(" matches as column LOG,
      // row 10, but the bracket behind it makes it an identifier. One beginning with "$" cannot be
      // a name, hence the error.
      if (next == '(' || next == '_' || isLetter(next) || isDigit(next)) {
        const size_t id = matchIdent(s, i);
        if (id == 0) raise("#ERROR!");
        out.push_back({"id", upperASCII(s.substr(i, id))});
        i += id;
        continue;
      }
      std::string ref;
      // The "$" marks do not affect the value, so "$b$2" and "B2" give the same token.
      for (char c : s.substr(i, len))
        if (c != '$') ref.push_back(c);
      out.push_back({"ref", upperASCII(ref)});
      i += len;
      continue;
    }
    if (size_t n = matchIdent(s, i)) {
      out.push_back({"id", upperASCII(s.substr(i, n))});
      i += n;
      continue;
    }
    // Tried before the single characters, or "<=" would split into "<" and "=". The goto is needed
    // because continue would only go on with this inner loop.
    for (std::string_view two : {"<>", "<=", ">="})
      if (s.substr(i, 2) == two) {
        out.push_back({"op", std::string(two)});
        i += 2;
        goto next;
      }
    if (std::string_view("-+*/&=<>(),").find(s[i]) != std::string_view::npos) {
      out.push_back({"op", std::string(1, s[i])});
      ++i;
      continue;
    }
    raise("#ERROR!");
  next:;
  }
}

// Expects the text without its leading "=". Size is checked before any work, and the exceptions of
// tokenizer and parser end here as a returned error.
kel::Result<fNode> parseFormula(std::string_view formula) {
  if (formula.size() > kMaxFormulaBytes) return kel::Err::New("#ERROR!");
  try {
    const std::vector<ftok> toks = tokenize(formula);
    fParser p{toks};
    fNode root = p.cmp();
    // The parser stops at the first token it cannot use, so leftovers mean a bad formula: in "1 2"
    // it stops after the 1.
    if (p.pos != toks.size()) return kel::Err::New("#ERROR!");
    return root;
  } catch (const fErr& e) {
    return kel::Err::New(e.text);
  }
}

// ---- values ----

Cell plainValue(const Cell& c) {
  // Narrows a cell to the kinds evaluation works with: nothing, boolean, double, text or time.
  // Integers become doubles, and what has no number becomes its default text.
  if (IsNothing(c) || std::holds_alternative<bool>(c) || std::holds_alternative<double>(c) ||
      std::holds_alternative<std::string>(c) || std::holds_alternative<core::WallTime>(c))
    return c;
  if (auto n = numOf(c)) return *n;
  return DefaultText(c);
}

// A blank and an empty text count as 0 and true as 1; text that reads as a number gives that
// number, and the rest raises #VALUE!.
double toNum(const Cell& c) {
  if (IsNothing(c)) return 0;
  if (const auto* b = std::get_if<bool>(&c)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<std::string>(&c); s && s->empty()) return 0;
  if (auto n = numOf(c)) return *n;
  raise("#VALUE!");
}

// Text is trimmed and compared without case, so " false " is false. Other text must be a number:
// "2" is true and "abc" raises #VALUE!.
bool toBool(const Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c)) {
    const std::string t = upperASCII(core::TrimSpace(*s));
    if (t.empty() || t == "FALSE") return false;
    if (t == "TRUE") return true;
    return toNum(c) != 0;
  }
  return toNum(c) != 0;
}

// Returns -1, 0 or 1. A blank takes on the kind of the other side, so it equals both 0 and the
// empty text.
int fCompare(const Cell& a0, const Cell& b0) {
  auto fill = [](const Cell& other) -> Cell {
    if (const auto* s = std::get_if<std::string>(&other); s && !numOf(other)) return std::string();
    return 0.0;
  };
  Cell a = IsNothing(a0) ? (IsNothing(b0) ? Cell(0.0) : fill(b0)) : a0;
  Cell b = IsNothing(b0) ? (IsNothing(a0) ? Cell(0.0) : fill(a0)) : b0;
  // Numbers decide when both sides have one, so the text "10" is greater than 9. Otherwise both
  // are compared as lower-case text, which makes "Abc" equal "abc".
  auto x = numOrBool(a), y = numOrBool(b);
  if (x && y) return *x < *y ? -1 : *x > *y ? 1 : 0;
  const std::string s = caseMapped(toText(a), false), t = caseMapped(toText(b), false);
  return s < t ? -1 : s > t ? 1 : 0;
}

// Errors are known by their shape alone, so a typed text such as "#REF!" counts as one too. "#N/A"
// is tested by itself because it has no closing mark.
bool isErrValue(const Cell& c) {
  const auto* s = std::get_if<std::string>(&c);
  if (!s || s->size() < 3 || (*s)[0] != '#') return false;
  if (*s == "#N/A") return true;
  const char last = s->back();
  if (last != '!' && last != '?') return false;
  for (size_t i = 1; i + 1 < s->size(); ++i) {
    const char c = (*s)[i];
    if (!((c >= 'A' && c <= 'Z') || c == '/' || c == '0')) return false;
  }
  return true;
}

// Letters are digits 1 to 26 in base 26, less one at the end: A is 0, Z is 25, AA is 1*26+1-1 =
// 26. The limit of three letters keeps the result at 18277 or below; anything else gives -1.
int64_t colIndex(std::string_view letters) {
  if (letters.empty() || letters.size() > 3) return -1;
  int64_t n = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return -1;
    n = n * 26 + (c - 'A' + 1);
  }
  return n - 1;
}

// Wants capitals and no "$", as the tokenizer delivers them. The pair is column first, then row,
// both from zero: "B3" gives 1 and 2. "A0" is accepted with row -1, so a caller that indexes by
// row must check it.
std::optional<std::pair<int64_t, int64_t>> parseRef(std::string_view ref) {
  size_t i = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') ++i;
  if (i == 0 || i == ref.size()) return std::nullopt;
  const int64_t c = colIndex(ref.substr(0, i));
  if (c < 0) return std::nullopt;
  int64_t r = 0;
  for (size_t j = i; j < ref.size(); ++j) {
    if (!isDigit(ref[j])) return std::nullopt;
    // Rows past any grid read as empty cells; saturate instead of overflowing.
    r = r > (int64_t{1} << 50) ? r : r * 10 + (ref[j] - '0');
  }
  return std::pair{c, r - 1};
}

// The reverse of parseRef, but with the row as the first argument. Column 27 starts with n = 28,
// which gives B, then n = 1, which gives A: "AB".
std::string cellKey(int64_t row, int64_t col) {
  std::string letters;
  for (int64_t n = col + 1; n > 0; n = (n - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  return letters + std::to_string(row + 1);
}

// ---- evaluation ----

fSheet newSheet(fSheet::resolver r) { return fSheet(std::move(r)); }

// Tells the sheet which cells exist, as pairs of column and row, so a range visits just those.
// Columns are sorted and made unique for the binary search in rangeNums. An empty list still sets
// rows_, and ranges then read nothing, unlike a sheet where this was not called. A cell left out
// is missed by ranges though a direct reference finds it.
void fSheet::holds(const std::vector<std::pair<int64_t, int64_t>>& cells) {
  rows_.emplace();
  for (const auto& [c, r] : cells) (*rows_)[r].push_back(c);
  for (auto& [r, cols] : *rows_) {
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  }
}

// Called for each cell computed and each cell a range takes, but the stop function is asked once
// in 4096 steps to keep it cheap.
void fSheet::tick() {
  if (stop_ && (++steps_ & 4095) == 0 && stop_()) throw fStop{};
}

// Works each key out once and then answers from the cache, errors included. With A1 "=B1" and B1
// "=A1", asking for A1 computes B1, which meets A1 still in progress; B1 becomes #CYCLE!, and
// reading it gives A1 the same text.
Cell fSheet::value(const std::string& key) {
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (inProgress_.contains(key)) {
    // Counted so that rangeNums can see that a cycle was met while it was reading.
    ++cycles_;
    raise("#CYCLE!");
  }
  tick();
  cellSource src = resolve_ ? resolve_(key) : cellSource{};
  Cell v;
  if (src.formula) {
    // Each formula in progress holds several C++ stack frames, so a long chain of references is
    // cut off here with #ERROR!.
    if (inProgress_.size() >= kMaxCellsInProgress) {
      v = errText("#ERROR!");
    } else {
      inProgress_.insert(key);
      // evalSafe turns fErr into a value, so the key leaves the set again even when the formula
      // fails.
      v = evalSafe(*src.formula);
      inProgress_.erase(key);
    }
  } else {
    v = plainValue(src.value);
  }
  cache_[key] = v;
  return v;
}

Cell fSheet::evalSafe(std::string_view formula) {
  auto root = parseFormula(formula);
  if (!root) return errText(root.err().Text());
  try {
    return eval(*root);
  } catch (const fErr& e) {
    return errText(e.text);
  }
}

// value hands an error over as text for display; here it is raised again, so it passes through the
// formula that refers to the cell and IFERROR can catch it.
Cell fSheet::cell(int64_t col, int64_t row) {
  Cell v = value(cellKey(row, col));
  if (isErrValue(v)) raise(std::get<std::string>(v));
  return v;
}

// Reads a rectangle once and keeps its numbers, or its error, under its four corners. pieces holds
// pointers to the returned entries, so they must stay in place while a function is being computed.
const fSheet::rangeVals& fSheet::rangeNums(const fNode& a) {
  const std::array<int64_t, 4> k{a.c0, a.r0, a.c1, a.r1};
  if (auto it = ranges_.find(k); it != ranges_.end()) return it->second;
  if (auto it = rangeErrs_.find(k); it != rangeErrs_.end()) raise(it->second);
  // Multiplied as doubles, since the row numbers parseRef lets through could overflow an integer
  // product.
  if (static_cast<double>(a.c1 - a.c0 + 1) * static_cast<double>(a.r1 - a.r0 + 1) >
      static_cast<double>(kMaxRangeCells))
    raise("#VALUE!");
  std::vector<double> nums;
  // Booleans are passed over, although toNum would count them when given directly; so is what has
  // no number. An error in a cell raises and ends the reading.
  auto take = [&](int64_t c, int64_t r) {
    tick();
    if (Cell v = cell(c, r); !std::holds_alternative<bool>(v))
      if (auto n = numOf(v)) nums.push_back(*n);
  };
  const uint64_t cycles = cycles_;
  try {
    if (rows_) {
      // Row by row from the top, left to right: the cells held, in the range's order.
      for (auto row = rows_->lower_bound(a.r0); row != rows_->end() && row->first <= a.r1; ++row) {
        const std::vector<int64_t>& cols = row->second;
        for (auto c = std::lower_bound(cols.begin(), cols.end(), a.c0);
             c != cols.end() && *c <= a.c1; ++c)
          take(*c, row->first);
      }
    } else {
      for (int64_t r = a.r0; r <= a.r1; ++r)
        for (int64_t c = a.c0; c <= a.c1; ++c) take(c, r);
    }
  } catch (const fErr& e) {
    // An error met through a cell being computed depends on where the range was read
    // from; any other is the range's own.
    if (cycles_ == cycles) rangeErrs_.emplace(k, e.text);
    throw;
  }
  // Every cell read is cached now, so the numbers stay what a second reading would give.
  rangeVals rv;
  // The sum is built in reading order, which lets SUM take it over unchanged. The count of zeros
  // is there for AND and OR.
  for (size_t i = 0; i < nums.size(); ++i) {
    const double x = nums[i];
    if (i == 0 || x < rv.lo) rv.lo = x;
    if (i == 0 || x > rv.hi) rv.hi = x;
    rv.sum += x;
    if (x == 0) ++rv.zeros;
  }
  rv.nums = std::move(nums);
  return ranges_.emplace(k, std::move(rv)).first->second;
}

// Evaluates the arguments from left to right, so the first one to fail decides the error. Ranges
// go to rangeNums, because eval refuses them.
std::vector<fSheet::piece> fSheet::pieces(const std::vector<fNode>& args) {
  std::vector<piece> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (a.t == "range")
      out.push_back(piece{Cell{}, &rangeNums(a)});
    else
      out.push_back(piece{eval(a), nullptr});
  }
  return out;
}

std::vector<Cell> fSheet::list(const std::vector<fNode>& args) {
  std::vector<Cell> out;
  for (const piece& p : pieces(args)) {
    if (!p.range) {
      out.push_back(p.value);
      continue;
    }
    for (double x : p.range->nums) out.emplace_back(x);
  }
  return out;
}

// Counts on the parser for the number of children: two for an operator, one for neg. Both operands
// are evaluated before the operator is looked at, so an error on the left wins over one on the
// right.
Cell fSheet::eval(const fNode& n) {
  if (n.t == "b") return n.b;
  if (n.t == "n") return n.num;
  if (n.t == "s") return n.str;
  if (n.t == "fn") return call(n.str, n.kids);
  if (n.t == "op") {
    const Cell a = eval(n.kids[0]);
    const Cell b = eval(n.kids[1]);
    const std::string& op = n.op;
    if (op == "+") return toNum(a) + toNum(b);
    if (op == "-") return toNum(a) - toNum(b);
    if (op == "*") return toNum(a) * toNum(b);
    if (op == "/") {
      const double d = toNum(b);
      // Tested before the left side is converted, so dividing the text "abc" by 0 gives #DIV/0!
      // and not #VALUE!.
      if (d == 0) raise("#DIV/0!");
      return toNum(a) / d;
    }
    if (op == "&") return toText(a) + toText(b);
    const int c = fCompare(a, b);
    if (op == "=") return c == 0;
    if (op == "<>") return c != 0;
    if (op == "<") return c < 0;
    if (op == ">") return c > 0;
    if (op == "<=") return c <= 0;
    if (op == ">=") return c >= 0;
    raise("#ERROR!");
  }
  if (n.t == "neg") return -toNum(eval(n.kids[0]));
  if (n.t == "ref") return cell(n.c, n.r);
  if (n.t == "name") {
    // A look-up exists for rowFormula, where names are columns. computeStatic sets none, so in a
    // grid any bare name other than TRUE and FALSE ends in #NAME?.
    if (names_)
      if (auto v = names_(n.str)) {
        if (isErrValue(*v)) raise(std::get<std::string>(*v));
        return *v;
      }
    raise("#NAME?");
  }
  // A range has meaning just as a function's argument; "=A1:A3" by itself ends here.
  if (n.t == "range") raise("#VALUE!");
  raise("#ERROR!");
}

// Receives the arguments as unevaluated trees, which lets IF, IFS and IFERROR compute only what
// they need. A function added here must also be added to kFunctions, or the check reports it as
// unknown.
Cell fSheet::call(const std::string& name, const std::vector<fNode>& args) {
  auto first = [&]() -> Cell { return args.empty() ? Cell{} : eval(args[0]); };
  if (name == "IF") {
    if (args.size() != 2 && args.size() != 3) return errText("#N/A");
    // The branch not taken is not evaluated, so an error in it does no harm. Without a third
    // argument a false condition gives FALSE.
    if (toBool(eval(args[0]))) return eval(args[1]);
    return args.size() == 3 ? eval(args[2]) : Cell(false);
  }
  if (name == "IFS") {
    if (args.size() < 2 || args.size() % 2 != 0) return errText("#N/A");
    // Arguments come in pairs of condition and value; evaluation stops at the first true
    // condition, and none gives #N/A.
    for (size_t i = 0; i < args.size(); i += 2)
      if (toBool(eval(args[i]))) return eval(args[i + 1]);
    return errText("#N/A");
  }
  if (name == "IFERROR") {
    bool failed = false;
    Cell v;
    // Both forms of error are covered: one thrown is caught here, one returned as text is found by
    // isErrValue below. Without a second argument the result is blank.
    try {
      v = first();
    } catch (const fErr&) {
      failed = true;
    }
    if (!failed && !isErrValue(v)) return v;
    return args.size() >= 2 ? eval(args[1]) : Cell{};
  }
  // The list functions take a range's numbers as they are: a range read once serves
  // every formula that names it again.
  if (name == "AND" || name == "OR") {
    // All arguments are evaluated before the first is judged, so an error in a later one shows
    // even if an earlier one would settle the answer.
    const std::vector<piece> all = pieces(args);
    const bool isAnd = name == "AND";
    for (const piece& p : all) {
      if (!p.range) {
        // A false value settles AND as false and a true value settles OR as true, which is !isAnd
        // in both cases. With nothing to settle it, AND gives true and OR false.
        if (toBool(p.value) != isAnd) return !isAnd;
        continue;
      }
      // AND stops at a zero, OR at anything else.
      const size_t n = p.range->nums.size();
      if (isAnd ? p.range->zeros > 0 : p.range->zeros < n) return !isAnd;
    }
    return isAnd;
  }
  if (name == "NOT") return !toBool(first());
  if (name == "SUM" || name == "AVERAGE" || name == "MIN" || name == "MAX") {
    const std::vector<piece> all = pieces(args);
    // Converted in argument order first, so the first text that is no number fails.
    std::vector<double> direct;
    for (const piece& p : all)
      if (!p.range) direct.push_back(toNum(p.value));
    size_t n = 0, d = 0;
    double s = 0, lo = 0, hi = 0;
    auto add = [&](double x) {
      if (n == 0 || x < lo) lo = x;
      if (n == 0 || x > hi) hi = x;
      s += x;
      ++n;
    };
    for (const piece& p : all) {
      if (!p.range) {
        add(direct[d++]);
        continue;
      }
      const rangeVals& r = *p.range;
      if (r.nums.empty()) continue;
      // A later range is added number by number instead, because adding its finished sum could
      // round differently from one running sum.
      if (n == 0) {
        // First in the list: its own sum, added in the same order, is the running sum.
        s = r.sum;
        lo = r.lo;
        hi = r.hi;
        n = r.nums.size();
        continue;
      }
      for (double x : r.nums) add(x);
    }
    // Arguments without a single number, such as an empty range, give 0 for SUM, MIN and MAX, but
    // an average would divide by zero.
    if (name == "AVERAGE" && n == 0) raise("#DIV/0!");
    if (n == 0) return 0.0;
    if (name == "MIN") return lo;
    if (name == "MAX") return hi;
    return name == "SUM" ? s : s / static_cast<double>(n);
  }
  if (name == "ROUND") {
    // Digits are cut to a whole number and may be negative: ROUND(1234,-2) scales by 0.01 to
    // 12.34, rounds to 12 and returns 1200.
    const double digits = args.size() >= 2 ? std::trunc(toNum(eval(args[1]))) : 0;
    const double p = std::pow(10.0, digits);
    const double x = toNum(first());
    const double xp = x * p;
    const double sign = xp < 0 ? -1 : xp > 0 ? 1 : 0;
    // The small addition makes up for halves that binary fractions store just too low: 1.005*100
    // comes out slightly under 100.5 and would round to 100, but gives 101 and so 1.01. Working on
    // the absolute value rounds halves away from zero, so -2.5 becomes -3.
    return sign * std::round(std::fabs(xp) + 0.000000001) / p;
  }
  if (name == "ABS") return std::fabs(toNum(first()));
  // Counts code points and not bytes, so "é" as a single code point has length 1.
  if (name == "LEN") return static_cast<double>(runeCount(toText(first())));
  if (name == "UPPER" || name == "LOWER") return caseMapped(toText(first()), name == "UPPER");
  if (name == "TRIM") {
    const std::string t = toText(first());
    std::string out;
    size_t i = 0;
    // Inner runs of white space shrink to one space as well: "  a   b " becomes "a b". Leading
    // space is dropped because nothing is written yet, and one trailing space at most is left to
    // remove.
    while (i < t.size()) {
      const core::Rune r = core::DecodeRune(t, i);
      const size_t len = static_cast<size_t>(std::max(r.len, 1));
      if (core::IsSpaceRune(r.r)) {
        if (!out.empty() && out.back() != ' ') out.push_back(' ');
      } else {
        out.append(t, i, len);
      }
      i += len;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  if (name == "CONCAT" || name == "CONCATENATE") {
    std::string out;
    // list turns a range into its numbers, so text cells inside a range add nothing here, while
    // text given directly is joined.
    for (const auto& v : list(args)) out += toText(v);
    return out;
  }
  return errText("#NAME?");
}

namespace {

// Must name the same functions as fSheet::call, which does the work; this list serves the check
// made without evaluating.
constexpr std::string_view kFunctions[] = {
    "IF",  "IFS",   "IFERROR", "AND", "OR",    "NOT",   "SUM",  "AVERAGE", "MIN",
    "MAX", "ROUND", "ABS",     "LEN", "UPPER", "LOWER", "TRIM", "CONCAT",  "CONCATENATE"};

// Returns the first problem found, going depth first and left to right, or an empty text for none.
std::string nodeFinding(const fNode& n) {
  if (n.t == "name") return fmt::format("{} is not a cell or a function (#NAME?)", n.str);
  if (n.t == "fn" &&
      std::find(std::begin(kFunctions), std::end(kFunctions), n.str) == std::end(kFunctions))
    return fmt::format("There is no function {} (#NAME?)", n.str);
  // IFERROR's first argument may fail by design.
  const size_t from = n.t == "fn" && n.str == "IFERROR" ? 1 : 0;
  for (size_t i = from; i < n.kids.size(); ++i)
    if (std::string f = nodeFinding(n.kids[i]); !f.empty()) return f;
  return {};
}

}  // namespace

std::string formulaFinding(std::string_view cellText) {
  // A lone "=" or text without one is not a formula and so has no finding; computeStatic draws the
  // same line through isFormula.
  if (cellText.size() < 2 || cellText[0] != '=') return {};
  auto root = parseFormula(cellText.substr(1));
  if (!root) return "The formula cannot be read (#ERROR!)";
  return nodeFinding(*root);
}

std::optional<staticFindingAt> staticFinding(std::string_view props) {
  const staticProps p = readStaticProps(props);
  for (const auto& [key, cell] : p.cells) {
    // The text of an automatic cell is not evaluated, so a faulty formula left in it is no
    // finding.
    if (cell.mode == "auto") continue;
    if (std::string f = formulaFinding(cell.text); !f.empty()) return staticFindingAt{key, f};
  }
  return std::nullopt;
}

namespace {

// Counts the cells a formula names: "SUM(A1:B10)+C1" gives 20 + 1 = 21. Sums are held at one above
// the limit, enough to show it was passed without overflow, and the area is compared as a double
// before it is converted.
int64_t nodeWork(const fNode& n) {
  int64_t w = 0;
  if (n.t == "ref") w = 1;
  if (n.t == "range") {
    const double area = static_cast<double>(n.c1 - n.c0 + 1) * static_cast<double>(n.r1 - n.r0 + 1);
    w = area > static_cast<double>(kMaxStaticWork) ? kMaxStaticWork + 1
                                                   : static_cast<int64_t>(area);
  }
  for (const auto& k : n.kids) w = std::min<int64_t>(w + nodeWork(k), kMaxStaticWork + 1);
  return w;
}

}  // namespace

staticWorkAt staticWork(std::string_view props) {
  const staticProps p = readStaticProps(props);
  staticWorkAt out;
  for (const auto& [key, cell] : p.cells) {
    if (cell.mode == "auto" || cell.text.size() < 2 || cell.text[0] != '=') continue;
    // A formula that cannot be parsed reads no cells, so it adds no work; reporting it is left to
    // formulaFinding.
    auto root = parseFormula(cell.text.substr(1));
    if (!root) continue;
    out.cells += nodeWork(*root);
    if (out.cells > kMaxStaticWork) {
      // Names the cell at which the running total passed the limit, which need not be the most
      // expensive one. An empty name means the work fits.
      out.over = key;
      return out;
    }
  }
  return out;
}

// Evaluates one formula over one row, whose columns are reached by name. The leading "=" is
// optional, and an empty formula gives a blank.
Cell rowFormula(std::string_view formula, const std::map<std::string, Cell>& row) {
  formula = core::TrimSpace(formula);
  if (!formula.empty() && formula[0] == '=') formula.remove_prefix(1);
  if (formula.empty()) return Cell{};
  // The tokenizer delivers names in upper case, so the column names are raised to match. When two
  // differ only by case, emplace keeps the first.
  std::map<std::string, Cell, std::less<>> upper;
  for (const auto& [k, v] : row) upper.emplace(caseMapped(k, true), v);
  const std::string text(formula);
  // The sheet holds a single formula under "#ROW", a key no reference can spell, so the formula
  // cannot refer to itself. Other keys resolve to blanks.
  fSheet sheet(
      [&](const std::string& key) {
        return key == "#ROW" ? cellSource{text, {}} : cellSource{};
      },
      [&](const std::string& name) -> std::optional<Cell> {
        auto it = upper.find(name);
        if (it == upper.end()) return std::nullopt;
        return plainValue(it->second);
      });
  sheet.holds({});  // a row has no cells: a range reads nothing
  try {
    return sheet.value("#ROW");
  } catch (const fErr& e) {
    return errText(e.text);
  }
}

}  // namespace kel::reports

// ---- the static table widget ----

namespace kel::reports {

namespace {

namespace json = boost::json;

staticCell readCell(const json::object& o) {
  core::JsonFields r(o);
  staticCell c;
  r.Text("mode", c.mode);
  r.Text("text", c.text);
  r.Text("column", c.column);
  r.Text("agg", c.agg);
  r.Object("filter", [&](core::JsonFields& fr) {
    staticFilter sf;
    fr.Text("column", sf.column);
    fr.Text("op", sf.op);
    fr.Text("value", sf.value);
    c.filter = sf;
  });
  r.Text("noData", c.noData);
  readDecimals(r, "decimals", c.decimals);
  r.Bool("bold", c.bold);
  r.Bool("italic", c.italic);
  r.Text("align", c.align);
  r.Number("size", c.size);
  r.Text("color", c.color);
  r.Text("bg", c.bg);
  r.Text("font", c.font);
  r.Bool("wrap", c.wrap);
  r.Object("format", [&](core::JsonFields& fr) { c.format = readFormat(fr); });
  r.Object("event", [&](core::JsonFields& er) { c.event = readEvent(er); });
  return c;
}

bool isFormula(std::string_view text) { return text.size() > 1 && text[0] == '='; }

}  // namespace

// Returns rows, then columns. A count below 1 becomes 4 and a large one is cut to its limit, so
// the grid vectors made from it have a bounded, non-zero size.
std::pair<int64_t, int64_t> staticProps::size() const {
  const int64_t r = staticRows < 1 ? 4 : std::min(staticRows, kMaxStaticRows);
  const int64_t c = staticCols < 1 ? 4 : std::min(staticCols, kMaxStaticCols);
  return {r, c};
}

staticProps readStaticProps(std::string_view props) {
  auto v = core::ParseJSON(props);
  if (!v || !v->is_object()) return {};
  return readStaticProps(v->as_object());
}

staticProps readStaticProps(const json::object& props) {
  staticProps p;
  core::JsonFields r(props);
  r.Int("staticRows", p.staticRows);
  r.Int("staticCols", p.staticCols);
  // Entries that are no objects are skipped, but keys are taken as written; computeStatic and
  // byPlace sort out those that name no cell.
  if (auto* cells = r.Get("cells"); cells && cells->is_object())
    for (const auto& kv : cells->as_object())
      if (kv.value().is_object()) p.cells[std::string(kv.key())] = readCell(kv.value().as_object());
  return p;
}

staticLook readStaticLook(std::string_view props) {
  auto v = core::ParseJSON(props);
  if (!v || !v->is_object()) return {};
  return readStaticLook(v->as_object());
}

staticLook readStaticLook(const json::object& props) {
  staticLook l;
  core::JsonFields r(props);
  // An entry that is no number becomes 0 instead of being dropped, so the widths behind it keep
  // their column. staticTable treats 0 as not set.
  if (auto* w = r.Get("colWidths"); w && w->is_array())
    for (const auto& e : w->as_array())
      l.colWidths.push_back(e.is_number() ? e.to_number<double>() : 0);
  r.Ints("hiddenCols", l.hiddenCols);
  r.Text("align", l.align);
  r.Bool("bold", l.bold);
  r.Number("textSize", l.textSize);
  r.Text("color", l.color);
  r.Text("font", l.font);
  r.Bool("wrap", l.wrap);
  return l;
}

// Aggregates one column of the logged rows for an automatic cell. A missing table or column gives
// a blank, for which computeStatic then shows the cell's noData text.
Cell autoValue(const staticRows* rows, const staticCell& c) {
  if (!rows || c.column.empty()) return Cell{};
  auto at = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < rows->names.size(); ++i)
      if (rows->names[i] == name) return i;
    return std::nullopt;
  };
  const auto col = at(c.column);
  if (!col) return Cell{};
  std::optional<size_t> fcol;
  cellRule rule;
  if (c.filter && !c.filter->column.empty()) {
    fcol = at(c.filter->column);
    rule.column = c.filter->column;
    rule.op = c.filter->op;
    rule.value = c.filter->value;
  }
  std::vector<const Cell*> taken;
  // Rows too short to reach the column, or the filter's column, are passed over, and so are blank
  // and empty values. What is kept are pointers into rows, so no value is copied.
  for (const auto& row : rows->rows) {
    if (row.size() <= *col) continue;
    if (fcol && (row.size() <= *fcol || !rule.matches(row[*fcol]))) continue;
    const Cell& v = row[*col];
    if (IsNothing(v)) continue;
    if (const auto* s = std::get_if<std::string>(&v); s && s->empty()) continue;
    taken.push_back(&v);
  }
  const std::string agg = c.agg.empty() ? "last" : c.agg;
  // Answered before the test for emptiness, so a count of nothing is 0 and not a blank. Text
  // values count too.
  if (agg == "count") return static_cast<double>(taken.size());
  if (taken.empty()) return Cell{};
  // "last" takes the front of the list and "first" its back, so the rows are expected newest
  // first.
  if (agg == "last") return plainValue(*taken.front());
  if (agg == "first") return plainValue(*taken.back());
  std::vector<double> nums;
  for (const Cell* v : taken)
    if (auto n = numOrBool(*v)) nums.push_back(*n);
  if (nums.empty()) return Cell{};
  if (agg == "max") return *std::max_element(nums.begin(), nums.end());
  if (agg == "min") return *std::min_element(nums.begin(), nums.end());
  double sum = 0;
  for (double n : nums) sum += n;
  // Every aggregate name not handled above ends here as the average.
  return agg == "sum" ? sum : sum / static_cast<double>(nums.size());
}

namespace {

// A map's entries keyed by cell names, by place in an nr x nc grid, row by row: the walks
// over a whole grid look no cell up by its name. A key spelled otherwise than the grid
// spells it is left out, as a look-up by the grid's names would miss it.
template <class Map>
std::vector<const typename Map::mapped_type*> byPlace(const Map& m, int64_t nr, int64_t nc) {
  // The result holds pointers into the map, which must outlive it. In a grid four columns wide
  // "B2" goes to place 1*4+1 = 5; "B02" parses to the same cell but is spelled differently and is
  // left out.
  std::vector<const typename Map::mapped_type*> out(static_cast<size_t>(nr * nc), nullptr);
  for (const auto& [key, v] : m) {
    const auto at = parseRef(key);
    if (!at || at->first >= nc || at->second < 0 || at->second >= nr ||
        cellKey(at->second, at->first) != key)
      continue;
    out[static_cast<size_t>(at->second * nc + at->first)] = &v;
  }
  return out;
}

}  // namespace

// Returns a text for every place of the grid, empty ones included. Evaluation and display are
// separate steps: the sheet works out a value, then the cell's settings decide how it is written.
std::map<std::string, std::string> computeStatic(const staticProps& p, const staticRows* rows,
                                                 const date::time_zone* loc,
                                                 const std::function<bool()>& stop) {
  fSheet sheet = newSheet([&](const std::string& key) -> cellSource {
    // Looks in all stored cells and not just those within the grid's size, so a formula may refer
    // to one outside it.
    auto it = p.cells.find(key);
    if (it == p.cells.end()) return {};
    const staticCell& c = it->second;
    if (c.mode == "auto") return {std::nullopt, autoValue(rows, c)};
    if (isFormula(c.text)) return {c.text.substr(1), {}};
    // Typed text that reads as a number enters formulas as a number, though without a format the
    // cell still shows it as typed.
    if (auto n = numOf(Cell(c.text))) return {std::nullopt, *n};
    return {std::nullopt, c.text};
  });
  // Only keys spelled as the sheet spells them are ever found.
  std::vector<std::pair<int64_t, int64_t>> spelled;
  spelled.reserve(p.cells.size());
  for (const auto& [key, c] : p.cells)
    if (auto at = parseRef(key); at && cellKey(at->second, at->first) == key)
      spelled.push_back(*at);
  // Has to come before the first value call, since ranges are read through this list.
  sheet.holds(spelled);
  if (stop) sheet.stopWhen(stop);
  const auto [nr, nc] = p.size();
  const staticCell none;
  const auto held = byPlace(p.cells, nr, nc);
  std::map<std::string, std::string> out;
  for (int64_t r = 0; r < nr; ++r)
    for (int64_t col = 0; col < nc; ++col) {
      const std::string key = cellKey(r, col);
      const staticCell* at = held[static_cast<size_t>(r * nc + col)];
      const staticCell& c = at ? *at : none;
      Cell v;
      try {
        v = sheet.value(key);
      } catch (const fErr& e) {
        v = std::string(e.text);
      }
      const bool automatic = c.mode == "auto";
      // The first branch that fits wins: noData for an empty automatic cell, then a set format,
      // the typed text, and last the value's plain form. Typed "12.50" stays "12.50" without a
      // format but is formatted as a number with one. Errors skip the format and show as they are.
      std::string text;
      if (automatic && (IsNothing(v) || (std::holds_alternative<std::string>(v) &&
                                         std::get<std::string>(v).empty())))
        text = c.noData;
      else if (hasFormat(c.format) && !isErrValue(v) &&
               (automatic || !std::holds_alternative<std::string>(v) || c.text.starts_with("=")))
        text = formatValue(v, c.format, c.decimals, loc);
      else if (!automatic && !c.text.starts_with("="))
        text = c.text;
      else if (IsNothing(v))
        text.clear();
      else if (const auto* d = std::get_if<double>(&v))
        text = cellNum(c.decimals, *d);
      else if (const auto* t = std::get_if<core::WallTime>(&v))
        text = localDateTime(*t, loc);
      else
        text = toText(v);
      out[key] = std::move(text);
    }
  return out;
}

// Has three outcomes: the texts, a note to draw in their place when the rows cannot be read, or an
// error when the request ended during the computation.
kel::Result<staticTexts> readStaticTexts(dashDoc& d, const widgetProps& wp, const staticProps& p) {
  std::optional<staticRows> rows;
  // A table ID of 0 means no source table: nothing is read, and automatic cells come out blank.
  if (wp.table.tableId != 0) {
    if (!d.rows().q || !d.rows().ctx) return staticTexts{{}, "The rows cannot be read."};
    auto [from, to] = d.window(wp);
    auto got = readLogged(d.rows(), wp.table.tableId, {}, from, to, 1000, false);
    if (!got) return staticTexts{{}, "The rows cannot be read."};
    rows = staticRows{std::move(got->names), std::move(got->rows)};
  }
  try {
    return staticTexts{
        computeStatic(p, rows ? &*rows : nullptr, d.options().Loc, [&d] { return d.ctx().Done(); }),
        {}};
  } catch (const fStop&) {
    return d.ctx().Err();
  }
}

// Draws the grid into the box x, y, w, h. Rows share the height evenly, and visible columns share
// the width by weight.
void staticTable(dashDoc& d, const dashboards::Widget&, const widgetProps& wp, double x, double y,
                 double w, double h) {
  // The props are parsed once for both readings: a full grid's run to megabytes.
  const auto parsed = core::ParseJSON(wp.raw);
  // Static so that the reference below has an object to bind to when the props are no JSON object;
  // the table then uses default settings.
  static const json::object noProps;
  const json::object& props = parsed && parsed->is_object() ? parsed->as_object() : noProps;
  const staticProps p = readStaticProps(props);
  const staticLook look = readStaticLook(props);
  auto got = readStaticTexts(d, wp, p);
  if (!got) return;  // the request is over; the document reports it
  if (!got->note.empty()) return d.note(got->note, x, y, w);
  const std::map<std::string, std::string>& texts = got->cells;
  const auto [nr, nc] = p.size();
  std::vector<int64_t> visible;
  std::vector<double> weights;
  double sum = 0;
  for (int64_t i = 0; i < nc; ++i) {
    // Hidden columns are skipped in drawing alone. Their cells were computed, so formulas in
    // visible cells can use them.
    if (std::find(look.hiddenCols.begin(), look.hiddenCols.end(), i) != look.hiddenCols.end())
      continue;
    const size_t at = static_cast<size_t>(i);
    // Widths are relative: a width of 2 beside a column without one gives weights 2 and 1, so two
    // thirds and one third of w.
    const double wt = at < look.colWidths.size() && look.colWidths[at] > 0 ? look.colWidths[at] : 1;
    visible.push_back(i);
    weights.push_back(wt);
    sum += wt;
  }
  if (visible.empty() || !(sum > 0)) return;
  platform::pdf::Writer& wr = d.writer();
  const double rh = h / static_cast<double>(nr);
  const staticCell none;
  static const std::string noText;
  const auto held = byPlace(p.cells, nr, nc);
  const auto textAt = byPlace(texts, nr, nc);
  for (int64_t r = 0; r < nr; ++r) {
    if (d.ctx().Done()) return;
    double cx = x;
    const double cy = y + static_cast<double>(r) * rh;
    for (size_t k = 0; k < visible.size(); ++k) {
      if (wr.Error()) return;
      const double cw = weights[k] * w / sum;
      // Uses the column's number in the full grid and not k, so a hidden column does not shift the
      // contents of those after it.
      const size_t place = static_cast<size_t>(r * nc + visible[k]);
      const staticCell& c = held[place] ? *held[place] : none;
      // Filled before the text is drawn, or the rectangle would cover it.
      if (auto bg = rgb(c.bg)) {
        wr.SetFillColor(bg->r, bg->g, bg->b);
        wr.Rect(cx, cy, cw, rh, "F");
      }
      std::string style;
      // Bold is optional, so a cell that sets it to false overrides a bold table; an unset one
      // follows the table.
      if (c.bold ? *c.bold : (look.bold && *look.bold)) style += "B";
      if (c.italic) style += "I";
      // The cell's size goes before the table's: a size of 16 is drawn at 12, and with neither set
      // the text is drawn at 9.
      const double size = c.size > 0 ? c.size * 0.75 : look.textSize > 0 ? look.textSize * 0.75 : 9;
      const platform::pdf::RGB colour =
          rgb(c.color.empty() ? look.color : c.color).value_or(platform::pdf::RGB{17, 17, 17});
      wr.SetTextColor(colour.r, colour.g, colour.b);
      const std::string& a = c.align.empty() ? look.align : c.align;
      const char align = a == "left" ? 'L' : a == "right" ? 'R' : 'C';
      // Resolved like bold, except that wrapping is on when neither the cell nor the table sets
      // it.
      const bool wrap = c.wrap ? *c.wrap : look.wrap ? *look.wrap : true;
      const std::string& text = textAt[place] ? *textAt[place] : noText;
      d.fitTextAs(text, align, style, true, wrap, cx, cy, cw, rh, size,
                  pdfFont(c.font.empty() ? look.font : c.font));
      if (const std::string url = linkURL(c.event, text); !url.empty())
        wr.Link(cx, cy, cw, rh, url);
      cx += cw;
    }
  }
  // The text colour stays set in the writer, so it returns to the default used above, and the last
  // cell's colour does not carry over to what is drawn next.
  wr.SetTextColor(17, 17, 17);
}

}  // namespace kel::reports
