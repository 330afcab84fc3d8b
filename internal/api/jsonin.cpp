/*
 * Copies values out of a parsed JSON document into a handler's variables and remembers the first
 * value of the wrong type. The keyed readers look their value up through field(), convert it with
 * a small typed helper and return the reader, so calls can be chained. Nested objects and list
 * elements get child readers that share one error state with their parent, so a failure at any
 * depth shows on the reader the handler began with. Reading does not stop at a failure, so the
 * caller has to check Failed() before using the variables.
 */
#include "internal/api/jsonin.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <limits>

#include "internal/core/jsonvalue.hpp"

namespace kel::api {

namespace json = boost::json;

JsonIn::JsonIn(const json::value* v, std::string path)
    : JsonIn(v, std::move(path), std::make_shared<ErrState>()) {}

// Used for children: passing the parent's err on is what lets a failure inside a nested reader
// reach the parent. The public constructor starts a new state instead.
JsonIn::JsonIn(const json::value* v, std::string path, std::shared_ptr<ErrState> err)
    : v_(v), path_(std::move(path)), err_(std::move(err)) {}

// The top reader has an empty path, so "groups" stays "groups" there, and "name" below it becomes
// "groups.name" without a leading dot.
std::string JsonIn::childPath(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  std::string p = path_;
  p += '.';
  p += key;
  return p;
}

void JsonIn::wrongType(std::string path) {
  if (err_->failed) return;
  err_->failed = true;
  err_->path = std::move(path);
}

// A null value counts as an object without fields, so it is no error. Any other non-object is
// reported at this reader's own path, not the key's, since it is the container that has the wrong
// type.
const json::value* JsonIn::field(std::string_view key) {
  if (!v_ || v_->is_null()) return nullptr;
  const json::object* o = v_->if_object();
  if (!o) {
    wrongType(path_);
    return nullptr;
  }
  return o->if_contains(key);
}

// Unlike field(), this records no error, so a caller can look at a key without making the whole
// read fail.
const json::value* JsonIn::Get(std::string_view key) const {
  if (!v_) return nullptr;
  const json::object* o = v_->if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool JsonIn::Has(std::string_view key) const { return Get(key) != nullptr; }

namespace {

bool readStr(const json::value& v, std::string& out) {
  const json::string* s = v.if_string();
  if (!s) return false;
  out.assign(s->data(), s->size());
  return true;
}

// Boost.JSON holds a whole number as int64 if it fits and as uint64 above that, so both are tried.
// 9223372036854775808 is one past the int64 maximum and is refused; 1.0 and 1e3 are held as
// doubles and are refused too. On failure out is left unchanged.
bool readInt(const json::value& v, int64_t& out) {
  if (const int64_t* i = v.if_int64()) {
    out = *i;
    return true;
  }
  if (const uint64_t* u = v.if_uint64()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(*u);
    return true;
  }
  return false;
}

// Whole numbers are accepted as well, so 3 reads as 3.0. Integers beyond 2^53 may be rounded by
// the conversion.
bool readFloat(const json::value& v, double& out) {
  if (const double* d = v.if_double()) {
    if (!std::isfinite(*d)) return false;
    out = *d;
    return true;
  }
  if (const int64_t* i = v.if_int64()) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const uint64_t* u = v.if_uint64()) {
    out = static_cast<double>(*u);
    return true;
  }
  return false;
}

bool readBool(const json::value& v, bool& out) {
  const bool* b = v.if_bool();
  if (!b) return false;
  out = *b;
  return true;
}

}  // namespace

JsonIn& JsonIn::Str(std::string_view key, std::string& out) {
  const json::value* f = field(key);
  if (f && !f->is_null() && !readStr(*f, out)) wrongType(childPath(key));
  return *this;
}

// Absent and null differ here: absent keeps the old value and null clears it, which lets a handler
// tell "leave it" from "remove it".
JsonIn& JsonIn::Str(std::string_view key, std::optional<std::string>& out) {
  const json::value* f = field(key);
  if (!f) return *this;
  if (f->is_null()) {
    out.reset();
    return *this;
  }
  std::string s;
  if (readStr(*f, s))
    out = std::move(s);
  else
    wrongType(childPath(key));
  return *this;
}

JsonIn& JsonIn::Int(std::string_view key, int64_t& out) {
  const json::value* f = field(key);
  if (f && !f->is_null() && !readInt(*f, out)) wrongType(childPath(key));
  return *this;
}

// Read as 64 bits first and then checked against int, so with a 32-bit int 3000000000 is a wrong
// type instead of a wrapped number.
JsonIn& JsonIn::Int(std::string_view key, int& out) {
  const json::value* f = field(key);
  if (!f || f->is_null()) return *this;
  int64_t v = 0;
  if (readInt(*f, v) && v >= std::numeric_limits<int>::min() &&
      v <= std::numeric_limits<int>::max())
    out = static_cast<int>(v);
  else
    wrongType(childPath(key));
  return *this;
}

JsonIn& JsonIn::Int(std::string_view key, std::optional<int64_t>& out) {
  const json::value* f = field(key);
  if (!f) return *this;
  if (f->is_null()) {
    out.reset();
    return *this;
  }
  int64_t v = 0;
  if (readInt(*f, v))
    out = v;
  else
    wrongType(childPath(key));
  return *this;
}

JsonIn& JsonIn::Float(std::string_view key, double& out) {
  const json::value* f = field(key);
  if (f && !f->is_null() && !readFloat(*f, out)) wrongType(childPath(key));
  return *this;
}

JsonIn& JsonIn::Float(std::string_view key, std::optional<double>& out) {
  const json::value* f = field(key);
  if (!f) return *this;
  if (f->is_null()) {
    out.reset();
    return *this;
  }
  double v = 0;
  if (readFloat(*f, v))
    out = v;
  else
    wrongType(childPath(key));
  return *this;
}

JsonIn& JsonIn::Bool(std::string_view key, bool& out) {
  const json::value* f = field(key);
  if (f && !f->is_null() && !readBool(*f, out)) wrongType(childPath(key));
  return *this;
}

JsonIn& JsonIn::Bool(std::string_view key, std::optional<bool>& out) {
  const json::value* f = field(key);
  if (!f) return *this;
  if (f->is_null()) {
    out.reset();
    return *this;
  }
  bool v = false;
  if (readBool(*f, v))
    out = v;
  else
    wrongType(childPath(key));
  return *this;
}

// A list in the body replaces what the variable held, as decoding into a slice does.
JsonIn& JsonIn::StrList(std::string_view key, std::vector<std::string>& out) {
  // Cleared only when a list is really there; absent, null or a wrong type keeps the old items.
  if (const json::value* f = Get(key); f && f->is_array()) out.clear();
  // An element that is null or of the wrong type still adds an empty string, so the positions
  // match the body: ["a",null,5] gives "a", "", "" and records a wrong type for the 5.
  return Array(key, [&out](JsonIn& el) {
    std::string s;
    el.AsStr(s);
    out.push_back(std::move(s));
  });
}

JsonIn& JsonIn::IntList(std::string_view key, std::vector<int64_t>& out) {
  if (const json::value* f = Get(key); f && f->is_array()) out.clear();
  // As with strings, a bad element keeps its place: [1,"x",3] gives 1, 0, 3 with the error
  // recorded.
  return Array(key, [&out](JsonIn& el) {
    int64_t v = 0;
    el.AsInt(v);
    out.push_back(v);
  });
}

JsonIn& JsonIn::Raw(std::string_view key, std::string& out) {
  const json::value* f = field(key);
  if (f) out = core::ToJSON(*f);
  return *this;
}

// The child lives only while fn runs, so fn must not keep a reference to it.
JsonIn& JsonIn::Object(std::string_view key, const std::function<void(JsonIn&)>& fn) {
  const json::value* f = field(key);
  if (!f || f->is_null()) return *this;
  if (!f->is_object()) {
    wrongType(childPath(key));
    return *this;
  }
  JsonIn child(f, childPath(key), err_);
  fn(child);
  return *this;
}

JsonIn& JsonIn::Array(std::string_view key, const std::function<void(JsonIn&)>& fn) {
  const json::value* f = field(key);
  if (!f || f->is_null()) return *this;
  const json::array* a = f->if_array();
  if (!a) {
    wrongType(childPath(key));
    return *this;
  }
  // Every element gets the list's own path, so a bad "name" in any item of "groups" is reported as
  // "groups.name".
  std::string p = childPath(key);
  for (const json::value& el : *a) {
    JsonIn child(&el, p, err_);
    fn(child);
  }
  return *this;
}

void JsonIn::AsStr(std::string& out) {
  if (v_ && !v_->is_null() && !readStr(*v_, out)) wrongType(path_);
}
void JsonIn::AsInt(int64_t& out) {
  if (v_ && !v_->is_null() && !readInt(*v_, out)) wrongType(path_);
}
void JsonIn::AsFloat(double& out) {
  if (v_ && !v_->is_null() && !readFloat(*v_, out)) wrongType(path_);
}
void JsonIn::AsBool(bool& out) {
  if (v_ && !v_->is_null() && !readBool(*v_, out)) wrongType(path_);
}

}  // namespace kel::api
