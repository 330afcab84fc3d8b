// Evaluating a compiled schema against an instance, building the failure tree.
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "internal/platform/jsonschema/jsonschema.hpp"
#include "internal/platform/jsonschema/node.hpp"

namespace kel::platform::jsonschema {

namespace json = boost::json;

namespace {

// A double without a fraction counts as an integer: 1.0 does, 1.5 does not. Infinity equals its
// own floor, hence the isfinite test.
bool isIntegral(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.as_double();
  return std::isfinite(d) && std::floor(d) == d;
}

// Gives exactly one bit per value. 7 and 7.0 both give kInteger, never kNumber as well;
// typeMatches does the widening.
uint8_t typeOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return kNull;
    case json::kind::bool_:
      return kBoolean;
    case json::kind::int64:
    case json::kind::uint64:
      return kInteger;
    case json::kind::double_:
      return isIntegral(v) ? kInteger : kNumber;
    case json::kind::string:
      return kString;
    case json::kind::array:
      return kArray;
    case json::kind::object:
      return kObject;
  }
  return 0;
}

bool typeMatches(uint8_t allowed, uint8_t found) {
  if (allowed & found) return true;
  return found == kInteger && (allowed & kNumber);
}

// Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx). A two-byte and a three-byte
// character give 2, a four-byte one gives 1.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

size_t hashOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return 1;
    case json::kind::bool_:
      return v.as_bool() ? 2 : 3;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return std::hash<double>()(v.to_number<double>());
    case json::kind::string:
      return std::hash<std::string_view>()(v.as_string());
    case json::kind::array: {
      size_t h = 7;
      for (const auto& e : v.as_array()) h = h * 31 + hashOf(e);
      return h;
    }
    case json::kind::object: {
      size_t h = 11;  // order-independent: objects with the same members are equal
      for (const auto& kv : v.as_object())
        h += std::hash<std::string_view>()(kv.key()) ^ (hashOf(kv.value()) * 131);
      return h;
    }
  }
  return 0;
}

// A string copy kept in failures is cut, so a huge value cannot blow up the tree.
constexpr size_t kValueCap = 1024;

// Arrays and objects become null. A longer string is cut at 1024 bytes or a little before: if byte
// 1024 continues a character, the cut moves back to that character's first byte, so no character
// is split.
json::value scalarCopy(const json::value& v) {
  if (v.is_array() || v.is_object()) return nullptr;
  if (v.is_string() && v.as_string().size() > kValueCap) {
    std::string_view s = v.as_string();
    size_t cut = kValueCap;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return json::string(s.substr(0, cut));
  }
  return v;
}

// One step into the instance, a member name or an array index as isIndex tells. The key borrows
// the instance's own text; add makes the copies, so steps cost little when nothing fails.
struct PathTok {
  std::string_view key;
  size_t index;
  bool isIndex;
};

struct MatchData {
  // Room for one offset pair is enough, since the code asks whether a pattern matches and never
  // where.
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* mc = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    // Our patterns never need this much; the limit only stops a runaway match.
    pcre2_set_match_limit(c, 1000000);
    return c;
  }();
  ~MatchData() {
    pcre2_match_data_free(md);
    pcre2_match_context_free(mc);
  }
};

// Holds the state of one Validate call. eval guards depth and errors, evalKeywords checks one
// schema node, and the object and array parts call eval again for members and items. A null out
// means that only the verdict is wanted, so evaluation stops at the first failure; otherwise it
// goes on to collect further ones.
class Evaluator {
 public:
  explicit Evaluator(const Options& opt) : opt_(opt) {}

  bool eval(const Node* n, const json::value& v, std::vector<Failure>* out) {
    // Once an error is set, every further eval ends here, so the recursion unwinds quickly and the
    // first error is kept.
    if (err_) return false;
    if (n->isBool) {
      // Boolean schemas answer before the depth count, as they lead no deeper. A false schema has
      // no keyword to point at, so its failure carries the location of the schema itself.
      if (n->boolValue) return true;
      if (auto* r = rec(out)) add(r, n, "false", "");
      return false;
    }
    // depth_ goes back down on both ways out, so siblings do not add up; it measures nesting and
    // not the number of schemas visited.
    if (++depth_ > opt_.maxDepth) {
      err_ = Err::Newf("schema nesting deeper than {} at {}", opt_.maxDepth, n->loc);
      --depth_;
      return false;
    }
    bool ok = evalKeywords(n, v, out);
    --depth_;
    return ok;
  }

