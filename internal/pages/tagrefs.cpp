// The reference walker: one pass over the decoded document that records references and,
// with renames, rewrites them in place; the tree is encoded again only after a change.
#include "internal/pages/tagrefs.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/model/text.hpp"
#include "internal/pages/expr.hpp"

namespace kel::pages {

namespace {

namespace json = boost::json;
using model::detail::EqualFold;

// Finds the strings of a JSON document that name a tag or a machine and can swap them under a list
// of renames. FindTagRefs and RewriteTags parse under the same limits and run one tagWalker over
// the tree; the first keeps its refs, the second its change count and the edited tree. Inside the
// walker, walk handles descent, paths and component ids, object decides which strings are
// references, and place and expr record and swap them. Recording comes before swapping, so refs
// hold the old text. RefsTo filters such a list by target without needing the document.
constexpr core::ParseLimits kDocLimits{.maxDepth = 256, .maxBytes = 16 << 20};

// A missing key and a value that is not a string both give an empty view. The view points into the
// tree and is good only while that string is left unchanged.
std::string_view textOf(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  const json::string* s = it->value().if_string();
  return s ? std::string_view(s->data(), s->size()) : std::string_view();
}

bool underComponents(std::string_view key) { return key == "components" || key == "children"; }

// Used for one document: refs and changes add up over the walk and are read by the caller
// afterwards.
class tagWalker {
 public:
  explicit tagWalker(const std::vector<Rename>& renames) : renames_(renames) {}

  // Visits v depth first; the recursion is bounded by the depth limit of the parse. comp is the id
  // of the nearest enclosing component and key the object key that led here.
  void walk(json::value& v, const std::string& path, const std::string& comp,
            std::string_view key) {
    if (json::array* a = v.if_array()) {
      // Elements inherit the key of their array, which is how an object in "components" is
      // recognised as a component.
      for (size_t i = 0; i < a->size(); ++i)
        walk((*a)[i], path + "/" + std::to_string(i), comp, key);
      return;
    }
    json::object* o = v.if_object();
    if (!o) return;
    // A component without a string id keeps the outer one, so references in a nameless child of
    // "tank" are reported under "tank". An "id" on other objects is ignored.
    std::string id = comp;
    if (underComponents(key))
      if (auto it = o->find("id"); it != o->end())
        if (const json::string* s = it->value().if_string()) id.assign(s->data(), s->size());
    // Called before the descent, so the references of an object come ahead of those of its
    // children.
    object(*o, path, id, key);
    // Sorting the keys makes the order of refs independent of the order in the source text. They
    // are copied first because the tree may be edited during the loop.
    std::vector<std::string> keys;
    keys.reserve(o->size());
    for (const auto& kv : *o) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) walk((*o)[k], path + "/" + k, id, k);
  }

  std::vector<TagRef> refs;
  int changes = 0;

 private:
  // The general rule: the first rename that applies decides.
  bool rename(std::string_view text, std::string& out) const {
    // Renames are not chained: with a.x to b.x followed by b.x to c.x, the text a.x becomes b.x.
    for (const Rename& r : renames_)
      if (r.apply(text, out)) return true;
    return false;
  }
  // The machine-name rule: only machine renames of the whole text.
  bool renameMachine(std::string_view text, std::string& out) const {
    // Tag renames are passed over, so one standing earlier in the list does not block a later
    // machine rename.
    for (const Rename& r : renames_)
      if (r.Machine && EqualFold(r.From, text)) {
        out = r.To;
        return true;
      }
    return false;
  }

  // Records the text at path and rewrites the string in place when a rename gives
  // different bytes.
  void place(json::value& v, std::string path, const std::string& comp, std::string_view where,
             bool machineRule) {
    const json::string& s = v.as_string();
    // A copy, because the assignment below replaces the string that s refers to.
    std::string old(s.data(), s.size());
    refs.push_back({comp, std::move(path), old, std::string(where)});
    std::string out;
    // An identical result is not counted, which lets RewriteTags return the input bytes. A change
    // of letter case alone does count.
    if ((machineRule ? renameMachine(old, out) : rename(old, out)) && out != old) {
      v = json::string(out);
      ++changes;
    }
  }

