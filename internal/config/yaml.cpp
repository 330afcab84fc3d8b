// YAML decoding of config.yaml (yaml-cpp builds the node tree; its exceptions stop
// here) and the encoder that writes the file back in key-table order.
#include "internal/config/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "internal/config/ascii.hpp"
#include "internal/config/fields.hpp"
#include "internal/core/gofmt.hpp"

namespace kel::config::detail {
namespace {

// The full forms of !!int and !!bool, as yaml-cpp reports them for a value that carries such a
// tag.
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// "line N: " from a node's position; empty when yaml-cpp has none.
std::string at(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  // yaml-cpp counts lines from 0, hence the + 1 below. The result already ends in a space, so
  // callers can put it directly before their message.
  if (m.is_null() || m.line < 0) return {};
  return fmt::format("line {}: ", m.line + 1);
}

// Names what was found for the "got" part of an error. Scalars are quoted, so white space and
// control characters in them stay visible.
std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return core::Quote(n.Scalar());
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a block of keys";
    default:
      return "nothing";
  }
}

// The position is that of the key, not of the value, so the message points at the line where the
// setting is named.
Err typeErr(const YAML::Node& key, const std::string& path, std::string_view want,
            const YAML::Node& got) {
  return Err::Newf("{}{}: want {}, got {}", at(key), path, want, describe(got));
}

// A scalar written without quotes or with a matching explicit tag; quoted texts never
// read as numbers or flags.
bool plainOr(const YAML::Node& n, std::string_view tag) {
  // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!". So 8080 can be an integer,
  // "8080" in quotes cannot, and !!int "8080" can again.
  const std::string& t = n.Tag();
  return t == "?" || t == tag;
}

std::optional<bool> parseFlag(std::string_view s) {
  // YAML 1.2 booleans, plus the YAML 1.1 words people still write in settings files.
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                               "Yes",  "YES",  "on",   "On", "ON"};
  // The words are matched exactly, so odd spellings such as "tRUE" are in neither list and give no
  // value, which the caller reports as a type error.
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
  for (auto w : kTrue) {
    if (s == w) return true;
  }
  for (auto w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// Range is kept apart from NotInt so that a proper number that is too large gets its own message.
enum class IntParse { Ok, NotInt, Range };

// YAML 1.2 core integers: [-+]?[0-9]+, 0x hex, 0o octal (a sign allowed before both).
IntParse parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // Needs at least one character after the prefix; a bare "0x" stays decimal and fails on the x. A
  // leading zero alone does not mean octal: "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return IntParse::NotInt;
  // The negative side reaches one further, to 2^63, so that the smallest int64 can be read.
  const uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return IntParse::NotInt;
    }
    if (d >= base) return IntParse::NotInt;
    // Tests v * base + d > limit without computing it, as that could wrap. For a positive decimal,
    // v = 922337203685477580 with d = 7 still fits, with d = 8 it does not.
    if (v > (limit - d) / base) over = true;  // keep scanning: "9x" is no integer at all
    if (!over) v = v * base + d;
  }
  if (over) return IntParse::Range;
  // Negated while unsigned, because 2^63 has no positive int64 counterpart. out is written on
  // success only.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return IntParse::Ok;
}

// The kind of pointer held by ref decides which type is wanted. On an error the field itself keeps
// its old value.
Err decodeValue(const YAML::Node& key, const YAML::Node& val, const std::string& path,
                FieldRef ref) {
  // A null value (`key:` or `key: ~`) keeps the default; only a list is cleared by it.
  if (val.IsNull()) {
    if (auto* l = std::get_if<std::vector<std::string>*>(&ref)) (*l)->clear();
    return {};
  }
  if (auto* s = std::get_if<std::string*>(&ref)) {
    // Any scalar will do for a text, whatever its tag: an unquoted 8080 is stored as "8080".
    if (!val.IsScalar()) return typeErr(key, path, "a text", val);
    **s = val.Scalar();
    return {};
  }
  if (auto* b = std::get_if<bool*>(&ref)) {
    std::optional<bool> v;
    if (val.IsScalar() && plainOr(val, kBoolTag)) v = parseFlag(val.Scalar());
    if (!v) return typeErr(key, path, "true or false", val);
    **b = *v;
    return {};
  }
  if (auto* i = std::get_if<int64_t*>(&ref)) {
    if (!val.IsScalar() || !plainOr(val, kIntTag)) return typeErr(key, path, "an integer", val);
    int64_t v = 0;
    switch (parseInt(val.Scalar(), v)) {
      case IntParse::Ok:
        **i = v;
        return {};
      case IntParse::Range:
        return Err::Newf("{}{}: {} is out of range for an integer", at(key), path,
                         core::Quote(val.Scalar()));
      case IntParse::NotInt:
        break;
    }
    return typeErr(key, path, "an integer", val);
  }
  auto* list = std::get<std::vector<std::string>*>(ref);
  if (!val.IsSequence()) return typeErr(key, path, "a list of texts", val);
  // Collected aside and moved in at the end, so a bad item does not leave a half-filled list.
  std::vector<std::string> items;
  items.reserve(val.size());
  for (size_t idx = 0; idx < val.size(); ++idx) {
    YAML::Node item = val[idx];
    // An empty item ("- ") becomes an empty text, so the indexes of later items still match the
    // file.
    if (item.IsNull()) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return Err::Newf("{}{}[{}]: want a text, got {}", at(item), path, idx, describe(item));
    }
  }
  *list = std::move(items);
  return {};
}

