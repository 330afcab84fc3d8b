// Addresses, message values and their conversion to words in plain-topic mode.
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "internal/core/gofmt.hpp"
#include "internal/core/pattern.hpp"
#include "internal/driver/mqtt/inner.hpp"

namespace kel::driver::mqtt {
namespace {

namespace json = boost::json;
using core::Pattern;

// The JSON path grammar: the whole path, one segment (a name and its indexes), one index.
constexpr uint32_t kWholeUTF = Pattern::kUTF | Pattern::kWhole;

// Matches the whole text after "#", with an optional "$." in front. "items[0].v" passes; "a..b",
// "[0]" and an empty path fail, because each segment must start with a name. The static pattern is
// compiled once, on first use.
const Pattern& pathPattern() {
  static const Pattern p(R"((?:\$\.)?[^.\[\]]+(?:\[[0-9]+\])*(?:\.[^.\[\]]+(?:\[[0-9]+\])*)*)",
                         kWholeUTF);
  return p;
}
// Group 1 is the name and group 2 the whole run of indexes: "items[0][2]" gives "items" and
// "[0][2]". payloadValue then takes the run apart with indexPattern.
const Pattern& segmentPattern() {
  static const Pattern p(R"(([^.\[\]]+)((?:\[[0-9]+\])*))", kWholeUTF);
  return p;
}
const Pattern& indexPattern() {
  static const Pattern p(R"(\[([0-9]+)\])", kWholeUTF);
  return p;
}

// No result means the text isn't JSON. The message "null" does parse and gives a JSON null, so
// callers must test for that separately.
std::optional<json::value> parseJSON(std::string_view s) {
  boost::system::error_code ec;
  json::value v = json::parse(s, ec);
  if (ec) return std::nullopt;
  return v;
}

// Every JSON number becomes a double, so 5 and 5.0 reach toWords alike. payloadValue turns away
// objects, arrays and null first, with clearer errors than the one here.
Result<decode::Value> scalar(const json::value& v) {
  if (v.is_bool()) return decode::Value(v.get_bool());
  if (v.is_string()) return decode::Value(std::string(v.get_string()));
  if (v.is_int64()) return decode::Value(static_cast<double>(v.get_int64()));
  if (v.is_uint64()) return decode::Value(static_cast<double>(v.get_uint64()));
  if (v.is_double()) return decode::Value(v.get_double());
  return Err::New("not a scalar");
}

Err valueError(std::string msg) { return NewError(std::string(kCodeIllegalDataValue), msg); }
Err addressError(std::string msg) {
  return NewError(std::string(kCodeIllegalDataAddress), std::move(msg));
}

// Accepts exactly these spellings; "tRUE" gives no result. The words on and off are left to
// toWords, which ignores their case.
std::optional<bool> boolWord(std::string_view s) {
  static const std::string_view t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : t)
    if (s == w) return true;
  for (auto w : f)
    if (s == w) return false;
  return std::nullopt;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<double> parseFloat(std::string_view s) {
  // std::from_chars doesn't accept a leading plus, so one is removed here; a second one, as in
  // "++5", is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double d;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be used up, so "12abc" is no number, and "1e999" fails as out of range.
  // "inf" and "nan" do pass and are stopped later, in toWords.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

// Goes down to the single values and adds one node for each, building the path on the way:
// {"l":[5,"s"]} on topic plant/b gives plant/b#l[0] and plant/b#l[1]. Empty objects and arrays add
// nothing.
void walk(const std::string& topic, const json::value& v, const std::string& path,
          std::vector<BrowseNode>& out) {
  // A null has no type to offer, and payloadValue would refuse to read it.
  if (v.is_null()) return;
  if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      std::string key(kv.key());
      walk(topic, kv.value(), path.empty() ? key : path + "." + key, out);
    }
    return;
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    for (size_t i = 0; i < a.size(); ++i)
      walk(topic, a[i], path + "[" + std::to_string(i) + "]", out);
    return;
  }
  BrowseNode n;
  n.Address = path.empty() ? topic : topic + "#" + path;
  n.Name = n.Address;
  n.DataType = v.is_bool() ? "BOOL" : v.is_string() ? "STRING" : "FLOAT64";
  // A write publishes a whole message, so only a topic whose message is itself the single value is
  // marked writable.
  n.Writable = path.empty();
  out.push_back(std::move(n));
}

}  // namespace