  // Recognises references by the shape of the object, not by the type of component. path is the
  // path of o itself, to which the member names are added.
  void object(json::object& o, const std::string& path, const std::string& comp,
              std::string_view key) {
    const std::string_view kind = textOf(o, "kind");
    const std::string_view type = textOf(o, "type");
    // A writeTag object counts only directly under the key "command"; under another key it is
    // ignored.
    if (kind == "tag" || kind == "map" || (type == "writeTag" && key == "command")) {
      auto it = o.find("tag");
      if (it == o.end() || !it->value().is_string() || it->value().as_string().empty()) return;
      place(it->value(), path + "/tag", comp, type == "writeTag" ? "write" : "binding", false);
    } else if (kind == "expr") {
      auto it = o.find("expr");
      std::string_view text;
      if (it != o.end())
        if (const json::string* s = it->value().if_string()) text = {s->data(), s->size()};
      int n = 0;
      std::string scanned = expr(text, path + "/expr", comp, n);
      // The text is stored only after a rename took place. n can exceed 1, since each renamed
      // brace pair is one change.
      if (n > 0) {
        o["expr"] = scanned;
        changes += n;
      }
    }
    if (underComponents(key) && type == "symbol")
      if (auto it = o.find("params"); it != o.end())
        if (json::object* params = it->value().if_object())
          machineValues(*params, path + "/params", comp);
    // Parameters belong to the document, so these references carry an empty component id. The
    // default is recorded before the allowed machines, whatever the key order.
    if (key == "parameters" && type == "machine") {
      if (auto it = o.find("default");
          it != o.end() && it->value().is_string() && !it->value().as_string().empty())
        place(it->value(), path + "/default", "", "machine", true);
      if (auto am = o.find("allowedMachines"); am != o.end())
        if (json::object* allowed = am->value().if_object())
          if (auto ms = allowed->find("machines"); ms != allowed->end())
            if (json::array* list = ms->value().if_array())
              for (size_t i = 0; i < list->size(); ++i)
                if ((*list)[i].is_string() && !(*list)[i].as_string().empty())
                  place((*list)[i], path + "/allowedMachines/machines/" + std::to_string(i), "",
                        "machine", true);
    }
  }

  // Sorts symbol parameter values by their look alone. "cnc_01.speed" is a tag path and follows
  // the general rule; any other text, such as "Pump_1", is taken as a possible machine name and
  // changes only if all of it matches. Values starting with "$" are left out.
  void machineValues(json::object& params, const std::string& path, const std::string& comp) {
    std::vector<std::string> keys;
    for (const auto& kv : params) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
      json::value& v = params[k];
      const json::string* s = v.if_string();
      if (!s || s->empty() || s->front() == '$') continue;
      std::string_view text(s->data(), s->size());
      if (text.find('.') != std::string_view::npos && IsTagPath(text))
        place(v, path + "/" + k, comp, "param", false);
      else
        place(v, path + "/" + k, comp, "machine", true);
    }
  }

  // The expression scan: quoted literals are copied as they are; the trimmed content of
  // each brace pair is a reference.
  std::string expr(std::string_view s, const std::string& path, const std::string& comp, int& n) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"' || c == '\'') {
        size_t j = i + 1;
        while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
        // Steps over the closing quote and clamps, so an unterminated literal is copied up to the
        // end.
        j = std::min(j + 1, s.size());
        out.append(s.substr(i, j - i));
        i = j;
        continue;
      }
      if (c == '{') {
        const size_t close = s.find('}', i + 1);
        // With no closing brace the remaining text is copied unchanged and holds no reference.
        if (close == std::string_view::npos) {
          out.append(s.substr(i));
          break;
        }
        const std::string_view content = core::TrimSpace(s.substr(i + 1, close - i - 1));
        std::string renamed;
        if (!content.empty()) {
          refs.push_back({comp, path, std::string(content), "expression"});
          // A renamed reference is written without its inner spaces: "{ cnc_01.speed }" becomes
          // "{lathe_01.speed}".
          if (rename(content, renamed) && renamed != content) {
            out += '{';
            out += renamed;
            out += '}';
            ++n;
            i = close + 1;
            continue;
          }
        }
        // Reached for empty braces and for references no rename changes; the original bytes,
        // spaces included, are kept.
        out.append(s.substr(i, close + 1 - i));
        i = close + 1;
        continue;
      }
      out += c;
      ++i;
    }
    return out;
  }

  // Held by reference, so the list must outlive the walker.
  const std::vector<Rename>& renames_;
};

// Without a dot, find gives npos and the whole text is returned, so bare machine names compare as
// well.
std::string_view beforeDot(std::string_view s) { return s.substr(0, s.find('.')); }

}  // namespace