  Err err() const { return err_; }

 private:
  // Gives null when nothing is to be recorded or the node limit is reached. Callers pass the
  // result down as well, so past the limit nested schemas give just a verdict, while the levels
  // that still hold a list carry on.
  std::vector<Failure>* rec(std::vector<Failure>* out) {
    return out && count_ < opt_.maxFailures ? out : nullptr;
  }

  // Appends a node at the current path. It does not check the limit itself, so out has to come
  // from a fresh rec call. The reference is good until the next append to the same vector; callers
  // fill in the fields at once.
  Failure& add(std::vector<Failure>* out, const Node* n, std::string_view keyword,
               std::string_view locKeyword) {
    ++count_;
    Failure& f = out->emplace_back();
    f.instance.reserve(path_.size());
    for (const PathTok& t : path_)
      f.instance.push_back(t.isIndex ? std::to_string(t.index) : std::string(t.key));
    f.keywordLocation = n->loc;
    if (!locKeyword.empty()) f.keywordLocation += "/" + std::string(locKeyword);
    f.keyword = std::string(keyword);
    return f;
  }

  bool matches(const Regex* re, std::string_view s) {
    // One scratch block per thread, reused for every match, which lets threads share a compiled
    // schema without sharing match state.
    static thread_local MatchData data;
    int rc = pcre2_match(re->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data.md,
                         data.mc);
    // Zero is a match too: PCRE2 returns it when the pattern has more groups than the single
    // offset pair can hold.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(rc, msg, sizeof msg);
    // Any other code, such as the match limit being hit, means there is no answer, so it becomes
    // an error instead of a plain mismatch.
    err_ = Err::Newf("pattern \"{}\": {}", re->source, reinterpret_cast<const char*>(msg));
    return false;
  }

  // Branches are first tried without recording, and recorded only when the keyword
  // fails, so the common case (one matching shape) builds no tree.
  bool evalBranches(const Node* n, std::string_view keyword, const std::vector<const Node*>& bs,
                    const json::value& v, std::vector<Failure>* out) {
    size_t valid = 0;
    for (const Node* b : bs) {
      if (eval(b, v, nullptr)) ++valid;
      // Checked before the count is used, because a branch that stopped on an error also returned
      // false and would pass for one that did not match.
      if (err_) return false;
      if (keyword == "anyOf" && valid) return true;
      // A second match already decides oneOf. anyOf has left the loop at its first match.
      if (valid > 1) break;
    }
    if (valid == 1) return true;
    if (auto* r = rec(out)) {
      add(r, n, keyword, keyword);
      if (valid == 0) {
        // One child per shape, holding the failures of that shape.
        std::vector<Failure> kids;
        // Every shape is run again, this time with a list. The limit is tested before each child,
        // so shapes beyond it get none.
        for (size_t i = 0; i < bs.size() && rec(&kids); ++i) {
          add(&kids, n, "", std::string(keyword) + "/" + std::to_string(i));
          std::vector<Failure> inner;
          // The result is ignored, as the first pass showed that this shape fails; the call is
          // made for the failures it writes to inner.
          eval(bs[i], v, &inner);
          kids.back().children = std::move(inner);
        }
        // Still the node added above, since the second pass wrote to kids and inner but not to r.
        r->back().children = std::move(kids);
      }
    }
    return false;
  }

