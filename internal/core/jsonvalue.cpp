/*
 * Converts between JSON text and Boost.JSON values in both directions. Parsing checks the size
 * first, then lets a depth-limited parser run, and turns its failures into an Err. The text
 * writers share one recursive function, whose canonical flag decides how numbers and object
 * members come out, so equal data gets equal text whatever its key order.
 */
#include "internal/core/jsonvalue.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>

#include <algorithm>
#include <vector>

namespace kel::core {

Result<boost::json::value> ParseJSON(std::string_view text, ParseLimits limits) {
  // Checked before parsing, so an oversized text costs no parser work. A text of exactly maxBytes
  // passes: by default 16777216 bytes are accepted and 16777217 refused.
  if (text.size() > limits.maxBytes)
    return Err::Newf("json: document of {} bytes is over the limit of {}", text.size(),
                     limits.maxBytes);
  boost::json::parse_options opt;
  opt.max_depth = limits.maxDepth;
  boost::json::parser p(boost::json::storage_ptr(), opt);
  boost::system::error_code ec;
  const size_t n = p.write(text.data(), text.size(), ec);
  if (ec) return Err::Newf("json: {} at byte {}", ec.message(), n);
  // release() reports failure by throwing, unlike write() above, so the exception is turned into
  // the same kind of error result here.
  try {
    return p.release();
  } catch (const std::exception& e) {
    return Err::Newf("json: {}", e.what());
  }
}

namespace {

void write(JsonWriter& w, const boost::json::value& v, bool canonical) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      return;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case boost::json::kind::int64:
      // Integers go through double so that 1 and 1.0 give the same canonical text. Beyond 2^53
      // this rounds: 9007199254740993 is written as 9007199254740992.
      if (canonical)
        w.Double(static_cast<double>(v.get_int64()));
      else
        w.Int(v.get_int64());
      return;
    case boost::json::kind::uint64:
      if (canonical)
        w.Double(static_cast<double>(v.get_uint64()));
      else
        w.Uint(v.get_uint64());
      return;
    case boost::json::kind::double_:
      w.Double(v.get_double());
      return;
    case boost::json::kind::string:
      w.String(std::string_view(v.get_string()));
      return;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) write(w, e, canonical);
      w.EndArray();
      return;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      w.BeginObject();
      if (!canonical) {
        for (const auto& kv : obj) {
          w.Key(std::string_view(kv.key()));
          write(w, kv.value(), canonical);
        }
      } else {
        // Sorting pointers leaves the const object untouched and copies no values. Upper case
        // sorts before lower case: "B" (0x42) precedes "a" (0x61).
        std::vector<const boost::json::key_value_pair*> kvs;
        kvs.reserve(obj.size());
        for (const auto& kv : obj) kvs.push_back(&kv);
        // Byte order: compare as unsigned chars, which string_view's compare does.
        std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (const auto* kv : kvs) {
          w.Key(std::string_view(kv->key()));
          write(w, kv->value(), canonical);
        }
      }
      w.EndObject();
      return;
    }
  }
}

}  // namespace

void WriteJSON(JsonWriter& w, const boost::json::value& v) { write(w, v, false); }

std::string ToJSON(const boost::json::value& v) {
  std::string s;
  JsonWriter w(s);
  write(w, v, false);
  return s;
}

std::string CanonicalJSON(const boost::json::value& v) {
  std::string s;
  JsonWriter w(s);
  write(w, v, true);
  return s;
}

}  // namespace kel::core