void WriteSortedJSON(core::JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const boost::json::object& o = v.get_object();
      // Pointers are sorted instead of the members, which leaves the tree as it is and copies no
      // values.
      std::vector<const boost::json::key_value_pair*> kv;
      kv.reserve(o.size());
      for (const auto& p : o) kv.push_back(&p);
      std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (const auto* p : kv) {
        w.Key(p->key());
        WriteSortedJSON(w, p->value());
      }
      w.EndObject();
      return;
    }
    case boost::json::kind::array:
      w.BeginArray();
      for (const boost::json::value& e : v.get_array()) WriteSortedJSON(w, e);
      w.EndArray();
      return;
    case boost::json::kind::string:
      w.String(std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    // Signed and unsigned integers have their own cases so that large ones never pass through a
    // double.
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      w.Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      return;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case boost::json::kind::null:
      w.Null();
      return;
  }
}

// out is written only when the result is true.
bool Rename::apply(std::string_view text, std::string& out) const {
  if (Machine) {
    // A machine rename here needs a dot and compares everything before it: "CNC_01.speed" becomes
    // "lathe_01.speed", while "cnc_010.speed" and a bare "cnc_01" do not match. Bare names are the
    // task of renameMachine.
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos || !EqualFold(text.substr(0, dot), From)) return false;
    out = To;
    out.append(text.substr(dot));
    return true;
  }
  if (!EqualFold(text, From)) return false;
  out = To;
  return true;
}

void WriteJSON(core::JsonWriter& w, const TagRef& r) {
  w.BeginObject();
  if (!r.ComponentID.empty()) w.Field("componentId", r.ComponentID);
  w.Field("path", r.Path).Field("tag", r.Tag).Field("where", r.Where).EndObject();
}

void WriteJSON(core::JsonWriter& w, const std::vector<TagRef>& refs) {
  w.BeginArray();
  for (const TagRef& r : refs) WriteJSON(w, r);
  w.EndArray();
}

void WriteJSON(core::JsonWriter& w, const Rename& r) {
  w.BeginObject().Field("from", r.From).Field("to", r.To);
  if (r.Machine) w.Field("machine", true);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const std::vector<Rename>& renames) {
  w.BeginArray();
  for (const Rename& r : renames) WriteJSON(w, r);
  w.EndArray();
}

Result<std::vector<TagRef>> FindTagRefs(std::string_view doc) {
  Result<json::value> v = core::ParseJSON(doc, kDocLimits);
  if (!v) return v.err();
  // Static because the walker keeps only a reference to it.
  static const std::vector<Rename> none;
  tagWalker t(none);
  t.walk(*v, "", "", "");
  return std::move(t.refs);
}

Result<Rewritten> RewriteTags(std::string_view doc, const std::vector<Rename>& renames) {
  Result<json::value> v = core::ParseJSON(doc, kDocLimits);
  if (!v) return v.err();
  tagWalker t(renames);
  t.walk(*v, "", "", "");
  Rewritten out;
  out.Changes = t.changes;
  // Encoding would reorder keys and drop whitespace, so an untouched document is returned from the
  // input text.
  if (t.changes == 0) {
    out.Doc.assign(doc);
    return out;
  }
  core::JsonWriter w(out.Doc);
  WriteSortedJSON(w, *v);
  return out;
}

// The first list holds exact matches, the second possible ones through a "$" form. A target
// without a dot fills only the first.
std::pair<std::vector<TagRef>, std::vector<TagRef>> RefsTo(const std::vector<TagRef>& refs,
                                                           std::string_view target) {
  std::pair<std::vector<TagRef>, std::vector<TagRef>> out;
  const size_t dot = target.find('.');
  if (dot == std::string_view::npos) {
    for (const TagRef& r : refs)
      if (EqualFold(beforeDot(r.Tag), target)) out.first.push_back(r);
    return out;
  }
  const std::string_view rest = target.substr(dot + 1);
  for (const TagRef& r : refs) {
    // A text recorded as a machine name is never a match for a tag path.
    if (r.Where == "machine") continue;
    if (EqualFold(r.Tag, target)) {
      out.first.push_back(r);
      continue;
    }
    const size_t rd = r.Tag.find('.');
    // The part before the dot is unknown until the parameter has a value, so only the rest is
    // compared: "$line.speed" may reach "cnc_01.speed". "$sys." forms are excluded.
    if (r.Tag.starts_with('$') && !r.Tag.starts_with("$sys.") && rd != std::string::npos &&
        EqualFold(std::string_view(r.Tag).substr(rd + 1), rest))
      out.second.push_back(r);
  }
  return out;
}

}  // namespace kel::pages