  bool evalKeywords(const Node* n, const json::value& v, std::vector<Failure>* out) {
    bool ok = true;
    // Marks a failure; true when the caller records nothing and may stop at once.
    auto failed = [&] {
      ok = false;
      return out == nullptr || err_;
    };

    // The && chain matters here and below: failed() runs only after a failure, and it clears ok
    // even when it returns false and checking goes on. Referenced failures land in the same list
    // as this schema's own.
    if (n->ref && !eval(n->ref, v, rec(out)) && failed()) return false;

    uint8_t t = typeOf(v);
    if (n->types && !typeMatches(n->types, t)) {
      if (auto* r = rec(out)) {
        Failure& f = add(r, n, "type", "type");
        f.names = n->typeNames;
        f.found = std::string(TypeName(v));
      }
      if (failed()) return false;
    }
    if (n->enumValues) {
      bool any = std::any_of(n->enumValues->begin(), n->enumValues->end(),
                             [&](const json::value& e) { return JsonEqual(e, v); });
      if (!any) {
        if (auto* r = rec(out)) add(r, n, "enum", "enum").value = scalarCopy(v);
        if (failed()) return false;
      }
    }
    if (n->constValue && !JsonEqual(*n->constValue, v)) {
      if (auto* r = rec(out)) add(r, n, "const", "const").value = scalarCopy(v);
      if (failed()) return false;
    }

    // These groups apply to their own type alone. A number under "required" or an array under
    // "minimum" passes them, and null and booleans match no group.
    if (const json::object* o = v.if_object()) {
      if (!objectKeywords(n, *o, out)) {
        if (failed()) return false;
      }
    } else if (const json::array* a = v.if_array()) {
      if (!arrayKeywords(n, *a, out)) {
        if (failed()) return false;
      }
    } else if (const json::string* s = v.if_string()) {
      if (n->minLength || n->maxLength) {
        size_t len = codePoints(*s);
        if (n->minLength && len < *n->minLength) {
          if (auto* r = rec(out)) add(r, n, "minLength", "minLength").bound = *n->minLength;
          if (failed()) return false;
        }
        if (n->maxLength && len > *n->maxLength) {
          if (auto* r = rec(out)) add(r, n, "maxLength", "maxLength").bound = *n->maxLength;
          if (failed()) return false;
        }
      }
      if (n->pattern && !matches(n->pattern, *s)) {
        if (auto* r = rec(out)) {
          Failure& f = add(r, n, "pattern", "pattern");
          f.value = scalarCopy(v);
          f.pattern = n->pattern->source;
        }
        if (failed()) return false;
      }
    } else if (v.is_number()) {
      // bad receives the sign of value compared with bound. For the value 1 and the bound 1 that
      // is 0, which passes minimum but fails exclusiveMinimum.
      struct Bound {
        const std::optional<json::value>& b;
        std::string_view keyword;
        bool (*bad)(int);
      };
      const Bound bounds[] = {
          {n->minimum, "minimum", [](int c) { return c < 0; }},
          {n->maximum, "maximum", [](int c) { return c > 0; }},
          {n->exclusiveMinimum, "exclusiveMinimum", [](int c) { return c <= 0; }},
          {n->exclusiveMaximum, "exclusiveMaximum", [](int c) { return c >= 0; }},
      };
      for (const Bound& b : bounds) {
        if (!b.b || !b.bad(CompareNumbers(v, *b.b))) continue;
        if (auto* r = rec(out)) {
          Failure& f = add(r, n, b.keyword, b.keyword);
          f.value = v;
          f.bound = *b.b;
        }
        if (failed()) return false;
      }
    }

    for (const Node* s : n->allOf) {
      if (!eval(s, v, rec(out)) && failed()) return false;
    }
    if (!n->anyOf.empty() && !evalBranches(n, "anyOf", n->anyOf, v, out) && failed()) return false;
    if (!n->oneOf.empty() && !evalBranches(n, "oneOf", n->oneOf, v, out) && failed()) return false;
    return ok && !err_;
  }

  bool objectKeywords(const Node* n, const json::object& o, std::vector<Failure>* out) {
    bool ok = true;
    auto failed = [&] {
      ok = false;
      return out == nullptr || err_;
    };
    if (!n->required.empty()) {
      std::vector<std::string> missing;
      // All missing names go into one node, in the schema's order. Without recording, the first
      // one settles the matter.
      for (const std::string& k : n->required) {
        if (!o.contains(k)) {
          missing.push_back(k);
          if (!out) break;
        }
      }
      if (!missing.empty()) {
        if (auto* r = rec(out)) add(r, n, "required", "required").names = std::move(missing);
        if (failed()) return false;
      }
    }
    if (n->minProperties && o.size() < *n->minProperties) {
      if (auto* r = rec(out)) add(r, n, "minProperties", "minProperties").bound = *n->minProperties;
      if (failed()) return false;
    }
    if (n->maxProperties && o.size() > *n->maxProperties) {
      if (auto* r = rec(out)) add(r, n, "maxProperties", "maxProperties").bound = *n->maxProperties;
      if (failed()) return false;
    }
    if (!n->properties.empty() || n->additional || n->propertyNames) {
      // "additionalProperties": false is handled apart, so that the extra members share one node
      // on the object instead of giving a "false" failure each.
      bool closed = n->additional && n->additional->isBool && !n->additional->boolValue;
      std::vector<std::string> extra;
      for (const auto& kv : o) {
        std::string_view k = kv.key();
        if (n->propertyNames) {
          json::value name(json::string(k.begin(), k.end()));
          // No step is added to the path, so a bad name is reported at the object that holds it.
          if (!eval(n->propertyNames, name, rec(out)) && failed()) return false;
        }
        // Binary search, which relies on properties being sorted by name with the same byte order
        // as this comparison.
        auto it =
            std::lower_bound(n->properties.begin(), n->properties.end(), k,
                             [](const auto& p, std::string_view key) { return p.first < key; });
        const Node* s = nullptr;
        if (it != n->properties.end() && it->first == k) {
          s = it->second;
        } else if (closed) {
          extra.emplace_back(k);
          if (!out) return false;
          continue;
        } else {
          s = n->additional;
        }
        if (!s) continue;
        // The step must be removed before any return, or later siblings would be reported under
        // this member.
        path_.push_back({k, 0, false});
        bool good = eval(s, kv.value(), rec(out));
        path_.pop_back();
        if (!good && failed()) return false;
      }
      if (!extra.empty()) {
        ok = false;
        if (auto* r = rec(out))
          add(r, n, "additionalProperties", "additionalProperties").names = std::move(extra);
      }
    }
    return ok;
  }

