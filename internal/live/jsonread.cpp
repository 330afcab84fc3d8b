// Reading a live filter from a Boost.JSON value.
#include "internal/live/jsonread.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "internal/core/core.hpp"
#include "internal/core/jsonvalue.hpp"

namespace kel::live {
namespace json = boost::json;
namespace {

// An empty path yields the bare key, so an error at the top level names "lines", while with the
// path "filter" it names "filter.lines".
std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

Err refuse(std::string field, std::string message) {
  return core::FieldErr("VALIDATION_FAILED", std::move(field), std::move(message));
}

// Accepts a whole value in any of the three number kinds, so 3 and 3.0 both give 3, while 3.5,
// true and "3" are refused. out is written only on success.
bool wholeNumber(const json::value& v, int64_t& out) {
  switch (v.kind()) {
    case json::kind::int64:
      out = v.get_int64();
      return true;
    case json::kind::uint64:
      // A larger value would turn negative in the cast and pass for a different id.
      if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(v.get_uint64());
      return true;
    case json::kind::double_: {
      // 2^63 itself does not fit; every double below it that is whole does.
      const double d = v.get_double();
      // The range is tested before the cast below, because converting a double outside the range
      // of int64_t is undefined behaviour. The lower bound itself, -2^63, fits and is accepted.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
          d >= 9223372036854775808.0)
        return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

// Looks up key; null when absent or null.
const json::array* list(const json::object& o, std::string_view key, const std::string& field,
                        Err& err) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  if (!it->value().is_array()) {
    err = refuse(field, "must be a list");
    return nullptr;
  }
  const json::array& a = it->value().get_array();
  if (a.size() > kMaxFilterItems) {
    err = refuse(field, fmt::format("must not hold more than {} entries", kMaxFilterItems));
    return nullptr;
  }
  return &a;
}

Err readIDs(const json::object& o, std::string_view key, std::string_view path,
            std::vector<int64_t>& out) {
  const std::string field = join(path, key);
  Err err;
  // A null list has two meanings: with err unset the key was absent or null and out stays as it
  // was, with err set the list was refused. Returning err covers both.
  const json::array* a = list(o, key, field, err);
  if (!a) return err;
  out.reserve(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    int64_t n = 0;
    if (!wholeNumber((*a)[i], n))
      return refuse(fmt::format("{}[{}]", field, i), "must be a whole number");
    out.push_back(n);
  }
  return {};
}

}  // namespace

Result<Filter> FilterFromJSON(const json::value& v, std::string_view path) {
  Filter f;
  // Null gives the empty filter, which CompiledFilter::Compile turns into a selection of every
  // machine, not of none.
  if (v.is_null()) return f;
  if (!v.is_object()) return refuse(std::string(path), "must be an object");
  const json::object& o = v.get_object();

  const std::string field = join(path, "machines");
  Err err;
  if (const json::array* a = list(o, "machines", field, err)) {
    f.Machines.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      if (!(*a)[i].is_string()) return refuse(fmt::format("{}[{}]", field, i), "must be a text");
      const json::string& s = (*a)[i].get_string();
      // Built from pointer and length, so a name with an embedded zero character is kept whole.
      f.Machines.emplace_back(s.data(), s.size());
    }
  } else if (err) {
    return err;
  }
  if (Err e = readIDs(o, "lines", path, f.Lines)) return e;
  if (Err e = readIDs(o, "tags", path, f.Tags)) return e;
  return f;
}

Result<Filter> FilterFromJSONText(std::string_view text) {
  Result<json::value> v = core::ParseJSON(text);
  if (!v) return v.err();
  return FilterFromJSON(*v);
}

}  // namespace kel::live