// Calls fn(keyNode, valueNode, keyText) for each scalar key of a mapping in order,
// refusing a key written twice.
template <class Fn>
Err eachKey(const YAML::Node& map, Fn&& fn) {
  // Key text to the line of its first use, for the duplicate message. Unknown keys are entered
  // too, so writing one of them twice is also an error.
  std::unordered_map<std::string, int> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Copies: the iterator hands out a temporary pair.
    YAML::Node k = it->first;
    YAML::Node v = it->second;
    if (!k.IsScalar()) continue;  // not a key of ours
    int line = k.Mark().line + 1;
    auto [pos, fresh] = seen.emplace(k.Scalar(), line);
    if (!fresh) {
      return Err::Newf("{}mapping key {} already defined at line {}", at(k),
                       core::Quote(k.Scalar()), pos->second);
    }
    // The first error from fn ends the walk; later keys are not looked at.
    if (Err e = fn(k, v, k.Scalar())) return e;
  }
  return {};
}

// Top-level settings have an empty block name. Null means that the key is unknown, which the
// callers ignore.
const Field* findField(std::string_view block, std::string_view key) {
  for (const Field& f : Fields()) {
    if (f.block == block && f.key == key) return &f;
  }
  return nullptr;
}

bool isBlock(std::string_view name) {
  auto b = Blocks();
  return std::find(b.begin(), b.end(), name) != b.end();
}

Err decodeRoot(const YAML::Node& root, Config& cfg) {
  if (root.IsNull()) return {};  // an empty file, or comments only
  if (!root.IsMap()) {
    return Err::Newf("{}want a block of keys at the top, got {}", at(root), describe(root));
  }
  // Two levels are walked: a name is first looked up as a top-level setting, then as a block whose
  // keys are settings. Names that are neither are skipped, and so is a block without content,
  // which keeps its defaults.
  return eachKey(root, [&](const YAML::Node& k, const YAML::Node& v, const std::string& name) {
    if (const Field* f = findField("", name)) return decodeValue(k, v, name, f->ref(cfg));
    if (!isBlock(name)) return Err();
    if (v.IsNull()) return Err();
    if (!v.IsMap()) return typeErr(k, name, "a block of keys", v);
    return eachKey(v, [&](const YAML::Node& k2, const YAML::Node& v2, const std::string& key) {
      const Field* f = findField(name, key);
      if (!f) return Err();
      // f->Path() is used for messages, so that they name the setting together with its block.
      return decodeValue(k2, v2, f->Path(), f->ref(cfg));
    });
  });
}

// YAML streams hold valid UTF-8 and no C0 control characters besides tab, LF and CR
// (YAML 1.2 5.1); yaml-cpp passes such bytes through, so they are refused here.
Err checkText(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') ++line;
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
        return Err::Newf("yaml: line {}: control character 0x{:02x} is not allowed", line, c);
      }
      ++i;
      continue;
    }
    core::Rune r = core::DecodeRune(text, i);
    // A bad byte shows as the error rune with length 1. Both parts are tested, so an error rune
    // that was decoded from a longer sequence is let through.
    if (r.r == core::kRuneError && r.len == 1) {
      return Err::Newf("yaml: line {}: invalid UTF-8", line);
    }
    i += static_cast<size_t>(r.len);
  }
  return {};
}

// --- encoding ---------------------------------------------------------------------

// Texts that read back as themselves without quotes. Anything that could read as a
// number, flag or null, or holds an indicator or white space, gets quoted.
bool plainSafe(std::string_view s) {
  if (s.empty()) return false;
  if (!isAlpha(s[0]) && s[0] != '/' && s[0] != '_') return false;
  // A colon at the end would read as a mapping key. Inside the text it is harmless, because no
  // space can follow it here.
  if (s.back() == ':') return false;
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    // strchr also finds the terminating zero of its list, so a NUL character has to be refused
    // separately.
    if (std::strchr("-_./:@?=&%+~", c) == nullptr || c == '\0') return false;
  }
  static constexpr std::string_view kWords[] = {"null", "true", "false", "yes", "no",
                                                "on",   "off",  "y",     "n"};
  // Lowered so that "On" or "NULL" are caught as well and stay texts when read back.
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kWords), std::end(kWords), lower) == std::end(kWords);
}