  bool arrayKeywords(const Node* n, const json::array& a, std::vector<Failure>* out) {
    bool ok = true;
    auto failed = [&] {
      ok = false;
      return out == nullptr || err_;
    };
    if (n->minItems && a.size() < *n->minItems) {
      if (auto* r = rec(out)) add(r, n, "minItems", "minItems").bound = *n->minItems;
      if (failed()) return false;
    }
    if (n->maxItems && a.size() > *n->maxItems) {
      if (auto* r = rec(out)) add(r, n, "maxItems", "maxItems").bound = *n->maxItems;
      if (failed()) return false;
    }
    if (n->uniqueItems && a.size() > 1) {
      std::unordered_multimap<size_t, size_t> seen;
      bool dup = false;
      // Compares an item just with earlier ones of equal hash, and JsonEqual has the last word. In
      // [1,"1",{"a":1},{"a":1.0}] the item at index 3 finds the one at index 2. An item is stored
      // after its own lookup, so it never meets itself.
      for (size_t i = 0; i < a.size() && !dup; ++i) {
        size_t h = hashOf(a[i]);
        auto [lo, hi] = seen.equal_range(h);
        for (auto it = lo; it != hi; ++it) {
          if (JsonEqual(a[it->second], a[i])) {
            dup = true;
            break;
          }
        }
        seen.emplace(h, i);
      }
      if (dup) {
        if (auto* r = rec(out)) add(r, n, "uniqueItems", "uniqueItems");
        if (failed()) return false;
      }
    }
    for (size_t i = 0; i < a.size(); ++i) {
      // Position decides: with one prefix schema, item 0 uses it and items 1 onward use items.
      // Where neither exists the item is not checked.
      const Node* s = i < n->prefixItems.size() ? n->prefixItems[i] : n->items;
      if (!s) continue;
      if (s == n->items && s->isBool && !s->boolValue) {
        // Items past the prefix are not allowed: one failure for the list.
        if (auto* r = rec(out)) add(r, n, "items", "items");
        if (failed()) return false;
        break;
      }
      path_.push_back({{}, i, true});
      bool good = eval(s, a[i], rec(out));
      path_.pop_back();
      if (!good && failed()) return false;
    }
    return ok;
  }

  const Options& opt_;
  std::vector<PathTok> path_;
  // Nodes recorded so far in the whole tree, branch nodes included, so the limit is shared by all
  // levels.
  size_t count_ = 0;
  size_t depth_ = 0;
  Err err_;
};

// Strings come out without quotes or escapes, other values as JSON text.
std::string plain(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return json::serialize(v);
}

std::string join(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += sep;
    out += xs[i];
  }
  return out;
}

}  // namespace

