// Registering schema documents, resolving references and compiling schemas into nodes.
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "internal/platform/jsonschema/jsonschema.hpp"
#include "internal/platform/jsonschema/node.hpp"

namespace kel::platform::jsonschema {

namespace json = boost::json;

namespace {

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

// Keywords that only annotate; they change no result.
const std::set<std::string_view> kAnnotations = {"$schema", "$id",         "$comment", "$defs",
                                                 "title",   "description", "default",  "examples"};

// Keywords that compile acts on. One found neither here nor among the annotations is an error, so
// a schema never loses a constraint silently; a name added here needs its own branch in compile,
// or it would be accepted without effect.
const std::set<std::string_view> kKeywords = {"$ref",
                                              "type",
                                              "enum",
                                              "const",
                                              "properties",
                                              "additionalProperties",
                                              "required",
                                              "propertyNames",
                                              "minProperties",
                                              "maxProperties",
                                              "prefixItems",
                                              "items",
                                              "minItems",
                                              "maxItems",
                                              "uniqueItems",
                                              "minLength",
                                              "maxLength",
                                              "pattern",
                                              "minimum",
                                              "maximum",
                                              "exclusiveMinimum",
                                              "exclusiveMaximum",
                                              "oneOf",
                                              "anyOf",
                                              "allOf"};

// Makes a key usable as one JSON pointer token: "a/b~c" becomes "a~1b~0c". Without it a key
// holding a slash would look like two steps, and two schemas could share a location.
std::string escapeToken(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// "a/b.json" relative to "kel:///schemas/x.json" is "kel:///schemas/a/b.json".
std::string resolveUri(std::string_view base, std::string_view ref) {
  // A colon anywhere marks the reference as absolute, and it is taken unchanged.
  if (ref.find(':') != std::string_view::npos) return std::string(ref);
  // A reference such as "#/$defs/x" has an empty URI part and so stays in its own document.
  if (ref.empty()) return std::string(base);
  auto slash = base.rfind('/');
  // Keeps the base up to and including its last slash; a base without one gives an empty
  // directory.
  std::string dir(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  while (ref.substr(0, 2) == "./") ref.remove_prefix(2);
  return dir + std::string(ref);
}

// Splits a URI fragment into unescaped keys: an empty fragment gives no tokens and means the
// document root, "/a/b" gives "a" and "b", and "/" gives one empty key. Named anchors are refused
// because they do not begin with a slash.
Result<std::vector<std::string>> splitPointer(std::string_view frag) {
  std::vector<std::string> tokens;
  if (frag.empty()) return tokens;
  if (frag[0] != '/') return Err::Newf("fragment \"{}\" is not a JSON pointer", frag);
  // Percent-decoding first: a fragment is a URI part.
  std::string decoded;
  for (size_t i = 0; i < frag.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it is.
    if (frag[i] == '%' && i + 2 < frag.size() && std::isxdigit(frag[i + 1]) &&
        std::isxdigit(frag[i + 2])) {
      decoded += static_cast<char>(std::stoi(std::string(frag.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += frag[i];
    }
  }
  std::string cur;
  // Starts behind the leading slash and runs one step past the end, so the last token is pushed as
  // well.
  for (size_t i = 1; i <= decoded.size(); ++i) {
    if (i == decoded.size() || decoded[i] == '/') {
      tokens.push_back(cur);
      cur.clear();
    } else if (decoded[i] == '~' && i + 1 < decoded.size() &&
               (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
      // Both escapes are undone in a single pass, so "~01" becomes "~1" and is not unescaped again
      // into a slash.
      cur += decoded[i + 1] == '0' ? '~' : '/';
      ++i;
    } else if (decoded[i] == '~') {
      return Err::Newf("bad escape in JSON pointer \"{}\"", frag);
    } else {
      cur += decoded[i];
    }
  }
  return tokens;
}

// Reads a size limit whichever way the parser stored the number, so 3 and 3.0 both give 3, while
// -1 and 2.5 are errors.
Result<uint64_t> count(const json::value& v, std::string_view loc) {
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<uint64_t>(v.as_int64());
  // The bound lies just under 2^64 (about 1.845e19); casting a larger double to uint64_t would be
  // undefined.
  if (v.is_double() && v.as_double() >= 0 && std::floor(v.as_double()) == v.as_double() &&
      v.as_double() < 1.8e19)
    return static_cast<uint64_t>(v.as_double());
  return Err::Newf("{}: want a whole number of 0 or more", loc);
}

// Gives 0 for an unknown name, which the caller reports as an error.
uint8_t typeBit(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "integer") return kInteger;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "array") return kArray;
  if (name == "object") return kObject;
  return 0;
}

}  // namespace

// Owns everything a compiled schema points to. Documents and nodes live in deques because
// appending to a deque leaves its elements where they are; the maps, and the nodes among
// themselves, hold plain pointers to them. Switching to vectors would leave those pointers
// dangling.
struct Registry::Impl {
  struct Doc {
    std::string uri;  // canonical location, without fragment
    json::value value;
  };
  std::string base;
  std::deque<Doc> docs;
  // One document can stand here twice, under its "$id" and under the name it was added by.
  std::map<std::string, Doc*, std::less<>> byUri;
  std::map<std::string, Node*, std::less<>> nodes;  // by absolute location
  std::deque<Node> nodeStore;
  // Keyed by pattern text, so schemas that repeat a pattern share one compiled copy.
  std::map<std::string, std::unique_ptr<Regex>, std::less<>> regexes;
  std::deque<std::unique_ptr<Schema>> schemas;
  // A failed compilation leaves half-made nodes behind; every later one is refused.
  Err broken;

  // Nodes only borrow the compiled patterns, so they are freed once, here. No schema from this
  // registry may be used afterwards.
  ~Impl() {
    for (auto& [src, re] : regexes) pcre2_code_free(re->code);
  }

  Result<const Regex*> regex(const std::string& src, std::string_view loc) {
    if (auto it = regexes.find(src); it != regexes.end()) return it->second.get();
    int code = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_DOLLAR_ENDONLY makes "$" match only at the very end: "^a$" refuses "a" followed by a
    // newline, which PCRE2 would otherwise accept. PCRE2_NEVER_BACKSLASH_C forbids \C, which could
    // stop in the middle of a UTF-8 character.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(),
                                   PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C,
                                   &code, &offset, nullptr);
    if (!re) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(code, msg, sizeof msg);
      return Err::Newf("{}: pattern \"{}\" at {}: {}", loc, src, offset,
                       reinterpret_cast<const char*>(msg));
    }
    // JIT is a speed-up only; the interpreter gives the same answers without it.
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    auto r = std::make_unique<Regex>();
    r->source = src;
    r->code = re;
    const Regex* out = r.get();
    regexes.emplace(src, std::move(r));
    return out;
  }

  // The schema value at uri#fragment, with the canonical location of its document.
  Result<std::pair<Doc*, const json::value*>> locate(std::string_view uri, std::string_view frag) {
    // The URI must match a registered one exactly; nothing is fetched.
    auto d = byUri.find(uri);
    if (d == byUri.end()) return Err::Newf("no schema registered at \"{}\"", uri);
    auto tokens = splitPointer(frag);
    if (!tokens) return tokens.err();
    const json::value* v = &d->second->value;
    for (const std::string& t : *tokens) {
      if (auto* o = v->if_object()) {
        auto it = o->find(t);
        if (it == o->end()) return Err::Newf("\"{}#{}\" does not exist", uri, frag);
        v = &it->value();
      } else if (auto* a = v->if_array()) {
        size_t i = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
        // The whole token must be a number within the list, so "1x", "-1" and an index equal to
        // the size all fail.
        if (ec != std::errc() || p != t.data() + t.size() || i >= a->size())
          return Err::Newf("\"{}#{}\" does not exist", uri, frag);
        v = &(*a)[i];
      } else {
        return Err::Newf("\"{}#{}\" does not exist", uri, frag);
      }
    }
    // Both pointers lead into the stored document and stay valid as more are added. The caller
    // needs the document too, because references inside the target resolve against its URI.
    return std::make_pair(d->second, v);
  }

  // Turns the schema at one location into a node, recursing into subschemas and references. The
  // pointer is the escaped path from the document root, empty for the root itself, and with the
  // document's URI it forms the key under which the node is found again.
  Result<const Node*> compile(Doc* doc, const std::string& pointer, const json::value& s) {
    std::string loc = doc->uri + "#" + pointer;
    // A schema reached twice gives the same node. While a recursive schema is being compiled, that
    // node may still be partly filled, so callers here store the pointer and do not read through
    // it.
    if (auto it = nodes.find(loc); it != nodes.end()) return it->second;
    Node& n = nodeStore.emplace_back();
    n.loc = loc;
    // Must come before the subschemas are compiled: a tree whose children are {"$ref": "#"} finds
    // its own entry here, where it would otherwise recurse without end.
    nodes.emplace(loc, &n);
    if (s.is_bool()) {
      n.isBool = true;
      n.boolValue = s.as_bool();
      return &n;
    }
    const json::object* o = s.if_object();
    if (!o) return Err::Newf("{}: a schema is an object or a boolean", loc);
    auto sub = [&](std::string_view key, const json::value& v) {
      return compile(doc, pointer + "/" + escapeToken(key), v);
    };
    auto subList = [&](std::string_view key, const json::value& v,
                       std::vector<const Node*>& out) -> Err {
      const json::array* a = v.if_array();
      if (!a || a->empty()) return Err::Newf("{}/{}: want a non-empty list of schemas", loc, key);
      for (size_t i = 0; i < a->size(); ++i) {
        // The index joins the path, so the second entry of a root "oneOf" lies at "/oneOf/1".
        auto c = compile(doc, pointer + "/" + std::string(key) + "/" + std::to_string(i), (*a)[i]);
        if (!c) return c.err();
        out.push_back(*c);
      }
      return {};
    };
    auto number = [&](std::string_view key, const json::value& v,
                      std::optional<json::value>& out) -> Err {
      if (!v.is_number()) return Err::Newf("{}/{}: want a number", loc, key);
      // Stored as the JSON value and not as a double, so large integers keep their exact digits.
      out = v;
      return {};
    };
    auto whole = [&](std::string_view key, const json::value& v,
                     std::optional<uint64_t>& out) -> Err {
      auto c = count(v, loc + "/" + std::string(key));
      if (!c) return c.err();
      out = *c;
      return {};
    };

    for (const auto& kv : *o) {
      std::string_view k = kv.key();
      const json::value& v = kv.value();
      // Filled by the helper calls in the branches below and checked once at the end of each
      // round; branches without a helper return their errors directly.
      Err e;
      if (k == "$schema") {
        if (!v.is_string() || v.as_string() != kDraft)
          return Err::Newf("{}: only draft 2020-12 schemas are supported", loc);
      } else if (k == "$id") {
        // References resolve against the document's URI alone, so an "$id" further down, which
        // would change the base for its subtree, cannot be honoured.
        if (!pointer.empty()) return Err::Newf("{}: \"$id\" is supported only at the root", loc);
      } else if (k == "$defs") {
        // Definitions are not compiled here; each becomes a node only when a reference reaches it.
        if (!v.is_object()) return Err::Newf("{}/$defs: want an object", loc);
      } else if (kAnnotations.count(k)) {
        // annotation only
      } else if (!kKeywords.count(k)) {
        return Err::Newf("{}: keyword \"{}\" is not supported", loc, k);
      } else if (k == "$ref") {
        if (!v.is_string()) return Err::Newf("{}/$ref: want a text", loc);
        std::string_view ref = v.as_string();
        // Without a "#" the position is npos: substr then takes the whole text as the URI, and the
        // fragment is empty, meaning the root.
        auto hash = ref.find('#');
        std::string uri = resolveUri(doc->uri, ref.substr(0, hash));
        std::string_view frag = hash == std::string_view::npos ? "" : ref.substr(hash + 1);
        // Looks only among documents already added, so a document must be registered before a
        // schema that refers to it is compiled.
        auto target = locate(uri, frag);
        if (!target) return Err::Wrap(target.err(), "{}/$ref", loc);
        // Cannot fail, since locate has just split the same fragment; hence the use below without
        // a check.
        auto tokens = splitPointer(frag);
        std::string ptr;
        // Rebuilds the pointer in one spelling: "#/%24defs/a" and "#/$defs/a" both become
        // "/$defs/a" and so share a node. Using the raw fragment would compile the same schema
        // twice.
        for (const auto& t : *tokens) ptr += "/" + escapeToken(t);
        auto c = compile(target->first, ptr, *target->second);
        if (!c) return c.err();
        n.ref = *c;
      } else if (k == "type") {
        std::vector<std::string_view> names;
        if (v.is_string()) {
          names.push_back(v.as_string());
        } else if (const json::array* a = v.if_array(); a && !a->empty()) {
          for (const auto& t : *a) {
            if (!t.is_string()) return Err::Newf("{}/type: want type names", loc);
            names.push_back(t.as_string());
          }
        } else {
          return Err::Newf("{}/type: want a type name or a list of them", loc);
        }
        for (auto name : names) {
          uint8_t b = typeBit(name);
          if (!b) return Err::Newf("{}/type: unknown type \"{}\"", loc, name);
          // Each name adds its bit, so a list of types accepts any of them.
          n.types |= b;
          n.typeNames.emplace_back(name);
        }
      } else if (k == "enum") {
        if (!v.is_array()) return Err::Newf("{}/enum: want a list", loc);
        n.enumValues = v.as_array();
      } else if (k == "const") {
        n.constValue = v;
      } else if (k == "properties") {
        if (!v.is_object()) return Err::Newf("{}/properties: want an object", loc);
        for (const auto& p : v.as_object()) {
          auto c = compile(doc, pointer + "/properties/" + escapeToken(p.key()), p.value());
          if (!c) return c.err();
          n.properties.emplace_back(std::string(p.key()), *c);
        }
        // Ordered by name, so the result does not depend on the order in the document.
        std::sort(n.properties.begin(), n.properties.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
      } else if (k == "additionalProperties") {
        auto c = sub(k, v);
        if (!c) return c.err();
        n.additional = *c;
      } else if (k == "required") {
        if (!v.is_array()) return Err::Newf("{}/required: want a list of names", loc);
        for (const auto& r : v.as_array()) {
          if (!r.is_string()) return Err::Newf("{}/required: want a list of names", loc);
          n.required.emplace_back(r.as_string());
        }
      } else if (k == "propertyNames") {
        auto c = sub(k, v);
        if (!c) return c.err();
        n.propertyNames = *c;
      } else if (k == "minProperties") {
        e = whole(k, v, n.minProperties);
      } else if (k == "maxProperties") {
        e = whole(k, v, n.maxProperties);
      } else if (k == "prefixItems") {
        e = subList(k, v, n.prefixItems);
      } else if (k == "items") {
        auto c = sub(k, v);
        if (!c) return c.err();
        n.items = *c;
      } else if (k == "minItems") {
        e = whole(k, v, n.minItems);
      } else if (k == "maxItems") {
        e = whole(k, v, n.maxItems);
      } else if (k == "uniqueItems") {
        if (!v.is_bool()) return Err::Newf("{}/uniqueItems: want true or false", loc);
        n.uniqueItems = v.as_bool();
      } else if (k == "minLength") {
        e = whole(k, v, n.minLength);
      } else if (k == "maxLength") {
        e = whole(k, v, n.maxLength);
      } else if (k == "pattern") {
        if (!v.is_string()) return Err::Newf("{}/pattern: want a text", loc);
        auto re = regex(std::string(v.as_string()), loc + "/pattern");
        if (!re) return re.err();
        n.pattern = *re;
      } else if (k == "minimum") {
        e = number(k, v, n.minimum);
      } else if (k == "maximum") {
        e = number(k, v, n.maximum);
      } else if (k == "exclusiveMinimum") {
        e = number(k, v, n.exclusiveMinimum);
      } else if (k == "exclusiveMaximum") {
        e = number(k, v, n.exclusiveMaximum);
      } else if (k == "oneOf") {
        e = subList(k, v, n.oneOf);
      } else if (k == "anyOf") {
        e = subList(k, v, n.anyOf);
      } else if (k == "allOf") {
        e = subList(k, v, n.allOf);
      }
      if (e) return e;
    }
    return &n;
  }
};

Registry::Registry(std::string base) : impl_(std::make_unique<Impl>()) {
  impl_->base = std::move(base);
}

Registry::~Registry() = default;

// Registers a document without compiling it. Its location is the name resolved against the
// registry's base, then a root "$id" resolved against that. Errors are found before anything is
// stored, so a refused document leaves the registry unchanged.
Err Registry::Add(std::string_view name, json::value doc) {
  std::string uri = resolveUri(impl_->base, name);
  if (auto* o = doc.if_object()) {
    if (auto it = o->find("$id"); it != o->end()) {
      if (!it->value().is_string()) return Err::Newf("{}: \"$id\" is not a text", uri);
      std::string_view id = it->value().as_string();
      if (id.find('#') != std::string_view::npos && id.back() != '#')
        return Err::Newf("{}: \"$id\" holds a fragment", uri);
      // An empty fragment adds nothing, so "x.json#" is registered as "x.json", the form in which
      // references look it up.
      if (!id.empty() && id.back() == '#') id.remove_suffix(1);
      uri = resolveUri(uri, id);
    }
  }
  if (impl_->byUri.count(uri)) return Err::Newf("schema \"{}\" is registered twice", uri);
  // The document is moved only now, when the views into its "$id" are no longer needed. The map
  // then points at the stored copy.
  Impl::Doc& d = impl_->docs.emplace_back(Impl::Doc{uri, std::move(doc)});
  impl_->byUri.emplace(uri, &d);
  std::string byName = resolveUri(impl_->base, name);
  // Where "$id" places the document elsewhere, it can still be found by the name it was added
  // under.
  if (byName != uri) impl_->byUri.emplace(byName, &d);
  return {};
}

// Gives a schema that the registry owns, valid only while the registry lives. Compiling a name
// again makes a new Schema over the nodes that already exist.
Result<const Schema*> Registry::Compile(std::string_view name) {
  std::string uri = resolveUri(impl_->base, name);
  auto it = impl_->byUri.find(uri);
  if (it == impl_->byUri.end()) return Err::Newf("no schema registered as \"{}\"", name);
  // Checked after the lookup, and an unknown name does not set it: asking for a missing schema
  // does no lasting harm, unlike a failed compilation.
  if (impl_->broken) return impl_->broken;
  auto n = impl_->compile(it->second, "", it->second->value);
  if (!n) {
    // Kept for good, since the node map now holds entries that were never finished and a later
    // compilation would reuse them. Later calls get this same error, which names the schema that
    // failed first.
    impl_->broken = Err::Wrap(n.err(), "compile {}", name);
    return impl_->broken;
  }
  impl_->schemas.push_back(std::unique_ptr<Schema>(new Schema(*n)));
  return impl_->schemas.back().get();
}

}  // namespace kel::platform::jsonschema
