// The three tabular exports: finding the header row and turning the rows below it
// into proposed tags; the type maps, the skip counter and the name rules.
#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "internal/core/pattern.hpp"
#include "internal/tagimport/internal.hpp"

namespace kel::tagimport {

namespace {

// Turns rows of a tag table into proposed tags. parseRows() looks for the first row it knows as a
// header, maps its titles to column numbers and passes the rows below to the parser for that
// format. The parsers fetch their fields by title through cell(), so column order does not matter,
// and translate the vendor's type through one of the maps here. Rows with an unusable type are
// counted in a skipper, and parsing stops at kMaxTags. The name, case and trimming helpers also
// serve the L5X reader.
constexpr std::pair<std::string_view, std::string_view> kTIATypes[] = {
    {"BOOL", "BOOL"},     {"INT", "INT16"},    {"UINT", "UINT16"},  {"WORD", "UINT16"},
    {"SINT", "INT16"},    {"USINT", "UINT16"}, {"BYTE", "UINT16"},  {"DINT", "INT32"},
    {"UDINT", "UINT32"},  {"DWORD", "UINT32"}, {"TIME", "INT32"},   {"REAL", "FLOAT32"},
    {"LREAL", "FLOAT64"}, {"LINT", "INT64"},   {"ULINT", "UINT64"}, {"LWORD", "UINT64"},
};

// Keys are in upper case; callers convert the type before the lookup.
constexpr std::pair<std::string_view, std::string_view> kLogixTypes[] = {
    {"BOOL", "BOOL"},     {"BIT", "BOOL"},     {"SINT", "INT16"},   {"INT", "INT16"},
    {"DINT", "INT32"},    {"LINT", "INT64"},   {"USINT", "UINT16"}, {"UINT", "UINT16"},
    {"UDINT", "UINT32"},  {"ULINT", "UINT64"}, {"REAL", "FLOAT32"}, {"LREAL", "FLOAT64"},
    {"STRING", "STRING"},
};

// Keys are in lower case without blanks, as parseGX() prepares them: "Word [Signed]" is looked up
// as "word[signed]".
constexpr std::pair<std::string_view, std::string_view> kGXTypes[] = {
    {"bit", "BOOL"},
    {"bool", "BOOL"},
    {"word", "INT16"},
    {"word[signed]", "INT16"},
    {"word[unsigned]", "UINT16"},
    {"word[unsigned]/bitstring[16-bit]", "UINT16"},
    {"doubleword", "INT32"},
    {"doubleword[signed]", "INT32"},
    {"doubleword[unsigned]", "UINT32"},
    {"doubleword[unsigned]/bitstring[32-bit]", "UINT32"},
    {"float(singleprecision)", "FLOAT32"},
    {"float(single)", "FLOAT32"},
    {"singleprecisionreal", "FLOAT32"},
    {"real", "FLOAT32"},
    {"float(doubleprecision)", "FLOAT64"},
    {"float(double)", "FLOAT64"},
    {"doubleprecisionreal", "FLOAT64"},
    {"lreal", "FLOAT64"},
    {"int", "INT16"},
    {"uint", "UINT16"},
    {"dint", "INT32"},
    {"udint", "UINT32"},
    {"string", "STRING"},
    {"string(32)", "STRING"},
};

// An empty result means no match, so no entry may map to an empty type.
template <size_t N>
std::string_view lookUp(const std::pair<std::string_view, std::string_view> (&m)[N],
                        std::string_view k) {
  for (const auto& [from, to] : m)
    if (from == k) return to;
  return {};
}

// GX Works bit devices: a device letter followed by hexadecimal digits only.
const core::Pattern& bitDevices() {
  // Decides the type when a list gives none: M100 and X1F match and become BOOL, D100 does not and
  // becomes INT16.
  static const core::Pattern p("^(X|Y|M|L|B|F|V|S|SM|SB)[0-9A-F]+$", core::Pattern::kCaseless);
  return p;
}

// The parsers ask before each row, so rows after the limit are neither read nor counted as
// skipped.
bool full(const Result& r) { return r.Tags.size() >= kMaxTags; }

// Removes marks around a column title, so that "#Name" and "*Name" both count as name.
std::string_view trimKeyChars(std::string_view s) {
  auto strip = [](char c) { return c == '"' || c == '#' || c == '*' || c == ' '; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Changes ASCII letters only, independent of the locale; the bytes of other UTF-8 characters pass
// through untouched.
std::string upper(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view logixType(std::string_view up) { return lookUp(kLogixTypes, up); }

void skipper::add(std::string_view reason) {
  for (auto& [r, n] : reasons_)
    if (r == reason) {
      ++n;
      return;
    }
  // Reached only when no entry has this reason yet, so each reason appears once in the list.
  reasons_.emplace_back(std::string(reason), 1);
}

std::vector<std::string> skipper::list() const {
  std::vector<std::string> out;
  out.reserve(reasons_.size());
  for (const auto& [r, n] : reasons_) out.push_back(fmt::format("{} {}", n, r));
  return out;
}

// Makes a name of ASCII letters, digits and underscores, replacing each run of other bytes with
// one underscore: Grid[0].Temp becomes Grid_0_Temp. Different inputs can give the same name, as
// a-b and a.b do; the exact form is kept in the address.
std::string tagName(std::string_view s) {
  std::string o;
  bool run = false;
  for (char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      o += c;
      run = false;
    } else if (!run) {
      o += '_';
      run = true;
    }
  }
  size_t b = o.find_first_not_of('_');
  // Nothing usable was left, as with an empty name or one made up of symbols.
  if (b == std::string::npos) return "tag";
  size_t e = o.find_last_not_of('_');
  o = o.substr(b, e - b + 1);
  // A name must not start with a digit: 1st becomes t_1st. The prefix goes on before the cut, so
  // the result stays within 56 characters.
  if (o[0] >= '0' && o[0] <= '9') o = "t_" + o;
  // Only ASCII is left at this point, so the cut cannot split a character.
  if (o.size() > 56) o.resize(56);
  return o;
}

std::string scoped(std::string_view scope, std::string_view name) {
  // Controller tags are addressed by their bare name. Any other scope is taken as a program: scope
  // Main and name Count give Program:Main.Count.
  if (scope.empty() || lower(scope) == "controller" ||
      scope.find("Controller") != std::string_view::npos)
    return std::string(name);
  return fmt::format("Program:{}.{}", scope, name);
}

HeaderKeys headerKeys(const Row& row) {
  HeaderKeys k;
  for (size_t i = 0; i < row.size(); ++i)
    k[lower(trimKeyChars(trimSpace(row[i])))] = i;  // the later column wins
  return k;
}

std::string cell(const Row& row, const HeaderKeys& keys,
                 std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    auto it = keys.find(n);
    // Rows may be shorter than the header; a missing cell is treated like a blank one and the next
    // name is tried.
    if (it == keys.end() || it->second >= row.size()) continue;
    std::string_view v = trimSpace(row[it->second]);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

Result parseTIA(const std::vector<Row>& rows, size_t from, const HeaderKeys& keys) {
  Result r;
  r.Format = std::string(fmtname::kTIA);
  skipper sk;
  for (size_t i = from; i < rows.size() && !full(r); ++i) {
    const Row& row = rows[i];
    std::string name = cell(row, keys, {"name"});
    // Rows without a name are passed over and not counted, unlike named tags that lack an address.
    if (name.empty()) continue;
    std::string addr = cell(row, keys, {"logical address"});
    if (addr.empty()) {
      sk.add(why::kNoAddress);
      continue;
    }
    std::string_view dt = lookUp(kTIATypes, upper(cell(row, keys, {"data type"})));
    if (dt.empty()) {
      sk.add(why::kTIAType);
      continue;
    }
    // The address is stored without its leading percent sign: %MW10 becomes MW10. The name is kept
    // as written and does not go through tagName().
    if (addr[0] == '%') addr.erase(0, 1);
    r.Tags.push_back({.Name = std::move(name),
                      .Address = std::move(addr),
                      .DataType = std::string(dt),
                      .Description = cell(row, keys, {"comment"})});
  }
  r.Skipped = sk.list();
  return r;
}

Result parseLogixCSV(const std::vector<Row>& rows, size_t from, const HeaderKeys& keys) {
  Result r;
  r.Format = std::string(fmtname::kLogixCSV);
  skipper sk;
  for (size_t i = from; i < rows.size() && !full(r); ++i) {
    const Row& row = rows[i];
    std::string kind = upper(cell(row, keys, {"type"}));
    // Rows of other kinds are no tags, so they are passed over without being counted.
    if (kind != "TAG" && kind != "ALIAS" && kind != "BASE") continue;
    std::string name = cell(row, keys, {"name"});
    if (name.empty()) continue;
    std::string type = upper(cell(row, keys, {"datatype"}));
    size_t br = type.find('[');
    // The type is looked up without its array part: DINT[10] is tried as DINT. Without a bracket
    // br is npos, and substr() takes the whole text.
    std::string_view dt = lookUp(kLogixTypes, std::string_view(type).substr(0, br));
    if (dt.empty()) {
      sk.add(why::kLogixType);
      continue;
    }
    // Comes after the type check, so an array of an unknown type counts as an unknown type and
    // only an array of a known one as a whole array.
    if (br != std::string::npos) {
      sk.add(why::kWholeArray);
      continue;
    }
    r.Tags.push_back({.Name = tagName(name),
                      .Address = scoped(cell(row, keys, {"scope"}), name),
                      .DataType = std::string(dt),
                      .StringLength = dt == "STRING" ? 32 : 0,
                      .Description = cell(row, keys, {"description"})});
  }
  r.Skipped = sk.list();
  return r;
}

Result parseGX(const std::vector<Row>& rows, size_t from, const HeaderKeys& keys) {
  Result r;
  r.Format = std::string(fmtname::kGX);
  skipper sk;
  for (size_t i = from; i < rows.size() && !full(r); ++i) {
    const Row& row = rows[i];
    // A device comment list titles this column differently from a label list, so both titles are
    // tried. Rows without a device are dropped uncounted.
    std::string dev = cell(row, keys, {"device", "device name"});
    if (dev.empty()) continue;
    std::string label = cell(row, keys, {"label name", "label", "name"});
    std::string comment = cell(row, keys, {"comment", "device comment"});
    std::string vendor = cell(row, keys, {"data type", "datatype"});
    if (dev[0] == '%') dev.erase(0, 1);
    std::string dt;
    // A given type has to be in the map. Guessing from the device is left to rows that give no
    // type at all.
    if (!vendor.empty()) {
      std::string norm;
      for (char c : lower(vendor))
        if (c != ' ' && c != '\t') norm += c;
      dt = lookUp(kGXTypes, norm);
      if (dt.empty()) {
        sk.add(why::kGXType);
        continue;
      }
    } else {
      dt = bitDevices().Matches(dev) ? "BOOL" : "INT16";
    }
    // Without a label the device itself supplies the name.
    r.Tags.push_back({.Name = tagName(label.empty() ? dev : label),
                      .Address = upper(dev),
                      .DataType = dt,
                      .StringLength = dt == "STRING" ? 32 : 0,
                      .Description = std::move(comment)});
  }
  r.Skipped = sk.list();
  return r;
}

kel::Result<Result> parseRows(const std::vector<Row>& rows) {
  // Rows above the header, such as a title or export notes, match none of the tests and are
  // ignored.
  for (size_t i = 0; i < rows.size(); ++i) {
    HeaderKeys k = headerKeys(rows[i]);
    auto has = [&](std::string_view key) { return k.find(key) != k.end(); };
    if (has("name") && has("logical address") && has("data type")) return parseTIA(rows, i + 1, k);
    if (has("type") && has("scope") && has("name") && has("datatype"))
      return parseLogixCSV(rows, i + 1, k);
    // The weakest test comes last: a single device column is enough here, so the formats with more
    // required columns get the first say.
    if (has("device") || has("device name")) return parseGX(rows, i + 1, k);
  }
  return kel::Err::New(std::string(msg::kUnknown));
}

}  // namespace kel::tagimport