// Returns -1, 0 or 1. Two integers are compared exactly, whatever their signedness; as soon as one
// side is a double, both are compared as doubles.
int CompareNumbers(const json::value& a, const json::value& b) {
  if (!a.is_double() && !b.is_double()) {
    if (a.is_int64() && b.is_int64()) {
      auto x = a.as_int64(), y = b.as_int64();
      return x < y ? -1 : x > y;
    }
    if (a.is_uint64() && b.is_uint64()) {
      auto x = a.as_uint64(), y = b.as_uint64();
      return x < y ? -1 : x > y;
    }
    // One signed, one unsigned: a negative signed is the smaller.
    if (a.is_int64()) {
      // Has to come before the cast: -1 as uint64_t is 18446744073709551615 and would equal the
      // largest unsigned value.
      if (a.as_int64() < 0) return -1;
      auto x = static_cast<uint64_t>(a.as_int64()), y = b.as_uint64();
      return x < y ? -1 : x > y;
    }
    if (b.as_int64() < 0) return 1;
    auto x = a.as_uint64(), y = static_cast<uint64_t>(b.as_int64());
    return x < y ? -1 : x > y;
  }
  double x = a.to_number<double>(), y = b.to_number<double>();
  return x < y ? -1 : x > y;
}

bool JsonEqual(const json::value& a, const json::value& b) {
  // Numbers go first because 1 and 1.0 are stored as different kinds, which the next test would
  // reject.
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::array: {
      const auto &x = a.as_array(), &y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!JsonEqual(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto &x = a.as_object(), &y = b.as_object();
      // With equal sizes and unique keys, finding each member of x in y is enough; y cannot hold
      // one more. Member order plays no part.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !JsonEqual(kv.value(), it->value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Uses the same classification as the type check, so a message names what was really tested:
// "integer" for 1.0, "number" for 1.5.
std::string_view TypeName(const json::value& v) {
  switch (typeOf(v)) {
    case kNull:
      return "null";
    case kBoolean:
      return "boolean";
    case kInteger:
      return "integer";
    case kNumber:
      return "number";
    case kString:
      return "string";
    case kArray:
      return "array";
    default:
      return "object";
  }
}

// Each sentence reads the fields that the evaluator fills for that keyword, so the two must change
// together. Branch nodes, the root and unlisted keywords fall through to the last line.
std::string Failure::Text() const {
  if (keyword == "type") return "got " + found + ", want " + join(names, " or ");
  if (keyword == "required") return "missing properties: " + join(names, ", ");
  if (keyword == "additionalProperties")
    return "additional properties not allowed: " + join(names, ", ");
  if (keyword == "enum") return "value " + plain(value) + " is not one of the choices";
  if (keyword == "const") return "value " + plain(value) + " is not the one allowed";
  if (keyword == "pattern") return "\"" + plain(value) + "\" does not match " + pattern;
  if (keyword == "minLength") return "length must be at least " + plain(bound);
  if (keyword == "maxLength") return "length must be at most " + plain(bound);
  if (keyword == "minItems") return "must have at least " + plain(bound) + " items";
  if (keyword == "maxItems") return "must have at most " + plain(bound) + " items";
  if (keyword == "minProperties") return "must have at least " + plain(bound) + " members";
  if (keyword == "maxProperties") return "must have at most " + plain(bound) + " members";
  if (keyword == "uniqueItems") return "items are not unique";
  if (keyword == "items") return "no further items are allowed";
  if (keyword == "minimum") return "must be at least " + plain(bound) + ", got " + plain(value);
  if (keyword == "maximum") return "must be at most " + plain(bound) + ", got " + plain(value);
  if (keyword == "exclusiveMinimum")
    return "must be above " + plain(bound) + ", got " + plain(value);
  if (keyword == "exclusiveMaximum")
    return "must be below " + plain(bound) + ", got " + plain(value);
  if (keyword == "oneOf")
    return children.empty() ? "matches more than one of the shapes" : "matches none of the shapes";
  if (keyword == "anyOf") return "matches none of the shapes";
  if (keyword == "false") return "no value is allowed here";
  return "does not match the schema";
}

Result<std::unique_ptr<Failure>> Schema::Validate(const json::value& instance,
                                                  const Options& opt) const {
  // A new evaluator per call keeps path, counters and error out of the schema, which is only read.
  Evaluator ev(opt);
  std::vector<Failure> top;
  bool ok = ev.eval(root_, instance, &top);
  // The error goes first, because ok is false in that case as well and a partial tree would look
  // like an answer.
  if (ev.err()) return ev.err();
  if (ok) return std::unique_ptr<Failure>();
  // Built from the verdict and not from top: with maxFailures 0 the list is empty, yet the caller
  // still gets a non-null root.
  auto root = std::make_unique<Failure>();
  root->keywordLocation = root_->loc;
  root->children = std::move(top);
  return root;
}

}  // namespace kel::platform::jsonschema
