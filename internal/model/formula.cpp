/*
 * Compiles and applies tag formulas. A text is rewritten so that the expression parser sees an
 * ordinary reference, parsed, and kept in a cache shared by the whole process; evaluation then
 * feeds the tag's value in under that reference's name. Parse errors are mapped back to the text
 * the user typed. Validation takes the same parse path but leaves the cache alone.
 */
#include "internal/model/formula.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/decode/spec.hpp"

namespace kel::model {
namespace {

constexpr std::string_view kValue = "{value}";
constexpr std::string_view kSelf = "{self.value}";
// 12 - 7 = 5 characters gained by each replacement.
constexpr int64_t kGrowth = static_cast<int64_t>(kSelf.size() - kValue.size());

// Formulas come from tag configuration, so distinct texts are few; the bound only keeps a
// stream of edited formulas from growing the cache without end. Past it, texts are parsed
// on every use, with the same result.
constexpr size_t kMaxCached = 10000;

struct rewritten {
  std::string text;
  std::vector<size_t> at;  // where each "{value}" stood in the text as given
};

// Copies the text between the matches and swaps each match: "{value} + 1" becomes "{self.value} +
// 1" with at = {0}. The recorded positions ascend, which unshift relies on.
rewritten rewrite(std::string_view s) {
  rewritten r;
  r.text.reserve(s.size() + 8);
  size_t from = 0;
  for (size_t i = s.find(kValue); i != std::string_view::npos; i = s.find(kValue, from)) {
    r.text.append(s.substr(from, i - from));
    r.text.append(kSelf);
    r.at.push_back(i);
    from = i + kValue.size();
  }
  r.text.append(s.substr(from));
  return r;
}

// The parser counted characters in the rewritten text; the user typed the original.
Err unshift(const Err& err, const std::vector<size_t>& at) {
  const auto* pe = As<calc::ParseError>(err);
  if (!pe || pe->Offset < 0 || at.empty()) return err;
  const int64_t p = pe->Offset;
  int64_t shift = 0;
  for (size_t i = 0; i < at.size(); ++i) {
    // Start of this group in the rewritten text: its original position plus the growth of the
    // groups before it.
    const int64_t start = static_cast<int64_t>(at[i]) + shift;
    if (p < start) break;
    // An offset inside a replaced group has no exact counterpart in the original, so it becomes
    // the group's opening brace. In "{value} {value}" offset 13 maps to 8.
    if (p < start + static_cast<int64_t>(kSelf.size()))
      return Err::Of(calc::ParseError(pe->Message, static_cast<int64_t>(at[i])));
    shift += kGrowth;
  }
  return Err::Of(calc::ParseError(pe->Message, p - shift));
}

Result<calc::Expr> parseFormula(std::string_view formula) {
  rewritten r = rewrite(formula);
  auto e = calc::Parse(r.text);
  if (!e) return unshift(e.err(), r.at);
  return e;
}

// Together with std::equal_to<> this lets the map be searched by string_view, without building a
// string for each lookup.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class formulaCache {
 public:
  // Returns a copy, so the caller holds no reference into the map once the lock is gone.
  std::optional<calc::Expr> find(std::string_view text) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(text);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void store(std::string_view text, const calc::Expr& e) {
    std::unique_lock lock(mu_);
    // Checked under the exclusive lock, so concurrent writers cannot push the map past the bound.
    if (map_.size() >= kMaxCached) return;
    map_.insert_or_assign(std::string(text), e);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, calc::Expr, textHash, std::equal_to<>> map_;
};

formulaCache& cache() {
  static formulaCache c;
  return c;
}

}  // namespace

// Parsing runs outside the lock. Two threads that miss on the same text may both parse it; the
// later store replaces an equal entry.
Result<calc::Expr> compiledFormula(std::string_view formula) {
  if (auto hit = cache().find(formula)) return *std::move(hit);
  auto e = parseFormula(formula);
  if (!e) return e.err();
  cache().store(formula, *e);
  return e;
}

Result<double> ApplyFormula(std::string_view formula, double value) {
  auto e = compiledFormula(formula);
  if (!e) return e.err();
  // Answers for the tag's own value only. A formula such as "{value} + {a.b}" parses, but finds no
  // value for the second reference and fails here.
  auto v = e->Eval([value](std::string_view name) -> std::optional<calc::Value> {
    if (name == "self.value") return calc::Value(value);
    return std::nullopt;
  });
  if (!v) return decode::ErrNotFinite();
  if (auto n = decode::NumberOf(*v)) return *n;
  return decode::ErrNotFinite();
}

Err ValidateFormula(std::string_view formula) {
  bool any = false;
  for (size_t open = formula.find('{'); open != std::string_view::npos;) {
    // A group runs from the first "{" to the next "}", so "{a{value}" is one group and is refused.
    // Without a closing brace the scan ends and the parser judges the rest, provided a {value}
    // came before.
    const size_t close = formula.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view group = formula.substr(open, close - open + 1);
    if (group != kValue)
      return Err::Newf("{} is not available here: a tag formula reads only {{value}}", group);
    any = true;
    open = formula.find('{', close + 1);
  }
  if (!any) return Err::New("a tag formula must use {value}");
  // Calls the parser directly, so texts that are only being checked take no room in the cache.
  auto e = parseFormula(formula);
  return e ? Err() : e.err();
}

}  // namespace kel::model