// Expects valid UTF-8, which Encode checks beforehand. Control characters leave as escapes, so the
// written file passes checkText when it is read again.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    core::Rune r = core::DecodeRune(s, i);
    std::string_view bytes = s.substr(i, static_cast<size_t>(r.len));
    // Advanced before the switch, because its continue statements go straight to the next round of
    // the loop.
    i += static_cast<size_t>(r.len);
    switch (r.r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // Besides control characters this escapes the Unicode line and paragraph separators and the
    // byte order mark, which are invisible or may be taken for line breaks.
    if (r.r < 0x20 || r.r == 0x7f || (r.r >= 0x80 && r.r <= 0x9f) || r.r == 0x2028 ||
        r.r == 0x2029 || r.r == 0xfeff) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.r));
    } else {
      out += bytes;
    }
  }
  out += '"';
}

void appendText(std::string& out, std::string_view s) {
  if (plainSafe(s)) {
    out += s;
  } else {
    appendQuoted(out, s);
  }
}

}  // namespace

// Checks the bytes, builds the node tree, then fills the known settings. Settings absent from the
// text keep the value cfg came with, so the caller puts the defaults in first.
Err Decode(std::string_view text, Config& cfg) {
  if (Err e = checkText(text)) return e;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Without a position the message stands alone; otherwise line and column are raised by one, as
    // yaml-cpp counts from 0.
    if (e.mark.is_null()) return Err::Newf("yaml: {}", e.msg);
    return Err::Newf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Err::Newf("yaml: {}", e.what());
  }
  // Decode into a copy, so a failure leaves cfg as it was.
  Config out = cfg;
  // Walking the tree can throw as well, so it has its own guard. On an exception or an error, out
  // is dropped and cfg is not touched.
  try {
    if (Err e = decodeRoot(root, out)) return e;
  } catch (const std::exception& e) {
    return Err::Newf("yaml: {}", e.what());
  }
  cfg = std::move(out);
  return {};
}

// Writes the settings in table order, gathering one block at a time in body. The fields of a block
// must stand together in the table: a block that came up twice would be written twice, and Decode
// refuses a repeated key.
Result<std::string> Encode(const Config& cfg) {
  // The table hands out writable references; encoding only reads through them.
  Config& c = const_cast<Config&>(cfg);
  std::string out;
  std::string body;
  std::string_view block;
  auto flush = [&] {
    if (block.empty()) return;
    out += block;
    // A block whose settings were all left out is written as an empty map, so its name still
    // appears in the file.
    out += body.empty() ? ": {}\n" : ":\n";
    out += body;
    body.clear();
  };
  for (const Field& f : Fields()) {
    if (f.block != block) {
      flush();
      block = f.block;
    }
    // Chosen after the flush, when block already names the current field's block. Top-level
    // settings go directly to out.
    std::string& dst = block.empty() ? out : body;
    const char* indent = block.empty() ? "" : "    ";
    FieldRef ref = f.ref(c);
    if (auto* s = std::get_if<std::string*>(&ref)) {
      if (f.omitEmpty && (*s)->empty()) continue;
      // Checked before quoting, and the error names the setting. Returning here discards the text
      // built so far.
      if (!core::ValidUTF8(**s)) return Err::Newf("{} is not valid UTF-8", f.Path());
      dst += fmt::format("{}{}: ", indent, f.key);
      appendText(dst, **s);
      dst += '\n';
    } else if (auto* b = std::get_if<bool*>(&ref)) {
      if (f.omitEmpty && !**b) continue;
      dst += fmt::format("{}{}: {}\n", indent, f.key, **b ? "true" : "false");
    } else if (auto* i = std::get_if<int64_t*>(&ref)) {
      dst += fmt::format("{}{}: {}\n", indent, f.key, **i);
    } else {
      const auto& list = *std::get<std::vector<std::string>*>(ref);
      if (f.omitEmpty && list.empty()) continue;
      // Written as [] rather than left out, because a missing key would keep the default list when
      // the file is read.
      if (list.empty()) {
        dst += fmt::format("{}{}: []\n", indent, f.key);
        continue;
      }
      dst += fmt::format("{}{}:\n", indent, f.key);
      for (size_t n = 0; n < list.size(); ++n) {
        if (!core::ValidUTF8(list[n])) {
          return Err::Newf("{}[{}] is not valid UTF-8", f.Path(), n);
        }
        dst += fmt::format("{}    - ", indent);
        appendText(dst, list[n]);
        dst += '\n';
      }
    }
  }
  // The loop writes a block when the next one begins, so the last block still has to be written
  // here.
  flush();
  return out;
}

}  // namespace kel::config::detail
