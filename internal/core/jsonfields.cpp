// Typed reading of a JSON object's fields.
#include "internal/core/jsonfields.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <cmath>

namespace kel::core {

namespace json = boost::json;

namespace {

// An integer that fits int64; floats are not integers here.
std::optional<int64_t> integer(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  // The unsigned kind is accepted up to int64's maximum; 18446744073709551615 gives none.
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.as_uint64());
  return std::nullopt;
}

// The bound of 9e15 lies just under 2^53, where a double still holds each whole number exactly. So
// 3.0 gives 3, while 1.5 and 1e300 give none; NaN fails the comparison too.
std::optional<int64_t> whole(const json::value& v) {
  if (std::optional<int64_t> n = integer(v)) return n;
  // The magnitude first: converting a float past int64's range is undefined.
  if (v.is_double() && std::fabs(v.as_double()) < 9e15 &&
      std::trunc(v.as_double()) == v.as_double())
    return static_cast<int64_t>(v.as_double());
  return std::nullopt;
}

}  // namespace

std::string TextAt(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Unlike field, this still answers after an error has been recorded.
const json::value* JsonFields::Get(std::string_view k) const {
  const json::value* v = o_.if_contains(k);
  return v && !v->is_null() ? v : nullptr;
}

// The outermost reader has an empty path by default and adds no dot: "name" there, "items[1].n"
// inside a list element.
std::string JsonFields::at(std::string_view k) const {
  return path_.empty() ? std::string(k) : path_ + "." + std::string(k);
}

std::string JsonFields::elementPath(std::string_view k, size_t i) const {
  return fmt::format("{}[{}]", at(k), i);
}

// The one gate for typed reads. Nested readers share the outermost reader's error through err_, so
// a failure at any depth stops them all.
const json::value* JsonFields::field(std::string_view k) const { return *err_ ? nullptr : Get(k); }

// Keeps the first error and ignores later ones. The constant false lets a read report and return
// in one statement.
bool JsonFields::wrong(std::string path) {
  if (wrong_ && !*err_) *err_ = wrong_(std::move(path));
  return false;
}

bool JsonFields::Text(std::string_view k, std::string& out) {
  const json::value* v = field(k);
  if (!v) return false;
  if (!v->is_string()) return wrong(at(k));
  out = std::string(v->as_string());
  return true;
}

// The target is written only once the value has passed, so a failed read leaves the caller's
// default in place.
bool JsonFields::Int(std::string_view k, int64_t& out) {
  const json::value* v = field(k);
  if (!v) return false;
  std::optional<int64_t> n = whole(*v);
  if (!n) return wrong(at(k));
  out = *n;
  return true;
}

bool JsonFields::Number(std::string_view k, double& out) {
  const json::value* v = field(k);
  if (!v) return false;
  // Integers count as numbers here, so 2 is read as 2.0.
  if (!v->is_number()) return wrong(at(k));
  out = v->to_number<double>();
  return true;
}

bool JsonFields::Number(std::string_view k, std::optional<double>& out) {
  // Read into a local first, so out is not set to 0 when the field is absent or wrong.
  double d = 0;
  if (!Number(k, d)) return false;
  out = d;
  return true;
}

bool JsonFields::Bool(std::string_view k, bool& out) {
  const json::value* v = field(k);
  if (!v) return false;
  if (!v->is_bool()) return wrong(at(k));
  out = v->as_bool();
  return true;
}

bool JsonFields::Bool(std::string_view k, std::optional<bool>& out) {
  bool b = false;
  if (!Bool(k, b)) return false;
  out = b;
  return true;
}

// Adds to out without clearing it. In strict mode ["a",2] returns false, yet "a" has already been
// added. A null element counts as wrong, unlike a null field.
bool JsonFields::Texts(std::string_view k, std::vector<std::string>& out) {
  const json::array* a = arrayAt(k);
  if (!a) return false;
  for (const json::value& e : *a) {
    if (e.is_string())
      out.emplace_back(e.as_string());
    else if (wrong_)
      return wrong(at(k));
  }
  return true;
}

bool JsonFields::Ints(std::string_view k, std::vector<int64_t>& out) {
  const json::array* a = arrayAt(k);
  if (!a) return false;
  for (const json::value& e : *a) {
    // Uses integer rather than whole, so 2.0 is refused here although Int would take it.
    if (std::optional<int64_t> n = integer(e))
      out.push_back(*n);
    else if (wrong_)
      return wrong(at(k));
  }
  return true;
}

// A null result means absent, wrong or stopped by an earlier error; callers need not tell these
// apart. The pointer refers into the document itself.
const json::object* JsonFields::objectAt(std::string_view k) {
  const json::value* v = field(k);
  if (!v) return nullptr;
  if (!v->is_object()) {
    wrong(at(k));
    return nullptr;
  }
  return &v->as_object();
}

const json::array* JsonFields::arrayAt(std::string_view k) {
  const json::value* v = field(k);
  if (!v) return nullptr;
  if (!v->is_array()) {
    wrong(at(k));
    return nullptr;
  }
  return &v->as_array();
}

// On a wrong element the result is null in both modes, but only strict mode records an error.
// Objects therefore checks the error first, then skips the element.
const json::object* JsonFields::elementObject(const json::array& a, std::string_view k, size_t i) {
  if (a[i].is_object()) return &a[i].as_object();
  wrong(elementPath(k, i));
  return nullptr;
}

}  // namespace kel::core