// An empty error means the address is accepted. Surrounding blanks are ignored, but error texts
// quote the address as it was given.
kel::Err parse(std::string_view address) {
  std::string_view a = core::TrimSpace(address);
  if (a.empty()) return Err::New("enter a topic, e.g. plant/line1/temp");
  auto hash = a.find('#');
  std::string_view topic = a.substr(0, hash);
  // The first "#" ends the topic, so "#values" has an empty topic and fails here, while "plant/#"
  // passes this test and fails below for its empty path.
  if (topic.empty() || topic.find('+') != std::string_view::npos ||
      topic.find('\0') != std::string_view::npos)
    return Err::Newf("{}: a tag reads one topic, without wildcards", core::Quote(address));
  if (hash != std::string_view::npos && !pathPattern().Matches(a.substr(hash + 1)))
    return Err::Newf(
        "{}: after # give the path in the JSON message, e.g. values.temp or items[0].v",
        core::Quote(address));
  return {};
}

// With an empty path the message itself is the value, and text that isn't JSON is returned as a
// string. With a path the message must be JSON. Address errors mean the path leads nowhere; value
// errors mean the message or what was found can't serve as a value.
Result<decode::Value> payloadValue(std::string_view message, std::string_view path) {
  auto doc = parseJSON(message);
  if (path.empty()) {
    if (!doc) return decode::Value(std::string(message));
    if (doc->is_object() || doc->is_array())
      return valueError("The message is JSON: add the path to the value, e.g. topic#values.temp");
    if (doc->is_null()) return valueError("The message has no value (null).");
    return scalar(*doc);
  }
  if (!doc) return valueError(fmt::format("The message is not JSON, so it has no path {}.", path));
  std::string_view rest = path;
  if (rest.starts_with("$.")) rest.remove_prefix(2);
  // Points into doc, which therefore has to stay alive and unchanged until scalar has built the
  // result.
  const json::value* cur = &*doc;
  std::vector<std::string_view> g, ig;
  size_t start = 0;
  for (;;) {
    size_t dot = rest.find('.', start);
    std::string_view seg = rest.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!segmentPattern().Match(seg, &g)) return addressError(fmt::format("Bad path {}.", path));
    const json::object* obj = cur->if_object();
    // Null both when the current value isn't an object and when the name is missing, so
    // "values.temp.x" on a numeric temp reports nothing there.
    const json::value* next = obj ? obj->if_contains(g[1]) : nullptr;
    if (!next) return addressError(fmt::format("The message has nothing at {}.", path));
    cur = next;
    std::string_view idx = g.size() > 2 ? g[2] : std::string_view();
    // Takes one index per round: "[0][2]" yields "[0]", then "[2]". The segment pattern has
    // already ensured that each index has its closing bracket.
    while (!idx.empty()) {
      size_t close = idx.find(']');
      std::string_view one = idx.substr(0, close + 1);
      if (!indexPattern().Match(one, &ig)) return addressError(fmt::format("Bad path {}.", path));
      idx.remove_prefix(close + 1);
      size_t n = 0;
      auto r = std::from_chars(ig[1].data(), ig[1].data() + ig[1].size(), n);
      const json::array* arr = cur->if_array();
      // An index too large for size_t fails in from_chars and gets the same answer as one past the
      // end of the array.
      if (r.ec != std::errc() || !arr || n >= arr->size())
        return addressError(fmt::format("The message has nothing at {}.", path));
      cur = &(*arr)[n];
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (cur->is_object() || cur->is_array())
    return valueError(fmt::format("{} is not a single value.", path));
  if (cur->is_null()) return valueError(fmt::format("The value at {} is null.", path));
  return scalar(*cur);
}

// First brings the value to the kind the tag needs, a bool, a text or a finite number, and then
// leaves the encoding to the shared ToWords.
Result<std::vector<uint16_t>> toWords(const Item& item, const decode::Value& v) {
  if (item.DataType == "BOOL") {
    bool b = false;
    if (v.IsBool()) {
      b = v.Bool();
    } else if (v.IsInt()) {
      b = v.Int() != 0;
    } else if (v.IsUint()) {
      b = v.Uint() != 0;
    } else if (v.IsFloat()) {
      // Any number but zero is true, so 2.0 reads as on.
      b = v.Float() != 0;
    } else if (v.IsString()) {
      if (auto w = boolWord(core::TrimSpace(v.String()))) {
        b = *w;
      } else if (equalFold(v.String(), "on")) {
        b = true;
      } else if (equalFold(v.String(), "off")) {
        b = false;
      } else {
        return Err::Newf("the message {} is not on or off", core::Quote(v.String()));
      }
    } else {
      return Err::Newf("values of type {} are not supported", decode::TypeName(v));
    }
    return ToWords(item, decode::Value(b));
  }
  if (item.DataType == "STRING") {
    std::string s;
    if (v.IsFloat())
      s = core::FormatFloatF(v.Float());
    else
      s = plainText(v);
    // Cuts to the tag's length in bytes: "hello" with length 3 becomes "hel". A length of 0 means
    // no cut here.
    if (item.StringLength > 0 && s.size() > static_cast<size_t>(item.StringLength))
      s.resize(static_cast<size_t>(item.StringLength));
    return ToWords(item, decode::Value(std::move(s)));
  }
  decode::Value n = v;
  if (v.IsBool()) {
    // Numeric tags read true as 1 and false as 0.
    n = int64_t{v.Bool() ? 1 : 0};
  } else if (v.IsString()) {
    auto d = parseFloat(core::TrimSpace(v.String()));
    if (!d) return Err::Newf("the message {} is not a number", core::Quote(v.String()));
    n = *d;
  } else if (!v.IsNumber()) {
    return Err::Newf("values of type {} are not supported", decode::TypeName(v));
  }
  // Catches infinities and NaN whether they came as a float or from text such as "inf", before
  // they reach the encoding.
  if (n.IsFloat() && !std::isfinite(n.Float())) return Err::New("not a valid number");
  return ToWords(item, n);
}

// Also supplies the text of STRING tags, so changing a format here changes both what is published
// and what those tags read. Floats are written without an exponent: 1e6 gives "1000000". A value
// of no listed kind gives empty text.
std::string plainText(const decode::Value& v) {
  switch (v.kind()) {
    case decode::Value::Kind::Bool:
      return v.Bool() ? "true" : "false";
    case decode::Value::Kind::Int:
      return std::to_string(v.Int());
    case decode::Value::Kind::Uint:
      return std::to_string(v.Uint());
    case decode::Value::Kind::Float:
      return core::FormatFloatF(v.Float());
    case decode::Value::Kind::String:
      return v.String();
    default:
      return "";
  }
}

// Appends to out without clearing it, so one list can collect many topics. A message of null adds
// nothing.
void topicNodes(const std::string& topic, std::string_view message, std::vector<BrowseNode>& out) {
  auto doc = parseJSON(message);
  if (!doc) {
    // Text that isn't JSON is offered as one STRING tag on the whole topic, matching the string
    // payloadValue returns for it.
    out.push_back({topic, topic, "STRING", false, true, 0});
    return;
  }
  walk(topic, *doc, "", out);
}

}  // namespace kel::driver::mqtt
